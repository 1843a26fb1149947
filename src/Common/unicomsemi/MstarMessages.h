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
//
// Requests the modems understand that the device does not send (kept for the
// maintenance tools), in the common HomePlug AV vendor layouts:
// Software version (0xA000, empty request); confirmation: status (1), device
//   id (1), version length (1), version text (64, zero-padded), upgradable (1).
// Reset device (0xA01C) and network info (0xA038): empty requests.
// Write module (0xA020): module id (1), reserved (1), length (2), offset (4),
//   checksum (4, FragmentChecksum of the data), data.
// Read module (0xA024): module id (1), reserved (1), length (2), offset (4).
// Link statistics (0xA030): control (1), direction (1), link id (1), peer MAC (6).
// Sniffer (0xA034): control (1).
// Check points (0xA040): session id (2), clear flag (1).
// 0xA100, 0xA104, 0xA108, 0xA10C and 0xA410 carry a payload the caller gives whole.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr uint16_t kMstarDeviceInfoRequest = 0xA0FC;
constexpr uint16_t kMstarProductCommandRequest = 0xA4F0;
constexpr uint16_t kMstarResetRequest = 0xA008;
constexpr uint16_t kMstarFileAccessRequest = 0xA4FC;

constexpr uint16_t kMstarSoftwareVersionRequest = 0xA000;
constexpr uint16_t kMstarResetDeviceRequest = 0xA01C;
constexpr uint16_t kMstarWriteModuleRequest = 0xA020;
constexpr uint16_t kMstarReadModuleRequest = 0xA024;
constexpr uint16_t kMstarLinkStatisticsRequest = 0xA030;
constexpr uint16_t kMstarSnifferRequest = 0xA034;
constexpr uint16_t kMstarNetworkInfoRequest = 0xA038;
constexpr uint16_t kMstarCheckPointsRequest = 0xA040;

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

// One request's type and payload, ready for MmeBuildFrame or an exchange.
constexpr size_t kMstarRequestMax = 1492;
struct MstarRequest {
  uint16_t mmtype;
  size_t length;
  uint8_t payload[kMstarRequestMax];
};

constexpr size_t kMstarVersionText = 64;
constexpr size_t kMstarModuleHead = 12;
constexpr size_t kMstarModuleDataMax = kMstarRequestMax - kMstarModuleHead;

struct MstarSoftwareVersion {
  uint8_t status;
  uint8_t device_id;
  char version[kMstarVersionText + 1];
  uint8_t upgradable;
};

// Builders: 0, or -1 for a value that does not fit the message.
int MstarBuildSoftwareVersion(MstarRequest* request);
int MstarBuildResetDevice(MstarRequest* request);
int MstarBuildNetworkInfo(MstarRequest* request);
// Data of 4 bytes or more (the checksum counts whole words), at most kMstarModuleDataMax.
int MstarBuildWriteModule(uint8_t module, uint32_t offset, const uint8_t* data, size_t length, MstarRequest* request);
int MstarBuildReadModule(uint8_t module, uint32_t offset, uint16_t length, MstarRequest* request);
int MstarBuildLinkStatistics(uint8_t control, uint8_t direction, uint8_t link_id, const uint8_t peer[6],
                             MstarRequest* request);
int MstarBuildSniffer(uint8_t control, MstarRequest* request);
int MstarBuildCheckPoints(uint16_t session, uint8_t clear, MstarRequest* request);
// 0xA100, 0xA104, 0xA108, 0xA10C or 0xA410 with the caller's payload; other types are refused.
int MstarBuildOpaqueRequest(uint16_t mmtype, const uint8_t* data, size_t length, MstarRequest* request);

// Reads a software-version confirmation; 0, or -1 when it is too short. A
// version length above 64 is cut to 64.
int MstarParseSoftwareVersion(const uint8_t* payload, size_t length, MstarSoftwareVersion* out);
// Builds that confirmation (the tests' modem uses it).
size_t MstarBuildSoftwareVersionAnswer(const MstarSoftwareVersion& version, uint8_t* out, size_t size);
