// The console while the miner runs: stop requests (Ctrl-C, SIGTERM, SIGHUP,
// SIGQUIT; on
// Windows the console's control events) and single key presses read raw.
// The one place with the platform's signal and terminal-mode calls for
// mining; a POSIX and a Windows branch.
#pragma once

#include <functional>

// Standard input, output or error closed when the program started is opened
// on the null device, so that what the console writes cannot reach a file or
// socket that took its descriptor. Call first thing in main.
void reopen_closed_standard_streams();

struct StopRequest {
  const char* name;   // "SIGINT", "SIGTERM", "Ctrl-C", "console closed", ...
  int exit_status;    // what a shell reports for it: 128 + the signal (Windows: 0xC000013A)
};

// From now on the first stop request runs `on_stop` on a thread of its own
// (not in a signal handler); when it returns the process ends the way the
// request would have ended it (POSIX: the signal's default action, so the
// parent sees the signal; Windows: STATUS_CONTROL_C_EXIT). A second request
// while `on_stop` runs is ignored. Call it before the threads that must not
// see the signals are started: they are blocked for every thread created
// afterwards. Throws std::system_error when the system refuses the watcher
// thread; the signals then keep their default action.
void watch_stop_requests(std::function<void(const StopRequest&)> on_stop);

// The width of the terminal standard output writes to, in columns: 80 when
// the terminal does not say, 0 when standard output is not a terminal.
int terminal_columns();

// Whether standard output (1) or error (2) is the journal's stream that
// systemd names in JOURNAL_STREAM ("DEVICE:INODE"); never on Windows.
bool standard_stream_on_journal(int fd);

// Terminal events that come as signals on POSIX: the window was resized
// (SIGWINCH), the process was continued after a stop (SIGCONT, as after
// Ctrl-Z and fg). From watch_terminal_events() on, each take_...() says
// whether the event came since the last call. Windows: the width is read
// again instead, and a console program is not stopped.
void watch_terminal_events();
bool take_terminal_resized();
bool take_terminal_continued();

// Key presses on a terminal: no echo, no line buffering while this lives;
// Ctrl-C still stops the miner. The saved mode is restored by restore() or
// the destructor, and what was typed but not read is dropped, so nothing
// reappears at the shell prompt.
class RawKeys {
 public:
  // True when standard input is a terminal this process may read (POSIX: it
  // is in the terminal's foreground).
  static bool available();

  RawKeys();
  ~RawKeys();
  RawKeys(const RawKeys&) = delete;
  RawKeys& operator=(const RawKeys&) = delete;

  bool active() const { return active_; }
  // The next key, or -1 when none came within the time (or input ended).
  int read_key(int timeout_ms);
  // Back to the saved mode now; safe to call more than once and from the
  // stop thread while another thread waits in read_key.
  void restore();
  // Raw again, after a job-control stop gave the terminal back to the shell
  // in its line mode; only when this process is in the foreground.
  void reapply();

 private:
  bool active_ = false;
  bool restored_ = false;
#ifdef _WIN32
  void* handle_ = nullptr;
  unsigned long saved_ = 0;
#else
  unsigned char saved_[128] = {};  // a struct termios, kept opaque here
#endif
};
