// The encoded-stream pump and its frame fan-out.
#include "StreamPump.h"

#include <poll.h>
#include <sys/time.h>

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <cstring>

#include "Common/DebugLog.h"
#include "Common/NetWork.h"
#include "Common/ThreadUtil.h"
#include "Common/wdt.h"
#include "GopCache.h"
#include "RTSPServer/RTSPServerInterface.h"
#include "Video.h"
#include "VideoStream.h"
#include "mi/mi_venc.h"
#include "mp4Encode.h"
#include "platform/Clock.h"
#include "sip/SIPCall.h"

namespace {
// Encoder channels 0 to 2 are polled, and each channel number is also the entry passed to
// StreamPumpHandlePacket.
constexpr int kPumpedChannels = 3;
// One read takes at most 16 packets.
constexpr int kPacketsPerRead = 16;
// Limits each poll so the loop checks run_flag at least every 200 ms.
constexpr int kWaitTimeoutMs = 200;
constexpr int kReadTimeoutMs = 40;
constexpr int kWatchdogId = 0;
// Countdown given to the watchdog for each packet of entry 0.
constexpr int kMainStreamCountdown = 10;

// Each entry's position must match the field order of StreamPumpConsumers.
const StreamPumpConsumers kSystemConsumers = {
    RTSPPushMainVideoFrame, RTSPPushSubVideoFrame, RTSPPushThirdVideoFrame, SIP_SendVideoFrame, MP4EncoderSendFrame,
    Orvi_PutFrame,          GetNetworkMode,        IsMP4Recording,          Orvi_GetMqttStatus, WdtRegisterThread,
};
// The table can be swapped at run time. Each function loads it once into a local, so a single
// packet uses one table throughout.
std::atomic<const StreamPumpConsumers*> consumers{&kSystemConsumers};
std::atomic<int> run_flag{0};
std::mutex thread_lock;  // the thread handle while it starts and stops
pthread_t pump_thread;
bool pump_running = false;  // under thread_lock

bool IsIdr(int codec, int nal_type) {
  return (codec == kVideoCodecH264 && nal_type == 5) || (codec == kVideoCodecH265 && nal_type == 19);
}

using RtspPush = void (*)(int codec, const uint8_t* data, size_t length);

// One unit without its 4-byte start code.
void PushUnit(RtspPush push, int codec, const uint8_t* unit, uint32_t length) {
  // A unit needs more than 4 bytes, so at least one byte remains after the start code is dropped.
  if (unit != nullptr && length > 4) push(codec, unit + 4, length - 4);
}

// The codec a packet was encoded with (a packet without a label: the table's).
int CodecOf(int entry, const VideoPacket& packet) {
  // A codec of 0 marks an unlabelled packet.
  return packet.codec != 0 ? packet.codec : GetVideoStreamCodec(entry);
}

void PushToMp4(int codec, const VideoPacket& packet, const NalInfo* nal) {
  const StreamPumpConsumers* use = consumers;
  int kind = codec == kVideoCodecH264 ? kMP4FrameH264 : kMP4FrameH265;
  // A parsed IDR goes to MP4 as separate units with the same pts: VPS (H.265 only), SPS, PPS, then
  // the IDR. Other packets go whole only when their type is 1; any other type is not recorded.
  if (IsIdr(codec, packet.nal_type)) {
    if (nal == nullptr) {
      // Units not found: the packet goes whole, so no pointer is left unset.
      use->mp4_frame(kind, packet.data, packet.length, packet.pts);
      return;
    }
    if (codec == kVideoCodecH265) use->mp4_frame(kind, nal->vps, nal->vps_length, packet.pts);
    use->mp4_frame(kind, nal->sps, nal->sps_length, packet.pts);
    use->mp4_frame(kind, nal->pps, nal->pps_length, packet.pts);
    use->mp4_frame(kind, nal->idr, nal->idr_length, packet.pts);
  } else if (packet.nal_type == 1) {
    use->mp4_frame(kind, packet.data, packet.length, packet.pts);
  }
}

// The NAL type of a packet, whichever codec's member of the type union holds it
// (read as a number: during a codec change the table and the channel may differ).
int PackNalType(const MI_VENC_Pack_t& pack) {
  static_assert(sizeof(pack.stDataType) >= sizeof(int), "type union holds an enumeration");
  int type = 0;
  // Copies the union's bytes as an int, so no codec-specific member has to be chosen.
  memcpy(&type, &pack.stDataType, sizeof(type));
  return type;
}

void ReadChannel(int channel) {
  MI_VENC_Pack_t packs[kPacketsPerRead];
  memset(packs, 0, sizeof(packs));
  MI_VENC_Stream_t stream;
  memset(&stream, 0, sizeof(stream));
  stream.pstPack = packs;
  // On input the count is the capacity of packs; after the read it is the number of packets
  // filled.
  stream.u32PackCount = kPacketsPerRead;
  int codec = 0;
  if (ReadStreamChannel(channel, &stream, kReadTimeoutMs, &codec) != MI_SUCCESS) return;
  // The bound on i keeps the loop inside packs even if the reported count is larger.
  for (MI_U32 i = 0; i < stream.u32PackCount && i < kPacketsPerRead; ++i) {
    const MI_VENC_Pack_t& pack = packs[i];
    StreamPumpHandlePacket(channel, VideoPacket{pack.pu8Addr, pack.u32Len, pack.u64PTS, PackNalType(pack), codec});
  }
  // The stream is released only after every packet has been handled, so packet pointers are valid
  // only during StreamPumpHandlePacket.
  MI_VENC_ReleaseStream(channel, &stream);
}

void* venc_channel_func(void*) {
  SetThreadName("venc_channel_func");
  // Registers with the watchdog with a countdown of 0; packets of entry 0 later set it to 10.
  consumers.load()->watchdog(kWatchdogId, 0);
  // Waits up to 2 s in 100 ms steps before pumping, and leaves early once stopped.
  for (int waited = 0; waited < 2000 && run_flag; waited += 100) SleepMs(100);
  while (run_flag) {
    if (!IsVideoPipelineReady()) {
      consumers.load()->watchdog(kWatchdogId, 0);
      SleepMs(100);
      continue;
    }
    // poll, not select: an encoder rebuilt after the descriptors passed 1023
    // (a flood of connections) must still be read.
    struct pollfd watched[kPumpedChannels];
    for (int channel = 0; channel < kPumpedChannels; ++channel) {
      // poll skips a negative descriptor.
      watched[channel] = {MI_VENC_GetFd(channel), POLLIN, 0};
    }
    int ready = poll(watched, kPumpedChannels, kWaitTimeoutMs);
    // A timeout or error, such as an interrupted poll, goes back to the run_flag check.
    if (ready <= 0) continue;
    for (int channel = 0; channel < kPumpedChannels; ++channel) {
      if ((watched[channel].revents & POLLIN) != 0) ReadChannel(channel);
    }
  }
  return nullptr;
}
}  // namespace

void StreamPumpSetConsumers(const StreamPumpConsumers* replacement) {
  // Null restores the system table.
  consumers = replacement ? replacement : &kSystemConsumers;
}

int StreamPumpStart() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (pump_running) return 0;
  // run_flag is set before the thread exists, so its loop does not end at once; a failed create
  // clears it again.
  run_flag = 1;
  if (pthread_create(&pump_thread, nullptr, venc_channel_func, nullptr) != 0) {
    LOG_ERROR("create venc_channel_func failed");
    run_flag = 0;
    return -1;
  }
  pump_running = true;
  return 0;
}

void StreamPumpStop() {
  std::lock_guard<std::mutex> guard(thread_lock);
  if (!pump_running) return;
  run_flag = 0;
  // Joining while holding thread_lock makes a concurrent Start wait until the thread has ended.
  pthread_join(pump_thread, nullptr);
  pump_running = false;
}

void PushStreamFrameToRtsp(int entry, int target, const VideoPacket& packet, const NalInfo* nal) {
  const StreamPumpConsumers* use = consumers;
  // Target 0 selects main, 1 selects sub, and any other value selects third.
  RtspPush push = target == 0 ? use->rtsp_main : target == 1 ? use->rtsp_sub : use->rtsp_third;
  int codec = CodecOf(entry, packet);
  // Packets of any other codec are dropped.
  if (codec != kVideoCodecH264 && codec != kVideoCodecH265) return;
  // A parsed IDR is sent as parameter sets followed by the IDR, each without its start code. An
  // unparsed IDR falls through and is pushed whole.
  if (IsIdr(codec, packet.nal_type) && nal != nullptr) {
    if (codec == kVideoCodecH265) PushUnit(push, codec, nal->vps, nal->vps_length);
    PushUnit(push, codec, nal->sps, nal->sps_length);
    PushUnit(push, codec, nal->pps, nal->pps_length);
    PushUnit(push, codec, nal->idr, nal->idr_length);
    return;
  }
  PushUnit(push, codec, packet.data, packet.length);
}

void PushFrameToCloud(int channel, int codec, const uint8_t* data, uint32_t length) {
  const StreamPumpConsumers* use = consumers;
  if (!use->mqtt_online() || data == nullptr || length < 5) return;
  // Reads the first NAL header after a 4-byte start code, so length must be at least 5. For
  // example, H.264 byte 0x67 gives 7, and H.265 byte 0x40 gives (0x40 >> 1) & 0x3F = 32; both mark
  // type 1.
  int first = codec == kVideoCodecH264 ? data[4] & 0x1F : (data[4] >> 1) & 0x3F;
  struct timeval now;
  Plat_GetClock(&now);
  uint64_t microseconds = static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_usec);
  MediaFrame frame;
  memset(&frame, 0, sizeof(frame));
  frame.type = (codec == kVideoCodecH264 && first == 7) || (codec == kVideoCodecH265 && first == 32) ? 1 : 0;
  frame.data = data;
  frame.size = length;
  // Both times are the wall clock in microseconds, not the packet's pts.
  frame.pts = microseconds;
  frame.timestamp = microseconds;
  use->cloud_frame(channel, &frame);
}

void StreamPumpHandlePacket(int entry, const VideoPacket& packet) {
  if (packet.data == nullptr || packet.length == 0) return;
  const StreamPumpConsumers* use = consumers;
  int codec = CodecOf(entry, packet);
  NalInfo info;
  const NalInfo* nal = nullptr;
  if (IsIdr(codec, packet.nal_type)) {
    int found = codec == kVideoCodecH264 ? ParseH264Nal(packet.data, packet.length, &info)
                                         : ParseH265Nal(packet.data, packet.length, &info);
    // A parser result of 0 means the units were found; otherwise nal stays null and every consumer
    // gets the whole packet.
    if (found == 0) nal = &info;
  }
  switch (entry) {
    // Entry 0 reaches RTSP main only in network modes 1 and 2; entry 1 reaches it only in mode 0.
    case 0: {
      int mode = use->network_mode();
      if (mode == 1 || mode == 2) PushStreamFrameToRtsp(entry, 0, packet, nal);
      // With the codec it was made with: a call takes only its own codec's packets.
      use->sip_video(codec, packet.data, packet.length);
      use->watchdog(kWatchdogId, kMainStreamCountdown);
      break;
    }
    case 1:
      if (use->network_mode() == 0) PushStreamFrameToRtsp(entry, 0, packet, nal);
      // The GOP cache lock is held from the cache update through the third-stream push, covering
      // the cloud and MP4 calls too.
      LockGopCache();
      GopCacheUpdate(codec, packet.data, packet.length, packet.pts, packet.nal_type, nal);
      PushFrameToCloud(0, codec, packet.data, packet.length);
      if (use->is_recording()) PushToMp4(codec, packet, nal);
      PushStreamFrameToRtsp(entry, 2, packet, nal);
      UnlockGopCache();
      break;
    case 2:
      PushFrameToCloud(1, codec, packet.data, packet.length);
      PushStreamFrameToRtsp(entry, 1, packet, nal);
      break;
    default:
      break;
  }
}
