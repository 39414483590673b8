// Child processes for tests: our own programs (and the openssl command) run
// with a chosen environment, input and terminal, their output captured, each
// wait bounded in time.
#ifndef VELQUOR_TESTS_SUPPORT_PROCESS_H
#define VELQUOR_TESTS_SUPPORT_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

using namespace std::chrono_literals;

// How the child's standard streams meet a fresh pseudo-terminal.
enum class Terminal {
  none,          // standard input from Options::input (or /dev/null), output and error to pipes
  input_output,  // standard input and output on the terminal, error to a pipe
  controlling,   // all three on it, and it is the child's controlling terminal, as in a console
  // It is only the child's controlling terminal (/dev/tty): the standard
  // streams are as with `none`, as when a user redirects them. What the child
  // writes to the terminal is terminal_out().
  controlling_only,
};

class Child {
 public:
  struct Options {
    std::vector<std::string> argv;  // argv[0] names the program, unless `program` does
    std::string program;            // the file executed, where argv[0] is to read otherwise
    bool search_path = false;       // a program name without a slash is looked up in PATH
    // Instead of a program: this runs in a forked copy of the test, and its
    // return value is the exit status.
    std::function<int()> function;
    std::map<std::string, std::string> env_set;  // added to (or replacing in) the environment
    std::vector<std::string> env_unset;
    bool env_clear = false;  // the environment is env_set alone
    Terminal terminal = Terminal::none;
    unsigned short columns = 0;  // the terminal's width (0: the system's default, none)
    std::string input;              // what standard input (a pipe) holds; then it is closed,
    bool input_stays_open = false;  // unless this is set: unread_input() tells what was left
    bool merge_output = false;      // standard error into the same pipe as standard output
    // SIGTERM for the child when the test program dies (strictly: when the
    // thread that started the child ends, so start such children from the
    // main thread).
    bool end_with_parent = false;
  };
  explicit Child(const Options& options);
  ~Child();  // kills the process if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Waits until the predicate holds for the standard output read so far;
  // false after the timeout or when the output has ended first.
  bool wait_for(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds timeout);
  bool wait_for_text(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits for the process to end and reads the rest of its output; the exit
  // status as a shell reports it (128 + the signal that ended it), or empty
  // on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool signalled() const;  // once ended: a signal ended it

  void write_input(const std::string& text);  // to the terminal
  int pty_fd() const { return master_; }
  // A new width for the terminal, as when its window is resized; the child
  // is sent SIGWINCH.
  void resize(unsigned short columns);
  // The terminal's ECHO flag as the child sees it (on the terminal's own side).
  bool echo_enabled() const;
  // What the child left unread of Options::input (with input_stays_open).
  std::string unread_input();

  void send_signal(int signal_number);
  void terminate();  // SIGKILL and reap

  const std::string& out() const { return out_; }
  // What appeared on the terminal (Terminal::controlling_only); waits as
  // wait_for_text does.
  const std::string& terminal_out() const { return terminal_out_; }
  bool wait_for_terminal_text(const std::string& needle, std::chrono::milliseconds timeout);
  const std::string& err() const { return err_; }
  pid_t pid() const { return pid_; }

 private:
  void spawn(const Options& options, int in_fd, int out_fd, int err_fd);
  void fork_and_run(const Options& options, int in_fd, int out_fd, int err_fd);
  bool reap(bool block);
  void pump(int timeout_ms);  // reads whatever is ready, writes what input it can
  void write_pending_input();
  pid_t pid_ = -1;
  int out_fd_ = -1;  // the terminal itself where output goes there
  int err_fd_ = -1;
  int master_ = -1;
  std::string slave_name_;
  bool out_open_ = false;
  int in_write_ = -1;
  int in_read_ = -1;  // kept with input_stays_open
  std::string pending_input_;
  bool keep_input_open_ = false;
  bool exited_ = false;
  int status_ = 0;
  std::string out_;
  std::string err_;
  std::string terminal_out_;
  bool terminal_only_ = false;  // master_ is read into terminal_out_
  int ctty_fd_ = -1;            // the terminal's side the child takes as its controlling one
};

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
  int exit_status = -1;  // 128 + the signal when one ended the process (SIGKILL at the time limit)
  std::string out;
  std::string err;
};

// Runs the process to its end, killed at the time limit.
ProcessResult run_process(const Child::Options& options, std::chrono::milliseconds limit = 20s);
// The program (looked up in PATH when it has no slash) with the extra
// environment variables, standard input fed from `input` and then closed.
ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env = {},
                          const std::string& input = "");

// A child on a pseudo-terminal of its own, as when a user runs it in a
// console: the prompts read, the answers typed.
class PtyProcess {
 public:
  // Runs `child` in a forked copy; its return value is the exit status.
  explicit PtyProcess(const std::function<int()>& child);
  // Executes the program.
  explicit PtyProcess(const std::vector<std::string>& argv, const Environment& env = {});

  // Reads output until it contains `text` after what earlier calls consumed;
  // false after a time limit or when the child's side closes first.
  bool wait_for(const std::string& text);
  void send(const std::string& text) { child_.write_input(text); }
  pid_t pid() const { return child_.pid(); }
  bool echo_enabled() const { return child_.echo_enabled(); }
  // Reads the rest of the output and returns the exit status (128 + the
  // signal when one ended the process, as a shell reports it).
  int finish();
  const std::string& transcript() const { return child_.out(); }

 private:
  static Child::Options options_for(std::vector<std::string> argv, const Environment& env,
                                    std::function<int()> function);
  Child child_;
  size_t consumed_ = 0;
};

}  // namespace test_support

#endif
