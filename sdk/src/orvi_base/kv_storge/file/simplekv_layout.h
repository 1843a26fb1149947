// On-disk layout of the key-value database and the checks an image must pass.
// All integers little-endian; the header is parsed field by field.
#pragma once

#include <cstdint>

#define KV_HD_FIXED 28u
#define KV_REC_SIZE 56u
#define KV_REC_MAX 512u
#define KV_HD_SIZE (KV_HD_FIXED + KV_REC_MAX * KV_REC_SIZE)   // 28700
#define KV_MAGIC 0x55aa55aau
#define KV_VERSION_CUR 2u
#define KV_KEY_FIELD 36u

struct KvRec {
  uint32_t valid;
  char key[KV_KEY_FIELD];   // at most 32 characters, zero-terminated
  uint32_t size;            // bytes reserved for the slot
  uint32_t start;           // file offset of the slot
  uint16_t datalen;         // stored (encrypted) length
  uint32_t crc32;           // over datalen stored bytes
};

struct KvHead {
  uint32_t crc32;
  uint32_t version;
  uint32_t wr_count;
  uint32_t data_hd_size;
  uint32_t magic;
  uint32_t mag_rec_max;
  uint32_t mag_rec_cnt;
  KvRec rec[KV_REC_MAX];
};

// What a file holds.
enum KvImageState {
  KV_IMAGE_BAD = 0,       // no usable header
  KV_IMAGE_HEAD_OK = 1,   // header passes, some value fails its CRC
  KV_IMAGE_OK = 2,        // header and every value pass
};

// An empty current-version header.
void kv_head_init(KvHead* head);
// The header area (KV_HD_SIZE bytes) with a fresh CRC in its first field.
void kv_head_serialize(KvHead* head, uint8_t* out);
// Slot size for a stored length: ((len + 64) rounded down to 4) + 4.
uint32_t kv_slot_size(uint32_t stored_len);
// Reads and checks the image in fd. The header (records past the count
// zeroed) goes to head whatever the version; old versions are only checked
// for the header.
KvImageState kv_image_check(int fd, KvHead* head);
// A current-version image built from an older one (version 0 or 1, plain
// values): every valid value encrypted under the key and laid out afresh,
// free slots zeroed. A Malloc'd buffer and its size; 0 or a negative code.
int kv_image_upgrade(int fd, const KvHead* old, const uint8_t key[16], uint8_t** image, uint32_t* size);
