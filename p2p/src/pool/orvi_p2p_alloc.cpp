// Allocation utilities of the P2P library.
#include "pool/orvi_p2p_alloc.h"

#include <cstdlib>
#include <cstring>

// Returns zero-filled memory for one object of the given size, by calloc with a count of 1.
void* zmalloc(size_t size) { return calloc(1, size); }

orvi_p2p_buf orvi_p2p_buf_dup(const void* data, size_t len) {
  orvi_p2p_buf out = {nullptr, 0};
  // An empty or null source, or a failed malloc, yields {nullptr, 0}; otherwise one extra byte
  // holds the terminating zero, so 3 bytes allocate 4.
  if (len == 0 || data == nullptr) return out;
  out.data = static_cast<char*>(malloc(len + 1));
  if (out.data == nullptr) return out;
  memcpy(out.data, data, len);
  out.data[len] = '\0';
  out.len = len;
  return out;
}

void orvi_p2p_buf_free(orvi_p2p_buf* buf) {
  if (buf == nullptr) return;
  // Frees only when len is nonzero.
  if (buf->len != 0) free(buf->data);
  buf->data = nullptr;
  buf->len = 0;
}
