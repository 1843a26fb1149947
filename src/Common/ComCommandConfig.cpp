// Monitor commands of settings and maintenance: picture and sound, time sync,
// restore, human detection, the customer, advanced and panel settings, and
// the panel events that the device-event module carries out.
#include <cstring>

#include "AdvanceSetting.h"
#include "ComCommandHandlers.h"
#include "CustomerConfig.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceConfig.h"
#include "DeviceEvent.h"
#include "Global.h"
#include "Media/AlarmProc.h"
#include "Startup.h"
#include "TimeTask.h"
#include "orvi/OrviCloud.h"

namespace {
constexpr int kCommandMediaConfig = 28;
constexpr int kCommandHumanResult = 63;
constexpr int kCommandPasswordAnswer = 111;
constexpr int kRebootRestore = 873;
constexpr size_t kMediaConfigSize = 12;

// The 12-byte wire form: levels, volume, ring time (little-endian), door
// sensor, Wiegand output, two zero bytes.
void EncodeMediaConfig(const MediaConfig& config, uint8_t out[kMediaConfigSize]) {
  memset(out, 0, kMediaConfigSize);
  out[0] = config.brightness;
  out[1] = config.contrast;
  out[2] = config.saturation;
  out[3] = config.volume;
  for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<uint8_t>(config.ring_time >> (8 * i));
  out[8] = config.door_sensor_type;
  out[9] = config.wiegand_output;
}

MediaConfig DecodeMediaConfig(const uint8_t* in) {
  MediaConfig config;
  memset(&config, 0, sizeof(config));
  config.brightness = in[0];
  config.contrast = in[1];
  config.saturation = in[2];
  config.volume = in[3];
  for (int i = 0; i < 4; ++i) config.ring_time |= static_cast<uint32_t>(in[4 + i]) << (8 * i);
  config.door_sensor_type = in[8];
  config.wiegand_output = in[9];
  return config;
}
}  // namespace

// 27: a 12-byte MediaConfig from a monitor that may configure the panel.
void ComCmdSetMediaConfig(const ComRequest& request) {
  if (!ComBodyHas(request, kMediaConfigSize)) return;
  if (!isMonitorConfigurable(kAllRings, request.from_text)) return;
  MediaConfig config = DecodeMediaConfig(request.body);
  if (!MediaConfigInRange(&config)) return;
  // Stored before it is applied: what the file cannot keep does not change the picture or the sound.
  if (SaveMediaConfig(&config) != 0) return;
  UpdateMediaConfig(&config);
}

// 28: answered with the current MediaConfig.
void ComCmdGetMediaConfig(const ComRequest& request) {
  MediaConfig config;
  GetCustomerMediaConfig(&config);
  uint8_t body[kMediaConfigSize];
  EncodeMediaConfig(config, body);
  ComReply(request, kCommandMediaConfig, body, sizeof(body));
}

// 52: a monitor's time, taken while the cloud cannot give it.
void ComCmdTimeSync(const ComRequest& request) {
  if (Orvi_GetMqttStatus()) return;
  HandleTimeSyncRequest(ComBodyText(request, 0));
}

// 53: evidence from b0. The monitor's ring is unbound; the board restarts in
// every case.
void ComCmdRestore(const ComRequest& request) {
  const char* evidence = ComBodyText(request, 0);
  int ring = VerifyBindEvidence(evidence);
  if (ring >= 0) {
    LOG_INFO("RESTORE_DEFAULT %d", ring);
    UnBindDevice(evidence);
  }
  LOG_ERROR("-R-E-B-O-O-T-%d", kRebootRestore);
  RebootSystem();
}

// 62: answered with the filtered human-detection flag.
void ComCmdGetHumanResult(const ComRequest& request) {
  uint8_t result = static_cast<uint8_t>(GetHumanFliterResult());
  ComReply(request, kCommandHumanResult, &result, 1);
}

// 64
void ComCmdSetCustomerConfig(const ComRequest& request) { SetCustomerConfigByMonitor(ComBodyText(request, 0)); }

// 65
void ComCmdSetAdvanceConfig(const ComRequest& request) { SaveAdvanceConfig(ComBodyText(request, 0)); }

// 90: answered with 91 by the device configuration.
void ComCmdGetPanelConfig(const ComRequest& request) {
  HandleGetPanelConfigEvent(ComBodyText(request, 0), request.from_text);
}

// 92
void ComCmdSetPanelConfig(const ComRequest& request) {
  HandleSetPanelConfigEvent(ComBodyText(request, 0), request.from.sin_addr.s_addr);
}

// 96
void ComCmdSetZone(const ComRequest& request) { HandleSetZoneEvent(ComBodyText(request, 0)); }

// 98
void ComCmdReserved98(const ComRequest& request) { HandleCmd98Event(ComBodyText(request, 0)); }

// 107
void ComCmdDoorBellFeedback(const ComRequest& request) { HandleDoorBellFeedbackEvent(ComBodyText(request, 0)); }

// 110: answered with 111 and the event's result byte.
void ComCmdPassword(const ComRequest& request) {
  uint8_t result = static_cast<uint8_t>(HandlePasswordEvent(ComBodyText(request, 0)));
  ComReply(request, kCommandPasswordAnswer, &result, 1);
}

// 117
void ComCmdQRCodeResult(const ComRequest& request) { HandleQRCodeResultEvent(ComBodyText(request, 0)); }
