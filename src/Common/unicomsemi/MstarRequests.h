// Requests to the second PLC modem family over management messages: the file
// access exchange that reads and writes files on the modem, device
// information, the product command and the reset. All go out with fragment
// information (MMV 1) and the OUI 00 B0 52. Results: 0, or non-zero on failure.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "MmeBuffer.h"
#include "MstarMessages.h"

// Largest file moved in either direction (the modems' files are a few KB).
constexpr size_t kMstarFileMax = 256 * 1024;

struct MstarFileAccessCommand {
  uint8_t operation;                    // kMstarFileSend, kMstarFileRead or kMstarFileReadToFile
  uint8_t flags;                        // kMstarFlagNoChecksum: no checksum on uploads
  char parameter[kMstarNameField + 1];  // the modem-side file name
  char file_name[128];                  // local device path (operations 0 and 7)
  std::string reply;                    // operation 1: the file read from the modem
};

// Moves a whole file; 0 or -1.
int libmstar_vs_file_access_req(const char* ifname, uint8_t mac[6], MstarFileAccessCommand* command);
// One fragment: sends the request and pulls the confirmation's head and data.
// Reads a file-access confirmation: its head, then the head's length of
// data. -1 when the confirmation is shorter than either.
int MstarReadFileAccessConfirmation(MmeBuffer* confirmation, MstarFileAccessHead* head, std::string* data);
int libmstar_vs_file_access_send_req(const char* ifname, uint8_t mac[6], const MstarFileAccessFields& fields,
                                     MstarFileAccessHead* head, std::string* data);

struct MstarDeviceInfo {
  uint8_t mac[6];
  uint8_t role;
};
// Device information of the modem at mac (replaced by the responder's address).
int MstarGetDeviceInfo(const char* ifname, uint8_t mac[6], MstarDeviceInfo* info);
// Product command code with its data (at most 150 bytes); 0 when the modem
// confirmed with status 0, and the status through status (may be null).
int MstarProductCommand(const char* ifname, uint8_t mac[6], uint16_t code, const uint8_t* data, size_t length,
                        int* status);
// Reset; with wait 0 the request is only sent.
int MstarReset(const char* ifname, uint8_t mac[6], int wait);
