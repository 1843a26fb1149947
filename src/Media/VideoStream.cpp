// The video stream table and the set-up of one stream channel.
#include "VideoStream.h"

#include <cstring>
#include <mutex>

#include "Common/DebugLog.h"
#include "MiLog.h"
#include "mi/mi_sys.h"
#include "mi/mi_vpe.h"

namespace {
constexpr uint32_t kFrameRate = 25;
// At 25 fps, a GOP of 50 frames puts an IDR every 2 seconds.
constexpr uint32_t kGop = 50;
constexpr uint32_t kStatTime = 2;
// The lowest QP for H.26x rate control, applied only when LimitsFor knows the width.
constexpr uint32_t kMinQp = 12;
// The table's JPEG quality; snapshots set their own.
constexpr uint32_t kJpegQuality = 55;
// Passed as the two depth values of every stream's VPE output port.
constexpr uint32_t kPortUserDepth = 0;
constexpr uint32_t kPortTotalDepth = 5;

// Guards VideoStreamTable. Readers get copies through GetVideoStreamEntry, never references.
std::mutex table_lock;
// Entries 0 to 2 are the encoder channels the pump reads. Only entry 0 binds as a ring.
// ApplyVideoCodecSetting rewrites the codec of entries 0 to 2, never entry 3.
VideoStreamEntry VideoStreamTable[kVideoStreamCount] = {
    {1, 0, 0, 0, kVideoCodecH265, 1920, 1080, 0, 0, 0, 0, kVideoBindRing},
    {1, 0, 1, 1, kVideoCodecH265, 1280, 720, 0, 0, 0, 0, kVideoBindFrame},
    {1, 0, 2, 2, kVideoCodecH265, 640, 360, 0, 0, 0, 0, kVideoBindFrame},
    // Snapshots: the 640 x 360 output, which stream 2 already sets up. Port 1
    // carries the 1280 x 720 stream and must keep that size.
    {0, 0, 2, 3, kVideoCodecJpeg, 640, 360, 0, 0, 0, 0, kVideoBindFrame},
};

struct Limits {
  uint32_t max_bit_rate, max_qp;
};

// Maximum bit rate and QP by picture width; another width has none.
Limits LimitsFor(int codec, uint32_t width) {
  // Example: H.265 at width 1280 gives a maximum bit rate of 768 and a maximum QP of 38. Any codec
  // other than H.264 takes the H.265 branch.
  if (codec == kVideoCodecH264) {
    if (width == 1920) return {6408, 30};
    if (width == 1280) return {1024, 38};
    if (width == 640) return {512, 36};
  } else {
    if (width == 1920) return {2048, 34};
    if (width == 1280) return {768, 38};
    if (width == 640) return {512, 36};
  }
  // Zero tells FillEncoderAttr to leave the bit-rate and QP fields at zero.
  return {0, 0};
}

MI_SYS_ChnPort_t VpePort(const VideoStreamEntry& entry) {
  return MI_SYS_ChnPort_t{E_MI_MODULE_ID_VPE, 0, entry.vpe_channel, entry.vpe_port};
}

// The encoder an entry has now: the codec it was built with, 0 while there is
// none. The lock spans a build or take-down and a read, so that a packet and
// its label come from the same encoder.
struct LiveEncoder {
  // Held for the whole build, take-down or read, so a reader never sees a half-made encoder.
  std::mutex lock;
  // The codec the encoder was created with. 0 means there is no encoder, and ReadStreamChannel
  // then returns MI_ERR_UNEXIST.
  int codec = 0;
};
// One per table entry, with the same index.
LiveEncoder live_encoders[kVideoStreamCount];
}  // namespace

VideoStreamEntry GetVideoStreamEntry(int index) {
  // An index outside the table returns a zero-initialised entry without taking the lock.
  if (index < 0 || index >= kVideoStreamCount) return VideoStreamEntry{};
  std::lock_guard<std::mutex> guard(table_lock);
  return VideoStreamTable[index];
}

int GetVideoStreamCodec(int index) { return GetVideoStreamEntry(index).codec; }

// Only 0 (H.264) and 1 (H.265) are applied, to entries 0 to 2. Nothing is rebuilt here.
void ApplyVideoCodecSetting(int setting) {
  if (setting != 0 && setting != 1) return;
  std::lock_guard<std::mutex> guard(table_lock);
  for (int index = 0; index < 3; ++index) {
    VideoStreamTable[index].codec = setting == 0 ? kVideoCodecH264 : kVideoCodecH265;
  }
}

void FillEncoderAttr(const VideoStreamEntry& entry, MI_VENC_ChnAttr_t* attr) {
  // Zeroed first, so every field not set below stays 0.
  memset(attr, 0, sizeof(*attr));
  // The codec constants are passed straight through as the SoC's encoder type.
  attr->stVeAttr.eType = static_cast<MI_VENC_ModType_e>(entry.codec);
  if (entry.codec == kVideoCodecH264 || entry.codec == kVideoCodecH265) {
    // H.264 and H.265 share one attribute layout, so one reference serves both.
    MI_VENC_AttrH26x_t& ve = entry.codec == kVideoCodecH264 ? attr->stVeAttr.stAttrH264e : attr->stVeAttr.stAttrH265e;
    ve.u32MaxPicWidth = ve.u32PicWidth = entry.width;
    ve.u32MaxPicHeight = ve.u32PicHeight = entry.height;
    ve.bByFrame = TRUE;
    // Two B-frames, for H.264 only.
    if (entry.codec == kVideoCodecH264) ve.u32BFrameNum = 2;
    attr->stRcAttr.eRcMode = entry.codec == kVideoCodecH264 ? E_MI_VENC_RC_MODE_H264AVBR : E_MI_VENC_RC_MODE_H265AVBR;
    MI_VENC_AttrAvbr_t& avbr =
        entry.codec == kVideoCodecH264 ? attr->stRcAttr.stAttrH264Avbr : attr->stRcAttr.stAttrH265Avbr;
    avbr.u32Gop = kGop;
    avbr.u32StatTime = kStatTime;
    avbr.u32SrcFrmRateNum = kFrameRate;
    avbr.u32SrcFrmRateDen = 1;
    // Example: H.264 at 1920 wide gives a maximum bit rate of 6408 and QP 12 to 30. An unknown
    // width leaves all three at zero.
    Limits limits = LimitsFor(entry.codec, entry.width);
    if (limits.max_bit_rate != 0) {
      avbr.u32MaxBitRate = limits.max_bit_rate;
      avbr.u32MaxQp = limits.max_qp;
      avbr.u32MinQp = kMinQp;
    }
  } else if (entry.codec == kVideoCodecJpeg) {
    MI_VENC_AttrJpeg_t& ve = attr->stVeAttr.stAttrJpeg;
    ve.u32MaxPicWidth = ve.u32PicWidth = entry.width;
    ve.u32MaxPicHeight = ve.u32PicHeight = entry.height;
    ve.bByFrame = TRUE;
    attr->stRcAttr.eRcMode = E_MI_VENC_RC_MODE_MJPEGFIXQP;
    attr->stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateNum = kFrameRate;
    attr->stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateDen = 1;
    attr->stRcAttr.stAttrMjpegFixQp.u32Qfactor = kJpegQuality;
  }
}

namespace {
// Sets up the VPE port (crop, mode, depth, enable), then the encoder (create, JPEG quality, device
// id, input mode, start), and binds them last. A failure returns at once without undoing the
// earlier steps.
MI_S32 BuildStreamChannel(const VideoStreamEntry& entry, int* live_codec) {
  MI_S32 result;
  // The crop is set only when its width and height are both non-zero.
  if (entry.crop_width != 0 && entry.crop_height != 0) {
    MI_SYS_WindowRect_t crop = {static_cast<MI_U16>(entry.crop_x), static_cast<MI_U16>(entry.crop_y),
                                static_cast<MI_U16>(entry.crop_width), static_cast<MI_U16>(entry.crop_height)};
    if ((result = MI_LOGGED("MI_VPE_SetPortCrop", MI_VPE_SetPortCrop(entry.vpe_channel, entry.vpe_port, &crop))) !=
        MI_SUCCESS)
      return result;
  }
  MI_VPE_PortMode_t mode;
  memset(&mode, 0, sizeof(mode));
  mode.u16Width = static_cast<MI_U16>(entry.width);
  mode.u16Height = static_cast<MI_U16>(entry.height);
  // A JPEG channel bound in real time keeps the port's default format.
  if (!(entry.codec == kVideoCodecJpeg && entry.bind_type == E_MI_SYS_BIND_TYPE_REALTIME))
    mode.ePixelFormat = E_MI_SYS_PIXEL_FRAME_YUV_SEMIPLANAR_420;
  if ((result = MI_LOGGED("MI_VPE_SetPortMode", MI_VPE_SetPortMode(entry.vpe_channel, entry.vpe_port, &mode))) !=
      MI_SUCCESS)
    return result;
  MI_SYS_ChnPort_t vpe = VpePort(entry);
  if ((result = MI_LOGGED("MI_SYS_SetChnOutputPortDepth",
                          MI_SYS_SetChnOutputPortDepth(&vpe, kPortUserDepth, kPortTotalDepth))) != MI_SUCCESS)
    return result;
  if ((result = MI_LOGGED("MI_VPE_EnablePort", MI_VPE_EnablePort(entry.vpe_channel, entry.vpe_port))) != MI_SUCCESS)
    return result;

  MI_VENC_ChnAttr_t attr;
  FillEncoderAttr(entry, &attr);
  if ((result = MI_LOGGED("MI_VENC_CreateChn", MI_VENC_CreateChn(entry.venc_channel, &attr))) != MI_SUCCESS)
    return result;
  *live_codec = entry.codec;
  if (entry.codec == kVideoCodecJpeg) {
    MI_VENC_ParamJpeg_t jpeg;
    memset(&jpeg, 0, sizeof(jpeg));
    if ((result = MI_LOGGED("MI_VENC_GetJpegParam", MI_VENC_GetJpegParam(entry.venc_channel, &jpeg))) != MI_SUCCESS)
      return result;
    uint32_t quality = attr.stRcAttr.stAttrMjpegFixQp.u32Qfactor;
    // The quality comes from FillEncoderAttr's rate-control value; 0 falls back to 60.
    jpeg.u32Qfactor = quality != 0 ? quality : 60;
    if ((result = MI_LOGGED("MI_VENC_SetJpegParam", MI_VENC_SetJpegParam(entry.venc_channel, &jpeg))) != MI_SUCCESS)
      return result;
  }
  MI_U32 device = 0;
  if ((result = MI_LOGGED("MI_VENC_GetChnDevid", MI_VENC_GetChnDevid(entry.venc_channel, &device))) != MI_SUCCESS)
    return result;

  MI_VENC_InputSourceConfig_t source;
  // Ring-bound entries get one-frame ring input; the others get normal frame input.
  source.eInputSrcBufferMode =
      entry.bind_type == kVideoBindRing ? E_MI_VENC_INPUT_MODE_RING_ONE_FRM : E_MI_VENC_INPUT_MODE_NORMAL_FRMBASE;
  if ((result = MI_LOGGED("MI_VENC_SetInputSourceConfig", MI_VENC_SetInputSourceConfig(entry.venc_channel, &source))) !=
      MI_SUCCESS)
    return result;
  if ((result = MI_LOGGED("MI_VENC_StartRecvPic", MI_VENC_StartRecvPic(entry.venc_channel))) != MI_SUCCESS)
    return result;

  MI_SYS_ChnPort_t venc = {E_MI_MODULE_ID_VENC, device, entry.venc_channel, 0};
  // Ring binds pass the picture height as the ring line count, for example 1080 for entry 0. Frame
  // binds pass 0.
  MI_U32 ring_lines = entry.bind_type == kVideoBindRing ? entry.height : 0;
  return MI_LOGGED("MI_SYS_BindChnPort2",
                   MI_SYS_BindChnPort2(&vpe, &venc, kFrameRate, kFrameRate,
                                       static_cast<MI_SYS_BindType_e>(entry.bind_type), ring_lines));
}

// The live encoder of a table entry; null, logged, for an index outside it.
LiveEncoder* LiveEncoderOf(int index) {
  if (index < 0 || index >= kVideoStreamCount) {
    LOG_ERROR("index is out of bounds!");
    return nullptr;
  }
  return &live_encoders[index];
}

MI_S32 TakeDownStreamChannel(const VideoStreamEntry& entry) {
  // Every step runs even when one fails. The result is the last failure, or success.
  MI_S32 last = MI_SUCCESS, result;
  MI_U32 device = 0;
  // Its result is not checked; if it fails, device stays 0.
  MI_VENC_GetChnDevid(entry.venc_channel, &device);
  MI_SYS_ChnPort_t vpe = VpePort(entry);
  MI_SYS_ChnPort_t venc = {E_MI_MODULE_ID_VENC, device, entry.venc_channel, 0};
  if ((result = MI_LOGGED("MI_SYS_UnBindChnPort", MI_SYS_UnBindChnPort(&vpe, &venc))) != MI_SUCCESS) last = result;
  if ((result = MI_LOGGED("MI_VENC_StopRecvPic", MI_VENC_StopRecvPic(entry.venc_channel))) != MI_SUCCESS) last = result;
  if ((result = MI_LOGGED("MI_VENC_DestroyChn", MI_VENC_DestroyChn(entry.venc_channel))) != MI_SUCCESS) last = result;
  if ((result = MI_LOGGED("MI_VPE_DisablePort", MI_VPE_DisablePort(entry.vpe_channel, entry.vpe_port))) != MI_SUCCESS)
    last = result;
  return last;
}
}  // namespace

// The lock covers the whole build, so the pump cannot read while the channel is being made.
int CreateStreamChannel(int index) {
  LiveEncoder* live = LiveEncoderOf(index);
  if (live == nullptr) return -1;
  std::lock_guard<std::mutex> guard(live->lock);
  return BuildStreamChannel(GetVideoStreamEntry(index), &live->codec);
}

int DestroyStreamChannel(int index) {
  LiveEncoder* live = LiveEncoderOf(index);
  if (live == nullptr) return -1;
  std::lock_guard<std::mutex> guard(live->lock);
  // Cleared before the take-down, so later reads return MI_ERR_UNEXIST whatever the take-down's
  // result.
  live->codec = 0;
  return TakeDownStreamChannel(GetVideoStreamEntry(index));
}

// Bad arguments return MI_ERR_ILLEGAL_PARAM before the lock is taken.
MI_S32 ReadStreamChannel(int index, MI_VENC_Stream_t* stream, MI_S32 timeout_ms, int* codec) {
  if (index < 0 || index >= kVideoStreamCount || stream == nullptr || codec == nullptr) return MI_ERR_ILLEGAL_PARAM;
  LiveEncoder& live = live_encoders[index];
  std::lock_guard<std::mutex> guard(live.lock);
  if (live.codec == 0) return MI_ERR_UNEXIST;
  const MI_VENC_CHN channel = GetVideoStreamEntry(index).venc_channel;
  MI_VENC_ChnStat_t stat;
  memset(&stat, 0, sizeof(stat));
  MI_S32 result = MI_VENC_Query(channel, &stat);
  if (result != MI_SUCCESS) return result;
  // With no pack waiting, returns MI_ERR_NOBUF at once instead of waiting in MI_VENC_GetStream.
  if (stat.u32CurPacks == 0) return MI_ERR_NOBUF;
  result = MI_VENC_GetStream(channel, stream, timeout_ms);
  // The codec is written only on success, from the same locked encoder that gave the packet.
  if (result == MI_SUCCESS) *codec = live.codec;
  return result;
}
