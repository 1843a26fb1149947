// The door station's points in the SIP stack: what it adds to the stack's
// events (registration, ringing, established, closed), the busy check of
// incoming calls, the DTMF collections of each call, received audio to the
// loudspeaker, the choice of user agent for a request and the transport reset.
// Everything here runs on the stack's thread.
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "Common/DebugLog.h"
#include "Common/DeviceEvent.h"
#include "Common/Global.h"
#include "Common/MonitorList.h"
#include "Common/NetWork.h"
#include "Media/Audio.h"
#include "Peripheral/AEC/AEC.h"
#include "Peripheral/LedControl.h"
#include "Peripheral/Peripheral.h"
#include "Peripheral/SerialKeyboard.h"
#include "SIPCall.h"
#include "SIPCallPrivate.h"
#include "sipua/sipua.h"

namespace {
constexpr uint16_t kDefaultSipPort = 5060;
// This value goes to both Per_CtrAudioIOMode and Per_CtrAECMode when a SIP talk ends; AcceptCall
// sets both to 1 for the talk.
constexpr int kAudioModeIdle = 5;

// After each key the whole collected text goes to SIP_DTMFHandle. A nonzero result clears the
// collection so the next code starts empty; otherwise the keys keep adding up.
void Collect(SipDtmfCollection* collection, char key) {
  collection->text[collection->position++] = key;
  if (SIP_DTMFHandle(collection->text) != 0) {
    memset(collection->text, 0, sizeof(collection->text));
    collection->position = 0;
  }
}

void CallDtmf(struct call* call, char key, bool end, enum call_dtmf_source source, void* arg) {
  (void)arg;
  SipCallKeys* keys = static_cast<SipCallKeys*>(call_app_data(call));
  if (keys != nullptr) SipCollectKey(keys, key, end, source == CALL_DTMF_SIP_INFO);
}

// This runs for both incoming and outgoing calls. mem_zalloc leaves both collections zeroed, so
// each text starts terminated at position 0. The DTMF handler is set only when the keys exist, so
// a failed allocation means the call collects no keys.
void AttachKeys(struct call* call) {
  SipCallKeys* keys = static_cast<SipCallKeys*>(mem_zalloc(sizeof(SipCallKeys), nullptr));
  if (keys == nullptr) return;
  call_set_app_data(call, keys);
  mem_deref(keys);
  call_set_dtmf_handler(call, CallDtmf, nullptr);
}

void OnIncoming(struct ua* ua, struct call* call) {
  AttachKeys(call);
  // The count already includes this call, so an idle door with a count of 2 refuses. The keys are
  // attached first because the call exists either way.
  if (SipShouldRejectIncoming(GetMediaStatus(), uag_call_count())) {
    LOG_INFO("busy: refusing the call from %s", call_peeruri(call));
    ua_hangup(ua, call, 0, nullptr);
  }
}

// The first callee that answers keeps the talk; calls to other peers end.
void OnEstablished(struct call* established) {
  std::string peer = call_peeruri(established) != nullptr ? call_peeruri(established) : "";
  // Line numbers 1 to 255 of each agent are probed until as many calls as ua_call_count reports
  // are found. Example: calls to A and B ring and A answers, so B's call ends, while a second call
  // to A is kept.
  for (struct le* le = list_head(uag_list()); le != nullptr; le = le->next) {
    struct ua* ua = static_cast<struct ua*>(le->data);
    uint32_t total = ua_call_count(ua);
    uint32_t seen = 0;
    for (uint32_t id = 1; id <= 255 && seen < total; ++id) {
      struct call* call = ua_call_find_linenum(ua, id);
      if (call == nullptr) continue;
      ++seen;
      const char* other = call_peeruri(call);
      if (call == established || !SipEndsBesideEstablished(peer, other)) continue;
      LOG_DEBUG("hangup %s", other != nullptr ? other : "");
      ua_hangup(ua, call, 0, nullptr);
    }
  }
  int status = GetMediaStatus();
  // A talk held by a monitor or the app keeps the audio. AcceptCall checks again, because the
  // status can change before its thread runs.
  if (status != TALKING_MONITOR && status != TALKING_CLOUD) SIP_StartAcceptThread();
}

void OnClosed() {
  // Calls of both agents count: the end of one never ends the other's talk.
  if (uag_call_count() != 0) return;
  // State 0 ends the call state that ringing set to 1 and AcceptCall set to 2.
  SetSIPCallState(0);
  if (GetMediaStatus() == TALKING_SIP) {
    SetMediaStatus(NORMAL);
    LED_SetAllLights(0);
    Per_CtrAudioIOMode(kAudioModeIdle);
    Per_CtrAECMode(kAudioModeIdle);
  } else {
    // Without a SIP talk the lights and audio modes are left alone, and only ClearOnlineDevice
    // runs for the call ring.
    ClearOnlineDevice(GetCallRing(), 0);
  }
  SIP_StopCallLimit();
}

void EventHandler(struct ua* ua, enum ua_event ev, struct call* call, const char* text, void* arg) {
  (void)arg;
  const char* aor = ua_aor(ua) != nullptr ? ua_aor(ua) : "";
  switch (ev) {
    case UA_EVENT_REGISTER_OK:
      printf("%s: registered (%s)\n", aor, text);
      // SipIsRegistered reads this flag, and the maintenance timer checks it each minute to
      // rebuild an unregistered account agent.
      SipSetRegistered(1);
      break;
    case UA_EVENT_REGISTER_FAIL:
      printf("%s: registration failed: %s\n", aor, text);
      // A failed registration also clears the registered flag, so the next maintenance round
      // builds the account agent again.
      SipSetRegistered(0);
      SipSetRegisterFailed(1);
      break;
    case UA_EVENT_CALL_INCOMING:
      printf("%s: Incoming call from: %s\n", aor, text);
      OnIncoming(ua, call);
      break;
    case UA_EVENT_CALL_OUTGOING:
      AttachKeys(call);
      break;
    case UA_EVENT_CALL_RINGING:
      printf("%s: Call ringing: %s\n", aor, text);
      SetSIPCallState(1);
      break;
    case UA_EVENT_CALL_ESTABLISHED:
      printf("%s: Call established: %s\n", aor, text);
      OnEstablished(call);
      break;
    case UA_EVENT_CALL_CLOSED:
      printf("%s: Call with %s terminated: %s\n", aor, call_peeruri(call) != nullptr ? call_peeruri(call) : "", text);
      OnClosed();
      break;
    default:
      break;
  }
}

// Received SIP audio is the only road of the peer's voice to the loudspeaker.
void ReceivedAudio(struct call* call, const int16_t* samples, size_t count, uint32_t srate) {
  (void)call;
  (void)srate;
  if (!SipPlaysReceivedAudio(GetSIPCallState(), IsTonePlaying(), IsBeeping())) return;
  // count is in samples, and the loudspeaker takes bytes, two per 16-bit sample; the sample rate
  // is not passed on.
  SendFrameToAo(samples, static_cast<int>(count * sizeof(int16_t)));
}

// Agents and their pointers are pushed in the same order, so the returned index maps back to the
// same agent; no match gives null.
struct ua* SelectAgent(const struct sip_msg* msg) {
  char local[16] = "";
  SIP_GetLocalIP(local);
  std::vector<SipAgentAddress> agents;
  std::vector<struct ua*> uas;
  for (struct le* le = list_head(uag_list()); le != nullptr; le = le->next) {
    struct ua* ua = static_cast<struct ua*>(le->data);
    const struct account* acc = ua_account(ua);
    agents.push_back({account_host(acc) != nullptr ? account_host(acc) : "", account_port(acc)});
    uas.push_back(ua);
  }
  // The host is copied by pointer and length, as the stack's message holds it.
  std::string host(msg->uri.host.p != nullptr ? msg->uri.host.p : "", msg->uri.host.l);
  int index = SipSelectAgent(host, msg->uri.port, local, agents.data(), agents.size());
  return index >= 0 ? uas[static_cast<size_t>(index)] : nullptr;
}

// The menu's call-progress tones go to the loudspeaker.
void PlayProgressTone(const char* tone) {
  SipPlayProgressTone(tone);
}

// The stack binds to the interface the device uses now.
void TransportReset() {
  struct sipua_config* config = sipua_config();
  snprintf(config->net_ifname, sizeof(config->net_ifname), "%s", GetNetInterface());
}
}  // namespace

void SipCollectKey(SipCallKeys* keys, char key, bool end, bool sip_info) {
  if (sip_info) {
    Collect(&keys->info, key);
  } else if (!end) {
    Collect(&keys->media, key);
  }
}

bool SipPlaysReceivedAudio(int sip_call_state, int tone_playing, int beeping) {
  return sip_call_state == 2 && !tone_playing && !beeping;
}

bool SipEndsBesideEstablished(const std::string& established_peer, const char* peer) {
  // A call without a peer URI always ends; peer URIs compare as whole text, so sip:a@h and
  // sip:a@h;x differ.
  return peer == nullptr || established_peer != peer;
}

bool SipShouldRejectIncoming(int media_status, uint32_t calls_including_this) {
  // A monitor, app or SIP talk, or a left message, refuses whatever the count; otherwise a count
  // of 1 (this call alone) accepts and 2 or more refuses.
  if (media_status == TALKING_MONITOR || media_status == TALKING_CLOUD || media_status == TALKING_SIP ||
      media_status == LvMsg) {
    return true;
  }
  return calls_including_this > 1;
}

int SipSelectAgent(const std::string& request_host, uint16_t request_port, const std::string& local_ip,
                   const SipAgentAddress* agents, size_t count) {
  // Port 0 counts as 5060 on both sides. For example, a request to the device's own IP with no
  // port matches the first agent with port 5060 or 0, whatever its account host, because to_us
  // makes every host match.
  uint16_t port = request_port != 0 ? request_port : kDefaultSipPort;
  bool to_us = !local_ip.empty() && request_host == local_ip;
  for (size_t i = 0; i < count; ++i) {
    uint16_t agent_port = agents[i].port != 0 ? agents[i].port : kDefaultSipPort;
    bool host_matches = strcasecmp(agents[i].host.c_str(), request_host.c_str()) == 0 || to_us;
    if (host_matches && agent_port == port) return static_cast<int>(i);
  }
  return -1;
}

const char* SipProgressToneFile(const char* tone) {
  static const struct {
    const char* tone;
    const char* file;
  } kFiles[] = {
      {"busy", "/customer/res/busy.aac"},
      {"notfound", "/customer/res/notfound.aac"},
      {"error", "/customer/res/error.aac"},
  };
  for (const auto& entry : kFiles) {
    // A null tone matches no entry and gives null.
    if (tone != nullptr && strcmp(tone, entry.tone) == 0) return entry.file;
  }
  return nullptr;
}

void SipPlayProgressTone(const char* tone) {
  const char* file = SipProgressToneFile(tone);
  if (file == nullptr) return;
  char path[128];
  GetCustomizePath(file, path, sizeof(path));
  if (path[0] == '\0') {
    LOG_ERROR("no tone file %s", file);
    return;
  }
  // The tone plays at minus the tone attenuation, floored at -60: an attenuation of 75 gives -60,
  // and 20 gives -20.
  int volume = -AEC_GetToneAttenuation();
  if (volume < -60) volume = -60;
  LOG_INFO("call progress: %s tone", tone);
  StartDecodeAACFile(path, volume, 0, 0);
}

void SipInstallHooks() {
  uag_event_register(EventHandler, nullptr);
  audio_set_recv_hook(ReceivedAudio);
  uag_set_selector(SelectAgent);
  sipua_set_transport_reset_hook(TransportReset);
  menu_set_tone_handler(PlayProgressTone);
}
