// The one rule every device path obeys on the board and the host: no ".."
// component, so a name that came from outside can never walk out of the
// folder (or the simulated root) it is meant for.
#include "PathCheck.h"

#include <cstdio>
#include <cstring>

bool PlatPathClimbs(const char* path) {
  if (path == nullptr) return false;
  const char* part = path;
  while (*part != '\0') {
    const char* end = strchr(part, '/');
    size_t length = end != nullptr ? static_cast<size_t>(end - part) : strlen(part);
    if (length == 2 && part[0] == '.' && part[1] == '.') return true;
    if (end == nullptr) break;
    part = end + 1;
  }
  return false;
}

bool PlatPathRefused(const char* path) {
  if (!PlatPathClimbs(path)) return false;
  fprintf(stderr, "[Plat_Path] refused %s: a \"..\" component leaves its folder\n", path);
  return true;
}
