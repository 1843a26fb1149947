// The SIP glue without a peer: DTMF unlock, the talk limit, the busy rule,
// the choice of user agent for a request, the account line and its checks,
// the media socket senders, and the stack started for real in a private
// network (direct-IP agent, account agent refusals).
#include "Media/sip/SIPCall.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "BoardFixture.h"
#include "Common/CustomerConfig.h"
#include "Common/Global.h"
#include "Common/NetWork.h"
#include "Common/SystemInit.h"
#include "Common/TimeTask.h"
#include "Database/OperationLog.h"
#include "FreshProcess.h"
#include "LogLines.h"
#include "Media/VideoStream.h"
#include "Media/sip/SIPCallPrivate.h"
#include "OperationLogRows.h"
#include "PrivateNetwork.h"
#include "SqliteShell.h"
#include "WaitUntil.h"
#include "sipua/sipua.h"

namespace {
struct DtmfCase {
  const char* what;
  const char* lock_code;
  uint8_t lock_enabled;
  const char* gate_code;
  const char* keys;
  uint32_t result;
  bool lock_opens;
  bool gate_opens;
};
}  // namespace

TEST(SipDtmf, CodesAnywhereInTheKeysOpenTheLockOrTheGate) {
  const DtmfCase cases[] = {
      {"lock code alone", "2580", 1, "1357", "2580", 1, true, false},
      {"lock code behind other keys", "2580", 1, "1357", "99*2580", 1, true, false},
      {"part of the code", "2580", 1, "1357", "258", 0, false, false},
      {"gate code", "2580", 1, "1357", "01357", 1, false, true},
      {"both codes", "2580", 1, "1357", "25801357", 1, true, true},
      // An empty code is found in every text: it never opens anything.
      {"empty lock code", "", 1, "", "123#", 0, false, false},
      {"lock code switched off", "2580", 0, "1357", "2580", 0, false, false},
  };
  for (const DtmfCase& c : cases) {
    SCOPED_TRACE(c.what);
    BoardFixture board;
    board.Relays(1, 0, 0);
    ASSERT_EQ(OperationLogInit(), 0);
    UserSetting* setting = GetUserSetting();
    snprintf(setting->SIPDTMFLock, sizeof(setting->SIPDTMFLock), "%s", c.lock_code);
    snprintf(setting->SIPDTMFGate, sizeof(setting->SIPDTMFGate), "%s", c.gate_code);
    setting->SIPDTMFLockEn = c.lock_enabled;
    setting->SIPDTMFGateEn = 1;
    GetCustomerConfig()->unlock_time = 2000;
    GetCustomerConfig()->gate_time = 5;
    LogLines log;
    EXPECT_EQ(SIP_DTMFHandle(c.keys), c.result);
    EXPECT_EQ(board.Last(kLockGpio), c.lock_opens ? 1 : -1);
    EXPECT_EQ(board.Last(kGateGpio), c.gate_opens ? 1 : -1);
    int records = (c.lock_opens ? 1 : 0) + (c.gate_opens ? 1 : 0);
    if (records > 0) {
      ASSERT_TRUE(WaitForOperationLogRows(board.root, "1", records));
      std::string expected = std::string(c.lock_opens ? "5|0\n" : "") + (c.gate_opens ? "5|1\n" : "");
      EXPECT_EQ(Sqlite3(board.root.Host(kOperationLogDbPath), "select method,lock from T_LOG order by rowid;"),
                expected);
    }
    // The keys and the codes are secrets in the log.
    EXPECT_TRUE(log.Mentions("DTMF keys: ***"));
    EXPECT_FALSE(c.keys[0] != '\0' && log.Mentions(c.keys));
    OperationLogStop();
    StopTimeTask(TIMER_UNLOCK);
    StopTimeTask(TIMER_GATE);
  }
}

TEST(SipDtmf, TheLockCodeCountsEvenWhenTheLockIsAlreadyOpen) {
  BoardFixture board;
  board.Relays(0, 0, 2);
  GetUserSetting()->SIPDTMFLockEn = 1;
  GetUserSetting()->SIPDTMFGateEn = 1;
  snprintf(GetUserSetting()->SIPDTMFLock, sizeof(GetUserSetting()->SIPDTMFLock), "%s", "#");
  snprintf(GetUserSetting()->SIPDTMFGate, sizeof(GetUserSetting()->SIPDTMFGate), "%s", "*");
  GetCustomerConfig()->unlock_time = 2000;
  EXPECT_EQ(SIP_DTMFHandle("#"), 1u);
  EXPECT_EQ(SIP_DTMFHandle("#"), 1u);  // a pulse runs: not opened again, still matched
  EXPECT_EQ(board.Writes(kLockGpio), std::vector<int>{1});
  // A board without a gate relay: the gate code still counts as handled.
  EXPECT_EQ(SIP_DTMFHandle("*"), 1u);
  StopTimeTask(TIMER_UNLOCK);
}

TEST(SipTalk, TheCallLimitIsAMinuteAndTheExtraMinutes) {
  EXPECT_EQ(SIP_CallLimitMs(0), 60000u);
  EXPECT_EQ(SIP_CallLimitMs(4), 300000u);
  EXPECT_EQ(SIP_CallLimitMs(255), 60000u + 255u * 60000u);
}

TEST(SipHooks, IncomingCallsAreRefusedWhileTalkingOrWithAnotherCall) {
  const struct {
    int status;
    uint32_t calls;
    bool refused;
  } cases[] = {
      {NORMAL, 1, false},         {RING, 1, false},         {MONITOR, 1, false},
      {TALKING_MONITOR, 1, true}, {TALKING_CLOUD, 1, true}, {TALKING_SIP, 1, true},
      {LvMsg, 1, true},           {NORMAL, 2, true},        {RING, 3, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SipShouldRejectIncoming(c.status, c.calls), c.refused) << c.status << " " << c.calls;
  }
}

TEST(SipHooks, KeysAreCollectedPerPathAndOpenOnTheLastKeyOfTheCode) {
  BoardFixture board;
  board.Relays(0, 0, 2);
  UserSetting* setting = GetUserSetting();
  setting->SIPDTMFLockEn = 1;
  snprintf(setting->SIPDTMFLock, sizeof(setting->SIPDTMFLock), "%s", "147");
  snprintf(setting->SIPDTMFGate, sizeof(setting->SIPDTMFGate), "%s", "");
  GetCustomerConfig()->unlock_time = 1000;
  SipCallKeys keys = {};
  // A press counts, its release does not.
  for (char key : {'1', '4'}) {
    SipCollectKey(&keys, key, false, false);
    SipCollectKey(&keys, key, true, false);
  }
  EXPECT_STREQ(keys.media.text, "14");
  EXPECT_EQ(board.Last(kLockGpio), -1);
  SipCollectKey(&keys, '7', false, false);
  EXPECT_EQ(board.Last(kLockGpio), 1);
  EXPECT_STREQ(keys.media.text, "");  // a match clears the keys
  EXPECT_EQ(keys.media.position, 0);
  StopTimeTask(TIMER_UNLOCK);

  // The same keys split between SIP INFO and the media path never open.
  board.ClearJournal();
  SipCollectKey(&keys, '1', false, true);
  SipCollectKey(&keys, '4', false, true);
  SipCollectKey(&keys, '7', false, false);
  EXPECT_EQ(board.Last(kLockGpio), -1);
  EXPECT_STREQ(keys.info.text, "14");
  EXPECT_STREQ(keys.media.text, "7");

  // After 256 keys the position wraps and the text stays terminated.
  SipCallKeys many = {};
  for (int i = 0; i < 256; ++i) SipCollectKey(&many, '0', false, false);
  EXPECT_EQ(many.media.position, 0);
  EXPECT_EQ(strlen(many.media.text), 256u);
  for (char key : {'1', '4', '7'}) SipCollectKey(&many, key, false, false);
  EXPECT_EQ(board.Last(kLockGpio), 1);
  StopTimeTask(TIMER_UNLOCK);
}

TEST(SipHooks, ReceivedAudioPlaysOnlyInATalkWithoutToneOrBeep) {
  const struct {
    int state, tone, beep;
    bool plays;
  } cases[] = {{2, 0, 0, true}, {1, 0, 0, false}, {0, 0, 0, false}, {2, 1, 0, false}, {2, 0, 1, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(SipPlaysReceivedAudio(c.state, c.tone, c.beep), c.plays) << c.state << c.tone << c.beep;
  }
}

// Two callees answering at once: the first answer keeps the talk, a call to
// another peer URI ends, a second call to the same peer URI is kept.
TEST(SipHooks, AnAnsweredCallEndsTheCallsToOtherPeersOnly) {
  const std::string answered = "sip:hall@10.77.0.5:5062";
  struct Case {
    const char* peer;
    bool ends;
  } cases[] = {{"sip:hall@10.77.0.5:5062", false}, {"sip:kitchen@10.77.0.5:5064", true}, {nullptr, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(SipEndsBesideEstablished(answered, c.peer), c.ends) << (c.peer != nullptr ? c.peer : "no peer URI");
  }
}

TEST(SipHooks, RequestsGoToTheFirstAgentWhoseHostAndPortMatch) {
  const SipAgentAddress agents[] = {{"sip.example.com", 5080}, {"10.0.0.5", 0}, {"pbx.example.com", 5060}};
  struct Case {
    const char* host;
    uint16_t port;
    const char* local;
    int index;
  } cases[] = {
      {"sip.example.com", 5080, "10.0.0.5", 0},
      {"sip.example.com", 0, "10.0.0.5", -1},  // 5060 stands for the absent port
      {"10.0.0.5", 0, "10.0.0.5", 1},          // our address: the first agent on 5060
      {"10.0.0.5", 5080, "10.0.0.5", 0},
      {"PBX.example.com", 5060, "", 2},
      {"other.example.com", 5060, "10.0.0.5", -1},
      {"", 5060, "", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SipSelectAgent(c.host, c.port, c.local, agents, 3), c.index) << c.host << ":" << c.port;
  }
}

TEST(SipAccount, TheAccountLineHoldsTheSettingsAndRefusesUnsafeOnes) {
  TestRoot root;
  UserSetting* setting = GetUserSetting();
  SetUserSettingDefaults(setting);
  snprintf(setting->SIPUsername, sizeof(setting->SIPUsername), "door100");
  snprintf(setting->SIPServer, sizeof(setting->SIPServer), "pbx.example.com");
  snprintf(setting->SIPPassword, sizeof(setting->SIPPassword), "pa55");
  setting->SIPServerPort = 5080;
  EXPECT_EQ(SipBuildAccountAor(), "<sip:door100@pbx.example.com:5080>;auth_pass=pa55");
  EXPECT_EQ(SipMaskedAor(SipBuildAccountAor()), "<sip:door100@pbx.example.com:5080>;auth_pass=***");
  EXPECT_EQ(SipMaskedAor("<sip:a@b>;auth_pass=x;regint=0"), "<sip:a@b>;auth_pass=***;regint=0");
  EXPECT_EQ(SipMaskedAor("<sip:a@b>"), "<sip:a@b>");

  struct Bad {
    char* field;
    size_t size;
    const char* value;
  } bad[] = {
      {setting->SIPPassword, sizeof(setting->SIPPassword), "x;regint=1"},
      {setting->SIPUsername, sizeof(setting->SIPUsername), "a>;outbound=\"sip:evil\""},
      {setting->SIPServer, sizeof(setting->SIPServer), "pbx<"},
      {setting->SIPDisplayName, sizeof(setting->SIPDisplayName), "Door\r\nVia: x"},
      {setting->SIPRegisterName, sizeof(setting->SIPRegisterName), "reg\t"},
      {setting->SIPOutboundServer, sizeof(setting->SIPOutboundServer), "proxy;lr"},
  };
  for (const Bad& b : bad) {
    std::string kept = b.field;
    snprintf(b.field, b.size, "%s", b.value);
    LogLines log;
    EXPECT_EQ(SipBuildAccountAor(), "") << b.value;
    EXPECT_TRUE(log.Mentions("refused SIP"));
    EXPECT_FALSE(log.Mentions(b.value));
    snprintf(b.field, b.size, "%s", kept.c_str());
  }
  EXPECT_TRUE(SipIsSafeText("Front door 1"));
  EXPECT_FALSE(SipIsSafeText("\x7f"));
}

TEST(SipAccount, WithoutTheStackEveryOperationDoesNothing) {
  TestRoot root;
  EXPECT_EQ(SIP_IsRunning(), 0);
  EXPECT_EQ(SIP_Call(""), 0);
  EXPECT_EQ(SIP_Call("sip:100@10.0.0.1"), -1);
  EXPECT_EQ(SIP_CreateUA(), -1);
  EXPECT_EQ(SIP_RemoveNonDirectIPUA(), -1);
  EXPECT_EQ(SIP_GetCallCount(), 0);
  SIP_HangupAll();
  SIP_SetAutoAnswer();
  EXPECT_EQ(SIP_GetRegisterStatus(), kSipRegistering);
}

// ---- media socket senders ----------------------------------------------------

namespace {
int BindReader(const TestRoot& root, const std::string& device_path) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address = {};
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", root.Host(device_path).c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

std::vector<uint8_t> ReadDatagram(int fd) {
  std::vector<uint8_t> data(8192);
  ssize_t n = recv(fd, data.data(), data.size(), MSG_DONTWAIT);
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return data;
}

struct RunningFlag {
  RunningFlag() { SipSetRunning(1); }
  ~RunningFlag() { SipSetRunning(0); }
};
}  // namespace

TEST(SipMediaSockets, EveryExistingReaderGetsEachPacketBehindItsCodecLabel) {
  TestRoot root;
  root.WriteFile("/tmp/.keep", "");
  const uint8_t packet[] = {0, 0, 0, 1, 0x65, 1, 2, 3};
  // Nothing is sent before the stack runs.
  int first = BindReader(root, "/tmp/SIPVideoSrc_0.sock");
  SIP_SendVideoFrame(kVideoCodecH264, packet, sizeof(packet));
  EXPECT_TRUE(ReadDatagram(first).empty());

  RunningFlag running;
  int later = BindReader(root, "/tmp/SIPVideoSrc_7.sock");
  for (int codec : {kVideoCodecH264, kVideoCodecH265}) {
    SIP_SendVideoFrame(codec, packet, sizeof(packet));
    std::vector<uint8_t> labelled = {static_cast<uint8_t>(codec)};
    labelled.insert(labelled.end(), packet, packet + sizeof(packet));
    EXPECT_EQ(ReadDatagram(first), labelled);
    EXPECT_EQ(ReadDatagram(later), labelled);
  }
  // A codec no call carries sends nothing.
  for (int codec : {0, kVideoCodecJpeg}) {
    SIP_SendVideoFrame(codec, packet, sizeof(packet));
    EXPECT_TRUE(ReadDatagram(first).empty()) << codec;
  }
  // A file that is no reader costs that reader its packet only.
  close(later);
  SIP_SendVideoFrame(kVideoCodecH265, packet, sizeof(packet));
  EXPECT_EQ(ReadDatagram(first).size(), kSipVideoLabelBytes + sizeof(packet));
  close(first);
}

// The senders list the folder only when it changed: readers that come and go
// between two packets, at once or after a quiet while, are all followed.
TEST(SipMediaSockets, ReadersThatComeAndGoBetweenPacketsAreFollowed) {
  TestRoot root;
  root.WriteFile("/tmp/.keep", "");
  RunningFlag running;
  const uint8_t packet[] = {0, 0, 0, 1, 0x41, 9};
  std::map<int, int> readers;  // socket number, descriptor
  auto add = [&](int n) { readers[n] = BindReader(root, "/tmp/SIPVideoSrc_" + std::to_string(n) + ".sock"); };
  auto remove_reader = [&](int n) {
    unlink(root.Host("/tmp/SIPVideoSrc_" + std::to_string(n) + ".sock").c_str());
    close(readers[n]);
    readers.erase(n);
  };
  auto quiet_while = [] { std::this_thread::sleep_for(std::chrono::milliseconds(150)); };
  struct Step {
    const char* what;
    std::function<void()> change;
  };
  const Step steps[] = {
      {"the first reader", [&] { add(3); }},
      {"a second one right after a packet", [&] { add(42); }},
      {"the first one gone", [&] { remove_reader(3); }},
      {"a third one after a quiet while", [&] {
         quiet_while();
         SIP_SendVideoFrame(kVideoCodecH264, packet, sizeof(packet));
         ASSERT_EQ(ReadDatagram(readers[42]).size(), kSipVideoLabelBytes + sizeof(packet));
         quiet_while();
         add(99);
       }},
      {"a reader named unlike the senders' sockets", [&] {
         int stray = BindReader(root, "/tmp/SIPVideoSrc_07.sock");
         ASSERT_GE(stray, 0);
         readers[-1] = stray;  // gets nothing
       }},
  };
  for (const Step& step : steps) {
    step.change();
    SIP_SendVideoFrame(kVideoCodecH264, packet, sizeof(packet));
    for (const auto& [n, fd] : readers) {
      EXPECT_EQ(ReadDatagram(fd).size(), n < 0 ? 0u : kSipVideoLabelBytes + sizeof(packet))
          << step.what << ", reader " << n;
    }
  }
  for (const auto& [n, fd] : readers) close(fd);
}

TEST(SipMediaSockets, AudioDatagramsCarryTheTimeStampBeforeThePcm) {
  TestRoot root;
  root.WriteFile("/tmp/.keep", "");
  RunningFlag running;
  int reader = BindReader(root, "/tmp/SIPAudioSrc_0.sock");
  std::vector<uint8_t> pcm(640);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i);
  SIP_SendAudioFrame(pcm.data(), pcm.size(), 0x11223344u, 0x55u);
  std::vector<uint8_t> got = ReadDatagram(reader);
  ASSERT_EQ(got.size(), 648u);
  uint32_t low = 0, high = 0;
  memcpy(&low, got.data(), 4);
  memcpy(&high, got.data() + 4, 4);
  EXPECT_EQ(low, 0x11223344u);
  EXPECT_EQ(high, 0x55u);
  EXPECT_EQ(std::vector<uint8_t>(got.begin() + 8, got.end()), pcm);
  // A datagram is at most 4096 bytes.
  std::vector<uint8_t> long_pcm(5000, 7);
  SIP_SendAudioFrame(long_pcm.data(), long_pcm.size(), 1, 0);
  EXPECT_EQ(ReadDatagram(reader).size(), 4096u);
  close(reader);
}

// ---- the stack itself ---------------------------------------------------------

namespace {
std::vector<std::string> AgentAors() {
  std::vector<std::string> aors;
  sipua_thread_enter();
  for (struct le* le = list_head(uag_list()); le != nullptr; le = le->next) {
    aors.push_back(ua_aor(static_cast<struct ua*>(le->data)));
  }
  sipua_thread_leave();
  return aors;
}

// The stack's threads have no stop: they live until the process ends, so the
// stack runs in a process of its own and nothing of it reaches later tests.
void RunTheStackAndItsAgents() {
  ASSERT_TRUE(EnterPrivateNetwork("10.77.0.2/24"));
  TestRoot root;
  root.WriteFile("/tmp/.keep", "");
  SetNetworkReadyForTest(1);
  UserSetting* setting = GetUserSetting();
  SetUserSettingDefaults(setting);
  setting->SIPEn = 1;
  snprintf(setting->SIPUsername, sizeof(setting->SIPUsername), "door100");
  snprintf(setting->SIPPassword, sizeof(setting->SIPPassword), "pa55");
  setting->SIPAutoAnswer = 1;
  setting->SIPAutoAnswerDelay = 0;
  ASSERT_EQ(SIP_Init(), 0);
  ASSERT_TRUE(WaitUntil([] { return SIP_IsRunning() == 1; }));
  EXPECT_TRUE(root.Exists("/tmp/config"));

  // The direct-IP agent follows the device's address, port 5060.
  ASSERT_TRUE(WaitUntil([] { return !AgentAors().empty(); }));
  EXPECT_EQ(AgentAors(), std::vector<std::string>{"sip:10.77.0.2@10.77.0.2:5060"});
  sipua_thread_enter();
  struct ua* direct = uag_find_aor("sip:10.77.0.2@10.77.0.2:5060");
  EXPECT_TRUE(SipIsDirectIpUA(direct));
  EXPECT_EQ(account_regint(ua_account(direct)), 0u);
  // Auto-answer on with no delay answers after 1 ms.
  EXPECT_EQ(account_answer_delay(ua_account(direct)), 1u);
  sipua_thread_leave();

  // SIPEn on but no server: no account agent.
  EXPECT_EQ(SIP_CreateUA(), -1);
  EXPECT_EQ(AgentAors().size(), 1u);
  // A refused setting: no account agent either.
  snprintf(setting->SIPServer, sizeof(setting->SIPServer), "pbx;x");
  EXPECT_EQ(SIP_CreateUA(), -1);
  EXPECT_EQ(AgentAors().size(), 1u);

  // A complete account: the agent is made beside the direct-IP one, and the
  // auto-answer setting reaches both.
  snprintf(setting->SIPServer, sizeof(setting->SIPServer), "10.77.0.9");
  setting->SIPAutoAnswerDelay = 3;
  EXPECT_EQ(SIP_CreateUA(), 0);
  EXPECT_EQ(AgentAors(), (std::vector<std::string>{"sip:10.77.0.2@10.77.0.2:5060", "sip:door100@10.77.0.9:5060"}));
  sipua_thread_enter();
  for (struct le* le = list_head(uag_list()); le != nullptr; le = le->next) {
    EXPECT_EQ(account_answer_delay(ua_account(static_cast<struct ua*>(le->data))), 3000u);
  }
  sipua_thread_leave();
  setting->SIPAutoAnswer = 0;
  SIP_SetAutoAnswer();
  sipua_thread_enter();
  EXPECT_EQ(account_answer_delay(ua_account(uag_find_aor("sip:door100@10.77.0.9:5060"))), 0u);
  sipua_thread_leave();

  // Switching SIP off keeps only the direct-IP agent.
  EXPECT_EQ(SIP_RemoveNonDirectIPUA(), 0);
  EXPECT_EQ(AgentAors(), std::vector<std::string>{"sip:10.77.0.2@10.77.0.2:5060"});
  EXPECT_EQ(SIP_GetRegisterStatus(), kSipRegistering);
  EXPECT_EQ(SIP_Call("sip:100@10.77.0.9"), 0);
  EXPECT_EQ(SIP_GetCallCount(), 1);
  SIP_HangupAll();
  EXPECT_EQ(SIP_GetCallCount(), 0);
  EXPECT_EQ(GetSIPCallState(), 0);
}
}  // namespace

TEST(SipStack, TheDirectIpAgentAnswersOnTheDeviceAddressAndAccountsNeedTheirSettings) {
  EXPECT_IN_FRESH_PROCESS(RunTheStackAndItsAgents());
}

// The menu's call-progress tones play from the device's tone files.
TEST(SipHooks, CallProgressTonesHaveTheirFiles) {
  EXPECT_STREQ("/customer/res/busy.aac", SipProgressToneFile("busy"));
  EXPECT_STREQ("/customer/res/notfound.aac", SipProgressToneFile("notfound"));
  EXPECT_STREQ("/customer/res/error.aac", SipProgressToneFile("error"));
  EXPECT_EQ(nullptr, SipProgressToneFile("ring"));
  EXPECT_EQ(nullptr, SipProgressToneFile(nullptr));
}
