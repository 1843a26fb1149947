// NAL units of an Annex B byte stream.
#include "internal.h"

namespace {
// The next "00 00 01" at or after p, or end.
const uint8_t* FindStartCode(const uint8_t* p, const uint8_t* end) {
  for (; p + 3 <= end; ++p) {
    if (p[0] == 0 && p[1] == 0 && p[2] == 1) return p;
  }
  return end;
}
}  // namespace

void annexb_split(const uint8_t* buf, size_t size, nal_unit_h* handler, void* arg) {
  if (buf == nullptr || size == 0 || handler == nullptr) return;
  const uint8_t* end = buf + size;
  const uint8_t* start = FindStartCode(buf, end);
  if (start == end) {
    // No start code: the whole buffer is one unit.
    handler(buf, size, true, arg);
    return;
  }
  const uint8_t* pending = nullptr;
  size_t pending_size = 0;
  const uint8_t* nal = start + 3;
  while (nal < end) {
    const uint8_t* next = FindStartCode(nal, end);
    const uint8_t* nal_end = next;
    // Zeros before a start code belong to it (four-byte start codes, trailing zeros).
    if (next != end) {
      while (nal_end > nal && nal_end[-1] == 0) --nal_end;
    }
    if (nal_end > nal) {
      if (pending != nullptr) handler(pending, pending_size, false, arg);
      pending = nal;
      pending_size = static_cast<size_t>(nal_end - nal);
    }
    if (next == end) break;
    nal = next + 3;
  }
  if (pending != nullptr) handler(pending, pending_size, true, arg);
}
