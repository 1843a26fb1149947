// One encoder of the simulated VENC, on FFmpeg's libavcodec: H.264 (libx264)
// and H.265 (libx265) at low latency, GOP as set, no B-frames, closed GOP,
// parameter sets before every IDR, one slice per picture; or JPEG (mjpeg).
// Each access unit comes out as the SoC gives it: 4-byte start codes, only
// parameter sets and slices, an H.265 IDR typed 19.
#pragma once

#include <stdint.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "SimFrame.h"

struct SimEncoderSettings {
  int codec = 0;  // 2 H.264, 3 H.265, 4 JPEG (the SoC's type values)
  int width = 0;  // held size
  int height = 0;
  int fps_num = 25, fps_den = 1;
  int gop = 50;
  int max_kbps = 0;  // 0: no limit
  int stat_seconds = 2;
  int min_qp = 0, max_qp = 0;  // 0: the encoder's own
  int jpeg_quality = 60;       // 1..100
};

struct SimAccessUnit {
  std::vector<uint8_t> data;
  uint64_t pts = 0;
  int nal_type = 0;  // H.264 5 / 1, H.265 19 / 1, JPEG 5
  bool key_by_time = false;  // a key frame because a GOP's time had passed (pictures were dropped)
};

class SimEncoder {
 public:
  // Null (with the reason) when the encoder cannot be opened.
  static std::unique_ptr<SimEncoder> Open(const SimEncoderSettings& settings, std::string* error);
  ~SimEncoder();
  SimEncoder(const SimEncoder&) = delete;
  SimEncoder& operator=(const SimEncoder&) = delete;

  // Encodes one picture (scaled first when its size differs); appends what comes out.
  bool Encode(const SimFrame& picture, bool force_idr, std::vector<SimAccessUnit>* out);
  void SetJpegQuality(int quality) { settings_.jpeg_quality = quality; }

 private:
  SimEncoder() = default;
  void Collect(std::vector<SimAccessUnit>* out);

  SimEncoderSettings settings_;
  struct AVCodecContext* context_ = nullptr;
  struct AVFrame* frame_ = nullptr;
  struct AVPacket* packet_ = nullptr;
  int64_t next_index_ = 0;
  std::map<int64_t, uint64_t> capture_times_;
  // The SoC encodes every picture of the sensor, so its GOP is also a span
  // of time. A loaded host drops pictures: once a GOP's time has passed since
  // the last key frame, the next picture is one, so key frames keep their
  // spacing in time and whoever waits for one waits as long as on the board.
  uint64_t gop_us_ = 0;          // 0: pictures only (JPEG)
  uint64_t last_key_pts_ = 0;    // capture time of the last key frame
  bool key_seen_ = false;
  bool key_by_time_ = false;     // the picture just sent was made a key frame by time
  int pictures_since_key_ = 0;
  SimScaler scaler_;
};

// Rewrites an Annex B access unit as the SoC gives it; the type of its picture
// slice goes to nal_type (0 when it has none). codec: 2 H.264, 3 H.265.
void SimRepackAccessUnit(int codec, const uint8_t* data, size_t length, std::vector<uint8_t>* out, int* nal_type);
