// Pushes a video file's pictures (and a G.711 tone) at 25 frames a second
// from a thread of its own, as the media pipeline would, until stopped. A
// key-frame request makes it go on from the next key picture.
#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MediaFixture.h"

namespace test_support {

class FrameFeeder {
 public:
  // nal: one NAL unit without start code; timestamp on the 90 kHz clock.
  using VideoSink = std::function<void(const std::string& nal, uint32_t timestamp)>;
  // 320 bytes of G.711 A-law; timestamp on the 8 kHz clock.
  using AudioSink = std::function<void(const std::string& frame, uint32_t timestamp)>;

  static constexpr auto kFrameInterval = std::chrono::milliseconds(40);

  FrameFeeder(std::vector<AccessUnit> units, VideoSink video, AudioSink audio = nullptr)
      : units_(std::move(units)), video_(std::move(video)), audio_(std::move(audio)) {}
  ~FrameFeeder() { Stop(); }

  void Start() {
    running_ = true;
    thread_ = std::thread([this] { Run(); });
  }
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  void RequestKeyFrame() { key_requests_++; }
  uint32_t KeyFrameRequests() const { return key_requests_.load(); }
  uint32_t PicturesSent() const { return pictures_.load(); }

 private:
  void Run() {
    size_t index = 0;
    uint32_t video_time = 90000, audio_time = 8000;
    uint32_t seen_requests = 0;
    auto next = std::chrono::steady_clock::now();
    std::string tone(320, '\xd5');
    for (size_t i = 0; i < tone.size(); i += 8) tone[i] = '\x55';
    while (!units_.empty()) {
      uint32_t requests = key_requests_.load();
      if (requests != seen_requests) {
        seen_requests = requests;
        while (!units_[index].key) index = (index + 1) % units_.size();
      }
      for (const std::string& nal : units_[index].nals) video_(nal, video_time);
      if (audio_) audio_(tone, audio_time);
      ++pictures_;
      index = (index + 1) % units_.size();
      video_time += 3600;
      audio_time += 320;
      next += kFrameInterval;
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return !running_; })) return;
    }
  }

  std::vector<AccessUnit> units_;
  VideoSink video_;
  AudioSink audio_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool running_ = false;
  std::atomic<uint32_t> key_requests_{0};
  std::atomic<uint32_t> pictures_{0};
};

}  // namespace test_support
