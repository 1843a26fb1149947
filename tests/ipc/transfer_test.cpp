// The P2P transfer module: its wire formats as tables written out from the
// layouts, and its sessions over channels this test plays (the library's
// calls swapped for queues): authentication, the table limit, live video
// with request ids and stream selection, talk-back to the device.
#include <gtest/gtest.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <atomic>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include "../sdk/sdk_test_env.h"
#include "JoiningThread.h"
#include "WaitUntil.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_base64.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_ipc_sdk/playback/p2p_playback.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/rtp_pack/rtp_pack.h"
#include "orvi_ipc_sdk/transfer/p2p_aes.h"
#include "orvi_ipc_sdk/transfer/transfer.h"
#include "orvi_ipc_sdk/transfer/transfer_wire.h"
#include "orvi_ipc_sdk/transfer/webrtc.h"

namespace {

// Builds the four-byte little-endian form of v, lowest byte first: Le32(0x12345678) gives the
// bytes 78 56 34 12. Every frame, record and expected wire string in these tests is assembled from
// it.
std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Reads a 32-bit word at byte offset at through the module's own transfer_get_u32, so parsing here
// matches the module. It checks no bounds, so each caller first makes sure at + 4, or a whole
// header, fits in s.
uint32_t Get32(const std::string& s, size_t at) {
  return transfer_get_u32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

// ---- Wire tables ---------------------------------------------------------

TEST(TransferWire, FramingHeaderBytes) {
  // One row per header: request word, pts, whether an extension is passed, the extension itself
  // and the exact bytes expected. The rows expect 28 bytes without the extension and 36 with it.
  struct Case {
    uint32_t request;
    uint64_t pts;
    bool ext;
    TransferExt e;
    std::string bytes;
  } cases[] = {
      {0x11223344, 0x0102030405060708ull, false, {},
       std::string("\x44\x33\x22\x11\0\0\0\0\x08\x07\x06\x05\x04\x03\x02\x01\0\0\0\0\0\0\0\0\0\0\0\0", 28)},
      {7, 1000, true, {1, 1280, 720, 25},
       std::string("\x07\0\0\0\0\0\0\0\xe8\x03\0\0\0\0\0\0\x08\0\0\0\0\0\0\0\x01\0\x00\x05\xd0\x02\x19\0\0\0\0\0", 36)},
      {9, 0, true, {2, 133, 0, 1},
       std::string("\x09\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0\x02\0\x85\0\0\0\x01\0\0\0\0\0", 36)},
  };
  for (const Case& c : cases) {
    uint8_t out[TRANSFER_FRAME_HEADER_MAX];
    // Prefilling with 0xAA makes any byte inside the returned length that the builder leaves
    // unwritten show up as a mismatch, since the expected rows hold zero there.
    memset(out, 0xAA, sizeof(out));
    // A null extension pointer asks for the header without the extension; the row's ext flag
    // chooses which.
    uint32_t len = transfer_build_frame_header(out, c.request, c.pts, c.ext ? &c.e : nullptr);
    ASSERT_EQ(len, c.bytes.size());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), len), c.bytes);
    // The packet length goes into the last four bytes of the header, low byte first: 0x0504 puts
    // 0x04 at len - 4 and 0x05 at len - 3 wherever the header ends, which is also where
    // SplitPackets later reads it.
    transfer_set_packet_len(out, len, 0x0504);
    EXPECT_EQ(out[len - 4], 0x04);
    EXPECT_EQ(out[len - 3], 0x05);
  }
}

// Fragment count, offset and kind per NAL length. Up to 1250 bytes a unit goes whole. Past that
// the rows fit a count of (length - 1) / 1250 rounded up, so 2501 still needs two fragments and
// 2502 three, and each fragment starts 1250 bytes after the one before.
TEST(TransferWire, FragmentsOfANalUnit) {
  struct Case {
    uint32_t nal_len;
    std::vector<uint32_t> offsets;
    std::vector<int> kinds;
  } cases[] = {
      {1, {0}, {ORVI_IPC_RTP_SINGLE}},
      {1250, {0}, {ORVI_IPC_RTP_SINGLE}},
      {1251, {0, 1250}, {ORVI_IPC_RTP_FU_FIRST, ORVI_IPC_RTP_FU_LAST}},
      {2501, {0, 1250}, {ORVI_IPC_RTP_FU_FIRST, ORVI_IPC_RTP_FU_LAST}},
      {2502, {0, 1250, 2500}, {ORVI_IPC_RTP_FU_FIRST, ORVI_IPC_RTP_FU_MIDDLE, ORVI_IPC_RTP_FU_LAST}},
      {5001, {0, 1250, 2500, 3750},
       {ORVI_IPC_RTP_FU_FIRST, ORVI_IPC_RTP_FU_MIDDLE, ORVI_IPC_RTP_FU_MIDDLE, ORVI_IPC_RTP_FU_LAST}},
  };
  for (const Case& c : cases) {
    // The count is asserted first, because the inner loop indexes the expected vectors by it.
    ASSERT_EQ(transfer_fragment_count(c.nal_len), c.offsets.size()) << c.nal_len;
    for (uint32_t i = 0; i < c.offsets.size(); ++i) {
      EXPECT_EQ(transfer_fragment_offset(c.nal_len, i), c.offsets[i]) << c.nal_len << " " << i;
      EXPECT_EQ(transfer_fragment_kind(c.nal_len, i), c.kinds[i]) << c.nal_len << " " << i;
    }
  }
}

// The talk-back header is eight little-endian words. The rows cover a normal payload, the largest
// payload accepted (16352), one byte more (-3), a wrong mark (-2) and a buffer one byte short of
// the header (-1).
TEST(TransferWire, TalkBackHeader) {
  struct Case {
    std::string bytes;
    int result;
    uint32_t request, codec, sample, payload;
  } cases[] = {
      {Le32(0x12345678) + Le32(77) + Le32(133) + Le32(0) + Le32(1) + Le32(0) + Le32(40) + Le32(160), 0, 77, 133, 0,
       160},
      {Le32(0x12345678) + Le32(1) + Le32(133) + Le32(0) + Le32(1) + Le32(0) + Le32(0) + Le32(16352), 0, 1, 133, 0,
       16352},
      {Le32(0x12345678) + Le32(1) + Le32(133) + Le32(0) + Le32(1) + Le32(0) + Le32(0) + Le32(16353), -3, 1, 133, 0,
       16353},
      {Le32(0x87654321) + Le32(1) + Le32(133) + Le32(0) + Le32(1) + Le32(0) + Le32(0) + Le32(4), -2, 1, 133, 0, 4},
      {std::string(31, '\0'), -1, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    TransferTalkHeader h{};
    EXPECT_EQ(transfer_parse_talk_header(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), &h),
              c.result);
    // Only a short buffer leaves the header unread. For -2 and -3 the rows still expect every
    // field filled, and rebuilding the header from them must give back the very same 32 bytes,
    // mark included.
    if (c.result == -1) continue;
    EXPECT_EQ(h.request_id, c.request);
    EXPECT_EQ(h.codec, c.codec);
    EXPECT_EQ(h.payload_len, c.payload);
    uint8_t again[TRANSFER_TALK_HEADER_LEN];
    transfer_build_talk_header(again, &h);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(again), sizeof(again)), c.bytes);
  }
}

// Each mapping is checked at its ends and just outside them. Device audio codecs 101 to 109 become
// wire 129 to 137 (device + 28), and the reverse takes wire 128 to 137 to device 100 to 109.
TEST(TransferWire, CodesBothWaysAreRangeChecked) {
  EXPECT_EQ(transfer_wire_audio_codec(101), 129u);
  EXPECT_EQ(transfer_wire_audio_codec(105), 133u);
  EXPECT_EQ(transfer_wire_audio_codec(109), 137u);
  // An out-of-range device codec falls back to wire 129 rather than failing, unlike the reverse
  // direction, which gives -1.
  EXPECT_EQ(transfer_wire_audio_codec(110), 129u);
  // The nine rates map to indices 0 to 8 in this order, and transfer_sample_rate turns each index
  // back into its rate.
  const uint32_t rates[] = {8000, 11000, 12000, 16000, 22000, 24000, 32000, 44000, 48000};
  for (uint32_t i = 0; i < 9; ++i) {
    EXPECT_EQ(transfer_wire_sample_index(rates[i]), i);
    EXPECT_EQ(transfer_sample_rate(i), static_cast<int>(rates[i]));
  }
  // A rate not in the list, such as 44100, goes out as index 0, while an index past the list gives
  // -1.
  EXPECT_EQ(transfer_wire_sample_index(44100), 0u);
  EXPECT_EQ(transfer_sample_rate(9), -1);
  EXPECT_EQ(transfer_device_audio_codec(128), 100);
  EXPECT_EQ(transfer_device_audio_codec(137), 109);
  EXPECT_EQ(transfer_device_audio_codec(127), -1);
  EXPECT_EQ(transfer_device_audio_codec(138), -1);
  // Databits 8 and 16 go out as 0 and 1; wire value 2 maps to nothing and gives -1.
  EXPECT_EQ(transfer_wire_databits(8), 0u);
  EXPECT_EQ(transfer_wire_databits(16), 1u);
  EXPECT_EQ(transfer_databits(2), -1);
  // Video codecs map 2 to 18 and 4 to 20; an unknown codec, 9, falls back to 18.
  EXPECT_EQ(transfer_wire_video_codec(2), 18u);
  EXPECT_EQ(transfer_wire_video_codec(4), 20u);
  EXPECT_EQ(transfer_wire_video_codec(9), 18u);
  // Stream numbers pick ring channels the other way round: stream 1 reads channel 2, stream 2
  // channel 1 and stream 4 channel 0.
  EXPECT_EQ(transfer_stream_channel(1), 2);
  EXPECT_EQ(transfer_stream_channel(2), 1);
  EXPECT_EQ(transfer_stream_channel(4), 0);
}

// Lays out a login record of TRANSFER_USER_INFO_LEN zero bytes: the mark at offset 0, the name at
// 8 (at most 32 bytes) and the proof at 40 (at most 64 bytes). Bytes 4 to 7 and any unused tail
// stay zero, so shorter strings end in a zero byte.
std::string UserRecord(const std::string& name, const std::string& proof, uint32_t mark = TRANSFER_MARK) {
  std::string rec(TRANSFER_USER_INFO_LEN, '\0');
  memcpy(&rec[0], Le32(mark).data(), 4);
  // A 32-byte name fills its field with no terminator, which is why the test checks that
  // strlen(info.name) stays within 32.
  memcpy(&rec[8], name.data(), std::min<size_t>(name.size(), 32));
  memcpy(&rec[40], proof.data(), std::min<size_t>(proof.size(), 64));
  return rec;
}

TEST(TransferWire, UserRecordAndProof) {
  char proof[33];
  // The proof is 32 hex characters plus a terminator, hence the 33-byte buffer.
  transfer_make_proof("ov123456", "localkey0123", proof);
  // MD5("ov123456||localkey0123") written out by Python's hashlib.
  EXPECT_STREQ(proof, "550229626912d3ba100d61410fba5a93");
  // Each row gives a record, its expected parse result and whether transfer_check_user accepts it
  // for user "admin" with the password and local key that FAuth also hands out.
  struct Case {
    std::string record;
    int parse;
    int ok;
  } cases[] = {
      {UserRecord("admin", proof), TRANSFER_USER_OK, 1},
      {UserRecord("admin", std::string(proof) + "00"), TRANSFER_USER_OK, 0},
      {UserRecord("admin2", proof), TRANSFER_USER_OK, 0},
      {UserRecord("admin", "550229626912d3ba100d61410fba5a90"), TRANSFER_USER_OK, 0},
      {UserRecord(std::string(32, 'a'), std::string(64, 'b')), TRANSFER_USER_OK, 0},
      {UserRecord("admin", proof, 0x78563412), TRANSFER_USER_BAD_MARK, 0},
      {UserRecord("admin", proof).substr(0, 103), TRANSFER_USER_SHORT, 0},
  };
  // Only the first row passes. A proof with two extra characters, another name, a changed last
  // digit and full-length fields are all refused, so a matching prefix is not enough. A wrong mark
  // and a 103-byte record already fail at the parse.
  for (const Case& c : cases) {
    TransferUserInfo info;
    int parse = transfer_parse_user_info(reinterpret_cast<const uint8_t*>(c.record.data()), c.record.size(), &info);
    EXPECT_EQ(parse, c.parse);
    if (parse == TRANSFER_USER_OK) {
      EXPECT_LE(strlen(info.name), 32u);
      EXPECT_EQ(transfer_check_user(&info, "admin", "ov123456", "localkey0123"), c.ok);
    }
  }
}

TEST(TransferWire, RepliesCopyTheRequest) {
  // The request header fields in declaration order: mark, request 0xCAFE, a zero word, type 8,
  // operation 3 and an 8-byte payload.
  TransferCmdHeader req{TRANSFER_MARK, 0xCAFE, 0, 8, 3, 8};
  uint8_t out[64];
  const uint8_t payload[8] = {1, 0, 0, 0, 3, 0, 0, 0};
  // A reply is the 20-byte command header plus the payload: 20 + 8 = 28 bytes.
  uint32_t len = transfer_pack_reply(&req, payload, 8, out, sizeof(out));
  ASSERT_EQ(len, 28u);
  std::string bytes(reinterpret_cast<char*>(out), len);
  // The reply copies mark, request, type, operation and length from the request but sets the third
  // word to 1. That is the value the device's answers carry everywhere else in these tests.
  EXPECT_EQ(bytes, Le32(TRANSFER_MARK) + Le32(0xCAFE) + Le32(1) + std::string("\x08\0\x03\0", 4) + Le32(8) +
                       std::string(reinterpret_cast<const char*>(payload), 8));
  // A buffer one byte too small for the 28-byte reply gives 0, and nothing is packed.
  EXPECT_EQ(transfer_pack_reply(&req, payload, 8, out, 27), 0u);
}

// ---- Sessions over fake channels -----------------------------------------

struct FakeLink {
  // Guards every field below, because the module's threads and the test thread all reach this link
  // at once.
  std::mutex m;
  // Woken by every change: a new handle, bytes queued for the device, bytes sent by it, a close or
  // a break.
  std::condition_variable cv;
  // Handles that FListen hands to the module, in the order the test queued them.
  std::deque<int> pending;
  // Set by FBreak so that a blocked FListen can return -1 instead of waiting for ever.
  bool broken = false;
  // Bytes per channel (0 to 3) and per handle. to_device is what the module's reads consume and
  // from_device what its sends append. Nothing is ever taken out of from_device, so tests read it
  // as a growing log.
  std::map<int, std::string> to_device[4], from_device[4];
  // Maps each handle to its first close reason; emplace keeps the first reason if a handle is
  // closed twice.
  std::map<int, int> closed;
  int timeouts = 0;  // channel-0 reads that ran out without data
  std::function<void()> on_deinit;  // run when the module lets the library go
};
// The link ops are plain function pointers with no context, so they reach the fixture's FakeLink
// through this global. SetUp sets it and TearDown clears it.
FakeLink* link_ = nullptr;

RtcOptions lib_options;  // what the module handed the library at its init
// Copies the whole options struct, so tests can later call the callbacks the module handed over,
// such as aes, on_log and on_auth.
int FInit(const RtcOptions* options) {
  lib_options = *options;
  return 0;
}
// Calls the test's hook while the module is quitting; AnInitDuringAQuitIsRefused uses it to try an
// init at that moment.
int FDeinit() {
  if (link_->on_deinit) link_->on_deinit();
  return 0;
}
// Blocks until a handle is queued or FBreak has run. A queued handle is still handed out after a
// break, and -1 comes only when none is left.
int FListen() {
  std::unique_lock<std::mutex> lock(link_->m);
  link_->cv.wait(lock, [] { return link_->broken || !link_->pending.empty(); });
  if (link_->pending.empty()) return -1;
  int h = link_->pending.front();
  link_->pending.pop_front();
  return h;
}
int FBreak() {
  std::lock_guard<std::mutex> lock(link_->m);
  link_->broken = true;
  link_->cv.notify_all();
  return 0;
}
// Handles from 500 on are WebRTC-mode sessions named "w-<handle>".
int FInfo(int h, RtcSessionInfoView* v) {
  v->is_webrtc = h >= 500 ? 1 : 0;
  snprintf(v->session_id, sizeof(v->session_id), "w-%d", h);
  return 0;
}
// Reads from the handle's queue on channel ch, waiting up to timeout_ms for bytes or for the
// handle to close. It returns at most *len bytes and leaves the rest queued, so a frame can arrive
// in pieces.
int FRecv(int h, int ch, void* buf, int* len, int timeout_ms) {
  std::unique_lock<std::mutex> lock(link_->m);
  std::string& q = link_->to_device[ch][h];
  bool ready = link_->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                                  [&] { return !q.empty() || link_->closed.count(h) != 0; });
  // Queued bytes win over a close: a session closed with data pending still reads that data first.
  if (!q.empty()) {
    size_t n = std::min<size_t>(q.size(), static_cast<size_t>(*len));
    memcpy(buf, q.data(), n);
    q.erase(0, n);
    *len = static_cast<int>(n);
    return 0;
  }
  *len = 0;
  // Only channel-0 waits that end with nothing count as time-outs; TwoTimeouts relies on this
  // count to know the command reader came back empty.
  if (!ready && ch == 0) ++link_->timeouts;
  // -13 tells the module the handle is closed, and -3 that the wait ran out.
  return ready ? -13 : -3;
}
// Once closed, a handle refuses sends with -13. Otherwise every byte is taken and len returned, so
// the module never sees a partial send.
int FSend(int h, int ch, const void* data, int len, int) {
  std::lock_guard<std::mutex> lock(link_->m);
  if (link_->closed.count(h)) return -13;
  link_->from_device[ch][h].append(static_cast<const char*>(data), static_cast<size_t>(len));
  link_->cv.notify_all();
  return len;
}
// Reports nothing queued in either direction, so the module never waits on buffer room.
int FCheck(int, int, int* send, int* recv) {
  *send = 0;
  *recv = 0;
  return 0;
}
// Records the reason the module gave. Tests also call it directly to play a client that left;
// after that, FRecv and FSend for that handle give -13.
int FClose(int h, int reason) {
  std::lock_guard<std::mutex> lock(link_->m);
  link_->closed.emplace(h, reason);
  link_->cv.notify_all();
  return 0;
}
int FActivated() { return 1; }
int FReport(const char*) { return 0; }
// Hands out the password and local key that Connect's good proof and ViewerProof's good proof are
// built from; the array sizes bound both copies.
int FAuth(char password[9], char key[24]) {
  snprintf(password, 9, "%s", "ov123456");
  snprintf(key, 24, "%s", "localkey0123");
  return 0;
}
// Positional, so the order must match the fields of TransferLinkOps.
const TransferLinkOps kFakeOps = {FInit, FDeinit, FListen, FBreak, FInfo, FRecv, FSend, FCheck, FClose,
                                  FActivated, FAuth, FReport};

// One callback seen by the device: its number and the first four argument words as they stood
// before OnEvent wrote any answer.
struct Event {
  int event;
  uint32_t w[4];
};
std::mutex events_lock;
std::vector<Event> events;
// What OnEvent returns for a speaker start; SetUp resets it to 0.
int speaker_result = 0;
struct Talk {
  uint32_t codec, rate, bits, size;
  std::string data;
};
std::vector<Talk> talks;

// Records every event, then fills in answers in place. The copy comes first, so the recorded words
// are the request: a device query is recorded as {7, 0, 5, 6}, while its reply carries the 7
// written into word 1.
int OnEvent(int event, void* args) {
  std::lock_guard<std::mutex> lock(events_lock);
  Event e{event, {}};
  // Every event's argument block must hold at least four words, since this reads sixteen bytes
  // from it.
  memcpy(e.w, args, sizeof(e.w));
  events.push_back(e);
  // The device's answers to the queries: the device query's value, a day
  // bitmap, and two recordings on day 13 (none on other days).
  uint32_t* w = static_cast<uint32_t*>(args);
  if (event == TRANSFER_EV_DEVICE_QUERY) w[1] = 7;
  if (event == TRANSFER_EV_PB_MONTH_QUERY) w[3] = 0x80002001u;
  // Only day 13 gets recordings; the table's day-14 row gets just the short reply {0, 2}.
  if (event == TRANSFER_EV_PB_DAY_QUERY && w[3] == 13) {
    auto* query = static_cast<TransferDayQuery*>(args);
    // The answer is allocated with malloc here and handed to the module through the query; this
    // code never frees it.
    query->answer = static_cast<uint32_t*>(malloc(7 * sizeof(uint32_t)));
    const uint32_t answer[7] = {2, 0, 10, 20, 0, 30, 40};
    memcpy(query->answer, answer, sizeof(answer));
  }
  // Only a speaker start takes its result from speaker_result; every other event answers 0.
  return event == TRANSFER_EV_SPEAKER_START ? speaker_result : 0;
}
// Copies the payload at once, since the frame's data pointer need not outlive the call.
void OnAudio(int, const TransferAudioFrame* f) {
  std::lock_guard<std::mutex> lock(events_lock);
  talks.push_back({f->codec, f->sample_rate, f->databits, f->size,
                   std::string(reinterpret_cast<const char*>(f->data), f->size)});
}

// Matches on the event number and word 0 only.
bool HasEvent(int event, uint32_t w0) {
  std::lock_guard<std::mutex> lock(events_lock);
  for (const Event& e : events)
    if (e.event == event && e.w[0] == w0) return true;
  return false;
}

// The module's trace "p2p_mod", oldest entry first (read under its lock).
std::vector<LogSeqEntry> TraceEntries() {
  std::vector<LogSeqEntry> out;
  // Returns an empty list when the module has no trace, as after a quit.
  LogSeq* seq = transfer_log_seq_for_test();
  if (seq == nullptr) return out;
  LockMutex(seq->mutex);
  // A frozen trace's error entry sits at the write index, else the newest
  // entry is the one before it.
  int newest = seq->state == LOG_SEQ_FROZEN ? seq->wr_idx : seq->wr_idx + LOG_SEQ_ENTRY_MAX - 1;
  // Walking i down from count - 1 yields the oldest entry first and the newest last, which
  // NewestTraceText takes with back().
  for (int i = seq->count - 1; i >= 0; --i) out.push_back(seq->entries[(newest - i) % LOG_SEQ_ENTRY_MAX]);
  UnlockMutex(seq->mutex);
  return out;
}

// True if any kept entry has the step, whatever its type.
bool TraceHolds(uint8_t step) {
  for (const LogSeqEntry& e : TraceEntries())
    if (e.step == step) return true;
  return false;
}

// Each session's video sender traces its start (step 31) on a thread of its
// own: a test that looks at the trace waits for it, so that it cannot come
// behind the steps the test makes.
bool SenderTraced() {
  return WaitUntil([] { return TraceHolds(31); });
}

// A software AES operations table standing in for a platform's AES engine.
struct SoftAes {
  // The mbedtls context and the parameters the module passed at create; direction 0 encrypts and 1
  // decrypts.
  mbedtls_aes_context aes;
  AesOpsParam param;
};
// Counters the AES test compares: every context created must be destroyed, and each cipher call is
// counted.
int soft_created = 0, soft_destroyed = 0, soft_ciphers = 0;
// Makes SoftSetKey refuse, to test how a failed key is handled during a create.
bool soft_fail_key = false;
// Allocates one context per create, the only place one is made; SoftDestroy frees it.
int SoftCreate(void** ctx, const AesOpsParam* param, uint32_t) {
  auto* c = new SoftAes;
  mbedtls_aes_init(&c->aes);
  c->param = *param;
  *ctx = c;
  ++soft_created;
  return 0;
}
int SoftDestroy(void* ctx) {
  auto* c = static_cast<SoftAes*>(ctx);
  mbedtls_aes_free(&c->aes);
  delete c;
  ++soft_destroyed;
  return 0;
}
int SoftSetKey(void* ctx, const uint8_t* key, uint32_t bits) {
  auto* c = static_cast<SoftAes*>(ctx);
  // Only 128-bit keys are accepted; any other size, or soft_fail_key, gives -1.
  if (bits != 128 || soft_fail_key) return -1;
  return c->param.direction == 0 ? mbedtls_aes_setkey_enc(&c->aes, key, bits) : mbedtls_aes_setkey_dec(&c->aes, key, bits);
}
// mbedtls_aes_crypt_cbc needs len to be a multiple of 16 and writes the last ciphertext block back
// into iv. The AES test still expects the library's own IV unchanged after its calls.
int SoftCipher(void* ctx, uint8_t* iv, uint32_t bits, const uint8_t* in, uint32_t len, uint8_t* out) {
  auto* c = static_cast<SoftAes*>(ctx);
  ++soft_ciphers;
  if (bits != 128) return -1;
  return mbedtls_aes_crypt_cbc(&c->aes, c->param.direction == 0 ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT, len, iv,
                               in, out);
}

// Starts the module against the fake link before each test and quits it after. Subclasses change
// only the AES table and the video codec, both read by the init.
class TransferSession : public ::testing::Test {
 protected:
  // The host has no AES engine: no table unless a test registers one.
  virtual void RegisterAesTable() {
    // An all-null AesOps registers no engine, so the library is handed no AES callbacks.
    AesOps none{};
    aes_hooks_register(nullptr, &none);
  }
  // The door's video codec (MediaInfo number).
  virtual uint32_t VideoCodec() { return 2; }
  // Order matters: the ring buffers, the link pointer, the link ops, the timing and the AES table
  // must all be in place before the init, which starts the module's threads and gives the library
  // its callbacks.
  void SetUp() override {
    sdktest::EnsureBase();
    // Buffers left by an earlier test are released before new ones are made, so that each init
    // call can succeed.
    orvi_ipc_ring_buffer_release_all();
    // Ring channels 0 and 1 carry the video read by streams 4 and 2; channel 9 matches the audio
    // channel enabled below.
    ASSERT_EQ(orvi_ipc_ring_buffer_init(0, 1024, 25, 2, nullptr), 0);
    ASSERT_EQ(orvi_ipc_ring_buffer_init(1, 512, 25, 2, nullptr), 0);
    ASSERT_EQ(orvi_ipc_ring_buffer_init(9, 125, 25, 0, nullptr), 0);
    link_ = &fake_;
    events.clear();
    talks.clear();
    speaker_result = 0;
    transfer_set_link_ops(&kFakeOps);
    // The test timing; TearDown puts 3000 back in the first value.
    transfer_set_timing_for_test(20, 120, 100);
    // Zeroed so that any callback the init did not hand over reads as null.
    memset(&lib_options, 0, sizeof(lib_options));
    RegisterAesTable();
    // The info lives in the fixture so AnInitDuringAQuitIsRefused can start the module again with
    // the same values.
    TransferInitInfo& info = info_;
    memset(&info, 0, sizeof(info));
    info.recv_audio_cb = OnAudio;
    info.event_cb = OnEvent;
    // The talk-back format the device plays is codec 105, 8000 Hz, 16 bits. Talk frames reach
    // OnAudio with these values, and the talk-back format reply sends them in wire form (133, rate
    // index, 1).
    info.talk_codec = 105;
    info.talk_sample = 8000;
    info.talk_databits = 16;
    // Six sessions at most: the seventh login is closed with TRANSFER_CLOSE_FULL.
    info.max_clients = 6;
    info.media.channel_enable[0] = info.media.channel_enable[1] = info.media.channel_enable[9] = 1;
    // Both video channels use the subclass's codec. Channel 0 is 1280x720 and channel 1 is
    // 640x360, which packets carry as their width.
    info.media.video_codec[0] = info.media.video_codec[1] = VideoCodec();
    info.media.video_width[0] = 1280, info.media.video_height[0] = 720;
    info.media.video_width[1] = 640, info.media.video_height[1] = 360;
    info.media.video_fps[0] = info.media.video_fps[1] = 25;
    info.media.audio_codec[9] = 105, info.media.audio_sample[9] = 8000, info.media.audio_databits[9] = 16;
    // Starts the module; every test below runs against this one instance until TearDown quits it.
    ASSERT_EQ(orvi_ipc_tranfser_init(&info), 0);
  }
  void TearDown() override {
    // A test that quit the module itself sets quit_done_, so no second quit is made.
    if (!quit_done_) {
      EXPECT_EQ(orvi_ipc_tranfser_quit(), 0);
    }
    // Puts back what tests may have changed: automatic detect passes, no AES table, no link ops
    // and the default timing.
    transfer_detect_manual_for_test(0);
    AesOps none{};
    aes_hooks_register(nullptr, &none);
    transfer_set_link_ops(nullptr);
    transfer_set_timing_for_test(3000, 120, 100);
    orvi_ipc_ring_buffer_release_all();
    // Cleared last, because the quit above still calls FDeinit through link_.
    link_ = nullptr;
  }

  // Queues a login record for handle h and then the handle itself. The record is in place before
  // FListen can return the handle, so the session's first read finds it. A bad proof uses another
  // password with the same local key.
  void Connect(int h, bool good = true) {
    char proof[33];
    transfer_make_proof(good ? "ov123456" : "ov654321", "localkey0123", proof);
    std::lock_guard<std::mutex> lock(fake_.m);
    fake_.to_device[0][h] = UserRecord("admin", proof);
    fake_.pending.push_back(h);
    fake_.cv.notify_all();
  }
  void Put(int h, int ch, const std::string& bytes) {
    std::lock_guard<std::mutex> lock(fake_.m);
    fake_.to_device[ch][h] += bytes;
    fake_.cv.notify_all();
  }
  // Sends a command frame with operation 0. The type fills only the low byte, so it must be under
  // 256. The third word is 0, where the module's replies carry 1.
  void Command(int h, uint32_t request, uint16_t type, std::vector<uint32_t> words) {
    std::string frame = Le32(TRANSFER_MARK) + Le32(request) + Le32(0) + std::string(1, static_cast<char>(type)) +
                        std::string(3, '\0') + Le32(static_cast<uint32_t>(4 * words.size()));
    for (uint32_t w : words) frame += Le32(w);
    Put(h, 0, frame);
  }
  // Waits for handle h to be closed and returns the module's reason, or -1 if WaitUntil gives up
  // first.
  int ClosedReason(int h) {
    int reason = -1;
    WaitUntil([&] {
      std::lock_guard<std::mutex> lock(fake_.m);
      auto it = fake_.closed.find(h);
      if (it == fake_.closed.end()) return false;
      reason = it->second;
      return true;
    });
    return reason;
  }
  // Returns a copy taken under the lock, so the caller can parse it while the module keeps
  // sending.
  std::string Out(int h, int ch) {
    std::lock_guard<std::mutex> lock(fake_.m);
    return fake_.from_device[ch][h];
  }
  // Reply payload words of every reply on channel 0 so far.
  std::vector<std::vector<uint32_t>> Replies(int h) {
    // Walks replies as 20-byte headers with the payload length at offset 16; a trailing header
    // that is not yet complete is left for a later call.
    std::string s = Out(h, 0);
    std::vector<std::vector<uint32_t>> out;
    for (size_t at = 0; at + 20 <= s.size();) {
      uint32_t n = Get32(s, at + 16);
      std::vector<uint32_t> words;
      // Payload bytes past the last whole word are skipped.
      for (uint32_t i = 0; i + 4 <= n; i += 4) words.push_back(Get32(s, at + 20 + i));
      out.push_back(words);
      // The next header starts right after this payload, 20 + n bytes on.
      at += 20 + n;
    }
    return out;
  }
  // The link the module talks to in this test; link_ points here from SetUp to TearDown.
  FakeLink fake_;
  TransferInitInfo info_;   // what the module was started with
  bool quit_done_ = false;  // the test quit the module itself
};

TEST_F(TransferSession, WrongProofIsClosedAndASeventhClientRefused) {
  Connect(100, false);
  // A session whose proof fails is closed with the authentication reason and never counts as
  // online.
  EXPECT_EQ(ClosedReason(100), TRANSFER_CLOSE_AUTH);
  // Six good logins fill max_clients.
  for (int h = 1; h <= 6; ++h) Connect(h);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 6; }));
  // The seventh login is closed with TRANSFER_CLOSE_FULL, and the count stays at six.
  Connect(7);
  EXPECT_EQ(ClosedReason(7), TRANSFER_CLOSE_FULL);
  // A client that leaves frees its slot for the next one.
  FClose(3, 0);
  // After handle 3 is closed its reads give -13, the module drops the session and the count falls
  // to five; handle 8 then takes the freed slot.
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 5; }));
  Connect(8);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 6; }));
}

// Packets of channel 1: (request id, extension type, width, packet length).
struct Packet {
  uint32_t request, ext_type, v1, len;
  // The RTP bytes behind the framing header, RTP header included.
  std::string rtp;
};
// Splits channel output at framing headers. A word equal to 8 at offset 16 means the 36-byte
// header with extension, whose type byte sits at 24 and whose width sits at 26 and 27, low byte
// first. Otherwise the header is 28 bytes. The packet length is always the header's last word.
std::vector<Packet> SplitPackets(const std::string& s) {
  std::vector<Packet> out;
  size_t at = 0;
  while (at + 28 <= s.size()) {
    uint32_t ext = Get32(s, at + 16);
    size_t header = ext == 8 ? 36 : 28;
    Packet p{Get32(s, at), ext == 8 ? static_cast<uint32_t>(static_cast<uint8_t>(s[at + 24])) : 0,
             ext == 8 ? (static_cast<uint8_t>(s[at + 26]) | static_cast<uint8_t>(s[at + 27]) << 8) : 0u,
             Get32(s, at + header - 4), {}};
    // A packet that the current output cuts short is left for a later call rather than read past
    // the end.
    if (at + header + p.len > s.size()) break;
    p.rtp = s.substr(at + header, p.len);
    out.push_back(p);
    at += header + p.len;
  }
  return out;
}

// A start code, the NAL header byte 0x65 and nal_len - 1 filler bytes, so the NAL unit behind the
// start code is exactly nal_len bytes.
std::string IFrame(uint32_t nal_len) {
  std::string f("\0\0\0\x01\x65", 5);
  for (uint32_t i = 1; i < nal_len; ++i) f += static_cast<char>(i * 7 + 1);
  return f;
}

TEST_F(TransferSession, LiveVideoCarriesTheRequestIdsAndFollowsTheStream) {
  Connect(1);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 1; }));
  // Type 6 with words {0, 0} starts live video: the reply is {0, 1}, and the device hears a video
  // start with word 0 equal to 0.
  Command(1, 0xA1, 6, {0, 0});
  ASSERT_TRUE(WaitUntil([] { return HasEvent(TRANSFER_EV_VIDEO_START, 0); }));
  EXPECT_EQ(Replies(1).at(0), (std::vector<uint32_t>{0, 1}));
  // The default stream (2) reads ring channel 1; a 3000-byte NAL unit goes
  // as three fragments behind headers with the I-frame extension.
  std::string frame = IFrame(3000);
  // A 3000-byte unit falls between 2502 and 3750, so the fragment table gives three fragments:
  // first, middle and last.
  ASSERT_EQ(orvi_ipc_ring_buffer_append_data(1, reinterpret_cast<const uint8_t*>(frame.data()),
                                             static_cast<uint32_t>(frame.size()), 1, 40), 0);
  ASSERT_TRUE(WaitUntil([&] { return SplitPackets(Out(1, 1)).size() >= 3; }));
  std::vector<Packet> packets = SplitPackets(Out(1, 1));
  for (const Packet& p : packets) {
    // Each packet carries the start command's request word, the I-frame extension type and the
    // width of ring channel 1.
    EXPECT_EQ(p.request, 0xA1u);
    EXPECT_EQ(p.ext_type, 1u);
    EXPECT_EQ(p.v1, 640u);
    // Byte 12 is the first byte behind the 12-byte RTP header; its low five bits give the packet
    // kind.
    EXPECT_EQ(p.rtp[12] & 0x1F, 28);  // FU-A
  }
  // Stream 4 selects ring channel 0 and the select's request word.
  Command(1, 0xB2, 9, {0, 4});
  ASSERT_TRUE(WaitUntil([] { return HasEvent(TRANSFER_EV_CLARITY_SET, 1); }));
  ASSERT_TRUE(WaitUntil([&] { return Replies(1).size() >= 2; }));
  EXPECT_EQ(Replies(1).at(1), (std::vector<uint32_t>{0, 3}));
  std::string small = IFrame(600);
  ASSERT_EQ(orvi_ipc_ring_buffer_append_data(0, reinterpret_cast<const uint8_t*>(small.data()),
                                             static_cast<uint32_t>(small.size()), 1, 80), 0);
  // Only one new packet is expected, because a 600-byte unit fits a single packet.
  ASSERT_TRUE(WaitUntil([&] { return SplitPackets(Out(1, 1)).size() > packets.size(); }));
  Packet last = SplitPackets(Out(1, 1)).back();
  EXPECT_EQ(last.request, 0xB2u);
  EXPECT_EQ(last.v1, 1280u);
  // 12 bytes of RTP header plus the 600-byte unit, with its start code dropped.
  EXPECT_EQ(last.len, 12u + 600u);
  // Leaving ends the view at the device.
  FClose(1, 0);
  // The close alone is enough: with no stop command sent, the device still hears the video stop.
  ASSERT_TRUE(WaitUntil([] { return HasEvent(TRANSFER_EV_VIDEO_STOP, 0); }));
}

// Builds a talk-back frame: the header fields in struct order (mark, request, codec, three fixed
// words, timestamp, payload length), then the payload.
std::string TalkFrame(uint32_t request, uint32_t codec, const std::string& payload, uint32_t ts) {
  TransferTalkHeader h{TRANSFER_MARK, request, codec, 0, 1, 0, ts, static_cast<uint32_t>(payload.size())};
  uint8_t out[TRANSFER_TALK_HEADER_LEN];
  transfer_build_talk_header(out, &h);
  return std::string(reinterpret_cast<char*>(out), sizeof(out)) + payload;
}

TEST_F(TransferSession, TalkBackReachesTheDeviceOnlyWithItsRequestId) {
  Connect(1);
  Connect(2);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 2; }));
  // Type 8 with {0, 0} starts talk-back: two replies follow, {0, 1} and then {0, 3}, and the
  // device hears a speaker start.
  Command(1, 0x5150, 8, {0, 0});
  ASSERT_TRUE(WaitUntil([&] { return Replies(1).size() >= 2; }));
  EXPECT_EQ(Replies(1).at(0), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(Replies(1).at(1), (std::vector<uint32_t>{0, 3}));
  EXPECT_TRUE(HasEvent(TRANSFER_EV_SPEAKER_START, 1));
  // A second session cannot take the speaker.
  Command(2, 0x6000, 8, {0, 0});
  ASSERT_TRUE(WaitUntil([&] { return Replies(2).size() >= 2; }));
  // Both sessions get the same first reply {0, 1}; only the second reply tells them apart, 3 for
  // the owner and 2 for a session refused the speaker.
  EXPECT_EQ(Replies(2).at(1), (std::vector<uint32_t>{0, 2}));
  std::string tone(160, '\x11');
  // The four frames on channel 2 are read in order. Once the fourth has reached OnAudio the first
  // three were already handled, and the size check below shows each of them was dropped.
  Put(1, 2, TalkFrame(0x1234, 133, std::string(160, '\x22'), 0));  // another request id
  // 20000 bytes is past the 16352 that the header parse accepts.
  Put(1, 2, TalkFrame(0x5150, 133, std::string(20000, '\x33'), 20));  // too long: skipped
  // Wire codec 200 lies outside 128 to 137, where transfer_device_audio_codec gives -1.
  Put(1, 2, TalkFrame(0x5150, 200, tone, 40));                       // codec out of range
  Put(1, 2, TalkFrame(0x5150, 133, tone, 60));
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> lock(events_lock);
    return !talks.empty();
  }));
  {
    std::lock_guard<std::mutex> lock(events_lock);
    ASSERT_EQ(talks.size(), 1u);
    // Wire 133 comes back as device codec 105, with the rate and databits taken from the init's
    // talk-back format.
    EXPECT_EQ(talks[0].codec, 105u);
    EXPECT_EQ(talks[0].rate, 8000u);
    EXPECT_EQ(talks[0].bits, 16u);
    EXPECT_EQ(talks[0].data, tone);
  }
  // A wrong mark ends the talk-back: the device hears event 17.
  Put(1, 2, std::string(32, '\x01'));
  ASSERT_TRUE(WaitUntil([] { return HasEvent(TRANSFER_EV_SPEAKER_STOP, 0); }));
  // After the stop no session owns the speaker.
  EXPECT_EQ(transfer_speaker_owner(nullptr), -1);
}

// ---- The command table ---------------------------------------------------

std::string CmdFrame(uint32_t request, uint16_t type, uint16_t op, const std::vector<uint32_t>& words,
                     uint32_t mark = TRANSFER_MARK) {
  // Like Command, but with a full 16-bit type and operation, each low byte first, and a mark that
  // can be changed to test a wrong one.
  std::string frame = Le32(mark) + Le32(request) + Le32(0) +
                      std::string{static_cast<char>(type), static_cast<char>(type >> 8), static_cast<char>(op),
                                  static_cast<char>(op >> 8)} +
                      Le32(static_cast<uint32_t>(4 * words.size()));
  for (uint32_t w : words) frame += Le32(w);
  return frame;
}

// One logged-in session on handle kH, whose sender has already traced its start.
class TransferCommands : public TransferSession {
 protected:
  void SetUp() override {
    TransferSession::SetUp();
    Connect(kH);
    ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 1; }));
    // Waiting for step 31 keeps the sender's start from landing in the trace after a test has
    // cleared it.
    ASSERT_TRUE(SenderTraced());
  }
  // Sends bytes followed by a type-10 frame, waits for its answer and gives
  // the replies and events that came before it.
  void Run(const std::string& bytes, std::vector<std::vector<uint32_t>>* replies, std::vector<Event>* evs) {
    // The counts are taken before sending, so only what this call brings about is returned.
    size_t replies_before = Replies(kH).size(), events_before = EventCount();
    size_t pings = Pings();
    // A ping goes behind the bytes. Commands on channel 0 are answered in order, so once the
    // ping's reply is out, every reply and event the bytes caused is already recorded.
    Put(kH, 0, bytes + CmdFrame(kPing, 10, 0, {}));
    ASSERT_TRUE(WaitUntil([&] { return Pings() > pings; }));
    auto all = Replies(kH);
    // The last reply is the ping's own, which is left out.
    replies->assign(all.begin() + static_cast<long>(replies_before), all.end() - 1);
    std::lock_guard<std::mutex> lock(events_lock);
    evs->assign(events.begin() + static_cast<long>(events_before), events.end());
  }
  // Replies to the type-10 frames Run sends behind each row.
  size_t Pings() {
    std::string out = Out(kH, 0);
    size_t n = 0;
    // Walks the 20-byte headers and counts the replies whose request word, at offset 4, is kPing.
    for (size_t at = 0; at + 20 <= out.size(); at += 20 + Get32(out, at + 16))
      if (Get32(out, at + 4) == kPing) ++n;
    return n;
  }
  // Waits until the session's reads ran out twice more.
  void TwoTimeouts() {
    // Any read that finds a piece queued returns it at once. Two more empty waits therefore
    // guarantee that at least one wait began after the piece was queued and came back empty, so
    // the piece has been read and the next one arrives as a separate read.
    int before = 0;
    {
      std::lock_guard<std::mutex> lock(fake_.m);
      before = fake_.timeouts;
    }
    ASSERT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> lock(fake_.m);
      return fake_.timeouts >= before + 2;
    }));
  }
  // The request word of the pings; no command in the tests uses it.
  static constexpr uint32_t kPing = 0xF00D;
  size_t EventCount() {
    std::lock_guard<std::mutex> lock(events_lock);
    return events.size();
  }
  // The link handle of the session.
  static constexpr int kH = 41;
};

// An expected event: its number and the leading words to compare; words not listed are not
// checked.
struct Ev {
  int event;
  std::vector<uint32_t> words;
};

// One session walks through the whole table; each row depends on the state
// the rows before it left (live video, playback, speaker).
TEST_F(TransferCommands, EachCommandGivesItsReplyAndEvent) {
  // Both names hold the wire index of 8000 Hz, used in the talk-back format and download start
  // replies.
  const uint32_t talk_rate = transfer_wire_sample_index(8000), audio_rate = transfer_wire_sample_index(8000);
  struct Case {
    const char* name;
    uint16_t type, op;
    std::vector<uint32_t> words;
    std::vector<std::vector<uint32_t>> replies;
    std::vector<Ev> evs;
  };
  // Each row gives a name, type, operation and command words, then the replies expected before the
  // ping's and the events expected, in order.
  const Case cases[] = {
      {"fixed answer", 10, 0, {}, {{0x00010001u}}, {}},
      {"stream number", 5, 0, {7}, {{7, 6, 2}}, {}},
      {"refused", 4, 0, {7}, {{7, 2}}, {}},
      {"talk-back format", 2, 0, {7}, {{7, 1, 133, talk_rate, 1, 0}}, {}},
      {"device query", 1, 0, {7, 0, 5, 6}, {{7, 7}}, {{TRANSFER_EV_DEVICE_QUERY, {7, 0, 5, 6}}}},
      {"unknown type", 12, 0, {7}, {{0, 0}}, {}},
      {"live video start", 6, 0, {0, 0}, {{0, 1}}, {{TRANSFER_EV_VIDEO_START, {0, 1}}}},
      {"second live video start", 6, 0, {0, 0}, {{0, 1}}, {}},
      {"live audio start", 6, 0, {0, 4}, {{0, 1}}, {{TRANSFER_EV_AUDIO_START, {0}}}},
      {"unknown live op", 6, 0, {0, 9}, {{0, 1}}, {}},
      {"playback start stops live",
       7,
       0,
       {0, 0, 100, 200, 300},
       {{0, 1}},
       {{TRANSFER_EV_VIDEO_STOP, {0, 1}}, {TRANSFER_EV_AUDIO_STOP, {0}}, {TRANSFER_EV_PB_START, {0, 100, 200, 300}}}},
      {"playback audio on", 7, 0, {0, 4}, {{0, 1}}, {{TRANSFER_EV_PB_AUDIO_ON, {0}}}},
      {"live start pauses playback",
       6,
       0,
       {0, 0},
       {{0, 1}},
       {{TRANSFER_EV_PB_PAUSE, {0}}, {TRANSFER_EV_PB_AUDIO_OFF, {0}}, {TRANSFER_EV_VIDEO_START, {0, 1}}}},
      {"playback resume", 7, 0, {0, 2}, {{0, 1}}, {{TRANSFER_EV_VIDEO_STOP, {0, 1}}, {TRANSFER_EV_PB_RESUME, {0}}}},
      // The resume gave the playback its video back.
      {"pause after the resume", 7, 0, {0, 1}, {{0, 1}}, {{TRANSFER_EV_PB_PAUSE, {0}}}},
      {"playback start again", 7, 0, {0, 0, 1, 2, 3}, {{0, 1}}, {{TRANSFER_EV_PB_START, {0, 1, 2, 3}}}},
      {"playback pause", 7, 0, {0, 1}, {{0, 1}}, {{TRANSFER_EV_PB_PAUSE, {0}}}},
      {"resume when paused", 7, 0, {0, 2}, {{0, 1}}, {{TRANSFER_EV_PB_RESUME, {0}}}},
      {"playback stop pauses", 7, 0, {0, 3}, {{0, 1}}, {{TRANSFER_EV_PB_PAUSE, {0}}}},
      {"playback stop again", 7, 0, {0, 3}, {{0, 1}}, {}},
      {"unknown playback op", 7, 0, {0, 8}, {{0, 1}}, {}},
      {"stream select 4", 9, 0, {3, 4}, {{3, 3}}, {{TRANSFER_EV_CLARITY_SET, {1}}}},
      {"stream select 2", 9, 0, {3, 2}, {{3, 3}}, {{TRANSFER_EV_CLARITY_SET, {0}}}},
      {"days of a month", 3, 0, {0, 2026, 12}, {{0, 2026, 12, 0x80002001u}},
       {{TRANSFER_EV_PB_MONTH_QUERY, {0, 2026, 12, 0}}}},
      {"recordings of a day", 3, 1, {9, 2026, 12, 13}, {{0, 2026, 12, 13, 2, 0, 10, 20, 0, 30, 40, 0}},
       {{TRANSFER_EV_PB_DAY_QUERY, {0, 2026, 12, 13}}}},
      {"no recordings", 3, 1, {9, 2026, 12, 14}, {{0, 2}}, {{TRANSFER_EV_PB_DAY_QUERY, {0, 2026, 12, 14}}}},
      {"unknown query", 3, 2, {9, 2026, 12, 14}, {}, {}},
      {"download start", 11, 0, {5, 0, 100, 200}, {{5, 18, 25, 1280, 720, 133, audio_rate, 0, 1, 0, 3}},
       {{TRANSFER_EV_DL_START, {0, 100, 200}}}},
      {"download stop", 11, 0, {5, 1}, {{5, 1, 3}}, {{TRANSFER_EV_DL_STOP, {0}}}},
      {"download pause", 11, 0, {5, 2}, {{5, 2, 3}}, {{TRANSFER_EV_DL_PAUSE, {0}}}},
      {"download resume", 11, 0, {5, 3}, {{5, 3, 3}}, {{TRANSFER_EV_DL_RESUME, {0}}}},
      {"download cancel", 11, 0, {5, 4}, {{5, 4, 3}}, {{TRANSFER_EV_DL_CANCEL, {0}}}},
      {"unknown download op", 11, 0, {5, 5}, {}, {}},
      {"talk-back start", 8, 0, {0, 0}, {{0, 1}, {0, 3}}, {{TRANSFER_EV_SPEAKER_START, {1}}}},
      {"talk-back start again", 8, 0, {0, 0}, {{0, 1}, {0, 3}}, {}},
      {"talk-back stop", 8, 0, {0, 1}, {{0, 1}}, {{TRANSFER_EV_SPEAKER_STOP, {0}}}},
      {"unknown talk op", 8, 0, {0, 2}, {{0, 1}}, {}},
  };
  // The rows run in order on one session. SCOPED_TRACE reports a mismatch under the row's name,
  // and later rows go on from whatever state that row left.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint32_t>> replies;
    std::vector<Event> evs;
    Run(CmdFrame(0x100, c.type, c.op, c.words), &replies, &evs);
    EXPECT_EQ(replies, c.replies);
    // The event count is asserted so the word loop below never indexes past the expected list.
    ASSERT_EQ(evs.size(), c.evs.size());
    for (size_t i = 0; i < evs.size(); ++i) {
      EXPECT_EQ(evs[i].event, c.evs[i].event) << i;
      // Only the listed words are compared, so an audio start, which lists one word, checks only
      // word 0.
      for (size_t k = 0; k < c.evs[i].words.size(); ++k) EXPECT_EQ(evs[i].w[k], c.evs[i].words[k]) << i;
    }
  }
  // The stopped playback is still paused on the device: ending the session
  // stops it.
  FClose(kH, 0);
  // Ending the session stops the paused playback and brings the online count to 0.
  ASSERT_TRUE(WaitUntil([] { return HasEvent(TRANSFER_EV_PB_STOP, 0); }));
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 0; }));
}

// The integer steps of the module's trace that hold a command's operation
// word, as (step, value), oldest first.
std::vector<std::pair<int, int32_t>> TracedOperations() {
  // Keeps only integer entries with steps 20 to 29, the range the command steps fall in.
  std::vector<std::pair<int, int32_t>> out;
  for (const LogSeqEntry& e : TraceEntries()) {
    if (e.type != LOG_SEQ_INT || e.step < 20 || e.step > 29) continue;
    // The value bytes form a little-endian word: 09 00 00 00 reads as 9.
    uint32_t v = e.value[0] | e.value[1] << 8 | e.value[2] << 16 | static_cast<uint32_t>(e.value[3]) << 24;
    out.emplace_back(e.step, static_cast<int32_t>(v));
  }
  return out;
}

// Live, playback, talk-back and stream-select commands each leave their
// operation word in the trace under a step of their own; the others none.
TEST_F(TransferCommands, CommandsTraceTheirOperation) {
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint32_t> words;
    std::vector<std::pair<int, int32_t>> traced;
  };
  // Each traced value is the command's second word: live 22, playback 23, talk-back 24 and stream
  // select 25, while a stream number query and a download leave nothing.
  const Case cases[] = {
      {"live video and audio (an unknown operation)", 6, {0, 9}, {{22, 9}}},
      {"playback (an unknown operation)", 7, {0, 8}, {{23, 8}}},
      {"talk-back (an unknown operation)", 8, {0, 7}, {{24, 7}}},
      {"live stream select", 9, {3, 2}, {{25, 2}}},
      {"stream number query: nothing", 5, {7, 6}, {}},
      {"download (an unknown operation): nothing", 11, {5, 6}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing the trace before each row leaves only that row's steps to compare.
    ASSERT_EQ(clear_log_seq(transfer_log_seq_for_test()), 0);
    std::vector<std::vector<uint32_t>> replies;
    std::vector<Event> evs;
    Run(CmdFrame(0x300, c.type, 0, c.words), &replies, &evs);
    EXPECT_EQ(TracedOperations(), c.traced);
  }
}

TEST_F(TransferCommands, FramesInPiecesAndTooLongPayloads) {
  std::vector<std::vector<uint32_t>> replies;
  std::vector<Event> evs;
  // A header in three pieces with read time-outs between them.
  std::string frame = CmdFrame(0x200, 5, 0, {7});
  // The cuts at 6 and 13 both fall inside the 20-byte header, so the reader must keep a partial
  // header across time-outs.
  Put(kH, 0, frame.substr(0, 6));
  TwoTimeouts();
  Put(kH, 0, frame.substr(6, 7));
  TwoTimeouts();
  // Run sends the last 11 bytes, followed by the ping.
  Run(frame.substr(13), &replies, &evs);
  EXPECT_EQ(replies, (std::vector<std::vector<uint32_t>>{{7, 6, 2}}));
  // A wrong mark is still served.
  Run(CmdFrame(0x201, 4, 0, {8}, 0x12345679u), &replies, &evs);
  EXPECT_EQ(replies, (std::vector<std::vector<uint32_t>>{{8, 2}}));
  // 300 payload bytes are read and dropped without a reply.
  Run(CmdFrame(0x202, 5, 0, std::vector<uint32_t>(75, 7)), &replies, &evs);
  EXPECT_TRUE(replies.empty());
  // 70000 bytes cannot be a command: the session ends.
  Put(kH, 0, CmdFrame(0x203, 5, 0, std::vector<uint32_t>(17500, 7)));
  EXPECT_EQ(ClosedReason(kH), TRANSFER_CLOSE_END);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 0; }));
}

// The playback and download senders write into the live session: frames
// of a playback under its request ids, the day's end and a download's pieces
// and end answering their requests.
TEST_F(TransferCommands, PlaybackSendersWriteIntoTheSession) {
  std::vector<std::vector<uint32_t>> replies;
  std::vector<Event> evs;
  const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  // A playback frame carrying an 8-byte I-frame with pts 5000, its fields in PbVideoFrame's order.
  PbVideoFrame frame{2, 1, idr, sizeof(idr), 0, 5000};
  // Index 0 is the only session; before a playback start the sender refuses with -6.
  EXPECT_EQ(orvi_ipc_playback_send_video_frame(0, &frame), -6);  // connected, not playing
  // Audio on is sent first so the later audio frame has a request word of its own.
  Run(CmdFrame(0x300, 7, 0, {4, 4}), &replies, &evs);              // playback audio on
  // Playback start with word 0 equal to 4; the day's end below sends this 4 back.
  Run(CmdFrame(0x301, 7, 0, {4, 0, 10, 10, 20}), &replies, &evs);  // playback start
  ASSERT_EQ(orvi_ipc_playback_send_video_frame(0, &frame), 0);
  std::string video = Out(kH, 1);
  // 36-byte header with extension, 12-byte RTP header and the 4-byte unit left once the start code
  // is dropped: 52 bytes.
  ASSERT_EQ(video.size(), 36u + 12 + 4);  // framing header with extension, RTP header, the unit
  EXPECT_EQ(Get32(video, 0), 0x301u);     // the start's request word
  EXPECT_EQ(Get32(video, 8), 5000u);      // pts in ms
  EXPECT_EQ(Get32(video, 16), 8u);
  EXPECT_EQ(video[24], 1);  // an I-frame
  EXPECT_EQ(video.substr(48), std::string("\x65\x88\x84\x21", 4));

  std::vector<uint8_t> pcm(320, 0x11);
  PbAudioFrame audio{101, 8000, 16, 0, pcm.data(), 320, 0, 5000};
  ASSERT_EQ(orvi_ipc_playback_send_audio_frame(0, &audio), 0);
  std::string sound = Out(kH, 2);
  // Audio goes out on channel 2: 36 + 12 + 320 = 368 bytes.
  ASSERT_EQ(sound.size(), 36u + 12 + 320);
  EXPECT_EQ(Get32(sound, 0), 0x300u);  // the audio-on's request word
  EXPECT_EQ(sound.substr(48), std::string(320, '\x11'));

  // The day's end: {index = word 0 of the start, 3} under the start's request.
  size_t before = Out(kH, 0).size();
  // The day's end is a 20-byte reply header with two words: word 0 of the start, then 3.
  ASSERT_EQ(orvi_ipc_playback_send_finish(0), 0);
  std::string end = Out(kH, 0).substr(before);
  ASSERT_EQ(end.size(), 28u);
  EXPECT_EQ(Get32(end, 4), 0x301u);
  // The third word is 1, as in every reply.
  EXPECT_EQ(Get32(end, 8), 1u);
  // The type sits in the low half and the operation in the high half of the fourth word: 7 | 3 <<
  // 16.
  EXPECT_EQ(Get32(end, 12), 7u | 3u << 16);  // type 7, operation 3
  EXPECT_EQ(Get32(end, 20), 4u);
  EXPECT_EQ(Get32(end, 24), 3u);
  TransferSessionView view;
  // The session stays in use after the end, but its command bits are cleared, so further frames
  // are refused with -6 again.
  ASSERT_EQ(transfer_session_view(0, &view), 0);
  EXPECT_EQ(view.in_use, 1u);
  EXPECT_EQ(view.cmd_bits, 0u);
  EXPECT_EQ(orvi_ipc_playback_send_video_frame(0, &frame), -6);

  // A download: each piece behind its header on channel 3, then the end.
  std::string data(1300, '\x5a');
  const uint32_t desc[6] = {0, 1300, 0, 0, 1300, 0};
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(data.data());
  // No download has started yet, so -1.
  EXPECT_EQ(orvi_ipc_4_app_download_data(0, desc, bytes), -1);  // none started
  Run(CmdFrame(0x302, 11, 0, {4, 0, 10, 20}), &replies, &evs);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].event, TRANSFER_EV_DL_START);
  ASSERT_EQ(orvi_ipc_4_app_download_data(0, desc, bytes), 0);
  std::string pieces = Out(kH, 3);
  // Each piece is a 32-byte header plus its 1300 bytes, 1332 in all.
  ASSERT_EQ(pieces.size(), 1332u);
  // Offset 4 holds the piece length and offset 24 the download start's request word.
  EXPECT_EQ(Get32(pieces, 4), 1300u);
  EXPECT_EQ(Get32(pieces, 24), 0x302u);
  EXPECT_EQ(pieces.substr(32), data);
  before = Out(kH, 0).size();
  // The download end is a 32-byte reply: the header, type 11 with operation 1, then {0, 1, 3}.
  ASSERT_EQ(orvi_ipc_4_app_download_status(0, 100), 0);
  end = Out(kH, 0).substr(before);
  ASSERT_EQ(end.size(), 32u);
  EXPECT_EQ(Get32(end, 4), 0x302u);
  EXPECT_EQ(Get32(end, 12), 11u | 1u << 16);
  EXPECT_EQ(end.substr(20), Le32(0) + Le32(1) + Le32(3));
}

}  // namespace

namespace {

// Installs the software table before the init, so the module can hand the library AES callbacks.
// The counters and the fail switch are reset first because SetUp calls this once per test.
class TransferWithAesTable : public TransferSession {
 protected:
  void RegisterAesTable() override {
    soft_created = soft_destroyed = soft_ciphers = 0;
    soft_fail_key = false;
    // Positional; the two null entries leave those table slots empty.
    AesOps soft{SoftCreate, SoftDestroy, SoftSetKey, nullptr, nullptr, SoftCipher};
    aes_hooks_register(nullptr, &soft);
  }
};

// Without a table the module hands the library no AES callbacks, and a create of its own is
// refused with -1.
TEST_F(TransferSession, LibraryKeepsItsOwnAesWithoutATable) {
  EXPECT_EQ(lib_options.cb.aes.on_create, nullptr);
  EXPECT_EQ(lib_options.cb.aes.on_destroy, nullptr);
  EXPECT_EQ(lib_options.cb.aes.on_encrypt, nullptr);
  EXPECT_EQ(lib_options.cb.aes.on_decrypt, nullptr);
  void* ctx = nullptr;
  const uint8_t key[16] = {1};
  EXPECT_EQ(orvi_p2p_hw_aes_create(&ctx, "cbc", "encrypt", key, 128), -1);
}

TEST_F(TransferWithAesTable, LibraryCiphersThroughTheTable) {
  const RtcAesCallbacks& aes = lib_options.cb.aes;
  ASSERT_NE(aes.on_create, nullptr);
  ASSERT_NE(aes.on_destroy, nullptr);
  ASSERT_NE(aes.on_encrypt, nullptr);
  ASSERT_NE(aes.on_decrypt, nullptr);
  // Any 128-bit key serves, since the result is compared against mbedtls on the same inputs.
  const uint8_t key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
  uint8_t iv[16];
  for (int i = 0; i < 16; ++i) iv[i] = static_cast<uint8_t>(i);
  uint8_t plain[48];
  for (int i = 0; i < 48; ++i) plain[i] = static_cast<uint8_t>(7 * i + 3);

  // The reference: AES-128-CBC straight from mbedtls.
  uint8_t expected[48], iv_ref[16];
  // The reference gets its own IV copy, because mbedtls updates the IV it is given.
  memcpy(iv_ref, iv, 16);
  mbedtls_aes_context ref;
  mbedtls_aes_init(&ref);
  ASSERT_EQ(mbedtls_aes_setkey_enc(&ref, key, 128), 0);
  ASSERT_EQ(mbedtls_aes_crypt_cbc(&ref, MBEDTLS_AES_ENCRYPT, 48, iv_ref, plain, expected), 0);
  mbedtls_aes_free(&ref);

  void *enc = nullptr, *dec = nullptr;
  // The direction text is matched as a prefix of "encrypt".
  ASSERT_EQ(aes.on_create(&enc, "cbc", "enc", key, 128), 0);
  ASSERT_EQ(aes.on_create(&dec, "cbc", "decrypt", key, 128), 0);
  // The direction reaches the table in the parameter copied at create.
  EXPECT_EQ(static_cast<SoftAes*>(enc)->param.direction, 0u);
  EXPECT_EQ(static_cast<SoftAes*>(dec)->param.direction, 1u);
  uint8_t cipher[48], back[48], iv_before[16];
  memcpy(iv_before, iv, 16);
  ASSERT_EQ(aes.on_encrypt(enc, 48, iv, plain, cipher), 0);
  EXPECT_EQ(memcmp(cipher, expected, 48), 0);
  ASSERT_EQ(aes.on_decrypt(dec, 48, iv, cipher, back), 0);
  EXPECT_EQ(memcmp(back, plain, 48), 0);
  // Both calls used iv after the reference took its own copy, and it must still hold the starting
  // bytes.
  EXPECT_EQ(memcmp(iv, iv_before, 16), 0);  // the library's IV stays as it was
  // One cipher call each for the encrypt and the decrypt: 2.
  EXPECT_EQ(soft_ciphers, 2);
  EXPECT_EQ(aes.on_destroy(enc), 0);
  EXPECT_EQ(aes.on_destroy(dec), 0);
  EXPECT_EQ(soft_created, 2);
  EXPECT_EQ(soft_destroyed, 2);

  // A key the table refuses destroys the new context.
  soft_fail_key = true;
  // Non-null on purpose, so the test can see the failed create clear the pointer.
  void* bad = reinterpret_cast<void*>(1);
  EXPECT_NE(aes.on_create(&bad, "cbc", "encrypt", key, 128), 0);
  soft_fail_key = false;
  EXPECT_EQ(bad, nullptr);
  // The context made for the refused key was destroyed, so the two counts are equal.
  EXPECT_EQ(soft_destroyed, soft_created);
}

}  // namespace

namespace {

// Builds an ADTS frame: a 7-byte header, then payload_len fill bytes. The 13-bit frame length,
// header included, is split into 2 bits in byte 3, 8 in byte 4 and 3 at the top of byte 5. For
// payload 100, the length 107 gives 0x40, 0x0D and 0x7F.
std::string Adts(uint32_t payload_len, char fill) {
  uint32_t frame = 7 + payload_len;
  std::string h = {'\xFF', '\xF1', '\x6C', static_cast<char>(0x40 | ((frame >> 11) & 3)),
                   static_cast<char>((frame >> 3) & 0xFF), static_cast<char>(((frame & 7) << 5) | 0x1F), '\xFC'};
  return h + std::string(payload_len, fill);
}

// The pts is the 64-bit value at offset 8, low word first.
uint64_t Pts(const std::string& s, size_t at) { return Get32(s, at + 8) | static_cast<uint64_t>(Get32(s, at + 12)) << 32; }

TEST_F(TransferSession, PushedLiveAudioReachesOnlySessionsThatAskedForIt) {
  // A null frame is refused with -2 before any session is looked at.
  EXPECT_EQ(orvi_ipc_live_send_audio_frame(nullptr), -2);
  Connect(1);
  Connect(2);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 2; }));
  // Type 6 with {0, 4} starts live audio for session 1 only.
  Command(1, 0xC3, 6, {0, 4});
  ASSERT_TRUE(WaitUntil([] { return HasEvent(TRANSFER_EV_AUDIO_START, 0); }));

  // G.711 mu-law (device 105, wire 133): the whole frame as one packet.
  std::string pcm(160, '\x55');
  // Fields in TransferAudioFrame order; 160 bytes fit in one packet.
  TransferAudioFrame frame{105, 8000, 16, 0, reinterpret_cast<const uint8_t*>(pcm.data()), 160, 1234};
  EXPECT_EQ(orvi_ipc_live_send_audio_frame(&frame), 0);
  std::string out = Out(1, 2);
  std::vector<Packet> packets = SplitPackets(out);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].request, 0xC3u);
  // Audio packets carry extension type 2.
  EXPECT_EQ(packets[0].ext_type, 2u);
  EXPECT_EQ(Pts(out, 0), 1234u);
  EXPECT_EQ(packets[0].len, 12u + 160u);
  EXPECT_EQ(packets[0].rtp.substr(12), pcm);
  // Session 2 never asked for audio, so its channel 2 stays empty.
  EXPECT_EQ(Out(2, 2), "");  // connected, but never asked for audio

  // AAC (device 103, wire 131): one packet per ADTS frame, header stripped.
  std::string aac = Adts(100, 'a') + Adts(50, 'b');
  frame.codec = 103;
  frame.data = reinterpret_cast<const uint8_t*>(aac.data());
  frame.size = static_cast<uint32_t>(aac.size());
  EXPECT_EQ(orvi_ipc_live_send_audio_frame(&frame), 0);
  packets = SplitPackets(Out(1, 2));
  // One packet per ADTS frame, so two more after the first.
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_NE(packets[1].rtp.find(std::string(100, 'a')), std::string::npos);
  EXPECT_NE(packets[2].rtp.find(std::string(50, 'b')), std::string::npos);
  // The second packet holds no byte of the first frame, so each packet stops at its frame's
  // length.
  EXPECT_EQ(packets[2].rtp.find('a'), std::string::npos);

  // A frame over one packet's payload and a codec the app cannot play are
  // not sent.
  std::string big(1379, '\x11');
  TransferAudioFrame too_big{105, 8000, 16, 0, reinterpret_cast<const uint8_t*>(big.data()), 1379, 0};
  // 1379 bytes is over one packet's payload, so the call fails with -2.
  EXPECT_EQ(orvi_ipc_live_send_audio_frame(&too_big), -2);
  TransferAudioFrame other{108, 8000, 16, 0, reinterpret_cast<const uint8_t*>(pcm.data()), 160, 0};
  // Codec 108 is accepted with 0, but nothing is sent and the count stays at three.
  EXPECT_EQ(orvi_ipc_live_send_audio_frame(&other), 0);
  EXPECT_EQ(SplitPackets(Out(1, 2)).size(), 3u);

  // After audio stop nothing more goes out.
  Command(1, 0xC4, 6, {0, 5});
  // {0, 5} stops live audio; later frames still return 0 but add no packet.
  ASSERT_TRUE(WaitUntil([] { return HasEvent(TRANSFER_EV_AUDIO_STOP, 0); }));
  frame.codec = 105;
  frame.data = reinterpret_cast<const uint8_t*>(pcm.data());
  frame.size = 160;
  EXPECT_EQ(orvi_ipc_live_send_audio_frame(&frame), 0);
  EXPECT_EQ(SplitPackets(Out(1, 2)).size(), 3u);
}

}  // namespace

namespace {

// Checks without waiting, unlike ClosedReason.
bool Closed(FakeLink& link, int h) {
  std::lock_guard<std::mutex> lock(link.m);
  return link.closed.count(h) != 0;
}

// Reads frames_sent for a client index. v starts zeroed, and the view's return is not checked.
uint32_t FramesSent(int client) {
  TransferSessionView v{};
  transfer_session_view(client, &v);
  return v.frames_sent;
}

TEST_F(TransferSession, SessionWithoutNewFramesIsClosedAfter120Passes) {
  // Manual detect: passes happen only when the test calls transfer_detect_pass_for_test, so the
  // counts are exact.
  transfer_detect_manual_for_test(1);
  Connect(1);  // stays connected and never streams
  Connect(2);  // watches live video
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 2; }));
  Command(2, 0xD1, 6, {0, 0});
  ASSERT_TRUE(WaitUntil([] { return HasEvent(TRANSFER_EV_VIDEO_START, 1); }));
  std::string frame = IFrame(600);
  ASSERT_EQ(orvi_ipc_ring_buffer_append_data(1, reinterpret_cast<const uint8_t*>(frame.data()),
                                             static_cast<uint32_t>(frame.size()), 1, 40), 0);
  // The viewer is the second session, index 1, and one frame has gone out.
  ASSERT_TRUE(WaitUntil([] { return FramesSent(1) == 1; }));
  // 119 passes with no new frames close neither session.
  for (int pass = 1; pass <= 119; ++pass) transfer_detect_pass_for_test();
  EXPECT_FALSE(Closed(fake_, 1));
  EXPECT_FALSE(Closed(fake_, 2));
  // A new I-frame for the viewer just before the 120th pass.
  ASSERT_EQ(orvi_ipc_ring_buffer_append_data(1, reinterpret_cast<const uint8_t*>(frame.data()),
                                             static_cast<uint32_t>(frame.size()), 1, 80), 0);
  // The second frame resets the viewer's count just before pass 120.
  ASSERT_TRUE(WaitUntil([] { return FramesSent(1) == 2; }));
  // Pass 120 closes only the session that never streamed.
  transfer_detect_pass_for_test();
  EXPECT_EQ(ClosedReason(1), TRANSFER_CLOSE_IDLE);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 1; }));
  EXPECT_FALSE(Closed(fake_, 2));
  // The viewer's count started again at its last frame.
  for (int pass = 1; pass <= 119; ++pass) transfer_detect_pass_for_test();
  EXPECT_FALSE(Closed(fake_, 2));
  transfer_detect_pass_for_test();
  EXPECT_EQ(ClosedReason(2), TRANSFER_CLOSE_IDLE);
}

// WebRTC-mode sessions go to the WebRTC layer, which holds four: the
// device hears of each viewer, the fifth is closed with reason 7, and the
// secret mode ends them all.
int WebRtcClose(int h, int reason) { return FClose(h, reason); }
// Never has a frame to give.
int WebRtcNoFrame(int, RtcMediaFrame*) { return 0; }
// Reports every frame as fully pushed.
int WebRtcPush(int, const RtcMediaFrame* frame) { return static_cast<int>(frame->length); }
int WebRtcPublish(const char*, uint32_t, const char*) { return 0; }
// Positional, in the order of WebRtcLinkOps' fields; close goes through FClose so ClosedReason
// sees it.
const WebRtcLinkOps kWebRtcOps = {WebRtcPush, WebRtcNoFrame, WebRtcClose, WebRtcPublish};

TEST_F(TransferSession, WebRtcSessionsGoToTheWebRtcLayer) {
  orvi_ipc_webrtc_set_link_ops(&kWebRtcOps);
  // Handles 500 to 504, which FInfo marks as WebRTC mode; no login record is queued for them.
  for (int h = 500; h < 505; ++h) {
    std::lock_guard<std::mutex> lock(fake_.m);
    fake_.pending.push_back(h);
    fake_.cv.notify_all();
  }
  // The fifth handle, 504, is closed with TRANSFER_CLOSE_WEBRTC, and four stay online.
  EXPECT_EQ(ClosedReason(504), TRANSFER_CLOSE_WEBRTC);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 4; }));
  {
    std::lock_guard<std::mutex> lock(events_lock);
    int starts = 0;
    // Each of the four raised a video start with words 10 and 2.
    for (const Event& e : events) starts += e.event == TRANSFER_EV_VIDEO_START && e.w[0] == 10 && e.w[1] == 2;
    EXPECT_EQ(4, starts);
  }
  // Secret mode on closes all four with WEBRTC_CLOSE_END. Switching it off and resetting the
  // WebRTC layer lets later tests start from an empty layer.
  ASSERT_EQ(0, orvi_ipc_tranfser_secret_mode(1));
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 0; }));
  for (int h = 500; h < 504; ++h) EXPECT_EQ(ClosedReason(h), WEBRTC_CLOSE_END);
  ASSERT_EQ(0, orvi_ipc_tranfser_secret_mode(0));
  webrtc_reset_for_test();
  orvi_ipc_webrtc_set_link_ops(nullptr);
}

// The library's log records, up to 8191 bytes a piece, reach the SDK log
// whole: a long one in numbered parts of a log line each.
TEST_F(TransferSession, LibraryLogPiecesAreKeptWhole) {
  // on_log must have been handed over at init.
  ASSERT_NE(lib_options.on_log, nullptr);
  std::string piece(6000, 'r');  // above the 5120 bytes once dropped
  // A running alphabet, so a lost, doubled or reordered part changes the joined text.
  for (size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  sdktest::ClearLog();
  lib_options.on_log(piece.c_str(), static_cast<int>(piece.size()));
  std::string joined;
  for (const std::string& line : sdktest::LogLines()) {
    // Each part line reads "p2p log part k/n:", then its text and CRLF; the text between the colon
    // and CRLF is appended in log order.
    size_t at = line.find("p2p log part ");
    if (at == std::string::npos) continue;
    size_t colon = line.find(':', at);
    size_t end = line.find("\r\n", colon);
    joined += line.substr(colon + 1, end - colon - 1);
  }
  EXPECT_EQ(piece, joined);
  // The 6000 bytes came out as seven parts.
  EXPECT_TRUE(sdktest::LogHas("p2p log part 7/7:"));
  std::string too_long(8192, 'x');
  // 8192 bytes is one past the 8191 accepted; the record is refused with the log message checked
  // below.
  lib_options.on_log(too_long.c_str(), static_cast<int>(too_long.size()));
  EXPECT_TRUE(sdktest::LogHas("len is too larger"));
}

// Each detect pass leaves a step in the module's trace: the session, its
// passes without new frames and its frames sent.
std::string NewestTraceText() {
  // Formats the newest entry as "step:text" for a text entry and as "step N" otherwise. The text
  // is bounded by LOG_SEQ_VALUE_LEN, since a full value need not end in zero.
  std::vector<LogSeqEntry> entries = TraceEntries();
  if (entries.empty()) return "";
  const LogSeqEntry& e = entries.back();
  if (e.type != LOG_SEQ_TEXT) return "step " + std::to_string(e.step);
  return std::to_string(e.step) + ":" + std::string(reinterpret_cast<const char*>(e.value), strnlen(reinterpret_cast<const char*>(e.value), LOG_SEQ_VALUE_LEN));
}

TEST_F(TransferSession, EachDetectPassIsTraced) {
  transfer_detect_manual_for_test(1);
  Connect(7);
  ASSERT_TRUE(WaitUntil([] { return orvi_ipc_get_client_online_num() == 1; }));
  ASSERT_TRUE(SenderTraced());
  // Each pass writes step 51 with the handle, the passes without new frames and the frames sent;
  // two passes move the count from 0001 to 0002.
  transfer_detect_pass_for_test();
  EXPECT_EQ("51:|7|0001|0000", NewestTraceText());
  transfer_detect_pass_for_test();
  EXPECT_EQ("51:|7|0002|0000", NewestTraceText());
}

// The library asks its check of a WebRTC viewer before it answers the offer.
std::string ViewerProof(const char* dev_id, const char* password, const char* local_key) {
  // The HMAC key is "password:local key" and the message is the device id. The 32-byte HMAC-SHA256
  // result is base64-encoded into 44 characters, within the 64-byte buffer.
  std::string key = std::string(password) + ":" + local_key;
  uint8_t mac[32];
  mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), reinterpret_cast<const uint8_t*>(key.data()),
                  key.size(), reinterpret_cast<const uint8_t*>(dev_id), strlen(dev_id), mac);
  char b64[64];
  uni_base64_encode(mac, b64, sizeof(mac));
  return b64;
}

TEST_F(TransferSession, WebRtcViewersProveThePasswordAndLocalKey) {
  ASSERT_NE(lib_options.on_auth, nullptr);
  std::string good = ViewerProof("dev-1", "ov123456", "localkey0123");
  std::string bad = ViewerProof("dev-1", "ov654321", "localkey0123");
  // The second argument, 5, is the length of "dev-1". The good proof gives 0 and the other
  // password -1.
  EXPECT_EQ(0, lib_options.on_auth("dev-1", 5, good.c_str(), static_cast<int>(good.size())));
  EXPECT_EQ(-1, lib_options.on_auth("dev-1", 5, bad.c_str(), static_cast<int>(bad.size())));
}

class TransferH265 : public TransferSession {
 protected:
  // Only the video codec changes, so the init sees H.265 on both video channels.
  uint32_t VideoCodec() override { return ORVI_IPC_CODEC_VIDEO_H265; }
};

// H.265 cannot go to a WebRTC viewer: even a viewer with the right proof is
// refused by the check, that is before the library answers its offer.
TEST_F(TransferH265, WebRtcViewersAreRefusedBeforeTheAnswer) {
  ASSERT_NE(lib_options.on_auth, nullptr);
  std::string good = ViewerProof("dev-1", "ov123456", "localkey0123");
  sdktest::ClearLog();
  // Even the right proof is refused, with a log line naming channel 0's codec.
  EXPECT_EQ(-1, lib_options.on_auth("dev-1", 5, good.c_str(), static_cast<int>(good.size())));
  EXPECT_TRUE(sdktest::LogHas("webrtc session refused before its answer: video channel 0 is H.265"));
}

// A viewer without the proof is refused on the proof alone: its refusal
// does not tell it, nor the log, that the video is H.265.
TEST_F(TransferH265, WebRtcViewersWithoutTheProofLearnNothingOfTheCodec) {
  ASSERT_NE(lib_options.on_auth, nullptr);
  std::string bad = ViewerProof("dev-1", "ov654321", "localkey0123");
  sdktest::ClearLog();
  // The wrong proof is refused before the codec is considered, so nothing mentioning H.265 is
  // logged.
  EXPECT_EQ(-1, lib_options.on_auth("dev-1", 5, bad.c_str(), static_cast<int>(bad.size())));
  EXPECT_FALSE(sdktest::LogHas("H.265"));
}

// An init while a quit is under way is refused: the quit still walks the
// session table, and a new one built under it would be freed with the old.
TEST_F(TransferSession, AnInitDuringAQuitIsRefused) {
  int init_during_quit = 0;
  // FDeinit runs this while the quit is under way, and the init it makes must fail.
  fake_.on_deinit = [&] { init_during_quit = orvi_ipc_tranfser_init(&info_); };
  sdktest::ClearLog();
  EXPECT_EQ(orvi_ipc_tranfser_quit(), 0);
  // Marks the quit as done so TearDown makes none.
  quit_done_ = true;
  fake_.on_deinit = nullptr;
  EXPECT_EQ(-1, init_during_quit);
  EXPECT_TRUE(sdktest::LogHas("The Transfer Module Is Stopping"));
  // Once the quit is done the module starts again.
  ASSERT_EQ(orvi_ipc_tranfser_init(&info_), 0);
  quit_done_ = false;
}

// The playback module steps the trace from its own copy of the session ops:
// a download finishing while the module quits never writes into a freed
// trace.
TEST_F(TransferCommands, ADownloadFinishingAtQuitLeavesTheTraceAlone) {
  std::vector<std::vector<uint32_t>> replies;
  std::vector<Event> evs;
  // Download start on session 0, which the finish calls below refer to.
  Run(CmdFrame(0x302, 11, 0, {4, 0, 10, 20}), &replies, &evs);  // download start
  ASSERT_EQ(evs.size(), 1u);
  // While the module runs, the finish is traced.
  ASSERT_EQ(orvi_ipc_4_app_download_status(0, 100), 0);
  EXPECT_EQ("step 40", NewestTraceText());
  std::atomic<bool> stop{false};
  std::atomic<int> finished{0};
  // Keeps calling the finish until the second lambda sets stop.
  test_support::JoiningThread finisher(
      [&] {
        while (!stop) {
          if (orvi_ipc_4_app_download_status(0, 100) == 0) ++finished;
        }
      },
      [&] { stop = true; });
  // More than 20 successes means the thread is calling the finish when the quit begins.
  ASSERT_TRUE(WaitUntil([&] { return finished.load() > 20; }));
  EXPECT_EQ(orvi_ipc_tranfser_quit(), 0);
  quit_done_ = true;
  // After the quit the module has no trace left.
  EXPECT_EQ(nullptr, transfer_log_seq_for_test());
  finisher.Stop();
}

// The device's playback thread may be inside the playback senders while the
// module quits: they find the module stopped, never a freed table.
TEST_F(TransferCommands, PlaybackSendersFindTheModuleStoppedAtQuit) {
  std::vector<std::vector<uint32_t>> replies;
  std::vector<Event> evs;
  // Playback start, so that video frames are accepted.
  Run(CmdFrame(0x301, 7, 0, {4, 0, 10, 10, 20}), &replies, &evs);  // playback start
  static const uint8_t idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};
  PbVideoFrame frame{2, 1, idr, sizeof(idr), 0, 5000};
  ASSERT_EQ(orvi_ipc_playback_send_video_frame(0, &frame), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0}, refused{0};
  // Calls the three senders in a loop, counting accepted and refused frames.
  test_support::JoiningThread sender(
      [&] {
        while (!stop) {
          int ret = orvi_ipc_playback_send_video_frame(0, &frame);
          (ret == 0 ? sent : refused)++;
          PbFragment fragment{10, 20};
          orvi_ipc_playback_send_fragment_end(0, &fragment);
          orvi_ipc_4_app_download_status(0, 99);
        }
      },
      [&] { stop = true; });
  // More than 20 accepted frames means the loop is running when the quit begins.
  ASSERT_TRUE(WaitUntil([&] { return sent.load() > 20; }));
  EXPECT_EQ(orvi_ipc_tranfser_quit(), 0);
  quit_done_ = true;
  int refused_after = refused.load();
  // After the quit every further frame is refused; 20 more refusals show the senders keep
  // returning after it.
  EXPECT_TRUE(WaitUntil([&] { return refused.load() > refused_after + 20; }));
  sender.Stop();
  // Once the module has stopped, the video sender returns -1, unlike the -6 of a running module
  // with no playback.
  EXPECT_EQ(-1, orvi_ipc_playback_send_video_frame(0, &frame));
}

}  // namespace
