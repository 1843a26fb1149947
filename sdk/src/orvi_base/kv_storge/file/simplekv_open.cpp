// Start of the key-value engine: which files exist, which key applies, and
// which image (database, backup, or an upgrade of either) becomes the
// database. The backup is restored before a key is chosen, and a key is only
// made anew when neither file holds a value, so stored values never lose
// their key.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/kv_storge/file/simplekv_engine.h"
#include "orvi_base/kv_storge/file/simplekv_io.h"
#include "orvi_base/log/uni_log.h"

namespace {

bool exists(const char* path) { return access(path, F_OK) == 0; }

// True when the image in fd has a header that passes its checks and a value
// in use: the key those values were written under must stay.
bool holds_values(int fd) {
  auto* head = static_cast<KvHead*>(Malloc(sizeof(KvHead)));
  // Without memory to look, count it as holding values: that never loses a key.
  if (head == nullptr) return true;
  bool values = false;
  if (kv_image_check(fd, head) != KV_IMAGE_BAD) {
    for (uint32_t i = 0; i < head->mag_rec_cnt && !values; ++i) values = head->rec[i].valid != 0;
  }
  Free(head);
  return values;
}

bool store_holds_values(SimpleKv* kv) {
  if (holds_values(kv->fd)) return true;
  int bak_fd = open(kv->bak_path, O_RDONLY | O_CLOEXEC);
  if (bak_fd < 0) return false;
  bool values = holds_values(bak_fd);
  close(bak_fd);
  return values;
}

// A random key in the key file (replacing whatever was there). When it cannot
// be stored the caller's key applies and no key file is left, so the next
// start uses the caller's key too.
void make_fresh_key(SimpleKv* kv, const uint8_t* caller_key) {
  memcpy(kv->key, caller_key, SIMPLEKV_ENC_KEY_LEN);
  uint8_t fresh[SIMPLEKV_ENC_KEY_LEN];
  if (uni_random_bytes(fresh, sizeof(fresh), 0) != 0 || kv_key_file_write(kv->key_path, fresh) != 0) {
    PR_ERR("get enc key failed");
    unlink(kv->key_path);
    return;
  }
  memcpy(kv->key, fresh, sizeof(fresh));
  memset(fresh, 0, sizeof(fresh));
}

// Files that a first start cut short (empty, or without a whole header) hold
// no value: like missing files they get a fresh key, and the caller's key,
// which every device of a build shares, is only kept for values written
// under it.
void settle_key(SimpleKv* kv, bool had_files, const uint8_t* caller_key) {
  if (!had_files) {
    make_fresh_key(kv, caller_key);
    return;
  }
  if (kv_key_file_read(kv->key_path, kv->key) == 0) return;
  if (!store_holds_values(kv)) {
    PR_NOTICE("no stored value, new enc key");
    make_fresh_key(kv, caller_key);
    return;
  }
  memcpy(kv->key, caller_key, SIMPLEKV_ENC_KEY_LEN);
  if (exists(kv->key_path)) {
    // A damaged key file is left as it is: it may still be recovered.
    PR_ERR("get enc key failed");
    return;
  }
  if (kv_key_file_write(kv->key_path, caller_key) != 0) PR_ERR("get enc key failed");
}

// Writes the current-version image of an older image in src_fd to dst_fd.
int upgrade_into(SimpleKv* kv, int src_fd, const KvHead* old, int dst_fd) {
  if (old->version == 0) {
    PR_NOTICE("curr db is V0 %d %d. Upgrade to V1", old->data_hd_size, old->mag_rec_cnt);
    for (uint32_t i = 0; i < old->mag_rec_cnt; ++i) {
      PR_DEBUG("mag_rec:%d start_pos modify, new data_hd_size:%u, old data_hd_size:%u", i, KV_HD_SIZE,
               old->data_hd_size);
    }
  }
  PR_NOTICE("curr db is V1 %d %d. Upgrade to V2", old->version, old->mag_rec_cnt);
  uint8_t* image = nullptr;
  uint32_t size = 0;
  int ret = kv_image_upgrade(src_fd, old, kv->key, &image, &size);
  if (ret != 0) {
    PR_ERR("upgrade fails %d", ret);
    return ret;
  }
  ret = kv_write_image(dst_fd, image, size);
  Free(image);
  if (ret != 0) PR_ERR("write upgraded db fails %d", ret);
  return ret;
}

int new_database(SimpleKv* kv) {
  kv_head_init(&kv->head);
  int ret = kv_write_head(kv);
  if (ret != 0) return ret;
  if (ftruncate(kv->fd, KV_HD_SIZE) != 0 || fsync(kv->fd) != 0) return -errno;
  PR_NOTICE("init NEW normal file");
  return 0;
}

// Settles which image becomes the database. An old-version database is
// upgraded through the backup file, so one whole copy exists at every moment;
// a damaged database is replaced by the backup (upgraded in its place when
// the backup is of an older version).
int load(SimpleKv* kv) {
  int bak_fd = open(kv->bak_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (bak_fd < 0) {
    PR_ERR("open bak file fails %d", errno);
    return -errno;
  }
  KvHead* bak_head = static_cast<KvHead*>(Malloc(sizeof(KvHead)));
  if (bak_head == nullptr) {
    close(bak_fd);
    return -ENOMEM;
  }
  int ret = 0;
  KvImageState db_state = kv_image_check(kv->fd, &kv->head);
  if (db_state == KV_IMAGE_OK && kv->head.version != KV_VERSION_CUR) {
    if (upgrade_into(kv, kv->fd, &kv->head, bak_fd) == 0 && kv_copy_fd(bak_fd, kv->fd) == 0) {
      db_state = kv_image_check(kv->fd, &kv->head);
    } else {
      db_state = KV_IMAGE_BAD;
    }
  } else if (db_state == KV_IMAGE_OK) {
    PR_DEBUG("curr db is V2. No need to upgrade");
  }
  if (db_state != KV_IMAGE_OK) {
    PR_ERR(" check db data crc failed need restore bak_db");
    KvImageState bak_state = kv_image_check(bak_fd, bak_head);
    bool bak_current = bak_head->version == KV_VERSION_CUR;
    bool db_current = kv->head.version == KV_VERSION_CUR;
    if (bak_state == KV_IMAGE_OK && !bak_current) {
      if (upgrade_into(kv, bak_fd, bak_head, kv->fd) == 0) db_state = kv_image_check(kv->fd, &kv->head);
    } else if (bak_state == KV_IMAGE_OK ||
               (bak_state == KV_IMAGE_HEAD_OK && bak_current && !(db_state == KV_IMAGE_HEAD_OK && db_current))) {
      ret = kv_copy_fd(bak_fd, kv->fd);
      if (ret == 0) {
        PR_NOTICE("restore bak to normal file success");
        db_state = kv_image_check(kv->fd, &kv->head);
      }
    }
    if (ret == 0 && (db_state == KV_IMAGE_BAD || kv->head.version != KV_VERSION_CUR)) ret = new_database(kv);
    if (ret == 0 && db_state == KV_IMAGE_HEAD_OK && kv->head.version == KV_VERSION_CUR) {
      PR_ERR("db values damaged, kept as they are");
    }
  }
  Free(bak_head);
  close(bak_fd);
  return ret;
}

}  // namespace

int kv_open(SimpleKv* kv, const uint8_t* caller_key) {
  bool db_exists = exists(kv->db_path);
  bool bak_exists = exists(kv->bak_path);
  if (!db_exists && !bak_exists) {
    PR_NOTICE("both file not exist %s", kv->db_path);
  } else if (db_exists && !bak_exists) {
    PR_NOTICE("normal file exist. bak file not exist");
  } else if (!db_exists) {
    PR_NOTICE("bak file eixst BUT normal file not exist");
  } else {
    PR_NOTICE("both file exist");
  }

  kv->fd = open(kv->db_path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (kv->fd < 0) {
    PR_ERR("open file fails");
    return -1;
  }
  if (!db_exists && bak_exists) {
    int ret = kv_restore(kv);
    if (ret != 0) PR_ERR("restore from bak fails %d", ret);
  }
  settle_key(kv, db_exists || bak_exists, caller_key);
  int ret = load(kv);
  if (ret != 0) {
    close(kv->fd);
    kv->fd = -1;
  }
  return ret;
}
