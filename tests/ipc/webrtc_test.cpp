// WebRTC viewers: sessions over a library this test plays (frames pushed
// and talk-back offered through swapped calls), frames from the real ring
// buffer, control messages as the moto bus hands them over, and the replies
// caught before they would be published (the bus's own refusals are its
// tests' business; the running door's test sends through it).
#include <gtest/gtest.h>

#include <cjson/cJSON.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "../sdk/sdk_test_env.h"
#include "WaitUntil.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/skill/skill.h"
#include "orvi_ipc_sdk/transfer/transfer.h"
#include "orvi_ipc_sdk/transfer/webrtc.h"

namespace {

// One frame handed to the fake push call: the session handle, the frame type as the library set it
// (the tests read 0 as audio and 2 as a key frame), and a copy of its bytes.
struct Pushed {
  int handle;
  uint32_t type;
  std::vector<uint8_t> data;
};

// One reply caught by the fake publish call: the bus target, the protocol number and the JSON text
// the library built.
struct Published {
  std::string moto_id;
  uint32_t protocol;
  std::string text;
};

// Everything the swapped calls record or answer with. Library threads write it while the test
// thread reads it, so every access, in the fakes and in the tests, goes through lock.
struct Fake {
  std::mutex lock;
  std::vector<Pushed> pushed;
  std::map<int, std::vector<std::vector<uint8_t>>> talk;  // offered per handle
  std::vector<std::pair<int, int>> closed;                // handle, reason
  std::vector<Published> published;
  std::vector<std::pair<int, std::vector<uint32_t>>> events;
  std::vector<std::pair<int, TransferAudioFrame>> heard;  // session argument, frame (data not kept)
  std::vector<std::vector<uint8_t>> heard_bytes;
  int speaker_result = 0;
  int start_hook_result = 0;
  int stop_hooks = 0;
};

// Created in SetUp and deleted in TearDown; every fake call dereferences it, so none may run
// outside a test's lifetime.
Fake* fake = nullptr;

int FPush(int handle, const RtcMediaFrame* frame) {
  std::lock_guard<std::mutex> guard(fake->lock);
  fake->pushed.push_back({handle, frame->frame_type, std::vector<uint8_t>(frame->data, frame->data + frame->length)});
  // Reports the whole frame as sent by returning its length.
  return static_cast<int>(frame->length);
}

// Hands the library the oldest buffer offered for this handle and returns 0 when none is queued. A
// buffer longer than the frame's capacity is cut to fit; a 160-byte offer into a larger frame
// gives length 160.
int FRecv(int handle, RtcMediaFrame* frame) {
  std::lock_guard<std::mutex> guard(fake->lock);
  auto& queue = fake->talk[handle];
  if (queue.empty()) return 0;
  std::vector<uint8_t> next = queue.front();
  queue.erase(queue.begin());
  uint32_t n = next.size() < frame->capacity ? static_cast<uint32_t>(next.size()) : frame->capacity;
  memcpy(frame->data, next.data(), n);
  frame->length = n;
  return static_cast<int>(n);
}

// Records each close with its reason so tests can check which handles ended and how.
int FClose(int handle, int reason) {
  std::lock_guard<std::mutex> guard(fake->lock);
  fake->closed.emplace_back(handle, reason);
  return 0;
}

int FPublish(const char* moto_id, uint32_t protocol, const char* text) {
  std::lock_guard<std::mutex> guard(fake->lock);
  fake->published.push_back({moto_id, protocol, text});
  return 0;
}

// Keeps the first four 32-bit words of the event's arguments. Only a speaker start returns
// speaker_result; every other event gets 0.
int FEvent(int event, void* args) {
  std::lock_guard<std::mutex> guard(fake->lock);
  const uint32_t* w = static_cast<const uint32_t*>(args);
  fake->events.emplace_back(event, std::vector<uint32_t>(w, w + 4));
  return event == TRANSFER_EV_SPEAKER_START ? fake->speaker_result : 0;
}

// The frame struct is copied whole, but its data pointer is not kept, so the bytes are copied into
// heard_bytes at the same index.
void FAudio(int session, const TransferAudioFrame* frame) {
  std::lock_guard<std::mutex> guard(fake->lock);
  fake->heard.emplace_back(session, *frame);
  fake->heard_bytes.emplace_back(frame->data, frame->data + frame->size);
}

// A nonzero result here makes the library decline to start the session (see
// StartHookCanDeclineAndStopHookRuns).
int FStartHook(void*, int, int) { return fake->start_hook_result; }
int FStopHook(void*, int, int) {
  std::lock_guard<std::mutex> guard(fake->lock);
  ++fake->stop_hooks;
  return 0;
}

// Push, receive, close and publish, in the order of WebRtcLinkOps' fields.
const WebRtcLinkOps kFakeOps = {FPush, FRecv, FClose, FPublish};

// A video frame: start code, NAL header of the type, then the stream's marker.
std::vector<uint8_t> Nal(int type, uint8_t marker, size_t size = 64) {
  // Every byte starts as the marker, so the last byte tells which stream a pushed frame came from
  // (0x51 for sub, 0x30 for main in these tests).
  std::vector<uint8_t> f(size, marker);
  f[0] = f[1] = f[2] = 0;
  f[3] = 1;
  // The low five bits carry the NAL type and the tests read them back with & 0x1F. Nal(7, 0x51)
  // gives byte 4 = 0x67.
  f[4] = static_cast<uint8_t>(0x60 | type);
  return f;
}

class WebRtcTest : public ::testing::Test {
 protected:
  // Ring buffers are released before being created again, so each test starts with empty channels
  // and no frames left from an earlier test.
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    orvi_ipc_ring_buffer_release_all();
    fake = new Fake;
    orvi_ipc_webrtc_set_link_ops(&kFakeOps);
    for (int c : {ORVI_IPC_CHANNEL_VIDEO_MAIN, ORVI_IPC_CHANNEL_VIDEO_SUB})
      ASSERT_EQ(0, orvi_ipc_ring_buffer_init(c, 512, 15, 2, nullptr));
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(ORVI_IPC_CHANNEL_AUDIO, 256, 25, 2, nullptr));
    // Indexes 0 and 1 are the two H.264 video streams and 9 is the 8000 Hz PCM audio, matching the
    // ring buffer channels created above.
    media_ = MediaInfo{};
    media_.channel_enable[0] = media_.channel_enable[1] = media_.channel_enable[9] = 1;
    media_.video_codec[0] = media_.video_codec[1] = ORVI_IPC_CODEC_VIDEO_H264;
    media_.audio_codec[9] = ORVI_IPC_CODEC_AUDIO_PCM;
    media_.audio_sample[9] = 8000;
  }
  void TearDown() override {
    // The library is reset first, while the link ops and the fake are still in place. Only then
    // are the ops cleared and the fake deleted.
    webrtc_reset_for_test();
    orvi_ipc_webrtc_set_link_ops(nullptr);
    orvi_ipc_ring_buffer_release_all();
    delete fake;
    fake = nullptr;
  }

  // Sessions are refused until this succeeds (see RefusedWhileTheVideoIsH265OrBeforeInit).
  void Init() { ASSERT_EQ(0, orvi_ipc_webrtc_audio_init(FAudio, FEvent, &media_)); }

  static void Append(int channel, const std::vector<uint8_t>& f, uint32_t type, uint64_t pts) {
    ASSERT_EQ(0, orvi_ipc_ring_buffer_append_data(channel, f.data(), static_cast<uint32_t>(f.size()), type, pts));
  }
  // 160 samples of silence, 320 bytes of PCM.
  static void AppendAudio(uint64_t pts) {
    std::vector<uint8_t> pcm(320, 0);
    Append(ORVI_IPC_CHANNEL_AUDIO, pcm, ORVI_IPC_FRAME_AUDIO, pts);
  }

  // Counts pushed frames matching a predicate, under the lock, so it can be polled while sessions
  // push.
  static size_t Count(const std::function<bool(const Pushed&)>& match) {
    std::lock_guard<std::mutex> guard(fake->lock);
    size_t n = 0;
    for (const Pushed& p : fake->pushed) n += match(p) ? 1 : 0;
    return n;
  }
  // True only when no session is live and exactly the given number of video-stop events were seen.
  // The live count is read before the lock is taken.
  static bool AllEnded(size_t sessions) {
    int live = -1;
    orvi_ipc_webrtc_alive_cnt(&live);
    std::lock_guard<std::mutex> guard(fake->lock);
    size_t stops = 0;
    for (auto& e : fake->events) stops += e.first == TRANSFER_EV_VIDEO_STOP ? 1 : 0;
    return live == 0 && stops == sessions;
  }

  // A control message as the moto bus hands it over; the reply, or "" when none came.
  static std::string Control(const std::string& header_extra, const std::string& type, int value,
                             const std::string& session, const std::string& moto = "moto-1") {
    // header_extra lands inside the header after tid, so passing "" leaves out sub_dev_id
    // entirely.
    std::string text = "{\"header\":{\"type\":\"" + type + "\",\"from\":\"app-7\",\"to\":\"dev-1\",\"sessionId\":\"" +
                       session + "\",\"moto_id\":\"" + moto + "\",\"tid\":\"t9\"" + header_extra +
                       "},\"msg\":{\"mode\":\"webrtc\",\"cmdValue\":" + std::to_string(value) + "}}";
    // The count taken before parsing tells a fresh reply from an older one still at the back of
    // the list.
    size_t before;
    {
      std::lock_guard<std::mutex> guard(fake->lock);
      before = fake->published.size();
    }
    cJSON* root = cJSON_Parse(text.c_str());
    // The tests treat parsing as synchronous: any reply must already be published when this
    // returns.
    orvi_ipc_webrtc_parse(root);
    cJSON_Delete(root);
    std::lock_guard<std::mutex> guard(fake->lock);
    return fake->published.size() > before ? fake->published.back().text : "";
  }

  static int ResCode(const std::string& reply) {
    cJSON* root = cJSON_Parse(reply.c_str());
    const cJSON* code = cJSON_GetObjectItem(cJSON_GetObjectItem(root, "msg"), "resCode");
    // 999 marks a reply with no numeric resCode, keeping it apart from 0 and -1.
    int value = cJSON_IsNumber(code) ? code->valueint : 999;
    cJSON_Delete(root);
    return value;
  }

  MediaInfo media_{};
};

TEST_F(WebRtcTest, FourSlotsThenRefusalsAndEveryEndIsReported) {
  Init();
  for (int i = 0; i < WEBRTC_SLOT_MAX; ++i)
    EXPECT_EQ(0, orvi_ipc_webrtc_create_session(100 + i, ("s" + std::to_string(i)).c_str()));
  // The slot after the last one is refused with -1.
  EXPECT_EQ(-1, orvi_ipc_webrtc_create_session(104, "s4"));
  int live = 0;
  EXPECT_EQ(0, orvi_ipc_webrtc_alive_cnt(&live));
  EXPECT_EQ(4, live);
  // A null out-pointer gives -2, not a count.
  EXPECT_EQ(-2, orvi_ipc_webrtc_alive_cnt(nullptr));

  // Private mode ends them all and lets none in.
  EXPECT_EQ(0, orvi_ipc_webrtc_set_private_mode(1));
  ASSERT_TRUE(WaitUntil([] { return AllEnded(4); }, 10000));
  EXPECT_EQ(-1, orvi_ipc_webrtc_create_session(105, "s5"));
  {
    std::lock_guard<std::mutex> guard(fake->lock);
    ASSERT_EQ(4u, fake->closed.size());
    for (auto& c : fake->closed) EXPECT_EQ(WEBRTC_CLOSE_END, c.second);
    for (auto& e : fake->events) {
      if (e.first == TRANSFER_EV_VIDEO_STOP) {
        // Every video-stop event from private mode carries the same four words.
        EXPECT_EQ((std::vector<uint32_t>{10, 2, 0, 0}), e.second);
      }
    }
  }
  // Leaving private mode lets sessions in again.
  orvi_ipc_webrtc_set_private_mode(0);
  EXPECT_EQ(0, orvi_ipc_webrtc_create_session(106, "s6"));
}

TEST_F(WebRtcTest, RefusedWhileTheVideoIsH265OrBeforeInit) {
  // Refused before Init even with valid arguments.
  EXPECT_EQ(-1, orvi_ipc_webrtc_create_session(1, "early"));
  // Only the main stream is H.265, and that alone is enough to refuse the session.
  media_.video_codec[0] = ORVI_IPC_CODEC_VIDEO_H265;
  Init();
  EXPECT_EQ(-1, orvi_ipc_webrtc_create_session(2, "h265"));
  int live = -1;
  orvi_ipc_webrtc_alive_cnt(&live);
  EXPECT_EQ(0, live);
}

TEST_F(WebRtcTest, NothingBeforeTheSpsThenKeyFramesAudioAsMuLaw) {
  Init();
  // A key picture without parameter sets first: the session starts on it
  // and must skip it.
  Append(ORVI_IPC_CHANNEL_VIDEO_SUB, Nal(5, 0x51), ORVI_IPC_FRAME_I, 1);
  AppendAudio(1);
  ASSERT_EQ(0, orvi_ipc_webrtc_create_session(7, "sps"));
  // The session picks its first video from channel 1, the sub stream.
  ASSERT_TRUE(sdktest::WaitForLog("get first video, channel(1)", 10000));
  AppendAudio(2);
  Append(ORVI_IPC_CHANNEL_VIDEO_SUB, Nal(7, 0x51), ORVI_IPC_FRAME_I, 2);
  Append(ORVI_IPC_CHANNEL_VIDEO_SUB, Nal(1, 0x51), ORVI_IPC_FRAME_P, 3);
  AppendAudio(3);
  // Waits for at least one type 0 push and one type 1 push before looking at the order.
  ASSERT_TRUE(WaitUntil([] { return Count([](const Pushed& p) { return p.type == 0; }) >= 1; }, 10000));
  ASSERT_TRUE(WaitUntil([] { return Count([](const Pushed& p) { return p.type == 1; }) >= 1; }, 10000));
  std::lock_guard<std::mutex> guard(fake->lock);
  // The first push is the SPS as a key frame; the IDR before it never went.
  ASSERT_FALSE(fake->pushed.empty());
  // The first thing pushed is the type 7 frame, sent as type 2.
  EXPECT_EQ(2u, fake->pushed[0].type);
  EXPECT_EQ(7, fake->pushed[0].data[4] & 0x1F);
  for (const Pushed& p : fake->pushed) {
    EXPECT_EQ(7, p.handle);
    if (p.type != 0) {
      // No type 5 picture is ever pushed, neither the early one nor any other.
      EXPECT_NE(5, p.data[4] & 0x1F);
    }
    if (p.type == 0) {
      // 320 bytes of silent PCM: 160 mu-law codes of silence.
      EXPECT_EQ(std::vector<uint8_t>(160, 0xFF), p.data);
    }
  }
}

TEST_F(WebRtcTest, ResolutionMessageSwitchesToTheMainStreamAndIsAnswered) {
  Init();
  Append(ORVI_IPC_CHANNEL_VIDEO_SUB, Nal(7, 0x51), ORVI_IPC_FRAME_I, 1);
  Append(ORVI_IPC_CHANNEL_VIDEO_MAIN, Nal(7, 0x30), ORVI_IPC_FRAME_I, 1);
  ASSERT_EQ(0, orvi_ipc_webrtc_create_session(9, "res"));
  // Before the message, frames come from the sub stream.
  ASSERT_TRUE(WaitUntil([] { return Count([](const Pushed& p) { return p.data.back() == 0x51; }) >= 1; }, 10000));

  // Resolution 0 is the request under test; the reply swaps from and to and echoes the session,
  // moto_id and tid.
  std::string reply = Control(",\"sub_dev_id\":\"\"", "resolution", 0, "res");
  ASSERT_FALSE(reply.empty());
  cJSON* root = cJSON_Parse(reply.c_str());
  const cJSON* header = cJSON_GetObjectItem(root, "header");
  EXPECT_STREQ("dev-1", cJSON_GetObjectItem(header, "from")->valuestring);
  EXPECT_STREQ("app-7", cJSON_GetObjectItem(header, "to")->valuestring);
  EXPECT_STREQ("resolution", cJSON_GetObjectItem(header, "type")->valuestring);
  // The reply spells the key "sessionid", not the "sessionId" that was sent.
  EXPECT_STREQ("res", cJSON_GetObjectItem(header, "sessionid")->valuestring);
  EXPECT_STREQ("moto-1", cJSON_GetObjectItem(header, "moto_id")->valuestring);
  EXPECT_STREQ("t9", cJSON_GetObjectItem(header, "tid")->valuestring);
  EXPECT_EQ(0, cJSON_GetObjectItem(cJSON_GetObjectItem(root, "msg"), "resCode")->valueint);
  cJSON_Delete(root);
  {
    std::lock_guard<std::mutex> guard(fake->lock);
    EXPECT_EQ("moto-1", fake->published.back().moto_id);
    // The reply goes to the same moto_id with this protocol number.
    EXPECT_EQ(312u, fake->published.back().protocol);
  }
  WebRtcSlotView view;
  ASSERT_EQ(0, webrtc_slot_view(0, &view));
  EXPECT_EQ(0, view.resolution);
  // After the switch, frames with the main stream's marker reach the viewer.
  ASSERT_TRUE(WaitUntil([] { return Count([](const Pushed& p) { return p.data.back() == 0x30; }) >= 1; }, 10000));
}

TEST_F(WebRtcTest, OneSessionHoldsTheSpeakerAndHearsTalkBack) {
  Init();
  ASSERT_EQ(0, orvi_ipc_webrtc_create_session(20, "first"));
  // The first session takes the speaker, and its slot 0 shows up as the speaker channel.
  ASSERT_TRUE(WaitUntil([] { return webrtc_speaker_channel() == 0; }, 10000));
  ASSERT_EQ(0, orvi_ipc_webrtc_create_session(21, "second"));
  // While the speaker is held, the second session's start fails and is logged.
  ASSERT_TRUE(sdktest::WaitForLog("start failed", 10000));

  // A speaker request from a session not holding it gets -1; the holder gets 0; mic requests
  // succeed for a known session and fail for an unknown one.
  EXPECT_EQ(-1, ResCode(Control(",\"sub_dev_id\":\"\"", "speaker", 1, "second")));
  EXPECT_EQ(0, ResCode(Control(",\"sub_dev_id\":\"\"", "speaker", 1, "first")));
  EXPECT_EQ(0, ResCode(Control(",\"sub_dev_id\":\"\"", "mic", 1, "second")));
  EXPECT_EQ(-1, ResCode(Control(",\"sub_dev_id\":\"\"", "mic", 1, "nobody")));
  WebRtcSlotView view;
  ASSERT_EQ(0, webrtc_slot_view(1, &view));
  EXPECT_EQ(1, view.speaker);
  EXPECT_EQ(1, view.mic);

  {
    std::lock_guard<std::mutex> guard(fake->lock);
    // Only the speaker holder's queue is read, so the offer for 21 should stay queued.
    fake->talk[20].push_back(std::vector<uint8_t>(160, 0x7F));
    fake->talk[21].push_back(std::vector<uint8_t>(160, 0x11));  // not the speaker's: never read
  }
  ASSERT_TRUE(WaitUntil([] {
    std::lock_guard<std::mutex> guard(fake->lock);
    return !fake->heard.empty();
  }, 10000));
  {
    std::lock_guard<std::mutex> guard(fake->lock);
    ASSERT_EQ(1u, fake->heard.size());
    // The talk-back callback receives 2 as its session argument, with the audio typed as G.711
    // mu-law at 8000 Hz and the bytes unchanged.
    EXPECT_EQ(2, fake->heard[0].first);
    EXPECT_EQ(static_cast<uint32_t>(ORVI_IPC_CODEC_AUDIO_G711U), fake->heard[0].second.codec);
    EXPECT_EQ(8000u, fake->heard[0].second.sample_rate);
    EXPECT_EQ(std::vector<uint8_t>(160, 0x7F), fake->heard_bytes[0]);
    EXPECT_EQ(1u, fake->talk[21].size());
  }

  // "speaker" 0 hands it back; the second session may then take it.
  EXPECT_EQ(0, ResCode(Control(",\"sub_dev_id\":\"\"", "speaker", 0, "first")));
  // Releasing the speaker leaves no speaker channel (-1).
  EXPECT_EQ(-1, webrtc_speaker_channel());
  EXPECT_EQ(0, ResCode(Control(",\"sub_dev_id\":\"\"", "speaker", 1, "second")));
  // The second session's slot, 1, now holds the speaker.
  EXPECT_EQ(1, webrtc_speaker_channel());
  std::lock_guard<std::mutex> guard(fake->lock);
  int starts = 0, stops = 0;
  for (auto& e : fake->events) {
    starts += e.first == TRANSFER_EV_SPEAKER_START;
    stops += e.first == TRANSFER_EV_SPEAKER_STOP;
  }
  EXPECT_EQ(2, starts);
  EXPECT_EQ(1, stops);
}

TEST_F(WebRtcTest, IncompleteOrUnsafeControlMessagesGetNoReply) {
  Init();
  ASSERT_EQ(0, orvi_ipc_webrtc_create_session(30, "ctl"));
  // Every header field is required; a message short of one gets no reply.
  EXPECT_EQ("", Control("", "mic", 1, "ctl"));
  // sub_dev_id given as a number, not a string, also gets no reply.
  EXPECT_EQ("", Control(",\"sub_dev_id\":7", "mic", 1, "ctl"));
  // A null message and a message with no msg object both give -1.
  EXPECT_EQ(-1, orvi_ipc_webrtc_parse(nullptr));
  cJSON* no_msg = cJSON_Parse("{\"header\":{}}");
  EXPECT_EQ(-1, orvi_ipc_webrtc_parse(no_msg));
  cJSON_Delete(no_msg);
  // A quote in a field stays inside its value.
  std::string reply = Control(",\"sub_dev_id\":\"x\\\",\\\"to\\\":\\\"evil\"", "video", 1, "ctl");
  cJSON* root = cJSON_Parse(reply.c_str());
  ASSERT_NE(nullptr, root);
  // The reply escapes the quotes, so the whole text stays one value and the real "to" remains
  // app-7.
  EXPECT_STREQ("x\",\"to\":\"evil", cJSON_GetObjectItem(cJSON_GetObjectItem(root, "header"), "sub_dev_id")->valuestring);
  EXPECT_STREQ("app-7", cJSON_GetObjectItem(cJSON_GetObjectItem(root, "header"), "to")->valuestring);
  cJSON_Delete(root);
}

TEST_F(WebRtcTest, StartHookCanDeclineAndStopHookRuns) {
  Init();
  int value = 0;
  // Hooks are registered after the audio init, before any session is created.
  ASSERT_EQ(0, orvi_ipc_webrtc_init(&value, FStartHook, FStopHook));
  // The start hook will decline the next session, which then ends at once.
  fake->start_hook_result = 1;
  ASSERT_EQ(0, orvi_ipc_webrtc_create_session(40, "hook"));
  ASSERT_TRUE(WaitUntil([] { return AllEnded(1); }, 10000));
  EXPECT_TRUE(sdktest::LogHas("no need to start webrtc server!"));
  std::lock_guard<std::mutex> guard(fake->lock);
  // The stop hook runs once, and the declined session's handle is closed once.
  EXPECT_EQ(1, fake->stop_hooks);
  ASSERT_EQ(1u, fake->closed.size());
  EXPECT_EQ(40, fake->closed[0].first);
  orvi_ipc_skill_reset();
}

}  // namespace
