// Reads RTSP/1.0 requests from a connection's input buffer: the request line,
// the headers the server needs (CSeq, Transport, Session, Accept,
// Authorization) and any body. A request is complete once its blank line (and
// body) came; one that cannot be served as sent is reported as bad, so the
// connection answers 400 instead of leaving the client waiting.
#pragma once

#include <stdint.h>

#include <string>

#include "rtsp/BufferReader.h"

namespace rtsp {

enum RtspMethod : uint32_t {
  OPTIONS = 0,
  DESCRIBE = 1,
  SETUP = 2,
  PLAY = 3,
  TEARDOWN = 4,
  GET_PARAMETER = 5,
  SET_PARAMETER = 6,
  RTCP = 7,      // input begins with "$": interleaved data from the client
  TALKBACK = 8,  // input begins with "#": a talk-back frame
  NONE = 9,
};

class RtspRequestParser {
 public:
  // Field limits of the request line.
  static constexpr size_t kMaxMethod = 63;
  static constexpr size_t kMaxUrl = 511;
  static constexpr size_t kMaxVersion = 63;
  static constexpr size_t kMaxHost = 63;
  static constexpr size_t kMaxSuffix = 63;
  static constexpr uint32_t kMaxBody = 4096;

  // True: nothing wrong so far (the request may be complete, see
  // GotRequest(), or still incomplete, or the input is "$"/"#" data, see
  // GetMethod()). False: a bad request has been consumed; answer 400 with
  // GetCSeq(). Of a request line that does not parse only that line goes,
  // with the header lines and blank line right behind it (their CSeq is
  // the answer's): a request or talk-back frames that follow are read as
  // usual. A line "Force IFrame" between requests is consumed silently: it
  // is an in-band command, not a request.
  bool ParseRequest(BufferReader& buffer);
  bool GotRequest() const { return state_ == kComplete; }
  // Ready for the next request: state and every value cleared.
  void Reset();

  RtspMethod GetMethod() const { return method_; }
  std::string GetMethodName() const { return method_name_; }
  uint32_t GetCSeq() const { return cseq_; }
  std::string GetRtspUrl() const { return url_; }
  std::string GetRtspUrlSuffix() const { return url_suffix_; }
  std::string GetIp() const { return url_ip_; }
  uint16_t GetPort() const { return url_port_; }
  std::string GetVersion() const { return version_; }
  // 1 when the URL names "track1", else 0 (for SETUP).
  uint32_t GetChannel() const { return channel_; }
  // 1 RTP over TCP, 2 UDP, 3 multicast; 0 when a SETUP's transport is not one
  // we serve (answer 461).
  uint32_t GetTransportMode() const { return transport_mode_; }
  uint16_t GetRtpChannel() const { return rtp_channel_; }
  uint16_t GetRtcpChannel() const { return rtcp_channel_; }
  uint16_t GetRtpPort() const { return rtp_port_; }
  uint16_t GetRtcpPort() const { return rtcp_port_; }
  bool HasSession() const { return has_session_; }
  uint32_t GetSession() const { return session_; }
  // Both empty unless the request carried a digest with a 32-character response.
  std::string GetAuthResponse() const { return auth_response_; }
  std::string GetAuthUri() const { return auth_uri_; }

 private:
  enum State : uint32_t { kRequestLine = 0, kHeaders = 1, kComplete = 2 };

  void DropHeaderLines(BufferReader& buffer);
  bool ParseRequestLine(const std::string& line);
  bool ParseUrl(const std::string& url);
  // False: the request is bad.
  bool ParseHeaderBlock(const std::string& block);
  void ParseTransport(const std::string& value);
  void ParseAuthorization(const std::string& value);
  void ClearValues();

  State state_ = kRequestLine;
  // Set by a bad request line until its header lines and blank line are
  // gone; Reset() keeps it, as they may come after the 400 was sent.
  bool dropping_headers_ = false;
  RtspMethod method_ = NONE;
  std::string method_name_;
  std::string url_;
  std::string url_ip_;
  uint16_t url_port_ = 0;
  std::string url_suffix_;
  std::string version_;
  uint32_t cseq_ = 0;
  bool has_cseq_ = false;
  uint32_t channel_ = 0;
  uint32_t transport_mode_ = 0;
  uint16_t rtp_channel_ = 0;
  uint16_t rtcp_channel_ = 0;
  uint16_t rtp_port_ = 0;
  uint16_t rtcp_port_ = 0;
  bool has_session_ = false;
  uint32_t session_ = 0;
  bool accepts_sdp_ = false;
  bool has_transport_ = false;
  std::string auth_response_;
  std::string auth_uri_;
};

}  // namespace rtsp
