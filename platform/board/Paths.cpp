// Device paths on the board: the paths are the real ones.
#include "platform/Paths.h"

#include <sys/ipc.h>
#include <sys/stat.h>

#include <cerrno>

#include "../PathCheck.h"

// Empty because the board's paths are the real ones: nothing is put in front of them.
const std::string& Plat_Root() {
  static const std::string empty;
  return empty;
}

// Null, or any path with a ".." component (logged once on standard error), maps to an empty
// string; every other path comes back unchanged.
std::string Plat_Path(const char* path) {
  if (path == nullptr || PlatPathRefused(path)) return std::string();
  return path;
}
std::string Plat_Path(const std::string& path) { return Plat_Path(path.c_str()); }
std::string Plat_SimPath(const char* name) { return std::string("/tmp/") + name; }
key_t Plat_Ftok(int id) { return ftok("/dev", id); }

// Makes every ancestor directory in order, e.g. "/a/b/c" makes "/a" then "/a/b".
int Plat_MakeParentDirs(const std::string& path) {
  size_t slash = path.rfind('/');
  // A bare name or a file directly under "/" needs no directory.
  if (slash == std::string::npos || slash == 0) return 0;
  for (size_t pos = 1; pos <= slash; ++pos) {
    if (pos == slash || path[pos] == '/') {
      // An ancestor that already exists counts as success.
      if (mkdir(path.substr(0, pos).c_str(), 0755) != 0 && errno != EEXIST) return -1;
    }
  }
  return 0;
}
