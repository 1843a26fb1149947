// Encoders of the simulated VENC.
#include "SimEncoder.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

namespace {
// The SoC's codec type values, as SimEncoderSettings.codec carries them; Open turns any other
// value into an error.
constexpr int kH264 = 2, kH265 = 3, kJpeg = 4;

// An H.264 NAL header keeps its type in the low five bits, an H.265 header in the six bits after
// the forbidden bit: H.264 0x65 gives 5 (IDR), H.265 0x26 gives 19.
int NalType(int codec, uint8_t header) { return codec == kH264 ? header & 0x1F : (header >> 1) & 0x3F; }

// H.264 keeps slices (1, 5), SPS (7) and PPS (8); H.265 keeps every VCL type (0..21), VPS, SPS and
// PPS; SEI, access unit delimiters and the rest are dropped.
bool Keep(int codec, int type) {
  if (codec == kH264) return type == 1 || type == 5 || type == 7 || type == 8;
  return type <= 21 || type == 32 || type == 33 || type == 34;  // slices and parameter sets
}

bool IsSlice(int codec, int type) { return codec == kH264 ? type == 1 || type == 5 : type <= 21; }

// The quantiser scale of a JPEG quality factor (1..100; higher is better).
int JpegScale(int quality) {
  // Out-of-range qualities are clamped first; then, for example, quality 60 gives 40 * 31 / 100 =
  // 12, quality 1 gives 30, and quality 100 gives 0, raised to 1.
  quality = std::clamp(quality, 1, 100);
  return std::max(1, (100 - quality) * 31 / 100);
}
}  // namespace

// Finds 3-byte start codes; the leading zero of a 4-byte start code is trimmed from the end of the
// NAL before it. Each kept NAL is written after a fresh 4-byte start code, and out is cleared
// first, so it holds only this access unit.
void SimRepackAccessUnit(int codec, const uint8_t* data, size_t length, std::vector<uint8_t>* out, int* nal_type) {
  out->clear();
  *nal_type = 0;
  size_t position = 0;
  // Returns length when no start code is left, which ends the scan; bytes before the first start
  // code are never copied.
  auto next_start = [&](size_t from) {
    for (size_t i = from; i + 3 <= length; ++i) {
      if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) return i;
    }
    return length;
  };
  position = next_start(0);
  while (position < length) {
    size_t begin = position + 3;
    size_t following = next_start(begin);
    size_t end = following;
    while (end > begin && data[end - 1] == 0) --end;  // zero bytes belong to the next start code
    // Two start codes in a row leave an empty NAL, which is skipped.
    if (end > begin) {
      uint8_t header = data[begin];
      int type = NalType(codec, header);
      if (Keep(codec, type)) {
        static const uint8_t kStart[4] = {0, 0, 0, 1};
        out->insert(out->end(), kStart, kStart + 4);
        size_t header_at = out->size();
        out->insert(out->end(), data + begin, data + end);
        // The header byte is forbidden bit, six type bits, then the top bit of the layer id; the
        // mask 0x81 keeps the outer two, so 0x28 (type 20) becomes 0x26 (type 19).
        if (codec == kH265 && type == 20) {
          // An IDR without leading pictures; the SoC marks every IDR as 19.
          (*out)[header_at] = static_cast<uint8_t>((header & 0x81) | (19 << 1));
          type = 19;
        }
        // The first slice decides the reported type; parameter sets never set it, so an access
        // unit without a slice reports 0.
        if (IsSlice(codec, type) && *nal_type == 0) *nal_type = type;
      }
    }
    position = following;
  }
}

std::unique_ptr<SimEncoder> SimEncoder::Open(const SimEncoderSettings& settings, std::string* error) {
  const char* name = settings.codec == kH264   ? "libx264"
                     : settings.codec == kH265 ? "libx265"
                     : settings.codec == kJpeg ? "mjpeg"
                                               : nullptr;
  if (name == nullptr) {
    *error = "unknown codec " + std::to_string(settings.codec);
    return nullptr;
  }
  // The name may be known yet missing from the linked FFmpeg build, which also ends here.
  const AVCodec* codec = avcodec_find_encoder_by_name(name);
  if (codec == nullptr) {
    *error = std::string("no encoder ") + name;
    return nullptr;
  }
  // The level is process-wide, so it also quiets any other libav user in the program.
  av_log_set_level(AV_LOG_ERROR);  // the encoders' statistics are not wanted on the console
  // Every early return from here on destroys the partly built encoder, whose destructor frees
  // whatever was allocated.
  std::unique_ptr<SimEncoder> encoder(new SimEncoder());
  encoder->settings_ = settings;
  AVCodecContext* context = avcodec_alloc_context3(codec);
  encoder->context_ = context;
  encoder->frame_ = av_frame_alloc();
  encoder->packet_ = av_packet_alloc();
  if (context == nullptr || encoder->frame_ == nullptr || encoder->packet_ == nullptr) {
    *error = "out of memory";
    return nullptr;
  }
  int fps_num = settings.fps_num > 0 ? settings.fps_num : 25;
  int fps_den = settings.fps_den > 0 ? settings.fps_den : 1;
  context->width = settings.width;
  context->height = settings.height;
  // With the time base the reciprocal of the frame rate, each pts step is one picture, which is
  // why Encode numbers pictures 0, 1, 2, ... in frame_->pts.
  context->time_base = AVRational{fps_den, fps_num};
  context->framerate = AVRational{fps_num, fps_den};
  context->thread_count = 1;
  AVDictionary* options = nullptr;
  // JPEG gets a fixed quantiser: quality 60 gives scale 12, so global_quality is 12 *
  // FF_QP2LAMBDA. The full-range planar format sends Encode down its U/V splitting branch.
  if (settings.codec == kJpeg) {
    context->pix_fmt = AV_PIX_FMT_YUVJ420P;
    context->flags |= AV_CODEC_FLAG_QSCALE;
    context->global_quality = FF_QP2LAMBDA * JpegScale(settings.jpeg_quality);
  } else {
    int gop = settings.gop > 0 ? settings.gop : 50;
    // The GOP as a span of capture time, in microseconds: gop 50 at 25/1 gives 50 * 1000000 * 1 /
    // 25 = 2000000.
    encoder->gop_us_ = static_cast<uint64_t>(gop) * 1000000u * static_cast<uint64_t>(fps_den) /
                       static_cast<uint64_t>(fps_num);
    // libx264 takes NV12 as held; libx265 is given planar 4:2:0, so Encode splits the interleaved
    // chroma.
    context->pix_fmt = settings.codec == kH264 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P;
    // A key frame every gop pictures exactly, and no B-frames, so coded order equals display
    // order.
    context->gop_size = gop;
    context->keyint_min = gop;
    context->max_b_frames = 0;
    context->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    if (settings.max_kbps > 0) {
      context->rc_max_rate = static_cast<int64_t>(settings.max_kbps) * 1000;
      // rc_buffer_size is an int, hence the clamp; 4000 kbps over 2 seconds gives a 4000000 bit/s
      // cap and an 8000000-bit buffer, and a stat_seconds below 1 counts as 1.
      context->rc_buffer_size =
          static_cast<int>(std::min<int64_t>(INT32_MAX, context->rc_max_rate * std::max(1, settings.stat_seconds)));
    }
    if (settings.min_qp > 0) context->qmin = settings.min_qp;
    if (settings.max_qp > 0) context->qmax = settings.max_qp;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    // The library's own parameters repeat the GOP; scenecut=0 stops extra key frames, and
    // repeat-headers=1 puts the parameter sets before each key frame.
    std::string params = "keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                         ":scenecut=0:bframes=0:open-gop=0:repeat-headers=1";
    if (settings.codec == kH264) {
      params += ":sliced-threads=0:threads=1";
      av_dict_set(&options, "x264-params", params.c_str(), 0);
    } else {
      // One thread: wavefront rows in parallel finish a large picture sooner,
      // but their hand-overs cost a third more CPU, and the simulation runs
      // beside everything else on a developer's machine.
      params += ":info=0:annexb=1:log-level=error:frame-threads=1:lookahead-slices=0:pools=1:wpp=0";
      if (settings.min_qp > 0) params += ":qpmin=" + std::to_string(settings.min_qp);
      if (settings.max_qp > 0) params += ":qpmax=" + std::to_string(settings.max_qp);
      if (settings.max_kbps > 0) {
        // x265 takes its VBV in kbit: 4000 kbps over 2 seconds gives vbv-bufsize 8000, the same
        // product as the H.264 buffer.
        params += ":vbv-maxrate=" + std::to_string(settings.max_kbps) +
                  ":vbv-bufsize=" + std::to_string(settings.max_kbps * std::max(1, settings.stat_seconds));
      }
      av_dict_set(&options, "x265-params", params.c_str(), 0);
    }
  }
  int result = avcodec_open2(context, codec, &options);
  // The dictionary is freed whether or not the open succeeded.
  av_dict_free(&options);
  if (result < 0) {
    char text[128];
    av_strerror(result, text, sizeof(text));
    *error = std::string(name) + ": " + text;
    return nullptr;
  }
  // One frame buffer in the codec's pixel format, reused for every picture.
  AVFrame* frame = encoder->frame_;
  frame->format = context->pix_fmt;
  frame->width = settings.width;
  frame->height = settings.height;
  if (av_frame_get_buffer(frame, 0) < 0) {
    *error = "out of memory";
    return nullptr;
  }
  return encoder;
}

// Each of these calls accepts an already null member, so an encoder that failed halfway through
// Open is freed too.
SimEncoder::~SimEncoder() {
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

bool SimEncoder::Encode(const SimFrame& picture, bool force_idr, std::vector<SimAccessUnit>* out) {
  SimFramePtr resized;
  const SimFrame* source = &picture;
  // The scaler keeps its libswscale context between calls, so a steady size mismatch does not
  // rebuild it each time.
  if (picture.width != settings_.width || picture.height != settings_.height) {
    resized = scaler_.Scale(picture, SimRect{}, settings_.width, settings_.height);
    source = resized.get();
  }
  // The encoder may still hold a reference to the previous picture's buffer; without this the copy
  // below could overwrite it.
  if (av_frame_make_writable(frame_) < 0) return false;
  int width = settings_.width, height = settings_.height;
  // Copied row by row because linesize may be padded past width, while SimFrame rows are exactly
  // width bytes.
  for (int row = 0; row < height; ++row)
    memcpy(frame_->data[0] + static_cast<size_t>(row) * frame_->linesize[0],
           source->Y() + static_cast<size_t>(row) * width, width);
  if (context_->pix_fmt == AV_PIX_FMT_NV12) {
    // NV12 chroma is height / 2 rows of width bytes of interleaved U and V.
    for (int row = 0; row < height / 2; ++row)
      memcpy(frame_->data[1] + static_cast<size_t>(row) * frame_->linesize[1],
             source->UV() + static_cast<size_t>(row) * width, width);
  } else {
    for (int row = 0; row < height / 2; ++row) {
      const uint8_t* uv = source->UV() + static_cast<size_t>(row) * width;
      uint8_t* u = frame_->data[1] + static_cast<size_t>(row) * frame_->linesize[1];
      uint8_t* v = frame_->data[2] + static_cast<size_t>(row) * frame_->linesize[2];
      // Column 3, for example, takes U from uv[6] and V from uv[7].
      for (int column = 0; column < width / 2; ++column) {
        u[column] = uv[2 * column];
        v[column] = uv[2 * column + 1];
      }
    }
  }
  // Only where the GOP's count would not make this picture a key frame anyway.
  key_by_time_ = !force_idr && gop_us_ > 0 && key_seen_ && picture.pts >= last_key_pts_ + gop_us_ &&
                 pictures_since_key_ + 1 < context_->gop_size;
  if (key_by_time_) force_idr = true;
  // Reset to 0 by Collect when a key frame comes out.
  ++pictures_since_key_;
  frame_->pts = next_index_;
  frame_->pict_type = force_idr ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  // Set on each picture, so SetJpegQuality takes effect from the next one.
  if (settings_.codec == kJpeg) frame_->quality = FF_QP2LAMBDA * JpegScale(settings_.jpeg_quality);
  // The capture time is stored under the picture's index; Collect finds it again by the packet's
  // pts.
  capture_times_[next_index_++] = picture.pts;
  // On a failed send, packets still waiting in the encoder stay there until the next successful
  // call.
  if (avcodec_send_frame(context_, frame_) < 0) return false;
  Collect(out);
  return true;
}

void SimEncoder::Collect(std::vector<SimAccessUnit>* out) {
  // Drains every packet the encoder has ready; with the low-latency settings, that is normally the
  // picture just sent.
  while (avcodec_receive_packet(context_, packet_) == 0) {
    SimAccessUnit unit;
    auto found = capture_times_.find(packet_->pts);
    if (found != capture_times_.end()) {
      unit.pts = found->second;
      // Entries up to and including this one go, so pictures that never produce a packet do not
      // pile up; a packet with no entry keeps pts 0.
      capture_times_.erase(capture_times_.begin(), std::next(found));
    }
    if (settings_.codec == kJpeg) {
      unit.data.assign(packet_->data, packet_->data + packet_->size);
      // Every JPEG picture stands alone, so it is typed 5, like an H.264 IDR.
      unit.nal_type = 5;
    } else {
      SimRepackAccessUnit(settings_.codec, packet_->data, packet_->size, &unit.data, &unit.nal_type);
      // An H.265 IDR is 19 here even when the encoder wrote 20, because SimRepackAccessUnit has
      // already retyped it.
      if (unit.nal_type == (settings_.codec == kH264 ? 5 : 19)) {
        last_key_pts_ = unit.pts;
        key_seen_ = true;
        pictures_since_key_ = 0;
        // key_by_time_ belongs to the picture last sent to Encode, which is the one a packet
        // normally comes from.
        unit.key_by_time = key_by_time_;
      }
    }
    av_packet_unref(packet_);
    // A packet from which nothing was kept gives no unit.
    if (!unit.data.empty()) out->push_back(std::move(unit));
  }
}

#if defined(__SANITIZE_ADDRESS__)
// libx265 keeps a few of its own allocations past x265_encoder_close (parameter
// strings, filter buffers); they are the library's, not the simulation's.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
