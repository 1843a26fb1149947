// The PLC management-message exchange on a raw Ethernet socket (AF_PACKET,
// ethertype 0x88E1): send a request, split into fragments when it is long,
// then wait for the confirmation and reassemble it. Used by the PLC modem
// requests; nothing here retries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "MmeBuffer.h"
#include "MmeFrame.h"

// Modes 1 and 3 only send; 0 and 2 wait for the confirmation.
enum MmeSendMode { kMmeSendWait = 0, kMmeSendOnly = 1, kMmeSendWaitAlt = 2, kMmeSendOnlyAlt = 3 };

enum MmeSendResult {
  MME_SEND_OK = 0,
  MME_SEND_ERROR = -1,     // bad argument, socket, interface or bind failure
  MME_SEND_SHORT = -2,     // a fragment could not be written whole
  MME_SEND_TIMEOUT = -3,   // no complete confirmation before the deadline
  MME_SEND_OVERFLOW = -4,  // the confirmation does not fit its buffer
};

// Vendor OUI families of the last confirmation: 1 for 00 13 D7, 4 for 00 B0 52, 3 other.
enum MmeOuiFamily { kMmeFamilyNone = 0, kMmeFamily13D7 = 1, kMmeFamilyOther = 3, kMmeFamilyB052 = 4 };

// request->type is the MMTYPE. On success the confirmation (type + 1) holds the
// reassembled payload and peer is replaced by the responder's MAC. with_fmi
// selects MMV 1 (fragment information) or 0; oui_select kMmeOuiDefault or kMmeOuiSecond.
int mme_send(MmeBuffer* request, int mode, const char* ifname, uint8_t peer[6], MmeBuffer* confirmation, int with_fmi,
             int oui_select);

// The reassembly of one confirmation from its fragments: they are taken in
// order, each with the count of the first.
struct MmeReassembly {
  uint8_t next_fragment;
  uint8_t fragment_count;
};
// One received frame of the confirmation's type: 1 when the confirmation is
// complete, 0 when the frame was taken or skipped and more are needed,
// MME_SEND_OVERFLOW when it does not fit the confirmation's buffer.
int MmeTakeFragment(MmeReassembly* reassembly, const MmeFrameInfo& info, MmeBuffer* confirmation);

// Confirmations of every device that answered within the time-out.
struct MmeResponse {
  uint8_t mac[6];
  MmeBuffer buffer;
  uint8_t area[kMmeBufferCapacity];
  uint8_t next_fragment;
  uint8_t fragment_count;
  bool complete;
  MmeResponse* next;
};
// 0 when at least one device answered completely (only complete answers are
// kept in the list), else non-zero; the list is released with MmeResponseListFree.
int mme_send_with_multi_response(MmeBuffer* request, const char* ifname, const uint8_t peer[6], int with_fmi,
                                 int oui_select, MmeResponse** list);
void MmeResponseListFree(MmeResponse* list);
// One received frame of the confirmation type into the answers kept per
// device (a device's first frame must be its fragment 0).
void MmeResponseListTake(MmeResponse** list, uint16_t type, const MmeFrameInfo& info);
// Drops the answers that are not complete.
void MmeResponseListKeepComplete(MmeResponse** list);
size_t MmeResponseListCount(const MmeResponse* list);

// The OUI family of the last vendor confirmation received.
int MmeLastOuiFamily();
// Time the exchange waits for the confirmation of a request type, in ms.
long MmeResponseTimeoutMs(uint16_t request_type);
// Tests of whole modem conversations: one deadline for every type (0: the real ones).
void MmeSetResponseTimeoutForTest(long ms);
// The monotonic clock of the exchange deadlines, in ms. 64 bits wide: after
// 24.8 days of uptime the count no longer fits a 32-bit long.
int64_t MmeClockMs();
// Tests of long uptimes: moves that clock forward by ms (0: the real one).
void MmeSetClockOffsetForTest(int64_t ms);
