// The RTSP request parser on its own, fed the way a connection feeds it: the
// input arrives in pieces (the first byte sets the piece size) and every
// request, interleaved or talk-back block is consumed the way the connection
// consumes it.
#include <stddef.h>
#include <stdint.h>

#include "rtsp/BufferReader.h"
#include "rtsp/RtspRequestParser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = static_cast<size_t>(data[0]) * 16 + 1;
  rtsp::BufferReader buffer;
  rtsp::RtspRequestParser parser;
  for (size_t offset = 1; offset < size; offset += piece) {
    const size_t length = size - offset < piece ? size - offset : piece;
    if (!buffer.Append(reinterpret_cast<const char*>(data) + offset, static_cast<uint32_t>(length))) break;
    while (buffer.ReadableBytes() > 0) {
      const uint32_t before = buffer.ReadableBytes();
      if (!parser.ParseRequest(buffer)) {
        (void)parser.GetCSeq();
        parser.Reset();
        if (buffer.ReadableBytes() == before) break;
        continue;
      }
      if (parser.GotRequest()) {
        (void)parser.GetRtspUrlSuffix();
        (void)parser.GetAuthResponse();
        parser.Reset();
        continue;
      }
      const rtsp::RtspMethod method = parser.GetMethod();
      if (method == rtsp::RTCP || method == rtsp::TALKBACK) {
        // The connection takes these blocks; here they are dropped whole.
        buffer.RetrieveAll();
        parser.Reset();
        break;
      }
      if (buffer.ReadableBytes() == before) break;
    }
  }
  return 0;
}
