// Names and creation of the temporary files of whole-file rewrites.
#include "WriteTemp.h"

#include <fcntl.h>
#include <stdlib.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace {
constexpr char kMark[] = ".doorpanel-tmp.";
constexpr size_t kMarkLength = sizeof(kMark) - 1;
constexpr size_t kRandomLength = 6;

// The part behind the mark: exactly what mkstemp puts in place of "XXXXXX".
bool IsRandomPart(const char* text) {
  if (strlen(text) != kRandomLength) return false;
  for (const char* c = text; *c; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c))) return false;
  }
  return true;
}
}  // namespace

int CreateWriteTemp(const std::string& target, std::string* temp) {
  if (temp == nullptr || target.empty()) {
    errno = EINVAL;
    return -1;
  }
  *temp = target + kMark + std::string(kRandomLength, 'X');
  return mkostemp(temp->data(), O_CLOEXEC);
}

int IsWriteTempOf(const char* name, const char* target_name) {
  if (name == nullptr || target_name == nullptr || target_name[0] == '\0') return 0;
  size_t length = strlen(target_name);
  if (strncmp(name, target_name, length) != 0 || strncmp(name + length, kMark, kMarkLength) != 0) return 0;
  return IsRandomPart(name + length + kMarkLength) ? 1 : 0;
}

int IsWriteTemp(const char* name) {
  if (name == nullptr) return 0;
  const char* mark = strstr(name, kMark);
  // The first mark is the writer's: a target name never holds one itself.
  if (mark == nullptr || mark == name) return 0;
  return IsRandomPart(mark + kMarkLength) ? 1 : 0;
}
