// Scratch space for tests: a fresh directory, and whole files read and written.
#ifndef VELQUOR_TESTS_SUPPORT_TEMP_DIR_H
#define VELQUOR_TESTS_SUPPORT_TEMP_DIR_H

#include <string>

namespace test_support {

// A fresh directory under the system's temporary folder, removed with all its
// content at the end of the scope (kept when VELQUOR_KEEP_TEMP is set, to look
// at after a failure).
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

// Throw std::runtime_error when the file cannot be read, written or looked at.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
unsigned file_mode(const std::string& path);  // permission bits only

}  // namespace test_support

#endif
