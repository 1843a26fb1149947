// zlog conf parser (the subset described in zlog.h).
#include "ZlogConfig.h"

#include <cctype>
#include <cstdlib>
#include <sstream>

namespace zlogconf {
namespace {

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return text;
}

// Text between the first pair of double quotes, and what follows it.
bool Quoted(const std::string& text, std::string* inside, std::string* rest) {
  // No escape sequences are recognised, so the second '"' always closes. On a false return,
  // *inside and *rest are left untouched, and callers see whatever they held before.
  size_t open = text.find('"');
  if (open == std::string::npos) return false;
  size_t close = text.find('"', open + 1);
  if (close == std::string::npos) return false;
  *inside = text.substr(open + 1, close - open - 1);
  *rest = text.substr(close + 1);
  return true;
}

// atoll reads the leading digits and stops at the suffix. Any M in the text then multiplies by
// 1024*1024, and otherwise any K multiplies by 1024. Example: " 10mb " becomes "10MB", giving 10 *
// 1048576 = 10485760, while "512" stays 512.
long long ParseSize(const std::string& text) {
  std::string t = Upper(Trim(text));
  long long number = atoll(t.c_str());
  if (t.find("MB") != std::string::npos || t.find('M') != std::string::npos) return number * 1024 * 1024;
  if (t.find("KB") != std::string::npos || t.find('K') != std::string::npos) return number * 1024;
  return number;
}

// Fields are written into *rule as they are parsed. On a false return *rule may be partly filled,
// and only *error is meaningful.
bool ParseRule(const std::string& line, const std::map<std::string, std::string>& formats,
               const std::string& default_format, Rule* rule, std::string* error) {
  size_t space = line.find_first_of(" \t");
  if (space == std::string::npos) {
    *error = "rule without output: " + line;
    return false;
  }
  std::string selector = line.substr(0, space);
  std::string action = Trim(line.substr(space));
  size_t dot = selector.find('.');
  if (dot == std::string::npos) {
    *error = "rule without level: " + selector;
    return false;
  }
  rule->category = selector.substr(0, dot);
  std::string level = selector.substr(dot + 1);
  if (level == "*") {
    rule->match = LevelMatch::kAll;
  } else {
    // A leading '=' or '!' selects exact or excluded matching and is stripped below. A bare name
    // means that level and above: "=info" gives kExactly with 40, and "warn" gives kAtLeast with
    // 80.
    if (level[0] == '=') rule->match = LevelMatch::kExactly;
    else if (level[0] == '!') rule->match = LevelMatch::kNot;
    else rule->match = LevelMatch::kAtLeast;
    std::string name = rule->match == LevelMatch::kAtLeast ? level : level.substr(1);
    rule->level = LevelByName(Upper(name));
    if (rule->level < 0) {
      *error = "unknown level: " + level;
      return false;
    }
  }

  // The format name follows the last ';' outside quotes.
  std::string output = action;
  std::string format_name;
  bool quoted = false;
  // Each '"' toggles the quoted state, and every unquoted ';' overwrites output and format_name,
  // so the last one wins. For "a;b.log"; simple the first ';' is inside quotes, giving output
  // "a;b.log" with its quotes and format "simple".
  for (size_t i = 0; i < action.size(); ++i) {
    if (action[i] == '"') quoted = !quoted;
    if (action[i] == ';' && !quoted) {
      output = Trim(action.substr(0, i));
      format_name = Trim(action.substr(i + 1));
    }
  }
  if (format_name.empty()) {
    // The default format used here is the one in force when this rule line is read. A default set
    // in [global] after the rules does not reach them, and a named format must be defined before
    // any rule that names it.
    rule->format = default_format;
  } else {
    auto found = formats.find(format_name);
    if (found == formats.end()) {
      *error = "unknown format: " + format_name;
      return false;
    }
    rule->format = found->second;
  }

  if (output == ">stdout") {
    rule->output = OutputKind::kStdout;
  } else if (output == ">stderr") {
    rule->output = OutputKind::kStderr;
  } else if (output.rfind(">syslog", 0) == 0) {
    rule->output = OutputKind::kIgnored;
  } else if (output[0] == '$') {
    rule->output = OutputKind::kRecord;
    // For $audit, "logs/a" the target becomes "audit" (the trimmed text after '$' up to the comma)
    // and record_path becomes "logs/a". Without a comma or quotes, record_path stays empty.
    size_t comma = output.find(',');
    rule->target = Trim(output.substr(1, comma == std::string::npos ? std::string::npos : comma - 1));
    std::string rest;
    if (comma != std::string::npos) Quoted(output.substr(comma), &rule->record_path, &rest);
  } else if (output[0] == '"') {
    rule->output = OutputKind::kFile;
    std::string rest;
    Quoted(output, &rule->target, &rest);
    // Rotation text follows the comma after the quoted path, and anything from '~' on is cut off.
    // For example, ", 10MB * 3 ~ x" gives max_size 10485760 and keep 3. With no '*', keep is 1,
    // and any count below 1 is raised to 1.
    size_t comma = rest.find(',');
    if (comma != std::string::npos) {
      std::string rotation = rest.substr(comma + 1);
      size_t tilde = rotation.find('~');
      if (tilde != std::string::npos) rotation = rotation.substr(0, tilde);
      size_t star = rotation.find('*');
      rule->max_size = ParseSize(rotation.substr(0, star));
      rule->keep = star == std::string::npos ? 1 : atoi(rotation.c_str() + star + 1);
      if (rule->keep < 1) rule->keep = 1;
    }
  } else {
    *error = "unknown output: " + output;
    return false;
  }
  return true;
}
}  // namespace

int LevelByName(const std::string& name) {
  static const std::map<std::string, int> levels = {{"DEBUG", 20}, {"INFO", 40},  {"NOTICE", 60},
                                                    {"WARN", 80},  {"ERROR", 100}, {"FATAL", 120}};
  auto found = levels.find(name);
  return found == levels.end() ? -1 : found->second;
}

// Maps any number to the highest named level it reaches, so 70 gives NOTICE. Anything below 40,
// including 0 or negatives, gives DEBUG.
const char* LevelName(int level) {
  if (level >= 120) return "FATAL";
  if (level >= 100) return "ERROR";
  if (level >= 80) return "WARN";
  if (level >= 60) return "NOTICE";
  if (level >= 40) return "INFO";
  return "DEBUG";
}

// A selector ending in '_' covers its bare name and every name starting with the whole selector.
// So "net_" matches "net" and "net_io", but not "network".
bool CategoryMatches(const std::string& selector, const std::string& name) {
  if (selector == "*" || selector == name) return true;
  if (!selector.empty() && selector.back() == '_') {
    std::string bare = selector.substr(0, selector.size() - 1);
    return name == bare || name.rfind(selector, 0) == 0;
  }
  return false;
}

// Blank lines and lines starting with '#' are skipped, a '[' line switches section, and every
// other line belongs to the current section. The first error stops parsing and reports a line
// number counted over all lines, skipped ones included. Rules are appended to out->rules.
bool ParseConfig(const std::string& text, Config* out, std::string* error) {
  std::map<std::string, std::string> formats;
  std::string section;
  std::istringstream lines(text);
  std::string raw;
  int number = 0;
  while (std::getline(lines, raw)) {
    ++number;
    std::string line = Trim(raw);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      size_t close = line.find(']');
      if (close == std::string::npos) {
        *error = "line " + std::to_string(number) + ": bad section";
        return false;
      }
      // The name is taken as written between '[' and the first ']', with no trimming or case
      // change.
      section = line.substr(1, close - 1);
      continue;
    }
    if (section == "global" || section == "formats") {
      size_t eq = line.find('=');
      if (eq == std::string::npos) {
        *error = "line " + std::to_string(number) + ": expected key = value";
        return false;
      }
      std::string key = Trim(line.substr(0, eq));
      std::string value, rest;
      bool has_quotes = Quoted(line.substr(eq + 1), &value, &rest);
      if (section == "formats") {
        if (!has_quotes) {
          *error = "line " + std::to_string(number) + ": format needs quotes";
          return false;
        }
        formats[key] = value;
      } else if (key == "default format" && has_quotes) {
        out->default_format = value;
      }
    } else if (section == "rules") {
      Rule rule;
      if (!ParseRule(line, formats, out->default_format, &rule, error)) {
        *error = "line " + std::to_string(number) + ": " + *error;
        return false;
      }
      out->rules.push_back(rule);
    } else {
      *error = "line " + std::to_string(number) + ": outside a section";
      return false;
    }
  }
  return true;
}

}  // namespace zlogconf
