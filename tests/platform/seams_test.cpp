// Paths, reboot, clock, GPIO and randomness of the simulated board.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <set>
#include <string>

#include "TestRoot.h"
#include "platform/Clock.h"
#include "platform/Gpio.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"
#include "platform/Random.h"
#include "platform/Reboot.h"

TEST(Paths, AbsolutePathsGoUnderTheRootAndRelativeOnesStay) {
  TestRoot root;
  EXPECT_EQ(Plat_Path("/DeviceInfo/bind.conf"), root.path() + "/DeviceInfo/bind.conf");
  EXPECT_EQ(Plat_Path("relative/file"), "relative/file");
  // The cast selects the const char* overload, and a null pointer there gives an empty string
  // rather than a crash.
  EXPECT_EQ(Plat_Path(static_cast<const char*>(nullptr)), "");
  EXPECT_EQ(Plat_SimPath("gpio.log"), root.path() + "/sim/gpio.log");
}

TEST(Paths, APathWithAParentStepIsRefused) {
  TestRoot root;
  // Split at slashes, each of these paths holds a ".." step: after doubled slashes, after a "."
  // step, at the end, or in a relative path. Both overloads must refuse it with an empty string.
  for (const char* path : {"/..", "/../etc/passwd", "/./../x", "//DeviceInfo//..//..//x", "/DeviceInfo/..", "../x",
                           "a/../b"}) {
    EXPECT_EQ(Plat_Path(path), "") << path;
    EXPECT_EQ(Plat_Path(std::string(path)), "") << path;
  }
  // Dots that are not a parent step stay.
  for (const char* path : {"/DeviceInfo/..conf", "/DeviceInfo/a..b", "/./DeviceInfo", "//DeviceInfo//x", "/tmp/..."})
    EXPECT_EQ(Plat_Path(path), root.path() + path) << path;
}

TEST(Paths, QueueKeysDifferBetweenRoots) {
  key_t first, second;
  {
    // Each root lives in its own block, so the first is gone before the second is made. The same
    // project number 1250 must still give two different keys, and neither may be ftok's failure
    // value -1.
    TestRoot root;
    first = Plat_Ftok(1250);
  }
  {
    TestRoot root;
    second = Plat_Ftok(1250);
  }
  EXPECT_NE(first, -1);
  EXPECT_NE(second, -1);
  EXPECT_NE(first, second);
}

TEST(Reboot, AHookReplacesTheExitAndNothingIsJournalled) {
  TestRoot root;
  int calls = 0;
  // The hook runs in place of ending the process. The death test below shows that the "reboot"
  // journal line belongs to the path without a hook.
  Plat_SetRebootHook([&] { ++calls; });
  Plat_Reboot();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(root.Journal("shell.log").empty());
}

TEST(RebootDeathTest, WithoutAHookTheProcessEndsWithTheRebootStatus) {
  TestRoot root;
  // EXPECT_EXIT runs Plat_Reboot in a child process. The journal is checked afterwards in this
  // process, so the line must already be in the file the child wrote.
  EXPECT_EXIT(Plat_Reboot(), testing::ExitedWithCode(kPlatRebootExitStatus), "");
  EXPECT_EQ(root.Journal("shell.log"), (std::vector<std::string>{"reboot"}));
}

TEST(Clock, SettingKeepsAnOffsetAndNeverTouchesTheHostClock) {
  struct timeval host_before;
  gettimeofday(&host_before, nullptr);
  struct timeval wanted = {1704067200, 500000};  // 2024-01-01 00:00:00.5
  // Plat_SetClock keeps an offset, and Plat_GetClock must then read within 2 seconds of the wanted
  // second.
  ASSERT_EQ(Plat_SetClock(&wanted), 0);
  struct timeval now;
  Plat_GetClock(&now);
  EXPECT_NEAR(static_cast<double>(now.tv_sec), 1704067200.0, 2.0);
  struct timeval host_after;
  gettimeofday(&host_after, nullptr);
  EXPECT_GE(host_after.tv_sec, host_before.tv_sec);
  // The host clock must still be more than a day past the set value, which shows the host was not
  // moved back.
  EXPECT_GT(host_after.tv_sec, 1704067200 + 86400);

  // A tv_usec of 1000000 is outside 0..999999. It is refused with -1, as is a null pointer.
  struct timeval bad = {0, 1000000};
  EXPECT_EQ(Plat_SetClock(&bad), -1);
  EXPECT_EQ(Plat_SetClock(nullptr), -1);
}

TEST(Clock, TimesPast2038KeepTheirValue) {
  // The board's clock runs on past January 2038, where a 32-bit time wraps.
  struct timeval wanted = {static_cast<time_t>(2240611200LL), 0};  // 2041-01-01 00:00:00
  ASSERT_EQ(Plat_SetClock(&wanted), 0);
  // The cast to long long keeps the comparisons themselves from narrowing the value. The result
  // must lie within a minute of the set second.
  long long now = static_cast<long long>(Plat_Time());
  EXPECT_GE(now, 2240611200LL);
  EXPECT_LT(now, 2240611200LL + 60);
  time_t wide = Plat_Time();
  struct tm parts;
  ASSERT_NE(gmtime_r(&wide, &parts), nullptr);
  // tm_year counts from 1900, so 141 matches the year in the comment above and shows the value did
  // not wrap.
  EXPECT_EQ(parts.tm_year, 141);
  // Back to the host's time for the cases after this one.
  struct timeval host;
  gettimeofday(&host, nullptr);
  // The offset outlives the test, so setting the clock to the host's own time returns the
  // simulated clock to it.
  ASSERT_EQ(Plat_SetClock(&host), 0);
}

TEST(Gpio, ExportMakesTheSysfsFilesAndWritesAreJournalled) {
  TestRoot root;
  char value[4] = {};
  // Before export there is no value file under the root, so a read and a write of GPIO 34 both
  // fail with -1. Neither of them is journalled.
  EXPECT_EQ(Plat_GpioReadValue(34, value, sizeof(value)), -1);  // not exported
  EXPECT_EQ(Plat_GpioWriteValue(34, "1", 1), -1);
  ASSERT_EQ(Plat_GpioExport(34), 0);
  EXPECT_TRUE(root.Exists("/sys/class/gpio/gpio34/value"));
  ASSERT_EQ(Plat_GpioSetDirection(34, "out"), 0);
  EXPECT_EQ(root.ReadFile("/sys/class/gpio/gpio34/direction"), "out\n");
  // Three bytes are written, with NULs after the '1'. The journal records "gpio34 1", so only the
  // text before the first NUL counts.
  const char on[3] = {'1', 0, 0};
  ASSERT_EQ(Plat_GpioWriteValue(34, on, 3), 0);
  ASSERT_EQ(Plat_GpioWriteValue(34, "0", 1), 0);
  // The read returns the byte count. "0" written with length 1 reads back as one byte, with no
  // newline added.
  EXPECT_EQ(Plat_GpioReadValue(34, value, 3), 1);
  EXPECT_EQ(value[0], '0');
  EXPECT_EQ(root.Journal("gpio.log"),
            (std::vector<std::string>{"export 34", "gpio34 direction out", "gpio34 1", "gpio34 0"}));
}

TEST(Gpio, ExportKeepsAValueThatATestPreparedForAnInput) {
  TestRoot root;
  root.WriteFile("/sys/class/gpio/gpio47/value", "1\n");
  // Export leaves an existing value file as it is, so the read returns the two prepared bytes
  // "1\n".
  ASSERT_EQ(Plat_GpioExport(47), 0);
  char value[4] = {};
  EXPECT_EQ(Plat_GpioReadValue(47, value, 3), 2);
  EXPECT_EQ(value[0], '1');
}

// The value file stays open between reads; each way a test or the board can
// change it is still seen at the next read.
TEST(Gpio, ReadsFollowTheValueFileHoweverItChanges) {
  TestRoot root;
  // Host gives the real host path of the simulated file. rename and remove below need it because
  // they do not go through the root mapping.
  const std::string value = root.Host("/sys/class/gpio/gpio47/value");
  auto read_value = [] {
    char text[4] = {};
    int got = Plat_GpioReadValue(47, text, 3);
    // A negative result becomes its number as text, so a failed read (-1) compares against the
    // expected strings like any content.
    return got < 0 ? std::to_string(got) : std::string(text, static_cast<size_t>(got));
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    std::string expected;
  };
  const Step steps[] = {
      {"written by a key", [&] { root.WriteFile("/sys/class/gpio/gpio47/value", "1\n"); }, "1\n"},
      {"rewritten in place, shorter", [&] { root.WriteFile("/sys/class/gpio/gpio47/value", "0"); }, "0"},
      {"rewritten in place, longer", [&] { root.WriteFile("/sys/class/gpio/gpio47/value", "1\n"); }, "1\n"},
      {"replaced by another file",
       [&] {
         root.WriteFile("/sys/class/gpio/gpio47/value.new", "0\n");
         // rename puts a different file at the same path. The next read must show the new file's
         // contents, not those of the file kept open before.
         ASSERT_EQ(rename((value + ".new").c_str(), value.c_str()), 0);
       },
       "0\n"},
      {"removed", [&] { ASSERT_EQ(remove(value.c_str()), 0); }, "-1"},
      {"written again", [&] { root.WriteFile("/sys/class/gpio/gpio47/value", "1\n"); }, "1\n"},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(read_value(), step.expected) << step.what;
    // A second read in every step must return the same text, so a read may not consume the value
    // or leave the file position behind.
    EXPECT_EQ(read_value(), step.expected) << step.what << ", read again";
  }
}

// A new root (the next test, a second simulated device) reads its own files,
// not those kept open from the previous root.
TEST(Gpio, ANewRootReadsItsOwnValueFiles) {
  TestRoot first;
  first.WriteFile("/sys/class/gpio/gpio46/value", "0\n");
  char text[4] = {};
  ASSERT_EQ(Plat_GpioReadValue(46, text, 3), 2);
  EXPECT_EQ(text[0], '0');
  // Making a second root switches the current root. GPIO 46 must now read the second root's file
  // even though the first root's file was opened before.
  TestRoot second;
  second.WriteFile("/sys/class/gpio/gpio46/value", "1\n");
  ASSERT_EQ(Plat_GpioReadValue(46, text, 3), 2);
  EXPECT_EQ(text[0], '1');
  // Plat_SetRoot switches back by hand, and the next read must again see the first root's "0\n".
  Plat_SetRoot(first.path());
  ASSERT_EQ(Plat_GpioReadValue(46, text, 3), 2);
  EXPECT_EQ(text[0], '0');
}

TEST(Random, BytesDifferBetweenCalls) {
  std::set<uint32_t> seen;
  for (int i = 0; i < 16; ++i) seen.insert(Plat_RandomU32());
  // Sixteen 32-bit draws may repeat at most once. A fixed or stuck source would give far fewer
  // distinct values.
  EXPECT_GT(seen.size(), 14u);
  unsigned char buffer[64] = {};
  // Only the success result 0 is checked, not the bytes.
  EXPECT_EQ(Plat_RandomBytes(buffer, sizeof(buffer)), 0);
}
