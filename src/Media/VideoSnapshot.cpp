// JPEG snapshots: encoder channel 3 is made for one picture from the
// 640 x 360 scaler output, which stream 2 owns and has set up, and taken down
// again.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "Capture.h"
#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "MiLog.h"
#include "Video.h"
#include "VideoStream.h"
#include "mi/mi_sys.h"
#include "mi/mi_venc.h"
#include "platform/Paths.h"

namespace {
// Table entry 3, the JPEG row that uses the 640 x 360 port set up by stream 2.
constexpr int kSnapshotEntry = 3;
// Used for the JPEG source rate and for both sides of the bind.
constexpr MI_U32 kFrameRate = 30;
// Replaces the table's JPEG quality in both the rate-control attributes and the JPEG parameters.
constexpr MI_U32 kQuality = 90;
// A picture comes within a frame time; without a camera none ever does.
constexpr int kMaxReadAttempts = 8;

// Is 1 only while a snapshot holds the pipeline lock.
std::atomic<int> snapshot_running{0};

MI_SYS_ChnPort_t VpePort(const VideoStreamEntry& entry) {
  return MI_SYS_ChnPort_t{E_MI_MODULE_ID_VPE, 0, entry.vpe_channel, entry.vpe_port};
}

// If any step fails after the channel exists, the channel is destroyed again, so the caller has to
// clean up only after success. The encoder's device id is returned through device.
int CreateJpegChannel(const VideoStreamEntry& entry, MI_U32* device) {
  MI_VENC_ChnAttr_t attr;
  FillEncoderAttr(entry, &attr);
  attr.stRcAttr.stAttrMjpegFixQp.u32SrcFrmRateNum = kFrameRate;
  attr.stRcAttr.stAttrMjpegFixQp.u32Qfactor = kQuality;
  MI_S32 result;
  if ((result = MI_LOGGED("MI_VENC_CreateChn", MI_VENC_CreateChn(entry.venc_channel, &attr))) != MI_SUCCESS)
    return result;
  MI_VENC_ParamJpeg_t jpeg;
  memset(&jpeg, 0, sizeof(jpeg));
  if ((result = MI_LOGGED("MI_VENC_GetJpegParam", MI_VENC_GetJpegParam(entry.venc_channel, &jpeg))) == MI_SUCCESS) {
    jpeg.u32Qfactor = kQuality;
    result = MI_LOGGED("MI_VENC_SetJpegParam", MI_VENC_SetJpegParam(entry.venc_channel, &jpeg));
  }
  if (result == MI_SUCCESS) result = MI_LOGGED("MI_VENC_GetChnDevid", MI_VENC_GetChnDevid(entry.venc_channel, device));
  if (result != MI_SUCCESS) MI_VENC_DestroyChn(entry.venc_channel);
  return result;
}

void WritePicture(const char* path, const MI_VENC_Pack_t& pack, int save_to_card) {
  // "w+" truncates an existing file. When the open fails, the error is printed and the copy to the
  // card still happens.
  FILE* file = fopen(Plat_Path(path).c_str(), "w+");
  if (file == nullptr) {
    perror(path);
  } else {
    fwrite(pack.pu8Addr, 1, pack.u32Len, file);
    fflush(file);
    fclose(file);
  }
  if (save_to_card) SaveImageToSDCard(pack.pu8Addr, pack.u32Len);
}

// Reads pictures until the second one is written; 0 or -1.
int TakePicture(MI_VENC_CHN channel, const char* path, int save_to_card) {
  int pictures = 0;
  // Each failed read waits up to 40 ms and then 200 ms, so with no picture the loop gives up after
  // about 8 x 240 = 1920 ms. Example: read 1 succeeds, read 2 fails, read 3 succeeds; picture 1 is
  // dropped, picture 2 is written, and 0 is returned.
  for (int attempt = 0; attempt < kMaxReadAttempts; ++attempt) {
    MI_VENC_Pack_t pack;
    memset(&pack, 0, sizeof(pack));
    MI_VENC_Stream_t stream = {&pack, 1, 0};
    if (MI_VENC_GetStream(channel, &stream, 40) != MI_SUCCESS) {
      printf("Continue!!!\n");
      SleepMs(200);
      continue;
    }
    // The first picture read is released without being written.
    if (++pictures == 1) {
      printf("Bypasss frame, because region osd attach action not currect!\n");
    } else {
      WritePicture(path, pack, save_to_card);
    }
    // Every stream read is released before the next read or the return.
    MI_VENC_ReleaseStream(channel, &stream);
    if (pictures == 2) return 0;
  }
  LOG_ERROR("snapshot: no picture from the JPEG encoder");
  return -1;
}

// Order: make the channel, bind the VPE port to it, start, read, stop, unbind, destroy. Each undo
// step runs only if its own step succeeded, except the destroy.
int Snapshot(const char* path, int save_to_card) {
  VideoStreamEntry entry = GetVideoStreamEntry(kSnapshotEntry);
  MI_U32 device = 0;
  MI_S32 result = CreateJpegChannel(entry, &device);
  if (result != MI_SUCCESS) return result;
  MI_SYS_ChnPort_t vpe = VpePort(entry);
  // The VENC port uses the device id that the channel reported.
  MI_SYS_ChnPort_t venc = {E_MI_MODULE_ID_VENC, device, entry.venc_channel, 0};
  result = MI_LOGGED("MI_SYS_BindChnPort2",
                     MI_SYS_BindChnPort2(&vpe, &venc, kFrameRate, kFrameRate, E_MI_SYS_BIND_TYPE_FRAME_BASE, 0));
  if (result == MI_SUCCESS) {
    result = MI_LOGGED("MI_VENC_StartRecvPic", MI_VENC_StartRecvPic(entry.venc_channel));
    if (result == MI_SUCCESS) {
      result = TakePicture(entry.venc_channel, path, save_to_card);
      // Receiving stops whether or not a picture came, and the picture's result is kept.
      MI_LOGGED("MI_VENC_StopRecvPic", MI_VENC_StopRecvPic(entry.venc_channel));
    }
    MI_LOGGED("MI_SYS_UnBindChnPort", MI_SYS_UnBindChnPort(&vpe, &venc));
  }
  // Taken down on every path, so the next snapshot can make the channel again.
  MI_LOGGED("MI_VENC_DestroyChn", MI_VENC_DestroyChn(entry.venc_channel));
  return result;
}
}  // namespace

int VideoSnapshot(const char* path, int save_to_card) {
  // A null path returns -1 before any wait or lock.
  if (path == nullptr) return -1;
  // Waits with no limit while the pipeline is down, calling VideoStatusNotifyUsed every 100 ms.
  while (!IsVideoPipelineReady()) {
    VideoStatusNotifyUsed();
    SleepMs(100);
  }
  LockVideoPipeline();
  snapshot_running = 1;
  int result = Snapshot(path, save_to_card);
  snapshot_running = 0;
  UnlockVideoPipeline();
  return result;
}

int IsSnapshotRunning() { return snapshot_running; }
