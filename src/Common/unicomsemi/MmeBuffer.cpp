// Bounded message buffer of the PLC management messages.
#include "MmeBuffer.h"

#include <cstring>

namespace {
bool Valid(const MmeBuffer* buffer) {
  // The magic value rejects a buffer that was never passed to MmeBufferInit. The index checks keep
  // the rule head <= tail <= end == capacity that every function relies on.
  return buffer != nullptr && buffer->magic == kMmeBufferMagic && buffer->data != nullptr &&
         buffer->head <= buffer->tail && buffer->tail <= buffer->end && buffer->end == buffer->capacity;
}

void SetCount(size_t* count, size_t value) {
  if (count != nullptr) *count = value;
}
}  // namespace

int MmeBufferInit(MmeBuffer* buffer, uint16_t type, uint8_t* area, size_t capacity) {
  if (buffer == nullptr || area == nullptr || capacity == 0) return MME_BUFFER_INVALID;
  buffer->magic = kMmeBufferMagic;
  buffer->type = type;
  buffer->data = area;
  buffer->capacity = capacity;
  buffer->head = 0;
  buffer->tail = 0;
  buffer->end = capacity;
  return MME_BUFFER_OK;
}

int MmeBufferPut(MmeBuffer* buffer, const void* data, size_t length, size_t* count) {
  // The count is zeroed first, so every refusal reports 0 bytes.
  SetCount(count, 0);
  if (!Valid(buffer) || (data == nullptr && length > 0)) return MME_BUFFER_INVALID;
  size_t held = buffer->tail - buffer->head;
  // The room counted is free space at both ends together. Whether the bytes fit contiguously is
  // settled just below.
  if (length > buffer->capacity - held) return MME_BUFFER_FULL;
  // Compaction example: capacity 10, head 6, tail 9, putting 3 bytes. Since 3 > 1, the 3 held
  // bytes move to 0..2, and the new bytes then fill 3..5, leaving tail at 6.
  if (length > buffer->end - buffer->tail) {
    memmove(buffer->data, buffer->data + buffer->head, held);
    buffer->head = 0;
    buffer->tail = held;
  }
  if (length > 0) memcpy(buffer->data + buffer->tail, data, length);
  buffer->tail += length;
  SetCount(count, length);
  return MME_BUFFER_OK;
}

int MmeBufferPush(MmeBuffer* buffer, const void* data, size_t length, size_t* count) {
  SetCount(count, 0);
  if (!Valid(buffer) || (data == nullptr && length > 0)) return MME_BUFFER_INVALID;
  size_t held = buffer->tail - buffer->head;
  if (length > buffer->capacity - held) return MME_BUFFER_FULL;
  if (length > buffer->head) {
    // The source and destination ranges can overlap, hence memmove. Example: head 2, tail 5,
    // pushing 5 bytes moves the 3 held bytes to 5..7, then the head drops to 0. Since length +
    // held <= capacity, the new tail stays inside the area.
    memmove(buffer->data + length, buffer->data + buffer->head, held);
    buffer->head = length;
    buffer->tail = length + held;
  }
  buffer->head -= length;
  if (length > 0) memcpy(buffer->data + buffer->head, data, length);
  SetCount(count, length);
  return MME_BUFFER_OK;
}

int mme_pull(MmeBuffer* buffer, void* data, size_t length, size_t* count) {
  SetCount(count, 0);
  if (!Valid(buffer)) return MME_BUFFER_INVALID;
  // Asking for more than is held is no error; only the held bytes are taken.
  size_t take = buffer->tail - buffer->head;
  if (take > length) take = length;
  if (data != nullptr && take > 0) memcpy(data, buffer->data + buffer->head, take);
  buffer->head += take;
  SetCount(count, take);
  return MME_BUFFER_OK;
}

int MmeBufferPop(MmeBuffer* buffer, void* data, size_t length, size_t* count) {
  SetCount(count, 0);
  if (!Valid(buffer)) return MME_BUFFER_INVALID;
  size_t take = buffer->tail - buffer->head;
  if (take > length) take = length;
  // The tail moves back before the copy, so data gets the last bytes in their stored order.
  buffer->tail -= take;
  if (data != nullptr && take > 0) memcpy(data, buffer->data + buffer->tail, take);
  SetCount(count, take);
  return MME_BUFFER_OK;
}

size_t MmeBufferLength(const MmeBuffer* buffer) { return Valid(buffer) ? buffer->tail - buffer->head : 0; }

const uint8_t* MmeBufferBytes(const MmeBuffer* buffer) { return Valid(buffer) ? buffer->data + buffer->head : nullptr; }

int MmeBufferClear(MmeBuffer* buffer) {
  if (!Valid(buffer)) return MME_BUFFER_INVALID;
  // Only the indices are reset; the bytes in the area are left as they were.
  buffer->head = 0;
  buffer->tail = 0;
  return MME_BUFFER_OK;
}
