// INI and flat settings files.
#include "ConfigFileParse.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "DebugLog.h"
#include "FileUtil.h"

namespace {
// Settings files are small; anything bigger is not ours.
constexpr size_t kMaxConfFile = 256 * 1024;

// Line ends count as blanks, so trimming also strips a trailing CR or LF.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string Trimmed(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  // An all-blank text gives an empty string.
  return text.substr(begin, end - begin);
}

// Splits at LF and drops one trailing CR per line, so CRLF files read the same. "a\n\nb" gives
// "a", "" and "b". A final LF adds no empty line, and empty text gives no lines.
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

bool IsSectionLine(const std::string& trimmed) {
  // The bracketed name is not checked, so "[]" is a section line too.
  return trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']';
}

// The key of a "key=value" line: text up to "=", a blank or a tab.
std::string LineKey(const std::string& line) {
  std::string trimmed = Trimmed(line);
  // For "name = x" the key is "name". A line without any separator is all key.
  size_t end = trimmed.find_first_of("= \t");
  return end == std::string::npos ? trimmed : trimmed.substr(0, end);
}

std::string WithoutControlChars(const char* key, const char* value) {
  std::string clean;
  for (const char* p = value; *p; ++p) {
    unsigned char c = static_cast<unsigned char>(*p);
    // Bytes from 0x80 up are kept, so UTF-8 text passes. Only C0 controls and DEL are dropped.
    if (c >= 0x20 && c != 0x7f) clean += *p;
  }
  if (clean.size() != strlen(value)) LOG_WARN("control characters dropped from %s", key);
  return clean;
}
}  // namespace

char* l_trim(char* text) {
  if (text == nullptr) return nullptr;
  size_t skip = 0;
  while (text[skip] && IsBlank(text[skip])) ++skip;
  // Moves the rest down over the blanks, terminator included, so the pointer passed in stays the
  // start.
  if (skip) memmove(text, text + skip, strlen(text + skip) + 1);
  return text;
}

char* r_trim(char* text) {
  if (text == nullptr) return nullptr;
  size_t len = strlen(text);
  while (len > 0 && IsBlank(text[len - 1])) text[--len] = '\0';
  return text;
}

char* a_trim(char* text) { return l_trim(r_trim(text)); }

int HasControlChars(const char* text) {
  if (text == nullptr) return 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p < 0x20 || *p == 0x7f) return 1;
  }
  return 0;
}

int IniFindValue(const std::string& text, const char* section, const char* key, std::string* value) {
  if (section == nullptr || key == nullptr) return -1;
  std::string header = std::string("[") + section + "]";
  std::string wanted = Trimmed(key);
  bool inside = false;
  // Lines before the first section line never match, and the first match in the section wins.
  for (const std::string& line : SplitLines(text)) {
    std::string trimmed = Trimmed(line);
    if (IsSectionLine(trimmed)) {
      // A key of a later section with the same name is not ours.
      inside = trimmed == header;
      continue;
    }
    if (!inside || LineKey(line) != wanted) continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    // The value is the rest of the line after the first "=", untrimmed. "key = abc" gives " abc"
    // and returns 4, and "key=" returns 0.
    if (value) *value = line.substr(equals + 1);
    return static_cast<int>(line.size() - equals - 1);
  }
  return -1;
}

int read_conf_value(const char* path, const char* section, const char* key, char* out, size_t size) {
  std::string text;
  if (ReadFileLimited(path, kMaxConfFile, &text) != 0) {
    printf("openfile [%s] error [%s]\n", path ? path : "", strerror(errno));
    return -1;
  }
  std::string value;
  int length = IniFindValue(text, section, key, &value);
  // The returned length is the full value's, even when out holds fewer bytes. A result of size or
  // more means the copy was clipped.
  if (length < 0) return -1;
  if (out && size) snprintf(out, size, "%s", value.c_str());
  return length;
}

void IniAddSection(std::string* text, const char* section) {
  *text += '[';
  *text += WithoutControlChars("section", section);
  *text += "]\n";
}

// A null value is written as an empty one.
void IniAddText(std::string* text, const char* key, const char* value) {
  *text += key;
  *text += '=';
  *text += WithoutControlChars(key, value ? value : "");
  *text += '\n';
}

void IniAddNumber(std::string* text, const char* key, unsigned long value) {
  char number[24];
  snprintf(number, sizeof(number), "%lu", value);
  IniAddText(text, key, number);
}

namespace {
// Pairs of a flat file in their order; false when the file cannot be read.
bool ReadFlatPairs(const char* path, std::vector<std::pair<std::string, std::string>>* pairs) {
  std::string text;
  if (ReadFileLimited(path, kMaxConfFile, &text) != 0) return false;
  for (const std::string& raw : SplitLines(text)) {
    std::string line = Trimmed(raw);
    // Blank lines, "#" comment lines and lines without "=" are skipped. " a = b " gives the pair
    // "a", "b", and duplicate keys are all kept.
    if (line.empty() || line[0] == '#') continue;
    size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    pairs->emplace_back(Trimmed(line.substr(0, equals)), Trimmed(line.substr(equals + 1)));
  }
  return true;
}
}  // namespace

int GetFlatConfValue(const char* key, char* output, size_t size, const char* path) {
  if (key == nullptr) return -1;
  std::vector<std::pair<std::string, std::string>> pairs;
  // An unreadable file returns 1, distinct from the -1 of a missing key. The first pair with the
  // key wins.
  if (!ReadFlatPairs(path, &pairs)) return 1;
  for (const auto& [name, value] : pairs) {
    if (name != key) continue;
    if (output && size) snprintf(output, size, "%s", value.c_str());
    return 0;
  }
  return -1;
}

int SetFlatConfValue(const char* key, const char* value, const char* path) {
  // A key with "=" would split at a different place on reading, and a newline would break the line
  // structure. Any control character, like "=" in the key, is refused before the file is read.
  if (key == nullptr || value == nullptr || key[0] == '\0' || strchr(key, '=') || HasControlChars(key) ||
      HasControlChars(value)) {
    LOG_ERROR("refused flat setting %s", key ? key : "(null)");
    return -1;
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  // An unreadable file returns 1 and is not created.
  if (!ReadFlatPairs(path, &pairs)) return 1;
  bool replaced = false;
  for (auto& pair : pairs) {
    if (pair.first != key) continue;
    // Every entry with the key is replaced, duplicates included.
    pair.second = value;
    replaced = true;
  }
  if (!replaced) pairs.emplace_back(key, value);
  std::string text;
  // The file is rewritten from the pairs alone, so the old file's comments and blank lines are
  // dropped.
  for (const auto& [name, text_value] : pairs) text += name + "=" + text_value + "\n";
  return WriteFileAtomic(path, text) == 0 ? 0 : -1;
}
