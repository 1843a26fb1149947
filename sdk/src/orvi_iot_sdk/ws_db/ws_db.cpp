// Stored records of the cloud link: the field-descriptor serializer pair over
// the JSON library and the writers and readers of every record.
#include "orvi_iot_sdk/ws_db/ws_db.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_base/crypto/uni_base64.h"
#include "orvi_base/kv_storge/kv_storge.h"
#include "orvi_base/log/uni_log.h"

namespace {

const char kBaseKey[] = "gw_bi";
const char kWorkStateKey[] = "gw_wsm";
const char kDescKey[] = "gw_di";
const char kActvKey[] = "gw_ai";
// This prefix starts each device record's key, and the fuzzy read and delete match on it.
const char kDevPrefix[] = "ddi";
const char kUserParamKey[] = "user_param_key";
// Keys built by DevKey hold at most this many characters, plus the terminator.
#define DEV_KEY_MAX 31
// Stored forms of the router SSID and password: Base64 of the 33- and 65-byte texts.
#define WSM_SSID_B64_LEN 60
#define WSM_PASSWD_B64_LEN 100

// Turns one descriptor into a JSON member named by its key. It returns false only on an unknown
// type or a failed allocation, and the caller reports both as out of memory.
bool AddField(cJSON* obj, const WsDbField& f) {
  cJSON* item = nullptr;
  switch (f.type) {
    // Each integer is read at its own width and widened to a double for cJSON.
    case WS_DB_INT8: item = cJSON_CreateNumber(*static_cast<const int8_t*>(f.data)); break;
    case WS_DB_UINT8: item = cJSON_CreateNumber(*static_cast<const uint8_t*>(f.data)); break;
    case WS_DB_INT16: item = cJSON_CreateNumber(*static_cast<const int16_t*>(f.data)); break;
    case WS_DB_UINT16: item = cJSON_CreateNumber(*static_cast<const uint16_t*>(f.data)); break;
    case WS_DB_INT32: item = cJSON_CreateNumber(*static_cast<const int32_t*>(f.data)); break;
    // A bool is read through a 32-bit word, so its data must point at four bytes.
    case WS_DB_BOOL: item = cJSON_CreateBool(*static_cast<const uint32_t*>(f.data) != 0); break;
    case WS_DB_TEXT: {
      // At most len - 1 characters: the storage keeps its terminator.
      const char* text = static_cast<const char*>(f.data);
      // Example: len 8 over "abcdefghij" with no terminator gives n = 7 and stores "abcdefg". An
      // empty text, or len 0, is stored as null.
      size_t n = f.len > 0 ? strnlen(text, f.len - 1) : 0;
      if (n == 0) {
        item = cJSON_CreateNull();
        break;
      }
      // The copy ends the text at n, so cJSON_CreateString never reads past the field.
      char* copy = static_cast<char*>(Malloc(n + 1));
      if (copy == nullptr) return false;
      memcpy(copy, text, n);
      copy[n] = '\0';
      item = cJSON_CreateString(copy);
      Free(copy);
      break;
    }
    case WS_DB_BINARY: {
      if (f.len == 0) {
        item = cJSON_CreateNull();
        break;
      }
      // Four characters for each started group of three bytes, plus the terminator: len 5 gives (7
      // / 3) * 4 + 1 = 9.
      char* b64 = static_cast<char*>(Malloc((f.len + 2) / 3 * 4 + 1));
      if (b64 == nullptr) return false;
      uni_base64_encode(static_cast<const uint8_t*>(f.data), b64, static_cast<int>(f.len));
      item = cJSON_CreateString(b64);
      Free(b64);
      break;
    }
    default:
      return false;
  }
  if (item == nullptr) return false;
  // The object takes the item, so it is freed with the object.
  cJSON_AddItemToObject(obj, f.key, item);
  return true;
}

// A number that is integral and within [low, high].
bool NumberIn(const cJSON* item, double low, double high) {
  // Rejects NaN, infinities, values outside the bounds and fractions: for a uint8 field 255
  // passes, while 256 and 3.5 do not.
  double v = item->valuedouble;
  return std::isfinite(v) && v >= low && v <= high && std::floor(v) == v;
}

// Fills one field from its member. A missing member zeroes the whole field and counts as success.
// A member of the wrong JSON type gives WS_DB_ERR_TYPE. A value that does not fit gives
// OPRT_COM_ERROR and leaves the field untouched.
int ReadField(const cJSON* obj, const WsDbField& f) {
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(obj, f.key);
  if (item == nullptr) {
    memset(f.data, 0, f.len);
    return 0;
  }
  switch (f.type) {
    case WS_DB_INT8:
    case WS_DB_UINT8:
    case WS_DB_INT16:
    case WS_DB_UINT16:
    case WS_DB_INT32: {
      if (!cJSON_IsNumber(item)) return WS_DB_ERR_TYPE;
      // Both tables are indexed by f.type itself, one entry for each of the five integer types.
      static const double kLow[] = {-128, 0, -32768, 0, -2147483648.0};
      static const double kHigh[] = {127, 255, 32767, 65535, 2147483647.0};
      if (!NumberIn(item, kLow[f.type], kHigh[f.type])) {
        PR_ERR("%s out of range", f.key);
        return OPRT_COM_ERROR;
      }
      // The range check above keeps this conversion in range, so each narrower store below keeps
      // the value exactly.
      int32_t v = static_cast<int32_t>(item->valuedouble);
      if (f.type == WS_DB_INT8) *static_cast<int8_t*>(f.data) = static_cast<int8_t>(v);
      if (f.type == WS_DB_UINT8) *static_cast<uint8_t*>(f.data) = static_cast<uint8_t>(v);
      if (f.type == WS_DB_INT16) *static_cast<int16_t*>(f.data) = static_cast<int16_t>(v);
      if (f.type == WS_DB_UINT16) *static_cast<uint16_t*>(f.data) = static_cast<uint16_t>(v);
      if (f.type == WS_DB_INT32) *static_cast<int32_t*>(f.data) = v;
      return 0;
    }
    case WS_DB_BOOL:
      if (!cJSON_IsBool(item)) return WS_DB_ERR_TYPE;
      *static_cast<uint32_t*>(f.data) = cJSON_IsTrue(item) ? 1 : 0;
      return 0;
    case WS_DB_TEXT: {
      if (cJSON_IsNull(item)) {
        memset(f.data, 0, f.len);
        return 0;
      }
      if (!cJSON_IsString(item)) return WS_DB_ERR_TYPE;
      size_t n = strlen(item->valuestring);
      // A text needs room for its terminator: with len 8, up to 7 characters are taken.
      if (f.len == 0 || n > f.len - 1) {
        PR_ERR("%s too long %u", f.key, static_cast<unsigned>(n));
        return OPRT_COM_ERROR;
      }
      // Zeroed before the copy, so the text ends in a terminator and no old bytes follow it.
      memset(f.data, 0, f.len);
      memcpy(f.data, item->valuestring, n);
      return 0;
    }
    case WS_DB_BINARY: {
      if (cJSON_IsNull(item)) {
        memset(f.data, 0, f.len);
        return 0;
      }
      if (!cJSON_IsString(item)) return WS_DB_ERR_TYPE;
      // Decoded apart first: only a value that fits its storage is copied.
      size_t n = strlen(item->valuestring);
      // Base64 yields at most three bytes per four characters, and the extra three cover a
      // trailing partial group: 8 characters get 8 / 4 * 3 + 3 = 9 bytes.
      uint8_t* bytes = static_cast<uint8_t*>(Malloc(n / 4 * 3 + 3));
      if (bytes == nullptr) return OPRT_MALLOC_FAILED;
      int got = uni_base64_decode(item->valuestring, bytes);
      // A negative count is taken as a text that would not decode.
      if (got < 0 || static_cast<uint32_t>(got) > f.len) {
        Free(bytes);
        PR_ERR("%s does not fit %d", f.key, got);
        return OPRT_COM_ERROR;
      }
      memset(f.data, 0, f.len);
      memcpy(f.data, bytes, static_cast<size_t>(got));
      Free(bytes);
      return 0;
    }
    default:
      PR_ERR("type invalid %u", static_cast<unsigned>(f.type));
      return OPRT_COM_ERROR;
  }
}

}  // namespace

// Opens the key-value store that every record below lives in and passes its result on.
int ws_db_init(const char* path, const uint8_t* key, uint32_t key_len) {
  int ret = kvs_init(path, key, key_len);
  if (ret != 0) PR_ERR("kvs init fails %d", ret);
  return ret;
}

// Builds one JSON object from the descriptors and hands back its unformatted text in a buffer from
// Malloc, which the caller releases with Free. out_len excludes the terminator.
int __ov_serialize(const WsDbField* fields, uint32_t count, char** out, uint32_t* out_len) {
  if (out == nullptr || out_len == nullptr || (count > 0 && fields == nullptr)) return OPRT_INVALID_PARM;
  // Every type is checked before anything is built, so a bad descriptor fails with OPRT_COM_ERROR
  // and leaves no partial object.
  for (uint32_t i = 0; i < count; ++i) {
    if (fields[i].type > WS_DB_BINARY) {
      PR_ERR("type invalid %u", static_cast<unsigned>(fields[i].type));
      return OPRT_COM_ERROR;
    }
  }
  cJSON* obj = cJSON_CreateObject();
  if (obj == nullptr) return OPRT_MALLOC_FAILED;
  for (uint32_t i = 0; i < count; ++i) {
    if (!AddField(obj, fields[i])) {
      cJSON_Delete(obj);
      PR_ERR("maloc fails %d", OPRT_MALLOC_FAILED);
      return OPRT_MALLOC_FAILED;
    }
  }
  char* printed = cJSON_PrintUnformatted(obj);
  cJSON_Delete(obj);
  if (printed == nullptr) return OPRT_MALLOC_FAILED;
  size_t n = strlen(printed);
  // Copied out of cJSON's buffer, so the caller frees it with the pool's Free, as
  // __ov_db_serialize_save does, and not with cJSON_free.
  char* text = static_cast<char*>(Malloc(n + 1));
  if (text == nullptr) {
    cJSON_free(printed);
    return OPRT_MALLOC_FAILED;
  }
  memcpy(text, printed, n + 1);
  cJSON_free(printed);
  *out = text;
  *out_len = static_cast<uint32_t>(n);
  return 0;
}

int __ov_deserialize(const char* text, const WsDbField* fields, uint32_t count) {
  if (text == nullptr || (count > 0 && fields == nullptr)) return OPRT_INVALID_PARM;
  cJSON* obj = cJSON_Parse(text);
  // A text that parses to something other than an object, such as an array, is refused too.
  if (obj == nullptr || !cJSON_IsObject(obj)) {
    cJSON_Delete(obj);
    PR_ERR("json parse fails");
    return WS_DB_ERR_JSON;
  }
  int ret = 0;
  // Stops at the first failing field; the fields before it already hold their new values.
  for (uint32_t i = 0; i < count && ret == 0; ++i) ret = ReadField(obj, fields[i]);
  cJSON_Delete(obj);
  if (ret != 0) PR_ERR("deserial fails %d", ret);
  return ret;
}

// Serialises and writes under key. A store failure becomes WS_DB_ERR_WRITE, while a serialisation
// error is passed on as it is.
int __ov_db_serialize_save(const char* key, const WsDbField* fields, uint32_t count) {
  char* text = nullptr;
  uint32_t len = 0;
  int ret = __ov_serialize(fields, count, &text, &len);
  if (ret != 0) return ret;
  // Only len bytes are written, without the terminator.
  ret = kvs_write(key, reinterpret_cast<const uint8_t*>(text), len);
  Free(text);
  if (ret != 0) {
    PR_ERR("kvs_write fails %s %d", key, ret);
    return WS_DB_ERR_WRITE;
  }
  return 0;
}

int __ov_db_deserialize_restore(const char* key, const WsDbField* fields, uint32_t count) {
  uint8_t* value = nullptr;
  uint32_t len = 0;
  int ret = kvs_read(key, &value, &len);
  // A missing key returns OPRT_NOT_FOUND without a log line, so it stays distinct from the other
  // read errors, which become WS_DB_ERR_READ.
  if (ret == OPRT_NOT_FOUND) return OPRT_NOT_FOUND;
  if (ret != 0) {
    PR_ERR("kvs_read fails %s %d", key, ret);
    return WS_DB_ERR_READ;
  }
  // The store ends every value with a zero byte past its length.
  ret = __ov_deserialize(reinterpret_cast<const char*>(value), fields, count);
  kvs_free_data(value);
  return ret;
}

namespace {

// A descriptor over a member: its address, and its sizeof as the limit. p must name the storage
// itself, since for a pointer sizeof would give the pointer's size.
#define FIELD(k, t, p) {k, t, (void*)&(p), sizeof(p)}

// On failure it logs fail_fmt with the code; on success it logs ok_text at debug level. It returns
// ret unchanged.
int LogResult(int ret, const char* fail_fmt, const char* ok_text) {
  if (ret != 0) {
    uni_log_print(nullptr, LOG_LEVEL_ERR, __FILE__, __LINE__, __func__, fail_fmt, ret);
  } else {
    PR_DEBUG("%s", ok_text);
  }
  return ret;
}

// Fills two descriptors per attribute, its type byte and then its version text, starting at
// out[0]. Callers pass the slot after their fixed fields.
void AttrFields(WsDbField* out, GwAttribute* attr) {
  static const char* kTp[] = {"mst_tp_0", "mst_tp_1", "mst_tp_2", "mst_tp_3"};
  static const char* kVer[] = {"mst_ver_0", "mst_ver_1", "mst_ver_2", "mst_ver_3"};
  for (int i = 0; i < GW_ATTR_MAX; ++i) {
    out[2 * i] = {kTp[i], WS_DB_UINT8, &attr[i].tp, sizeof(attr[i].tp)};
    out[2 * i + 1] = {kVer[i], WS_DB_TEXT, attr[i].ver, sizeof(attr[i].ver)};
  }
}

}  // namespace

// The same descriptors serve the writer and the reader: they point into the record, so a read
// fills it in place.
#define BASE_FIELDS(b)                                                                                        \
  FIELD("uuid", WS_DB_TEXT, b->uuid), FIELD("auth_key", WS_DB_TEXT, b->auth_key),                            \
      FIELD("ap_ssid", WS_DB_TEXT, b->ap_ssid), FIELD("ap_passwd", WS_DB_TEXT, b->ap_passwd),                \
      FIELD("country_code", WS_DB_TEXT, b->country_code), FIELD("prod_test", WS_DB_BOOL, b->prod_test)

int wd_gw_base_if_write(const GwBaseInfo* bi) {
  if (bi == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  // The descriptors hold non-const pointers, and a write only reads through them.
  GwBaseInfo* b = const_cast<GwBaseInfo*>(bi);
  const WsDbField fields[] = {BASE_FIELDS(b)};
  // 6 is the number of entries BASE_FIELDS expands to.
  int ret = __ov_db_serialize_save(kBaseKey, fields, 6);
  return LogResult(ret, "gw base write fails %d", "gw base write success");
}

int wd_gw_base_if_read(GwBaseInfo* b) {
  if (b == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  const WsDbField fields[] = {BASE_FIELDS(b)};
  // Members missing from the stored record come back zeroed.
  int ret = __ov_db_deserialize_restore(kBaseKey, fields, 6);
  return LogResult(ret, "gw base read fails %d", "gw base read success");
}

// The stored SSID and password are the Base64 texts ssid and passwd.
#define WSM_FIELDS(w)                                                                                    \
  FIELD("nc_tp", WS_DB_UINT8, w->nc_tp), FIELD("ssid", WS_DB_TEXT, ssid), FIELD("passwd", WS_DB_TEXT, passwd), \
      FIELD("md", WS_DB_UINT8, w->md), FIELD("random", WS_DB_UINT8, w->random),                            \
      FIELD("wfb64", WS_DB_UINT8, wfb64), FIELD("stat", WS_DB_UINT8, w->stat),                              \
      FIELD("token", WS_DB_TEXT, w->token), FIELD("region", WS_DB_TEXT, w->region),                         \
      FIELD("reg_key", WS_DB_TEXT, w->reg_key)

int wd_gw_wsm_write(const GwWorkState* wsm) {
  if (wsm == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  GwWorkState* w = const_cast<GwWorkState*>(wsm);
  char ssid[WSM_SSID_B64_LEN] = {0};
  char passwd[WSM_PASSWD_B64_LEN] = {0};
  // Each text is encoded up to one byte short of its array, so an unterminated one is not read
  // past.
  uni_base64_encode(reinterpret_cast<const uint8_t*>(w->ssid), ssid,
                    static_cast<int>(strnlen(w->ssid, sizeof(w->ssid) - 1)));
  uni_base64_encode(reinterpret_cast<const uint8_t*>(w->passwd), passwd,
                    static_cast<int>(strnlen(w->passwd, sizeof(w->passwd) - 1)));
  // Marks the stored SSID and password as Base64; the reader checks this flag.
  uint8_t wfb64 = 1;
  const WsDbField fields[] = {WSM_FIELDS(w)};
  // 10 is the number of entries WSM_FIELDS expands to.
  int ret = __ov_db_serialize_save(kWorkStateKey, fields, 10);
  return LogResult(ret, "gw_wsm write fails %d", "gw_wsm write success");
}

// A Base64 text decoded into a text field only when it fits with its terminator.
static int DecodeInto(const char* b64, char* out, size_t size) {
  // 100 / 4 * 3 + 3 = 78 bytes, enough for the 75 bytes that the longest accepted text of 100
  // characters decodes to.
  uint8_t bytes[WSM_PASSWD_B64_LEN / 4 * 3 + 3];
  int n = uni_base64_decode(b64, bytes);
  // A count equal to size would leave no room for the terminator: with size 33, at most 32 decoded
  // bytes are taken.
  if (n < 0 || static_cast<size_t>(n) > size - 1) return OPRT_COM_ERROR;
  memset(out, 0, size);
  memcpy(out, bytes, static_cast<size_t>(n));
  return 0;
}

int wd_gw_wsm_read(GwWorkState* w) {
  if (w == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  // One byte larger than the write buffers, so ReadField accepts texts of up to 60 and 100
  // characters.
  char ssid[WSM_SSID_B64_LEN + 1] = {0};
  char passwd[WSM_PASSWD_B64_LEN + 1] = {0};
  // A record without a "wfb64" member leaves this 0, since ReadField zeroes missing members, and
  // its texts are then taken as plain.
  uint8_t wfb64 = 0;
  const WsDbField fields[] = {WSM_FIELDS(w)};
  int ret = __ov_db_deserialize_restore(kWorkStateKey, fields, 10);
  if (ret == 0) {
    // The texts are decoded into the record only after every field was read.
    if (wfb64 == 1) {
      if (DecodeInto(ssid, w->ssid, sizeof(w->ssid)) != 0 || DecodeInto(passwd, w->passwd, sizeof(w->passwd)) != 0) {
        ret = OPRT_COM_ERROR;
      }
    } else if (!uni_copy_text(w->ssid, sizeof(w->ssid), ssid) ||
               !uni_copy_text(w->passwd, sizeof(w->passwd), passwd)) {
      // Plain texts too long for their fields, like Base64 ones, are refused:
      // a cut SSID or password names another network.
      ret = OPRT_COM_ERROR;
    }
  }
  return LogResult(ret, "gw_wsm read fails %d", "gw_wsm read success");
}

// sync is described through a local sync8 that each caller declares before expanding this, with a
// fixed length of 1.
#define DESC_FIELDS(d)                                                                                      \
  FIELD("abi", WS_DB_UINT8, d->abi), FIELD("id", WS_DB_TEXT, d->id), FIELD("swv", WS_DB_TEXT, d->swv),     \
      FIELD("bv", WS_DB_TEXT, d->bv), FIELD("pv", WS_DB_TEXT, d->pv), FIELD("lpv", WS_DB_TEXT, d->lpv),    \
      FIELD("cadv", WS_DB_TEXT, d->cadv), FIELD("cdv", WS_DB_TEXT, d->cdv), FIELD("pk", WS_DB_TEXT, d->pk), \
      FIELD("dev_swv", WS_DB_TEXT, d->dev_swv), FIELD("s_id", WS_DB_TEXT, d->s_id),                         \
      FIELD("dtp", WS_DB_UINT8, d->tp), {"sync", WS_DB_UINT8, &sync8, 1}, FIELD("attr_num", WS_DB_UINT8, d->attr_num)
// 14 fixed descriptors, then two per attribute from index 14.
#define DESC_COUNT (14 + 2 * GW_ATTR_MAX)

int wd_gw_desc_if_write(const GwDescInfo* di) {
  if (di == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  GwDescInfo* d = const_cast<GwDescInfo*>(di);
  // sync is stored as a single byte, 0 or 1, whatever its width in the record.
  uint8_t sync8 = d->sync != 0 ? 1 : 0;
  WsDbField fields[DESC_COUNT] = {DESC_FIELDS(d)};
  AttrFields(&fields[14], d->attr);
  int ret = __ov_db_serialize_save(kDescKey, fields, DESC_COUNT);
  return LogResult(ret, "gw_di write fails %d", "gw_di write success");
}

int wd_gw_desc_if_read(GwDescInfo* d) {
  if (d == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  uint8_t sync8 = 0;
  WsDbField fields[DESC_COUNT] = {DESC_FIELDS(d)};
  AttrFields(&fields[14], d->attr);
  int ret = __ov_db_deserialize_restore(kDescKey, fields, DESC_COUNT);
  // Copied back even after a failed read, when it holds 0 unless the sync member was read before
  // the failing field.
  d->sync = sync8;
  // A count beyond the attribute slots is refused even though every field read succeeded.
  if (ret == 0 && d->attr_num > GW_ATTR_MAX) ret = OPRT_COM_ERROR;
  if (ret != 0) PR_ERR("gw_di read fails %d", ret);
  return ret;
}

#define ACTV_FIELDS(a)                                                                                                 \
  FIELD("key", WS_DB_TEXT, a->key), FIELD("lckey", WS_DB_TEXT, a->lckey), FIELD("h_url", WS_DB_TEXT, a->h_url),        \
      FIELD("hs_url", WS_DB_TEXT, a->hs_url), FIELD("hs_psk", WS_DB_TEXT, a->hs_psk),                                  \
      FIELD("mqm_url", WS_DB_TEXT, a->mqm_url), FIELD("mqs_url", WS_DB_TEXT, a->mqs_url),                              \
      FIELD("mq_url", WS_DB_TEXT, a->mq_url), FIELD("time_z", WS_DB_TEXT, a->time_z),                                  \
      FIELD("s_time_z", WS_DB_TEXT, a->s_time_z), FIELD("wx_app_id", WS_DB_TEXT, a->wx_app_id),                        \
      FIELD("wx_uuid", WS_DB_TEXT, a->wx_uuid)

int wd_gw_actv_if_write(const GwActvInfo* ai) {
  if (ai == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  GwActvInfo* a = const_cast<GwActvInfo*>(ai);
  const WsDbField fields[] = {ACTV_FIELDS(a)};
  // 12 is the number of entries ACTV_FIELDS expands to.
  int ret = __ov_db_serialize_save(kActvKey, fields, 12);
  return LogResult(ret, "gw_ai write fails %d", "gw_ai write success");
}

int wd_gw_actv_if_read(GwActvInfo* a) {
  if (a == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  const WsDbField fields[] = {ACTV_FIELDS(a)};
  int ret = __ov_db_deserialize_restore(kActvKey, fields, 12);
  if (ret != 0) PR_ERR("gw_ai read fails %d", ret);
  return ret;
}

// bind and sync are JSON booleans here, unlike the description record's one-byte sync.
#define DEV_FIELDS(d)                                                                                            \
  FIELD("id", WS_DB_TEXT, d->id), FIELD("sw_ver", WS_DB_TEXT, d->sw_ver), FIELD("s_id", WS_DB_TEXT, d->s_id),    \
      FIELD("pk", WS_DB_TEXT, d->pk), FIELD("tp", WS_DB_UINT8, d->tp), FIELD("bind", WS_DB_BOOL, d->bind),       \
      FIELD("sync", WS_DB_BOOL, d->sync), FIELD("uddd", WS_DB_INT32, d->uddd), FIELD("attr_num", WS_DB_UINT8, d->attr_num)
// 9 fixed descriptors, then the attribute pairs from index 9.
#define DEV_COUNT (9 + 2 * GW_ATTR_MAX)

// Example: id "abc" gives "ddi-abc". An id longer than 27 characters is cut, so the key fits in
// 31.
static void DevKey(const char* id, char* key) { snprintf(key, DEV_KEY_MAX + 1, "%s-%s", kDevPrefix, id); }

int wd_dev_if_write(const DevDescIf* ddi) {
  if (ddi == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  DevDescIf* d = const_cast<DevDescIf*>(ddi);
  WsDbField fields[DEV_COUNT] = {DEV_FIELDS(d)};
  AttrFields(&fields[9], d->attr);
  char key[DEV_KEY_MAX + 1];
  DevKey(d->id, key);
  int ret = __ov_db_serialize_save(key, fields, DEV_COUNT);
  return LogResult(ret, "ddi write fails %d", "ddi write success");
}

// Finds a device record by prefix and position, not by its full key, through the store's fuzzy
// read with index passed by pointer.
int wd_dev_if_read(uint32_t* index, DevDescIf* d) {
  if (index == nullptr || d == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  uint8_t* value = nullptr;
  uint32_t len = 0;
  // The store counts its records from 1 (0 reads the first as well).
  if (*index == 0) *index = 1;
  int ret = kvs_fuzz_read(kDevPrefix, index, &value, &len);
  // The store's failures are returned as they are, without a log line.
  if (ret != 0) return ret;
  WsDbField fields[DEV_COUNT] = {DEV_FIELDS(d)};
  AttrFields(&fields[9], d->attr);
  ret = __ov_deserialize(reinterpret_cast<const char*>(value), fields, DEV_COUNT);
  kvs_free_data(value);
  if (ret == 0 && d->attr_num > GW_ATTR_MAX) ret = OPRT_COM_ERROR;
  return ret;
}

// Deletes the record whose key DevKey builds from id, so id must be the one the record was written
// under.
int wd_dev_if_delete(const char* id) {
  if (id == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  char key[DEV_KEY_MAX + 1];
  DevKey(id, key);
  int ret = kvs_delete(key);
  if (ret != 0) {
    PR_ERR("kvs_delete fails %s %d", key, ret);
    return WS_DB_ERR_WRITE;
  }
  PR_DEBUG("ddi delete success");
  return 0;
}

int wd_dev_if_delete_all(void) {
  // Removes every record whose key matches the device prefix.
  int ret = kvs_fuzz_delete(kDevPrefix);
  if (ret != 0) {
    PR_ERR("ddi fuzzy delete fails %d", ret);
    return ret;
  }
  PR_DEBUG("ddi fuzzy delete success");
  return 0;
}

int wd_dev_schema_write(const char* s_id, const char* schema) {
  if (s_id == nullptr || schema == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  // The terminator is written too, so the stored value is itself a C string.
  int ret = kvs_write(s_id, reinterpret_cast<const uint8_t*>(schema), static_cast<uint32_t>(strlen(schema) + 1));
  if (ret != 0) {
    PR_ERR("schema write fails %s %d", s_id, ret);
    return WS_DB_ERR_WRITE;
  }
  PR_DEBUG("schema write success");
  return 0;
}

int wd_dev_schema_read(const char* s_id, char** schema) {
  if (s_id == nullptr || schema == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  uint8_t* value = nullptr;
  uint32_t len = 0;
  int ret = kvs_read(s_id, &value, &len);
  if (ret != 0) {
    PR_ERR("schema read fails %s %d", s_id, ret);
    return WS_DB_ERR_WRITE;
  }
  *schema = reinterpret_cast<char*>(value);  // zero-terminated by the store
  PR_DEBUG("schema %s read success", s_id);
  return 0;
}

int wd_dev_schema_delete(const char* s_id) {
  if (s_id == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  // Schemas are stored under s_id itself, with no prefix.
  int ret = kvs_delete(s_id);
  if (ret != 0) {
    PR_ERR("kvs_delete fails %s %d", s_id, ret);
    return WS_DB_ERR_WRITE;
  }
  PR_DEBUG("schema %s delete success", s_id);
  return 0;
}

int ws_db_user_param_write(const uint8_t* data, uint32_t len) {
  if (data == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  // User parameters are raw bytes, written as given with no JSON, and the store's result is passed
  // on without logging.
  return kvs_write(kUserParamKey, data, len);
}

int ws_db_user_param_read(uint8_t** data, uint32_t* len) {
  if (data == nullptr || len == nullptr) {
    PR_ERR("input is null");
    return OPRT_INVALID_PARM;
  }
  // The buffer comes from the store as it is, with its length in len.
  return kvs_read(kUserParamKey, data, len);
}
