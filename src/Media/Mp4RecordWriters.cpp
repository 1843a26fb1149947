// The recorder's writers: H.264 and H.265 pictures (the track is made from
// the first parameter sets of the file), AAC frames and raw PCM.
#include <cstring>

#include "Common/DebugLog.h"
#include "Mp4RecordState.h"
#include "mi/mi_snr.h"
#include "mp4Encode.h"

namespace {
// Video track ticks per second; every picture duration below is counted in these.
constexpr uint32_t kVideoTimeScale = 90000;
constexpr MP4Duration kNominalDuration = 3600;  // 25 pictures a second
constexpr uint16_t kRecordWidth = 1280;
constexpr uint16_t kRecordHeight = 720;
constexpr uint8_t kVideoProfileLevel = 15;
// Bytes of the 00 00 00 01 start code ahead of each unit; WritePicture overwrites them with the
// unit's length.
constexpr uint32_t kStartCode = 4;
// Bytes of the ADTS header stripped from each AAC frame before it is written.
constexpr uint32_t kAdtsHeader = 7;

// Samples go in only while a file is open and either the recording is active or the caller forces
// the write, as for the cached pictures at the start.
bool Writing(const RecordState& state, bool forced) {
  return (state.active || forced) && state.file != MP4_INVALID_FILE_HANDLE;
}

// Writes one picture with its start code replaced by the unit's length; a
// failed write ends the file.
void WritePicture(RecordState& state, const uint8_t* frame, uint32_t length, MP4Duration duration, bool sync) {
  // The length field counts the unit without its start code and is written big-endian over those
  // four bytes: a 1004-byte frame becomes 00 00 03 E8 followed by the 1000-byte unit. sync marks
  // the sample as a sync sample.
  uint32_t unit = length - kStartCode;
  state.sample.assign(frame, frame + length);
  for (int i = 0; i < 4; ++i) state.sample[i] = static_cast<uint8_t>(unit >> (24 - 8 * i));
  if (!MP4WriteSample(state.file, state.video, state.sample.data(), length, duration, 0, sync)) {
    LOG_ERROR("MP4WriteSample failed");
    // MP4Encoder_FileClose needs the lock, which the writer's caller already holds.
    MP4Encoder_FileClose();
  }
}

// Duration of a picture from the PTS gap to the one before, in 90 kHz ticks.
MP4Duration H264Duration(uint64_t pts, uint64_t base) {
  // The gap is taken in either direction, so an out-of-order PTS still gives a duration; an equal
  // PTS gives 0.
  uint64_t delta = pts > base ? pts - base : base - pts;
  if (delta == 0) return 0;
  // Integer division in two steps: a 40000 gap gives 25 a second and 90000 / 25 = 3600 ticks; a
  // 33333 gap gives 30 and 3000 ticks.
  uint64_t per_second = 1000000 / delta;
  // More than a second apart: no rate to divide by, the nominal picture time.
  if (per_second == 0) return kNominalDuration;
  return kVideoTimeScale / per_second;
}

// A picture of the other codec than the file's track, which it would corrupt.
bool OtherCodec(RecordState& state, int kind) {
  // With no track yet, or a picture of the track's own codec, the picture may go in; otherwise it
  // is dropped, and only the first drop in a file is logged.
  if (state.video_kind == 0 || state.video_kind == kind) return false;
  if (!state.other_codec_logged) {
    LOG_INFO("pictures of another codec left out of the recording");
    state.other_codec_logged = true;
  }
  return true;
}

// Every H.265 picture gets the same duration from the sensor's frame rate, 25 when it cannot be
// read or reads 0: at 30 a picture lasts 90000 / 30 = 3000 ticks.
MP4Duration H265Duration() {
  MI_U32 fps = 0;
  if (MI_SNR_GetFps(E_MI_SNR_PAD_ID_0, &fps) != MI_SUCCESS || fps == 0) fps = 25;
  return kVideoTimeScale / fps;
}
}  // namespace

void RecordWriteH264(const uint8_t* frame, uint32_t length, uint64_t pts, bool forced) {
  RecordState& state = Recording();
  // Needs at least one byte after the start code to read the NAL header from.
  if (!Writing(state, forced) || frame == nullptr || length <= kStartCode || OtherCodec(state, kMP4FrameH264)) return;
  const uint8_t* unit = frame + kStartCode;
  // Parameter-set lengths handed to mp4v2 are clamped to 16 bits.
  uint16_t unit_length = static_cast<uint16_t>(length - kStartCode > 0xFFFF ? 0xFFFF : length - kStartCode);
  int type = unit[0] & 0x1F;
  // Only NAL types 1 to 8 pass; of the pictures, just non-IDR slices (1) and IDR slices (5) are
  // written below.
  if (type == 0 || type > 8) return;
  if (type == 7) {
    // Only the file's first SPS makes the track. The four-byte check guarantees that unit[1] to
    // unit[3], the SPS's profile, compatibility and level bytes, exist; the last argument 3 gives
    // four-byte sample length fields, matching WritePicture.
    if (state.sps_seen || length < kStartCode + 4) return;
    state.sps_seen = true;
    state.video_kind = kMP4FrameH264;
    state.video = MP4AddH264VideoTrack(state.file, kVideoTimeScale, kNominalDuration, kRecordWidth, kRecordHeight,
                                       unit[1], unit[2], unit[3], 3);
    MP4SetVideoProfileLevel(state.file, kVideoProfileLevel);
    MP4AddH264SequenceParameterSet(state.file, state.video, unit, unit_length);
    state.base_pts = pts;
    return;
  }
  if (type == 8) {
    // A PPS before the SPS has no track to go into and is dropped.
    if (state.pps_seen || !state.sps_seen) return;
    state.pps_seen = true;
    MP4AddH264PictureParameterSet(state.file, state.video, unit, unit_length);
    return;
  }
  // Pictures wait until both parameter sets are in the track; an IDR slice becomes a sync sample.
  if ((type != 1 && type != 5) || !state.sps_seen || !state.pps_seen) return;
  MP4Duration duration = H264Duration(pts, state.base_pts);
  // Logs a PTS that did not move past the last written one, only when it fits in 32 bits.
  if ((pts >> 32) == 0 && state.base_pts >= pts) {
    LOG_DEBUG("TimeStamp(%llu) RecordArg->BaseTimeStamp(%llu)", static_cast<unsigned long long>(pts),
              static_cast<unsigned long long>(state.base_pts));
  }
  WritePicture(state, frame, length, duration, type == 5);
  state.base_pts = pts;
}

void RecordWriteH265(const uint8_t* frame, uint32_t length, uint64_t pts, bool forced) {
  RecordState& state = Recording();
  // H.265 NAL headers are two bytes, so at least two bytes must follow the start code.
  if (!Writing(state, forced) || frame == nullptr || length <= kStartCode + 1 || OtherCodec(state, kMP4FrameH265))
    return;
  const uint8_t* unit = frame + kStartCode;
  uint16_t unit_length = static_cast<uint16_t>(length - kStartCode > 0xFFFF ? 0xFFFF : length - kStartCode);
  int type = (unit[0] >> 1) & 0x3F;
  switch (type) {
    case 32:
      if (state.vps_seen) return;
      state.vps_seen = true;
      state.video_kind = kMP4FrameH265;
      // In H.265 the VPS makes the track, which is why SPS and PPS are taken only after it.
      state.video = MP4AddH265VideoTrack(state.file, kVideoTimeScale, kNominalDuration, kRecordWidth, kRecordHeight, 3);
      MP4SetVideoProfileLevel(state.file, kVideoProfileLevel);
      MP4AddH265VideoParameterSet(state.file, state.video, unit, unit_length);
      state.base_pts = pts;
      return;
    case 33:
      if (state.sps_seen || !state.vps_seen) return;
      state.sps_seen = true;
      MP4AddH265SequenceParameterSet(state.file, state.video, unit, unit_length);
      return;
    case 34:
      if (state.pps_seen || !state.vps_seen) return;
      state.pps_seen = true;
      MP4AddH265PictureParameterSet(state.file, state.video, unit, unit_length);
      return;
    case 1:
    case 19:
      // Trailing pictures (type 1) and IDR pictures (type 19) go in once all three parameter sets
      // are in; type 19 becomes a sync sample.
      if (!state.vps_seen || !state.sps_seen || !state.pps_seen) return;
      WritePicture(state, frame, length, H265Duration(), type == 19);
      state.base_pts = pts;
      return;
    default:
      return;
  }
}

void RecordWriteAAC(const uint8_t* frame, uint32_t length, bool forced) {
  RecordState& state = Recording();
  if (!Writing(state, forced) || frame == nullptr || length <= kAdtsHeader) return;
  // Every AAC frame lasts 1024 ticks of the audio track and is written as a sync sample.
  MP4WriteSample(state.file, state.aac, frame + kAdtsHeader, length - kAdtsHeader, 1024, 0, true);
}

void RecordWritePCM(const uint8_t* frame, uint32_t length, bool forced) {
  RecordState& state = Recording();
  // PCM waits for the video's PPS, so audio starts only once the video track has its parameter
  // sets; the duration is half the byte count, 640 bytes giving 320 ticks.
  if (!state.pps_seen || !Writing(state, forced) || frame == nullptr || length == 0) return;
  MP4WriteSample(state.file, state.pcm, frame, length, length / 2, 0, true);
}

void MP4RecordWriteFrame(int kind, const uint8_t* data, uint32_t length, uint64_t pts) {
  // Producers enter here: the lock is taken once and the writers run with forced false, so nothing
  // is written unless the recording is active.
  std::lock_guard<std::mutex> guard(RecordLock());
  switch (kind) {
    case kMP4FrameH264:
      RecordWriteH264(data, length, pts, false);
      break;
    case kMP4FrameH265:
      RecordWriteH265(data, length, pts, false);
      break;
    case kMP4FrameAAC:
      RecordWriteAAC(data, length, false);
      break;
    case kMP4FramePCM:
      RecordWritePCM(data, length, false);
      break;
    default:
      break;
  }
}
