// The process finder of the web/maintenance bridge.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DebugLog.h"
#include "ProgressCom.h"
#include "platform/Shell.h"

namespace {
// Only plain program names reach the shell line.
bool IsProgramName(const char* name) {
  // Only letters, digits, '_', '-' and '.' pass, up to 64 characters, so the name cannot add shell
  // syntax to the command line.
  if (name == nullptr || name[0] == '\0' || strlen(name) > 64) return false;
  for (const char* c = name; *c != '\0'; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '_' && *c != '-' && *c != '.') return false;
  }
  return true;
}
}  // namespace

// Counts the ps lines that hold the name as a whole word, with grep's own lines removed; a refused
// name or a failed command counts as 0.
int CountProcess(const char* name) {
  if (!IsProgramName(name)) {
    LOG_ERROR("process name refused");
    return 0;
  }
  std::string command = std::string("ps -ef|grep -w ") + name + "|grep -v grep|wc -l";
  std::string output;
  if (Plat_Popen(command.c_str(), &output) < 0) return 0;
  int count = atoi(output.c_str());
  printf("\r\n%s %d", name, count);
  return count;
}
