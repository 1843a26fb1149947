// The Wi-Fi provisioning service.
#include "orvi_iot_sdk/wifi/wf_nw_cfg.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_base/sys_serv/sys_timer.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/wifi/airkiss_bc.h"
#include "orvi_iot_sdk/wifi/ez_mc.h"
#include "orvi_iot_sdk/wifi/token_bc.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "orvi_iot_sdk/wifi/wf_frame.h"
#include "orvi_iot_sdk/wifi/wf_radio.h"

namespace {

const uint32_t kLockTimeoutMs = 30000;
const int kMaxBeacons = 64;

struct BeaconEntry {
  uint8_t bssid[6];
  uint8_t channel;
};

struct NwCfg {
  uint8_t hop_idx;
  uint8_t chan_list[14];
  uint8_t chan_cnt;
  std::atomic<uint8_t> locked_chan;
  std::atomic<uint8_t> mode;
  uint8_t lock_modes;  // bit m: a decoder locked with mode m
  uint8_t src[6];
  std::atomic<int> has_src;
  struct {
    uint16_t seen;
    uint16_t last;
  } seq[2];
  uint16_t hop_timer;
  bool hop_added;
  TmMsg* timeout;
  WfNwCfgResultCb cb;
  ApInfo* scan;
  uint32_t scan_num;
  BeaconEntry beacons[kMaxBeacons];
  int beacon_num;
};

std::atomic<uint32_t> s_hop_ms{400};
NwCfg* s_cfg = nullptr;

// The trace "smt_cfg" of a provisioning round: start, scan, lock and result.
// A time-out or a failure freezes it, and the online log keeps it in
// "net_cfg_log" until the device is online; each round starts it afresh.
// Made on the first start, kept for the process's life.
enum {
  SMT_STEP_START = 1,      // hop interval (ms)
  SMT_STEP_SCAN = 2,       // access points the scan found, or its error
  SMT_STEP_CHANNELS = 3,   // channels to visit
  SMT_STEP_LOCK = 4,       // channel locked on
  SMT_STEP_LOCK_MODE = 5,  // the decoder that locked
  SMT_STEP_TIMEOUT = 6,    // nothing completed in time: the locked channel (0 none)
  SMT_STEP_INIT = 7,       // the (re)start failed: its code
  SMT_STEP_RESULT = 8,     // credentials handed over: the scheme, or the refusal's code
};
LogSeq* s_smt_seq = nullptr;
// Guards the record's channel list and hop index, its scan table and beacon
// list: the sniffer, the hop timer and a restart each see them whole.
std::recursive_mutex s_lock;
// Held while a frame is decoded and while the service is re-initialised or
// stopped, so the sniffer thread never sees the decoders half made.
std::recursive_mutex s_feed;

void __lock_chan_cb(uint8_t mode, const uint8_t* src, const uint8_t* bssid, uint8_t channel);

void AddChannel(NwCfg* c, uint8_t ch) {
  for (uint8_t i = 0; i < c->chan_cnt; ++i) {
    if (c->chan_list[i] == ch) return;
  }
  if (c->chan_cnt < 14) c->chan_list[c->chan_cnt++] = ch;
}

void RestartTimeout(NwCfg* c) {
  if (c->timeout == nullptr) return;
  cmmod_stop_tm_msg(c->timeout);
  cmmod_start_tm_msg(c->timeout, kLockTimeoutMs, 0);
}

void __beacon_info_cb(const uint8_t* bssid, uint8_t channel) {
  NwCfg* c = s_cfg;
  if (c == nullptr || c->locked_chan.load() != 0) return;
  if (bssid == nullptr) {
    PR_ERR("bssid is NULL...");
    return;
  }
  if (channel < 1 || channel > 14) {
    PR_ERR("channel is error... %d", channel);
    return;
  }
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  bool known = false;
  for (uint32_t i = 0; i < c->scan_num; ++i) {
    if (memcmp(c->scan[i].bssid, bssid, 6) == 0) {
      c->scan[i].channel = channel;
      known = true;
    }
  }
  for (int i = 0; i < c->beacon_num && !known; ++i) {
    if (memcmp(c->beacons[i].bssid, bssid, 6) == 0) {
      c->beacons[i].channel = channel;
      known = true;
    }
  }
  if (!known) {
    if (c->beacon_num >= kMaxBeacons) {
      PR_ERR("malloc failed!");
      return;
    }
    memcpy(c->beacons[c->beacon_num].bssid, bssid, 6);
    c->beacons[c->beacon_num].channel = channel;
    ++c->beacon_num;
  }
  AddChannel(c, channel);
}

// The channel frames are decoded for: the locked one, or the current one while hopping.
int FrameChannel(NwCfg* c, const uint8_t* src, uint8_t* channel) {
  if (c->locked_chan.load() != 0 && c->has_src.load() && memcmp(src, c->src, 6) != 0) return -1;
  if (c->locked_chan.load() != 0) {
    *channel = c->locked_chan.load();
    return 0;
  }
  int ret = wf_get_cur_channel(channel);
  if (ret != 0) {
    PR_ERR("wf_get_cur_channel err:%d", ret);
    return -1;
  }
  return 0;
}

void MulticastCb(const WfFrameInfo& f) {
  NwCfg* c = s_cfg;
  uint8_t channel = 0;
  if (FrameChannel(c, f.src, &channel) != 0) return;
  if (ez_mc_sniffer_cb(f.dst, f.src, f.bssid, f.len, channel) == WF_CFG_PENDING) RestartTimeout(c);
}

void __bc_sniffer_cb(const WfFrameInfo& f) {
  NwCfg* c = s_cfg;
  uint8_t channel = 0;
  if (FrameChannel(c, f.src, &channel) != 0) return;
  auto& s = c->seq[f.dir];
  if (s.seen) {
    // Only a sequence number that moved forward (12 bits) is used.
    if (((s.last - f.seq) & 0x800) == 0) return;
  }
  s.seen = 1;
  s.last = f.seq;
  int ret = WF_CFG_PENDING;
  uint8_t mode = c->mode.load();
  if (mode == 0 || mode == 1) ret = token_bc_sniffer_cb(f.src, f.bssid, f.len, f.dir, channel);
  if (mode == 0 || mode == 2) {
    int r2 = airkiss_bc_sniffer_cb(f.src, f.bssid, f.len, f.dir, channel);
    if (mode == 2 || ret != 0) ret = r2;
  }
  if (ret == WF_CFG_PENDING) RestartTimeout(c);
}

// A MIMO report of the radio: once locked, only reports of the locked
// channel count. Mode 1 feeds the token scheme, 2 AirKiss, 0 both (AirKiss's
// result counts).
void __mimo_sniffer_cb(const WfFrameInfo& f) {
  NwCfg* c = s_cfg;
  uint8_t channel = c->locked_chan.load();
  if (channel != 0 && f.channel != channel) {
    PR_TRACE("Channel is not match %d %d", f.channel, channel);
    return;
  }
  if (channel == 0) {
    int ret = wf_get_cur_channel(&channel);
    if (ret != 0) {
      PR_ERR("wf_get_cur_channel err:%d", ret);
      return;
    }
  }
  int ret = WF_CFG_PENDING;
  uint8_t mode = c->mode.load();
  if (mode == 0 || mode == 1) ret = token_bc_mimo_cb(f.mimo_type, f.rssi, f.len, channel);
  if (mode == 0 || mode == 2) ret = airkiss_bc_mimo_cb(f.mimo_type, f.rssi, f.len, channel);
  if (ret == WF_CFG_PENDING) RestartTimeout(c);
}

void __sniffer_cb(const uint8_t* frame, uint16_t len) {
  WfFrameInfo f;
  switch (wf_frame_classify(frame, len, &f)) {
    case WF_FRAME_BEACON:
      __beacon_info_cb(f.bssid, f.channel);
      break;
    case WF_FRAME_MULTICAST:
      MulticastCb(f);
      break;
    case WF_FRAME_BROADCAST:
      __bc_sniffer_cb(f);
      break;
    case WF_FRAME_MIMO:
      __mimo_sniffer_cb(f);
      break;
    default:
      break;
  }
}

void __chan_change_time_cb(uint32_t, void*) {
  // A stop or restart in progress skips this hop.
  std::unique_lock<std::recursive_mutex> feed(s_feed, std::try_to_lock);
  if (!feed.owns_lock()) return;
  NwCfg* c = s_cfg;
  if (c == nullptr || c->locked_chan.load() != 0) return;
  uint8_t ch = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (c->chan_cnt == 0) return;
    c->hop_idx = static_cast<uint8_t>((c->hop_idx + 1) % c->chan_cnt);
    ch = c->chan_list[c->hop_idx];
  }
  int ret = wf_set_cur_channel(ch);
  if (ret != 0) {
    PR_ERR("wf_set_cur_channel[%d] err:%d", ch, ret);
  } else {
    PR_DEBUG("Set New Channel %d", ch);
  }
}

void __lock_chan_cb(uint8_t mode, const uint8_t* src, const uint8_t* bssid, uint8_t channel) {
  NwCfg* c = s_cfg;
  if (c == nullptr) return;
  if (channel == 0) {
    PR_ERR("channel error");
    return;
  }
  PR_NOTICE("lock channel cb %d channel:%d", mode, channel);
  log_seq_note_int(s_smt_seq, SMT_STEP_LOCK_MODE, mode);
  sys_stop_timer(c->hop_timer);
  c->locked_chan = channel;
  if (bssid != nullptr) {
    PR_NOTICE("lock BSSID  %02X-%02X-%02X-%02X-%02X-%02X", bssid[0], bssid[1], bssid[2], bssid[3], bssid[4],
              bssid[5]);
    int found = 0;
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    for (uint32_t i = 0; i < c->scan_num && found == 0; ++i) {
      if (memcmp(c->scan[i].bssid, bssid, 6) == 0) found = c->scan[i].channel;
    }
    for (int i = 0; i < c->beacon_num && found == 0; ++i) {
      if (memcmp(c->beacons[i].bssid, bssid, 6) == 0) found = c->beacons[i].channel;
    }
    if (found != 0 && found != channel) {
      PR_NOTICE("BSSID In Param Reset channel:%d", found);
      c->locked_chan = static_cast<uint8_t>(found);
    }
  }
  log_seq_note_int(s_smt_seq, SMT_STEP_LOCK, c->locked_chan.load());
  if (wf_set_cur_channel(c->locked_chan.load()) != 0) PR_ERR("wf_set_cur_channel error");
  // The two broadcast schemes open with the same leading frames, so both
  // lock on one phone: the decoder mode names one scheme only while the
  // other has not locked, else a token phone would be cut off by AirKiss.
  if (mode == 1 || mode == 2) {
    c->lock_modes = static_cast<uint8_t>(c->lock_modes | (1u << mode));
    c->mode = c->lock_modes == 0x6 ? 0 : mode;
  }
  if (src != nullptr) {
    memcpy(c->src, src, 6);
    c->has_src = 1;
  }
  RestartTimeout(c);
}

int SnifferInit(void) {
  int ret = wf_wk_mode_set(WF_MODE_SNIFFER);
  if (ret != 0) return ret;
  return wf_sniffer_set(1, wf_nw_cfg_sniffer_cb);
}

// The decoders' results reach the starter through here, so the trace tells
// whether the credentials were taken.
int ResultCb(int type, const char* ssid, const char* passwd, const char* token) {
  NwCfg* c = s_cfg;
  if (c == nullptr) return OPRT_COM_ERROR;
  int ret = c->cb(type, ssid, passwd, token);
  if (ret != 0) {
    log_seq_note_error_int(s_smt_seq, SMT_STEP_RESULT, ret);
  } else {
    log_seq_note_int(s_smt_seq, SMT_STEP_RESULT, type);
  }
  return ret;
}

int __wf_nw_cfg_init(NwCfg* c) {
  clear_log_seq(s_smt_seq);
  log_seq_note_int(s_smt_seq, SMT_STEP_START, static_cast<int32_t>(s_hop_ms.load()));
  int ret = wf_station_disconnect();
  if (ret == 0) ret = wf_wk_mode_set(WF_MODE_STATION);
  if (ret != 0) return ret;
  {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    c->hop_idx = 0;
    memset(c->chan_list, 0, sizeof(c->chan_list));
    c->chan_cnt = 0;
    c->locked_chan = 0;
    c->mode = 0;
    c->lock_modes = 0;
    c->has_src = 0;
    memset(c->seq, 0, sizeof(c->seq));
    if (c->scan != nullptr) wf_release_ap(c->scan);
    c->scan = nullptr;
    c->scan_num = 0;
    c->beacon_num = 0;
  }
  ApInfo* table = nullptr;
  uint32_t num = 0;
  ret = wf_all_ap_scan(&table, &num);
  log_seq_note_int(s_smt_seq, SMT_STEP_SCAN, ret == 0 ? static_cast<int32_t>(num) : ret);
  {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (ret == 0 && table != nullptr) {
      c->scan = table;
      c->scan_num = num;
      PR_NOTICE("sta search all ap and num: %u", num);
      for (uint32_t i = 0; i < num; ++i) {
        const ApInfo& ap = table[i];
        static const uint8_t kZero[6] = {0};
        const uint8_t* b = ap.bssid;
        if (ap.channel >= 1 && ap.channel <= 14 && memcmp(b, kZero, 6) != 0) {
          PR_DEBUG("channel:%02d bssid:%02x-%02x-%02x-%02x-%02x-%02x ssid:%s", ap.channel, b[0], b[1], b[2], b[3],
                   b[4], b[5], ap.ssid);
          AddChannel(c, ap.channel);
        } else {
          PR_DEBUG("index:%u invaild param, channel:%d, bssid:%02x-%02x-%02x-%02x-%02x-%02x", i, ap.channel, b[0],
                   b[1], b[2], b[3], b[4], b[5]);
        }
      }
    }
    if (c->chan_cnt == 0) {
      for (uint8_t ch = 1; ch <= 14; ++ch) c->chan_list[ch - 1] = ch;
      c->chan_cnt = 14;
    }
    c->hop_idx = 0;
    log_seq_note_int(s_smt_seq, SMT_STEP_CHANNELS, c->chan_cnt);
  }
  if ((ret = ez_mc_init(__lock_chan_cb, ResultCb)) != 0) return ret;
  if ((ret = airkiss_bc_init(__lock_chan_cb, ResultCb)) != 0) return ret;
  if ((ret = token_bc_init(__lock_chan_cb, ResultCb)) != 0) return ret;
  if ((ret = SnifferInit()) != 0) return ret;
  wf_set_cur_channel(c->chan_list[0]);
  return sys_start_timer(c->hop_timer, s_hop_ms.load(), TIMER_CYCLE);
}

void __wifi_nw_cfg_timeout_cb(TmMsg*) {
  std::lock_guard<std::recursive_mutex> feed(s_feed);
  NwCfg* c = s_cfg;
  if (c == nullptr) return;
  PR_NOTICE("wifi network config timeout,then init and config again -->>");
  // Only a round that got as far as a locked channel failed: stray frames
  // that merely woke a decoder are no trace worth a write to flash.
  if (c->locked_chan.load() != 0) log_seq_note_error_int(s_smt_seq, SMT_STEP_TIMEOUT, c->locked_chan.load());
  int ret = __wf_nw_cfg_init(c);
  if (ret != 0) {
    PR_ERR("__wf_nw_cfg_init error:%d", ret);
    log_seq_note_error_int(s_smt_seq, SMT_STEP_INIT, ret);
  }
  PR_NOTICE("wifi network config timeout,then init and config again <<--");
}

}  // namespace

void wf_nw_cfg_sniffer_cb(const uint8_t* frame, uint16_t len) {
  std::lock_guard<std::recursive_mutex> feed(s_feed);
  if (s_cfg == nullptr) return;
  __sniffer_cb(frame, len);
}

int wf_nw_cfg_start(WfNwCfgResultCb cb) {
  if (cb == nullptr) return OPRT_INVALID_PARM;
  int ret = 0;
  {
    std::lock_guard<std::recursive_mutex> feed(s_feed);
    if (s_cfg != nullptr) return 0;
    if (s_smt_seq == nullptr) {
      int seq_ret = create_log_seq("smt_cfg", log_serv_handle_netcfg_err_log_seq_cb, &s_smt_seq);
      if (seq_ret != 0) PR_ERR("create log seq <smt_cfg> fail..%d", seq_ret);
    }
    NwCfg* c = new (std::nothrow) NwCfg();
    if (c == nullptr) return OPRT_MALLOC_FAILED;
    c->cb = cb;
    s_cfg = c;
    ret = sys_add_timer(__chan_change_time_cb, nullptr, &c->hop_timer);
    c->hop_added = ret == 0;
    if (ret == 0) ret = cmmod_cr_tm_msg_hand(__wifi_nw_cfg_timeout_cb, nullptr, &c->timeout);
    if (ret == 0) ret = __wf_nw_cfg_init(c);
  }
  if (ret != 0) {
    PR_ERR("wf_nw_cfg_start error:%d", ret);
    log_seq_note_error_int(s_smt_seq, SMT_STEP_INIT, ret);
    wf_nw_cfg_stop();
  }
  return ret;
}

void wf_nw_cfg_stop(void) {
  if (s_cfg == nullptr) return;
  // The sniffer thread ends first: it may be inside the dispatcher.
  wf_sniffer_set(0, nullptr);
  std::lock_guard<std::recursive_mutex> feed(s_feed);
  NwCfg* c = s_cfg;
  if (c == nullptr) return;
  ez_mc_stop();
  airkiss_bc_stop();
  token_bc_stop();
  if (c->hop_added) sys_delete_timer(c->hop_timer);
  if (c->timeout != nullptr) {
    cmmod_stop_tm_msg(c->timeout);
    cmmod_release_tm_msg(c->timeout);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(s_lock);
    if (c->scan != nullptr) wf_release_ap(c->scan);
    s_cfg = nullptr;
  }
  delete c;
}

int wf_nw_wifi_switch_signal_channel_time_set(uint32_t ms) {
  s_hop_ms = ms;
  PR_NOTICE("wifi signal channel switch time: %u", ms);
  return 0;
}

void wf_nw_cfg_add_channel_for_test(uint8_t channel) {
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  if (s_cfg != nullptr) AddChannel(s_cfg, channel);
}

void wf_nw_cfg_view(WfNwCfgView* view) {
  memset(view, 0, sizeof(*view));
  std::lock_guard<std::recursive_mutex> guard(s_lock);
  NwCfg* c = s_cfg;
  if (c == nullptr) return;
  view->running = 1;
  view->chan_cnt = c->chan_cnt;
  memcpy(view->chan_list, c->chan_list, sizeof(view->chan_list));
  view->hop_idx = c->hop_idx;
  view->locked_chan = c->locked_chan.load();
  view->mode = c->mode.load();
}
