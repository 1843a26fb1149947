// The cloud streamer: its wire formats in tables, and the streaming thread
// against the gateway twin (tests/cloud/gateway_twin.py, written from the
// formats alone) on loopback: the mutual check, frames whose signatures
// verify and whose payloads openssl decrypts to the ring buffer's frames,
// talk-back audio from the gateway, the misbehaviour table and the stops.
#include "orvi_ipc_sdk/streamer/streamer.h"

#include <gtest/gtest.h>
#include <mbedtls/md.h>

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ProgramRunner.h"
#include "WaitUntil.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_ipc_sdk/encryptor/encryptor.h"
#include "orvi_ipc_sdk/ring_buffer/ring_buffer.h"
#include "orvi_ipc_sdk/streamer/streamer_wire.h"
#include "sdk_test_env.h"
#include "sdk_test_hex.h"

namespace fs = std::filesystem;

// The moto bus is played in this binary (its registration in
// orvi_ipc_sdk_test.cpp): what the streamer answers to moto servers is kept.
namespace {
std::mutex replies_lock;
std::vector<std::pair<std::string, std::string>> replies;  // moto id, text (protocol 312 only)

std::vector<std::pair<std::string, std::string>> Replies() {
  std::lock_guard<std::mutex> guard(replies_lock);
  return replies;
}
}  // namespace

int MotoPublishMqttMsg(const char* moto_id, uint32_t protocol, const char* text) {
  if (moto_id == nullptr || text == nullptr || protocol != 312) return -2;
  std::lock_guard<std::mutex> guard(replies_lock);
  replies.emplace_back(moto_id, text);
  return 0;
}

namespace {

const char kDevId[] = "6c0f1e2d3c4b5a69788796a5";
const char kLocalKey[] = "k3y0f7h3d00rl0c4";
const char kMediaKey[] = "m3d14k3y0123abcd";
const char kUser[] = "gw-user";
const char kPassword[] = "gw-secret-pass";
const char kSession[] = "0123456789abcdef0123456789abcdef";

using sdktest::Hex;

// ---- wire formats ----

TEST(StreamerWire, HeaderAndSubHeadersAreBigEndianAtTheirOffsets) {
  uint8_t frame[TSTREAM_HEADER_LEN + TSTREAM_VIDEO_SUB_LEN] = {};
  const uint8_t iv[16] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  tstream_put_header(frame, 1, 0x01020304, iv);
  TStreamVideoSub v{4, 7, 1, 2, 1280, 720, 25, 0x0000018c00000001ull, 0x1122334455667788ull};
  tstream_put_video_sub(frame + TSTREAM_HEADER_LEN, &v);
  EXPECT_EQ("00000001" "00000001" "01020304" + Hex(iv, 16) +
                "00000004" "00000007" "00000001" "00000002" "00000500" "000002d0" "00000019"
                "0000018c00000001" "1122334455667788",
            Hex(frame, sizeof(frame)));
  TStreamHeader h;
  tstream_get_header(frame, &h);
  EXPECT_EQ(1u, h.version);
  EXPECT_EQ(1u, h.type);
  EXPECT_EQ(0x01020304u, h.length);
  EXPECT_EQ(0, memcmp(iv, h.iv, 16));

  uint8_t audio[TSTREAM_AUDIO_SUB_LEN];
  TStreamAudioSub a{1, 9, 16, 8000, 101, 5, 6};
  tstream_put_audio_sub(audio, &a);
  EXPECT_EQ("00000001" "00000009" "00000010" "00001f40" "00000065" "00000000" "0000000000000005"
            "0000000000000006",
            Hex(audio, sizeof(audio)));
  TStreamAudioSub back{};
  tstream_get_audio_sub(audio, &back);
  EXPECT_EQ(8000u, back.sample_rate);
  EXPECT_EQ(101u, back.codec);
  EXPECT_EQ(5u, back.timestamp);

  uint8_t cmd[TSTREAM_CMD_SUB_LEN];
  tstream_put_cmd_sub(cmd, 2, kSession);
  char session[33];
  EXPECT_EQ(2u, tstream_get_cmd_sub(cmd, session));
  EXPECT_STREQ(kSession, session);
}

TEST(StreamerWire, SignaturesAreHmacSha256) {
  // Reference values from mbedtls's one-shot HMAC over the joined input.
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  std::vector<uint8_t> head(64), tail(16);
  for (size_t i = 0; i < head.size(); ++i) head[i] = static_cast<uint8_t>(i * 3);
  for (size_t i = 0; i < tail.size(); ++i) tail[i] = static_cast<uint8_t>(200 + i);
  std::vector<uint8_t> joined = head;
  joined.insert(joined.end(), tail.begin(), tail.end());
  uint8_t want[32], got[32];
  mbedtls_md_hmac(info, reinterpret_cast<const uint8_t*>(kLocalKey), 16, joined.data(), joined.size(), want);
  ASSERT_EQ(0, tstream_frame_sign(kLocalKey, head.data(), head.size(), tail.data(), got));
  EXPECT_EQ(Hex(want, 32), Hex(got, 32));

  // RFC 4231 case 2.
  char hex[65];
  ASSERT_EQ(0, tstream_hmac_hex("Jefe", "what do ya want for nothing?", hex));
  EXPECT_STREQ("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843", hex);

  char text[256];
  EXPECT_GT(tstream_server_sign_text(text, sizeof(text), "u", "s", "d", "r"), 0);
  EXPECT_STREQ("u:s:d:r", text);
  EXPECT_GT(tstream_device_sign_text(text, sizeof(text), "u", "s", "d", "g", "q"), 0);
  EXPECT_STREQ("u:s:d:g:q", text);
  EXPECT_EQ(-1, tstream_server_sign_text(text, 4, "user", "s", "d", "r"));
}

TEST(StreamerWire, GatewayAuthorizationTexts) {
  struct Case {
    const char* text;
    int ret;
    const char* sign;
    const char* random;
  } cases[] = {
      {"signature=abc,random=xyz", 0, "abc", "xyz"},
      {"s=1,r=2", 0, "1", "2"},
      {"signature=abc", -1, "", ""},
      {"signature=abc,random=", -1, "", ""},
      {"signature=,random=x", -1, "", ""},
      {"signatureabc,random=x", -1, "", ""},
      {"a=1,b=2,c=3", -1, "", ""},
      {"", -1, "", ""},
  };
  for (const Case& c : cases) {
    char sign[65], random[65];
    EXPECT_EQ(c.ret, tstream_parse_authorization(c.text, sign, random)) << c.text;
    if (c.ret == 0) {
      EXPECT_STREQ(c.sign, sign);
      EXPECT_STREQ(c.random, random);
    }
  }
  std::string long_random = "s=1,r=" + std::string(65, 'a');
  char sign[65], random[65];
  EXPECT_EQ(-1, tstream_parse_authorization(long_random.c_str(), sign, random));
  EXPECT_EQ(0, tstream_parse_authorization(("s=1,r=" + std::string(64, 'a')).c_str(), sign, random));
}

// ---- the streaming thread against the gateway twin ----

int Identity(char dev_id[26], char local_key[17]) {
  snprintf(dev_id, 26, "%s", kDevId);
  snprintf(local_key, 17, "%s", kLocalKey);
  return 0;
}
int Ready() { return 1; }

std::mutex heard_lock;
std::vector<uint8_t> heard;  // talk-back bytes handed to the device
std::vector<TransferAudioFrame> heard_frames;
std::vector<int> events;

void AudioCb(int, const TransferAudioFrame* frame) {
  std::lock_guard<std::mutex> guard(heard_lock);
  heard.insert(heard.end(), frame->data, frame->data + frame->size);
  heard_frames.push_back(*frame);
}

int EventCb(int event, void*) {
  std::lock_guard<std::mutex> guard(heard_lock);
  events.push_back(event);
  return 0;
}

// A frame numbered n: its bytes tell its channel and number.
std::vector<uint8_t> Frame(int channel, uint32_t n, uint32_t size) {
  std::vector<uint8_t> data(size);
  for (uint32_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(channel * 31 + n * 7 + i);
  return data;
}

class StreamerTwin : public ::testing::Test {
 protected:
  void SetUp() override {
    sdktest::EnsureBase();
    sdktest::ClearLog();
    char tmpl[] = "/tmp/streamer.XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    fs::create_directories(dir_ + "/out");
    const uint8_t db_key[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    ASSERT_EQ(0, ws_db_init((dir_ + "/").c_str(), db_key, 16));
    ASSERT_EQ(0, kvs_write(ENCRYPTOR_KV_KEY, reinterpret_cast<const uint8_t*>(kMediaKey), 17));
    ResetEncryptorInstance();
    orvi_ipc_ring_buffer_release_all();
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(0, 512, 25, 2, nullptr));
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(1, 256, 25, 2, nullptr));
    ASSERT_EQ(0, orvi_ipc_ring_buffer_init(9, 128, 25, 2, nullptr));
    {
      std::lock_guard<std::mutex> guard(heard_lock);
      heard.clear();
      heard_frames.clear();
      events.clear();
    }
    {
      std::lock_guard<std::mutex> guard(replies_lock);
      replies.clear();
    }
    StartStreamer();
  }

  // A new streamer with the test's identity, media and callbacks.
  void StartStreamer() {
    tstreamer_release();
    TStreamer* streamer = GetTStreamerInstance();
    ASSERT_NE(nullptr, streamer);
    TStreamerEnv env{Identity, Ready};
    tstreamer_set_env(&env);
    MediaInfo media{};
    media.channel_enable[0] = media.channel_enable[1] = media.channel_enable[9] = 1;
    media.video_codec[0] = 2;
    media.video_width[0] = 1280;
    media.video_height[0] = 720;
    media.video_fps[0] = 25;
    media.video_codec[1] = 2;
    media.video_width[1] = 640;
    media.video_height[1] = 360;
    media.audio_codec[9] = 101;
    media.audio_sample[9] = 8000;
    media.audio_databits[9] = 16;
    streamer->SetMediaSetting(&media);
    streamer->RegisterCallBack(EventCb, AudioCb);
  }

  void TearDown() override {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    twin_.reset();
    tstreamer_release();
    tstreamer_set_retry_waits(TSTREAMER_RETRY_FIRST_MS, TSTREAMER_RETRY_MAX_MS);
    orvi_ipc_ring_buffer_release_all();
    ResetEncryptorInstance();
    kvs_uninit();
    fs::remove_all(dir_);
  }

  // Starts the twin; its port once it listens.
  int StartTwin(const std::string& behaviours, const std::string& talk = "") {
    // Debian's interpreter: a "python3" earlier on PATH may be a slow-starting wrapper.
    std::string python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::vector<std::string> argv = {python, std::string(DOORPANEL_SOURCE_DIR) + "/tests/cloud/gateway_twin.py",
                                     "--events", dir_ + "/events", "--out", dir_ + "/out", "--local-key",
                                     kLocalKey, "--media-key", kMediaKey, "--user", kUser, "--password", kPassword,
                                     "--session", kSession, "--behaviours", behaviours};
    if (!talk.empty()) {
      argv.push_back("--talk");
      argv.push_back(talk);
    }
    twin_ = std::make_unique<test_support::Program>();
    if (!twin_->Start(argv)) return -1;
    int port = -1;
    WaitUntil([&] {
      for (const std::string& line : Events()) {
        size_t at = line.find("\"port\": ");
        if (line.find("listening") != std::string::npos && at != std::string::npos) {
          port = atoi(line.c_str() + at + 8);
          return true;
        }
      }
      return false;
    }, 30000);
    return port;
  }

  std::vector<std::string> Events() {
    std::ifstream in(dir_ + "/events");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  // When the twin accepted each connection, on the monotonic clock (ms).
  std::vector<double> ConnectTimes() {
    std::vector<double> times;
    for (const std::string& line : Events()) {
      size_t at = line.find("\"t\": ");
      if (line.find("\"connected\"") != std::string::npos && at != std::string::npos) {
        times.push_back(strtod(line.c_str() + at + 5, nullptr) * 1000);
      }
    }
    return times;
  }

  int Count(const std::string& a, const std::string& b = "") {
    int n = 0;
    for (const std::string& line : Events()) {
      if (line.find(a) != std::string::npos && line.find(b) != std::string::npos) ++n;
    }
    return n;
  }

  // Frames into the ring buffer at about 25 per second per channel until the test ends.
  void StartWriter() {
    writer_ = std::thread([this] {
      for (uint32_t n = 0; !stop_; ++n) {
        auto main = Frame(0, n, 3000 + n % 50);
        orvi_ipc_ring_buffer_append_data(0, main.data(), static_cast<uint32_t>(main.size()), n % 10 == 0 ? 1 : 0, n);
        auto sub = Frame(1, n, 1000 + n % 30);
        orvi_ipc_ring_buffer_append_data(1, sub.data(), static_cast<uint32_t>(sub.size()), n % 10 == 0 ? 1 : 0, n);
        auto audio = Frame(9, n, 320);
        orvi_ipc_ring_buffer_append_data(9, audio.data(), 320, 3, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
      }
    });
  }

  TStreamerRequest Request(int port, uint32_t stream_type = 3) {
    TStreamerRequest r{};
    snprintf(r.host, sizeof(r.host), "127.0.0.1");
    r.port = port;
    snprintf(r.user, sizeof(r.user), "%s", kUser);
    snprintf(r.password, sizeof(r.password), "%s", kPassword);
    snprintf(r.session_id, sizeof(r.session_id), "%s", kSession);
    r.stream_type = stream_type;
    return r;
  }

  std::string dir_;
  std::unique_ptr<test_support::Program> twin_;
  std::thread writer_;
  std::atomic<bool> stop_{false};
};

TEST_F(StreamerTwin, AuthenticatesStreamsSignedFramesAndPlaysTheGatewaysAudio) {
  std::vector<uint8_t> talk(320 * 12);
  for (size_t i = 0; i < talk.size(); ++i) talk[i] = static_cast<uint8_t>(i * 13 + 5);
  std::ofstream(dir_ + "/talk.ul", std::ios::binary).write(reinterpret_cast<const char*>(talk.data()), talk.size());
  int port = StartTwin("good", dir_ + "/talk.ul");
  ASSERT_GT(port, 0);
  StartWriter();
  // The request as the moto bus hands it over: audio, the main stream and
  // the third stream, which this device does not have.
  std::string text = "{\"header\":{\"type\":\"start\",\"moto_id\":\"moto-7\"},\"msg\":{\"host\":\"127.0.0.1\",\"port\":" +
                     std::to_string(port) + ",\"username\":\"" + kUser + "\",\"password\":\"" + kPassword +
                     "\",\"sessionId\":\"" + kSession + "\",\"streamType\":11}}";
  cJSON* root = cJSON_Parse(text.c_str());
  ASSERT_EQ(0, ProcessMqttMessage(root));
  cJSON_Delete(root);
  // The moto server hears at once that the request was taken.
  std::string taken = std::string(R"({"header":{"from":")") + kDevId +
                      R"(","to":"","type":"start","sessionid":")" + kSession +
                      R"(","sub_dev_id":"","moto_id":"moto-7","tid":""},"msg":{"mode":"wg","resCode":0}})";
  EXPECT_EQ((std::vector<std::pair<std::string, std::string>>{{"moto-7", taken}}), Replies());

  ASSERT_TRUE(WaitUntil([&] { return Count("\"bit\": 2", "plain") >= 20 && Count("\"bit\": 1", "plain") >= 20; },
                        20000))
      << Count("frame");
  std::vector<std::string> lines = Events();
  // Command 0: the device id and 32 fresh hexadecimal characters; command 2
  // verified by the twin.
  bool hello = false;
  for (const std::string& line : lines) {
    if (line.find("\"hello\"") == std::string::npos) continue;
    hello = true;
    EXPECT_NE(std::string::npos, line.find(std::string("\"devId\": \"") + kDevId + "\"")) << line;
    size_t at = line.find("\"random\": \"");
    ASSERT_NE(std::string::npos, at);
    std::string random = line.substr(at + 11, 32);
    EXPECT_EQ(std::string::npos, random.find_first_not_of("0123456789abcdef")) << line;
    EXPECT_EQ('"', line[at + 11 + 32]) << line;
    EXPECT_NE(std::string::npos, line.find("\"cmd\": 0")) << line;
    EXPECT_NE(std::string::npos, line.find(std::string("\"session\": \"") + kSession)) << line;
  }
  EXPECT_TRUE(hello);
  EXPECT_TRUE(sdktest::LogHas("stream type 8 has no channel, dropped"));
  EXPECT_EQ(1, Count("device_auth", "\"verified\": true"));
  EXPECT_EQ(1, Count("device_auth", "\"cmd\": 2"));
  // Video frames carry the main stream's description; the first is an I-frame.
  EXPECT_GE(Count("\"bit\": 2", "\"width\": 1280, \"height\": 720, \"fps\": 25"), 20);
  EXPECT_EQ(0, Count("\"bit\": 4"));
  EXPECT_GE(Count("\"bit\": 1", "\"databits\": 16, \"rate\": 8000, \"codec\": 101"), 20);
  EXPECT_EQ(1, Count("\"bit\": 2, \"seq\": 1,", "\"frame_type\": 1"));
  // What openssl decrypted is a frame of the channel, byte for byte.
  int checked = 0;
  for (const auto& entry : fs::directory_iterator(dir_ + "/out")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int channel = entry.path().filename().string()[0] == '2' ? 0 : 9;
    ASSERT_GE(data.size(), 2u);
    // The frame's number from its first byte and the step between bytes.
    uint8_t first = data[0];
    uint32_t n = 0;
    while (static_cast<uint8_t>(channel * 31 + n * 7) != first && n < 256) ++n;
    bool found = false;
    for (uint32_t k = n; k < 4096 && !found; k += 256) {
      found = data == Frame(channel, k, static_cast<uint32_t>(data.size()));
    }
    EXPECT_TRUE(found) << entry.path();
    ++checked;
  }
  EXPECT_GE(checked, 40);
  // The gateway's talk-back reaches the device with the codec it named, and
  // the speaker was switched on for it.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(heard_lock);
    return heard.size() >= talk.size();
  }, 10000));
  {
    std::lock_guard<std::mutex> guard(heard_lock);
    EXPECT_EQ(talk, heard);
    EXPECT_EQ(105u, heard_frames[0].codec);
    EXPECT_EQ(8000u, heard_frames[0].sample_rate);
    EXPECT_EQ((std::vector<int>{100, 16}), events);
  }
  // Neither the password nor the keys reach the log.
  for (const std::string& line : sdktest::LogLines()) {
    EXPECT_EQ(std::string::npos, line.find(kPassword)) << line;
    EXPECT_EQ(std::string::npos, line.find(kLocalKey)) << line;
    EXPECT_EQ(std::string::npos, line.find(kMediaKey)) << line;
  }
}

// Each misbehaviour ends the connection; a broken stream reconnects while the
// request stands, a failed check ends the session.
TEST_F(StreamerTwin, GatewayMisbehaviourEndsTheConnectionWithoutHarm) {
  struct Case {
    const char* behaviour;
    bool reconnects;
    const char* log;
  } cases[] = {
      {"unknowncmd", true, "unknow cmd ID: 9"},
      {"type2", true, "receive unknown frame type 2"},
      {"bigframe", true, "frame len error!!!! 100000"},
      // Broken JSON is logged by its length and error position, never its
      // text: the secret member's escaped name cannot slip past the masking.
      {"badjson", true, "json parse fail. Rev:<"},
      {"badsign", false, "sign not match"},
      {"401", false, "auth 401 fail"},
  };
  StartWriter();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.behaviour);
    sdktest::ClearLog();
    fs::remove(dir_ + "/events");
    int port = StartTwin(std::string(c.behaviour) + ",good");
    ASSERT_GT(port, 0);
    TStreamerRequest request = Request(port);
    ASSERT_EQ(0, tstreamer_request(&request));
    ASSERT_TRUE(sdktest::WaitForLog(c.log, 15000));
    EXPECT_FALSE(sdktest::LogHas("gw-secret-7731"));
    ASSERT_TRUE(WaitUntil([&] { return Count("\"closed\"", "\"n\": 0") == 1; }, 10000));
    if (c.reconnects) {
      // The second connection authenticates and streams.
      EXPECT_TRUE(WaitUntil([&] { return Count("\"frame\"", "\"n\": 1") >= 5; }, 15000));
    } else {
      EXPECT_TRUE(WaitUntil([&] {
        TStreamerView view;
        tstreamer_view(&view);
        return view.state == 0;
      }, 5000));
      EXPECT_EQ(1, Count("\"connected\""));
    }
    tstreamer_stop_session(kSession);
    ASSERT_TRUE(WaitUntil([&] {
      TStreamerView view;
      tstreamer_view(&view);
      return view.state == 0;
    }, 5000));
    twin_.reset();
  }
}

TEST_F(StreamerTwin, OnlyAStopOfTheCurrentSessionStopsIt) {
  int port = StartTwin("good");
  ASSERT_GT(port, 0);
  StartWriter();
  TStreamerRequest request = Request(port, 4);
  ASSERT_EQ(0, tstreamer_request(&request));
  ASSERT_TRUE(WaitUntil([&] { return Count("\"bit\": 4") >= 5; }, 15000));
  EXPECT_EQ(-938, GetTStreamerInstance()->StartStreaming());

  cJSON* other = cJSON_Parse("{\"header\":{\"type\":\"stop\"},\"msg\":{\"sessionId\":\"ffffffffffffffffffffffffffffffff\"}}");
  EXPECT_EQ(0, ProcessMqttMessage(other));
  cJSON_Delete(other);
  EXPECT_TRUE(sdktest::LogHas("receive invalid stop, ignore"));
  int before = Count("\"bit\": 4");
  EXPECT_TRUE(WaitUntil([&] { return Count("\"bit\": 4") >= before + 5; }, 10000));

  std::string text = std::string("{\"header\":{\"type\":\"stop\"},\"msg\":{\"sessionId\":\"") + kSession + "\"}}";
  cJSON* mine = cJSON_Parse(text.c_str());
  EXPECT_EQ(0, ProcessMqttMessage(mine));
  cJSON_Delete(mine);
  EXPECT_TRUE(WaitUntil([&] { return Count("\"closed\"") == 1; }, 10000));
  TStreamerView view;
  tstreamer_view(&view);
  EXPECT_EQ(0, view.state);
  EXPECT_EQ(1u, view.connects);
  {
    std::lock_guard<std::mutex> guard(heard_lock);
    EXPECT_EQ((std::vector<int>{100, 17, 101}), events);
  }
  EXPECT_EQ(0, GetTStreamerInstance()->StartStreaming());
}

TEST_F(StreamerTwin, WithoutAMediaKeyNothingIsStreamed) {
  // The request names another key; no cloud answers the fetch, so the
  // stored key is dropped and no frame goes out under an empty one.
  int port = StartTwin("good");
  ASSERT_GT(port, 0);
  TStreamerRequest request = Request(port);
  snprintf(request.enc_key_md5, sizeof(request.enc_key_md5), "%s", std::string(32, '0').c_str());
  ASSERT_EQ(0, tstreamer_request(&request));
  ASSERT_TRUE(sdktest::WaitForLog("no media key, streaming not started", 15000));
  // The line comes just before the streamer goes back to idle.
  TStreamerView view;
  EXPECT_TRUE(WaitUntil([&view] {
    tstreamer_view(&view);
    return view.state == 0;
  }, 5000));
  EXPECT_EQ(0u, view.connects);
  EXPECT_EQ(0, Count("\"connected\""));
}

TEST_F(StreamerTwin, MalformedRequestsAreRefused) {
  struct Case {
    const char* json;
    int ret;
  } cases[] = {
      {"{}", -2},
      {"{\"header\":{}}", -2},
      {"{\"header\":{},\"msg\":{\"host\":\"h\",\"port\":1,\"username\":\"u\",\"password\":\"p\",\"streamType\":3}}", -2},
      {"{\"header\":{},\"msg\":{\"host\":\"h\",\"port\":\"1\",\"username\":\"u\",\"password\":\"p\",\"streamType\":3,"
       "\"sessionId\":\"s\"}}",
       -2},
      {"{\"header\":{},\"msg\":{\"host\":\"h\",\"port\":1,\"username\":\"u\",\"password\":\"p\",\"streamType\":3,"
       "\"sessionId\":\"0123456789abcdef0123456789abcdef0\"}}",
       -2},
  };
  for (const Case& c : cases) {
    cJSON* root = cJSON_Parse(c.json);
    EXPECT_EQ(c.ret, ProcessMqttMessage(root)) << c.json;
    cJSON_Delete(root);
  }
  EXPECT_EQ(-2, ProcessMqttMessage(nullptr));
  // Paused, requests are not taken.
  GetTStreamerInstance()->PauseStreaming();
  cJSON* root = cJSON_Parse(cases[0].json);
  EXPECT_EQ(0, ProcessMqttMessage(root));
  cJSON_Delete(root);
  GetTStreamerInstance()->ResumeStreaming();
}

// Every message that names a moto server is answered there with the result
// of its handling; one that names none is not answered.
TEST_F(StreamerTwin, TheMotoServerHearsTheResultOfEachMessage) {
  struct Case {
    const char* json;
    bool paused;
    int ret;
    const char* reply;  // the text published to moto id "m1", or null for none
  } cases[] = {
      {R"({"header":{"moto_id":"m1","from":"wg-1","to":"door-1","type":"start","tid":"t7"},"msg":{"host":"h"}})",
       false, -2,
       R"({"header":{"from":"door-1","to":"wg-1","type":"start","sessionid":"","sub_dev_id":"","moto_id":"m1",)"
       R"("tid":"t7"},"msg":{"mode":"wg","resCode":-2}})"},
      {R"({"header":{"moto_id":"m1","type":"stop","sessionId":"ffffffffffffffffffffffffffffffff"},"msg":{}})",
       false, 0,
       R"({"header":{"from":"6c0f1e2d3c4b5a69788796a5","to":"","type":"stop",)"
       R"("sessionid":"ffffffffffffffffffffffffffffffff","sub_dev_id":"","moto_id":"m1","tid":""},)"
       R"("msg":{"mode":"wg","resCode":-1}})"},
      {R"({"header":{"moto_id":"m1","type":"start"},"msg":{"sessionId":"s1"}})", true, 0,
       R"({"header":{"from":"6c0f1e2d3c4b5a69788796a5","to":"","type":"start","sessionid":"s1","sub_dev_id":"",)"
       R"("moto_id":"m1","tid":""},"msg":{"mode":"wg","resCode":-3}})"},
      {R"({"header":{"type":"start"},"msg":{"host":"h"}})", false, -2, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    {
      std::lock_guard<std::mutex> guard(replies_lock);
      replies.clear();
    }
    if (c.paused) GetTStreamerInstance()->PauseStreaming();
    cJSON* root = cJSON_Parse(c.json);
    EXPECT_EQ(c.ret, ProcessMqttMessage(root));
    cJSON_Delete(root);
    GetTStreamerInstance()->ResumeStreaming();
    auto seen = Replies();
    if (c.reply == nullptr) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(1u, seen.size());
      EXPECT_EQ("m1", seen[0].first);
      EXPECT_EQ(c.reply, seen[0].second);
    }
  }
}

// ---- reconnects to a gateway that keeps failing ----

// The pauses the streamer announced before its reconnects, in order.
std::vector<uint32_t> ReconnectWaits() {
  std::vector<uint32_t> waits;
  for (const std::string& line : sdktest::LogLines()) {
    size_t at = line.find("reconnect in ");
    if (at != std::string::npos) waits.push_back(static_cast<uint32_t>(strtoul(line.c_str() + at + 13, nullptr, 10)));
  }
  return waits;
}

int State() {
  TStreamerView view;
  tstreamer_view(&view);
  return view.state;
}

// A gateway that accepts each connection and drops it at once: every failure
// in a row doubles the pause before the next connect, up to the bound, and
// the door really waits that long between its connects.
TEST_F(StreamerTwin, AGatewayThatDropsEveryConnectionIsTriedLessAndLessOften) {
  tstreamer_set_retry_waits(20, 160);
  int port = StartTwin("drop");
  ASSERT_GT(port, 0);
  TStreamerRequest request = Request(port);
  ASSERT_EQ(0, tstreamer_request(&request));
  ASSERT_TRUE(WaitUntil([] { return ReconnectWaits().size() >= 7; }, 20000)) << ReconnectWaits().size();
  ASSERT_EQ(0, tstreamer_stop_session(kSession));
  ASSERT_TRUE(WaitUntil([] { return State() == 0; }, 5000));
  std::vector<uint32_t> waits = ReconnectWaits();
  std::vector<double> connects = ConnectTimes();
  EXPECT_EQ((std::vector<uint32_t>{20, 40, 80, 160, 160, 160, 160}),
            std::vector<uint32_t>(waits.begin(), waits.begin() + 7));
  EXPECT_TRUE(sdktest::LogHas("reconnect in 160 ms (failure 7 in a row)"));
  // One pause after each failed connection (the stop may end the last one,
  // or come before its failure is seen), none after the stop.
  ASSERT_GE(connects.size(), 7u);
  EXPECT_LE(waits.size(), connects.size());
  EXPECT_GE(waits.size() + 1, connects.size());
  for (size_t k = 0; k + 1 < connects.size(); ++k) {
    EXPECT_GE(connects[k + 1] - connects[k], waits[k]) << "connect " << k + 1;
  }
  EXPECT_EQ(0, Count("\"hello\""));
}

// The count of failures starts again after an authenticated session and
// after a new request (here one that comes while a connection waits for the
// gateway's proof, which is not a failure).
TEST_F(StreamerTwin, AnAuthenticatedSessionOrANewRequestStartsThePausesAgain) {
  tstreamer_set_retry_waits(20, 160);
  StartWriter();
  int port = StartTwin("drop,drop,drop,brief,drop,drop,drop,silent,drop");
  ASSERT_GT(port, 0);
  TStreamerRequest request = Request(port);
  ASSERT_EQ(0, tstreamer_request(&request));
  ASSERT_TRUE(WaitUntil([&] { return Count("\"hello\"", "\"n\": 7") == 1; }, 20000));
  EXPECT_EQ((std::vector<uint32_t>{20, 40, 80, 20, 40, 80, 160}), ReconnectWaits());
  EXPECT_EQ(1, Count("device_auth", "\"verified\": true"));
  EXPECT_EQ(3, Count("\"frame\"", "\"n\": 3"));
  ASSERT_EQ(0, tstreamer_request(&request));
  ASSERT_TRUE(WaitUntil([] { return ReconnectWaits().size() >= 9; }, 20000));
  std::vector<uint32_t> waits = ReconnectWaits();
  EXPECT_EQ((std::vector<uint32_t>{20, 40}), std::vector<uint32_t>(waits.begin() + 7, waits.begin() + 9));
  TStreamerView view;
  tstreamer_view(&view);
  EXPECT_EQ(1u, view.auth_done);
}

// A long pause before a reconnect ends at once for a stop, a new request, a
// pause or the end of the streamer (each case on a streamer of its own).
TEST_F(StreamerTwin, APauseBeforeAReconnectEndsAtOnceWhenAskedTo) {
  tstreamer_set_retry_waits(600000, 600000);
  int port = StartTwin("drop");
  ASSERT_GT(port, 0);
  enum Action { kStop, kRequest, kPause, kRelease };
  for (Action action : {kStop, kRequest, kPause, kRelease}) {
    SCOPED_TRACE(action);
    StartStreamer();
    sdktest::ClearLog();
    int before = Count("\"connected\"");
    TStreamerRequest request = Request(port);
    ASSERT_EQ(0, tstreamer_request(&request));
    ASSERT_TRUE(WaitUntil(
        [] {
          TStreamerView view;
          tstreamer_view(&view);
          return view.waiting == 1;
        },
        10000));
    EXPECT_TRUE(sdktest::LogHas("reconnect in 600000 ms (failure 1 in a row)"));
    EXPECT_EQ(2, State());
    EXPECT_EQ(before + 1, Count("\"connected\""));
    auto start = std::chrono::steady_clock::now();
    switch (action) {
      case kStop:
        ASSERT_EQ(0, tstreamer_stop_session(kSession));
        EXPECT_TRUE(WaitUntil([] { return State() == 0; }, 10000));
        break;
      case kRequest:
        ASSERT_EQ(0, tstreamer_request(&request));
        EXPECT_TRUE(WaitUntil([&] { return Count("\"connected\"") == before + 2; }, 10000));
        ASSERT_EQ(0, tstreamer_stop_session(kSession));
        EXPECT_TRUE(WaitUntil([] { return State() == 0; }, 10000));
        break;
      case kPause:
        GetTStreamerInstance()->PauseStreaming();
        EXPECT_TRUE(WaitUntil([] { return State() == 0; }, 10000));
        GetTStreamerInstance()->ResumeStreaming();
        break;
      case kRelease:
        tstreamer_release();
        break;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(ScaledTestMs(10000)));
  }
}

}  // namespace
