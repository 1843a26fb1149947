// Web/maintenance command queue: the message format, the queue shared with
// the MP4 writer, the reply datagrams, the queue senders and the ONVIF keeper.
#include "Common/ProgressCom.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Common/WebProc.h"
#include "LogLines.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "WebPeer.h"
#include "platform/HostControl.h"
#include "platform/Paths.h"

namespace {
struct RawMessage {
  long type;
  char text[8192];
};

class QueueTest : public testing::Test {
 protected:
  // Removing the queue after each test means the next test's Open or msgget starts with no queue
  // and no leftover messages. msgget with flags 0 only finds an existing queue, so when none
  // exists the id is negative and nothing is removed.
  void TearDown() override {
    int id = msgget(Plat_Ftok(kProgressQueueId), 0);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
  }
  // The queue as the door station creates it.
  void Open() {
    ASSERT_EQ(ProgressComOpenQueue(), 0);
    // The lookup passes no IPC_CREAT, so a valid id here proves that ProgressComOpenQueue itself
    // created the queue under this key.
    id_ = msgget(Plat_Ftok(kProgressQueueId), 0);
    ASSERT_GE(id_, 0);
  }

  // A message as another process would put it on the queue.
  void Put(long type, const std::vector<uint8_t>& payload) {
    RawMessage message;
    message.type = type;
    memcpy(message.text, payload.data(), payload.size());
    // IPC_NOWAIT makes a full queue fail the assert at once instead of blocking the test.
    ASSERT_EQ(msgsnd(id_, &message, payload.size(), IPC_NOWAIT), 0);
  }
  void PutCommand(int code, const std::string& text, int reply_socket) {
    // Builds the command layout that the decode test pins down: byte 0 zero, byte 1 the code, text
    // from byte 2, and byte 255 the reply socket truncated to 8 bits. For example, PutCommand(14,
    // "", 9) gives payload[1]=14, payload[255]=9 and zeros elsewhere.
    std::vector<uint8_t> payload(kProgressPayloadSize, 0);
    payload[1] = static_cast<uint8_t>(code);
    memcpy(payload.data() + 2, text.data(), text.size());
    payload[255] = static_cast<uint8_t>(reply_socket);
    Put(kMsgTypeCommand, payload);
  }
  // Takes one message of that type: its size, or -1 when none waits.
  ssize_t Take(long type, RawMessage* message) {
    // A positive type takes the first message of exactly that type and leaves the others.
    // MSG_NOERROR cuts an overlong message to the buffer instead of failing.
    return msgrcv(id_, message, sizeof(message->text), type, IPC_NOWAIT | MSG_NOERROR);
  }
  // msg_qnum counts the messages of every type still on the queue. The msgctl result is not
  // checked here.
  int Count() {
    struct msqid_ds info;
    msgctl(id_, IPC_STAT, &info);
    return static_cast<int>(info.msg_qnum);
  }

  TestRoot root_;
  int id_ = -1;
};

// Matches a substring anywhere in any line, so log prefixes and suffixes do not matter.
bool Contains(const std::vector<std::string>& lines, const std::string& wanted) {
  for (const std::string& line : lines) {
    if (line.find(wanted) != std::string::npos) return true;
  }
  return false;
}
}  // namespace

TEST(ProgressMessage, OnlyWholeCommandsAreRead) {
  std::vector<uint8_t> payload(kProgressPayloadSize, 'A');
  payload[0] = 0;
  payload[1] = 17;
  payload[255] = 201;
  ProgressCommand command;
  // The text runs up to byte 254 when it has no zero; the reply byte never joins it.
  ASSERT_EQ(ProgressDecodeCommand(payload.data(), payload.size(), &command), 0);
  EXPECT_EQ(command.code, 17);
  EXPECT_EQ(command.reply_socket, 201);
  // With no zero byte, the text is bytes 2 to 254, which is 253 'A's.
  EXPECT_EQ(std::string(command.data), std::string(253, 'A'));
  // A zero at byte 10 ends the text after bytes 2 to 9, giving 8 'A's.
  payload[10] = 0;
  ASSERT_EQ(ProgressDecodeCommand(payload.data(), payload.size(), &command), 0);
  EXPECT_EQ(std::string(command.data), std::string(8, 'A'));
  // Only the full payload size decodes. The refusal of 255 and 257 shows that the size is exactly
  // 256.
  for (size_t length : {0u, 1u, 2u, 255u, 257u, 4096u}) {
    std::vector<uint8_t> other(length, 1);
    EXPECT_EQ(ProgressDecodeCommand(other.data(), other.size(), &command), -1) << length;
  }
}

TEST(ProgressMessage, EncodedMessagesCarryCodeAndText) {
  uint8_t payload[kProgressPayloadSize];
  ProgressEncodeMessage(47, "Success", payload);
  EXPECT_EQ(payload[0], 0);
  EXPECT_EQ(payload[1], 47);
  EXPECT_STREQ(reinterpret_cast<char*>(payload + 2), "Success");
  EXPECT_EQ(payload[255], 0);
  // A null text still yields a valid message with empty text.
  ProgressEncodeMessage(7, nullptr, payload);
  EXPECT_EQ(payload[2], 0);
}

TEST(ProgressFeedback, RepliesAreDatagramsOfAtMost256Bytes) {
  TestRoot root;
  ReplySocket reply(42);
  EXPECT_EQ(SendProgressText(42, "Success"), 0);
  EXPECT_EQ(reply.Next(), "Success");
  // An empty text of length 0 still goes out as one datagram holding a single NUL byte.
  EXPECT_EQ(SendProgressFeedback(42, "", 0), 0);
  EXPECT_EQ(reply.Next(), std::string(1, '\0'));
  std::string longest(256, 'x');
  EXPECT_EQ(SendProgressFeedback(42, longest.c_str(), 256), 0);
  EXPECT_EQ(reply.Next(), longest);
  std::string too_long(257, 'x');
  // A 257-byte text is refused before sending and logged with its size. Quiet confirms that
  // nothing reached the socket.
  std::vector<std::string> lines = LinesLoggedBy([&] { EXPECT_EQ(SendProgressFeedback(42, too_long.c_str(), 257), -1); });
  EXPECT_TRUE(Contains(lines, "--- Oversize 257"));
  EXPECT_TRUE(reply.Quiet());
  // Reply socket numbers outside 0 to 255 are refused, matching the one byte that carries them in
  // a command.
  EXPECT_EQ(SendProgressFeedback(256, "x", 1), -1);
  EXPECT_EQ(SendProgressFeedback(-1, "x", 1), -1);
}

TEST(ProgressFeedback, AMissingOrFullReceiverDoesNotHoldTheSender) {
  TestRoot root;
  // With no receiver bound to socket 43 the send fails rather than waits.
  EXPECT_EQ(SendProgressText(43, "nobody listens"), -1);
  ReplySocket reply(44);
  auto start = std::chrono::steady_clock::now();
  int sent = 0;
  // Nobody reads: the receive queue fills and the sends fail instead of blocking.
  for (int i = 0; i < 2000 && SendProgressText(44, "filler") == 0; ++i) ++sent;
  EXPECT_GT(sent, 0);
  EXPECT_EQ(SendProgressText(44, "one more"), -1);
  // The whole loop, including the failing sends, must finish within the scaled bound. This proves
  // that a full receiver never blocks the sender.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ScaledTestMs(5000)));
}

TEST_F(QueueTest, TheQueueIsOpenToTheWebProcess) {
  Open();
  struct msqid_ds info;
  ASSERT_EQ(msgctl(id_, IPC_STAT, &info), 0);
  // Permissions 0666 let processes of any user send to and read from the queue.
  EXPECT_EQ(info.msg_perm.mode & 0777, 0666);
}

TEST_F(QueueTest, OldWebMessagesAreDrainedAndTheWritersAreKept) {
  // Left from an earlier run of the program and the MP4 writer started before.
  id_ = msgget(Plat_Ftok(kProgressQueueId), IPC_CREAT | 0666);
  ASSERT_GE(id_, 0);
  std::vector<uint8_t> mp4(100, 7);
  Put(1250, mp4);
  PutCommand(14, "", 1);
  Put(kMsgTypeProgress, std::vector<uint8_t>(kProgressPayloadSize, 0));
  Put(kMsgTypeOnvif, std::vector<uint8_t>(kProgressPayloadSize, 0));
  Open();
  // The MP4 writer's message (it carries a heap pointer) stays for its reader.
  EXPECT_EQ(Count(), 1);
  RawMessage message;
  // The MP4 writer's message survives unchanged, at its full 100 bytes.
  EXPECT_EQ(Take(1250, &message), 100);
}

TEST_F(QueueTest, TheReaderTakesOnlyCommandsAndIgnoresCodesOutsideItsRange) {
  Open();
  ReplySocket reply(9);
  Put(kMsgTypeProgress, std::vector<uint8_t>(kProgressPayloadSize, 0));
  Put(kMsgTypeOnvif, std::vector<uint8_t>(kProgressPayloadSize, 0));
  Put(1250, std::vector<uint8_t>(100, 0));
  // Progress, ONVIF and MP4 messages are not the reader's, so it takes nothing and returns 0.
  EXPECT_EQ(ProgressComPollOnce(), 0);
  PutCommand(5, "", 9);
  PutCommand(50, "", 9);
  PutCommand(12, "", 9);  // inside the range, no handler
  // Codes 5, 50 and 12 are each taken, so the poll returns 1, but none of them is answered. The
  // fourth poll finds the queue empty.
  EXPECT_EQ(ProgressComPollOnce(), 1);
  EXPECT_EQ(ProgressComPollOnce(), 1);
  EXPECT_EQ(ProgressComPollOnce(), 1);
  EXPECT_EQ(ProgressComPollOnce(), 0);
  EXPECT_TRUE(reply.Quiet());
  // A command of the wrong size is dropped with a log line, without a reply.
  std::vector<uint8_t> short_command(100, 0);
  short_command[1] = 14;
  Put(kMsgTypeCommand, short_command);
  std::vector<std::string> lines = LinesLoggedBy([&] { EXPECT_EQ(ProgressComPollOnce(), 1); });
  EXPECT_TRUE(Contains(lines, "dropped a queue message of 100 bytes"));
  EXPECT_TRUE(reply.Quiet());
  PutCommand(14, "", 9);
  // Code 14 is answered with a single NUL on reply socket 9 and writes the web configuration file.
  EXPECT_EQ(ProgressComPollOnce(), 1);
  EXPECT_EQ(reply.Next(), std::string(1, '\0'));
  EXPECT_TRUE(root_.Exists(kWebConfigFile));
  // The other processes' messages are still there.
  EXPECT_EQ(Count(), 3);
}

TEST_F(QueueTest, ProgressMessagesAndTheWatchdogCommand) {
  Open();
  PutCommand(46, "", 3);
  // Code 46 is answered on the queue itself, as a progress message with code 47 and the text
  // "Success", not on reply socket 3.
  EXPECT_EQ(ProgressComPollOnce(), 1);
  RawMessage message;
  ASSERT_EQ(Take(kMsgTypeProgress, &message), static_cast<ssize_t>(kProgressPayloadSize));
  EXPECT_EQ(message.text[1], 47);
  EXPECT_STREQ(message.text + 2, "Success");
  // ProgressSendText sends its text as code 8 on the progress type.
  EXPECT_EQ(ProgressSendText("10.0.0.9"), 0);
  ASSERT_EQ(Take(kMsgTypeProgress, &message), static_cast<ssize_t>(kProgressPayloadSize));
  EXPECT_EQ(message.text[1], 8);
  EXPECT_STREQ(message.text + 2, "10.0.0.9");
  EXPECT_EQ(ProgressSendType1027(3, "x"), 0);
  EXPECT_EQ(Take(kMsgType1027, &message), static_cast<ssize_t>(kProgressPayloadSize));
  // A 300-byte text does not fit in a payload, so it is refused. The count of 0 also shows that
  // every earlier message was taken.
  EXPECT_EQ(ProgressSendMsg(1, std::string(300, 'y').c_str()), -1);
  EXPECT_EQ(Count(), 0);
}

TEST_F(QueueTest, OnvifNoticesGoOutOnlyOnceTheOnvifProcessReported) {
  Open();
  SetOnvifAlive(0);
  // While ONVIF is not marked alive, notices are refused and nothing is queued.
  EXPECT_EQ(ProgressSendOnvif(10, "{}"), -1);
  EXPECT_EQ(Count(), 0);
  PutCommand(9, "", 0);
  // Code 9 marks ONVIF alive and is answered with code 10, whose JSON starts with the RTSP
  // settings.
  EXPECT_EQ(ProgressComPollOnce(), 1);
  EXPECT_EQ(IsOnvifAlive(), 1);
  RawMessage message;
  ASSERT_EQ(Take(kMsgTypeOnvif, &message), static_cast<ssize_t>(kProgressPayloadSize));
  EXPECT_EQ(message.text[1], 10);
  EXPECT_EQ(std::string(message.text + 2).rfind("{\"RTSPEn\":1,\"MainSuffix\":\"01/main\"", 0), 0u);
  PutCommand(11, "", 0);
  // Code 11 is answered with code 12, whose JSON carries the user name.
  EXPECT_EQ(ProgressComPollOnce(), 1);
  ASSERT_EQ(Take(kMsgTypeOnvif, &message), static_cast<ssize_t>(kProgressPayloadSize));
  EXPECT_EQ(message.text[1], 12);
  EXPECT_NE(std::string(message.text + 2).find("\"Username\":\"admin\""), std::string::npos);
}

TEST_F(QueueTest, AFullQueueNeverHoldsTheSenderForEver) {
  Open();
  struct msqid_ds info;
  ASSERT_EQ(msgctl(id_, IPC_STAT, &info), 0);
  // Setting msg_qbytes to one payload means the first message fills the queue.
  info.msg_qbytes = kProgressPayloadSize;  // room for one message
  ASSERT_EQ(msgctl(id_, IPC_SET, &info), 0);
  EXPECT_EQ(ProgressSendMsg(1, "first"), 0);
  SetOnvifAlive(1);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ProgressSendOnvif(10, "{}"), -1);
  // The ONVIF notice to the full queue fails within the short scaled bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ScaledTestMs(200)));
  // The plain message send fails too, checked against a longer bound from the same start.
  EXPECT_EQ(ProgressSendMsg(3, "second"), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ScaledTestMs(5000)));
}

TEST(OnvifKeeper, RestartsAnOnvifProcessThatIsGoneOrSilent) {
  TestRoot root;
  struct Case {
    const char* count;
    int alive;
    bool restarted;
  } cases[] = {{"0\n", 0, true}, {"0\n", 1, true}, {"1\n", 0, true}, {"1\n", 1, false}};
  for (const Case& c : cases) {
    // Clearing the canned answers lets each case's ps answer stand alone.
    Plat_ShellClearAnswers();
    Plat_ShellAnswer("ps -ef|grep -w onvif|grep -v grep|wc -l", 0, c.count);
    root.WriteFile("/sim/shell.log", "");
    SetOnvifAlive(c.alive);
    OnvifKeeperCheckOnce();
    std::vector<std::string> shell = root.Journal("shell.log");
    std::vector<std::string> expected = {"ps -ef|grep -w onvif|grep -v grep|wc -l"};
    if (c.restarted) {
      expected.push_back("killall onvif");
      expected.push_back("/customer/onvif &");
    }
    EXPECT_EQ(shell, expected) << c.count << c.alive;
    // A restart clears the alive flag until the new process reports with code 9.
    EXPECT_EQ(IsOnvifAlive(), c.restarted ? 0 : 1);
  }
}

TEST(OnvifKeeper, CountProcessTakesOnlyProgramNames) {
  TestRoot root;
  Plat_ShellAnswer("ps -ef|grep -w wpa_supplicant|grep -v grep|wc -l", 0, "2\n");
  EXPECT_EQ(CountProcess("wpa_supplicant"), 2);
  // Names holding ';' or a space, and the empty name, are refused without running the shell. The
  // journal shows only the one ps command.
  EXPECT_EQ(CountProcess("onvif;reboot"), -1);
  EXPECT_EQ(CountProcess("a b"), -1);
  EXPECT_EQ(CountProcess(""), -1);
  EXPECT_EQ(root.Journal("shell.log"), std::vector<std::string>{"ps -ef|grep -w wpa_supplicant|grep -v grep|wc -l"});
}
