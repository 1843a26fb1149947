// Shell runner of the simulated board: commands are journalled, never executed
// (but for the opt-in address commands of RealNetCommands.h), and answered
// from the answer table (in-process entries first, then the
// root's "sim/shell.answers" file, read at every call so a running device can
// be given answers from outside).
#include "platform/Shell.h"

#include <fnmatch.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "Journal.h"
#include "KernelModules.h"
#include "RealNetCommands.h"
#include "SimChronyd.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace {
struct ShellAnswer {
  std::string pattern;
  int status = 0;
  std::string output;
  std::string file;
};

std::mutex answers_lock;
std::vector<ShellAnswer> answers;

// A backslash before n or t gives a newline or a tab. Any other escaped character stands for
// itself, so two backslashes give one. A lone trailing backslash is kept.
std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A missing file gives no entries. Fields are separated by tabs: pattern, status, then optional
// output and optional target file. Lines starting with '#' and lines with fewer than two fields
// are skipped.
std::vector<ShellAnswer> FileAnswers() {
  std::vector<ShellAnswer> found;
  std::ifstream in(Plat_SimPath("shell.answers"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> fields;
    std::stringstream split(line);
    std::string field;
    while (std::getline(split, field, '\t')) fields.push_back(field);
    if (fields.size() < 2) continue;
    ShellAnswer answer;
    answer.pattern = fields[0];
    // A status that is not a number reads as 0 through atoi.
    answer.status = atoi(fields[1].c_str());
    if (fields.size() > 2) answer.output = Unescape(fields[2]);
    if (fields.size() > 3) answer.file = fields[3];
    found.push_back(answer);
  }
  return found;
}

// The first match wins, with in-process entries first in the order they were added. The lock is
// released before the file is read.
bool FindAnswer(const std::string& command, ShellAnswer* out) {
  {
    std::lock_guard<std::mutex> guard(answers_lock);
    for (const ShellAnswer& answer : answers) {
      // fnmatch runs with no flags, so '*' also matches slashes and spaces: "insmod *" matches
      // "insmod /lib/x.ko".
      if (fnmatch(answer.pattern.c_str(), command.c_str(), 0) == 0) {
        *out = answer;
        return true;
      }
    }
  }
  for (const ShellAnswer& answer : FileAnswers()) {
    if (fnmatch(answer.pattern.c_str(), command.c_str(), 0) == 0) {
      *out = answer;
      return true;
    }
  }
  return false;
}

int Answer(const std::string& command, std::string* output) {
  HostJournal("shell.log", command);
  ShellAnswer answer;
  // An unanswered command succeeds with empty output. A chronyd measurement is simulated; anything
  // else is recorded for module bookkeeping as a success.
  if (!FindAnswer(command, &answer)) {
    if (output) output->clear();
    if (HostSimulateChronyd(command)) return 0;
    HostNoteModuleCommand(command, 0);
    return 0;
  }
  // A module load or unload is recorded only when the answered status is 0.
  HostNoteModuleCommand(command, answer.status);
  // When the entry names a file, the output text is written there instead of being returned. A
  // path starting with '/' is placed under the root, and the caller sees empty output.
  if (!answer.file.empty()) {
    std::string path = Plat_Path(answer.file);
    Plat_MakeParentDirs(path);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << answer.output;
    if (output) output->clear();
  } else if (output) {
    *output = answer.output;
  }
  return answer.status;
}

std::string JoinArgv(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line += ' ';
    // Empty arguments and arguments with shell metacharacters are single-quoted, and each ' is
    // written as '\''. So ["echo", "a b"] gives "echo 'a b'".
    bool plain = !arg.empty() && arg.find_first_of(" \t'\"\\$`;&|<>()*?") == std::string::npos;
    if (plain) {
      line += arg;
    } else {
      line += '\'';
      for (char c : arg) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
      line += '\'';
    }
  }
  return line;
}
}  // namespace

int Plat_System(const char* command) { return command ? Answer(command, nullptr) : -1; }

int Plat_Popen(const char* command, std::string* output) { return command ? Answer(command, output) : -1; }

int Plat_Exec(const std::vector<std::string>& argv, std::string* output) {
  if (argv.empty()) return -1;
  int status = 0;
  // A real command is journalled after it runs. It consults neither the answer table nor the
  // module bookkeeping.
  if (HostRunRealNetCommand(argv, output, &status)) {
    HostJournal("shell.log", JoinArgv(argv));
    return status;
  }
  return Answer(JoinArgv(argv), output);
}

void Plat_ShellAnswer(const std::string& pattern, int status, const std::string& output, const std::string& file) {
  std::lock_guard<std::mutex> guard(answers_lock);
  answers.push_back(ShellAnswer{pattern, status, output, file});
}

void Plat_ShellClearAnswers() {
  std::lock_guard<std::mutex> guard(answers_lock);
  answers.clear();
}
