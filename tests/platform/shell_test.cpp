// The simulated shell never runs a command: it journals and answers from its table.
#include <gtest/gtest.h>

#include "TestRoot.h"
#include "platform/HostControl.h"
#include "platform/Shell.h"

TEST(Shell, JournalsEveryCommandAndAnswersFromTheTable) {
  TestRoot root;
  Plat_ShellAnswer("ifconfig *", 0, "eth0: up\n");
  Plat_ShellAnswer("udhcpc*", 1, "");
  std::string output = "stale";
  EXPECT_EQ(Plat_Popen("ifconfig eth0", &output), 0);
  EXPECT_EQ(output, "eth0: up\n");
  EXPECT_EQ(Plat_System("udhcpc -i eth0"), 1);
  // Unknown commands succeed with no output.
  EXPECT_EQ(Plat_Popen("mount /dev/mmcblk0p1 /mnt/sdcard", &output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(root.Journal("shell.log"),
            (std::vector<std::string>{"ifconfig eth0", "udhcpc -i eth0", "mount /dev/mmcblk0p1 /mnt/sdcard"}));
}

TEST(Shell, ArgumentVectorsAreJournalledWithQuotingAndNeverReachAShell) {
  TestRoot root;
  EXPECT_EQ(Plat_Exec({"iwconfig", "wlan0", "essid", "my net; rm -rf /"}, nullptr), 0);
  EXPECT_EQ(Plat_Exec({}, nullptr), -1);
  EXPECT_EQ(root.Journal("shell.log"), (std::vector<std::string>{"iwconfig wlan0 essid 'my net; rm -rf /'"}));
}

TEST(Shell, AnswersFromTheRootFileCanWriteTheProgramsOutputFile) {
  TestRoot root;
  root.WriteFile("/sim/shell.answers",
                 "# comment\n"
                 "/customer/chronyd *\t0\tSystem clock wrong by 2.5 seconds\\n\t/tmp/chrony.log\n"
                 "ps -ef*\t0\t3\\n\n");
  std::string output;
  EXPECT_EQ(Plat_Popen("/customer/chronyd -f /tmp/chrony.conf", &output), 0);
  EXPECT_EQ(output, "");
  EXPECT_EQ(root.ReadFile("/tmp/chrony.log"), "System clock wrong by 2.5 seconds\n");
  EXPECT_EQ(Plat_Popen("ps -ef|grep -w onvif", &output), 0);
  EXPECT_EQ(output, "3\n");
}

TEST(Shell, InProcessAnswersWinOverTheFileAndCanBeCleared) {
  TestRoot root;
  root.WriteFile("/sim/shell.answers", "fw_printenv*\t0\tfrom-file\n");
  Plat_ShellAnswer("fw_printenv*", 0, "from-test");
  std::string output;
  Plat_Popen("fw_printenv ethaddr", &output);
  EXPECT_EQ(output, "from-test");
  Plat_ShellClearAnswers();
  Plat_Popen("fw_printenv ethaddr", &output);
  EXPECT_EQ(output, "from-file");
}
