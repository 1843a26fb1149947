/*
 * Reruns the current test case alone in a child copy of this program and returns the copy's exit
 * status. RunCaseInCopy builds an env command that drops the gtest shard variables and sets the
 * mark to 1. It adds the prefix, this program's own command and a filter naming the case, then
 * forks, execs and waits. In the copy, IsCaseCopy reads that mark. InFreshProcess uses it either
 * to record the copy's starting thread count or to run the copy and expect status 0.
 */
#include "CaseCopy.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "SelfCommand.h"

namespace test_support {

bool IsCaseCopy(const char* mark) {
  const char* value = getenv(mark);
  return value != nullptr && strcmp(value, "1") == 0;
}

int RunCaseInCopy(const char* mark, const std::vector<std::string>& prefix) {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return -1;
  // Inherited shard variables could make the copy treat its one filtered case as another shard's
  // and run nothing.
  std::vector<std::string> argv = {"env", "-u", "GTEST_TOTAL_SHARDS", "-u", "GTEST_SHARD_INDEX",
                                   std::string(mark) + "=1"};
  argv.insert(argv.end(), prefix.begin(), prefix.end());
  for (const std::string& word : SelfCommand()) argv.push_back(word);
  argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
  // Made before the fork: the child only execs.
  std::vector<char*> args;
  for (std::string& word : argv) args.push_back(word.data());
  args.push_back(nullptr);
  // Flushing first puts this process's pending output ahead of the copy's.
  fflush(stdout);
  fflush(stderr);
  pid_t child = fork();
  if (child == 0) {
    execvp(args[0], args.data());
    // A failed exec ends the child with 127, which the parent returns as the status.
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {
constexpr const char* kFreshMark = "DOORPANEL_FRESH_PROCESS";
// The threads the copy ran when its case began: one, or under the cross
// build's emulator one more of the emulator's own.
int g_threads_at_start = 0;

int ThreadCount() {
  int count = 0;
  // Each running thread has an entry here; names starting with '.' are skipped, which drops "."
  // and "..".
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}
}  // namespace

bool InFreshProcess() {
  if (IsCaseCopy(kFreshMark)) {
    // Recorded on the first call only, before the case starts threads of its own.
    if (g_threads_at_start == 0) g_threads_at_start = ThreadCount();
    return true;
  }
  EXPECT_EQ(RunCaseInCopy(kFreshMark, {}), 0) << "the case failed in its fresh process (its output is above)";
  return false;
}

// False outside a copy, where no start count was recorded and it stays 0.
bool NoOtherThreadRuns() { return g_threads_at_start > 0 && ThreadCount() <= g_threads_at_start; }

}  // namespace test_support
