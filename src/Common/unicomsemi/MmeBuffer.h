// Bounded message buffer of the PLC management messages: one per request or
// confirmation, over a caller's data area. Bytes are appended at the tail
// (put), inserted before the head (push), taken from the head (pull) or from
// the tail (pop). A buffer that was never initialised is refused.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint32_t kMmeBufferMagic = 0xABCDEFABu;
constexpr size_t kMmeBufferCapacity = 1500;  // every request and confirmation here

enum MmeBufferResult {
  MME_BUFFER_OK = 0,
  MME_BUFFER_INVALID = -1,  // null or uninitialised buffer, null data
  MME_BUFFER_FULL = -2,     // the bytes do not fit into the area
};

struct MmeBuffer {
  uint32_t magic;
  uint16_t type;  // MMTYPE of the message
  uint8_t* data;
  size_t capacity;
  size_t head;  // first byte held
  size_t tail;  // one past the last byte held
  size_t end;   // one past the area (= capacity)
};

int MmeBufferInit(MmeBuffer* buffer, uint16_t type, uint8_t* area, size_t capacity);
// Appends; when the tail would pass the end the held bytes move to the start first.
int MmeBufferPut(MmeBuffer* buffer, const void* data, size_t length, size_t* count);
// Inserts before the head; the held bytes move back when the head has no room.
int MmeBufferPush(MmeBuffer* buffer, const void* data, size_t length, size_t* count);
// Takes up to length bytes from the head (data may be null to skip them);
// count gets the number taken, fewer when fewer remain.
int mme_pull(MmeBuffer* buffer, void* data, size_t length, size_t* count);
// Takes up to length bytes from the tail; they keep their order in data.
int MmeBufferPop(MmeBuffer* buffer, void* data, size_t length, size_t* count);

// Bytes held, and where they start (null for an invalid buffer).
size_t MmeBufferLength(const MmeBuffer* buffer);
const uint8_t* MmeBufferBytes(const MmeBuffer* buffer);
// Drops every held byte.
int MmeBufferClear(MmeBuffer* buffer);
