// Simulated VENC: each created channel runs its encoder on a thread of its
// own. A picture arriving while the previous one is still being encoded
// replaces the waiting one; when the program does not take its stream and the
// channel's buffer is full, pictures are skipped before encoding, so the
// stream stays decodable. A channel's descriptor (an eventfd) polls readable
// while access units wait.
#include "mi/mi_venc.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../Journal.h"
#include "SimEncoder.h"
#include "SimGraph.h"
#include "SimModules.h"
#include "SimSettings.h"
#include "platform/Paths.h"

namespace {
// Once this many access units wait untaken, the worker skips new pictures instead of encoding
// them.
constexpr size_t kMaxWaitingUnits = 64;
// Codec ids as ints, compared with Channel::codec, which holds the channel attribute's eType.
constexpr int kH264 = E_MI_VENC_MODTYPE_H264E, kH265 = E_MI_VENC_MODTYPE_H265E, kJpeg = E_MI_VENC_MODTYPE_JPEGE;

using Unit = std::shared_ptr<SimAccessUnit>;

// Shared by the program's threads, the delivering threads and the channel's worker. Everything
// from lock down is guarded by lock. The fields above it are set at creation, except jpeg and the
// tap fields, which change under lock.
struct Channel {
  MI_VENC_CHN number = 0;
  MI_VENC_ChnAttr_t attr{};
  int codec = 0;
  // 1 for JPEG channels and 0 for H.264/H.265, as reported by MI_VENC_GetChnDevid.
  MI_U32 device = 0;
  // Non-blocking eventfd. Its counter is 1 while units is non-empty and 0 otherwise.
  int event_fd = -1;
  MI_VENC_ParamJpeg_t jpeg{};
  // Taken from the camera settings at creation. Cleared if the tap file cannot be opened.
  bool tap = false;
  int tap_fd = -1;
  uint64_t tapped = 0;  // pictures written to the tap

  std::mutex lock;
  std::condition_variable wake;         // worker: a picture or the end
  std::condition_variable units_ready;  // readers: an access unit
  std::condition_variable opened;       // creator: the worker tried to open the encoder
  // Set once by the worker after its open attempt. Creation waits for it, and open_error holds the
  // reason on failure.
  bool open_tried = false;
  std::string open_error;
  bool receiving = false;
  bool ending = false;
  // Set by MI_VENC_RequestIdr and consumed by the next picture encoded. Several requests in
  // between give one IDR.
  bool idr_requested = false;
  // At most one picture waits. A newer one overwrites it, so at most one picture is dropped per
  // encode.
  SimFramePtr waiting;
  std::deque<Unit> units;
  // Numbers access units in the order GetStream hands them out.
  uint32_t sequence = 0;
  std::unique_ptr<SimEncoder> encoder;
  std::thread worker;
};

// Never destroyed: encoder threads may still run when the process ends.
struct VencState {
  std::mutex lock;
  // Entries are replaced only under lock. Find hands out a shared_ptr, so a channel outlives its
  // removal while a caller still uses it.
  std::shared_ptr<Channel> channels[MI_VENC_MAX_CHN];
  // Access units lent to the program, by data address, until ReleaseStream.
  std::map<const MI_U8*, Unit> lent;
};
VencState& venc = *new VencState();
std::mutex& channels_lock = venc.lock;
std::shared_ptr<Channel> (&channels)[MI_VENC_MAX_CHN] = venc.channels;
// The shared_ptr in each entry keeps the access unit's bytes valid after the channel is gone.
std::map<const MI_U8*, Unit>& lent = venc.lent;

std::shared_ptr<Channel> Find(MI_VENC_CHN chn) {
  // MI_VENC_CHN is compared only against the upper bound here.
  if (chn >= MI_VENC_MAX_CHN) return nullptr;
  std::lock_guard<std::mutex> guard(channels_lock);
  return channels[chn];
}

// Called only on the empty-to-non-empty and non-empty-to-empty transitions of units. Without
// EFD_SEMAPHORE, the read resets the counter to 0, so the descriptor stops polling readable.
void SetReadable(Channel& channel, bool readable) {
  uint64_t value = 1;
  if (readable) {
    ssize_t written = write(channel.event_fd, &value, sizeof(value));
    (void)written;
  } else {
    ssize_t got = read(channel.event_fd, &value, sizeof(value));
    (void)got;
  }
}

// The encoder opens on its own thread, so that threads an encoder library
// starts for itself carry this thread's name.
void EncodeLoop(Channel* channel, SimEncoderSettings settings) {
  // The raw channel pointer stays valid because every path that drops a channel joins this thread
  // first.
  SimNameThread("venc" + std::to_string(channel->number));
  std::string error;
  std::unique_ptr<SimEncoder> encoder = SimEncoder::Open(settings, &error);
  std::unique_lock<std::mutex> guard(channel->lock);
  channel->encoder = std::move(encoder);
  channel->open_error = error;
  channel->open_tried = true;
  // On failure the thread ends right after this. CreateChn joins it and reports open_error.
  channel->opened.notify_all();
  if (!channel->encoder) return;
  int journalled_quality = -1;  // the JPEG quality last journalled
  for (;;) {
    // ending takes precedence: a waiting picture is abandoned when the channel ends.
    channel->wake.wait(guard, [channel] { return channel->ending || channel->waiting != nullptr; });
    if (channel->ending) return;
    SimFramePtr picture = std::move(channel->waiting);
    channel->waiting = nullptr;
    // The picture is dropped before encoding rather than encoded and discarded, so the encoder's
    // reference chain matches what the program receives.
    if (channel->units.size() >= kMaxWaitingUnits) continue;  // nobody takes the stream
    bool idr = channel->idr_requested;
    channel->idr_requested = false;
    const bool jpeg = channel->codec == kJpeg;
    const int quality = static_cast<int>(channel->jpeg.u32Qfactor);
    // Read again for every picture, so MI_VENC_SetJpegParam takes effect from the next picture on.
    if (jpeg) channel->encoder->SetJpegQuality(quality);
    // Unlocked while encoding, so SimVencInput can replace the waiting picture and readers can
    // take units meanwhile.
    guard.unlock();
    // Tests learn the quality the pictures were made with.
    if (jpeg && quality != journalled_quality) {
      HostJournal("mi.log", "venc " + std::to_string(channel->number) + " JPEG quality " + std::to_string(quality));
      journalled_quality = quality;
    }
    std::vector<SimAccessUnit> produced;
    channel->encoder->Encode(*picture, idr, &produced);
    guard.lock();
    bool was_empty = channel->units.empty();
    for (SimAccessUnit& unit : produced) channel->units.push_back(std::make_shared<SimAccessUnit>(std::move(unit)));
    // Only the transition from empty writes the eventfd, which keeps its counter at 1.
    if (was_empty && !channel->units.empty()) SetReadable(*channel, true);
    if (!produced.empty()) channel->units_ready.notify_all();
  }
}

void Tap(Channel& channel, const SimAccessUnit& unit) {
  if (!channel.tap) return;
  // The file is opened when the first unit is taken, in append mode, so it keeps growing across
  // runs.
  if (channel.tap_fd < 0) {
    // Any codec other than H.264 or H.265 is written as mjpeg.
    const char* extension = channel.codec == kH264 ? "h264" : channel.codec == kH265 ? "h265" : "mjpeg";
    std::string name = "venc" + std::to_string(channel.number) + "." + extension;
    channel.tap_fd = open(Plat_SimPath(name.c_str()).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // An open failure turns tapping off for this channel rather than retrying for every unit.
    if (channel.tap_fd < 0) {
      channel.tap = false;
      return;
    }
  }
  ssize_t written = write(channel.tap_fd, unit.data.data(), unit.data.size());
  (void)written;
  // Tests that count the GOP in the tap's pictures learn which key frames
  // came early because the host dropped pictures.
  if (unit.key_by_time) {
    HostJournal("mi.log", "venc " + std::to_string(channel.number) + " tap picture " +
                              std::to_string(channel.tapped) + ": key frame by time");
  }
  // Counts units written, since GetStream hands out one unit per picture. The journal's picture
  // index therefore starts at 0.
  ++channel.tapped;
}

bool ValidAttr(const MI_VENC_ChnAttr_t& attr, int* width, int* height) {
  // Both H.264 and H.265 read their picture size from stAttrH264e. Unknown codec types are
  // refused.
  switch (attr.stVeAttr.eType) {
    case E_MI_VENC_MODTYPE_H264E:
    case E_MI_VENC_MODTYPE_H265E:
      *width = static_cast<int>(attr.stVeAttr.stAttrH264e.u32PicWidth);
      *height = static_cast<int>(attr.stVeAttr.stAttrH264e.u32PicHeight);
      break;
    case E_MI_VENC_MODTYPE_JPEGE:
      *width = static_cast<int>(attr.stVeAttr.stAttrJpeg.u32PicWidth);
      *height = static_cast<int>(attr.stVeAttr.stAttrJpeg.u32PicHeight);
      break;
    default:
      return false;
  }
  // Each side must be within 16..4096. For example, 1920x1080 passes and 8x8 or 8192x2160 do not.
  return *width >= 16 && *height >= 16 && *width <= 4096 && *height <= 4096;
}

SimEncoderSettings SettingsOf(const MI_VENC_ChnAttr_t& attr, int width, int height) {
  SimEncoderSettings settings;
  settings.codec = attr.stVeAttr.eType;
  // The encoder works at the scaled size from SimScaled, not the size the program asked for.
  settings.width = SimScaled(width);
  settings.height = SimScaled(height);
  const MI_VENC_RcAttr_t& rc = attr.stRcAttr;
  // AVBR picks the H.264 or H.265 member by mode. Other rate-control modes leave the
  // SimEncoderSettings defaults.
  if (rc.eRcMode == E_MI_VENC_RC_MODE_H264AVBR || rc.eRcMode == E_MI_VENC_RC_MODE_H265AVBR) {
    const MI_VENC_AttrAvbr_t& avbr = rc.eRcMode == E_MI_VENC_RC_MODE_H264AVBR ? rc.stAttrH264Avbr : rc.stAttrH265Avbr;
    settings.gop = static_cast<int>(avbr.u32Gop);
    settings.stat_seconds = static_cast<int>(avbr.u32StatTime);
    settings.fps_num = static_cast<int>(avbr.u32SrcFrmRateNum);
    settings.fps_den = static_cast<int>(avbr.u32SrcFrmRateDen);
    settings.max_kbps = static_cast<int>(avbr.u32MaxBitRate);
    settings.min_qp = static_cast<int>(avbr.u32MinQp);
    settings.max_qp = static_cast<int>(avbr.u32MaxQp);
  } else if (rc.eRcMode == E_MI_VENC_RC_MODE_MJPEGFIXQP) {
    settings.fps_num = static_cast<int>(rc.stAttrMjpegFixQp.u32SrcFrmRateNum);
    settings.fps_den = static_cast<int>(rc.stAttrMjpegFixQp.u32SrcFrmRateDen);
    // A quality factor of 0 falls back to 60, the same default CreateChn stores for
    // MI_VENC_GetJpegParam.
    settings.jpeg_quality = rc.stAttrMjpegFixQp.u32Qfactor ? static_cast<int>(rc.stAttrMjpegFixQp.u32Qfactor) : 60;
  }
  return settings;
}
}  // namespace

void SimVencInput(int chn, const SimFramePtr& frame) {
  if (chn < 0) return;
  std::shared_ptr<Channel> channel = Find(static_cast<MI_VENC_CHN>(chn));
  if (!channel) return;
  std::lock_guard<std::mutex> guard(channel->lock);
  // Pictures arriving before StartRecvPic, after StopRecvPic or during destruction are dropped.
  if (!channel->receiving || channel->ending) return;
  channel->waiting = frame;
  // notify_one suffices: only the worker waits on wake.
  channel->wake.notify_one();
}

MI_S32 MI_VENC_CreateChn(MI_VENC_CHN chn, const MI_VENC_ChnAttr_t* attr) {
  if (chn >= MI_VENC_MAX_CHN) return MI_ERR_ILLEGAL_PARAM;
  if (attr == nullptr) return MI_ERR_NULL_PTR;
  if (!SimSysReady()) return MI_ERR_NOT_READY;
  int width = 0, height = 0;
  if (!ValidAttr(*attr, &width, &height)) return MI_ERR_ILLEGAL_PARAM;
  // An early check only. Another thread may create the same channel while the encoder opens, which
  // is checked again before insertion.
  if (Find(chn)) return MI_ERR_EXIST;
  auto channel = std::make_shared<Channel>();
  channel->number = chn;
  channel->attr = *attr;
  channel->codec = attr->stVeAttr.eType;
  channel->device = channel->codec == kJpeg ? 1 : 0;
  channel->jpeg.u32Qfactor =
      attr->stRcAttr.eRcMode == E_MI_VENC_RC_MODE_MJPEGFIXQP ? attr->stRcAttr.stAttrMjpegFixQp.u32Qfactor : 60;
  // The settings are read now, so changing the tap setting later does not affect this channel.
  channel->tap = SimCameraSettingsNow().tap;
  channel->event_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (channel->event_fd < 0) return MI_ERR_NOMEM;
  // The worker gets a snapshot of the settings. Later attribute changes do not reach the encoder.
  channel->worker = std::thread(EncodeLoop, channel.get(), SettingsOf(*attr, width, height));
  {
    std::unique_lock<std::mutex> guard(channel->lock);
    channel->opened.wait(guard, [&channel] { return channel->open_tried; });
  }
  // By now the worker has already returned, so join does not block.
  if (!channel->encoder) {
    channel->worker.join();
    close(channel->event_fd);
    HostJournal("mi.log", "venc " + std::to_string(chn) + " cannot open its encoder: " + channel->open_error);
    return MI_ERR_FAILED;
  }
  {
    std::lock_guard<std::mutex> guard(channels_lock);
    // Losing the race: this channel's worker is stopped and its eventfd closed, and the existing
    // channel stays.
    if (channels[chn]) {
      // Created by another thread meanwhile.
      {
        std::lock_guard<std::mutex> channel_guard(channel->lock);
        channel->ending = true;
      }
      channel->wake.notify_all();
      channel->worker.join();
      close(channel->event_fd);
      return MI_ERR_EXIST;
    }
    channels[chn] = channel;
  }
  HostJournal("mi.log", "venc " + std::to_string(chn) + " created: codec " + std::to_string(channel->codec) + " " +
                            std::to_string(width) + "x" + std::to_string(height));
  return MI_SUCCESS;
}

MI_S32 MI_VENC_DestroyChn(MI_VENC_CHN chn) {
  if (chn >= MI_VENC_MAX_CHN) return MI_ERR_ILLEGAL_PARAM;
  std::shared_ptr<Channel> channel;
  {
    std::lock_guard<std::mutex> guard(channels_lock);
    // Removed from the table first, so Find, SimVencInput and new GetStream calls no longer see
    // the channel.
    channel.swap(channels[chn]);
  }
  if (!channel) return MI_ERR_UNEXIST;
  {
    std::lock_guard<std::mutex> guard(channel->lock);
    channel->ending = true;
    channel->receiving = false;
  }
  channel->wake.notify_all();
  // Readers blocked in GetStream wake on ending. They still take a unit if one waits, and
  // otherwise return MI_ERR_NOBUF.
  channel->units_ready.notify_all();
  // Joined before the eventfd is closed, so the worker cannot write to a closed or reused
  // descriptor.
  channel->worker.join();
  // Access units the program still holds stay valid until it releases them.
  close(channel->event_fd);
  if (channel->tap_fd >= 0) close(channel->tap_fd);
  HostJournal("mi.log", "venc " + std::to_string(chn) + " destroyed");
  return MI_SUCCESS;
}

void SimVencPowerOn() {
  // Destroys every channel. Empty slots just return MI_ERR_UNEXIST, which is ignored.
  for (MI_VENC_CHN chn = 0; chn < MI_VENC_MAX_CHN; ++chn) MI_VENC_DestroyChn(chn);
}

MI_S32 MI_VENC_StartRecvPic(MI_VENC_CHN chn) {
  std::shared_ptr<Channel> channel = Find(chn);
  if (!channel) return MI_ERR_UNEXIST;
  std::lock_guard<std::mutex> guard(channel->lock);
  channel->receiving = true;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_StopRecvPic(MI_VENC_CHN chn) {
  std::shared_ptr<Channel> channel = Find(chn);
  if (!channel) return MI_ERR_UNEXIST;
  std::lock_guard<std::mutex> guard(channel->lock);
  channel->receiving = false;
  // The unencoded picture is dropped. Access units already produced stay for the program to take.
  channel->waiting = nullptr;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetChnDevid(MI_VENC_CHN chn, MI_U32* device) {
  if (device == nullptr) return MI_ERR_NULL_PTR;
  std::shared_ptr<Channel> channel = Find(chn);
  if (!channel) return MI_ERR_UNEXIST;
  *device = channel->device;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetInputSourceConfig(MI_VENC_CHN chn, const MI_VENC_InputSourceConfig_t* config) {
  if (config == nullptr) return MI_ERR_NULL_PTR;
  // Only the mode is checked. Nothing is stored, and delivery is the same in both modes.
  if (config->eInputSrcBufferMode != E_MI_VENC_INPUT_MODE_NORMAL_FRMBASE &&
      config->eInputSrcBufferMode != E_MI_VENC_INPUT_MODE_RING_ONE_FRM)
    return MI_ERR_ILLEGAL_PARAM;
  return Find(chn) ? MI_SUCCESS : MI_ERR_UNEXIST;
}

MI_S32 MI_VENC_GetJpegParam(MI_VENC_CHN chn, MI_VENC_ParamJpeg_t* param) {
  if (param == nullptr) return MI_ERR_NULL_PTR;
  std::shared_ptr<Channel> channel = Find(chn);
  if (!channel) return MI_ERR_UNEXIST;
  if (channel->codec != kJpeg) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(channel->lock);
  *param = channel->jpeg;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_SetJpegParam(MI_VENC_CHN chn, const MI_VENC_ParamJpeg_t* param) {
  if (param == nullptr) return MI_ERR_NULL_PTR;
  // Quality must be within 1..100, checked before the channel is looked up.
  if (param->u32Qfactor < 1 || param->u32Qfactor > 100) return MI_ERR_ILLEGAL_PARAM;
  std::shared_ptr<Channel> channel = Find(chn);
  if (!channel) return MI_ERR_UNEXIST;
  if (channel->codec != kJpeg) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(channel->lock);
  channel->jpeg = *param;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetFd(MI_VENC_CHN chn) {
  std::shared_ptr<Channel> channel = Find(chn);
  // The descriptor stays owned by the channel and is closed by MI_VENC_DestroyChn.
  return channel ? channel->event_fd : -1;
}

// Nothing is closed here: the caller must not close the descriptor itself either, since DestroyChn
// closes it.
MI_S32 MI_VENC_CloseFd(MI_VENC_CHN chn) { return Find(chn) ? MI_SUCCESS : MI_ERR_UNEXIST; }

MI_S32 MI_VENC_Query(MI_VENC_CHN chn, MI_VENC_ChnStat_t* stat) {
  if (stat == nullptr) return MI_ERR_NULL_PTR;
  std::shared_ptr<Channel> channel = Find(chn);
  if (!channel) return MI_ERR_UNEXIST;
  std::lock_guard<std::mutex> guard(channel->lock);
  memset(stat, 0, sizeof(*stat));
  // Each access unit counts as one pack and one frame, because every GetStream returns a single
  // pack.
  stat->u32CurPacks = static_cast<MI_U32>(channel->units.size());
  stat->u32LeftStreamFrames = stat->u32CurPacks;
  for (const Unit& unit : channel->units) stat->u32LeftStreamBytes += static_cast<MI_U32>(unit->data.size());
  // 0 or 1, since only one picture can wait.
  stat->u32LeftPics = channel->waiting ? 1 : 0;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_GetStream(MI_VENC_CHN chn, MI_VENC_Stream_t* stream, MI_S32 timeout_ms) {
  if (stream == nullptr || stream->pstPack == nullptr) return MI_ERR_NULL_PTR;
  if (stream->u32PackCount == 0) return MI_ERR_ILLEGAL_PARAM;
  std::shared_ptr<Channel> channel = Find(chn);
  if (!channel) return MI_ERR_UNEXIST;
  Unit unit;
  {
    std::unique_lock<std::mutex> guard(channel->lock);
    auto ready = [&] { return !channel->units.empty() || channel->ending; };
    // A negative timeout waits indefinitely. A timeout of 0 only checks what is already there.
    if (timeout_ms < 0) {
      channel->units_ready.wait(guard, ready);
    } else {
      channel->units_ready.wait_for(guard, std::chrono::milliseconds(timeout_ms), ready);
    }
    // Reached on timeout or on destruction with nothing left to take.
    if (channel->units.empty()) return MI_ERR_NOBUF;
    unit = channel->units.front();
    channel->units.pop_front();
    if (channel->units.empty()) SetReadable(*channel, false);
    stream->u32Seq = channel->sequence++;
    // Tapped under the channel lock, so the file holds units in the order the program receives
    // them, and only those it takes.
    Tap(*channel, *unit);
  }
  // One unit per call, in pack 0, whatever u32PackCount the caller offered. u32PackCount is then
  // set to 1.
  MI_VENC_Pack_t& pack = stream->pstPack[0];
  memset(&pack, 0, sizeof(pack));
  pack.pu8Addr = unit->data.data();
  pack.u32Len = static_cast<MI_U32>(unit->data.size());
  pack.u64PTS = unit->pts;
  pack.bFrameEnd = TRUE;
  if (channel->codec == kH264) {
    pack.stDataType.eH264EType = static_cast<MI_VENC_H264eNaluType_e>(unit->nal_type);
  } else if (channel->codec == kH265) {
    pack.stDataType.eH265EType = static_cast<MI_VENC_H265eNaluType_e>(unit->nal_type);
  } else {
    pack.stDataType.eJPEGEType = E_MI_VENC_JPEGE_PACK_ECS;
  }
  stream->u32PackCount = 1;
  // Registered under the table lock, keyed by the data pointer handed out, so ReleaseStream can
  // find it even after DestroyChn.
  std::lock_guard<std::mutex> guard(channels_lock);
  lent[pack.pu8Addr] = unit;
  return MI_SUCCESS;
}

MI_S32 MI_VENC_ReleaseStream(MI_VENC_CHN chn, MI_VENC_Stream_t* stream) {
  (void)chn;  // the units outlive a destroyed channel, so they are found by address
  if (stream == nullptr || stream->pstPack == nullptr) return MI_ERR_NULL_PTR;
  std::lock_guard<std::mutex> guard(channels_lock);
  MI_S32 result = MI_SUCCESS;
  for (MI_U32 i = 0; i < stream->u32PackCount; ++i) {
    // Every listed address is tried. One unknown or already-released address makes the result
    // MI_ERR_ILLEGAL_PARAM, but the others are still released.
    if (lent.erase(stream->pstPack[i].pu8Addr) == 0) result = MI_ERR_ILLEGAL_PARAM;
  }
  return result;
}

MI_S32 MI_VENC_RequestIdr(MI_VENC_CHN chn, MI_BOOL instant) {
  (void)instant;
  std::shared_ptr<Channel> channel = Find(chn);
  if (!channel) return MI_ERR_UNEXIST;
  if (channel->codec == kJpeg) return MI_ERR_ILLEGAL_PARAM;
  std::lock_guard<std::mutex> guard(channel->lock);
  channel->idr_requested = true;
  return MI_SUCCESS;
}
