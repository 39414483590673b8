// Helpers for the wallet tests: scratch directories, files, child processes
// and pseudo-terminals.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

// A fresh directory under the system's temporary folder, removed with all its
// content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
unsigned file_mode(const std::string& path);  // permission bits only

using Environment = std::vector<std::pair<std::string, std::string>>;

struct ProcessResult {
  int exit_status = -1;  // 128 + the signal when one ended the process
  std::string out;
  std::string err;
};

// Runs the program (looked up in PATH when it has no slash) with the extra
// environment variables, standard input fed from `input` and then closed.
ProcessResult run_process(const std::vector<std::string>& argv, const Environment& env = {},
                          const std::string& input = "");

// A child process whose standard input, output and error are a fresh
// pseudo-terminal, as when a user runs it in a console.
class PtyProcess {
 public:
  // Runs `child` in the forked process; its return value is the exit status.
  explicit PtyProcess(const std::function<int()>& child);
  // Executes the program.
  explicit PtyProcess(const std::vector<std::string>& argv, const Environment& env = {});
  ~PtyProcess();
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads output until it contains `text` after what earlier calls consumed;
  // false after a time limit or when the child's side closes first.
  bool wait_for(const std::string& text);
  void send(const std::string& text);
  int pid() const { return pid_; }
  // The terminal's ECHO flag as the child sees it now.
  bool echo_enabled() const;
  // Reads the rest of the output and returns the exit status (128 + the
  // signal when one ended the process, as a shell reports it).
  int finish();
  const std::string& transcript() const { return transcript_; }

 private:
  bool read_some(int timeout_ms);
  int master_ = -1;
  int pid_ = -1;
  std::string slave_name_;
  std::string transcript_;
  size_t consumed_ = 0;
};
