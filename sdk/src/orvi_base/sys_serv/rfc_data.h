// Reference-counted data: one payload shared by several messages, freed when
// the last reference is dropped.
#pragma once

#include <cstddef>
#include <cstdint>

#include "orvi_adapter/system/uni_mutex.h"

struct RefCountedData {
  MutexHandle mutex;
  uint8_t copied;   // the data follows the record in the same allocation
  uint32_t ref;
  size_t len;
  void* data;
};

// With copy 1 the data is copied behind the record; otherwise the record takes
// ownership of the caller's Malloc'd data. Null for null data, length 0, out of
// memory or a mutex failure.
RefCountedData* cr_rfc_data(void* data, size_t len, int copy, uint32_t init_ref);
int rfc_data_add_ref(RefCountedData* rfc);
// Drops one reference; the last one frees the record (and owned data).
int rfc_data_release(RefCountedData* rfc);
// Frees at once, whatever the count.
int rfc_data_destroy(RefCountedData* rfc);
