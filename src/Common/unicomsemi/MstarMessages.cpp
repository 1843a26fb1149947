// Payloads of the second PLC family's vendor management messages.
#include "MstarMessages.h"

#include <cstring>

#include "MmeFrame.h"

int MstarBuildFileAccess(const MstarFileAccessFields& fields, uint8_t payload[kMstarFileAccessPayload]) {
  size_t name_length = strnlen(fields.name, sizeof(fields.name));
  if (name_length > kMstarNameField || fields.length > kMstarFileChunk) return -1;
  if (fields.length > 0 && fields.data == nullptr) return -1;
  memset(payload, 0, kMstarFileAccessPayload);
  payload[0] = fields.operation;
  payload[1] = fields.flags;
  memcpy(payload + 2, fields.name, name_length);
  MmePutLe16(payload + 34, fields.total);
  MmePutLe16(payload + 36, fields.index);
  MmePutLe32(payload + 38, fields.offset);
  MmePutLe32(payload + 42, fields.checksum);
  MmePutLe16(payload + 46, fields.length);
  if (fields.length > 0) memcpy(payload + 48, fields.data, fields.length);
  return 0;
}

int MstarParseFileAccessHead(const uint8_t* head, size_t length, MstarFileAccessHead* out) {
  if (head == nullptr || out == nullptr || length < kMstarFileAccessHead) return -1;
  memset(out, 0, sizeof(*out));
  out->status = head[0];
  out->operation = head[1];
  out->flags = head[2];
  memcpy(out->name, head + 3, kMstarNameField);
  out->total = MmeGetLe16(head + 35);
  out->index = MmeGetLe16(head + 37);
  out->offset = MmeGetLe32(head + 39);
  out->length = MmeGetLe16(head + 43);
  return 0;
}

void MstarBuildFileAccessHead(const MstarFileAccessHead& head, uint8_t out[kMstarFileAccessHead]) {
  memset(out, 0, kMstarFileAccessHead);
  out[0] = head.status;
  out[1] = head.operation;
  out[2] = head.flags;
  memcpy(out + 3, head.name, strnlen(head.name, kMstarNameField));
  MmePutLe16(out + 35, head.total);
  MmePutLe16(out + 37, head.index);
  MmePutLe32(out + 39, head.offset);
  MmePutLe16(out + 43, head.length);
}
