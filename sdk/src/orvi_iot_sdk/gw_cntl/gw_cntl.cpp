// The gateway control record: loading and checking the stored state at start,
// the factory reset of the record, the gateway layer's messages and timers,
// the network status.
#include "orvi_iot_sdk/gw_cntl/gw_cntl.h"

#include <strings.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_iot_sdk/gw_cntl/gw_active.h"
#include "orvi_iot_sdk/iot_init/iot_version.h"
#include "orvi_iot_sdk/log_seq/log_seq.h"
#include "orvi_iot_sdk/log_serv/log_serv.h"
#include "orvi_iot_sdk/wifi/wf_adapter.h"
#include "orvi_iot_sdk/wifi/wf_radio.h"
#include "orvi_iot_sdk/ws_db/ws_db.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_middleware/http/http_inf.h"

namespace {

// The single gateway record. gw_cntl_init zeroes and refills it, keeping only cbs. get_gw_cntl
// hands out its address, and the rest of this file reads and writes it directly.
GwCntl s_gw;
// Process-wide settings the device makes before the gateway starts; the
// record takes a copy at start.
std::atomic<uint32_t> s_fk_setting{0};
// Guards s_feature. The getter returns a copy made under the lock, so a caller never sees a string
// that is half written.
std::mutex s_feature_lock;
std::string s_feature;
// Set by gw_set_mqtt_online. get_wf_gw_nw_status reads it to choose between statuses 7 or 8 and
// statuses 4, 6 or 10.
std::atomic<int> s_mqtt_online{0};
// The status computed last. Each computation swaps it out, so a drop to 3 or 5 is traced only on
// the call that makes the transition.
std::atomic<int> s_last_nw_stat{0};
// Error traces: "def" for network-configuration errors, "router" for a lost
// router connection. Made once per process.
LogSeq* s_def_seq = nullptr;
// Both traces stay null until StartGateway creates them, "def" first.
LogSeq* s_router_seq = nullptr;

// The device's own access point, when it set one: first choice of the
// access-point configuration. Kept outside the record, so a gateway start
// or reset leaves it.
std::mutex s_ap_info_lock;
// An empty SSID means the device set no access point of its own, and __wf_ap_config then falls
// back to gw_bi.
char s_ap_ssid[GW_AP_SSID_LEN + 1] = "";
char s_ap_passwd[GW_AP_PASSWD_LEN + 1] = "";

// The router connection dropped: previous status (step 10) and new one (step 11).
void TraceRouterLost(int previous, int now) {
  // Before the gateway has started, a lost router leaves no trace.
  if (s_router_seq == nullptr) return;
  // The previous status goes in as an ordinary entry and the new one as the error entry. The
  // sequence is then cleared, so each loss starts its own trace.
  LogSeqEntry before = log_seq_entry_int(10, previous);
  LogSeqEntry after = log_seq_entry_int(11, now);
  insert_log_seq(s_router_seq, &before);
  insert_error_log_seq(s_router_seq, &after);
  clear_log_seq(s_router_seq);
}

// The order must follow GwMsg, because RegisterGateway gives the i-th registered id to
// kHandlers[i] and gw_post looks ids up by GwMsg. For example, GW_MSG_NET_CONN (6) reaches
// __gw_net_conn_cb.
const MsgHandler kHandlers[GW_MSG_COUNT] = {
    __gw_nw_lowpower_cb, __gw_nw_smt_cfg_cb, __gw_nw_smt_cfg_stop_cb, __gw_nw_ap_cfg_cb,
    __gw_nw_ap_cfg_stop_cb, __wf_reset_cb,   __gw_net_conn_cb,        __gw_actived_cb,
    __gw_unregister_cb,  __gw_unactive_cb,   __get_upgrd_if_cb,       __gw_upload_log_cb};
// The order must follow GwTimer, because tm[i] is created for kTimers[i]. For example,
// GW_TM_DEV_DELETE (10) runs __tmm_dev_delete.
const TmMsgCallback kTimers[GW_TM_COUNT] = {
    __tmm_short_cb,       __tmm_long_cb,  __gw_connect_monitor__cb, __tmm_get_url_cfg_cb,
    __tmm_gw_register_cb, __tmm_gw_actv_cb, __tmm_gw_if_sync_cb,    __gw_fw_ug__cb,
    __gw_rst_log__cb,     __gw_ug_cfg_cb, __tmm_dev_delete};

// Factory state of the record: description rebuilt from the arguments,
// work state cleared, no sub-devices.
int FactoryReset(const GwConfig* cfg, const char* pk, const char* fw, const char* dev_fw, uint8_t dev_type,
                 const GwFwAttribute* attrs, uint8_t attr_num) {
  PR_NOTICE("enter reset factory\r\n");
  GwDescInfo& di = s_gw.gw_if;
  // Zeroing first leaves every field that is not set below (id, sync and others) empty in the
  // rebuilt description.
  memset(&di, 0, sizeof(di));
  uni_copy_text(di.pk, sizeof(di.pk), pk);
  uni_copy_text(di.pv, sizeof(di.pv), IOT_PT_VERSION);
  uni_copy_text(di.lpv, sizeof(di.lpv), IOT_LAN_VERSION);
  uni_copy_text(di.bv, sizeof(di.bv), IOT_BS_VERSION);
  uni_copy_text(di.cadv, sizeof(di.cadv), IOT_CAD_VERSION);
  uni_copy_text(di.cdv, sizeof(di.cdv), IOT_CD_VERSION);
  uni_copy_text(di.swv, sizeof(di.swv), fw);
  di.abi = cfg->kind;
  // Kinds 0 and 1 keep a device firmware version, which falls back to the gateway version when
  // dev_fw is null, and keep the device type.
  if (cfg->kind <= 1) {
    uni_copy_text(di.dev_swv, sizeof(di.dev_swv), dev_fw != nullptr ? dev_fw : fw);
    di.tp = dev_type;
  }
  // Kinds 1 and 2 keep the attributes. gw_cntl_init has already limited attr_num to GW_ATTR_MAX.
  if (cfg->kind >= 1) {
    di.attr_num = attr_num;
    for (uint8_t i = 0; i < attr_num; ++i) {
      di.attr[i].tp = attrs[i].tp;
      uni_copy_text(di.attr[i].ver, sizeof(di.attr[i].ver), attrs[i].ver);
    }
  }
  // A failed description write is only logged, and the reset carries on.
  if (wd_gw_desc_if_write(&di) != 0) PR_ERR("wd_gw_desc_if_write error");
  // The cleared work state means stat 0, md 0 and no SSID or token.
  memset(&s_gw.gw_wsm, 0, sizeof(s_gw.gw_wsm));
  // Methods 0 and 3 set the next configuration from start_mode: 0 or 2 give access-point
  // configuration, 1 or 3 give smart configuration. Any other method leaves nc_tp at 0, which is
  // GW_NC_LOWPOWER.
  if (cfg->cfg_method == 0 || cfg->cfg_method == 3) {
    s_gw.gw_wsm.nc_tp = (cfg->start_mode == 0 || cfg->start_mode == 2) ? GW_NC_AP_CFG : GW_NC_SMART_CFG;
  }
  // Only a failed work-state write fails the reset, and with it gw_cntl_init.
  int ret = wd_gw_wsm_write(&s_gw.gw_wsm);
  if (ret != 0) return ret;
  GwActvInfo ai;
  // A readable stored activation record is left in the store. Only an unreadable one is replaced
  // with an empty record.
  if (wd_gw_actv_if_read(&ai) != 0) {
    memset(&s_gw.gw_ai, 0, sizeof(s_gw.gw_ai));
    wd_gw_actv_if_write(&s_gw.gw_ai);
  }
  // Every stored device record is deleted.
  wd_dev_if_delete_all();
  // Status 2 reaches the status callback. That callback can already be set, because gw_cntl_init
  // keeps cbs across its zeroing.
  if (s_gw.cbs.gw_status_cb != nullptr) s_gw.cbs.gw_status_cb(2);
  return 0;
}

// 0: the stored state fits; 1: reset to factory state; negative: a store
// write failed and the start fails.
int CheckStored(const GwConfig* cfg, const char* pk, const char* fw, const char* dev_fw, uint8_t dev_type,
                const GwFwAttribute* attrs, uint8_t attr_num) {
  GwWorkState& w = s_gw.gw_wsm;
  // A failed read is only logged, and the checks below run on whatever the record then holds.
  int ret = wd_gw_wsm_read(&w);
  if (ret != 0) PR_ERR("wd_gw_wsm_read err:%d", ret);
  PR_DEBUG("gw_wsm stat:%d nc_tp:%d md:%d", w.stat, w.nc_tp, w.md);
  // Method 2 skips the three work-state checks.
  if (cfg->cfg_method != 2) {
    // A result, first-app or connecting state (nc_tp above 2) that has neither an SSID nor a token
    // cannot be continued.
    if (w.nc_tp > 2 && w.ssid[0] == '\0' && w.token[0] == '\0') {
      PR_NOTICE("token invalid,go to reset fac");
      return 1;
    }
    if ((cfg->cfg_method == 0 || cfg->cfg_method == 3) && w.nc_tp == GW_NC_LOWPOWER) {
      PR_NOTICE("wifi config method do't fit");
      return 1;
    }
    // A pending mode is kept only under method 2. StartGateway turns md 1 and md 2 into smart and
    // access-point configuration.
    if (w.md != 0) {
      PR_NOTICE("wifi config method do't fit");
      return 1;
    }
  }
  GwDescInfo& di = s_gw.gw_if;
  if (wd_gw_desc_if_read(&di) != 0) {
    PR_NOTICE("abi/pid/tp invalid");
    return 1;
  }
  PR_DEBUG("gw_cntl.gw_if.abi:%d input:%d", di.abi, cfg->kind);
  PR_DEBUG("gw_cntl.gw_if.product_key:%s, input:%s", di.pk, pk);
  PR_DEBUG("gw_cntl.gw_if.tp:%d, input:%d", di.tp, dev_type);
  // The product key is compared ignoring case, so a stored "abcd" matches an input of "ABCD". Kind
  // and type must match exactly.
  if (di.abi != cfg->kind || strcasecmp(di.pk, pk) != 0 || di.tp != dev_type) {
    PR_NOTICE("abi/pid/tp invalid");
    return 1;
  }
  if (cfg->kind >= 1) {
    // The attribute count and each type must match. Versions may differ and are brought up to date
    // further down.
    if (di.attr_num != attr_num) {
      PR_NOTICE("attr_num change,gw_if.attr_num:%d attr_num:%d", di.attr_num, attr_num);
      return 1;
    }
    for (uint8_t i = 0; i < attr_num && i < GW_ATTR_MAX; ++i) {
      if (di.attr[i].tp != attrs[i].tp) {
        PR_NOTICE("attribute type check fail. idx:%d tp:%d input:%d", i, di.attr[i].tp, attrs[i].tp);
        return 1;
      }
    }
  }
  // The record is read straight into gw_ai, which later steps of activation use.
  ret = wd_gw_actv_if_read(&s_gw.gw_ai);
  // A missing record leads to a reset, and so does any failed check in this function.
  if (ret == OPRT_NOT_FOUND) {
    PR_ERR("device do't find err:%d", ret);
    return 1;
  }
  // An empty record is written in place of an unreadable one. A failure of that write is the one
  // case that fails the start: codes above 0 become -1, because gw_cntl_init takes a positive
  // result to mean "reset".
  if (ret != 0) {
    // Unreadable: start from an empty record rather than a broken one.
    memset(&s_gw.gw_ai, 0, sizeof(s_gw.gw_ai));
    ret = wd_gw_actv_if_write(&s_gw.gw_ai);
    if (ret != 0) {
      PR_ERR("wd_gw_actv_if_write err:%d", ret);
      return ret < 0 ? ret : -1;
    }
  }
  const GwActvInfo& ai = s_gw.gw_ai;
  // An activated device needs both keys, both endpoints and a time zone.
  if (w.stat >= GW_STAT_ACTIVATED && (ai.key[0] == '\0' || ai.lckey[0] == '\0' || ai.h_url[0] == '\0' ||
                                      ai.mq_url[0] == '\0' || ai.time_z[0] == '\0')) {
    PR_NOTICE("key/url invalid");
    return 1;
  }
  // The description follows this build's versions; an activated device
  // reports a change to the cloud.
  bool changed = false;
  // The comparison ignores case, so a version that differs only in letter case counts as unchanged
  // and is not rewritten.
  auto update = [&](char* field, size_t size, const char* value) {
    if (strcasecmp(field, value) == 0) return;
    uni_copy_text(field, size, value);
    changed = true;
  };
  update(di.pv, sizeof(di.pv), IOT_PT_VERSION);
  update(di.bv, sizeof(di.bv), IOT_BS_VERSION);
  update(di.swv, sizeof(di.swv), fw);
  update(di.lpv, sizeof(di.lpv), IOT_LAN_VERSION);
  if (cfg->kind >= 1) {
    for (uint8_t i = 0; i < attr_num && i < GW_ATTR_MAX; ++i) update(di.attr[i].ver, sizeof(di.attr[i].ver), attrs[i].ver);
  }
  if (cfg->kind <= 1) {
    update(di.dev_swv, sizeof(di.dev_swv), dev_fw != nullptr ? dev_fw : fw);
    update(di.cadv, sizeof(di.cadv), IOT_CAD_VERSION);
    update(di.cdv, sizeof(di.cdv), IOT_CD_VERSION);
  }
  if (changed) {
    // Only an activated device marks the description for sync. The result of the write is not
    // checked.
    if (w.stat >= GW_STAT_ACTIVATED) di.sync = 1;
    wd_gw_desc_if_write(&di);
  }
  // A device that is not activated loads no devices.
  if (w.stat < GW_STAT_ACTIVATED) return 0;
  // An activated single device binds itself again with its stored schema,
  // then the stored sub-devices are loaded.
  if (cfg->kind <= 1 && __gw_single_dev_bind() != 0) return 1;
  PR_DEBUG("Begin Load Devices");
  // index goes by address, and the loop relies on wd_dev_if_read moving it to the next record. The
  // loop ends at OPRT_NOT_FOUND.
  uint32_t index = 0;
  for (;;) {
    DevDescIf ddi;
    memset(&ddi, 0, sizeof(ddi));
    ret = wd_dev_if_read(&index, &ddi);
    if (ret == OPRT_NOT_FOUND) break;
    if (ret != 0) {
      PR_ERR("wd_dev_if_read err:%d", ret);
      return 1;
    }
    PR_DEBUG("Index:%u ret:%d devId:%s", index, ret, ddi.id);
    // The device's own record, whose id equals the description's, was already bound by
    // __gw_single_dev_bind.
    if (strcmp(ddi.id, di.id) == 0) continue;
    // Each sub-device gets its own block. Binding with attach 1 loads the schema stored under its
    // s_id, and dev_num counts the bound devices.
    GwDevice* dev = static_cast<GwDevice*>(Malloc(sizeof(GwDevice)));
    if (dev == nullptr) return 1;
    memset(dev, 0, sizeof(*dev));
    uni_copy_text(dev->id, sizeof(dev->id), ddi.id);
    uni_copy_text(dev->sw_ver, sizeof(dev->sw_ver), ddi.sw_ver);
    uni_copy_text(dev->s_id, sizeof(dev->s_id), ddi.s_id);
    uni_copy_text(dev->pk, sizeof(dev->pk), ddi.pk);
    dev->tp = ddi.tp;
    dev->bind = ddi.bind ? 1 : 0;
    dev->sync = ddi.sync ? 1 : 0;
    ret = gw_lc_bind_device_pk(dev, 1);
    // A failed bind frees this device and stops the load, which then leads to a reset.
    if (ret != 0) {
      PR_ERR("gw_lc_bind_device_pk err:%d", ret);
      Free(dev);
      return 1;
    }
  }
  PR_DEBUG("Load Devices Finish. Cnt:%u", s_gw.dev_num);
  return 0;
}

// Takes back every handler and timer message the gateway start registered.
void UnregisterGateway() {
  // 0xffff and null mark empty slots, so this also undoes a RegisterGateway that stopped partway.
  for (int i = 0; i < GW_MSG_COUNT; ++i) {
    if (s_gw.msg_id[i] != 0xffff) cmmod_unreg_msgcb(s_gw.msg_id[i]);
    s_gw.msg_id[i] = 0xffff;
  }
  for (int i = 0; i < GW_TM_COUNT; ++i) {
    if (s_gw.tm[i] != nullptr) cmmod_release_tm_msg(s_gw.tm[i]);
    s_gw.tm[i] = nullptr;
  }
}

int RegisterGateway() {
  // Stops at the first failure. Whatever was registered before it is left for the caller to take
  // back with UnregisterGateway.
  for (int i = 0; i < GW_MSG_COUNT; ++i) {
    uint16_t id = 0xffff;
    int ret = cmmod_get_free_msgid(&id);
    if (ret == 0) ret = cmmod_reg_msgcb(id, kHandlers[i]);
    if (ret != 0) return ret;
    // The id is stored only after registration succeeds, so a failed slot keeps 0xffff.
    s_gw.msg_id[i] = id;
  }
  for (int i = 0; i < GW_TM_COUNT; ++i) {
    int ret = cmmod_cr_tm_msg_hand(kTimers[i], nullptr, &s_gw.tm[i]);
    if (ret != 0) return ret;
  }
  return 0;
}

int StartGateway() {
  PR_DEBUG("enter success_proc");
  int reg_ret = RegisterGateway();
  if (reg_ret != 0) {
    UnregisterGateway();
    return reg_ret;
  }
  int seq_ret = 0;
  // The traces are made once per process. A later start reuses them.
  if (s_def_seq == nullptr) seq_ret = create_log_seq("def", log_serv_handle_err_log_seq_cb, &s_def_seq);
  if (seq_ret == 0 && s_router_seq == nullptr) {
    seq_ret = create_log_seq("router", log_serv_handle_err_log_seq_cb, &s_router_seq);
  }
  if (seq_ret != 0) {
    PR_ERR("create log seq fail..%d", seq_ret);
    UnregisterGateway();
    return seq_ret;
  }
  int http_ret = http_log_seq_init();
  if (http_ret != 0) {
    UnregisterGateway();
    return http_ret;
  }
  GwWorkState& w = s_gw.gw_wsm;
  GwMsg first;
  // The first message comes from nc_tp: for example, nc_tp 2 posts GW_MSG_AP_CFG. nc_tp 3 to 6
  // falls through to the pending mode md, and md 0 means connecting to the network.
  switch (w.nc_tp) {
    case GW_NC_LOWPOWER: first = GW_MSG_LOWPOWER; break;
    case GW_NC_SMART_CFG: first = GW_MSG_SMT_CFG; break;
    case GW_NC_AP_CFG: first = GW_MSG_AP_CFG; break;
    default:
      first = w.md == 1 ? GW_MSG_SMT_CFG : w.md == 2 ? GW_MSG_AP_CFG : GW_MSG_NET_CONN;
      if (w.md == 1) w.nc_tp = GW_NC_SMART_CFG;
      if (w.md == 2) w.nc_tp = GW_NC_AP_CFG;
      break;
  }
  // While provisioning, the device does not count as activated.
  if (first != GW_MSG_NET_CONN && w.stat == GW_STAT_ACTIVATED) w.stat = GW_STAT_REGISTERED;
  int ret = gw_post(first, nullptr, 0);
  if (ret != 0) {
    UnregisterGateway();
    return ret;
  }
  // Methods 1 and 2 also start the short timer (10 s) and the long timer (180 s).
  if (s_gw.cfg_method == 1 || s_gw.cfg_method == 2) {
    gw_start_timer(GW_TM_SHORT, 10000);
    gw_start_timer(GW_TM_LONG, 180000);
  }
  return 0;
}

}  // namespace

GwCntl* get_gw_cntl(void) { return &s_gw; }
LogSeq* gw_get_def_log_seq(void) { return s_def_seq; }

int gw_cntl_init(const GwConfig* cfg, const char* product_key, const char* gw_fw_ver, const char* dev_fw_ver,
                 uint8_t dev_type, const GwFwAttribute* attrs, uint8_t attr_num) {
  if (cfg == nullptr || product_key == nullptr || gw_fw_ver == nullptr) {
    PR_ERR("Invalid Param. gw init fails");
    return OPRT_INVALID_PARM;
  }
  // Kinds 0 and 1 accept only device types 0 and 1.
  if (cfg->kind <= 1 && dev_type > 1) return OPRT_INVALID_PARM;
  if (!uni_is_valid_version(gw_fw_ver)) {
    PR_ERR("sw_ver:%s", gw_fw_ver);
    return OPRT_INVALID_PARM;
  }
  if (dev_fw_ver != nullptr && !uni_is_valid_version(dev_fw_ver)) {
    PR_ERR("dev_sw_ver:%s", dev_fw_ver);
    return OPRT_INVALID_PARM;
  }
  // A second call returns 0 once its arguments pass the checks above, and changes nothing.
  if (s_gw.inited) return 0;
  if (cfg->kind >= 1) {
    if (attr_num > GW_ATTR_MAX) {
      PR_ERR("attr_num[%d] out of limit,limit is %d", attr_num, GW_ATTR_MAX);
      return OPRT_INVALID_PARM;
    }
    if (attr_num > 0 && attrs == nullptr) return OPRT_INVALID_PARM;
    for (uint8_t i = 0; i < attr_num; ++i) {
      if (!uni_is_valid_version(attrs[i].ver)) {
        PR_ERR("invalid version format[%d]:%s", i, attrs[i].ver != nullptr ? attrs[i].ver : "");
        return OPRT_INVALID_PARM;
      }
    }
  }
  // Callbacks set before init survive the zeroing. sub_cbs does not.
  GatewayCallbacks cbs = s_gw.cbs;
  memset(&s_gw, 0, sizeof(s_gw));
  s_gw.cbs = cbs;
  // Filling with 0xff bytes makes every msg_id 0xffff, meaning not registered, as gw_post and
  // UnregisterGateway expect.
  memset(s_gw.msg_id, 0xff, sizeof(s_gw.msg_id));
  s_gw.cfg_method = cfg->cfg_method;
  s_gw.keep_ap = cfg->keep_ap;
  s_gw.start_mode = cfg->start_mode;
  s_gw.fk_flag = s_fk_setting.load();
  int ret = CreateMutexAndInit(&s_gw.lock);
  if (ret == 0) ret = CreateMutexAndInit(&s_gw.dev_lock);
  // Any failure from here releases both locks; the record stays uninitialised.
  auto fail = [](int code) {
    PR_ERR("ERR_EXIT is Jumped!!!!");
    DestroyMutex(s_gw.dev_lock);
    s_gw.dev_lock = nullptr;
    MutexHandle lock = s_gw.lock;
    s_gw.lock = nullptr;
    DestroyMutex(lock);
    return code;
  };
  if (ret != 0) {
    PR_ERR("CreateMutexAndInit fail %d", ret);
    return fail(ret);
  }
  ret = wd_gw_base_if_read(&s_gw.gw_bi);
  // A missing base record, or one with an empty uuid or auth_key, marks the device invalid, which
  // get_wf_gw_nw_status reports as status 2.
  if (ret == OPRT_NOT_FOUND || (ret == 0 && (s_gw.gw_bi.uuid[0] == '\0' || s_gw.gw_bi.auth_key[0] == '\0'))) {
    PR_ERR("uuid authkey invalid");
    s_gw.ext_stat = GW_EXT_INVALID;
    return fail(-936);
  }
  if (ret != 0) {
    PR_ERR("wd_gw_base_if_read fail %d", ret);
    return fail(-936);
  }
  s_gw.serial_no = uni_get_serial_no();
  PR_DEBUG("serial_no:%s", s_gw.serial_no != nullptr ? s_gw.serial_no : "");
  const char* cc = s_gw.gw_bi.country_code;
  // Only these four codes are used. Any other code, the empty one included, becomes "CN".
  bool known = strcmp(cc, "CN") == 0 || strcmp(cc, "US") == 0 || strcmp(cc, "JP") == 0 || strcmp(cc, "EU") == 0;
  dev_wf_set_country_code(known ? cc : "CN");
  // A production-test device skips the stored-state check and the factory reset.
  if (s_gw.gw_bi.prod_test) {
    s_gw.ext_stat = GW_EXT_PROD_TEST;
  } else {
    s_gw.ext_stat = GW_EXT_NORMAL;
    int checked = CheckStored(cfg, product_key, gw_fw_ver, dev_fw_ver, dev_type, attrs, attr_num);
    if (checked < 0) return fail(checked);
    if (checked > 0) {
      ret = FactoryReset(cfg, product_key, gw_fw_ver, dev_fw_ver, dev_type, attrs, attr_num);
      if (ret != 0) return fail(ret);
    }
  }
  ret = StartGateway();
  if (ret != 0) return fail(ret);
  // Set only after a full start, so a failed init can be tried again.
  s_gw.inited = 1;
  return 0;
}

void gw_cntl_reset_for_test(void) {
  UnregisterGateway();
  // Each next pointer is saved before its device is freed.
  for (GwDevice* dev = s_gw.dev_list; dev != nullptr;) {
    GwDevice* next = dev->next;
    gw_free_dps(dev->dps, dev->dp_num);
    Free(dev);
    dev = next;
  }
  if (s_gw.dev_lock != nullptr) DestroyMutex(s_gw.dev_lock);
  if (s_gw.lock != nullptr) DestroyMutex(s_gw.lock);
  // Unlike gw_cntl_init, this also clears both callback records.
  memset(&s_gw, 0, sizeof(s_gw));
  memset(s_gw.msg_id, 0xff, sizeof(s_gw.msg_id));
  s_last_nw_stat = 0;
  gw_wf_set_ap_info(nullptr, nullptr);
}

int gw_cntl_set_callbacks(const GatewayCallbacks* cbs) {
  if (cbs == nullptr) return OPRT_INVALID_PARM;
  s_gw.cbs = *cbs;
  return 0;
}

int gw_cntl_set_sub_callbacks(const GatewayCallbacks* cbs) {
  if (cbs == nullptr) return OPRT_INVALID_PARM;
  s_gw.sub_cbs = *cbs;
  return 0;
}

// Any nonzero value is stored as 1.
void gw_set_fk_setting(uint32_t on) { s_fk_setting = on != 0 ? 1 : 0; }

void gw_set_feature_setting(const char* text) {
  std::lock_guard<std::mutex> lock(s_feature_lock);
  // Null is stored as an empty string, which counts as no feature text.
  s_feature = text != nullptr ? text : "";
}

std::string gw_get_feature_setting(void) {
  std::lock_guard<std::mutex> lock(s_feature_lock);
  return s_feature;
}

void gw_nw_stat_mqtt_report(int status) {
  // The callback is read once into a local. With no callback set, the status is dropped.
  GwStatusCb cb = s_gw.nw_stat_cb;
  if (cb != nullptr) cb(status);
}

int get_wf_gw_nw_status(int* status) {
  if (status == nullptr) return OPRT_INVALID_PARM;
  // mode and station start from station mode and 0, and the getters' results are not checked.
  int mode = WF_MODE_STATION;
  wf_wk_mode_get(&mode);
  int station = 0;
  wf_station_stat_get(&station);
  bool router = station == WF_STATION_GOT_IP;
  bool mqtt = s_mqtt_online.load() != 0;
  uint8_t ext = get_gw_ext_stat();
  uint8_t nc = s_gw.gw_wsm.nc_tp;
  int st;
  // The order of the branches decides the status: extended states first, then configuration type
  // and mode, then connectivity. For example, station mode with an IP, MQTT off and a normal state
  // gives 6; station plus access point with MQTT on gives 8.
  if (ext == GW_EXT_INVALID) {
    st = 2;
  } else if (ext == GW_EXT_GIVEN_UP) {
    st = 9;
  } else if (ext == GW_EXT_REFUSED) {
    st = 13;
  } else if (nc == GW_NC_LOWPOWER || mode == WF_MODE_LOWPOWER) {
    st = 0;
  } else if (nc == GW_NC_SMART_CFG || mode == WF_MODE_SNIFFER) {
    st = 1;
  } else if (nc == GW_NC_AP_CFG && (mode == WF_MODE_AP || mode == WF_MODE_STATION_AP)) {
    st = 2;
  } else if (mode == WF_MODE_AP || (mode == WF_MODE_STATION_AP && !router)) {
    st = 3;
  } else if (mode == WF_MODE_STATION_AP) {
    st = mqtt ? 8 : 4;
  } else if (!router) {
    st = 5;
  } else if (mqtt) {
    st = 7;
  } else {
    st = ext == GW_EXT_OTHER ? 10 : 6;
  }
  int previous = s_last_nw_stat.exchange(st);
  // Traced only when a status above 6 drops to 3 or 5.
  if (previous > 6 && (st == 3 || st == 5)) TraceRouterLost(previous, st);
  *status = st;
  return 0;
}

uint8_t get_gw_nw_status(void) {
  int st = 0;
  if (get_wf_gw_nw_status(&st) != 0) return 0;
  // Statuses 0, 1 and 5 map to 0; 7 to 13 map to 2; 2, 3, 4 and 6 map to 1. For example, 13
  // (refused) gives 2.
  if (st == 0 || st == 1 || st == 5) return 0;
  if (st >= 7) return 2;
  return 1;
}

void set_gw_ext_stat(uint8_t stat) {
  // Before init, or after a failed one, the lock is null and access goes unlocked.
  if (s_gw.lock != nullptr) LockMutex(s_gw.lock);
  s_gw.ext_stat = stat;
  if (s_gw.lock != nullptr) UnlockMutex(s_gw.lock);
  PR_DEBUG("set gw ext_stat:%d", stat);
}

uint8_t get_gw_ext_stat(void) {
  if (s_gw.lock != nullptr) LockMutex(s_gw.lock);
  uint8_t stat = s_gw.ext_stat;
  if (s_gw.lock != nullptr) UnlockMutex(s_gw.lock);
  // Read on every received frame: trace level only.
  PR_TRACE("get gw ext_stat:%d", stat);
  return stat;
}

int gw_post(GwMsg msg, const void* data, uint32_t len) {
  // The message must be in range and registered. For example, a post before the start returns
  // OPRT_INVALID_PARM.
  if (msg >= GW_MSG_COUNT || s_gw.msg_id[msg] == 0xffff) return OPRT_INVALID_PARM;
  // Data is posted with its length, for example the one byte from gw_unregister. A length of 0
  // posts no data.
  int ret = len > 0 ? cmmod_post_msg_copy(s_gw.msg_id[msg], data, len) : cmmod_post_msg(s_gw.msg_id[msg], nullptr, 0);
  if (ret != 0) PR_ERR("cmmod_post_msg error:%d", ret);
  return ret;
}

int gw_get_lckey_crc(uint32_t* crc) {
  if (crc == nullptr) return OPRT_INVALID_PARM;
  const char* key = s_gw.gw_ai.lckey;
  *crc = uni_crc32(reinterpret_cast<const uint8_t*>(key), strlen(key));
  return 0;
}

int gw_upload_log(const char* uuid) {
  if (uuid == nullptr || uuid[0] == '\0') return OPRT_INVALID_PARM;
  // The id comes from the cloud: a bounded copy travels with the message.
  if (strnlen(uuid, GW_LOG_UUID_MAX + 1) > GW_LOG_UUID_MAX) return OPRT_INVALID_PARM;
  return gw_post(GW_MSG_UPLOAD_LOG, uuid, static_cast<uint32_t>(strlen(uuid) + 1));
}

int gw_unregister(uint8_t type) { return gw_post(GW_MSG_UNREGISTER, &type, 1); }
int gw_unactive(uint8_t type) { return gw_post(GW_MSG_UNACTIVE, &type, 1); }

int gw_start_timer(GwTimer timer, uint32_t ms) {
  if (timer >= GW_TM_COUNT || s_gw.tm[timer] == nullptr) return OPRT_INVALID_PARM;
  // GW_TM_CONN_MONITOR alone passes 1 as the last argument of cmmod_start_tm_msg; every other
  // timer passes 0.
  int ret = cmmod_start_tm_msg(s_gw.tm[timer], ms, timer == GW_TM_CONN_MONITOR ? 1 : 0);
  if (ret != 0) PR_ERR("tm_msg start TIMEID[%d] err", static_cast<int>(timer));
  return ret;
}

int gw_stop_timer(GwTimer timer) {
  if (timer >= GW_TM_COUNT || s_gw.tm[timer] == nullptr) return OPRT_INVALID_PARM;
  return cmmod_stop_tm_msg(s_gw.tm[timer]);
}

const char* gw_cntl_get_dev_id(void) { return s_gw.gw_if.id; }
uint8_t gw_cntl_get_active_stat(void) { return s_gw.gw_wsm.stat; }
int gw_cntl_get_nw_stat(void) {
  int st = 0;
  // The result is not checked, and st starts at 0.
  get_wf_gw_nw_status(&st);
  return st;
}
void gw_set_mqtt_online(int online) { s_mqtt_online = online != 0 ? 1 : 0; }

int gw_get_rssi(int8_t* rssi) {
  if (rssi == nullptr) {
    PR_ERR("NULL input");
    return OPRT_INVALID_PARM;
  }
  int ret = wf_station_get_conn_ap_rssi(rssi);
  if (ret != 0) {
    PR_ERR("wf_station_get_conn_ap_rssi error:%d", ret);
    return ret;
  }
  PR_DEBUG("Get Rssi:%d", *rssi);
  return 0;
}

int gw_wf_set_ap_info(const char* ssid, const char* passwd) {
  // Both lengths are checked before anything changes, so a rejected call keeps the old values.
  if (ssid != nullptr && strnlen(ssid, GW_AP_SSID_LEN + 1) > GW_AP_SSID_LEN) return OPRT_INVALID_PARM;
  if (passwd != nullptr && strnlen(passwd, GW_AP_PASSWD_LEN + 1) > GW_AP_PASSWD_LEN) return OPRT_INVALID_PARM;
  std::lock_guard<std::mutex> guard(s_ap_info_lock);
  // A null or empty SSID clears both values, even when a password is given.
  bool set = ssid != nullptr && ssid[0] != '\0';
  uni_copy_text(s_ap_ssid, sizeof(s_ap_ssid), set ? ssid : nullptr);
  uni_copy_text(s_ap_passwd, sizeof(s_ap_passwd), set ? passwd : nullptr);
  PR_NOTICE("device ap ssid:%s passwd:%s", s_ap_ssid, s_ap_passwd[0] != '\0' ? "***" : "");
  return 0;
}

int gw_get_ip(NwIp* ip) {
  if (ip == nullptr) {
    PR_ERR("NULL input");
    return OPRT_INVALID_PARM;
  }
  // The access point's address while the device is its own access point,
  // else the station's.
  int mode = WF_MODE_STATION;
  wf_wk_mode_get(&mode);
  // Only pure access-point mode asks for address 1. Station plus access point reports the
  // station's address.
  int ret = wf_get_ip(mode == WF_MODE_AP ? 1 : 0, ip);
  if (ret != 0) PR_ERR("get ip fails:%d wf:%d", ret, mode);
  return ret;
}

int __wf_ap_config(void) {
  WfApCfg cfg;
  memset(&cfg, 0, sizeof(cfg));
  const GwBaseInfo& bi = s_gw.gw_bi;
  // The lock is held only while the source values are copied.
  std::unique_lock<std::mutex> device_ap(s_ap_info_lock);
  if (s_ap_ssid[0] != '\0') {
    uni_copy_text(cfg.ssid, sizeof(cfg.ssid), s_ap_ssid);
    uni_copy_text(cfg.passwd, sizeof(cfg.passwd), s_ap_passwd);
  } else if (bi.ap_ssid[0] != '\0') {
    uni_copy_text(cfg.ssid, sizeof(cfg.ssid), bi.ap_ssid);
    uni_copy_text(cfg.passwd, sizeof(cfg.passwd), bi.ap_passwd);
  } else {
    uni_copy_text(cfg.ssid, sizeof(cfg.ssid), "HelioHome");
  }
  device_ap.unlock();
  // With a password, security is 3; with none, it is 0 (open).
  cfg.security = cfg.passwd[0] != '\0' ? 3 : 0;
  uint8_t mac[6] = {0};
  wf_get_mac(0, mac);
  size_t n = strlen(cfg.ssid);
  // Appends "-" and MAC bytes 4 and 5 in hex, so bytes 0x1a and 0x2b add "-1A2B". The suffix is
  // added only when it fits with the terminator.
  if (n + 5 < sizeof(cfg.ssid)) snprintf(cfg.ssid + n, sizeof(cfg.ssid) - n, "-%02X%02X", mac[4], mac[5]);
  // The lengths are taken after the suffix has been added.
  cfg.ssid_len = static_cast<uint8_t>(strlen(cfg.ssid));
  cfg.passwd_len = static_cast<uint8_t>(strlen(cfg.passwd));
  return wf_ap_start(&cfg);
}
