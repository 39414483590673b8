/*
 * Turns slashes in a path into backslashes, on Windows only.
 */
#include "platform/os_words.h"

#include <algorithm>

std::string display_path(std::string path) {
#ifdef _WIN32
  std::replace(path.begin(), path.end(), '/', '\\');
#endif
  return path;
}
