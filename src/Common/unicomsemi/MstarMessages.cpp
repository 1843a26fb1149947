// Payloads of the second PLC family's vendor management messages.
#include "MstarMessages.h"

#include <cstring>

#include "MmeFrame.h"

// Lays the fields out at fixed offsets of the 1072-byte request: operation 0, flags 1, name 2,
// total 34, index 36, offset 38, checksum 42, length 46, and data from 48 (48 + 1024 = 1072).
int MstarBuildFileAccess(const MstarFileAccessFields& fields, uint8_t payload[kMstarFileAccessPayload]) {
  size_t name_length = strnlen(fields.name, sizeof(fields.name));
  // strnlen is bounded by the 33-byte array, so a name with no terminator counts as 33 and is
  // refused; a 32-byte name fills its field with no terminating zero.
  if (name_length > kMstarNameField || fields.length > kMstarFileChunk) return -1;
  if (fields.length > 0 && fields.data == nullptr) return -1;
  // Zeroing first pads the name and leaves the data area zero past length.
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
  // Clearing out first keeps name[32] a terminator, since only 32 bytes are copied into the
  // 33-byte array.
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

// Mirrors the parser at the same offsets, with the name zero-padded.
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

namespace {
// 3 head bytes, 64 text bytes and the upgradable byte: 68.
constexpr size_t kVersionAnswer = 3 + kMstarVersionText + 1;

// Zeroes the whole payload array, not only length bytes, so reserved bytes such as the write
// module's byte 1 go out as zero.
void Start(MstarRequest* request, uint16_t mmtype, size_t length) {
  request->mmtype = mmtype;
  request->length = length;
  memset(request->payload, 0, sizeof(request->payload));
}
}  // namespace

int MstarBuildSoftwareVersion(MstarRequest* request) {
  if (request == nullptr) return -1;
  Start(request, kMstarSoftwareVersionRequest, 0);
  return 0;
}

int MstarBuildResetDevice(MstarRequest* request) {
  if (request == nullptr) return -1;
  Start(request, kMstarResetDeviceRequest, 0);
  return 0;
}

int MstarBuildNetworkInfo(MstarRequest* request) {
  if (request == nullptr) return -1;
  Start(request, kMstarNetworkInfoRequest, 0);
  return 0;
}

int MstarBuildWriteModule(uint8_t module, uint32_t offset, const uint8_t* data, size_t length, MstarRequest* request) {
  // At most kMstarModuleDataMax (1480), so the 12-byte head plus data fills at most the 1492-byte
  // payload and the length cast below keeps every bit.
  if (request == nullptr || data == nullptr || length < 4 || length > kMstarModuleDataMax) return -1;
  // A negative checksum is taken as failure and no request is built.
  int64_t checksum = FragmentChecksum(data, length, 0);
  if (checksum < 0) return -1;
  Start(request, kMstarWriteModuleRequest, kMstarModuleHead + length);
  request->payload[0] = module;
  MmePutLe16(request->payload + 2, static_cast<uint16_t>(length));
  MmePutLe32(request->payload + 4, offset);
  MmePutLe32(request->payload + 8, static_cast<uint32_t>(checksum));
  memcpy(request->payload + kMstarModuleHead, data, length);
  return 0;
}

int MstarBuildReadModule(uint8_t module, uint32_t offset, uint16_t length, MstarRequest* request) {
  // Length 0 is accepted; the request is always 8 bytes.
  if (request == nullptr || length > kMstarModuleDataMax) return -1;
  Start(request, kMstarReadModuleRequest, 8);
  request->payload[0] = module;
  MmePutLe16(request->payload + 2, length);
  MmePutLe32(request->payload + 4, offset);
  return 0;
}

int MstarBuildLinkStatistics(uint8_t control, uint8_t direction, uint8_t link_id, const uint8_t peer[6],
                             MstarRequest* request) {
  if (request == nullptr || peer == nullptr) return -1;
  Start(request, kMstarLinkStatisticsRequest, 9);
  request->payload[0] = control;
  request->payload[1] = direction;
  request->payload[2] = link_id;
  memcpy(request->payload + 3, peer, 6);
  return 0;
}

int MstarBuildSniffer(uint8_t control, MstarRequest* request) {
  if (request == nullptr) return -1;
  Start(request, kMstarSnifferRequest, 1);
  request->payload[0] = control;
  return 0;
}

int MstarBuildCheckPoints(uint16_t session, uint8_t clear, MstarRequest* request) {
  if (request == nullptr) return -1;
  Start(request, kMstarCheckPointsRequest, 3);
  MmePutLe16(request->payload, session);
  request->payload[2] = clear;
  return 0;
}

int MstarBuildOpaqueRequest(uint16_t mmtype, const uint8_t* data, size_t length, MstarRequest* request) {
  static const uint16_t kOpaque[] = {0xA100, 0xA104, 0xA108, 0xA10C, 0xA410};
  bool known = false;
  // Compares every entry without stopping early; known ends true when any entry matches.
  for (uint16_t type : kOpaque) known = known || type == mmtype;
  if (!known || request == nullptr || length > kMstarRequestMax || (length > 0 && data == nullptr)) return -1;
  Start(request, mmtype, length);
  if (length > 0) memcpy(request->payload, data, length);
  return 0;
}

int MstarParseSoftwareVersion(const uint8_t* payload, size_t length, MstarSoftwareVersion* out) {
  if (payload == nullptr || out == nullptr || length < 3) return -1;
  // The announced text length is capped at 64: 200 becomes 64, and then 67 payload bytes are
  // required.
  size_t text = payload[2] > kMstarVersionText ? kMstarVersionText : payload[2];
  if (length < 3 + text) return -1;
  memset(out, 0, sizeof(*out));
  out->status = payload[0];
  out->device_id = payload[1];
  memcpy(out->version, payload + 3, text);
  // Ends the text at its first zero byte; out was cleared, so version[64] is a terminator too.
  out->version[strnlen(out->version, text)] = '\0';
  // A shorter answer leaves upgradable 0 from the memset.
  if (length >= kVersionAnswer) out->upgradable = payload[3 + kMstarVersionText];
  return 0;
}

size_t MstarBuildSoftwareVersionAnswer(const MstarSoftwareVersion& version, uint8_t* out, size_t size) {
  // Always writes 68 bytes whatever the text length; 0 means out is null or smaller than that.
  if (out == nullptr || size < kVersionAnswer) return 0;
  memset(out, 0, kVersionAnswer);
  size_t text = strnlen(version.version, kMstarVersionText);
  out[0] = version.status;
  out[1] = version.device_id;
  out[2] = static_cast<uint8_t>(text);
  memcpy(out + 3, version.version, text);
  out[3 + kMstarVersionText] = version.upgradable;
  return kVersionAnswer;
}
