// Payloads of the vendor management messages that the second PLC modem family
// answers, built and parsed in one place (multi-byte fields little-endian).
//
// File access request (0xA4FC, 1072 bytes): operation (1), flags (1),
//   modem-side name or parameter (32, zero-padded), total fragments (2),
//   fragment index (2), byte offset (4, index x 1024), checksum (4),
//   data length (2), data (1024).
// File access confirmation (0xA4FD): a 45-byte head - status (1),
//   operation (1), flags (1), name (32), total fragments (2), fragment
//   index (2), byte offset (4), data length (2) - then the data bytes.
// Device information (0xA0FC, empty request); confirmation: firmware build (7),
//   chip kind (1), role (1), MAC (6), device id (16).
// Product command (0xA4F0, 152 bytes): command code (2), then its data;
//   confirmation (153 bytes): status (1, 0 = done), then the command's answer.
// Reset (0xA008, empty request); confirmation: status (1).
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint16_t kMstarDeviceInfoRequest = 0xA0FC;
constexpr uint16_t kMstarProductCommandRequest = 0xA4F0;
constexpr uint16_t kMstarResetRequest = 0xA008;
constexpr uint16_t kMstarFileAccessRequest = 0xA4FC;

constexpr size_t kMstarFileAccessPayload = 1072;
constexpr size_t kMstarFileChunk = 1024;
constexpr size_t kMstarFileAccessHead = 45;
constexpr size_t kMstarNameField = 32;
constexpr size_t kMstarProductCommandPayload = 152;
constexpr size_t kMstarProductCommandAnswer = 153;
constexpr size_t kMstarDeviceInfoAnswer = 31;
constexpr size_t kMstarDeviceInfoMacOffset = 9;

enum MstarFileOperation { kMstarFileSend = 0, kMstarFileRead = 1, kMstarFileReadToFile = 7 };
constexpr uint8_t kMstarFlagNoChecksum = 2;

struct MstarFileAccessFields {
  uint8_t operation;
  uint8_t flags;
  char name[kMstarNameField + 1];
  uint16_t total;
  uint16_t index;
  uint32_t offset;
  uint32_t checksum;
  uint16_t length;  // at most 1024
  const uint8_t* data;
};

struct MstarFileAccessHead {
  uint8_t status;
  uint8_t operation;
  uint8_t flags;
  char name[kMstarNameField + 1];
  uint16_t total;
  uint16_t index;
  uint32_t offset;
  uint16_t length;
};

// 0, or -1 for a name longer than 32 bytes or more than 1024 data bytes.
int MstarBuildFileAccess(const MstarFileAccessFields& fields, uint8_t payload[kMstarFileAccessPayload]);
// Reads the 45-byte head; 0, or -1 for a short head.
int MstarParseFileAccessHead(const uint8_t* head, size_t length, MstarFileAccessHead* out);
// Builds a confirmation head (the fake modem of the tests uses it too).
void MstarBuildFileAccessHead(const MstarFileAccessHead& head, uint8_t out[kMstarFileAccessHead]);
