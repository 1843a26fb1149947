// Parsed form of a zlog conf file.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace zlogconf {

enum class LevelMatch { kAll, kAtLeast, kExactly, kNot };
enum class OutputKind { kStdout, kStderr, kFile, kRecord, kIgnored };

struct Rule {
  std::string category;  // name, "*", or a prefix ending in "_"
  LevelMatch match = LevelMatch::kAll;
  int level = 0;
  OutputKind output = OutputKind::kIgnored;
  std::string target;      // file path (device path) or record name
  std::string record_path; // path text handed to a record function
  long long max_size = 0;  // rotation size in bytes, 0 = none
  int keep = 0;            // rotated files kept
  std::string format;      // pattern text
};

struct Config {
  std::string default_format = "%d(%F %T) %V [%p:%F:%L] %m%n";
  std::vector<Rule> rules;
};

// Parses conf text; returns false with a reason on a syntax error.
bool ParseConfig(const std::string& text, Config* out, std::string* error);

// Level number of a level name ("DEBUG", "INFO", "NOTICE", "WARN", "ERROR", "FATAL"), -1 if unknown.
int LevelByName(const std::string& name);
const char* LevelName(int level);

// Whether a rule's category selector covers a category name.
bool CategoryMatches(const std::string& selector, const std::string& name);

}  // namespace zlogconf
