// Zero-filled allocation and owned byte strings.
#pragma once

#include <stddef.h>
#include <stdint.h>

// An owned copy: data is followed by a zero; empty is a null pointer and 0.
typedef struct orvi_p2p_buf {
  char* data;
  size_t len;
} orvi_p2p_buf;

void* zmalloc(size_t size);
orvi_p2p_buf orvi_p2p_buf_dup(const void* data, size_t len);
void orvi_p2p_buf_free(orvi_p2p_buf* buf);
