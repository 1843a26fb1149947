// The key-value engine's operations. Each change runs in this order: back the
// database up, write the value's bytes, then write the header that makes them
// current. Whatever point a crash interrupts, either the database still
// passes its checks with the old or the new state, or it fails them and the
// backup (an exact copy of the old state) replaces it at the next start.
#include "orvi_base/kv_storge/file/simplekv.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/kv_storge/file/simplekv_engine.h"
#include "orvi_base/kv_storge/file/simplekv_io.h"
#include "orvi_base/log/uni_log.h"

namespace {

// The single engine instance: it is stored only after simplekv_init has opened the database, and
// deinit and factory swap it to null first.
std::atomic<SimpleKv*> g_kv{nullptr};

SimpleKv* engine() {
  SimpleKv* kv = g_kv.load();
  if (kv == nullptr) PR_ERR("not inited");
  return kv;
}

// Compares without regard to case, over the prefix's length only; an empty prefix matches every
// key, so a fuzzy delete with "" clears all valid records.
bool prefix_match(const KvRec& rec, const char* prefix) {
  size_t n = strlen(prefix);
  return n == 0 || uni_strncasecmp(rec.key, prefix, n) == 0;
}

// Case-sensitive match over the used records, skipping cleared ones; the lowest index wins.
int find_exact(const SimpleKv* kv, const char* key) {
  for (uint32_t i = 0; i < kv->head.mag_rec_cnt; ++i) {
    if (kv->head.rec[i].valid != 0 && strcmp(kv->head.rec[i].key, key) == 0) return static_cast<int>(i);
  }
  return -1;
}

// The index-th (from 1) record whose key begins with the prefix, or -1.
int find_fuzzy(const SimpleKv* kv, const char* prefix, uint32_t index) {
  // Matches are counted in record order, not key order.
  uint32_t seen = 0;
  for (uint32_t i = 0; i < kv->head.mag_rec_cnt; ++i) {
    if (kv->head.rec[i].valid == 0 || !prefix_match(kv->head.rec[i], prefix)) continue;
    if (++seen == index) return static_cast<int>(i);
  }
  return -1;
}

int read_record(SimpleKv* kv, const KvRec& rec, uint8_t** value, uint32_t* len) {
  int64_t file_size = kv_file_size(kv->fd);
  // Both bounds come from the header: a stored length above the slot, or a slot running past the
  // end of the file, means header and data disagree, so nothing is read.
  if (rec.datalen > rec.size || static_cast<int64_t>(rec.start) + rec.datalen > file_size) {
    PR_ERR("read data fails %d %d", rec.start, rec.datalen);
    return -EIO;
  }
  auto* stored = static_cast<uint8_t*>(Malloc(rec.datalen + 1u));
  if (stored == nullptr) return -ENOMEM;
  if (kv_pread_all(kv->fd, stored, rec.datalen, rec.start) != rec.datalen) {
    PR_ERR("read data fails %d %d", rec.start, rec.datalen);
    Free(stored);
    return -EIO;
  }
  // The CRC covers the encrypted bytes as stored, so it is checked before decrypting.
  uint32_t crc = uni_crc32(stored, rec.datalen);
  if (crc != rec.crc32) {
    PR_ERR("data crc32 check fails %u %u", crc, rec.crc32);
    Free(stored);
    return -ENXIO;
  }
  uint8_t* plain = nullptr;
  uint32_t plain_len = 0;
  int ret = aes128_ecb_decode(stored, rec.datalen, &plain, &plain_len, kv->key);
  Free(stored);
  // A failed decryption and a padding that does not parse both end as -EBADMSG.
  int unpadded = ret == 0 ? aes_get_unpadded_len(plain, plain_len) : -1;
  if (unpadded < 0) {
    PR_ERR("decrypt value of %s fails %d", rec.key, ret);
    Free(plain);
    return -EBADMSG;
  }
  // The terminator lets text values be used directly; the caller owns plain.
  plain[unpadded] = 0;
  *value = plain;
  *len = static_cast<uint32_t>(unpadded);
  return 0;
}

// After a failed step: the database goes back to the backup taken before the
// change and the header in memory to the copy taken before it.
void undo_change(SimpleKv* kv, const KvHead* saved, int err) {
  PR_ERR("fwrite fails %d  retore from bak file", err);
  // Even if copying the backup back fails, the header in memory still reverts.
  int ret = kv_restore(kv);
  if (ret != 0) PR_ERR("restore bak fails %d", ret);
  memcpy(&kv->head, saved, sizeof(KvHead));
}

int write_locked(SimpleKv* kv, const char* key, const uint8_t* value, uint32_t len) {
  uint8_t* stored = nullptr;
  uint32_t stored_len = 0;
  // Encrypting first lets the slot choice use the stored length, which is what the header records.
  int ret = aes128_ecb_encode(value, len, &stored, &stored_len, kv->key);
  if (ret != 0) {
    PR_ERR("aes128_ecb_encode fail:%d", ret);
    return ret;
  }

  KvHead& head = kv->head;
  int old_idx = find_exact(kv, key);
  int target = -1;
  bool fresh = false;
  // Slot choice, in order: the key's own slot if it is large enough, overwritten in place; else
  // the first cleared record whose slot fits; else a new record at index mag_rec_cnt. Example:
  // with an old slot of 32 bytes, a new stored length of 48 and no cleared slot of 48 or more, a
  // new record is appended.
  if (old_idx >= 0 && head.rec[old_idx].size >= stored_len) {
    PR_DEBUG("%d key same AND size old %d >= new %d", old_idx, head.rec[old_idx].size, stored_len);
    target = old_idx;
  } else {
    if (old_idx >= 0) {
      PR_DEBUG("%d key same BUT size old %d < new %d need find new hd", old_idx, head.rec[old_idx].size, stored_len);
    }
    for (uint32_t i = 0; i < head.mag_rec_cnt && target < 0; ++i) {
      if (head.rec[i].valid == 0 && head.rec[i].size >= stored_len) {
        PR_DEBUG("%d valid is false AND size old %d >= new %d", i, head.rec[i].size, stored_len);
        PR_DEBUG("find %d available space", i);
        target = static_cast<int>(i);
      }
    }
    if (target < 0 && head.mag_rec_cnt < head.mag_rec_max) {
      target = static_cast<int>(head.mag_rec_cnt);
      fresh = true;
    }
  }
  if (target < 0) {
    PR_ERR("No Available Space %d %d!!", head.mag_rec_cnt, head.mag_rec_max);
    Free(stored);
    simplekv_show_status();
    return -100;
  }

  // The header copy and the file backup are both taken before any change, so undo_change can bring
  // memory and file back to the same prior state.
  auto* saved = static_cast<KvHead*>(Malloc(sizeof(KvHead)));
  if (saved == nullptr) {
    Free(stored);
    return -ENOMEM;
  }
  memcpy(saved, &head, sizeof(KvHead));
  ret = kv_backup(kv);
  if (ret != 0) {
    // Without a backup a crash in the middle could lose the old value.
    Free(stored);
    Free(saved);
    return ret;
  }

  // The old record is cleared only in memory; on disk it is cleared by the same header write that
  // makes the new record current.
  if (old_idx >= 0 && old_idx != target) head.rec[old_idx].valid = 0;
  KvRec& rec = head.rec[target];
  if (fresh) {
    // A new slot starts where the previous record's slot ends, or at data_hd_size for record 0, so
    // slots lie in index order.
    uint32_t start = target == 0 ? head.data_hd_size : head.rec[target - 1].start + head.rec[target - 1].size;
    uint32_t size = kv_slot_size(stored_len);
    PR_DEBUG("new space %d startpos:%u size:%u", target, start, size);
    auto* slot = static_cast<uint8_t*>(Malloc(size));
    if (slot == nullptr) {
      ret = -ENOMEM;
    } else {
      // The slot is zero-filled past the value so its whole size exists in the file; later reuses
      // write only the stored bytes into it.
      memset(slot, 0, size);
      memcpy(slot, stored, stored_len);
      PR_DEBUG("new space. seek to end and write zero");
      ret = kv_pwrite_all(kv->fd, slot, size, start);
      Free(slot);
    }
    // The record's position and mag_rec_cnt change even when the write failed; undo_change then
    // reverts them with the rest of the header.
    memset(&rec, 0, sizeof(rec));
    rec.start = start;
    rec.size = size;
    head.mag_rec_cnt++;
  } else {
    PR_DEBUG("reuse available space %u", rec.start);
    // Writing over the key's own slot destroys the old bytes in the database, so until the header
    // lands, the backup holds the only copy of the old value.
    ret = kv_pwrite_all(kv->fd, stored, stored_len, rec.start);
  }
  if (ret != 0) {
    PR_ERR("write data fails %d", ret);
  } else {
    // Key, length and CRC are set only after the data is on disk, and kv_write_head commits them;
    // the CRC is taken over the encrypted bytes, matching read_record.
    rec.valid = 1;
    memset(rec.key, 0, sizeof(rec.key));
    strncpy(rec.key, key, SIMPLEKV_KEY_LEN_MAX);
    rec.datalen = static_cast<uint16_t>(stored_len);
    rec.crc32 = uni_crc32(stored, stored_len);
    ret = kv_write_head(kv);
    if (ret != 0) PR_ERR("write header fails %d", ret);
  }
  Free(stored);
  if (ret != 0) {
    undo_change(kv, saved, ret);
  } else {
    PR_DEBUG("write success");
  }
  Free(saved);
  return ret;
}

// Clears every valid record the predicate picks, behind a backup. The count
// of cleared records, or a negative code.
template <typename Pick>
int delete_locked(SimpleKv* kv, Pick pick) {
  // Counting first means nothing is backed up or written when no record matches.
  int matches = 0;
  for (uint32_t i = 0; i < kv->head.mag_rec_cnt; ++i) {
    if (kv->head.rec[i].valid != 0 && pick(kv->head.rec[i])) matches++;
  }
  if (matches == 0) return 0;
  auto* saved = static_cast<KvHead*>(Malloc(sizeof(KvHead)));
  if (saved == nullptr) return -ENOMEM;
  memcpy(saved, &kv->head, sizeof(KvHead));
  // Records are cleared in memory and committed by one header write; their slots stay where they
  // are for later writes that fit.
  int ret = kv_backup(kv);
  if (ret == 0) {
    for (uint32_t i = 0; i < kv->head.mag_rec_cnt; ++i) {
      KvRec& rec = kv->head.rec[i];
      if (rec.valid == 0 || !pick(rec)) continue;
      PR_DEBUG("Delete key:%d %s", i, rec.key);
      rec.valid = 0;
    }
    ret = kv_write_head(kv);
    if (ret != 0) undo_change(kv, saved, ret);
  }
  Free(saved);
  // The count lets callers tell "nothing matched" (0) apart from a deletion.
  return ret != 0 ? ret : matches;
}

}  // namespace

int kv_backup(SimpleKv* kv) {
  // The backup is created if absent, with owner-only permissions, then overwritten from the
  // database.
  int bak_fd = open(kv->bak_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (bak_fd < 0) {
    PR_ERR("open bak file fails %d", errno);
    return -errno;
  }
  int ret = kv_copy_fd(kv->fd, bak_fd);
  close(bak_fd);
  if (ret != 0) {
    PR_ERR("backup normal file to bak fails %d", ret);
    return ret;
  }
  PR_DEBUG("backup normal file to bak success");
  return 0;
}

int kv_restore(SimpleKv* kv) {
  // A missing backup fails open with -ENOENT and leaves the database untouched.
  int bak_fd = open(kv->bak_path, O_RDONLY | O_CLOEXEC);
  if (bak_fd < 0) return -errno;
  int ret = kv_copy_fd(bak_fd, kv->fd);
  close(bak_fd);
  if (ret == 0) PR_DEBUG("restore bak to normal file success");
  return ret;
}

int kv_write_head(SimpleKv* kv) {
  auto* buf = static_cast<uint8_t*>(Malloc(KV_HD_SIZE));
  if (buf == nullptr) return -ENOENT;
  // wr_count rises on every header write, even one that then fails; undo puts back the saved
  // header.
  kv->head.wr_count++;
  kv_head_serialize(&kv->head, buf);
  int ret = kv_pwrite_all(kv->fd, buf, KV_HD_SIZE, 0);
  // This write commits a change, so fsync must succeed before success is reported; every failure
  // here is returned as -ENOENT.
  if (ret == 0 && fsync(kv->fd) != 0) ret = -errno;
  Free(buf);
  if (ret != 0) {
    PR_ERR("write head fails %d len[%u]", ret, KV_HD_SIZE);
    return -ENOENT;
  }
  PR_DEBUG("write head to normal file success");
  return 0;
}

int simplekv_init(const char* path, const uint8_t* key, uint32_t key_len) {
  // A second init counts as success and keeps the current engine, ignoring the new path and key.
  if (g_kv.load() != nullptr) {
    PR_ERR("has inited");
    return 0;
  }
  if (key == nullptr || key_len != SIMPLEKV_ENC_KEY_LEN) {
    PR_ERR("encrypt_key_len:%d or key is invalid.", key_len);
    return -ENOEXEC;
  }
  if (path == nullptr || strlen(path) > SIMPLEKV_PATH_MAX) {
    PR_ERR("path %s invalid", path != nullptr ? path : "null");
    return -1;
  }
  auto* kv = static_cast<SimpleKv*>(Malloc(sizeof(SimpleKv)));
  if (kv == nullptr) return -ENOMEM;
  memset(kv, 0, sizeof(*kv));
  kv->fd = -1;
  // Path and file names are joined without a separator, so path must end in one: "/data/" gives
  // "/data/orvi_user.db".
  snprintf(kv->db_path, sizeof(kv->db_path), "%s%s", path, SIMPLEKV_DB_NAME);
  snprintf(kv->bak_path, sizeof(kv->bak_path), "%s%s", path, SIMPLEKV_BAK_NAME);
  snprintf(kv->key_path, sizeof(kv->key_path), "%s%s", path, SIMPLEKV_KEY_NAME);
  PR_DEBUG("create data hd success");

  int ret = CreateMutexAndInit(&kv->mutex);
  if (ret != 0) {
    PR_ERR("CreateMutexAndInit error:%d", ret);
    Free(kv);
    return ret;
  }
  // On failure kv->key, the key the AES calls use, is zeroed before the memory is freed.
  ret = kv_open(kv, key);
  if (ret != 0) {
    DestroyMutex(kv->mutex);
    memset(kv->key, 0, sizeof(kv->key));
    Free(kv);
    return ret;
  }
  g_kv.store(kv);
  PR_NOTICE("init from normal file success.");
  return 0;
}

int simplekv_deinit(void) {
  // Taking the pointer out atomically means a second deinit finds null and returns -1.
  SimpleKv* kv = g_kv.exchange(nullptr);
  if (kv == nullptr) return -1;
  if (kv->fd >= 0) close(kv->fd);
  DestroyMutex(kv->mutex);
  memset(kv->key, 0, sizeof(kv->key));
  Free(kv);
  return 0;
}

int simplekv_read(const char* key, uint8_t** value, uint32_t* len) {
  SimpleKv* kv = engine();
  if (kv == nullptr || key == nullptr || value == nullptr || len == nullptr) return -ENOENT;
  // strnlen stops after 33 characters, so an overlong key is refused without being scanned in
  // full.
  if (strnlen(key, SIMPLEKV_KEY_LEN_MAX + 1) > SIMPLEKV_KEY_LEN_MAX) return -ENOENT;
  LockMutex(kv->mutex);
  int idx = find_exact(kv, key);
  // The mutex covers both the lookup and the read, so a concurrent write cannot move the record in
  // between.
  int ret = idx < 0 ? -ESRCH : read_record(kv, kv->head.rec[idx], value, len);
  UnlockMutex(kv->mutex);
  if (idx < 0) PR_DEBUG("no key find");
  return ret;
}

int simplekv_fuzz_read(const char* prefix, uint32_t* index, uint8_t** value, uint32_t* len) {
  SimpleKv* kv = engine();
  if (kv == nullptr || prefix == nullptr || index == nullptr || value == nullptr || len == nullptr) return -ENOENT;
  if (strnlen(prefix, SIMPLEKV_KEY_LEN_MAX + 1) > SIMPLEKV_KEY_LEN_MAX) return -ENOENT;
  LockMutex(kv->mutex);
  // Index 0 counts as 1; on success the caller's index grows by one for the next call.
  int idx = find_fuzzy(kv, prefix, *index == 0 ? 1 : *index);
  int ret = idx < 0 ? -ESRCH : read_record(kv, kv->head.rec[idx], value, len);
  UnlockMutex(kv->mutex);
  if (idx < 0) PR_DEBUG("no key find");
  if (ret == 0) (*index)++;
  return ret;
}

int simplekv_write(const char* key, const uint8_t* value, uint32_t len) {
  if (key == nullptr || value == nullptr) return -1;
  // Arguments are checked before the engine is fetched, so these errors come back even when
  // nothing is initialised.
  size_t key_len = strnlen(key, 1000);
  if (key_len >= 1000) return -ENOENT;
  if (key_len > SIMPLEKV_KEY_LEN_MAX) {
    PR_ERR("key len %d too long", static_cast<int>(key_len));
    return -2;
  }
  if (len > SIMPLEKV_VALUE_MAX) {
    PR_ERR("value of %s too long %u", key, len);
    return -EFBIG;
  }
  SimpleKv* kv = engine();
  if (kv == nullptr) return -ESRCH;
  LockMutex(kv->mutex);
  int ret = write_locked(kv, key, value, len);
  UnlockMutex(kv->mutex);
  if (ret != 0) PR_ERR("write kv %s fail!!", key);
  return ret;
}

int simplekv_delete(const char* key) {
  SimpleKv* kv = engine();
  if (kv == nullptr || key == nullptr) return -ENOENT;
  LockMutex(kv->mutex);
  // delete_locked's count of cleared records is folded into 0 for the caller.
  int ret = delete_locked(kv, [key](const KvRec& rec) { return strcmp(rec.key, key) == 0; });
  UnlockMutex(kv->mutex);
  if (ret == 0) PR_DEBUG("key:%s not find", key);
  if (ret > 0) PR_DEBUG("Delete key:%s %d success", key, ret);
  return ret > 0 ? 0 : ret;
}

int simplekv_fuzz_delete(const char* prefix) {
  SimpleKv* kv = engine();
  if (kv == nullptr || prefix == nullptr) return -ENOENT;
  LockMutex(kv->mutex);
  // "ab" clears "AB1" and "abc" alike.
  int ret = delete_locked(kv, [prefix](const KvRec& rec) { return prefix_match(rec, prefix); });
  UnlockMutex(kv->mutex);
  if (ret == 0) PR_DEBUG("key:%s not find", prefix);
  if (ret > 0) PR_DEBUG("Delete success");
  return ret > 0 ? 0 : ret;
}

int simplekv_format(void) {
  SimpleKv* kv = engine();
  if (kv == nullptr) return -1;
  LockMutex(kv->mutex);
  auto* saved = static_cast<KvHead*>(Malloc(sizeof(KvHead)));
  // The backup is taken before the header is reset, and the header copy before reinit, so a failed
  // header write is rolled back like any other change.
  int ret = saved == nullptr ? -ENOMEM : kv_backup(kv);
  if (ret == 0) {
    memcpy(saved, &kv->head, sizeof(KvHead));
    kv_head_init(&kv->head);
    ret = kv_write_head(kv);
    if (ret != 0) {
      PR_ERR("format fail %d", ret);
      undo_change(kv, saved, ret);
    } else if (ftruncate(kv->fd, KV_HD_SIZE) != 0) {
      PR_ERR("truncate after format fails %d", errno);
    }
  }
  Free(saved);
  UnlockMutex(kv->mutex);
  if (ret == 0) PR_NOTICE("format success");
  return ret;
}

int simplekv_factory(void) {
  // Detaching the engine first stops further calls from reaching it; a file that is already gone
  // (ENOENT) is not an error.
  SimpleKv* kv = g_kv.exchange(nullptr);
  if (kv == nullptr) {
    PR_ERR("not inited");
    return -1;
  }
  if (kv->fd >= 0) close(kv->fd);
  int ret = 0;
  if (unlink(kv->bak_path) != 0 && errno != ENOENT) {
    PR_ERR("remove %s fail %d", kv->bak_path, errno);
    ret = -1;
  }
  if (unlink(kv->db_path) != 0 && errno != ENOENT) {
    PR_ERR("remove %s fail %d", kv->db_path, errno);
    ret = -1;
  }
  DestroyMutex(kv->mutex);
  memset(kv->key, 0, sizeof(kv->key));
  Free(kv);
  return ret;
}

// Reads the header without taking the mutex, which lets write_locked call it while holding the
// lock.
void simplekv_show_status(void) {
  SimpleKv* kv = g_kv.load();
  if (kv == nullptr) return;
  const KvHead& h = kv->head;
  PR_NOTICE("file path:%s", kv->db_path);
  PR_NOTICE("bak file path:%s", kv->bak_path);
  PR_NOTICE("crc32:%d", static_cast<int>(h.crc32));
  PR_NOTICE("version:%d", h.version);
  PR_NOTICE("wr_count:%d", h.wr_count);
  PR_NOTICE("data_hd_size:%d", h.data_hd_size);
  PR_NOTICE("magic:0x%X", h.magic);
  PR_NOTICE("mag_rec_max:%d", h.mag_rec_max);
  PR_NOTICE("mag_rec_cnt:%d", h.mag_rec_cnt);
  PR_NOTICE("index\t\t valid\t\t key\t\t size\t\t start\t\t datalen\t\t crc32");
  for (uint32_t i = 0; i < h.mag_rec_cnt; ++i) {
    const KvRec& r = h.rec[i];
    PR_NOTICE("%d\t\t %d\t\t %s\t\t %u\t\t %u\t\t %u\t\t %u", i, r.valid, r.key, r.size, r.start, r.datalen, r.crc32);
  }
}
