// The test program's own command line (see SelfCommand.h). The build names
// the emulator in DOORPANEL_TEST_EMULATOR, its arguments separated by '|'.
#include "SelfCommand.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>

namespace {
std::vector<std::string> EmulatorCommand() {
  std::vector<std::string> parts;
#ifdef DOORPANEL_TEST_EMULATOR
  std::string text = DOORPANEL_TEST_EMULATOR;
  size_t start = 0;
  for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
    parts.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  parts.push_back(text.substr(start));
#endif
  return parts;
}
}  // namespace

std::vector<std::string> SelfCommand() {
  std::vector<std::string> argv = EmulatorCommand();
  // The emulator answers for /proc/self/exe with the emulated program's path.
  char self[PATH_MAX] = {};
  ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  argv.push_back(length > 0 ? std::string(self, static_cast<size_t>(length)) : "/proc/self/exe");
  return argv;
}

std::vector<std::string> ProgramCommand(const std::string& path) {
  std::vector<std::string> argv = EmulatorCommand();
  argv.push_back(path);
  return argv;
}

bool UnderEmulator() { return !EmulatorCommand().empty(); }

void StartDeathTestsThroughSelfCommand() {
  if (!UnderEmulator()) return;  // GoogleTest starts the program itself
  std::vector<std::string> argv = SelfCommand();
  const std::vector<std::string> original = testing::internal::GetArgvs();
  if (!original.empty()) argv.insert(argv.end(), original.begin() + 1, original.end());
  testing::internal::SetInjectableArgvs(argv);
}
