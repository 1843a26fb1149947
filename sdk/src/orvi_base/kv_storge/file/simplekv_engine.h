// The engine record shared by the key-value engine's source files.
#pragma once

#include <cstdint>

#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_base/kv_storge/file/simplekv.h"
#include "orvi_base/kv_storge/file/simplekv_layout.h"

#define KV_PATH_BUF (SIMPLEKV_PATH_MAX + 24)

struct SimpleKv {
  int fd;
  char db_path[KV_PATH_BUF];
  char bak_path[KV_PATH_BUF];
  char key_path[KV_PATH_BUF];
  uint8_t key[SIMPLEKV_ENC_KEY_LEN];
  KvHead head;   // the header as on disk, kept in memory
  MutexHandle mutex;
};

// Copies the database to the backup file. 0 or a negative errno.
int kv_backup(SimpleKv* kv);
// Copies the backup file over the database. 0 or a negative errno.
int kv_restore(SimpleKv* kv);
// wr_count + 1, fresh CRC, the whole header at offset 0, synced. 0 or -ENOENT.
int kv_write_head(SimpleKv* kv);
// Opens the files, settles the key and loads a checked header (restoring or
// upgrading as needed). 0 or a negative code; kv->fd is open on success.
int kv_open(SimpleKv* kv, const uint8_t* caller_key);
