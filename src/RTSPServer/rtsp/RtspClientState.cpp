// The pusher's side of RTSP.
#include "rtsp/RtspClientState.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "rtsp/Logger.h"
#include "rtsp/RtspMessage.h"

namespace rtsp {

namespace {
// Session ids kept from answers are cut to this many characters.
constexpr size_t kMaxSession = 49;
// An announced Content-Length above this is clamped to it.
constexpr uint32_t kMaxBody = 65536;

// Value of a header in an answer's head, empty when absent.
std::string HeaderValue(const std::string& head, const char* name) {
  // Walks the head line by line. A line matches when it starts with the name in any case, followed
  // directly by ':'. Spaces and tabs after the colon are skipped. For example, "session:
  // 77;timeout=60" for "Session" gives "77;timeout=60".
  size_t start = 0;
  size_t name_length = strlen(name);
  while (start < head.size()) {
    size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(start, end - start);
    if (line.size() > name_length && line[name_length] == ':' &&
        strncasecmp(line.c_str(), name, name_length) == 0) {
      size_t value = name_length + 1;
      while (value < line.size() && (line[value] == ' ' || line[value] == '\t')) ++value;
      return line.substr(value);
    }
    // Skips the CRLF. On a last line without one, start passes the size and the loop ends.
    start = end + 2;
  }
  return "";
}
}  // namespace

int RtspClientState::BuildOptionsRequest(char* buffer, size_t size) {
  last_request_ = kOptions;
  // The CSeq sent is always one above the stored one, which rises only on a 200 answer. Building a
  // request again before an answer reuses the same number.
  return FormatMessage(buffer, size, "OPTIONS %s RTSP/1.0\r\nCSeq: %u\r\nUser-Agent: %s\r\n\r\n",
                       url_.c_str(), cseq_ + 1, user_agent_.c_str());
}

int RtspClientState::BuildDescribeRequest(char* buffer, size_t size) {
  last_request_ = kDescribe;
  return FormatMessage(buffer, size,
                       "DESCRIBE %s RTSP/1.0\r\nCSeq: %u\r\nAccept: application/sdp\r\n"
                       "User-Agent: %s\r\n\r\n",
                       url_.c_str(), cseq_ + 1, user_agent_.c_str());
}

int RtspClientState::BuildAnnounceRequest(char* buffer, size_t size, const std::string& sdp) {
  last_request_ = kAnnounce;
  return FormatMessage(buffer, size,
                       "ANNOUNCE %s RTSP/1.0\r\nContent-Type: application/sdp\r\nCSeq: %u\r\n"
                       "User-Agent: %s\r\nSession: %s\r\nContent-Length: %d\r\n\r\n%s",
                       url_.c_str(), cseq_ + 1, user_agent_.c_str(), session_.c_str(),
                       static_cast<int>(sdp.size()), sdp.c_str());
}

int RtspClientState::BuildSetupTcpRequest(char* buffer, size_t size, int track) {
  last_request_ = kSetup;
  // Any non-zero track gets channels 2-3.
  int first = track == 0 ? 0 : 2;
  return FormatMessage(buffer, size,
                       "SETUP %s/track%d RTSP/1.0\r\n"
                       "Transport: RTP/AVP/TCP;unicast;mode=record;interleaved=%d-%d\r\n"
                       "CSeq: %u\r\nUser-Agent: %s\r\nSession: %s\r\n\r\n",
                       url_.c_str(), track, first, first + 1, cseq_ + 1, user_agent_.c_str(),
                       session_.c_str());
}

int RtspClientState::BuildRecordRequest(char* buffer, size_t size) {
  last_request_ = kRecord;
  return FormatMessage(buffer, size,
                       "RECORD %s RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: %u\r\nUser-Agent: %s\r\n"
                       "Session: %s\r\n\r\n",
                       url_.c_str(), cseq_ + 1, user_agent_.c_str(), session_.c_str());
}

// The answer's status line decides, and its body (if any) is consumed with it.
bool RtspClientState::ParseResponse(BufferReader& buffer, bool* complete) {
  *complete = false;
  const char* data = buffer.Peek();
  uint32_t readable = buffer.ReadableBytes();
  // Until the blank line that ends the head has arrived, nothing is consumed and complete stays
  // false.
  const char* end = static_cast<const char*>(memmem(data, readable, "\r\n\r\n", 4));
  if (end == nullptr) return true;
  size_t head_length = static_cast<size_t>(end - data) + 4;
  // Keeps the CRLF of the last header line but drops the blank line, so every line HeaderValue
  // sees ends in CRLF.
  std::string head(data, head_length - 2);
  uint32_t body = 0;
  std::string length_text = HeaderValue(head, "Content-Length");
  if (!length_text.empty()) {
    unsigned long value = strtoul(length_text.c_str(), nullptr, 10);
    body = value > kMaxBody ? kMaxBody : static_cast<uint32_t>(value);
  }
  // Head and body must both be buffered before anything is taken. For example, a 120-byte head
  // with Content-Length 300 waits for 420 bytes.
  if (readable < head_length + body) return true;
  // The answer leaves the buffer before its status is checked, so a refused answer is consumed
  // too.
  buffer.Retrieve(head_length + body);
  *complete = true;
  // Only an exact "RTSP/1.0 200" prefix succeeds; "RTSP/1.0 401 Unauthorized" returns false.
  if (head.compare(0, 12, "RTSP/1.0 200") != 0) {
    RTSP_LOG_WARNING("server answered \"%.60s\"", head.substr(0, head.find("\r\n")).c_str());
    return false;
  }
  std::string session = HeaderValue(head, "Session");
  if (!session.empty()) {
    // Only the id goes back to the server, without ";timeout=...".
    session = session.substr(0, session.find_first_of("; \t"));
    session_ = session.substr(0, kMaxSession);
  }
  // Advanced only after a 200, so the next request's CSeq is this answer's CSeq plus one.
  cseq_ += 1;
  return true;
}

}  // namespace rtsp
