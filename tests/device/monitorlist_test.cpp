// Online monitors per ring, the room-device lists and the skill record.
#include "Common/MonitorList.h"

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "BindEntries.h"
#include "Common/Cipher.h"
#include "Common/CustomerConfig.h"
#include "Common/DeviceBind.h"
#include "Common/DeviceConfig.h"
#include "Common/DeviceEvent.h"
#include "Common/DeviceManage.h"
#include "Common/Global.h"
#include "Common/Skill.h"
#include "MonitorPeer.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "PrivateMounts.h"
#include "TestRoot.h"
#include "platform/Clock.h"

namespace {
// Bind evidence used for every bound ring in these tests; room list messages must carry it, and
// the call sent to room devices echoes it back.
constexpr const char* kEvidence = "0c1b2a39-4857-4666-8a7b-8c9dae0f1021";

// Converts dotted text to the 32-bit value stored in in_addr, in network byte order, which is the
// form SetOnlineDevice and DeviceNode.address take in these tests.
uint32_t Ip(const char* text) {
  in_addr address;
  inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

// Marks the ring bound with the given evidence and room, then sets RtspClientCount on the returned
// entry; the clearing tests use that count to decide whether anyone still watches the ring.
void BindRing(int ring, const char* evidence, uint32_t room, uint32_t rtsp_clients) {
  SetBindEntry(ring, evidence, "", room, kBindFlagBound)->RtspClientCount = rtsp_clients;
}

// The whole node is zeroed first, so fields the caller does not set are 0; snprintf cuts a name
// longer than the field and always ends it with a terminator.
DeviceNode Node(const char* address, const char* name) {
  DeviceNode node;
  memset(&node, 0, sizeof(node));
  node.address = Ip(address);
  snprintf(node.name, sizeof(node.name), "%s", name);
  return node;
}
}  // namespace

TEST(MonitorList, ThirtyTwoMonitorsPerRingAndNoDuplicates) {
  ResetMonitorList();
  for (uint32_t i = 1; i <= 33; ++i) SetOnlineDevice(1, htonl(0x0A000000 + i));
  EXPECT_EQ(GetRingMonitorCount(1), 32);
  EXPECT_EQ(IsMonitorIPInList(1, "10.0.0.32"), 1);
  EXPECT_EQ(IsMonitorIPInList(1, "10.0.0.33"), 0);
  SetOnlineDevice(1, htonl(0x0A000001));
  SetOnlineDevice(4, htonl(0x0A000001));
  SetOnlineDevice(0, 0);
  EXPECT_EQ(GetOnlineMonitorCount(), 32);
  // GetOnlineMonitorCount sums all rings: ring 1's 32 plus this one makes 33.
  SetOnlineDevice(2, Ip("10.0.0.50"));
  EXPECT_EQ(GetOnlineMonitorCount(), 33);
  EXPECT_EQ(IsMonitorIPInList(2, "10.0.0.50"), 1);
  EXPECT_EQ(IsMonitorIPInList(3, "10.0.0.50"), 0);
  EXPECT_EQ(IsMonitorIPInList(2, "not an address"), 0);
}

TEST(MonitorList, RingLedFollowsTheCallState) {
  ResetMonitorList();
  struct Case {
    int status;
    int led;
  };
  // The ring LED is lit when the status is RING or any talking state, and left off for NORMAL and
  // MONITOR.
  const Case cases[] = {{NORMAL, 0}, {MONITOR, 0}, {RING, 1}, {TALKING_MONITOR, 1}, {TALKING_CLOUD, 1}, {TALKING_SIP, 1}};
  uint32_t address = Ip("10.0.0.7");
  for (const Case& c : cases) {
    SetMediaStatus(c.status);
    // The LED is switched off before each case, so the state read afterwards comes only from
    // SetOnlineDevice.
    LED_SetLight(2, 0);
    SetOnlineDevice(2, address);
    EXPECT_EQ(LED_GetState(2), c.led) << c.status;
  }
  SetMediaStatus(NORMAL);
}

TEST(MonitorList, ClearingFollowsTheRingsRtspClients) {
  TestRoot root;
  ResetMonitorList();
  BindRing(1, kEvidence, 0, 2);
  SetOnlineDevice(1, Ip("10.0.0.1"));
  SetOnlineDevice(1, Ip("10.0.0.2"));
  SetOnlineDevice(1, Ip("10.0.0.3"));
  // Removing a listed monitor returns 1 and lowers ring 1 from 3 to 2; removing it a second time,
  // or removing from ring 5, returns 0.
  EXPECT_EQ(ClearOnlineDevice(1, Ip("10.0.0.1")), 1);
  EXPECT_EQ(GetRingMonitorCount(1), 2);
  EXPECT_EQ(ClearOnlineDevice(1, Ip("10.0.0.1")), 0);
  EXPECT_EQ(ClearOnlineDevice(5, Ip("10.0.0.2")), 0);
  // Without RTSP clients of the ring nobody watches: the count drops to 0.
  GetBindInfo(1)->RtspClientCount = 0;
  // An address that is not listed still empties the ring once its RTSP client count is 0, although
  // the call itself returns 0.
  EXPECT_EQ(ClearOnlineDevice(1, Ip("10.0.0.9")), 0);
  EXPECT_EQ(GetRingMonitorCount(1), 0);
}

TEST(MonitorList, LastMonitorOfTheCallRingEndsTheView) {
  TestRoot root;
  ResetMonitorList();
  BindRing(0, kEvidence, 0, 1);
  // The call ring, no talking monitor, MONITOR status and a lit LED set up a monitor view of ring
  // 0.
  SetCallRing(0);
  ClearTalkingMonitor();
  SetMediaStatus(MONITOR);
  LED_SetLight(0, 1);
  SetOnlineDevice(0, Ip("10.0.0.1"));
  // The monitor's RTSP client has gone too: nobody watches the ring any more.
  GetBindInfo(0)->RtspClientCount = 0;
  // With no RTSP client left, removing the last monitor ends the view: the status goes back to
  // NORMAL and the ring LED goes off.
  EXPECT_EQ(ClearOnlineDevice(0, Ip("10.0.0.1")), 1);
  EXPECT_EQ(GetMediaStatus(), NORMAL);
  EXPECT_EQ(LED_GetState(0), 0);
  // A cloud talk is not ended by a monitor leaving.
  SetMediaStatus(TALKING_CLOUD);
  SetOnlineDevice(0, Ip("10.0.0.1"));
  ClearOnlineDevice(0, Ip("10.0.0.1"));
  EXPECT_EQ(GetMediaStatus(), TALKING_CLOUD);
  SetMediaStatus(NORMAL);
}

TEST(MonitorList, DumpListsEveryRing) {
  TestRoot root;
  ResetMonitorList();
  // The dump prints this raw stored value in hex, as the expected text below shows.
  SetOnlineDevice(1, 0x0100000A);
  root.WriteFile("/tmp/DoorLog/doorpanel.log", "");  // the log folder exists once logging is set up
  // A clock past 2038 (3e9 s) is written whole, on 32-bit builds too.
  struct timeval clock_before;
  // The clock is saved and steady time is measured, so that after the dump the wall clock can be
  // put back, moved on by the seconds that passed.
  Plat_GetClock(&clock_before);
  const auto started = std::chrono::steady_clock::now();
  struct timeval late = {};
  late.tv_sec = 3000000000LL;
  ASSERT_EQ(Plat_SetClock(&late), 0);
  int dumped = DumpMonitorListToFile("/tmp/DoorLog/MonitorList.txt");
  struct timeval restored = clock_before;
  restored.tv_sec +=
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
  Plat_SetClock(&restored);
  // The result is checked only after the clock has been restored, so a failing assertion cannot
  // leave the clock at the late time.
  ASSERT_EQ(dumped, 0);
  std::string text = root.ReadFile("/tmp/DoorLog/MonitorList.txt");
  size_t stamp = text.find("Timestamp: ");
  ASSERT_NE(stamp, std::string::npos);
  size_t stamp_end = text.find('\n', stamp);
  // 11 is the length of "Timestamp: ", so the number starts right after it; up to 60 s past 3e9 is
  // accepted for the time the dump takes.
  long long written = atoll(text.c_str() + stamp + 11);
  EXPECT_GE(written, 3000000000LL);
  EXPECT_LT(written, 3000000000LL + 60);
  // The timestamp digits are cut out so the rest of the dump can be compared exactly.
  text.erase(stamp + 11, stamp_end - stamp - 11);
  EXPECT_EQ(text,
            "=== Online Monitor List Dump ===\nTimestamp: \n================================\n"
            "[Ring0] Valid Monitors: 0\n  (Empty)\n\n"
            "[Ring1] Valid Monitors: 1\n  [0] 0x0100000A\n\n"
            "[Ring2] Valid Monitors: 0\n  (Empty)\n\n"
            "[Ring3] Valid Monitors: 0\n  (Empty)\n\n=== End of Dump ===\n");
  // A folder that does not exist makes the dump return -1.
  EXPECT_EQ(DumpMonitorListToFile("/no/such/folder/x.txt"), -1);
}

TEST(DeviceList, NamesAreTheKeyAndAddressesAreUpdated) {
  Device_ListInit();
  DeviceNode first = Node("10.0.0.1", "AA:01");
  DeviceNode moved = Node("10.0.0.9", "AA:01");
  DeviceNode second = Node("10.0.0.2", "AA:02");
  EXPECT_EQ(Device_Add(2, &first), 0);
  EXPECT_EQ(Device_Add(2, &second), 0);
  // The name is the key: "moved" shares "AA:01" with "first", so it updates that entry's address
  // instead of adding one, and the count stays 2.
  EXPECT_EQ(Device_Add(2, &moved), 0);
  EXPECT_EQ(Device_GetCount(2), 2);
  EXPECT_EQ(Device_FindByName(2, &second), 1);
  DeviceNode stored;
  ASSERT_EQ(Device_GetAt(2, 0, &stored), 0);
  EXPECT_EQ(stored.address, Ip("10.0.0.9"));
  EXPECT_EQ(Device_FindRingByIP("10.0.0.9"), 2);
  // After the update the old address no longer maps to a ring, and text that is not an address
  // gives -1.
  EXPECT_EQ(Device_FindRingByIP("10.0.0.1"), -1);
  EXPECT_EQ(Device_FindRingByIP("ten"), -1);
  // Removing by name works once; the second try returns -1, and "second" moves up to index 0.
  EXPECT_EQ(Device_Remove(2, &first), 0);
  EXPECT_EQ(Device_Remove(2, &first), -1);
  EXPECT_EQ(Device_FindByName(2, &second), 0);
  // Ring 4 and ring -1 are out of range, so each call returns -1.
  EXPECT_EQ(Device_Add(4, &first), -1);
  EXPECT_EQ(Device_ClearList(4), -1);
  EXPECT_EQ(Device_UpdateIP(-1, &first), -1);
  EXPECT_EQ(Device_ClearList(2), 0);
  EXPECT_EQ(Device_GetCount(2), 0);
}

TEST(DeviceList, RoomListNeedsAValidEvidenceAndKeepsWhatWasRead) {
  TestRoot root;
  Device_ListInit();
  ClearBindTable();
  BindRing(3, kEvidence, 0, 0);
  std::string info = "\"Info\":[{\"IP\":\"10.0.0.1\",\"MAC\":\"M1\"},{\"IP\":\"10.0.0.2\",\"MAC\":\"M2\"}]";
  struct Case {
    std::string json;
    int result;
    int devices;  // in ring 3 afterwards
  };
  // Each case starts from an empty list. With "Monitor Count" 3 but only two items, the call fails
  // yet keeps the two devices already read; with 1, only the first item is taken; an item without
  // a MAC leaves no device at all.
  const Case cases[] = {
      {"{\"Monitor Count\":2," + info + "}", -1, 0},                                        // no evidence
      {"{\"Monitor Count\":2," + info + ",\"BindEvidence\":\"wrong\"}", -1, 0},
      {"{\"Monitor Count\":2," + info + ",\"BindEvidence\":\"\"}", -1, 0},
      {"{\"Monitor Count\":2," + info + ",\"BindEvidence\":\"" + kEvidence + "\"}", 0, 2},
      {"{\"Monitor Count\":3," + info + ",\"BindEvidence\":\"" + kEvidence + "\"}", -1, 2},  // third item missing
      {"{\"Monitor Count\":1," + info + ",\"BindEvidence\":\"" + kEvidence + "\"}", 0, 1},
      {"{\"Monitor Count\":2,\"Info\":[{\"IP\":\"10.0.0.1\"}],\"BindEvidence\":\"" + std::string(kEvidence) + "\"}", -1, 0},
      {"not json", -1, 0},
  };
  for (const Case& c : cases) {
    Device_ListInit();
    EXPECT_EQ(Device_HandleRoomListMsg(c.json.c_str()), c.result) << c.json;
    EXPECT_EQ(Device_GetCount(3), c.devices) << c.json;
  }
}

TEST(DeviceList, FilesAreWrittenAndReadBack) {
  TestRoot root;
  Device_ListInit();
  DeviceNode a = Node("10.0.0.1", "M1");
  DeviceNode b = Node("10.0.0.2", "M2");
  Device_Add(1, &a);
  Device_Add(1, &b);
  ASSERT_EQ(Device_SaveToFile(), 0);
  // Each ring is saved to its own file named with a _N suffix, as [MonitorN] blocks of IP and MAC;
  // an empty ring gets an empty file.
  EXPECT_EQ(root.ReadFile("/DeviceInfo/MonitorList.conf_1"), "[Monitor0]\nIP=10.0.0.1\nMAC=M1\n[Monitor1]\nIP=10.0.0.2\nMAC=M2\n");
  EXPECT_EQ(root.ReadFile("/DeviceInfo/MonitorList.conf_0"), "");
  Device_ListInit();
  root.WriteFile("/DeviceInfo/MonitorList.conf_2", "[Monitor0]\nIP=10.0.0.3\nMAC=M3\n[Monitor1]\nMAC=M4\n[Monitor2]\nIP=10.0.0.5\nMAC=M5\n");
  // Ring 1 comes back from the file saved above; in ring 2 the second block has no IP, so only the
  // block before it is read.
  ASSERT_EQ(Device_ReadFromFile(), 0);
  EXPECT_EQ(Device_GetCount(1), 2);
  EXPECT_EQ(Device_GetCount(2), 1);  // reading stops at the block without an IP
}

TEST(DeviceList, AListTheFlashCannotTakeKeepsTheOneStoredBefore) {
  if (!InPrivateMounts()) return;
  TestRoot root;
  // A 256-byte file system is mounted over the DeviceInfo folder, so filling it makes the next
  // save run out of space.
  SmallFileSystem flash(root.Host("/DeviceInfo"), 256);
  ASSERT_TRUE(flash.mounted());
  Device_ListInit();
  DeviceNode a = Node("10.0.0.1", "M1");
  Device_Add(1, &a);
  ASSERT_EQ(Device_SaveToFile(), 0);
  const std::string stored = root.ReadFile("/DeviceInfo/MonitorList.conf_1");
  ASSERT_EQ(FillFileSystem(root.Host("/DeviceInfo"), false), 0);
  DeviceNode b = Node("10.0.0.2", "M2");
  Device_Add(1, &b);
  // The failed save returns -1 and leaves the earlier file byte for byte as it was.
  EXPECT_EQ(Device_SaveToFile(), -1);
  EXPECT_EQ(root.ReadFile("/DeviceInfo/MonitorList.conf_1"), stored);
}

TEST(DeviceList, RoomDevicesAnnounceThemselvesAndAreCalled) {
  MonitorPeer peer;
  if (!peer.Start()) GTEST_SKIP() << "needs root for a private network";
  TestRoot root;
  // This MAC becomes the UID in the call the device later sends to room devices.
  root.WriteFile("/DeviceInfo/CustomerMac.conf", "02:D0:0E:77:00:05\n");
  LoadPacketCipherSetting();
  Device_ListInit();
  ClearBindTable();
  BindRing(2, kEvidence, 1234567, 0);
  // Type 3, room 1234567 little-endian, then the name.
  auto announce = [](uint8_t type, uint32_t room, const std::string& name) {
    std::string body;
    body += static_cast<char>(type);
    for (int i = 0; i < 4; ++i) body += static_cast<char>((room >> (8 * i)) & 0xFF);
    body += name;
    return body;
  };
  MonitorPeer::Deliver(kComBroadcastListener, 0, announce(3, 1234567, std::string("ext-1") + '\0'));
  MonitorPeer::Deliver(kComBroadcastListener, 0, announce(2, 1234567, "ext-2"));  // other type
  MonitorPeer::Deliver(kComBroadcastListener, 0, announce(3, 7654321, "ext-3"));  // no such room
  MonitorPeer::Deliver(kComBroadcastListener, 0, std::string("\x03\x87", 2));     // too short
  // A 40-character name is cut to 23 characters, so it is kept as a second device next to "ext-1";
  // the wrong type, unknown room and 2-byte body are all dropped.
  MonitorPeer::Deliver(kComBroadcastListener, 0, announce(3, 1234567, std::string(40, 'n')));  // name kept to 23
  ASSERT_EQ(Device_GetCount(2), 2);
  DeviceNode node;
  Device_GetAt(2, 0, &node);
  EXPECT_STREQ(node.name, "ext-1");
  // The stored address is the announcement's sender, not a value taken from the body.
  EXPECT_EQ(node.address, Ip(kMonitorAddress));
  Device_GetAt(2, 1, &node);
  EXPECT_EQ(std::string(node.name), std::string(23, 'n'));

  // The return is the number of room devices in ring 2 that were called; each gets the UID and the
  // ring's evidence as JSON ending in a terminator.
  EXPECT_EQ(SendCallToRoomDevices(2), 2);
  PeerFrame frame;
  ASSERT_TRUE(peer.ReceiveCommand(1, &frame));
  EXPECT_EQ(frame.to_port, kComUnicastPort);
  EXPECT_EQ(frame.body, std::string("{\"UID\":\"02:D0:0E:77:00:05\",\"BindEvidence\":\"") + kEvidence + "\"}" + '\0');
  // Ring 1 is not bound, so nobody is called and the result is 0.
  EXPECT_EQ(SendCallToRoomDevices(1), 0);  // ring not bound
}

TEST(DeviceList, OfflineBroadcastRemovesTheMonitor) {
  MonitorPeer peer;
  if (!peer.Start()) GTEST_SKIP() << "needs root for a private network";
  TestRoot root;
  LoadPacketCipherSetting();
  ResetMonitorList();
  BindRing(1, kEvidence, 0, 1);
  SetOnlineDevice(1, Ip(kMonitorAddress));
  SetTalkingMonitor(Ip(kMonitorAddress));
  // This broadcast from the monitor, per the test's name an offline one, clears both the talking
  // monitor and its entry in ring 1.
  MonitorPeer::Deliver(kComBroadcastListener, 67, "");
  EXPECT_EQ(GetTalkingMonitor(), 0u);
  EXPECT_EQ(IsMonitorIPInList(1, kMonitorAddress), 0);
}

TEST(Skill, AnswerListsTheSkillsInOrder) {
  TestRoot root;
  char* text = BuildSkillJson();
  ASSERT_NE(text, nullptr);
  cJSON* skills = cJSON_Parse(text);
  // cJSON_Parse builds its own tree, so the text can be freed at once and the tree freed later
  // with cJSON_Delete.
  cJSON_free(text);
  std::string keys;
  // The keys are walked in the order they were written, so the expectations check order as well as
  // presence.
  for (const cJSON* item = skills->child; item; item = item->next) keys += std::string(item->string) + ",";
  const cJSON* gate = cJSON_GetObjectItemCaseSensitive(skills, "Gate");
  // A usable gate adds "RFID" and "Exit" between "ExtSkillGroup" and "QRCode"; without one, both
  // keys are left out.
  if (cJSON_IsTrue(gate)) {
    EXPECT_EQ(keys, "HumanFliter,IRControl,DVR,IPConfig,RingbellEn,DoorSnrEn,Gate,ExtSkillGroup,RFID,Exit,QRCode,");
  } else {
    EXPECT_EQ(keys, "HumanFliter,IRControl,DVR,IPConfig,RingbellEn,DoorSnrEn,Gate,ExtSkillGroup,QRCode,");
  }
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(skills, "HumanFliter")));
  EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(skills, "QRCode")));
  EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(skills, "ExtSkillGroup")->valueint, 1);
  cJSON_Delete(skills);
}

// "Gate" and "RingbellEn" say what a monitor can use, not what is fitted: one
// second relay is the gate or the ring bell as the relay type ("Relay") says,
// so a monitor never shows a gate button that does nothing. "RFID" and "Exit"
// come with a usable gate only.
TEST(Skill, GateAndRingBellFollowTheRelayTypeNotThePresenceFlags) {
  TestRoot root;
  const_cast<StaticConfig*>(GetStaticConfig())->model = 2;
  const struct {
    uint8_t gate_fitted, ring_bell_fitted;
    uint32_t relay_type;
    bool gate, ring_bell;
  } cases[] = {
      // One second relay: the installer's relay type picks its role.
      {1, 0, 0, true, false},
      {1, 0, 1, false, true},
      {1, 0, 2, false, false},
      {0, 1, 0, true, false},
      {0, 1, 1, false, true},
      {0, 1, 3, false, false},
      // Both roles fitted, or neither: the board decides, whatever is stored.
      {1, 1, 0, true, true},
      {1, 1, 1, true, true},
      {0, 0, 0, true, true},
      {0, 0, 1, true, true},
  };
  for (const auto& c : cases) {
    // Index 1 is the gate flag and index 2 the ring bell flag in these cases; e.g. {1, 0, 1} means
    // one second relay of type 1, which gives a ring bell and no gate.
    const uint8_t flags[6] = {1, c.gate_fitted, c.ring_bell_fitted, 1, 0, 0};
    Per_SetBoardFlags(flags);
    GetCustomerConfig()->relay_type = c.relay_type;
    char* text = BuildSkillJson();
    ASSERT_NE(text, nullptr);
    cJSON* skills = cJSON_Parse(text);
    cJSON_free(text);
    std::string label = "gate fitted " + std::to_string(c.gate_fitted) + ", ring bell fitted " +
                        std::to_string(c.ring_bell_fitted) + ", relay type " + std::to_string(c.relay_type);
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(skills, "Gate")) != 0, c.gate) << label;
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(skills, "RingbellEn")) != 0, c.ring_bell) << label;
    EXPECT_EQ(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(skills, "RFID")) != 0, c.gate) << label;
    // This checks whether the "Exit" key is present, not its value: it is only written when the
    // gate is usable.
    EXPECT_EQ(cJSON_GetObjectItemCaseSensitive(skills, "Exit") != nullptr, c.gate) << label;
    cJSON_Delete(skills);
  }
}

// With a usable gate the record says whether the model reads RFID cards
// (models 2 and 3) and whether an exit button is fitted.
TEST(Skill, RfidFollowsTheModelWhenTheGateIsUsable) {
  TestRoot root;
  const uint8_t gate_and_exit[6] = {1, 1, 0, 1, 0, 0};
  Per_SetBoardFlags(gate_and_exit);
  GetCustomerConfig()->relay_type = 0;  // the one second relay is the gate
  const struct {
    uint8_t model;
    bool rfid;
  } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}, {4, false}};
  for (const auto& c : cases) {
    const_cast<StaticConfig*>(GetStaticConfig())->model = c.model;
    char* text = BuildSkillJson();
    ASSERT_NE(text, nullptr);
    cJSON* skills = cJSON_Parse(text);
    cJSON_free(text);
    ASSERT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(skills, "Gate"))) << int(c.model);
    const cJSON* rfid = cJSON_GetObjectItemCaseSensitive(skills, "RFID");
    // With a usable gate, "RFID" is a bool even when false, not left out.
    ASSERT_TRUE(cJSON_IsBool(rfid)) << int(c.model);
    EXPECT_EQ(cJSON_IsTrue(rfid) != 0, c.rfid) << "model " << int(c.model);
    // Exit stays true for every model because flags[3], the exit button, is set.
    EXPECT_TRUE(cJSON_IsTrue(cJSON_GetObjectItemCaseSensitive(skills, "Exit"))) << int(c.model);
    cJSON_Delete(skills);
  }
}
