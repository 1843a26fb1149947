// PLC management messages: the message buffer, the frame layout, MAC texts,
// the fragment checksum, and the raw-socket exchange against a fake modem on
// a veth cable (fragmenting, reassembly, time-outs, the multi-response
// variant), with the frames checked by tshark's HomePlug AV dissector.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Common/unicomsemi/MmeBuffer.h"
#include "Common/unicomsemi/MmeFrame.h"
#include "Common/unicomsemi/MmeSend.h"
#include "Common/unicomsemi/MstarMessages.h"
#include "FakePlcModem.h"
#include "TestRoot.h"
#include "platform/Paths.h"
#include "WaitUntil.h"

namespace {
// Copies the bytes the buffer holds, MmeBufferLength of them starting at MmeBufferBytes, into a
// vector so that tests can compare contents with EXPECT_EQ.
std::vector<uint8_t> Bytes(const MmeBuffer& buffer) {
  const uint8_t* data = MmeBufferBytes(&buffer);
  return std::vector<uint8_t>(data, data + MmeBufferLength(&buffer));
}

// Runs a shell command through popen and returns everything it wrote to standard output. The exit
// status is ignored, and a pipe that cannot be opened gives an empty string, so a failed tshark
// run shows up as a mismatch in the expectation that follows.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char chunk[512];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
  pclose(pipe);
  return output;
}

// Time elapsed since the given point, in seconds, on the steady clock, so that the time-out bounds
// below do not move with changes to the wall clock.
double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}
}  // namespace

// Eight bytes of area bound every step below. After "abcd" and a pull of three, "d" is held at
// offset 3. Adding "efghij" needs offsets 4 to 9, so the "d" moves to the front and the buffer
// reads "defghij": 7 of 8 bytes.
TEST(MmeBuffer, PutPushPullPopKeepOrderAndBounds) {
  uint8_t area[8];
  MmeBuffer buffer;
  ASSERT_EQ(MmeBufferInit(&buffer, 0xA0FC, area, sizeof(area)), 0);
  size_t count = 0;
  EXPECT_EQ(MmeBufferPut(&buffer, "abcd", 4, &count), 0);
  EXPECT_EQ(count, 4u);
  char out[8] = "";
  EXPECT_EQ(mme_pull(&buffer, out, 3, &count), 0);
  EXPECT_EQ(std::string(out, count), "abc");
  // The tail reaches the end: the held byte moves back to make room.
  EXPECT_EQ(MmeBufferPut(&buffer, "efghij", 6, &count), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(MmeBufferBytes(&buffer)), MmeBufferLength(&buffer)), "defghij");
  // 7 held plus 2 new is 9, over 8: the put is refused whole and writes nothing, so the count is
  // 0.
  EXPECT_EQ(MmeBufferPut(&buffer, "kl", 2, &count), MME_BUFFER_FULL);
  EXPECT_EQ(count, 0u);
  // Pushing puts bytes before the head. "c" fills the eighth byte, so the next push has no room.
  EXPECT_EQ(MmeBufferPush(&buffer, "c", 1, &count), 0);
  EXPECT_EQ(MmeBufferPush(&buffer, "b", 1, &count), MME_BUFFER_FULL);
  // Pop takes from the tail, here the last two bytes in their order.
  EXPECT_EQ(MmeBufferPop(&buffer, out, 2, &count), 0);
  EXPECT_EQ(std::string(out, count), "ij");
  // Fewer bytes than asked: the count says how many.
  EXPECT_EQ(mme_pull(&buffer, out, 8, &count), 0);
  EXPECT_EQ(std::string(out, count), "cdefgh");
  // Pulling from an empty buffer is no error: it returns 0 with a count of 0.
  EXPECT_EQ(mme_pull(&buffer, out, 8, &count), 0);
  EXPECT_EQ(count, 0u);
  // Pushing before the head when it has no room moves the content back.
  EXPECT_EQ(MmeBufferPut(&buffer, "yz", 2, &count), 0);
  EXPECT_EQ(MmeBufferPush(&buffer, "x", 1, &count), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(MmeBufferBytes(&buffer)), MmeBufferLength(&buffer)), "xyz");

  // A buffer never given to MmeBufferInit, zeroed apart from its data pointer, is refused as
  // invalid by both put and pull, and so is a null buffer.
  MmeBuffer unset;
  memset(&unset, 0, sizeof(unset));
  unset.data = area;
  EXPECT_EQ(MmeBufferPut(&unset, "a", 1, &count), MME_BUFFER_INVALID);
  EXPECT_EQ(mme_pull(&unset, out, 1, &count), MME_BUFFER_INVALID);
  EXPECT_EQ(MmeBufferPut(nullptr, "a", 1, &count), MME_BUFFER_INVALID);
}

TEST(MmeFrame, ChecksumMacTextsAndFragmentCounts) {
  const uint8_t zeros[4] = {0, 0, 0, 0};
  const uint8_t one[8] = {1, 0, 0, 0, 2, 0, 0, 0};
  // Four zero bytes give 0xFFFFFFFF, and the little-endian words 1 and 2 give ~1 and ~3. Only
  // whole 4-byte words count, so 7 bytes give the same as 4, and 1 to 3 bytes, short of one word,
  // give -1.
  EXPECT_EQ(FragmentChecksum(zeros, 4, 0), 0xFFFFFFFFll);
  EXPECT_EQ(FragmentChecksum(one, 4, 0), static_cast<int64_t>(~1u));
  EXPECT_EQ(FragmentChecksum(one, 8, 0), static_cast<int64_t>(~3u));
  EXPECT_EQ(FragmentChecksum(one, 7, 0), static_cast<int64_t>(~1u));  // the tail bytes do not count
  for (size_t length : {1u, 2u, 3u}) EXPECT_EQ(FragmentChecksum(one, length, 0), -1) << length;
  // A running checksum over two pieces equals the one over the whole.
  int64_t first = FragmentChecksum(one, 4, 0);
  EXPECT_EQ(FragmentChecksum(one + 4, 4, static_cast<uint32_t>(first)), FragmentChecksum(one, 8, 0));

  uint8_t mac[6];
  // Hex digits of either case are read, and MacBytesToText writes them lower case with colons: 17
  // characters plus the terminator, which fits text[18].
  EXPECT_EQ(MacTextToBytes("00:B0:52:0a:Ff:01", mac), 0);
  char text[18];
  MacBytesToText(mac, text, sizeof(text));
  EXPECT_STREQ(text, "00:b0:52:0a:ff:01");
  EXPECT_EQ(MacTextToBytes("00-b0-52-00-00-01", mac), 0);  // any separator
  // Refused are five groups, a non-hex digit, an empty text and a three-digit group.
  for (const char* bad : {"00:b0:52:00:00", "00:b0:52:00:00:0g", "", "00:b0:52:00:00:011"}) {
    EXPECT_EQ(MacTextToBytes(bad, mac), -1) << bad;
  }

  // One fragment carries 1492 payload bytes for the vendor type 0xA0FC and 1495 for the public
  // type 0x6046, which matches the 22- and 19-byte headers in the layout test. An empty payload
  // still takes one fragment. 1493 bytes need two, 16 fragments is the most, and one byte more
  // gives 0.
  const struct {
    uint16_t type;
    size_t length;
    int fragments;
  } counts[] = {{0xA0FC, 0, 1},    {0xA0FC, 1492, 1}, {0xA0FC, 1493, 2},       {0xA0FC, 1500, 2},
                {0x6046, 1495, 1}, {0x6046, 1496, 2}, {0xA0FC, 1492 * 16, 16}, {0xA0FC, 1492 * 16 + 1, 0}};
  for (const auto& c : counts) EXPECT_EQ(MmeFragmentCount(c.type, c.length), c.fragments) << c.length;
}

TEST(MmeFrame, LayoutOfVendorAndPublicFrames) {
  const uint8_t to[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
  const uint8_t from[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
  uint8_t frame[kMmeFrameMax];
  const uint8_t payload[3] = {0xAA, 0xBB, 0xCC};

  // Vendor type with fragment information: 22 header bytes, payload padded to 42.
  int length = MmeBuildFrame(frame, sizeof(frame), to, from, 1, 0xA4FC, 2, 1, 0x37, kMmeOuiDefault, payload, 3);
  // A 3-byte payload is padded to 42 with zeros, as frame[25] shows.
  ASSERT_EQ(length, 22 + 42);
  const uint8_t head[] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01, 0x02, 0x01, 0x02, 0x03, 0x04,
                          0x05, 0x88, 0xE1, 0x01, 0xFC, 0xA4, 0x11, 0x37, 0x00, 0xB0, 0x52};
  EXPECT_EQ(memcmp(frame, head, sizeof(head)), 0);
  EXPECT_EQ(frame[22], 0xAA);
  EXPECT_EQ(frame[25], 0x00);

  // Second OUI, no fragment information: 2 bytes shorter.
  length = MmeBuildFrame(frame, sizeof(frame), to, from, 0, 0xA008, 1, 0, 0, kMmeOuiSecond, nullptr, 0);
  ASSERT_EQ(length, 20 + 42);
  EXPECT_EQ(frame[14], 0x00);
  EXPECT_EQ(frame[17], 0x00);
  EXPECT_EQ(frame[18], 0x13);
  EXPECT_EQ(frame[19], 0xD7);

  // Public type: no OUI, payload padded to 45.
  length = MmeBuildFrame(frame, sizeof(frame), to, from, 1, 0x6046, 1, 0, 0, kMmeOuiDefault, payload, 3);
  ASSERT_EQ(length, 19 + 45);
  EXPECT_EQ(frame[19], 0xAA);

  // Refused: oversize payload, fragment outside the count, several fragments without FMI.
  std::vector<uint8_t> big(1493, 1);
  // 1493 bytes exceed the 1492 one vendor fragment carries.
  EXPECT_EQ(MmeBuildFrame(frame, sizeof(frame), to, from, 1, 0xA0FC, 1, 0, 0, 0, big.data(), big.size()), -1);
  // Index 2 lies outside a count of 2, so the frame is refused.
  EXPECT_EQ(MmeBuildFrame(frame, sizeof(frame), to, from, 1, 0xA0FC, 2, 2, 0, 0, payload, 3), -1);
  // Without fragment bytes (version 0) a count of 2 cannot be written.
  EXPECT_EQ(MmeBuildFrame(frame, sizeof(frame), to, from, 0, 0xA0FC, 2, 0, 0, 0, payload, 3), -1);

  // Parsing refuses frames too short for their header.
  MmeFrameInfo info;
  // A 3-byte payload in a frame that is built and then parsed back: the parsed payload length is
  // the padded 42, not the 3 bytes given.
  length = MmeBuildFrame(frame, sizeof(frame), to, from, 1, 0xA4FD, 3, 2, 9, kMmeOuiDefault, payload, 3);
  ASSERT_EQ(MmeParseFrame(frame, static_cast<size_t>(length), &info), 0);
  EXPECT_EQ(info.mmtype, 0xA4FD);
  EXPECT_EQ(info.fragment_count, 3);
  EXPECT_EQ(info.fragment_index, 2);
  EXPECT_EQ(info.payload_length, 42u);
  // Each cut ends short of the header the frame needs. 21 is one byte short of the 22-byte vendor
  // header.
  for (size_t cut : {0u, 13u, 16u, 18u, 21u}) EXPECT_EQ(MmeParseFrame(frame, cut, &info), -1) << cut;
  // Byte 13 is the low byte of the Ethernet type. Zeroing it turns 0x88E1 into 0x8800, which
  // parsing refuses.
  frame[13] = 0x00;
  EXPECT_EQ(MmeParseFrame(frame, static_cast<size_t>(length), &info), -1);
}

// Each test gets a fake modem on a private network. Without root, Start fails and the test is
// skipped. TearDown zeroes the clock offset, because one test shifts the exchange clock.
class MmeExchangeTest : public testing::Test {
 protected:
  void SetUp() override {
    if (!modem_.Start()) GTEST_SKIP() << "needs root for a private network and raw sockets";
    // The address a request goes to. mme_send writes back the responder's address into it.
    MacTextToBytes("00:b0:52:00:00:01", peer_);
  }
  void TearDown() override { MmeSetClockOffsetForTest(0); }

  // A request of the type with the payload, waiting for its confirmation.
  int Send(uint16_t type, const std::vector<uint8_t>& payload, MmeBuffer* confirmation, int mode = kMmeSendWait) {
    // The request buffer is initialised again on every call, so no earlier payload stays in it.
    MmeBufferInit(&request_, type, request_area_, sizeof(request_area_));
    MmeBufferPut(&request_, payload.data(), payload.size(), nullptr);
    // The request goes out on eth0 inside the modem's network, with version 1 and the default OUI.
    // peer_ is passed by pointer and may be rewritten.
    return mme_send(&request_, mode, "eth0", peer_, confirmation, 1, kMmeOuiDefault);
  }

  TestRoot root_;
  FakePlcModem modem_;
  uint8_t peer_[6];
  uint8_t request_area_[kMmeBufferCapacity];
  MmeBuffer request_;
};

// The confirmation's type is the request's plus one: 0xA0FC is answered by 0xA0FD.
TEST_F(MmeExchangeTest, ConfirmationReplacesThePeerWithTheResponder) {
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  MmeBufferInit(&confirmation, 0, area, sizeof(area));
  ASSERT_EQ(Send(0xA0FC, {}, &confirmation), 0);
  EXPECT_EQ(confirmation.type, 0xA0FD);
  ASSERT_EQ(MmeBufferLength(&confirmation), 42u);  // 31 bytes padded by the modem
  EXPECT_EQ(memcmp(MmeBufferBytes(&confirmation) + 9, "\x02\x11\x22\x33\x44\x55", 6), 0);
  // After the exchange, peer_ holds the address that answered, FakePlcModem::kManagement, not the
  // one asked.
  EXPECT_EQ(memcmp(peer_, FakePlcModem::kManagement, 6), 0);
  EXPECT_EQ(MmeLastOuiFamily(), kMmeFamilyB052);

  // Send-only modes return at once; the modem still gets the request.
  EXPECT_EQ(Send(0xA008, {}, nullptr, kMmeSendOnly), 0);
  EXPECT_TRUE(modem_.WaitReceived(0xA008, 1));
}

TEST_F(MmeExchangeTest, LongRequestIsFragmentedAndTheEchoReassembled) {
  std::vector<uint8_t> payload(1500);
  // A payload of i * 7 makes any byte moved to the wrong offset show up in the comparisons.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  uint8_t area[2048];
  MmeBuffer confirmation;
  MmeBufferInit(&confirmation, 0, area, sizeof(area));
  ASSERT_EQ(Send(FakePlcModem::kEchoType, payload, &confirmation), 0);

  // Two request frames: 1492 payload bytes, then 8 padded to 42.
  std::vector<FakePlcModem::Frame> sent;
  // Only frames the device sent are the request's fragments. The modem's echo frames are left out.
  for (const auto& frame : modem_.Frames()) {
    if (frame.from_device) sent.push_back(frame);
  }
  ASSERT_EQ(sent.size(), 2u);
  // 1500 bytes split into 1492 in the first fragment and 8 in the second, padded to 42.
  EXPECT_EQ(sent[0].bytes.size(), 22u + 1492u);
  EXPECT_EQ(sent[1].bytes.size(), 22u + 42u);
  EXPECT_EQ(sent[0].bytes[17], 0x10);  // 2 fragments, number 0
  EXPECT_EQ(sent[1].bytes[17], 0x11);
  EXPECT_EQ(sent[0].bytes[18], sent[1].bytes[18]);  // one sequence byte per request
  EXPECT_EQ(std::vector<uint8_t>(sent[1].bytes.begin() + 22, sent[1].bytes.begin() + 30),
            std::vector<uint8_t>(payload.begin() + 1492, payload.end()));

  // The echo came back in two fragments; the padding of the second stays.
  std::vector<uint8_t> echoed = Bytes(confirmation);
  // Reassembly keeps each fragment's payload whole, padding included, so the echo gives 1492 + 42
  // = 1534 bytes.
  ASSERT_EQ(echoed.size(), 1492u + 42u);
  EXPECT_EQ(std::vector<uint8_t>(echoed.begin(), echoed.begin() + 1492),
            std::vector<uint8_t>(payload.begin(), payload.begin() + 1492));
}

TEST_F(MmeExchangeTest, FailuresEndTheExchange) {
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  MmeBufferInit(&confirmation, 0, area, sizeof(area));

  // A confirmation longer than its buffer is refused.
  std::vector<uint8_t> payload(1500, 3);
  EXPECT_EQ(Send(FakePlcModem::kEchoType, payload, &confirmation), MME_SEND_OVERFLOW);

  // Fragments of the confirmation out of order: the exchange times out.
  modem_.SendFragmentsOutOfOrder();
  // An area of 2048 bytes, so that the exchange ends by its time-out and not by an overflow.
  uint8_t big_area[2048];
  MmeBuffer big;
  MmeBufferInit(&big, 0, big_area, sizeof(big_area));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Send(FakePlcModem::kEchoType, payload, &big), MME_SEND_TIMEOUT);
  double waited = Seconds(start);
  EXPECT_GE(waited, 1.05);
  EXPECT_LT(waited, 1.05 + ScaledTestMs(950) / 1000.0);

  // An interface that does not exist.
  MmeBufferInit(&request_, 0xA0FC, request_area_, sizeof(request_area_));
  // An interface that does not exist gives MME_SEND_ERROR at once, not a time-out.
  EXPECT_EQ(mme_send(&request_, kMmeSendWait, "nosuch0", peer_, &confirmation, 1, 0), MME_SEND_ERROR);
}

// A silent modem never answers, so each exchange lasts its type's full deadline: 0.1 s for 0xA000
// and 1.1 s for 0xA0FC.
TEST_F(MmeExchangeTest, SilentModemTimesOutAfterTheTypesDeadline) {
  modem_.Silence();
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  MmeBufferInit(&confirmation, 0, area, sizeof(area));
  const struct {
    uint16_t type;
    double seconds;
  } deadlines[] = {{0xA000, 0.1}, {0xA0FC, 1.1}};
  for (const auto& deadline : deadlines) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(deadline.type, {}, &confirmation), MME_SEND_TIMEOUT);
    double waited = Seconds(start);
    EXPECT_GE(waited, deadline.seconds - 0.01) << deadline.type;
    EXPECT_LT(waited, deadline.seconds + 0.5 * ScaledTestMs(1)) << deadline.type;
  }
  // The deadline for the type 0xA07C, read directly, is 1000 ms.
  EXPECT_EQ(MmeResponseTimeoutMs(0xA07C), 1000);
}

TEST_F(MmeExchangeTest, DeadlinesHoldWhereTheMillisecondCountPasses32Bits) {
  // A board up for 24.8 days counts more milliseconds than a 32-bit long
  // holds, and for 49.7 days more than 32 bits: exchanges that start just
  // before either point end normally, and time out after their full time.
  static_assert(sizeof(MmeClockMs()) == 8, "the exchange clock must not wrap");
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  MmeBufferInit(&confirmation, 0, area, sizeof(area));
  // 300 ms below 2^31 and below 2^32 milliseconds, so an exchange of 1.1 s runs across each
  // boundary.
  const int64_t points[] = {(int64_t{1} << 31) - 300, (int64_t{1} << 32) - 300};
  for (int64_t point : points) {
    // The offset is zeroed first, so that MmeClockMs reads the real clock. The next line then
    // shifts that clock so it reads exactly the point.
    MmeSetClockOffsetForTest(0);
    MmeSetClockOffsetForTest(point - MmeClockMs());
    EXPECT_EQ(Send(0xA0FC, {}, &confirmation), 0) << point;
  }
  modem_.Silence();
  for (int64_t point : points) {
    MmeSetClockOffsetForTest(0);
    MmeSetClockOffsetForTest(point - MmeClockMs());
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Send(0xA0FC, {}, &confirmation), MME_SEND_TIMEOUT) << point;
    double waited = Seconds(start);
    EXPECT_GE(waited, 1.1 - 0.01) << point;
    EXPECT_LT(waited, 1.1 + 0.5 * ScaledTestMs(1)) << point;
    // By the end, the clock has passed the point by more than 1000 ms, so it crossed the boundary
    // 300 ms above the point during the exchange.
    EXPECT_GT(MmeClockMs(), point + 1000) << point;
  }
}

TEST_F(MmeExchangeTest, MultiResponseCollectsEveryDevice) {
  const uint8_t second[6] = {0x02, 0x99, 0x88, 0x77, 0x66, 0x55};
  // The fake modem also answers as a second address, so the broadcast request gets two
  // confirmations.
  modem_.AnswerAlsoAs(second);
  MmeBufferInit(&request_, 0xA0FC, request_area_, sizeof(request_area_));
  MmeResponse* list = nullptr;
  const uint8_t broadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(mme_send_with_multi_response(&request_, "eth0", broadcast, 1, kMmeOuiDefault, &list), 0);
  EXPECT_EQ(MmeResponseListCount(list), 2u);
  bool found_second = false;
  for (MmeResponse* response = list; response != nullptr; response = response->next) {
    // Each response holds at least the 31 bytes of the device information confirmation.
    EXPECT_GE(MmeBufferLength(&response->buffer), 31u);
    if (memcmp(response->mac, second, 6) == 0) found_second = true;
  }
  EXPECT_TRUE(found_second);
  MmeResponseListFree(list);
}

TEST_F(MmeExchangeTest, FramesDissectAsHomePlugAv) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  uint8_t area[2048];
  MmeBuffer confirmation;
  MmeBufferInit(&confirmation, 0, area, sizeof(area));
  // Two exchanges are captured: the device information and a 1500-byte echo. Each direction of the
  // echo takes two fragments.
  ASSERT_EQ(Send(0xA0FC, {}, &confirmation), 0);
  ASSERT_EQ(Send(FakePlcModem::kEchoType, std::vector<uint8_t>(1500, 5), &confirmation), 0);
  std::string pcap = root_.Host("/tmp/mme.pcap");
  Plat_MakeParentDirs(pcap);
  ASSERT_TRUE(modem_.WritePcap(pcap));
  // The version, type, low type bits, fragment count and index, and OUI of every captured frame.
  // The count column shows 1 for two fragments, as the fragment byte stores count minus one.
  std::string fields =
      RunCommand("tshark -r " + pcap +
                 " -T fields -E separator=, -e homeplug_av.mmhdr.mmver -e homeplug_av.mmhdr.mmtype.qualcomm"
                 " -e homeplug_av.mmhdr.mmtype.lsb -e homeplug_av.public.frag_count"
                 " -e homeplug_av.public.frag_index -e homeplug_av.vendor.oui 2>/dev/null");
  // Request and confirmation of the device information, then the two
  // fragments of the echo request and the two of its confirmation.
  EXPECT_EQ(fields,
            "1,0xa0fc,0x00,0,0,0x00b052\n"
            "1,0xa0fd,0x01,0,0,0x00b052\n"
            "1,0xa0f0,0x00,1,0,0x00b052\n"
            "1,0xa0f0,0x00,1,1,0x00b052\n"
            "1,0xa0f1,0x01,1,0,0x00b052\n"
            "1,0xa0f1,0x01,1,1,0x00b052\n");
}

// The requests kept for the maintenance tools: each builds the layout the
// HomePlug AV dissector reads, and the version confirmation reads back.
TEST(MstarVendorRequests, BuiltRequestsDissectAsHomePlugAv) {
  if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark is not installed";
  const uint8_t modem[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
  const uint8_t device[6] = {0x02, 0x01, 0x02, 0x03, 0x04, 0x05};
  const uint8_t peer[6] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  const uint8_t module_data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  const uint8_t opaque[3] = {9, 8, 7};
  // Eight named builders fill requests 0 to 7, and five opaque requests fill 8 to 12.
  std::vector<MstarRequest> requests(13);
  ASSERT_EQ(MstarBuildSoftwareVersion(&requests[0]), 0);
  ASSERT_EQ(MstarBuildResetDevice(&requests[1]), 0);
  ASSERT_EQ(MstarBuildWriteModule(0x07, 0x100, module_data, sizeof(module_data), &requests[2]), 0);
  ASSERT_EQ(MstarBuildReadModule(0x07, 0x200, 64, &requests[3]), 0);
  ASSERT_EQ(MstarBuildLinkStatistics(0, 1, 3, peer, &requests[4]), 0);
  ASSERT_EQ(MstarBuildSniffer(1, &requests[5]), 0);
  ASSERT_EQ(MstarBuildNetworkInfo(&requests[6]), 0);
  ASSERT_EQ(MstarBuildCheckPoints(0x1234, 1, &requests[7]), 0);
  const uint16_t opaque_types[] = {0xA100, 0xA104, 0xA108, 0xA10C, 0xA410};
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_EQ(MstarBuildOpaqueRequest(opaque_types[i], opaque, sizeof(opaque), &requests[8 + i]), 0);
  }
  // Values that do not fit are refused.
  MstarRequest refused;
  // 0xA0FC is not among the types an opaque request accepts.
  EXPECT_EQ(MstarBuildOpaqueRequest(0xA0FC, opaque, sizeof(opaque), &refused), -1);
  // A 3-byte write is refused, and so is one byte more than kMstarModuleDataMax.
  EXPECT_EQ(MstarBuildWriteModule(0, 0, module_data, 3, &refused), -1);
  std::vector<uint8_t> too_long(kMstarModuleDataMax + 1, 1);
  EXPECT_EQ(MstarBuildWriteModule(0, 0, too_long.data(), too_long.size(), &refused), -1);
  // The write carries the fragment checksum of its data.
  EXPECT_EQ(MmeGetLe32(requests[2].payload + 8), static_cast<uint32_t>(FragmentChecksum(module_data, 8, 0)));

  std::vector<FakePlcModem::Frame> frames;
  for (const MstarRequest& request : requests) {
    FakePlcModem::Frame frame{true, std::vector<uint8_t>(kMmeFrameMax), {}};
    // Each request is framed as a single fragment from device to modem, with version 1 and
    // sequence 0.
    int length = MmeBuildFrame(frame.bytes.data(), frame.bytes.size(), modem, device, 1, request.mmtype, 1, 0, 0,
                               kMmeOuiDefault, request.payload, request.length);
    ASSERT_GT(length, 0) << request.mmtype;
    frame.bytes.resize(static_cast<size_t>(length));
    frames.push_back(frame);
  }
  // The modem's answer to the version request.
  MstarSoftwareVersion version = {};
  version.status = 0;
  version.device_id = 0x21;
  snprintf(version.version, sizeof(version.version), "MSE500-V2.1.7-20231107");
  version.upgradable = 1;
  uint8_t answer[128];
  size_t answer_length = MstarBuildSoftwareVersionAnswer(version, answer, sizeof(answer));
  ASSERT_GT(answer_length, 0u);
  MstarSoftwareVersion read_back;
  ASSERT_EQ(MstarParseSoftwareVersion(answer, answer_length, &read_back), 0);
  EXPECT_STREQ(read_back.version, version.version);
  EXPECT_EQ(read_back.device_id, 0x21);
  EXPECT_EQ(read_back.upgradable, 1);
  // Two bytes are too short to hold a version answer, so parsing fails.
  EXPECT_EQ(MstarParseSoftwareVersion(answer, 2, &read_back), -1);
  FakePlcModem::Frame confirmation{false, std::vector<uint8_t>(kMmeFrameMax), {}};
  // The answer is framed from the modem to the device as 0xA001, the confirmation of the 0xA000
  // version request that is first in the list, which makes it the fourteenth frame.
  int length = MmeBuildFrame(confirmation.bytes.data(), confirmation.bytes.size(), device, modem, 1, 0xA001, 1, 0, 0,
                             kMmeOuiDefault, answer, answer_length);
  ASSERT_GT(length, 0);
  confirmation.bytes.resize(static_cast<size_t>(length));
  frames.push_back(confirmation);

  TestRoot root;
  std::string pcap = root.Host("/tmp/vendor.pcap");
  Plat_MakeParentDirs(pcap);
  ASSERT_TRUE(FakePlcModem::WritePcapFile(pcap, frames));
  // The type and OUI of each frame, in capture order: the thirteen requests, then the
  // confirmation.
  std::string headers = RunCommand("tshark -r " + pcap +
                                   " -T fields -E separator=, -e homeplug_av.mmhdr.mmtype.qualcomm"
                                   " -e homeplug_av.vendor.oui 2>/dev/null");
  EXPECT_EQ(headers,
            "0xa000,0x00b052\n0xa01c,0x00b052\n0xa020,0x00b052\n0xa024,0x00b052\n0xa030,0x00b052\n"
            "0xa034,0x00b052\n0xa038,0x00b052\n0xa040,0x00b052\n0xa100,0x00b052\n0xa104,0x00b052\n"
            "0xa108,0x00b052\n0xa10c,0x00b052\n0xa410,0x00b052\n0xa001,0x00b052\n");
  // "-E occurrence=f" keeps the first value of each field. A frame that lacks a field leaves it
  // empty, so each line keeps twelve columns.
  std::string fields = RunCommand(
      "tshark -r " + pcap +
      " -T fields -E separator=, -E occurrence=f -e homeplug_av.module_id -e homeplug_av.mem.len_16bits"
      " -e homeplug_av.mem.offset -e homeplug_av.mem.checksum -e homeplug_av.lnk_stats_req.dir"
      " -e homeplug_av.lnk_stats_req.lid -e homeplug_av.lnk_stats_req.macaddr -e homeplug_av.sniffer_req.ctrl"
      " -e homeplug_av.cp_rpt_req.session_id -e homeplug_av.cp_rpt_req.clr -e homeplug_av.get_sw_cnf.dev_id"
      " -e homeplug_av.get_sw_cnf.ver_str 2>/dev/null");
  char checksum[16];
  // Formatted as tshark prints it: 0x and eight hex digits.
  snprintf(checksum, sizeof(checksum), "0x%08x", static_cast<uint32_t>(FragmentChecksum(module_data, 8, 0)));
  std::vector<std::string> lines;
  // Splits the output at newlines. A final newline sets start to the size and adds no empty line.
  for (size_t start = 0; start < fields.size();) {
    size_t end = fields.find('\n', start);
    if (end == std::string::npos) end = fields.size();
    lines.push_back(fields.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_EQ(lines.size(), frames.size()) << fields;
  // The write's module 0x07, its 8 data bytes, offset 0x100 and the checksum of its data.
  EXPECT_EQ(lines[2], std::string("0x07,0x0008,0x00000100,") + checksum + ",,,,,,,,") << fields;
  EXPECT_EQ(lines[3], "0x07,0x0040,0x00000200,,,,,,,,,") << fields;
  EXPECT_EQ(lines[4], ",,,,0x01,0x03,02:aa:bb:cc:dd:ee,,,,,") << fields;
  EXPECT_EQ(lines[5], ",,,,,,,0x01,,,,") << fields;
  EXPECT_EQ(lines[7], ",,,,,,,,4660,0x01,,") << fields;  // session 0x1234
  EXPECT_EQ(lines[13], ",,,,,,,,,,0x21,MSE500-V2.1.7-20231107") << fields;
}

namespace {
// A received frame of the given fragment as the exchange sees it.
struct Received {
  uint8_t frame[kMmeFrameMax];
  MmeFrameInfo info;
};
// Builds a 0xA0FD confirmation fragment from the source, filled with kMmeVendorPayloadMin copies
// of the byte, and parses it into r->info, as the exchange does after reading a frame.
void Receive(Received* r, const uint8_t source[6], int count, int index, char byte) {
  const uint8_t peer[6] = {0x02, 0, 0, 0, 0, 1};
  uint8_t payload[kMmeVendorPayloadMin];
  memset(payload, byte, sizeof(payload));
  int length = MmeBuildFrame(r->frame, sizeof(r->frame), peer, source, 1, 0xA0FD, count, index, 7, kMmeOuiDefault,
                             payload, sizeof(payload));
  ASSERT_GT(length, 0);
  ASSERT_EQ(0, MmeParseFrame(r->frame, static_cast<size_t>(length), &r->info));
}
}  // namespace

// An exchange takes the fragments of one confirmation in order, each with the
// count of the first; others are skipped, and a confirmation larger than its
// buffer ends the exchange.
TEST(MmeReassembly, FragmentsAreTakenInOrderWithTheFirstCount) {
  // The steps in order: a fragment 1 before any fragment 0 is skipped. 'a' starts a confirmation
  // of count 2. 'y', with count 3, and 'z', index 0 again, are skipped. 'b' completes it, and
  // MmeTakeFragment returns 1 for a whole confirmation.
  const uint8_t modem[6] = {0x00, 0xb0, 0x52, 0, 0, 1};
  struct Step {
    int count, index;
    char byte;
    int result;
  } steps[] = {{2, 1, 'x', 0}, {2, 0, 'a', 0}, {3, 1, 'y', 0}, {2, 0, 'z', 0}, {2, 1, 'b', 1}};
  uint8_t area[kMmeBufferCapacity];
  MmeBuffer confirmation;
  MmeBufferInit(&confirmation, 0xA0FD, area, sizeof(area));
  // A zeroed state, ready to take a fragment 0.
  MmeReassembly reassembly = {0, 0};
  for (const Step& step : steps) {
    Received r;
    Receive(&r, modem, step.count, step.index, step.byte);
    EXPECT_EQ(step.result, MmeTakeFragment(&reassembly, r.info, &confirmation)) << step.byte;
  }
  std::vector<uint8_t> bytes = Bytes(confirmation);
  ASSERT_EQ(bytes.size(), 2 * kMmeVendorPayloadMin);
  EXPECT_EQ(bytes.front(), 'a');
  EXPECT_EQ(bytes.back(), 'b');

  // Room for one fragment and one byte more, so the second fragment overflows.
  uint8_t small[kMmeVendorPayloadMin + 1];
  MmeBufferInit(&confirmation, 0xA0FD, small, sizeof(small));
  // The state is reset for the new confirmation, as it would be for a new exchange.
  reassembly = {0, 0};
  Received first, second;
  Receive(&first, modem, 2, 0, 'a');
  Receive(&second, modem, 2, 1, 'b');
  EXPECT_EQ(0, MmeTakeFragment(&reassembly, first.info, &confirmation));
  EXPECT_EQ(MME_SEND_OVERFLOW, MmeTakeFragment(&reassembly, second.info, &confirmation));
}

// Every device's answer is collected on its own; only whole ones are kept.
TEST(MmeReassembly, AnswersOfSeveralDevicesAreKeptWhenWhole) {
  const uint8_t one[6] = {0x00, 0xb0, 0x52, 0, 0, 1}, two[6] = {0x00, 0x13, 0xd7, 0, 0, 2},
                three[6] = {0x00, 0xb0, 0x52, 0, 0, 3};
  MmeResponse* list = nullptr;
  Received r;
  // The device's first frame is its fragment 1, not its fragment 0, so nothing is kept for it and
  // the list stays empty.
  Receive(&r, two, 2, 1, 'q');  // a device's first frame must be its fragment 0
  MmeResponseListTake(&list, 0xA0FD, r.info);
  EXPECT_EQ(0u, MmeResponseListCount(list));
  Receive(&r, one, 2, 0, 'a');
  MmeResponseListTake(&list, 0xA0FD, r.info);
  Receive(&r, two, 1, 0, 'c');
  MmeResponseListTake(&list, 0xA0FD, r.info);
  Receive(&r, one, 2, 1, 'b');
  MmeResponseListTake(&list, 0xA0FD, r.info);
  // Device two's answer is whole after 'c', so 'd' is dropped.
  Receive(&r, two, 1, 0, 'd');  // a whole answer takes no more
  MmeResponseListTake(&list, 0xA0FD, r.info);
  ASSERT_EQ(2u, MmeResponseListCount(list));
  // Device three sends only the first of two fragments, so its answer stays partial until
  // MmeResponseListKeepComplete drops it.
  Receive(&r, three, 2, 0, 'e');
  MmeResponseListTake(&list, 0xA0FD, r.info);
  EXPECT_EQ(3u, MmeResponseListCount(list));
  MmeResponseListKeepComplete(&list);
  ASSERT_EQ(2u, MmeResponseListCount(list));
  for (MmeResponse* response = list; response != nullptr; response = response->next) {
    std::vector<uint8_t> bytes = Bytes(response->buffer);
    // The last address byte tells device one (1) from device two (2).
    if (response->mac[5] == 1) {
      ASSERT_EQ(bytes.size(), 2 * kMmeVendorPayloadMin);
      EXPECT_EQ(bytes.front(), 'a');
      EXPECT_EQ(bytes.back(), 'b');
    } else {
      ASSERT_EQ(bytes.size(), kMmeVendorPayloadMin);
      EXPECT_EQ(bytes.front(), 'c');
    }
  }
  MmeResponseListFree(list);
}
