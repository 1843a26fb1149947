// An RTSP server on a free loopback port for the tests, with its sessions,
// the hooks it calls and a feeder that pushes the test video into a session.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "FrameFeeder.h"
#include "MediaFixture.h"
#include "rtsp/EventLoop.h"
#include "rtsp/G711ASource.h"
#include "rtsp/H264Source.h"
#include "rtsp/H265Source.h"
#include "rtsp/RtspServer.h"

namespace rtsp_test {

struct TalkbackRecord {
  uint8_t kind;
  std::string payload;
};

// The client counts a session reports. The log lives as long as the
// session's callback holds it, not on the test's stack: the server's thread
// may still report (a client that a failed assertion left connected goes
// when the test body ends) while the test has returned.
class ClientCountLog {
 public:
  static std::shared_ptr<ClientCountLog> Attach(const std::shared_ptr<rtsp::MediaSession>& session) {
    auto log = std::make_shared<ClientCountLog>();
    session->SetNotifyCallback([log](uint32_t, uint32_t count) { log->Add(count); });
    return log;
  }
  std::vector<uint32_t> Counts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return counts_;
  }

 private:
  void Add(uint32_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    counts_.push_back(count);
  }

  std::mutex mutex_;
  std::vector<uint32_t> counts_;
};

class TestServer {
 public:
  static constexpr const char* kRealm = "a3c1f8e2-5b7d-4e90-8f21-6d4c2b1a9e07";

  explicit TestServer(uint32_t threads = 1) : loop_(threads) {
    server_ = rtsp::RtspServer::CreateServer(&loop_);
    rtsp::RtspHooks hooks;
    hooks.request_key_frame = [this](uint32_t session_id) {
      key_requests_++;
      if (session_id != 0) requested_sessions_.fetch_or(1u << (session_id % 32));
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& feeder : feeders_) feeder->RequestKeyFrame();
    };
    hooks.talking_monitor = [this] { return talking_monitor_.load(); };
    hooks.talkback = [this](uint8_t kind, const uint8_t* payload, uint32_t size) {
      std::lock_guard<std::mutex> lock(mutex_);
      talkback_.push_back(
          TalkbackRecord{kind, std::string(reinterpret_cast<const char*>(payload), size)});
    };
    server_->SetHooks(hooks);
    server_->SetPublicSuffixes({"01/main", "01/sub"});
  }
  ~TestServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (auto& feeder : feeders_) feeder->Stop();
    }
    server_->Stop();
    server_.reset();
    loop_.Stop();
  }

  bool Start() { return server_->Start("0.0.0.0", 0); }
  uint16_t port() const { return server_->GetPort(); }
  rtsp::RtspServer& server() { return *server_; }
  rtsp::EventLoop& loop() { return loop_; }

  void UsePrivateCredentials(const std::string& password = "panel") {
    server_->SetPrivateCredentials(kRealm, "admin", password);
  }
  void UsePublicCredentials(const std::string& username, const std::string& password) {
    server_->SetPublicCredentials(kRealm, username, password);
  }

  // A session with a video track and, when asked, a G.711 A-law track.
  std::shared_ptr<rtsp::MediaSession> AddStream(const std::string& suffix,
                                                test_support::VideoCodec codec, bool audio) {
    auto session = rtsp::MediaSession::CreateSession(suffix);
    if (codec == test_support::VideoCodec::kH265) {
      session->AddSource(0, rtsp::H265Source::CreateNew(25));
    } else {
      session->AddSource(0, rtsp::H264Source::CreateNew(25));
    }
    if (audio) session->AddSource(1, rtsp::G711ASource::CreateNew());
    if (server_->AddSession(session) == 0) return nullptr;
    return session;
  }

  // Feeds the test video (and a tone when the session has audio) into a session.
  bool Feed(uint32_t session_id, test_support::VideoCodec codec) {
    auto units = test_support::LoadAccessUnits(codec);
    if (units.empty()) return false;
    auto server = server_;
    auto feeder = std::make_unique<test_support::FrameFeeder>(
        std::move(units),
        [server, session_id, codec](const std::string& nal, uint32_t timestamp) {
          server->PushFrame(session_id, 0, MakeFrame(nal, VideoFrameType(codec, nal), timestamp));
        },
        [server, session_id](const std::string& tone, uint32_t timestamp) {
          server->PushFrame(session_id, 1, MakeFrame(tone, rtsp::kFrameAudio, timestamp));
        });
    feeder->Start();
    std::lock_guard<std::mutex> lock(mutex_);
    feeders_.push_back(std::move(feeder));
    return true;
  }

  // Parameter sets and key pictures are labelled as the device's glue does.
  static uint8_t VideoFrameType(test_support::VideoCodec codec, const std::string& nal) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(nal.data());
    const uint32_t size = static_cast<uint32_t>(nal.size());
    const bool key = codec == test_support::VideoCodec::kH265 ? rtsp::H265Source::IsKeyNal(bytes, size)
                                                              : rtsp::H264Source::IsKeyNal(bytes, size);
    return key ? rtsp::kFrameVideoKey : rtsp::kFrameVideo;
  }

  static rtsp::RtspFrame MakeFrame(const std::string& bytes, uint8_t type, uint32_t timestamp) {
    return rtsp::CopyFrame(bytes.data(), static_cast<uint32_t>(bytes.size()), type, timestamp);
  }

  void SetTalkingMonitor(const char* dotted) {
    struct in_addr address = {};
    inet_pton(AF_INET, dotted, &address);
    talking_monitor_ = address.s_addr;
  }
  int KeyRequests() const { return key_requests_.load(); }
  // Bit (session id % 32) set for each session a key frame was asked for.
  uint32_t RequestedSessions() const { return requested_sessions_.load(); }
  std::vector<TalkbackRecord> Talkback() {
    std::lock_guard<std::mutex> lock(mutex_);
    return talkback_;
  }

 private:
  rtsp::EventLoop loop_;
  std::shared_ptr<rtsp::RtspServer> server_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<test_support::FrameFeeder>> feeders_;
  std::vector<TalkbackRecord> talkback_;
  std::atomic<uint32_t> talking_monitor_{0};
  std::atomic<int> key_requests_{0};
  std::atomic<uint32_t> requested_sessions_{0};
};

}  // namespace rtsp_test
