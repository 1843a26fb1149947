// Assembly of the command frames that the app sends on channel 0 of a
// session. Reads arrive in any pieces; the reader says how many bytes to ask
// for next and where to put them, and what the bytes received make up.
// A frame fits a 256-byte buffer (20-byte header, 236 payload bytes). A
// longer payload is read and dropped so that the next header is found where
// it starts; one above 64 KiB cannot be a command and ends the session.
#pragma once

#include <cstdint>

#include "orvi_ipc_sdk/transfer/transfer_wire.h"

#define TRANSFER_CMD_PAYLOAD_LIMIT 65536u

struct TransferCmdReader {
  uint8_t buf[TRANSFER_CMD_BUFFER_LEN];
  uint8_t scratch[TRANSFER_CMD_BUFFER_LEN];  // bytes of a dropped payload
  uint32_t have;                             // bytes of the frame in buf
  uint32_t need;                             // header, then header + payload
  uint32_t skip;                             // payload bytes still to drop
  TransferCmdHeader header;
};

// What the bytes received so far make up.
enum {
  TRANSFER_CMD_MORE = 0,      // the frame is not complete yet
  TRANSFER_CMD_FRAME = 1,     // header and payload are in buf
  TRANSFER_CMD_DROPPED = 2,   // a too long payload has been read and dropped
  TRANSFER_CMD_TOO_LONG = 3,  // a payload above 64 KiB: the session ends
};

void transfer_cmd_reader_reset(TransferCmdReader* reader);
// Where the next read goes and how many bytes it may bring (never above what
// the current frame still misses).
uint8_t* transfer_cmd_reader_want(TransferCmdReader* reader, uint32_t* len);
// n bytes were read into the place the last want gave. A header with a wrong
// mark is still taken (its frame is carried out); the caller logs it.
int transfer_cmd_reader_got(TransferCmdReader* reader, uint32_t n);
// After TRANSFER_CMD_FRAME: the payload (header.payload_len bytes).
const uint8_t* transfer_cmd_reader_payload(const TransferCmdReader* reader);
// After a frame: the buffer is cleared and the next header is awaited.
void transfer_cmd_reader_next(TransferCmdReader* reader);
