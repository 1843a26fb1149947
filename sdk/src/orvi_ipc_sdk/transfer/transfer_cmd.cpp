/*
 * Assembles channel-0 command frames from reads of any size, and must be reset before first use.
 * The caller loops: want gives a place and a length, the caller reads at most that many bytes
 * there, and got reports the count. got fills the header first, parses it, and then either extends
 * need to cover the payload, switches to skip mode for an oversized payload, or reports the frame.
 * After a frame, the caller must call next before the next want.
 */
#include "orvi_ipc_sdk/transfer/transfer_cmd.h"

#include <cstring>

void transfer_cmd_reader_reset(TransferCmdReader* reader) {
  memset(reader, 0, sizeof(*reader));
  reader->need = TRANSFER_CMD_HEADER_LEN;
}

uint8_t* transfer_cmd_reader_want(TransferCmdReader* reader, uint32_t* len) {
  // While dropping, reads go into scratch at most one buffer at a time: a 300-byte payload above
  // the 236-byte maximum is taken as 256 bytes and then 44 bytes.
  if (reader->skip > 0) {
    *len = reader->skip < sizeof(reader->scratch) ? reader->skip : static_cast<uint32_t>(sizeof(reader->scratch));
    return reader->scratch;
  }
  *len = reader->need - reader->have;
  return reader->buf + reader->have;
}

int transfer_cmd_reader_got(TransferCmdReader* reader, uint32_t n) {
  if (reader->skip > 0) {
    // The want never asks for more than skip; a larger count is a broken
    // link and is held to what was asked for.
    reader->skip -= n < reader->skip ? n : reader->skip;
    if (reader->skip > 0) return TRANSFER_CMD_MORE;
    transfer_cmd_reader_next(reader);
    return TRANSFER_CMD_DROPPED;
  }
  uint32_t missing = reader->need - reader->have;
  reader->have += n < missing ? n : missing;
  if (reader->have < reader->need) return TRANSFER_CMD_MORE;
  if (reader->need == TRANSFER_CMD_HEADER_LEN) {
    transfer_parse_cmd_header(reader->buf, reader->have, &reader->header);
    uint32_t payload_len = reader->header.payload_len;
    if (payload_len > TRANSFER_CMD_PAYLOAD_LIMIT) return TRANSFER_CMD_TOO_LONG;
    if (payload_len > TRANSFER_CMD_PAYLOAD_MAX) {
      reader->skip = payload_len;
      reader->have = 0;
      return TRANSFER_CMD_MORE;
    }
    reader->need = TRANSFER_CMD_HEADER_LEN + payload_len;
    // A zero-length payload completes the frame with the header alone.
    if (reader->have < reader->need) return TRANSFER_CMD_MORE;
  }
  return TRANSFER_CMD_FRAME;
}

const uint8_t* transfer_cmd_reader_payload(const TransferCmdReader* reader) {
  return reader->buf + TRANSFER_CMD_HEADER_LEN;
}

void transfer_cmd_reader_next(TransferCmdReader* reader) {
  memset(reader->buf, 0, sizeof(reader->buf));
  reader->have = 0;
  reader->skip = 0;
  reader->need = TRANSFER_CMD_HEADER_LEN;
}
