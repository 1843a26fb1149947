// File access of the key-value engine: whole reads and writes at an offset,
// byte copies between the database and its backup, and the key file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Bytes read (fewer at the end of the file), or a negative errno.
int kv_pread_all(int fd, void* buf, size_t len, off_t off);
// 0, or a negative errno. Goes through the engine's write function.
int kv_pwrite_all(int fd, const void* buf, size_t len, off_t off);
int64_t kv_file_size(int fd);
// Makes dst a byte copy of src (1024-byte chunks, then the length), synced.
int kv_copy_fd(int src_fd, int dst_fd);
// Replaces dst's content with the buffer, synced.
int kv_write_image(int dst_fd, const uint8_t* buf, uint32_t len);
// 16 bytes of the key file, undoing the stored byte order: 0 or -1.
int kv_key_file_read(const char* path, uint8_t key[16]);
// Writes the key file through a temporary file and a rename, so it is
// either the old file or the whole new one.
int kv_key_file_write(const char* path, const uint8_t key[16]);
