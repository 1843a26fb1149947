// The simulated shell never runs a command: it journals and answers from its table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>

#include "PrivateNetwork.h"
#include "TestRoot.h"
#include "../../platform/RunArgv.h"
#include "platform/HostControl.h"
#include "platform/Shell.h"

TEST(Shell, JournalsEveryCommandAndAnswersFromTheTable) {
  TestRoot root;
  // Patterns end in '*' as a wildcard. A matching command gets the given exit code and output.
  Plat_ShellAnswer("ifconfig *", 0, "eth0: up\n");
  Plat_ShellAnswer("udhcpc*", 1, "");
  // The preset "stale" shows that Plat_Popen replaces the output string rather than appending to
  // it.
  std::string output = "stale";
  EXPECT_EQ(Plat_Popen("ifconfig eth0", &output), 0);
  EXPECT_EQ(output, "eth0: up\n");
  // Plat_System returns the answered status 1 without running udhcpc.
  EXPECT_EQ(Plat_System("udhcpc -i eth0"), 1);
  // Unknown commands succeed with no output.
  EXPECT_EQ(Plat_Popen("mount /dev/mmcblk0p1 /mnt/sdcard", &output), 0);
  EXPECT_EQ(output, "");
  // Every command is journalled in call order, whether a table entry matched it or not.
  EXPECT_EQ(root.Journal("shell.log"),
            (std::vector<std::string>{"ifconfig eth0", "udhcpc -i eth0", "mount /dev/mmcblk0p1 /mnt/sdcard"}));
}

TEST(Shell, ArgumentVectorsAreJournalledWithQuotingAndNeverReachAShell) {
  TestRoot root;
  // The argument with spaces and ';' is journalled in single quotes, so it stays one argument.
  EXPECT_EQ(Plat_Exec({"iwconfig", "wlan0", "essid", "my net; rm -rf /"}, nullptr), 0);
  EXPECT_EQ(Plat_Exec({}, nullptr), -1);
  // The empty vector returned -1 and left no journal line, so only one line is expected.
  EXPECT_EQ(root.Journal("shell.log"), (std::vector<std::string>{"iwconfig wlan0 essid 'my net; rm -rf /'"}));
}

TEST(Shell, AnswersFromTheRootFileCanWriteTheProgramsOutputFile) {
  TestRoot root;
  // Fields are separated by tabs: pattern, exit code, output with \n escapes, and an optional
  // fourth field naming a file under the root. Lines starting with '#' are skipped.
  root.WriteFile("/sim/shell.answers",
                 "# comment\n"
                 "/customer/chronyd *\t0\tSystem clock wrong by 2.5 seconds\\n\t/tmp/chrony.log\n"
                 "ps -ef*\t0\t3\\n\n");
  std::string output;
  EXPECT_EQ(Plat_Popen("/customer/chronyd -f /tmp/chrony.conf", &output), 0);
  // With a fourth field, the captured output is empty and the answer text lands in the named file
  // instead.
  EXPECT_EQ(output, "");
  EXPECT_EQ(root.ReadFile("/tmp/chrony.log"), "System clock wrong by 2.5 seconds\n");
  // The command holds a pipe, yet "ps -ef*" matches it. Matching is done on the whole command
  // string, and no shell splits it.
  EXPECT_EQ(Plat_Popen("ps -ef|grep -w onvif", &output), 0);
  EXPECT_EQ(output, "3\n");
}

TEST(Shell, InProcessAnswersWinOverTheFileAndCanBeCleared) {
  TestRoot root;
  root.WriteFile("/sim/shell.answers", "fw_printenv*\t0\tfrom-file\n");
  Plat_ShellAnswer("fw_printenv*", 0, "from-test");
  std::string output;
  Plat_Popen("fw_printenv ethaddr", &output);
  // The in-process table is consulted before the root's answers file.
  EXPECT_EQ(output, "from-test");
  // Clearing drops only the in-process answers; the file's entry answers again afterwards.
  Plat_ShellClearAnswers();
  Plat_Popen("fw_printenv ethaddr", &output);
  EXPECT_EQ(output, "from-file");
}

namespace {
std::string Eth0Addresses() {
  std::string text;
  // This calls the real popen, not Plat_Popen, to see the namespace's actual eth0 state. It
  // returns an empty string if the pipe cannot be opened.
  FILE* pipe = popen("ip -4 -o addr show dev eth0", "r");
  if (pipe == nullptr) return text;
  char chunk[256];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, got);
  pclose(pipe);
  return text;
}
}  // namespace

TEST(Shell, AddressCommandsRunForRealOnlyWhenAskedAndInsideANamespace) {
  TestRoot root;
  // Without a private network namespace, real address commands would change the host, so the test
  // skips instead.
  if (!EnterPrivateNetwork("10.77.11.2/24")) GTEST_SKIP() << "needs root for a private network";
  if (system("command -v ifconfig >/dev/null && command -v route >/dev/null") != 0) {
    GTEST_SKIP() << "ifconfig and route (net-tools) are not installed";
  }
  const std::vector<std::string> set_address = {"ifconfig", "eth0", "10.77.11.9", "netmask", "255.255.255.0"};
  // With the variable unset, even an address command that is allowed stays journal-only, and the
  // address does not appear.
  unsetenv("DOORPANEL_REAL_ADDRESS_COMMANDS");
  EXPECT_EQ(Plat_Exec(set_address, nullptr), 0);
  EXPECT_EQ(Eth0Addresses().find("10.77.11.9"), std::string::npos);

  // With the variable set to "1", this ifconfig of eth0 with an address and netmask runs for real.
  setenv("DOORPANEL_REAL_ADDRESS_COMMANDS", "1", 1);
  EXPECT_EQ(Plat_Exec(set_address, nullptr), 0);
  EXPECT_NE(Eth0Addresses().find("inet 10.77.11.9/24"), std::string::npos);
  EXPECT_EQ(Plat_Exec({"route", "add", "default", "gw", "10.77.11.1", "dev", "eth0"}, nullptr), 0);
  std::string routes;
  EXPECT_EQ(Plat_Exec({"ip", "route"}, &routes), 0);
  EXPECT_NE(routes.find("default via 10.77.11.1 dev eth0"), std::string::npos);
  // This is cleanup, so only -1 is ruled out.
  EXPECT_NE(Plat_Exec({"route", "del", "default"}, nullptr), -1);

  // Everything off the list stays journal-only, as do values that are no addresses.
  const std::vector<std::vector<std::string>> journal_only = {
      {"ifconfig", "eth0", "down"},
      {"ip", "link", "set", "eth0", "down"},
      {"ifconfig", "eth0", "10.77.11.7;reboot"},
      {"ifconfig", "lo", "10.77.11.7"},
      {"ifconfig", "eth0", "hw", "ether", "02:00:00:00:00:01"},
      {"route", "add", "default", "gw", "10.77.11.1", "dev", "lo"},
      {"ip", "route", "add", "10.0.0.0/8", "dev", "eth0", "metric", "x"}};
  // Every one of these returns 0 and is journalled, even though none of them runs.
  for (const auto& argv : journal_only) EXPECT_EQ(Plat_Exec(argv, nullptr), 0) << argv[0];
  EXPECT_NE(Eth0Addresses().find("inet 10.77.11.9/24"), std::string::npos);
  EXPECT_EQ(Eth0Addresses().find("10.77.11.7"), std::string::npos);
  unsetenv("DOORPANEL_REAL_ADDRESS_COMMANDS");
  // The 5 lines are the two set_address runs, route add, ip route and route del. They are
  // journalled whether they ran for real or not.
  EXPECT_EQ(root.Journal("shell.log").size(), 5u + journal_only.size());
}

namespace {
// This empty handler only exists so SIGALRM interrupts blocking calls instead of ending the
// process.
void IgnoreAlarm(int) {}
}  // namespace

// The runner behind real commands keeps reading and waiting through signals
// for this process (a handler without SA_RESTART makes read and waitpid fail
// with EINTR): the whole output arrives and the child's status is not lost.
TEST(Shell, ArgumentVectorRunnerOutlastsSignalsWhileTheChildRuns) {
  // The zeroed sigaction leaves sa_flags without SA_RESTART.
  struct sigaction action = {};
  action.sa_handler = IgnoreAlarm;
  struct sigaction previous;
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // The timer fires every 10 ms, about twenty times during the child's 0.2 s sleep.
  struct itimerval every_10ms = {{0, 10000}, {0, 10000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_10ms, nullptr), 0);
  std::string output;
  // The result is the child's own exit status, 3.
  int status = PlatRunArgv({"sh", "-c", "echo first; sleep 0.2; echo second; exit 3"}, &output);
  struct itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  // The timer and the old handler are restored before the checks, so a failed check leaves no
  // alarm running for later tests.
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(output, "first\nsecond\n");
  EXPECT_EQ(status, 3);
  // A program that cannot be started gives 127, the status a shell reports for a command it cannot
  // find.
  EXPECT_EQ(PlatRunArgv({"no-such-program-here"}, nullptr), 127);
}
