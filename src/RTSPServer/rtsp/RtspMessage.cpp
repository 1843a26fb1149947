// The server's answers, in their exact wording.
#include "rtsp/RtspMessage.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace rtsp {

// Formats with vsnprintf, which returns the length the full text would need; a result of at least
// size means the text was cut, so the answer is dropped. For example, size 16 and a 20-character
// answer give 20 >= 16, so the result is 0.
int FormatMessage(char* buffer, size_t size, const char* format, ...) {
  // A null or zero-sized buffer gets nothing written and yields 0.
  if (buffer == nullptr || size == 0) return 0;
  memset(buffer, 0, size);
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, size, format, args);
  va_end(args);
  // A negative result is a formatting error; either way the caller gets 0 and sees an empty
  // string.
  if (length < 0 || static_cast<size_t>(length) >= size) {
    buffer[0] = '\0';
    return 0;
  }
  return length;
}

// The Public header lists five methods, although the parser also accepts GET_PARAMETER and
// SET_PARAMETER.
int BuildOptionsAnswer(char* buffer, size_t size, uint32_t cseq) {
  return FormatMessage(buffer, size,
                       "RTSP/1.0 200 OK\r\nCSeq: %u\r\n"
                       "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY\r\n\r\n",
                       cseq);
}

// Content-Length is the byte count of the SDP body. A null sdp is sent as an empty body with
// length 0.
int BuildDescribeAnswer(char* buffer, size_t size, uint32_t cseq, const char* sdp) {
  if (sdp == nullptr) sdp = "";
  return FormatMessage(buffer, size,
                       "RTSP/1.0 200 OK\r\nCSeq: %u\r\nContent-Length: %d\r\n"
                       "Content-Type: application/sdp\r\n\r\n%s",
                       cseq, static_cast<int>(strlen(sdp)), sdp);
}

// A null base leaves the Content-Base value empty rather than dropping the header.
int BuildDescribeAnswerWithBase(char* buffer, size_t size, uint32_t cseq, const char* base,
                                const char* sdp) {
  if (sdp == nullptr) sdp = "";
  return FormatMessage(buffer, size,
                       "RTSP/1.0 200 OK\r\nCSeq: %u\r\nContent-Base: %s\r\nContent-Length: %d\r\n"
                       "Content-Type: application/sdp\r\n\r\n%s",
                       cseq, base ? base : "", static_cast<int>(strlen(sdp)), sdp);
}

// The two channels are printed as a pair; for example, rtp 0 and rtcp 1 give "interleaved=0-1".
int BuildSetupTcpAnswer(char* buffer, size_t size, uint32_t cseq, uint16_t rtp_channel,
                        uint16_t rtcp_channel, uint32_t session) {
  return FormatMessage(buffer, size,
                       "RTSP/1.0 200 OK\r\nCSeq: %u\r\n"
                       "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d\r\nSession: %u\r\n\r\n",
                       cseq, rtp_channel, rtcp_channel, session);
}

// The client's port pair is echoed first and the server's pair follows it.
int BuildSetupUdpAnswer(char* buffer, size_t size, uint32_t cseq, uint16_t client_rtp_port,
                        uint16_t client_rtcp_port, uint16_t server_rtp_port,
                        uint16_t server_rtcp_port, uint32_t session) {
  return FormatMessage(buffer, size,
                       "RTSP/1.0 200 OK\r\nCSeq: %u\r\n"
                       "Transport: RTP/AVP;unicast;client_port=%hu-%hu;server_port=%hu-%hu\r\n"
                       "Session: %u\r\n\r\n",
                       cseq, client_rtp_port, client_rtcp_port, server_rtp_port, server_rtcp_port,
                       session);
}

// Only one port is given, followed by "-0". The TTL is fixed at 255, and a null destination or
// source is printed empty.
int BuildSetupMulticastAnswer(char* buffer, size_t size, uint32_t cseq, const char* destination,
                              const char* source, uint16_t port, uint32_t session) {
  return FormatMessage(buffer, size,
                       "RTSP/1.0 200 OK\r\nCSeq: %u\r\n"
                       "Transport: RTP/AVP;multicast;destination=%s;source=%s;port=%u-0;ttl=255\r\n"
                       "Session: %u\r\n\r\n",
                       cseq, destination ? destination : "", source ? source : "", port, session);
}

// The range is open-ended from time zero, and the session timeout is announced as 60 seconds.
int BuildPlayAnswer(char* buffer, size_t size, uint32_t cseq, uint32_t session) {
  return FormatMessage(buffer, size,
                       "RTSP/1.0 200 OK\r\nCSeq: %d\r\nRange: npt=0.000-\r\n"
                       "Session: %u; timeout=60\r\n\r\n",
                       static_cast<int>(cseq), session);
}

// The same answer serves both parameter methods; any request body plays no part in it.
int BuildParameterAnswer(char* buffer, size_t size, uint32_t cseq, uint32_t session) {
  return FormatMessage(buffer, size, "RTSP/1.0 200 OK\r\nCSeq: %d\r\nSession: %u\r\n\r\n",
                       static_cast<int>(cseq), session);
}

int BuildTeardownAnswer(char* buffer, size_t size, uint32_t cseq, uint32_t session) {
  return FormatMessage(buffer, size, "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %u\r\n\r\n", cseq,
                       session);
}

int BuildNotFoundAnswer(char* buffer, size_t size, uint32_t cseq) {
  return FormatMessage(buffer, size, "RTSP/1.0 404 Stream Not Found\r\nCSeq: %u\r\n\r\n", cseq);
}

int BuildServerErrorAnswer(char* buffer, size_t size, uint32_t cseq) {
  return FormatMessage(buffer, size, "RTSP/1.0 500 Internal Server Error\r\nCSeq: %u\r\n\r\n",
                       cseq);
}

int BuildUnsupportedTransportAnswer(char* buffer, size_t size, uint32_t cseq) {
  return FormatMessage(buffer, size, "RTSP/1.0 461 Unsupported transport\r\nCSeq: %d\r\n\r\n",
                       static_cast<int>(cseq));
}

// The Digest challenge carries the realm and the connection's nonce. The client's reply comes back
// in an Authorization header whose response and uri the parser extracts.
int BuildUnauthorizedAnswer(char* buffer, size_t size, uint32_t cseq, const char* realm,
                            const char* nonce) {
  return FormatMessage(buffer, size,
                       "RTSP/1.0 401 Unauthorized\r\nCSeq: %d\r\n"
                       "WWW-Authenticate: Digest realm=\"%s\", nonce=\"%s\"\r\n\r\n",
                       static_cast<int>(cseq), realm ? realm : "", nonce ? nonce : "");
}

// A cseq of 0 is printed as "CSeq: 0".
int BuildBadRequestAnswer(char* buffer, size_t size, uint32_t cseq) {
  return FormatMessage(buffer, size, "RTSP/1.0 400 Bad Request\r\nCSeq: %u\r\n\r\n", cseq);
}

}  // namespace rtsp
