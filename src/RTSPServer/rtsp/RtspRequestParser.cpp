// Reads RTSP/1.0 requests from a connection's input buffer.
#include "rtsp/RtspRequestParser.h"

#include <ctype.h>
#include <string.h>
#include <strings.h>

#include <vector>

#include "rtsp/Logger.h"

namespace rtsp {

namespace {

constexpr uint16_t kDefaultRtspPort = 554;
// This text line is consumed without producing a request or an answer.
const char kForceIFrame[] = "Force IFrame";

struct MethodName {
  const char* name;
  RtspMethod method;
};
// Method names are matched exactly and are case-sensitive.
const MethodName kMethods[] = {
    {"OPTIONS", OPTIONS}, {"DESCRIBE", DESCRIBE}, {"SETUP", SETUP},
    {"PLAY", PLAY},       {"TEARDOWN", TEARDOWN}, {"GET_PARAMETER", GET_PARAMETER},
    {"SET_PARAMETER", SET_PARAMETER},
};

// Only spaces and tabs are stripped; CR is removed by the callers beforehand.
std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// Always yields at least one part: empty text gives one empty part, and "a,,b" gives "a", "" and
// "b". Callers may therefore index part 0 without a check.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

bool EqualsNoCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

bool ContainsNoCase(const std::string& text, const char* needle) {
  return strcasestr(text.c_str(), needle) != nullptr;
}

// Decimal digits only, at most max_value; leading text is not skipped.
bool ParseNumber(const std::string& text, uint32_t max_value, uint32_t* value) {
  // Ten digits fit in uint64_t, so there is no overflow before the range check; "4294967296"
  // passes the length test but fails against 0xFFFFFFFF. Empty text fails.
  if (text.empty() || text.size() > 10) return false;
  uint64_t number = 0;
  for (char c : text) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
    number = number * 10 + static_cast<uint64_t>(c - '0');
  }
  if (number > max_value) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

// "a-b" with two 16-bit numbers.
bool ParseRange(const std::string& text, uint16_t* first, uint16_t* second) {
  // Splits at the first dash. "8000-8001" gives 8000 and 8001, while "8000" and "8000-" fail.
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  uint32_t a, b;
  if (!ParseNumber(text.substr(0, dash), 0xFFFF, &a) ||
      !ParseNumber(text.substr(dash + 1), 0xFFFF, &b)) {
    return false;
  }
  *first = static_cast<uint16_t>(a);
  *second = static_cast<uint16_t>(b);
  return true;
}

// Leading digits of a header value ("12345;timeout=60" gives 12345).
bool LeadingNumber(const std::string& value, uint32_t* number) {
  // A value that starts with no digit gives empty text, which ParseNumber rejects.
  size_t digits = 0;
  while (digits < value.size() && isdigit(static_cast<unsigned char>(value[digits]))) ++digits;
  return ParseNumber(value.substr(0, digits), 0xFFFFFFFFu, number);
}

// Offset of the first CR LF in the readable bytes, or -1.
long FindCrlf(const char* data, uint32_t length) {
  // A CR as the very last readable byte is not a match; that line stays incomplete until its LF
  // arrives.
  for (uint32_t i = 0; i + 1 < length; ++i) {
    if (data[i] == '\r' && data[i + 1] == '\n') return static_cast<long>(i);
  }
  return -1;
}

// "Name: value" with a name of visible characters and no blank: a header
// line, never a request line (whose URL has a colon after a blank).
bool IsHeaderLine(const std::string& line) {
  size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c <= ' ' || c >= 0x7F) return false;
  }
  return true;
}

}  // namespace

// Runs at each new request line, so no value from the previous request survives into the next one.
// dropping_headers_ and state_ are not touched here.
void RtspRequestParser::ClearValues() {
  method_ = NONE;
  method_name_.clear();
  url_.clear();
  url_ip_.clear();
  url_port_ = 0;
  url_suffix_.clear();
  version_.clear();
  cseq_ = 0;
  has_cseq_ = false;
  channel_ = 0;
  transport_mode_ = 0;
  rtp_channel_ = rtcp_channel_ = 0;
  rtp_port_ = rtcp_port_ = 0;
  has_session_ = false;
  session_ = 0;
  accepts_sdp_ = false;
  has_transport_ = false;
  auth_response_.clear();
  auth_uri_.clear();
}

void RtspRequestParser::Reset() {
  state_ = kRequestLine;
  ClearValues();
}

// Returns false for a bad request that needs an answer, using cseq_ when has_cseq_ is set. It
// returns true with state_ at kComplete for a whole request, and true with method_ set to RTCP or
// TALKBACK when binary data is at the front, which stays in the buffer for the caller. Any other
// true means it is waiting for more bytes.
bool RtspRequestParser::ParseRequest(BufferReader& buffer) {
  if (state_ == kComplete) {
    // The connection did not reset after serving: start over clean.
    buffer.RetrieveAll();
    return true;
  }
  for (;;) {
    // A bad request's header lines can arrive in later reads; they are dropped here before any new
    // request line is looked for.
    if (state_ == kRequestLine && dropping_headers_) {
      // The rest of a bad request, already answered, came in a later read.
      DropHeaderLines(buffer);
      if (dropping_headers_) return true;  // wait for the end of the line
    }
    if (state_ == kRequestLine) {
      // Clients may send extra line ends between requests.
      while (buffer.ReadableBytes() >= 2 && buffer.Peek()[0] == '\r' && buffer.Peek()[1] == '\n') {
        buffer.Retrieve(2);
      }
      if (buffer.ReadableBytes() == 0) return true;
      // A '$' starts an interleaved frame and a '#' starts talk-back data; neither is consumed
      // here.
      if (buffer.Peek()[0] == '$') {
        method_ = RTCP;
        return true;
      }
      if (buffer.Peek()[0] == '#') {
        method_ = TALKBACK;
        return true;
      }
      long end = FindCrlf(buffer.Peek(), buffer.ReadableBytes());
      // An incomplete line is left in the buffer untouched and is read again on the next call.
      if (end < 0) return true;  // wait for the rest of the line
      std::string line(buffer.Peek(), static_cast<size_t>(end));
      buffer.Retrieve(static_cast<size_t>(end) + 2);
      // Goes on to whatever follows in the same buffer.
      if (line == kForceIFrame) continue;
      ClearValues();
      if (ParseRequestLine(line)) {
        state_ = kHeaders;
        continue;
      }
      // Only the bad line goes: what follows may be the next request or
      // talk-back frames. Header lines of a bad request are its own, though,
      // and give the CSeq of the answer.
      RTSP_LOG_WARNING_THROTTLED("bad request line \"%.80s\"", line.c_str());
      // Marks the bad request's header lines, buffered now or later, to be dropped, while
      // DropHeaderLines records their CSeq for the 400 answer.
      dropping_headers_ = true;
      DropHeaderLines(buffer);
      return false;
    }
    if (state_ == kHeaders) {
      const char* data = buffer.Peek();
      uint32_t readable = buffer.ReadableBytes();
      std::string block;
      size_t header_bytes;
      // A blank line right after the request line means there are no headers. The block stays
      // empty and ParseHeaderBlock then fails for lack of a CSeq.
      if (readable >= 2 && data[0] == '\r' && data[1] == '\n') {
        header_bytes = 2;  // no headers at all
      } else {
        // The block keeps the last header's CR LF, and header_bytes also covers the blank line.
        // For "CSeq: 2\r\n\r\n", end is 7, the block is 9 bytes and header_bytes is 11.
        const char* end = static_cast<const char*>(memmem(data, readable, "\r\n\r\n", 4));
        if (end == nullptr) return true;  // wait for the blank line
        block.assign(data, static_cast<size_t>(end - data) + 2);
        header_bytes = static_cast<size_t>(end - data) + 4;
      }
      // A body (SET_PARAMETER, for instance) belongs to the request.
      uint32_t body = 0;
      // Content-Length is checked before anything is consumed. A bad value or one above kMaxBody
      // drops only the headers, since the body's size is unknown.
      for (const std::string& raw : Split(block, '\n')) {
        std::string line = Trim(raw.substr(0, raw.find('\r')));
        size_t colon = line.find(':');
        if (colon != std::string::npos && EqualsNoCase(Trim(line.substr(0, colon)), "Content-Length")) {
          if (!ParseNumber(Trim(line.substr(colon + 1)), kMaxBody, &body)) {
            RTSP_LOG_WARNING_THROTTLED("bad or oversized Content-Length in \"%s\"", line.c_str());
            buffer.Retrieve(header_bytes);
            ParseHeaderBlock(block);  // for the CSeq of the answer
            state_ = kRequestLine;
            return false;
          }
        }
      }
      // Nothing is consumed until the body is fully buffered, so the headers are scanned again on
      // the next call; with a 10-byte body and 11 header bytes, 21 bytes must be readable.
      if (readable < header_bytes + body) return true;  // wait for the body
      // The body is consumed together with the headers and is not kept.
      buffer.Retrieve(header_bytes + body);
      if (!ParseHeaderBlock(block)) {
        state_ = kRequestLine;
        return false;
      }
      // The parser stays complete until Reset; a call before that clears the buffer instead.
      state_ = kComplete;
      return true;
    }

    return true;
  }
}

// Drops the header lines and the blank line of a bad request that are
// already buffered, keeping their CSeq. Anything else (a request line, junk,
// "$" or "#" data) ends the bad request and stays for the next parse.
void RtspRequestParser::DropHeaderLines(BufferReader& buffer) {
  // Lines are dropped one at a time while they still look like headers.
  while (dropping_headers_ && buffer.ReadableBytes() > 0) {
    const char first = buffer.Peek()[0];
    if (first == '$' || first == '#') {
      dropping_headers_ = false;
      break;
    }
    long end = FindCrlf(buffer.Peek(), buffer.ReadableBytes());
    // A partial line waits, because only the whole line shows whether it is a header.
    if (end < 0) break;  // the rest of the line decides
    std::string line(buffer.Peek(), static_cast<size_t>(end));
    // The blank line ends the bad request and is consumed with it.
    if (line.empty()) {
      buffer.Retrieve(2);
      dropping_headers_ = false;
      break;
    }
    // A non-header line is kept and parsed as the next request line.
    if (!IsHeaderLine(line)) {
      dropping_headers_ = false;
      break;
    }
    buffer.Retrieve(static_cast<size_t>(end) + 2);
    size_t colon = line.find(':');
    if (EqualsNoCase(Trim(line.substr(0, colon)), "CSeq")) {
      has_cseq_ = LeadingNumber(Trim(line.substr(colon + 1)), &cseq_);
    }
  }
}

// Fields are split on any whitespace, and fields after the third are ignored. Each of the three
// has its own length limit.
bool RtspRequestParser::ParseRequestLine(const std::string& line) {
  std::vector<std::string> fields;
  size_t position = 0;
  while (position < line.size()) {
    while (position < line.size() && isspace(static_cast<unsigned char>(line[position]))) ++position;
    size_t start = position;
    while (position < line.size() && !isspace(static_cast<unsigned char>(line[position]))) ++position;
    if (position > start) fields.push_back(line.substr(start, position - start));
  }
  if (fields.size() < 3) return false;
  const std::string& method = fields[0];
  const std::string& url = fields[1];
  const std::string& version = fields[2];
  if (method.size() > kMaxMethod || url.size() > kMaxUrl || version.size() > kMaxVersion) {
    return false;
  }
  method_name_ = method;
  method_ = NONE;
  for (const MethodName& known : kMethods) {
    if (method == known.name) method_ = known.method;
  }
  if (method_ == NONE) return false;
  if (!ParseUrl(url)) return false;
  url_ = url;
  version_ = version;
  return true;
}

// rtsp://host:port/suffix or rtsp://host/suffix (port 554).
bool RtspRequestParser::ParseUrl(const std::string& url) {
  static const char kScheme[] = "rtsp://";
  if (url.compare(0, sizeof(kScheme) - 1, kScheme) != 0) return false;
  std::string rest = url.substr(sizeof(kScheme) - 1);
  size_t colon = rest.find(':');
  if (colon != std::string::npos && colon > 0) {
    size_t slash = rest.find('/', colon);
    uint32_t port;
    if (slash != std::string::npos && slash + 1 < rest.size() &&
        ParseNumber(rest.substr(colon + 1, slash - colon - 1), 0xFFFF, &port)) {
      url_ip_ = rest.substr(0, colon);
      url_port_ = static_cast<uint16_t>(port);
      url_suffix_ = rest.substr(slash + 1);
      return url_ip_.size() <= kMaxHost && url_suffix_.size() <= kMaxSuffix;
    }
  }
  size_t slash = rest.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 >= rest.size()) return false;
  url_ip_ = rest.substr(0, slash);
  url_port_ = kDefaultRtspPort;
  url_suffix_ = rest.substr(slash + 1);
  return url_ip_.size() <= kMaxHost && url_suffix_.size() <= kMaxSuffix;
}

// Header names match case-insensitively, and a repeated header overwrites the earlier one. Lines
// without a colon and unknown headers are skipped.
bool RtspRequestParser::ParseHeaderBlock(const std::string& block) {
  for (const std::string& raw : Split(block, '\n')) {
    std::string line = raw.substr(0, raw.find('\r'));
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Trim(line.substr(0, colon));
    std::string value = Trim(line.substr(colon + 1));
    if (EqualsNoCase(name, "CSeq")) {
      has_cseq_ = LeadingNumber(value, &cseq_);
    } else if (EqualsNoCase(name, "Session")) {
      has_session_ = LeadingNumber(value, &session_);
    } else if (EqualsNoCase(name, "Accept")) {
      if (ContainsNoCase(value, "sdp")) accepts_sdp_ = true;
    } else if (EqualsNoCase(name, "Transport")) {
      has_transport_ = true;
      ParseTransport(value);
    } else if (EqualsNoCase(name, "Authorization")) {
      ParseAuthorization(value);
    }
  }
  // A CSeq is required for every method, since every answer echoes it.
  if (!has_cseq_) {
    RTSP_LOG_WARNING_THROTTLED("%s without CSeq", method_name_.c_str());
    return false;
  }
  switch (method_) {
    case DESCRIBE:
      if (!accepts_sdp_) {
        RTSP_LOG_WARNING_THROTTLED("DESCRIBE that does not accept application/sdp");
        return false;
      }
      return true;
    case SETUP:
      if (!has_transport_) {
        RTSP_LOG_WARNING_THROTTLED("SETUP without Transport");
        return false;
      }
      // Any URL containing "track1" selects channel 1; all others select channel 0.
      channel_ = url_.find("track1") != std::string::npos ? 1 : 0;
      return true;
    case PLAY:
      if (!has_session_) {
        RTSP_LOG_WARNING_THROTTLED("PLAY without Session");
        return false;
      }
      return true;
    default:
      return true;
  }
}

// The first transport of the list that we serve: RTP/AVP/TCP with
// interleaved=a-b, or RTP/AVP (RTP/AVP/UDP) unicast with client_port=a-b, or
// RTP/AVP multicast.
void RtspRequestParser::ParseTransport(const std::string& value) {
  // transport_mode_ is set to 1 for TCP interleaved, 2 for UDP unicast and 3 for multicast, and
  // stays 0 when no offer fits. Offers are tried in order. "RTP/AVP/TCP;unicast;interleaved=0-1"
  // gives mode 1 with channels 0 and 1, and "RTP/AVP;unicast;client_port=5000-5001" gives mode 2.
  transport_mode_ = 0;
  for (const std::string& offer : Split(value, ',')) {
    std::vector<std::string> parameters = Split(offer, ';');
    std::string protocol = Trim(parameters[0]);
    bool unicast = false, multicast = false;
    bool has_interleaved = false, has_client_port = false;
    uint16_t first = 0, second = 0, port_first = 0, port_second = 0;
    for (size_t i = 1; i < parameters.size(); ++i) {
      std::string parameter = Trim(parameters[i]);
      if (EqualsNoCase(parameter, "unicast")) unicast = true;
      if (EqualsNoCase(parameter, "multicast")) multicast = true;
      size_t equals = parameter.find('=');
      if (equals == std::string::npos) continue;
      std::string key = Trim(parameter.substr(0, equals));
      std::string range = Trim(parameter.substr(equals + 1));
      // When a parameter repeats within one offer, its later value wins.
      if (EqualsNoCase(key, "interleaved")) has_interleaved = ParseRange(range, &first, &second);
      if (EqualsNoCase(key, "client_port")) {
        has_client_port = ParseRange(range, &port_first, &port_second);
      }
    }
    if (EqualsNoCase(protocol, "RTP/AVP/TCP")) {
      // A TCP offer without a valid interleaved range is skipped, and the next offer is tried.
      if (!has_interleaved) continue;
      transport_mode_ = 1;
      rtp_channel_ = first;
      rtcp_channel_ = second;
      return;
    }
    if (EqualsNoCase(protocol, "RTP/AVP") || EqualsNoCase(protocol, "RTP/AVP/UDP")) {
      // Within the same offer, multicast takes precedence over unicast, and the client ports are
      // left at 0.
      if (multicast) {
        transport_mode_ = 3;
        rtp_port_ = rtcp_port_ = 0;
        return;
      }
      if (unicast && has_client_port) {
        transport_mode_ = 2;
        rtp_port_ = port_first;
        rtcp_port_ = port_second;
        return;
      }
    }
  }
}

// Digest username="..", realm="..", nonce="..", uri="..", response=".."
void RtspRequestParser::ParseAuthorization(const std::string& value) {
  auth_response_.clear();
  auth_uri_.clear();
  std::string response, uri;
  size_t position = 0;
  while (position < value.size()) {
    size_t equals = value.find('=', position);
    if (equals == std::string::npos) break;
    size_t key_start = value.find_last_of(" ,\t", equals);
    key_start = key_start == std::string::npos || key_start < position ? position : key_start + 1;
    std::string key = Trim(value.substr(key_start, equals - key_start));
    std::string text;
    size_t next;
    if (equals + 1 < value.size() && value[equals + 1] == '"') {
      size_t close = value.find('"', equals + 2);
      // An unclosed quote stops the scan, keeping only the keys read before it.
      if (close == std::string::npos) break;
      text = value.substr(equals + 2, close - equals - 2);
      next = close + 1;
    } else {
      size_t end = value.find_first_of(", \t", equals + 1);
      text = value.substr(equals + 1, end == std::string::npos ? std::string::npos : end - equals - 1);
      next = end == std::string::npos ? value.size() : end;
    }
    if (EqualsNoCase(key, "response")) response = text;
    if (EqualsNoCase(key, "uri")) uri = text;
    position = next;
  }
  // Only a 32-character response, the length of an MD5 hex digest, is kept, together with the uri;
  // otherwise both stay empty.
  if (response.size() != 32) return;
  auth_response_ = response;
  auth_uri_ = uri;
}

}  // namespace rtsp
