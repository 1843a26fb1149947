// The key-value engine beneath the kvs_ calls: one database file in the SDK's
// storage path, a fixed header of 512 records and a data area of value slots,
// each value AES-128-ECB encrypted under the database key with a CRC-32.
// Every change is preceded by a byte copy of the database to the backup file,
// so a change cut short at any point leaves the old or the new value readable:
// a database that fails its checks at start is restored from the backup.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#define SIMPLEKV_DB_NAME "orvi_user.db"
#define SIMPLEKV_BAK_NAME "orvi_user.db_bak"
#define SIMPLEKV_KEY_NAME "orvi_enckey.db"
#define SIMPLEKV_PATH_MAX 114
#define SIMPLEKV_KEY_LEN_MAX 32
#define SIMPLEKV_ENC_KEY_LEN 16
// The stored (encrypted) length is kept in 16 bits.
#define SIMPLEKV_VALUE_MAX 65519u

// 0; -ENOEXEC for a key that is not 16 bytes; -1 for a path that is too long.
int simplekv_init(const char* path, const uint8_t* key, uint32_t key_len);
// Closes the file and frees the engine.
int simplekv_deinit(void);
// 0 and a Malloc'd plain value (zero-terminated behind its length); -ESRCH no
// such key; -ENOENT no engine or a key longer than 32 characters; -EIO short
// read; -ENXIO CRC mismatch; -EBADMSG a value that does not decrypt.
int simplekv_read(const char* key, uint8_t** value, uint32_t* len);
// The index-th record whose key begins with the prefix (without regard to
// case; index 0 and 1 both give the first); the index grows by 1 on success.
int simplekv_fuzz_read(const char* prefix, uint32_t* index, uint8_t** value, uint32_t* len);
// 0; -1 null arguments; -ENOENT a key of 1000 characters or more; -2 a key
// longer than 32; -EFBIG a value above 65519 bytes; -100 no space; -ESRCH no
// engine; else the failing step's error (the old value stays).
int simplekv_write(const char* key, const uint8_t* value, uint32_t len);
// 0 also when nothing matches.
int simplekv_delete(const char* key);
int simplekv_fuzz_delete(const char* prefix);
int simplekv_format(void);
// Closes the database and removes the backup and database files.
int simplekv_factory(void);
void simplekv_show_status(void);

// Every write of the engine goes through this function (pwrite by default),
// so tests can cut a change short at any byte.
typedef ssize_t (*SimplekvPwriteFn)(int fd, const void* buf, size_t len, off_t off);
void simplekv_set_pwrite_fn(SimplekvPwriteFn fn);
