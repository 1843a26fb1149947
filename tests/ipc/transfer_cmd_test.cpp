// Assembly of the command frames of channel 0 from reads of any size: a
// header in pieces, payloads that fit, one too long for the buffer (read and
// dropped, the next frame found where it starts) and one above 64 KiB.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "orvi_ipc_sdk/transfer/transfer_cmd.h"

namespace {

std::string Le32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

std::string Frame(uint32_t mark, uint32_t request, uint16_t type, uint16_t op, const std::string& payload) {
  return Le32(mark) + Le32(request) + Le32(0) + std::string{static_cast<char>(type), static_cast<char>(type >> 8)} +
         std::string{static_cast<char>(op), static_cast<char>(op >> 8)} +
         Le32(static_cast<uint32_t>(payload.size())) + payload;
}

// Feeds bytes in reads of at most the given sizes (cycled), as the reader
// asks; returns every result other than MORE with the frame's type.
struct Outcome {
  int result;
  uint16_t type;
  uint32_t payload_len;
  std::string payload;
};
std::vector<Outcome> Feed(TransferCmdReader* r, const std::string& bytes, const std::vector<uint32_t>& pieces) {
  std::vector<Outcome> out;
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    uint32_t want = 0;
    uint8_t* into = transfer_cmd_reader_want(r, &want);
    uint32_t n = std::min<uint32_t>({want, pieces[i % pieces.size()], static_cast<uint32_t>(bytes.size() - at)});
    memcpy(into, bytes.data() + at, n);
    at += n;
    int got = transfer_cmd_reader_got(r, n);
    if (got == TRANSFER_CMD_MORE) continue;
    Outcome o{got, r->header.type, r->header.payload_len, {}};
    if (got == TRANSFER_CMD_FRAME) {
      o.payload.assign(reinterpret_cast<const char*>(transfer_cmd_reader_payload(r)), r->header.payload_len);
      transfer_cmd_reader_next(r);
    }
    out.push_back(o);
    if (got == TRANSFER_CMD_TOO_LONG) break;
  }
  return out;
}

TEST(TransferCmdReader, AssemblesFramesFromAnyPieces) {
  std::string words = Le32(7) + Le32(4);
  std::string bytes = Frame(TRANSFER_MARK, 1, 6, 0, words) + Frame(0xDEADBEEF, 2, 9, 0, words) +
                      Frame(TRANSFER_MARK, 3, 10, 0, "") + Frame(TRANSFER_MARK, 4, 2, 0, std::string(236, 'x'));
  struct Case {
    const char* name;
    std::vector<uint32_t> pieces;
  };
  const Case cases[] = {
      {"whole reads", {4096}},
      {"header in three pieces", {7, 6, 7}},
      {"byte by byte", {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TransferCmdReader r;
    transfer_cmd_reader_reset(&r);
    std::vector<Outcome> out = Feed(&r, bytes, c.pieces);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0].result, TRANSFER_CMD_FRAME);
    EXPECT_EQ(out[0].type, 6);
    EXPECT_EQ(out[0].payload, words);
    // A wrong mark is still a frame; the caller logs it.
    EXPECT_EQ(out[1].result, TRANSFER_CMD_FRAME);
    EXPECT_EQ(out[1].type, 9);
    EXPECT_EQ(r.header.mark, TRANSFER_MARK);
    EXPECT_EQ(out[2].type, 10);
    EXPECT_EQ(out[2].payload_len, 0u);
    EXPECT_EQ(out[3].payload, std::string(236, 'x'));
  }
}

TEST(TransferCmdReader, TooLongPayloadIsDroppedAndTheNextFrameFound) {
  struct Case {
    uint32_t payload_len;
    int result;
    bool next_frame_read;
  };
  const Case cases[] = {
      {237, TRANSFER_CMD_DROPPED, true},
      {300, TRANSFER_CMD_DROPPED, true},
      {65536, TRANSFER_CMD_DROPPED, true},
      {65537, TRANSFER_CMD_TOO_LONG, false},
      {70000, TRANSFER_CMD_TOO_LONG, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload_len);
    std::string payload(c.payload_len, '\0');
    for (uint32_t i = 0; i < c.payload_len; ++i) payload[i] = static_cast<char>(i * 7);
    // The dropped payload holds a mark; it must not be taken for a header.
    if (c.payload_len >= 20) memcpy(&payload[0], Frame(TRANSFER_MARK, 9, 12, 0, "").data(), 20);
    std::string bytes = Frame(TRANSFER_MARK, 1, 2, 0, payload) + Frame(TRANSFER_MARK, 5, 5, 0, Le32(3));
    TransferCmdReader r;
    transfer_cmd_reader_reset(&r);
    std::vector<Outcome> out = Feed(&r, bytes, {100, 1000, 3});
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out[0].result, c.result);
    EXPECT_EQ(out[0].payload_len, c.payload_len);
    if (c.next_frame_read) {
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[1].result, TRANSFER_CMD_FRAME);
      EXPECT_EQ(out[1].type, 5);
      EXPECT_EQ(out[1].payload, Le32(3));
    } else {
      EXPECT_EQ(out.size(), 1u);
    }
  }
}

}  // namespace
