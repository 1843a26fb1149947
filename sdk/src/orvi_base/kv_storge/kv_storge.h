// The cloud SDK's persistent key-value store: device identity, activation
// data, schema, timers and settings of the cloud link, kept encrypted in the
// storage path handed over at start. A thin locked layer over the engine in
// file/simplekv.h that maps its results to the SDK's codes.
#pragma once

#include <cstdint>

// Opens the store in the storage path (path + file name, the path at most 114
// characters) with the 16-byte fallback key. The engine's result.
int kvs_init(const char* path, const uint8_t* key, uint32_t key_len);
int kvs_uninit(void);
// 0 and a Malloc'd value (free with kvs_free_data); -901 when the key is
// absent; -1 for any other failure.
int kvs_read(const char* key, uint8_t** value, uint32_t* len);
// The index-th value whose key begins with the prefix (without regard to
// case; index 0 and 1 both give the first); the index grows by 1 on success.
// -901 after the last.
int kvs_fuzz_read(const char* prefix, uint32_t* index, uint8_t** value, uint32_t* len);
// -ENOENT for null.
int kvs_free_data(uint8_t* data);
// An identical stored value is not written again. 0 or the engine's code.
int kvs_write(const char* key, const uint8_t* value, uint32_t len);
// 0 also when the key is absent.
int kvs_delete(const char* key);
int kvs_fuzz_delete(const char* prefix);
int kvs_format(void);
// Closes the store and removes its database and backup files, under the
// layer's lock: a write that comes later (from any thread) fails instead of
// making the files again. 0, or -1 when the store was not open or a file
// could not be removed.
int kvs_factory(void);
