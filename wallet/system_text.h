// Text between the programs and the system. Inside, every text is UTF-8: a
// password is its UTF-8 bytes, a path is UTF-8. POSIX systems hand over bytes
// as they are; Windows speaks UTF-16 through its wide functions, and these
// are the only ones used for arguments, the environment, the console and
// files, so nothing depends on the code page the system is set to.
#pragma once

#include "platform/utf16.h"  // widen, narrow: for every wide call

#include <optional>
#include <string>
#include <vector>

// The variable's value in UTF-8, or none when it is not set. Windows: read
// as UTF-16 (GetEnvironmentVariableW) and converted.
std::optional<std::string> environment_variable(const std::string& name);

// The program's arguments in UTF-8. POSIX: argv as it is. Windows: the wide
// arguments (wmain) converted; `argv()` stays valid for the object's life.
class Utf8Arguments {
 public:
#ifdef _WIN32
  Utf8Arguments(int argc, wchar_t** argv);
#else
  Utf8Arguments(int argc, char** argv);
#endif
  int argc() const { return static_cast<int>(pointers_.size()) - 1; }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> texts_;
  std::vector<char*> pointers_;  // into texts_, ending in a null pointer
};

// While it lives, the console shows the program's UTF-8 output as UTF-8
// (Windows: the console's output code page, given back at the end). Nothing
// on POSIX systems, whose terminals take the bytes.
class Utf8Console {
 public:
  Utf8Console();
  ~Utf8Console();
  Utf8Console(const Utf8Console&) = delete;
  Utf8Console& operator=(const Utf8Console&) = delete;

#ifdef _WIN32
 private:
  unsigned saved_ = 0;  // the output code page to give back
#endif
};

