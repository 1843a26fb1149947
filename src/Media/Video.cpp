// Video pipeline set-up and take-down: sensor -> VIF -> VPE -> encoders and
// the DIVP down-scaler, in the SoC's order (create, set attributes, enable,
// bind) and torn down in reverse.
#include "Video.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "Common/CustomerConfig.h"
#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/Global.h"
#include "Common/ThreadUtil.h"
#include "IRManage.h"
#include "MediaShutdown.h"
#include "MiLog.h"
#include "Osd.h"
#include "OsdRegion.h"
#include "Peripheral/Peripheral.h"
#include "QRDetect.h"
#include "StreamPump.h"
#include "VideoSensor.h"
#include "VideoStream.h"
#include "mi/mi_iqserver.h"
#include "mi/mi_isp.h"
#include "mi/mi_snr.h"
#include "mi/mi_sys.h"
#include "mi/mi_vif.h"
#include "mi/mi_vpe.h"
#include "mp4Encode.h"
#include "platform/Paths.h"
#include "sip/modules/Mimedia/Mimedia.h"

namespace {
// Sensor frame rate, also used on both sides of the VIF to VPE bind, so that bind changes no rate.
constexpr MI_U32 kFrameRate = 25;
// LoadSensorko unpacks the tuning files here. VideoInit loads "<folder>/<sensor name>_day.bin"
// from it, for example "/tmp/ISPFile/sc2335_day.bin" when the first candidate sensor answered.
constexpr const char* kIspFolder = "/tmp/ISPFile";

// Set when the process starts: video users that run before VideoInit go on
// and their SoC calls fail.
std::atomic<int> pipeline_ready{1};
// Held over VideoInit's chain build, over all of VideoUnInit and, through LockVideoPipeline, over
// each snapshot, so a snapshot never overlaps building or taking down the chain. It is not
// recursive, so a holder must not call these again.
std::mutex pipeline_lock;
// Orders encoder resets and IDR requests only among themselves; none of them takes the pipeline
// lock.
std::mutex encoder_lock;
// The codec setting. VideoInit writes it into the stream table before building, so a setting made
// earlier decides the first encoders.
std::atomic<int> encode_type{1};
std::atomic<bool> day_night_started{false};  // each thread starts once per process
// Set only when StreamPumpStart returns 0. VideoStopServices clears it after stopping the pump, so
// the next VideoInit starts the pump again.
std::atomic<bool> pump_started{false};
// VideoStopServices reads it so that VideoUnInit runs only for a chain that is up.
std::atomic<bool> chain_built{false};  // from VideoInit's chain to VideoUnInit

// The bind and the unbind both build their ports from these two helpers, so the two ports always
// match.
MI_SYS_ChnPort_t VifPort() { return MI_SYS_ChnPort_t{E_MI_MODULE_ID_VIF, 0, 0, 0}; }
MI_SYS_ChnPort_t VpeInput() { return MI_SYS_ChnPort_t{E_MI_MODULE_ID_VPE, 0, 0, 0}; }

// Steps 3 to 9 of the set-up, under the pipeline lock.
int BuildChain() {
  MI_S32 result;
  // Resolution index 0 is set before the sensor is enabled. From here on each step returns its MI
  // result as soon as one fails, leaving the earlier steps in place.
  if ((result = MI_LOGGED("MI_SNR_SetRes", MI_SNR_SetRes(E_MI_SNR_PAD_ID_0, 0))) != MI_SUCCESS) return result;
  // A failing enable is logged and reported as -1, not as the MI code.
  result = MI_SNR_Enable(E_MI_SNR_PAD_ID_0);
  if (result != MI_SUCCESS) {
    LOG_ERROR("Sensor Init fail %#x", static_cast<unsigned>(result));
    return -1;
  }
  if ((result = MI_LOGGED("MI_SNR_SetFps", MI_SNR_SetFps(E_MI_SNR_PAD_ID_0, kFrameRate))) != MI_SUCCESS) return result;
  MI_SNR_PADInfo_t pad;
  MI_SNR_PlaneInfo_t plane;
  // The pad gives the VIF interface mode. The plane gives the capture size and the Bayer layout
  // for the VPE channel.
  if ((result = MI_LOGGED("MI_SNR_GetPadInfo", MI_SNR_GetPadInfo(E_MI_SNR_PAD_ID_0, &pad))) != MI_SUCCESS)
    return result;
  if ((result = MI_LOGGED("MI_SNR_GetPlaneInfo", MI_SNR_GetPlaneInfo(E_MI_SNR_PAD_ID_0, 0, &plane))) != MI_SUCCESS)
    return result;
  LOG_INFO("%dx%d %dfps", plane.stCapRect.u16Width, plane.stCapRect.u16Height, kFrameRate);
  // One pixel format serves both the VIF port and the VPE channel, so they agree on the raw
  // layout.
  MI_SYS_PixelFormat_e bayer = RGB_BAYER_PIXEL(plane.ePixPrecision, plane.eBayerId);

  // Video input: device 0 from the pad, channel 0 port 0 with the board's crop.
  MI_VIF_DevAttr_t device;
  memset(&device, 0, sizeof(device));
  device.eIntfMode = pad.eIntfMode;
  device.eWorkMode = E_MI_VIF_WORK_MODE_RGB_REALTIME;
  device.eHDRType = E_MI_VIF_HDR_TYPE_OFF;
  if ((result = MI_LOGGED("MI_VIF_SetDevAttr", MI_VIF_SetDevAttr(0, &device))) != MI_SUCCESS) return result;
  if ((result = MI_LOGGED("MI_VIF_EnableDev", MI_VIF_EnableDev(0))) != MI_SUCCESS) return result;
  // The VIF port captures the board's crop rectangle and outputs it at the same size, so the VIF
  // does no scaling.
  const StaticConfig* board = GetStaticConfig();
  MI_VIF_ChnPortAttr_t port;
  memset(&port, 0, sizeof(port));
  port.stCapRect = MI_SYS_WindowRect_t{static_cast<MI_U16>(board->crop_x), static_cast<MI_U16>(board->crop_y),
                                       static_cast<MI_U16>(board->crop_width), static_cast<MI_U16>(board->crop_height)};
  port.u16DestWidth = static_cast<MI_U16>(board->crop_width);
  port.u16DestHeight = static_cast<MI_U16>(board->crop_height);
  port.eScanMode = E_MI_SYS_FRAME_SCAN_MODE_PROGRESSIVE;
  port.ePixFormat = bayer;
  port.eFrameRate = E_MI_VIF_FRAMERATE_FULL;
  if ((result = MI_LOGGED("MI_VIF_SetChnPortAttr", MI_VIF_SetChnPortAttr(0, 0, &port))) != MI_SUCCESS) return result;
  MI_SYS_ChnPort_t vif = VifPort();
  if ((result = MI_LOGGED("MI_SYS_SetChnOutputPortDepth", MI_SYS_SetChnOutputPortDepth(&vif, 0, 6))) != MI_SUCCESS)
    return result;
  if ((result = MI_LOGGED("MI_VIF_EnableChnPort", MI_VIF_EnableChnPort(0, 0))) != MI_SUCCESS) return result;

  // Orientation: a board with "/DeviceInfo/SensorFlip" has its sensor mounted upside down.
  MI_BOOL turned = access(Plat_Path("/DeviceInfo/SensorFlip").c_str(), F_OK) == 0 ? TRUE : FALSE;
  // Both orientation flags take the same value: both set for a marked board, both clear otherwise.
  if ((result = MI_LOGGED("MI_SNR_SetOrien", MI_SNR_SetOrien(E_MI_SNR_PAD_ID_0, turned, turned))) != MI_SUCCESS)
    return result;
  if ((result = MI_LOGGED("MI_VPE_SetChannelRotation", MI_VPE_SetChannelRotation(0, E_MI_SYS_ROTATE_NONE))) !=
      MI_SUCCESS)
    return result;

  // Scaler channel 0.
  MI_VPE_ChannelAttr_t channel;
  memset(&channel, 0, sizeof(channel));
  // The channel's maximum size is the sensor's capture size, not the board crop.
  channel.u16MaxW = plane.stCapRect.u16Width;
  channel.u16MaxH = plane.stCapRect.u16Height;
  channel.ePixFmt = bayer;
  channel.eHDRType = E_MI_VPE_HDR_TYPE_OFF;
  channel.eSensorBindId = E_MI_VPE_SENSOR0;
  channel.eRunningMode = E_MI_VPE_RUN_REALTIME_MODE;
  MI_VPE_ChannelPara_t para;
  memset(&para, 0, sizeof(para));
  para.eHDRType = E_MI_VPE_HDR_TYPE_OFF;
  para.e3DNRLevel = E_MI_VPE_3DNR_LEVEL_OFF;
  if ((result = MI_LOGGED("MI_VPE_SetChannelParam", MI_VPE_SetChannelParam(0, &para))) != MI_SUCCESS) return result;
  if ((result = MI_LOGGED("MI_VPE_CreateChannel", MI_VPE_CreateChannel(0, &channel))) != MI_SUCCESS) return result;
  if ((result = MI_LOGGED("MI_VPE_StartChannel", MI_VPE_StartChannel(0))) != MI_SUCCESS) return result;

  // Only enabled table entries get a channel. The first failure returns and leaves the channels
  // already made.
  for (int index = 0; index < kVideoStreamCount; ++index) {
    if (!GetVideoStreamEntry(index).enabled) continue;
    if ((result = CreateStreamChannel(index)) != MI_SUCCESS) return result;
  }
  SetQRPortDepth();
  MI_SYS_ChnPort_t vpe = VpeInput();
  // The VIF is bound to the VPE last, in real time at 25 to 25, so frames flow only once every
  // port and encoder exists.
  return MI_LOGGED("MI_SYS_BindChnPort2",
                   MI_SYS_BindChnPort2(&vif, &vpe, kFrameRate, kFrameRate, E_MI_SYS_BIND_TYPE_REALTIME, 0));
}

// Polls every 50 ms with no limit, so VideoInit blocks until the ISP reports its parameters. A
// failing status call leaves the zeroed flag, and the loop goes on.
void WaitForIspParameters() {
  for (;;) {
    MI_ISP_IQ_PARAM_INIT_INFO_TYPE_t status;
    memset(&status, 0, sizeof(status));
    MI_ISP_IQ_GetParaInitStatus(0, &status);
    LOG_INFO("stParaAPI.bFlag(%d)", status.bFlag);
    if (status.bFlag) return;
    SleepMs(50);
  }
}

// The stored levels are passed in the order brightness, contrast, saturation.
void ApplyStoredPictureLevels() {
  const CustomerConfig* config = GetCustomerConfig();
  const uint8_t levels[3] = {config->brightness, config->contrast, config->saturation};
  SetImageLevel(levels);
}
}  // namespace

int SysInit() {
  unlink(Plat_Path("/OTABurnStart").c_str());
  // A failing MI_SYS_Init is only logged; the rest still runs, and SysInit returns 0 in every
  // case.
  MI_S32 result = MI_SYS_Init();
  if (result != MI_SUCCESS) LOG_ERROR("MI_SYS_Init Fail %#x", static_cast<unsigned>(result));
  InstallMediaSignalHandler();
  // The OSD is set up only when its region system returns 0.
  if (OSDRegionSystemInit() == 0) OSDInit();
  MP4WriterStart();
  return 0;
}

int VideoInit() {
  {
    std::lock_guard<std::mutex> guard(pipeline_lock);
    // The sensor probe and the codec setting both come before the build, so the encoders are made
    // with the current setting. The probe's result is not checked here.
    LoadSensorko();
    ApplyVideoCodecSetting(encode_type);
    int result = BuildChain();
    // On failure chain_built stays false and pipeline_ready keeps its value.
    if (result != MI_SUCCESS) return result;
    chain_built = true;
  }
  // The ISP wait and the profile load run after the pipeline lock is released.
  WaitForIspParameters();
  SleepMs(100);
  char profile[96];
  snprintf(profile, sizeof(profile), "%s/%s_day.bin", kIspFolder, GetSensorName());
  MI_LOGGED("MI_ISP_API_CmdLoadBinFile", MI_ISP_API_CmdLoadBinFile(0, profile, 0));
  // Each thread starts at most once until VideoStopServices clears its flag. A failed start leaves
  // the flag clear, so the next VideoInit tries again.
  if (!day_night_started && IRCheckThreadStart() == 0) day_night_started = true;
  if (!pump_started && StreamPumpStart() == 0) pump_started = true;
  // The DIVP reads VPE port 2, the 640 x 360 scaler output.
  DIVPChnCreate(0, 2);
  ApplyStoredPictureLevels();
  MI_LOGGED("MI_IQSERVER_Open", MI_IQSERVER_Open(1920, 1080, 0));
  // Set last, so snapshots waiting in VideoSnapshot, IDR requests and encoder resets go on only
  // after everything above has run.
  pipeline_ready = 1;
  return 0;
}

void VideoUnInit() {
  std::lock_guard<std::mutex> guard(pipeline_lock);
  LOG_INFO("VideoUnInit");
  // Cleared first, under the pipeline lock, so later IDR requests, encoder resets and new
  // snapshots leave the SoC alone.
  pipeline_ready = 0;
  chain_built = false;
  MI_LOGGED("MI_IQSERVER_Close", MI_IQSERVER_Close());
  // The day/night thread is stopped, and the IR state is set directly: IR mode 0, IR LED off, IR
  // cut 1.
  IRCheckThreadStop();
  SetIRMode(0);
  Per_CtrIRLed(0);
  Per_CtrIRCut(1);
  // Torn down in reverse of the build: encoders, then the DIVP, the VIF to VPE bind, the VPE
  // channel, the VIF port and device, and the sensor. Each result is only logged.
  for (int index = 0; index < kVideoStreamCount; ++index) {
    if (GetVideoStreamEntry(index).enabled) DestroyStreamChannel(index);
  }
  DIVPChnDestroy(0, 2);
  MI_SYS_ChnPort_t vif = VifPort(), vpe = VpeInput();
  MI_LOGGED("MI_SYS_UnBindChnPort", MI_SYS_UnBindChnPort(&vif, &vpe));
  MI_LOGGED("MI_VPE_StopChannel", MI_VPE_StopChannel(0));
  MI_LOGGED("MI_VPE_DestroyChannel", MI_VPE_DestroyChannel(0));
  MI_LOGGED("MI_VIF_DisableChnPort", MI_VIF_DisableChnPort(0, 0));
  MI_LOGGED("MI_VIF_DisableDev", MI_VIF_DisableDev(0));
  MI_LOGGED("MI_SNR_Disable", MI_SNR_Disable(E_MI_SNR_PAD_ID_0));
}

void VideoStopServices() {
  // VideoUnInit runs only when the chain is up, but the threads are stopped either way, so this
  // also works after a failed VideoInit.
  if (chain_built) VideoUnInit();
  IRCheckThreadStop();
  day_night_started = false;
  StreamPumpStop();
  pump_started = false;
  // Back to the value at process start, so snapshots waiting for the pipeline stop waiting.
  pipeline_ready = 1;
}

int GetVideoEncodeType() { return encode_type; }

void SetVideoEncodeType(int type) {
  // The value is stored as given. ApplyVideoCodecSetting ignores anything but 0 and 1, and running
  // encoders keep their codec until ResetVideoEncoder rebuilds them.
  encode_type = type;
  ApplyVideoCodecSetting(type);
}

void ResetVideoEncoder() {
  std::lock_guard<std::mutex> guard(encoder_lock);
  if (!pipeline_ready) return;
  // Every enabled channel is destroyed before any is made again. The creation results are ignored.
  for (int index = 0; index < kVideoStreamCount; ++index) {
    if (GetVideoStreamEntry(index).enabled) DestroyStreamChannel(index);
  }
  for (int index = 0; index < kVideoStreamCount; ++index) {
    if (GetVideoStreamEntry(index).enabled) CreateStreamChannel(index);
  }
  Mimedia_VidCodec_update();
  SetQRPortDepth();
}

void RequestVideoIDR() {
  std::lock_guard<std::mutex> guard(encoder_lock);
  if (!pipeline_ready) return;
  // Always channels 0 to 2, whether their table entries are enabled or not.
  for (MI_VENC_CHN chn = 0; chn < 3; ++chn) MI_LOGGED("MI_VENC_RequestIdr", MI_VENC_RequestIdr(chn, TRUE));
}

void RequestVideoChannelIDR(int channel) {
  std::lock_guard<std::mutex> guard(encoder_lock);
  if (!pipeline_ready || channel < 0 || channel >= 3) return;
  MI_LOGGED("MI_VENC_RequestIdr", MI_VENC_RequestIdr(channel, TRUE));
}

// Reports whether the pump was started, not whether the chain is built.
int GetVideoInitState() { return pump_started ? 1 : 0; }
void SetVideoInitStateForTest(int started) { pump_started = started != 0; }
int IsVideoPipelineReady() { return pipeline_ready; }
void VideoPipelineResetForTest() { pipeline_ready = 1; }
// Must be paired with UnlockVideoPipeline on the same thread; std::mutex is not recursive.
void LockVideoPipeline() { pipeline_lock.lock(); }
void UnlockVideoPipeline() { pipeline_lock.unlock(); }
