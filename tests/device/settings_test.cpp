// Settings store: INI reader and writer, flat files, safe rewrites, the user
// and device settings files and the start-up settings load.
#include <cJSON.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "Common/ConfigFileParse.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceConfig.h"
#include "Common/FileUtil.h"
#include "Common/StaleFiles.h"
#include "Common/SystemInit.h"
#include "Common/WebProc.h"
#include "Common/WriteTemp.h"
#include "LogLines.h"
#include "Peripheral/Peripheral.h"
#include "PrivateMounts.h"
#include "TestRoot.h"
#include "platform/HostControl.h"

namespace {
// Board presence flags for Per_SetBoardFlags, all six set. In the DeviceSetting cases this board
// reads RingbellDur and DoorSnrType from the file, and RingbellDur defaults to 1000.
const uint8_t kAllPresent[6] = {1, 1, 1, 1, 1, 1};
// All six flags clear. The same cases then ignore RingbellDur and DoorSnrType in the file and keep
// RingbellDur at 0.
const uint8_t kNonePresent[6] = {0, 0, 0, 0, 0, 0};

// Lists a folder's entry names without "." and "..". A folder that cannot be opened gives an empty
// list, not a failure, so callers compare against a fixed vector either way.
std::vector<std::string> FolderEntries(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return names;
  // readdir returns null after the last entry, so this condition both fetches the next entry and
  // ends the loop.
  while (struct dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) names.emplace_back(entry->d_name);
  }
  closedir(dir);
  // readdir gives no fixed order, so the names are sorted before any comparison with an expected
  // vector.
  std::sort(names.begin(), names.end());
  return names;
}

// Saves the in-memory user settings and returns the file text. The save result is checked with
// EXPECT, because ASSERT cannot be used in a function that returns a value, so a failed save still
// returns whatever text is on disk.
std::string SavedUserText(const TestRoot& root) {
  EXPECT_EQ(SaveUserSetting(), 0);
  return root.ReadFile("/DeviceInfo/UserSetting.conf");
}
}  // namespace

// Atomic rewrite: a shorter second text must replace the whole file rather than overwrite its
// start. A rewrite that cannot land must leave the target and its folder as they were.
TEST(FileUtil, RewritesWholeAndLeavesNoTemporaryFile) {
  TestRoot root;
  ASSERT_EQ(WriteFileAtomic("/DeviceInfo/Conf/deep/a.txt", std::string("first version, longer")), 0);
  // "second" is shorter than the first text, so any leftover tail of "first version, longer" would
  // show in the read below.
  ASSERT_EQ(WriteFileAtomic("/DeviceInfo/Conf/deep/a.txt", std::string("second")), 0);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/Conf/deep/a.txt"), "second");
  std::string text;
  // The limit is a byte count: 3 gives "sec". A missing file gives -1 and no text.
  EXPECT_EQ(ReadFileLimited("/DeviceInfo/Conf/deep/a.txt", 3, &text), 0);
  EXPECT_EQ(text, "sec");
  EXPECT_EQ(ReadFileLimited("/DeviceInfo/none", 3, &text), -1);
  // Only a.txt remains, so both rewrites removed the temporary file they wrote through.
  EXPECT_EQ(FolderEntries(root.Host("/DeviceInfo/Conf/deep")), std::vector<std::string>{"a.txt"});
  // A folder in the way of the target: nothing is replaced, no temporary file stays.
  mkdir(root.Host("/DeviceInfo/Conf/deep/b.txt").c_str(), 0755);
  // The file inside makes b.txt a folder that holds an entry, so a plain file cannot be put in its
  // place.
  root.WriteFile("/DeviceInfo/Conf/deep/b.txt/inside", "x");
  ASSERT_EQ(WriteFileAtomic("/DeviceInfo/Conf/deep/b.txt", std::string("y")), -1);
  // Both names are still there and nothing else is: the failed write left no temporary beside the
  // folder.
  EXPECT_EQ(FolderEntries(root.Host("/DeviceInfo/Conf/deep")), (std::vector<std::string>{"a.txt", "b.txt"}));
}

// The start-up sweep removes only "<known file>.doorpanel-tmp.<six letters or digits>" in known
// folders, plus a few fixed older names. The cases show that five characters, a hyphen, a trailing
// suffix, "temp", an empty base name or an unknown base file all fail to match.
TEST(FileUtil, StartUpRemovesOnlyTheLeftoversOfOurOwnRewrites) {
  TestRoot root;
  LogLines logs;
  // One path per case, and whether the sweep must remove it.
  struct Case {
    const char* path;
    bool removed;
  } cases[] = {
      // What a rewrite interrupted by a crash leaves beside our files.
      {"/DeviceInfo/CustomerConfig.txt.doorpanel-tmp.Ab12Cd", true},
      {"/DeviceInfo/UserSetting.conf.doorpanel-tmp.q0W9e8", true},
      {"/DeviceInfo/Conf/reboot.doorpanel-tmp.ZZZZZZ", true},
      {"/etc/Fw.conf.doorpanel-tmp.a1b2c3", true},
      {"/etc/resolv.conf.doorpanel-tmp.r3s0lv", true},
      {"/DeviceInfo/bind.conf.doorpanel-tmp.X1y2Z3", true},
      {"/DeviceInfo/card.sqlite.doorpanel-tmp.c4rd00", true},
      {"/DeviceInfo/orvi/orvi_enckey.db.doorpanel-tmp.k3y000", true},
      {"/DeviceInfo/orvi/log_seq_stat.doorpanel-tmp.l0g5t4", true},
      {"/DeviceInfo/orvi.cfgs/orvi_night_mode.doorpanel-tmp.Qw3rt9", true},
      {"/DeviceInfo/rf433.txt.doorpanel-tmp.rf4330", true},
      {"/DeviceInfo/RF433/rolling_01.txt.doorpanel-tmp.r0ll01", true},
      {"/DeviceInfo/MonitorList.conf_3.doorpanel-tmp.m0n1t3", true},
      // The fixed names of earlier writers of the bind table, the card
      // database, the cloud key and the cloud settings.
      {"/DeviceInfo/bind.conf.tmp", true},
      {"/DeviceInfo/card.sqlite.part", true},
      {"/DeviceInfo/orvi/orvi_enckey.db.tmp", true},
      {"/DeviceInfo/orvi.cfgs/orvi_sd_record_on_off.tmp", true},
      // The files themselves.
      {"/DeviceInfo/CustomerConfig.txt", false},
      {"/DeviceInfo/orvi.cfgs/orvi_night_mode", false},
      // Look-alikes that a technician or another program left.
      {"/DeviceInfo/CustomerConfig.txt.backup", false},
      {"/DeviceInfo/bind.conf.OLD123", false},
      {"/DeviceInfo/UserSetting.conf.orig01", false},
      {"/etc/resolv.conf.dhcp01", false},
      {"/DeviceInfo/orvi.cfgs/name.abcdef", false},
      {"/DeviceInfo/orvi.cfgs/orvi_night_mode.Qw3rt9", false},
      {"/DeviceInfo/CustomerConfig.txt.tmp", false},
      {"/DeviceInfo/card.sqlite.part2", false},
      {"/DeviceInfo/orvi/orvi_user.db.tmp", false},
      {"/DeviceInfo/orvi.cfgs/orvi.a.tmp", false},
      // Not quite our form.
      {"/DeviceInfo/CustomerConfig.txt.doorpanel-tmp.Ab12C", false},
      {"/DeviceInfo/CustomerConfig.txt.doorpanel-tmp.Ab1-Cd", false},
      {"/DeviceInfo/CustomerConfig.txt.doorpanel-tmp.Ab12Cd.bak", false},
      {"/DeviceInfo/CustomerConfig.txt.doorpanel-temp.Ab12Cd", false},
      {"/DeviceInfo/orvi.cfgs/.doorpanel-tmp.Ab12Cd", false},
      // Our form, but not beside a file of ours or not in a folder of ours.
      {"/DeviceInfo/notes.txt.doorpanel-tmp.Ab12Cd", false},
      {"/DeviceInfo/Database/Operation.db.doorpanel-tmp.Ab12Cd", false},
      {"/etc/passwd.doorpanel-tmp.Ab12Cd", false},
  };
  // Every case path becomes a regular file holding "x", so only its name decides its fate.
  for (const Case& c : cases) root.WriteFile(c.path, "x");
  // Folders and links of that form are never removed.
  ASSERT_EQ(mkdir(root.Host("/DeviceInfo/DeviceSetting.conf.doorpanel-tmp.abcdef").c_str(), 0755), 0);
  // The link points at card.sqlite, which is never created here, so it dangles. It must survive
  // because it is a link, whatever its name.
  ASSERT_EQ(symlink(root.Host("/DeviceInfo/card.sqlite").c_str(),
                    root.Host("/DeviceInfo/ip.conf.doorpanel-tmp.zzzzzz").c_str()),
            0);
  // What our writer makes for a rewrite is what the sweep takes.
  std::string made;
  // CreateWriteTemp makes the writer's own temporary beside the user settings file and returns an
  // open descriptor and its host path. Closing it leaves the file on disk for the sweep.
  int fd = CreateWriteTemp(root.Host(kUserSettingFile), &made);
  ASSERT_GE(fd, 0);
  close(fd);

  // Counts the cases marked removed: 13 interrupted-rewrite names plus 4 fixed older names, 17 in
  // all.
  const int expected =
      static_cast<int>(std::count_if(std::begin(cases), std::end(cases), [](const Case& c) { return c.removed; }));
  // The sweep returns how many files it removed: the 17 case files plus the one CreateWriteTemp
  // made, 18.
  EXPECT_EQ(RemoveStaleWriteTemporaries(), expected + 1);
  for (const Case& c : cases) EXPECT_EQ(root.Exists(c.path), !c.removed) << c.path;
  // made is a host path, so it is checked directly. access returns nonzero once the file is gone.
  EXPECT_NE(access(made.c_str(), F_OK), 0) << made;
  struct stat info;
  // lstat examines the entry itself. For the dangling link, stat would fail even if the link were
  // still there.
  EXPECT_EQ(lstat(root.Host("/DeviceInfo/DeviceSetting.conf.doorpanel-tmp.abcdef").c_str(), &info), 0);
  EXPECT_EQ(lstat(root.Host("/DeviceInfo/ip.conf.doorpanel-tmp.zzzzzz").c_str(), &info), 0);
  // The log names the device path, not the host path under the test root.
  EXPECT_TRUE(
      logs.Mentions("removed /DeviceInfo/CustomerConfig.txt.doorpanel-tmp.Ab12Cd, left by an interrupted write"));
  // A second sweep finds nothing, so running it at every start is harmless.
  EXPECT_EQ(RemoveStaleWriteTemporaries(), 0);
}

// A settings change that the file system cannot store (a full flash) is
// undone in memory: the running door keeps what a restart would load.
TEST(FullFileSystem, ASaveThatCannotBeStoredChangesNothing) {
  // Mounting a small file system needs private mounts. Without them the test returns early and
  // passes without checking anything.
  if (!InPrivateMounts()) return;
  TestRoot root;
  // A small file system is mounted over the device folder so it can be filled to the last byte
  // below.
  SmallFileSystem flash(root.Host("/DeviceInfo"), 64);
  ASSERT_TRUE(flash.mounted());
  UserSetting* user = GetUserSetting();
  CustomerConfig* customer = GetCustomerConfig();
  SetUserSettingDefaults(user);
  SetCustomerConfigDefaults(customer);
  // Both files are written with defaults while there is room. Their texts are the reference that
  // the failed commits must leave untouched.
  ASSERT_EQ(SaveUserSetting(), 0);
  ASSERT_EQ(SaveCustomerConfig(), 0);
  const std::string user_file = root.ReadFile(kUserSettingFile);
  const std::string customer_file = root.ReadFile(kCustomerConfigFile);
  // The files that take up the remaining space have names starting with "filler". They are
  // filtered out of the listing further down.
  ASSERT_EQ(FillFileSystem(root.Host("/DeviceInfo")), 0);

  // CommitUserSetting gets the state from before the edits and returns to it when the save fails.
  const UserSetting user_before = *user;
  snprintf(user->SIPDisplayName, sizeof(user->SIPDisplayName), "New door");
  user->SIPEn = 1;
  user->runtime_flags = 1;  // a run-time byte set meanwhile is not undone
  // The file cannot be written, so the commit returns -1 and the edited fields go back to their
  // defaults: an empty name and SIPEn 0.
  EXPECT_EQ(CommitUserSetting(user_before), -1);
  EXPECT_STREQ(user->SIPDisplayName, "");
  EXPECT_EQ(user->SIPEn, 0);
  EXPECT_EQ(user->runtime_flags, 1);
  // The settings object is shared through GetUserSetting, so the byte is cleared for the steps and
  // tests that follow.
  user->runtime_flags = 0;
  // The old file is identical byte for byte: a failed save neither truncates nor partly rewrites
  // it.
  EXPECT_EQ(root.ReadFile(kUserSettingFile), user_file);

  const CustomerConfig customer_before = *customer;
  customer->volume = 2;
  customer->gate_time = 30;
  EXPECT_EQ(CommitCustomerConfig(customer_before), -1);
  // The volume returns to 7, the default saved above, not to the 2 just set.
  EXPECT_EQ(customer->volume, 7);
  EXPECT_EQ(customer->gate_time, customer_before.gate_time);
  EXPECT_EQ(root.ReadFile(kCustomerConfigFile), customer_file);
  // The web pages show what is stored.
  cJSON* document = cJSON_Parse(root.ReadFile(kWebConfigFile).c_str());
  // If the web file is missing or not JSON, the document is null. cJSON then returns null for the
  // item, and the check compares "" and fails instead of crashing.
  const cJSON* volume = cJSON_GetObjectItemCaseSensitive(document, "Volume");
  EXPECT_STREQ(cJSON_IsString(volume) ? volume->valuestring : "", "7|7");
  cJSON_Delete(document);

  // No temporary file is left behind.
  std::vector<std::string> entries = FolderEntries(root.Host("/DeviceInfo"));
  // Removes the filler files from the listing so only what the settings writers left is compared.
  entries.erase(std::remove_if(entries.begin(), entries.end(),
                               [](const std::string& name) { return name.compare(0, 6, "filler") == 0; }),
                entries.end());
  // Exactly the two settings files remain, with no temporary from either failed commit.
  EXPECT_EQ(entries, (std::vector<std::string>{"CustomerConfig.txt", "UserSetting.conf"}));
  // A factory restore that cannot write the factory file removes the old
  // one: a missing file loads the factory values.
  EXPECT_EQ(WriteDefaultCustomerConfig(), 0);
  // The call returns 0 although nothing could be written. The device relies on a missing file
  // loading the factory values.
  EXPECT_FALSE(root.Exists(kCustomerConfigFile));
}

// read_conf_value returns the value's length, or -1 when the section, key or file is missing. Keys
// are matched after trimming, stop at a tab, and count only inside the named section, including a
// section that appears a second time.
TEST(ConfigFileParse, ReadsKeysOnlyInsideTheirSection) {
  TestRoot root;
  root.WriteFile("/DeviceInfo/t.conf",
                 "[A]\n"
                 "  Name = left  \n"
                 "Empty=\n"
                 "Other\tx=tab\n"
                 "[B]\n"
                 "OnlyInB=1\n"
                 "Name=b\r\n"
                 "[A]\n"
                 "Late=again\n");
  struct Case {
    const char* section;
    const char* key;
    // The expected return value: the length of the value, or -1 when nothing is found.
    int length;
    const char* value;
  } cases[] = {
      {"A", "Name", 7, " left  "},  // the value is the rest of the line
      {"A", " Name ", 7, " left  "},
      {"A", "Empty", 0, ""},
      {"A", "Other", 3, "tab"},  // the key ends at a tab
      {"A", "OnlyInB", -1, ""},      // a later section's key is not taken
      {"B", "Name", 1, "b"},         // CR LF line ends
      {"A", "Late", 5, "again"},     // a section that appears again
      {"C", "Name", -1, ""},
      {"B", "Missing", -1, ""},
  };
  for (const Case& c : cases) {
    // out starts empty so a case that finds nothing has no leftover text from the case before.
    char out[32] = "";
    EXPECT_EQ(read_conf_value("/DeviceInfo/t.conf", c.section, c.key, out, sizeof(out)), c.length)
        << c.section << "/" << c.key;
    // The value is compared only when the key was found. A result of -1 says nothing about out.
    if (c.length >= 0) {
      EXPECT_STREQ(out, c.value) << c.section << "/" << c.key;
    }
  }
  char out[4];
  // With room for only the terminator, the call still returns the full length 1 but writes only
  // "". The return value is the value's length, not the number of bytes copied.
  EXPECT_EQ(read_conf_value("/DeviceInfo/t.conf", "B", "Name", out, 1), 1);
  EXPECT_STREQ(out, "");
  // A missing file gives -1, the same as a missing key.
  EXPECT_EQ(read_conf_value("/DeviceInfo/missing.conf", "A", "Name", out, sizeof(out)), -1);
}

TEST(ConfigFileParse, Trims) {
  char a[] = " \t x y \r\n";
  // l_trim drops leading blanks and tabs by moving the text to the start of the buffer. r_trim(a)
  // below sees "x y \r\n", not the original leading blanks.
  EXPECT_STREQ(l_trim(a), "x y \r\n");
  // r_trim drops trailing blanks, CR and LF in place: "x y \r\n" becomes "x y".
  EXPECT_STREQ(r_trim(a), "x y");
  char b[] = "   ";
  // A buffer of only blanks trims to the empty string.
  EXPECT_STREQ(a_trim(b), "");
}

// Flat files hold "key=value" lines without sections. Get returns 0 when found, -1 for a missing
// key and 1 for a missing file. Set also returns 1 on a missing file and creates nothing that Get
// then finds.
TEST(ConfigFileParse, FlatFilesGetSetAndRewrite) {
  TestRoot root;
  char out[32];
  EXPECT_EQ(GetFlatConfValue("ip", out, sizeof(out), "/DeviceInfo/net.conf"), 1);
  EXPECT_EQ(SetFlatConfValue("ip", "1.2.3.4", "/DeviceInfo/net.conf"), 1);
  root.WriteFile("/DeviceInfo/net.conf", "# comment\n\n  ip = 10.0.0.2 \nmask=255.255.255.0\nbad line\n");
  EXPECT_EQ(GetFlatConfValue("ip", out, sizeof(out), "/DeviceInfo/net.conf"), 0);
  EXPECT_STREQ(out, "10.0.0.2");
  EXPECT_EQ(GetFlatConfValue("gw", out, sizeof(out), "/DeviceInfo/net.conf"), -1);
  EXPECT_EQ(SetFlatConfValue("ip", "10.0.0.9", "/DeviceInfo/net.conf"), 0);
  EXPECT_EQ(SetFlatConfValue("gw", "10.0.0.1", "/DeviceInfo/net.conf"), 0);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/net.conf"), "ip=10.0.0.9\nmask=255.255.255.0\ngw=10.0.0.1\n");
  // A line break in a value would add a key of its own.
  EXPECT_EQ(SetFlatConfValue("ip", "1.2.3.4\nmask=0.0.0.0", "/DeviceInfo/net.conf"), -1);
  // An '=' in the key would split differently when read back, so it is refused. The file below is
  // unchanged by both refusals.
  EXPECT_EQ(SetFlatConfValue("a=b", "1", "/DeviceInfo/net.conf"), -1);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/net.conf"), "ip=10.0.0.9\nmask=255.255.255.0\ngw=10.0.0.1\n");
}

// With no file, LoadUserSetting returns -1 but still fills the defaults and writes both the user
// and the device settings files.
TEST(UserSetting, DefaultsAreWrittenWhenTheFileIsMissing) {
  TestRoot root;
  // Board flags are set first because the device settings defaults written alongside depend on
  // them.
  Per_SetBoardFlags(kAllPresent);
  EXPECT_EQ(LoadUserSetting(), -1);
  const UserSetting* setting = GetUserSetting();
  EXPECT_EQ(setting->DoorRingEn, 1);
  EXPECT_STREQ(setting->PublicRTSPUsername, "admin");
  EXPECT_STREQ(setting->PublicRTSPPassword, "pilot527");
  EXPECT_EQ(setting->SIPServerPort, 5060);
  EXPECT_EQ(setting->SIPOutboundServerPort, 5060);
  EXPECT_STREQ(setting->SIPDTMFLock, "#");
  EXPECT_STREQ(setting->SIPDTMFGate, "*");
  EXPECT_EQ(setting->SIPAutoAnswer, 1);
  EXPECT_EQ(setting->SetTimeMode, 1);
  EXPECT_EQ(setting->NTPServerPort, 123);
  EXPECT_EQ(setting->NTPUpdateCycle, 60);
  EXPECT_EQ(setting->Timezone, 0);
  EXPECT_STRNE(setting->NTPServer, "");
  // Both files are written at once.
  std::string text = root.ReadFile("/DeviceInfo/UserSetting.conf");
  // rfind with start 0 returns 0 only when the text begins with this prefix, so the section and
  // key order at the top of the file is fixed.
  EXPECT_EQ(text.rfind("[UserSetting]\nDoorRingEn=1\nPublicRTSPEn=1\nPublicRTSPUsername=admin\n"
                       "PublicRTSPPassword=pilot527\n[SIP]\nSIPEn=0\nSIPDisplayName=\n",
                       0),
            0u);
  // The fourth account section is followed directly by [Time], so the account sections come before
  // the time section.
  EXPECT_NE(text.find("\n[SIPAccount4]\nApartmentNum=0\nAccount1=\nAccount2=\nAccount3=\nAccount4=\n[Time]\n"),
            std::string::npos);
  EXPECT_TRUE(root.Exists("/DeviceInfo/DeviceSetting.conf"));
  // Reloading the written file gives the same file again.
  EXPECT_EQ(LoadUserSetting(), 0);
  // Loading the written file and saving it again gives the same text, so load and save agree for
  // every default.
  EXPECT_EQ(SavedUserText(root), text);
}

// Every field is set to an edge: 40 and 127 character strings, a password with a blank, '=' and
// '#', brackets in a name, ports 65535 and 0, the largest 32-bit apartment number and timezone 33,
// the highest index the load accepts.
TEST(UserSetting, EveryKeyRoundTrips) {
  TestRoot root;
  LoadUserSetting();
  UserSetting* setting = GetUserSetting();
  setting->DoorRingEn = 0;
  setting->PublicRTSPEn = 0;
  snprintf(setting->PublicRTSPUsername, sizeof(setting->PublicRTSPUsername), "%s", std::string(40, 'u').c_str());
  snprintf(setting->PublicRTSPPassword, sizeof(setting->PublicRTSPPassword), "p w=d#1");
  setting->SIPEn = 1;
  snprintf(setting->SIPDisplayName, sizeof(setting->SIPDisplayName), "Door [Main]");
  snprintf(setting->SIPRegisterName, sizeof(setting->SIPRegisterName), "%s", std::string(127, 'r').c_str());
  snprintf(setting->SIPUsername, sizeof(setting->SIPUsername), "1001");
  snprintf(setting->SIPPassword, sizeof(setting->SIPPassword), "s3cret");
  snprintf(setting->SIPServer, sizeof(setting->SIPServer), "sip.example.org");
  setting->SIPServerPort = 65535;
  snprintf(setting->SIPOutboundServer, sizeof(setting->SIPOutboundServer), "proxy.example.org");
  setting->SIPOutboundServerPort = 0;
  setting->SIPTransportProtocol = 255;
  setting->SIPDTMFLockEn = 0;
  setting->SIPDTMFGateEn = 0;
  snprintf(setting->SIPDTMFLock, sizeof(setting->SIPDTMFLock), "123#");
  snprintf(setting->SIPDTMFGate, sizeof(setting->SIPDTMFGate), "*9");
  setting->SIPIntercomDuration = 200;
  setting->SIPAutoAnswer = 0;
  setting->SIPAutoAnswerDelay = 9;
  setting->SIPPushToHangup = 1;
  for (int slot = 0; slot < 4; ++slot) {
    // Slot 3 gets 0xFFFFFFFF, the largest 32-bit number. Slots 0 to 2 get 100, 101 and 102.
    setting->SIPAccount[slot].ApartmentNum = slot == 3 ? 0xFFFFFFFFu : 100u + static_cast<uint32_t>(slot);
    for (int n = 0; n < 4; ++n) {
      snprintf(setting->SIPAccount[slot].Account[n], sizeof(setting->SIPAccount[slot].Account[n]), "sip:%d%d@pbx", slot, n);
    }
  }
  // 127 characters plus the terminator fill the 128 bytes given to snprintf. The load below must
  // keep all of them.
  snprintf(setting->SIPAccount[2].Account[3], 128, "%s", std::string(127, 'a').c_str());
  setting->DateFormat = 2;
  setting->SetTimeMode = 0;
  snprintf(setting->NTPServer, sizeof(setting->NTPServer), "ntp.example.org");
  setting->NTPServerPort = 65535;
  setting->NTPUpdateCycle = 65535;
  setting->Timezone = 33;
  std::string saved = SavedUserText(root);

  // Resetting to defaults before the load makes every value checked afterwards come from the file,
  // not from memory.
  SetUserSettingDefaults(GetUserSetting());
  ASSERT_EQ(LoadUserSetting(), 0);
  // The reloaded settings save to the very same text as before the reset.
  EXPECT_EQ(SavedUserText(root), saved);
  EXPECT_EQ(setting->SIPServerPort, 65535);
  EXPECT_EQ(setting->SIPAccount[3].ApartmentNum, 0xFFFFFFFFu);
  EXPECT_EQ(std::string(setting->PublicRTSPUsername), std::string(40, 'u'));
  EXPECT_STREQ(setting->PublicRTSPPassword, "p w=d#1");
  EXPECT_EQ(std::string(setting->SIPRegisterName), std::string(127, 'r'));
  EXPECT_EQ(std::string(setting->SIPAccount[2].Account[3]), std::string(127, 'a'));
  EXPECT_EQ(setting->Timezone, 33);
}

// Each case writes a whole file. The load still returns 0, and a missing, out-of-range or
// malformed value leaves that field at its default. The number cases show 65536, -1 and "50a"
// rejected, while blanks around a number are accepted.
TEST(UserSetting, MissingBadAndOverlongValues) {
  TestRoot root;
  struct Case {
    const char* file;
    std::function<bool(const UserSetting*)> check;
    const char* what;
  } cases[] = {
      {"[SIP]\nSIPEn=1\n", [](const UserSetting* s) { return s->SIPEn == 1 && s->DoorRingEn == 1; },
       "missing keys keep their defaults"},
      {"[UserSetting]\n[SIP]\nDoorRingEn=0\n", [](const UserSetting* s) { return s->DoorRingEn == 1; },
       "a key in a later section is not taken"},
      {"[SIP]\nSIPServerPort=65536\n", [](const UserSetting* s) { return s->SIPServerPort == 5060; },
       "a port beyond 16 bits keeps its default"},
      {"[SIP]\nSIPServerPort=-1\n", [](const UserSetting* s) { return s->SIPServerPort == 5060; },
       "a negative number keeps its default"},
      {"[SIP]\nSIPServerPort=50a\n", [](const UserSetting* s) { return s->SIPServerPort == 5060; },
       "text after a number keeps the default"},
      {"[SIP]\nSIPServerPort= 5070 \n", [](const UserSetting* s) { return s->SIPServerPort == 5070; },
       "blanks around a number"},
      {"[UserSetting]\nDoorRingEn=2\n", [](const UserSetting* s) { return s->DoorRingEn == 1; },
       "a switch is 0 or 1"},
      {"[Time]\nTimezone=34\n", [](const UserSetting* s) { return s->Timezone == 0; },
       "a zone index past the table keeps the default"},
      {"[Time]\nDateFormat=3\n", [](const UserSetting* s) { return s->DateFormat == 0; },
       "an unknown date format keeps the default"},
      {"[SIPAccount1]\nApartmentNum=4294967296\n",
       [](const UserSetting* s) { return s->SIPAccount[0].ApartmentNum == 0; }, "32-bit limit"},
      {"[SIPAccount3]\nAccount3=\nAccount4=sip:1@x\n",
       [](const UserSetting* s) {
         // An empty Account3 stays empty, and the Account4 after it is still read.
         return s->SIPAccount[2].Account[2][0] == '\0' && !strcmp(s->SIPAccount[2].Account[3], "sip:1@x");
       },
       "an empty account URI"},
      {"[SIPAccount2]\nAccount1=sip:0123456789012345678901234567890123@x\n",
       [](const UserSetting* s) { return !strcmp(s->SIPAccount[1].Account[0], "sip:0123456789012345678901234567890123@x"); },
       "a URI of 32 to 127 characters is kept whole"},
      {"[SIPAccount2]\nAccount1=sip:1111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111111@x\n",
       [](const UserSetting* s) { return strlen(s->SIPAccount[1].Account[0]) == 127; }, "a longer URI is cut to 127"},
      {"[UserSetting]\nPublicRTSPPassword=\n", [](const UserSetting* s) { return s->PublicRTSPPassword[0] == '\0'; },
       "an empty text stays empty"},
  };
  for (const Case& c : cases) {
    root.WriteFile("/DeviceInfo/UserSetting.conf", c.file);
    EXPECT_EQ(LoadUserSetting(), 0) << c.what;
    EXPECT_TRUE(c.check(GetUserSetting())) << c.what;
  }
}

// CR and LF are dropped from values on save, so a value cannot start a line of its own and add a
// key.
TEST(UserSetting, ControlCharactersNeverReachTheFile) {
  TestRoot root;
  LoadUserSetting();
  snprintf(GetUserSetting()->SIPDisplayName, sizeof(GetUserSetting()->SIPDisplayName), "a\nSIPEn=1\r");
  std::string text = SavedUserText(root);
  // "a\nSIPEn=1\r" is stored as "aSIPEn=1", all on the SIPDisplayName line.
  EXPECT_NE(text.find("SIPDisplayName=aSIPEn=1\n"), std::string::npos);
  ASSERT_EQ(LoadUserSetting(), 0);
  // The smuggled "SIPEn=1" stays part of the name and does not switch SIP on.
  EXPECT_EQ(GetUserSetting()->SIPEn, 0);
  EXPECT_STREQ(GetUserSetting()->SIPDisplayName, "aSIPEn=1");
}

// Each case sets the board, writes or deletes the file and checks the load result and all six
// fields. It then checks that save, load and save again give the same file.
TEST(DeviceSetting, LoadSaveRoundTrips) {
  TestRoot root;
  struct Case {
    const uint8_t* board;
    const char* file;  // null: missing
    int result;
    DeviceSetting expected;
    const char* what;
  } cases[] = {
      {kAllPresent, nullptr, -1, {5, 5, 5, 7, 1000, 0}, "missing file: defaults with a ring bell"},
      {kNonePresent, nullptr, -1, {5, 5, 5, 7, 0, 0}, "missing file: no ring bell"},
      {kAllPresent, "[DeviceSetting]\nBrightness=1\n", 0, {1, 5, 5, 7, 1000, 0}, "RingbellDur missing keeps 1000"},
      {kAllPresent,
       "[DeviceSetting]\nBrightness=9\nContrast=0\nSaturation=3\nDoorVol=9\nRingbellDur=4294967295\n"
       "DoorSnrType=2\n",
       0, {9, 0, 3, 9, 4294967295u, 2}, "values at their limits"},
      {kNonePresent, "[DeviceSetting]\nRingbellDur=3000\nDoorSnrType=2\n", 0, {5, 5, 5, 7, 0, 0},
       "ring bell and door sensor read only when present"},
      {kAllPresent, "[DeviceSetting]\nDoorVol=10\nBrightness=x\n", 0, {5, 5, 5, 7, 1000, 0}, "out of range"},
      {kAllPresent, "[Other]\nDoorVol=3\n[DeviceSetting]\n", 0, {5, 5, 5, 7, 1000, 0}, "another section"},
  };
  for (const Case& c : cases) {
    Per_SetBoardFlags(c.board);
    if (c.file) {
      root.WriteFile("/DeviceInfo/DeviceSetting.conf", c.file);
    } else {
      // unlink takes the file away to test the missing case. Its error is ignored when the file is
      // already gone.
      unlink(root.Host("/DeviceInfo/DeviceSetting.conf").c_str());
    }
    // A missing file returns -1 even though the defaults are loaded and saved afterwards.
    EXPECT_EQ(LoadDoorStationPara(), c.result) << c.what;
    const DeviceSetting* setting = GetDeviceSetting();
    EXPECT_EQ(setting->Brightness, c.expected.Brightness) << c.what;
    EXPECT_EQ(setting->Contrast, c.expected.Contrast) << c.what;
    EXPECT_EQ(setting->Saturation, c.expected.Saturation) << c.what;
    EXPECT_EQ(setting->DoorVol, c.expected.DoorVol) << c.what;
    EXPECT_EQ(setting->RingbellDur, c.expected.RingbellDur) << c.what;
    EXPECT_EQ(setting->DoorSnrType, c.expected.DoorSnrType) << c.what;
    // What is saved loads back unchanged.
    ASSERT_EQ(SaveDeviceSetting(), 0);
    std::string saved = root.ReadFile("/DeviceInfo/DeviceSetting.conf");
    EXPECT_EQ(LoadDoorStationPara(), 0) << c.what;
    EXPECT_EQ(SaveDeviceSetting(), 0);
    EXPECT_EQ(root.ReadFile("/DeviceInfo/DeviceSetting.conf"), saved) << c.what;
  }
  // The last case ("another section") leaves the defaults of a board with a ring bell, so
  // RingbellDur is 1000 in the final file.
  EXPECT_EQ(root.ReadFile("/DeviceInfo/DeviceSetting.conf"),
            "[DeviceSetting]\nBrightness=5\nContrast=5\nSaturation=5\nDoorVol=7\nRingbellDur=1000\nDoorSnrType=0\n");
}

// SaveDeviceSetting also writes the customer configuration. DoorVol 3 becomes "Volume":"3", and
// RingbellDur 2500 becomes "DingDongTime":"2.5", divided by 1000.
TEST(DeviceSetting, SavingCopiesMediaValuesIntoTheCustomerConfiguration) {
  TestRoot root;
  Per_SetBoardFlags(kAllPresent);
  LoadDoorStationPara();
  GetDeviceSetting()->DoorVol = 3;
  GetDeviceSetting()->RingbellDur = 2500;
  ASSERT_EQ(SaveDeviceSetting(), 0);
  std::string customer = root.ReadFile("/DeviceInfo/CustomerConfig.txt");
  EXPECT_NE(customer.find("\"Volume\":\"3\""), std::string::npos);
  EXPECT_NE(customer.find("\"DingDongTime\":\"2.5\""), std::string::npos);
}

// The version is built from base "1.1.23". Models 1 and 2 add a leading "K". A nonzero customer is
// appended as three zero-padded digits (5 gives ".005", 12 gives ".012"), and customer 0 adds
// nothing.
TEST(FwVersion, FollowsModelAndCustomer) {
  TestRoot root;
  struct Case {
    const char* model;
    const char* customer;
    const char* expected;
  } cases[] = {
      {"0", "0", "1.1.23"}, {"1", "0", "K1.1.23"}, {"2", "5", "K1.1.23.005"}, {"3", "12", "1.1.23.012"}};
  for (const Case& c : cases) {
    // Model and customer are written as JSON strings here. Later tests pass numbers, and
    // LoadStaticConfig accepts both.
    root.WriteFile("/DeviceInfo/StaticConfig.txt",
                   std::string("{\"Device\":\"K7731M\",\"Crop\":{\"x\":\"0\",\"y\":\"0\",\"width\":\"1\","
                               "\"height\":\"1\"},\"Model\":\"") +
                       c.model + "\",\"CustomerID\":\"" + c.customer + "\"}");
    ASSERT_EQ(LoadStaticConfig(), 0);
    char version[64];
    FormatFwVersion(version, sizeof(version));
    EXPECT_STREQ(version, c.expected);
  }
  // Built once; kept while it holds the base version.
  EXPECT_STREQ(GetFwVersion(), "1.1.23.012");
  // SaveFwVersion writes the version text to /etc/Fw.conf exactly, with no line end.
  ASSERT_EQ(SaveFwVersion(), 0);
  EXPECT_EQ(root.ReadFile("/etc/Fw.conf"), "1.1.23.012");
}

// Customer 5 gets timezone 16 and its own NTP server. Customer 4 keeps timezone 0 and a different
// server.
TEST(UserSetting, CustomerFiveHasItsOwnTimeDefaults) {
  TestRoot root;
  root.WriteFile("/DeviceInfo/StaticConfig.txt",
                 "{\"Device\":\"K7731M\",\"Crop\":{\"x\":0,\"y\":0,\"width\":1,\"height\":1},\"CustomerID\":5}");
  ASSERT_EQ(LoadStaticConfig(), 0);
  // A local object, not the shared one. SetUserSettingDefaults fills every field compared below.
  UserSetting setting;
  SetUserSettingDefaults(&setting);
  EXPECT_EQ(setting.Timezone, 16);
  UserSetting other;
  root.WriteFile("/DeviceInfo/StaticConfig.txt",
                 "{\"Device\":\"K7731M\",\"Crop\":{\"x\":0,\"y\":0,\"width\":1,\"height\":1},\"CustomerID\":4}");
  ASSERT_EQ(LoadStaticConfig(), 0);
  SetUserSettingDefaults(&other);
  EXPECT_EQ(other.Timezone, 0);
  EXPECT_STRNE(setting.NTPServer, other.NTPServer);
}

// Starting from only a static configuration, LoadDeviceSetting writes the customer configuration,
// the device and user settings files, Fw.conf and /tmp/DeviceInfo.json. Model 1 gives "K1.1.23",
// as in the version test.
TEST(LoadDeviceSetting, BuildsEveryFileOfTheSettings) {
  TestRoot root;
  root.WriteFile("/DeviceInfo/StaticConfig.txt",
                 "{\"Device\":\"K7731M\",\"Crop\":{\"x\":0,\"y\":0,\"width\":1,\"height\":1},\"Model\":1,"
                 "\"RingButton\":\"2\",\"PeripheralList\":{\"RingBell\":\"1\"}}");
  ASSERT_EQ(LoadStaticConfig(), 0);
  // The board flags are loaded after the static configuration, so the ring bell listed there
  // counts and RingbellDur gets its 1000 default.
  Per_LoadBoardFlags();
  LoadDeviceSetting();
  EXPECT_TRUE(root.Exists("/DeviceInfo/CustomerConfig.txt"));
  EXPECT_TRUE(root.Exists("/DeviceInfo/DeviceSetting.conf"));
  EXPECT_TRUE(root.Exists("/DeviceInfo/UserSetting.conf"));
  EXPECT_EQ(root.ReadFile("/etc/Fw.conf"), "K1.1.23");
  std::string info = root.ReadFile("/tmp/DeviceInfo.json");
  // The JSON text is stored together with its terminating NUL byte.
  EXPECT_EQ(info, std::string("{\"RingButton\":2,\"MaxRingButton\":4}") + '\0');
  EXPECT_EQ(GetDeviceSetting()->RingbellDur, 1000u);
}

// A restore flag file makes LoadDeviceSetting delete the flag, write factory settings and reboot,
// and skip the normal load, which is why Fw.conf is never written.
TEST(LoadDeviceSetting, RestoreFlagFileRestoresAndLoadsNothingElse) {
  TestRoot root;
  root.WriteFile("/DeviceInfo/restore", "");
  root.WriteFile("/DeviceInfo/UserSetting.conf", "[SIP]\nSIPDisplayName=Old name\n");
  int reboots = 0;
  // The hook replaces the real reboot with a counter, so the test process keeps running and can
  // count the calls.
  Plat_SetRebootHook([&] { ++reboots; });
  // LinesLoggedBy runs LoadDeviceSetting and returns every line it logged, in order.
  std::vector<std::string> lines = LinesLoggedBy(LoadDeviceSetting);
  EXPECT_FALSE(root.Exists("/DeviceInfo/restore"));
  // The factory restore rewrote the settings and rebooted; the normal load did not run.
  EXPECT_EQ(root.ReadFile("/DeviceInfo/UserSetting.conf").find("Old name"), std::string::npos);
  EXPECT_FALSE(root.Exists("/etc/Fw.conf"));
  EXPECT_EQ(reboots, 1);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "==== flag file found ====");
  EXPECT_EQ(lines.back(), "-R-E-B-O-O-T-900");
}
