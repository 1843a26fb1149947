// Header (de)serialisation, image checks and the upgrade of older formats.
// Version 0 files have a smaller header (28 + 56 x mag_rec_max bytes);
// versions 0 and 1 store their values in plain.
#include "orvi_base/kv_storge/file/simplekv_layout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_base/crypto/aes_inf.h"
#include "orvi_base/crypto/uni_crc.h"
#include "orvi_base/kv_storge/file/simplekv_io.h"
#include "orvi_base/log/uni_log.h"

namespace {

// Reads a little-endian 32-bit value byte by byte, so the result does not depend on the host's
// byte order or alignment. For example, the bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Writes the low byte first, the exact inverse of get_u32, so 513 becomes 01 02 00 00.
void put_u32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// A 56-byte record is laid out as valid at 0, a 36-byte key at 4, size at 40, start at 44, a
// 16-bit datalen at 48 and crc32 at 52. Bytes 50 and 51 are not read.
void parse_rec(const uint8_t* p, KvRec* rec) {
  rec->valid = get_u32(p);
  memcpy(rec->key, p + 4, KV_KEY_FIELD);
  // Forces a terminator into the last key byte, so a file whose key field is full still yields a
  // bounded string for the logs and for key comparisons.
  rec->key[KV_KEY_FIELD - 1] = '\0';
  rec->size = get_u32(p + 40);
  rec->start = get_u32(p + 44);
  rec->datalen = static_cast<uint16_t>(p[48] | (p[49] << 8));
  rec->crc32 = get_u32(p + 52);
}

void put_rec(uint8_t* p, const KvRec* rec) {
  // Zeroing first fixes the unread bytes 50 and 51 and any key bytes past the string, because the
  // header CRC covers every byte of the record.
  memset(p, 0, KV_REC_SIZE);
  put_u32(p, rec->valid);
  memcpy(p + 4, rec->key, KV_KEY_FIELD);
  put_u32(p + 40, rec->size);
  put_u32(p + 44, rec->start);
  p[48] = static_cast<uint8_t>(rec->datalen);
  p[49] = static_cast<uint8_t>(rec->datalen >> 8);
  put_u32(p + 52, rec->crc32);
}

// Skips the 4-byte CRC field itself and covers the other 24 fixed bytes plus only the records in
// use. For example, a count of 2 covers 24 + 112 = 136 bytes.
uint32_t head_crc(const uint8_t* bytes, uint32_t cnt) { return uni_crc32(bytes + 4, 24 + KV_REC_SIZE * cnt); }

// Version 1 and later must have the full 512-record header of 28700 bytes. Version 0 may have a
// smaller record table whose size matches its maximum; for example, a maximum of 100 needs 28 +
// 5600 = 5628.
bool layout_fits(const KvHead* head) {
  if (head->version >= 1) return head->data_hd_size == KV_HD_SIZE && head->mag_rec_max == KV_REC_MAX;
  return head->mag_rec_max >= 1 && head->mag_rec_max <= KV_REC_MAX &&
         head->data_hd_size == KV_HD_FIXED + KV_REC_SIZE * head->mag_rec_max;
}

// The value of a valid record, checked against the file and its CRC; a
// Malloc'd buffer or null.
uint8_t* read_value(int fd, const KvHead* head, const KvRec* rec, int64_t file_size) {
  // Rejects slots that claim more data than they reserve, that start inside the header area, or
  // that run past the end of the file, before any memory is allocated for them.
  if (rec->datalen > rec->size || rec->start < head->data_hd_size ||
      static_cast<int64_t>(rec->start) + rec->datalen > file_size) {
    PR_ERR("key[%s] slot out of file %u %u %u", rec->key, rec->start, rec->datalen, rec->size);
    return nullptr;
  }
  auto* data = static_cast<uint8_t*>(Malloc(rec->datalen + 1u));
  if (data == nullptr) return nullptr;
  // A short read, such as from a file truncated after the header check, counts as a failure just
  // like an error.
  if (kv_pread_all(fd, data, rec->datalen, rec->start) != rec->datalen) {
    PR_ERR("read data fails %d %d", rec->start, rec->datalen);
    Free(data);
    return nullptr;
  }
  // The CRC is taken over the bytes exactly as stored, so for version 2 it checks the ciphertext,
  // not the decrypted value.
  uint32_t crc = uni_crc32(data, rec->datalen);
  if (crc != rec->crc32) {
    PR_ERR("key[%s] data crc32 check fails %u %u", rec->key, crc, rec->crc32);
    Free(data);
    return nullptr;
  }
  return data;
}

}  // namespace

void kv_head_init(KvHead* head) {
  // Zeroing leaves the count, wr_count and crc32 at 0. The CRC stays 0 until kv_head_serialize
  // computes it.
  memset(head, 0, sizeof(*head));
  head->version = KV_VERSION_CUR;
  head->data_hd_size = KV_HD_SIZE;
  head->magic = KV_MAGIC;
  head->mag_rec_max = KV_REC_MAX;
}

void kv_head_serialize(KvHead* head, uint8_t* out) {
  // out must hold KV_HD_SIZE bytes. Zero-filling it leaves every record slot past the count empty
  // on disk.
  memset(out, 0, KV_HD_SIZE);
  put_u32(out + 4, head->version);
  put_u32(out + 8, head->wr_count);
  put_u32(out + 12, head->data_hd_size);
  put_u32(out + 16, head->magic);
  put_u32(out + 20, head->mag_rec_max);
  put_u32(out + 24, head->mag_rec_cnt);
  for (uint32_t i = 0; i < head->mag_rec_cnt; ++i) put_rec(out + KV_HD_FIXED + KV_REC_SIZE * i, &head->rec[i]);
  // The CRC is computed only after all fields and records are in place, and it is also stored back
  // into head, so the in-memory header matches what is written.
  head->crc32 = head_crc(out, head->mag_rec_cnt);
  put_u32(out, head->crc32);
}

// For example, a stored length of 16 gives (80 & ~3) + 4 = 84, and 17 also gives 84. A slot
// therefore always has at least 65 bytes more than the value it holds.
uint32_t kv_slot_size(uint32_t stored_len) { return ((stored_len + 64) & ~3u) + 4; }

KvImageState kv_image_check(int fd, KvHead* head) {
  // Zeroing first means that on any early return, and for every record past the count, head holds
  // zeros instead of stale data.
  memset(head, 0, sizeof(*head));
  int64_t file_size = kv_file_size(fd);
  uint8_t fixed[KV_HD_FIXED];
  if (file_size < static_cast<int64_t>(KV_HD_FIXED) || kv_pread_all(fd, fixed, KV_HD_FIXED, 0) != KV_HD_FIXED) {
    PR_ERR("read head fails, file size %lld", static_cast<long long>(file_size));
    return KV_IMAGE_BAD;
  }
  head->crc32 = get_u32(fixed);
  head->version = get_u32(fixed + 4);
  head->wr_count = get_u32(fixed + 8);
  head->data_hd_size = get_u32(fixed + 12);
  head->magic = get_u32(fixed + 16);
  head->mag_rec_max = get_u32(fixed + 20);
  head->mag_rec_cnt = get_u32(fixed + 24);
  // Magic, version, layout and count are all checked on the 28 fixed bytes before the record table
  // is read, so a bad count never decides how much is allocated.
  if (head->magic != KV_MAGIC) {
    PR_ERR("magic check fail 0x%X 0x%X", head->magic, KV_MAGIC);
    return KV_IMAGE_BAD;
  }
  if (head->version > KV_VERSION_CUR) {
    PR_ERR("undefined version %x", head->version);
    return KV_IMAGE_BAD;
  }
  if (!layout_fits(head)) {
    PR_ERR("header size invalid %u %u", head->data_hd_size, head->mag_rec_max);
    return KV_IMAGE_BAD;
  }
  if (head->mag_rec_cnt > head->mag_rec_max) {
    PR_ERR("max cnt invalid %d mag_rec_size:%d", head->mag_rec_cnt, head->mag_rec_max);
    return KV_IMAGE_BAD;
  }
  // For example, a count of 3 reads 28 + 3 × 56 = 196 bytes.
  uint32_t used = KV_HD_FIXED + KV_REC_SIZE * head->mag_rec_cnt;
  auto* bytes = static_cast<uint8_t*>(Malloc(used));
  if (bytes == nullptr) return KV_IMAGE_BAD;
  if (file_size < static_cast<int64_t>(used) || kv_pread_all(fd, bytes, used, 0) != static_cast<int>(used)) {
    PR_ERR("read head fails %u", used);
    Free(bytes);
    return KV_IMAGE_BAD;
  }
  uint32_t crc = head_crc(bytes, head->mag_rec_cnt);
  if (crc != head->crc32) {
    PR_ERR("crc %u %u not equal", crc, head->crc32);
    Free(bytes);
    return KV_IMAGE_BAD;
  }
  for (uint32_t i = 0; i < head->mag_rec_cnt; ++i) parse_rec(bytes + KV_HD_FIXED + KV_REC_SIZE * i, &head->rec[i]);
  Free(bytes);

  KvImageState state = KV_IMAGE_OK;
  for (uint32_t i = 0; i < head->mag_rec_cnt; ++i) {
    if (head->rec[i].valid == 0) continue;
    uint8_t* data = read_value(fd, head, &head->rec[i], file_size);
    // A failing value does not stop the scan. Every valid record is still checked, and the image
    // drops to HEAD_OK.
    if (data == nullptr) state = KV_IMAGE_HEAD_OK;
    Free(data);
  }
  return state;
}

int kv_image_upgrade(int fd, const KvHead* old, const uint8_t key[16], uint8_t** image, uint32_t* size) {
  int64_t file_size = kv_file_size(fd);
  uint64_t total = KV_HD_SIZE;
  for (uint32_t i = 0; i < old->mag_rec_cnt; ++i) {
    const KvRec& rec = old->rec[i];
    if (rec.valid == 0) {
      PR_DEBUG("Erase Invalid Area: %d %s", i, rec.key);
      continue;
    }
    // This is the PKCS#7 padded length, which always adds at least one byte. For example, a
    // datalen of 20 gives 32, 16 gives 32 and 0 gives 16.
    uint32_t stored = (rec.datalen / 16u + 1u) * 16u;
    // The new datalen field holds 16 bits, so a value that pads past 65535 (for example, a datalen
    // of 65530, which pads to 65536) makes the whole upgrade fail before anything is allocated.
    if (stored > 0xFFFFu) {
      PR_ERR("key[%s] too long to upgrade %u", rec.key, rec.datalen);
      return -EFBIG;
    }
    total += kv_slot_size(stored);
  }
  auto* buf = static_cast<uint8_t*>(Malloc(total));
  if (buf == nullptr) return -ENOMEM;
  // Zeroing the buffer leaves the unused header slots and each slot's tail beyond its ciphertext
  // as zeros.
  memset(buf, 0, total);

  KvHead* head = static_cast<KvHead*>(Malloc(sizeof(KvHead)));
  if (head == nullptr) {
    Free(buf);
    return -ENOMEM;
  }
  kv_head_init(head);
  // The write counter carries over from the old header, so the upgrade does not reset it.
  head->wr_count = old->wr_count;
  uint32_t pos = KV_HD_SIZE;
  int ret = 0;
  // The loop stops as soon as ret is set, either by an unreadable value or by a failed encryption,
  // and no partial image is returned.
  for (uint32_t i = 0; i < old->mag_rec_cnt && ret == 0; ++i) {
    const KvRec& rec = old->rec[i];
    if (rec.valid == 0) continue;
    uint8_t* plain = read_value(fd, old, &rec, file_size);
    if (plain == nullptr) {
      ret = -ENXIO;
      break;
    }
    uint32_t stored = (rec.datalen / 16u + 1u) * 16u;
    uint8_t* slot = buf + pos;
    // The slot has at least 65 spare bytes beyond stored, so the plain copy and its padding always
    // fit.
    memcpy(slot, plain, rec.datalen);
    Free(plain);
    aes_pkcs7_pad(slot, rec.datalen);
    ret = aes128_ecb_encrypt_raw(slot, stored, slot, key);
    // Invalid records are dropped and the rest are packed from index 0, so a record's index can
    // differ from its index in the old header. The copy keeps the key and the old fields until
    // they are overwritten below.
    KvRec& out = head->rec[head->mag_rec_cnt++];
    out = rec;
    out.valid = 1;
    out.start = pos;
    out.size = kv_slot_size(stored);
    // datalen now means the encrypted length, which the first pass proved fits in 16 bits.
    out.datalen = static_cast<uint16_t>(stored);
    out.crc32 = uni_crc32(slot, stored);
    pos += out.size;
  }
  // The header is written into the first KV_HD_SIZE bytes of the buffer, and the slots begin right
  // after it at KV_HD_SIZE.
  if (ret == 0) kv_head_serialize(head, buf);
  Free(head);
  if (ret != 0) {
    Free(buf);
    return ret;
  }
  *image = buf;
  *size = static_cast<uint32_t>(total);
  return 0;
}
