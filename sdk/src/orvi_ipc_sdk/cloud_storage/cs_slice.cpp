// Slices and groups of cloud event storage.
#include "orvi_ipc_sdk/cloud_storage/cs_slice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_time.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_ipc_sdk/encryptor/encryptor.h"

namespace {

// Writes v least significant byte first, so 0x01020304 becomes 04 03 02 01.
void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Empty(CsSlicer* s) {
  s->used = 0;
  s->wait_iframe = true;
}

// PUTs what the buffer holds as the current file.
int PutBuffer(CsSlicer* s) {
  if (s->used == 0) return 0;
  PR_DEBUG("upload buffer data size %d to file %s", static_cast<int>(s->used), s->file);
  int ret = s->hooks.put != nullptr ? s->hooks.put(s->file, s->buf, s->used, s->hooks.arg) : -1;
  if (ret != 0) {
    PR_ERR("fail to upload media file");
    return -EIO;
  }
  return 0;
}

// The current slice goes up; the next one starts at t.
int __update_slice(CsSlicer* s, uint32_t t) {
  int ret = PutBuffer(s);
  // The buffer is emptied even when the upload failed, so those bytes are dropped rather than
  // retried.
  Empty(s);
  s->slice_start = t;
  // The name is the group start and the offset in seconds; for example, group 1000 and t 1060 give
  // "1000_0060.media".
  snprintf(s->file, sizeof(s->file), "%u_%04u.media", static_cast<unsigned>(s->group_start),
           static_cast<unsigned>(t - s->group_start));
  PR_DEBUG("new media file name %s", s->file);
  return ret;
}

// The rest goes up, the group ends at the last frame, the next starts at t.
int __update_group(CsSlicer* s, uint32_t t) {
  PR_DEBUG("upload rest media buffer size %d to %s", static_cast<int>(s->used), s->file);
  int ret = PutBuffer(s);
  Empty(s);
  // The end notice carries the time of the last stored frame and its result is ignored; an upload
  // error takes precedence over the start's result.
  if (s->hooks.notice != nullptr) s->hooks.notice(0, s->group_start, s->last_frame, s->hooks.arg);
  s->open = false;
  int start = cs_slicer_start_group(s, t);
  return ret != 0 ? ret : start;
}

bool IsMidnight(const CsSlicer* s, uint32_t t, int* day) {
  struct tm tm;
  if (uni_get_local_tm(t, &tm) != 0) return false;
  *day = (tm.tm_year + 1900) * 1000 + tm.tm_yday;
  return tm.tm_hour == 0 && tm.tm_min == 0 && static_cast<uint32_t>(tm.tm_sec) <= s->slice_duration &&
         *day != s->last_midnight_day;
}

}  // namespace

int cs_slicer_init(CsSlicer* s, uint32_t buffer_size, uint32_t largest_frame, uint32_t slice_duration,
                   const CsSlicerHooks* hooks) {
  if (s == nullptr || hooks == nullptr || buffer_size == 0 || slice_duration == 0) return -2;
  memset(s, 0, sizeof(*s));
  s->buf = static_cast<uint8_t*>(Malloc(buffer_size));
  // The 16 spare bytes leave room for the encryption padding of the largest frame.
  s->out_size = largest_frame + 16;
  s->out = static_cast<uint8_t*>(Malloc(s->out_size));
  if (s->buf == nullptr || s->out == nullptr) {
    PR_ERR("fail to malloc buffer for cloud storage size %d.", static_cast<int>(buffer_size));
    cs_slicer_free(s);
    return -3;
  }
  s->size = buffer_size;
  s->slice_duration = slice_duration;
  s->hooks = *hooks;
  s->last_midnight_day = -1;
  s->audio_on = true;
  s->wait_iframe = true;
  return 0;
}

void cs_slicer_free(CsSlicer* s) {
  if (s == nullptr) return;
  Free(s->buf);
  Free(s->out);
  memset(s, 0, sizeof(*s));
}

void cs_slicer_set_key(CsSlicer* s, const uint8_t* key, const uint8_t* iv) {
  s->key_ok = key != nullptr && iv != nullptr;
  if (s->key_ok) {
    memcpy(s->key, key, sizeof(s->key));
    memcpy(s->iv, iv, sizeof(s->iv));
  } else {
    memset(s->key, 0, sizeof(s->key));
  }
}

int cs_slicer_start_group(CsSlicer* s, uint32_t t) {
  s->group_start = t;
  s->slice_start = t;
  s->last_frame = t;
  snprintf(s->file, sizeof(s->file), "%u_0000.media", static_cast<unsigned>(t));
  PR_DEBUG("start: media_file name %s", s->file);
  Empty(s);
  // The start notice is (1, t, 0); the group opens only when it succeeds, and frames are refused
  // with -2 while it is closed.
  int ret = s->hooks.notice != nullptr ? s->hooks.notice(1, t, 0, s->hooks.arg) : 0;
  if (ret != 0) {
    PR_ERR("fail to notify cloud start, ret %d", ret);
    return ret;
  }
  s->open = true;
  return 0;
}

int cs_slicer_stop_group(CsSlicer* s) {
  if (!s->open) return 0;
  int ret = PutBuffer(s);
  Empty(s);
  s->open = false;
  if (s->hooks.notice != nullptr) {
    int end = s->hooks.notice(0, s->group_start, s->last_frame, s->hooks.arg);
    if (ret == 0) ret = end;
  }
  return ret;
}

int __upload_media_frame(CsSlicer* s, uint32_t type, const uint8_t* data, uint32_t len, uint64_t ts_ms,
                         uint64_t pts) {
  if (s == nullptr || data == nullptr || !s->open) return -2;
  const uint32_t t = static_cast<uint32_t>(ts_ms / 1000);
  PR_TRACE("upload frame type %d, timestamp %llu", static_cast<int>(type), static_cast<unsigned long long>(ts_ms));
  // Group and slice boundaries are checked only at type 1 frames, so each new file starts with
  // one; on that call the frame is not stored and CS_RETAKE is returned.
  if (type == 1) {
    int day = -1;
    if (IsMidnight(s, t, &day)) {
      PR_DEBUG("new day start");
      s->last_midnight_day = day;
      int ret = __update_group(s, t);
      return ret != 0 ? ret : CS_RETAKE;
    }
    if (t >= s->group_start + CS_GROUP_SECONDS) {
      PR_DEBUG("update group");
      int ret = __update_group(s, t);
      return ret != 0 ? ret : CS_RETAKE;
    }
    if (t >= s->slice_start + s->slice_duration) {
      PR_DEBUG("update slice");
      int ret = __update_slice(s, t);
      return ret != 0 ? ret : CS_RETAKE;
    }
  }
  // The check uses the plain length plus 40 spare bytes; when it fails, the buffered slice goes
  // up, a new slice starts at t, and this frame is not stored.
  if (static_cast<uint64_t>(s->used) + len + 40 >= s->size) {
    PR_ERR("memory insufficient to buffer data[%d + %d > %d]", static_cast<int>(s->used), static_cast<int>(len),
           static_cast<int>(s->size));
    return __update_slice(s, t);
  }
  if (type == 0 && s->wait_iframe) {
    PR_TRACE("P frame arrive before I frame, skip");
    return 0;
  }
  const uint8_t* body = data;
  uint32_t body_len = len;
  if (type != 0) {
    // Every type other than 0 is encrypted, and without a key such frames are skipped with 0.
    if (!s->key_ok) return 0;   // nothing goes up unencrypted that should not
    if (ENCRYPTOR_PADDED_LEN(len) > s->out_size) {
      PR_ERR("frame of %u bytes does not fit the encryption buffer", static_cast<unsigned>(len));
      return 0;
    }
    std::vector<uint8_t> silence;
    const uint8_t* plain = data;
    // When audio_on is false, type 3 frames are replaced by zeros of the same length before
    // encryption.
    if (type == 3 && !s->audio_on) {
      silence.assign(len, 0);
      plain = silence.data();
    }
    // body_len goes in as the buffer capacity. The encrypt hook is tried first, and the built-in
    // AES-CBC with the slicer's key and iv is used only when the hook is absent or fails; if both
    // fail, the frame is skipped.
    body_len = s->out_size;
    if ((s->hooks.encrypt == nullptr || s->hooks.encrypt(plain, len, s->out, &body_len, s->hooks.arg) != 0) &&
        OpensslAES_CBC128_encrypt(plain, len, s->out, &body_len, s->key, s->iv) != 0) {
      return 0;
    }
    body = s->out;
  }
  // Record layout: type at offset 0, body length at 4, millisecond time at 8 and pts at 16, all
  // little-endian, followed by the body at CS_RECORD_HEAD_LEN.
  uint8_t* rec = s->buf + s->used;
  PutLe32(rec, type);
  PutLe32(rec + 4, body_len);
  PutLe64(rec + 8, ts_ms);
  PutLe64(rec + 16, pts);
  memcpy(rec + CS_RECORD_HEAD_LEN, body, body_len);
  s->used += CS_RECORD_HEAD_LEN + body_len;
  s->last_frame = t;
  if (type == 1) s->wait_iframe = false;
  return 0;
}
