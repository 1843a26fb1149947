// A small RTSP client for tests: requests with digest authentication, RTP
// interleaved in the connection, and raw bytes (talk-back frames). Every read
// has a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "rtsp/Md5.h"

namespace test_support {

// One parsed response. headers is keyed by the names exactly as the server sent them, so lookups
// are case-sensitive. text holds the whole head plus body.
struct RtspResponse {
  int status = 0;  // 0 when none came in time
  std::map<std::string, std::string> headers;
  std::string body;
  std::string text;
  // An empty string both for a missing header and for one whose value is empty.
  std::string Header(const std::string& name) const {
    auto found = headers.find(name);
    return found == headers.end() ? "" : found->second;
  }
};

// data is the RTP packet without its 4-byte '$' frame. The header accessors read fixed offsets and
// expect at least 8 bytes.
struct InterleavedPacket {
  uint8_t channel = 0;
  std::string data;  // the RTP packet
  // Big-endian bytes 2 and 3: 0x01, 0x2C gives 300.
  uint16_t Sequence() const {
    return static_cast<uint16_t>((uint8_t(data[2]) << 8) | uint8_t(data[3]));
  }
  // Byte 1 is split in two: 0xE0 gives marker set and payload type 96 (0x60).
  bool Marker() const { return (uint8_t(data[1]) & 0x80) != 0; }
  uint8_t PayloadType() const { return uint8_t(data[1]) & 0x7F; }
  uint32_t Timestamp() const {
    return (uint32_t(uint8_t(data[4])) << 24) | (uint32_t(uint8_t(data[5])) << 16) |
           (uint32_t(uint8_t(data[6])) << 8) | uint8_t(data[7]);
  }
  // Skips only the fixed 12-byte header. CSRCs and extensions stay in the payload.
  std::string Payload() const { return data.size() > 12 ? data.substr(12) : ""; }
};

// One TCP connection. Every received byte goes into input_, and Parse splits it into two queues,
// responses_ and packets_. A read waiting for one kind therefore keeps the other kind for a later
// call.
class RtspTestClient {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kDeadline = std::chrono::seconds(5);

  RtspTestClient() = default;
  RtspTestClient(const RtspTestClient&) = delete;
  RtspTestClient& operator=(const RtspTestClient&) = delete;
  ~RtspTestClient() { Close(); }

  // bind_ip chooses the client's own address (e.g. 127.0.0.2 on loopback).
  bool Connect(const std::string& ip, uint16_t port, const std::string& bind_ip = "") {
    // The bind happens before connect, so the server sees bind_ip as the peer address. If bind
    // fails, fd_ stays set and Close or the destructor releases it.
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (!bind_ip.empty()) {
      struct sockaddr_in local = {};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, bind_ip.c_str(), &local.sin_addr);
      if (bind(fd_, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) != 0) return false;
    }
    struct sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, ip.c_str(), &address.sin_addr);
    // host_ and port_ are kept only for Url().
    host_ = ip;
    port_ = port;
    return connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof(address)) == 0;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  int fd() const { return fd_; }
  std::string Url(const std::string& suffix) const {
    return "rtsp://" + host_ + ":" + std::to_string(port_) + "/" + suffix;
  }
  void SetCredentials(const std::string& username, const std::string& password) {
    username_ = username;
    password_ = password;
  }

  // Loops over partial sends. MSG_NOSIGNAL turns a closed peer into a false return instead of
  // SIGPIPE.
  bool SendRaw(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  // One request; a 401 is answered once with the digest of the credentials.
  RtspResponse Request(const std::string& method, const std::string& url,
                       const std::string& headers = "") {
    RtspResponse response = RequestOnce(method, url, headers, "");
    // The digest is MD5(HA1:nonce:HA2), with HA1 = MD5(user:realm:password) and HA2 =
    // MD5(method:url); qop and cnonce are not used. The retry goes out with a new CSeq, and a
    // second 401 is returned as it is.
    if (response.status == 401 && !username_.empty()) {
      std::string challenge = response.Header("WWW-Authenticate");
      std::string realm = Quoted(challenge, "realm=");
      std::string nonce = Quoted(challenge, "nonce=");
      std::string ha1 = rtsp::Md5::Hex(username_ + ":" + realm + ":" + password_);
      std::string ha2 = rtsp::Md5::Hex(method + ":" + url);
      std::string digest = rtsp::Md5::Hex(ha1 + ":" + nonce + ":" + ha2);
      std::string authorization = "Authorization: Digest username=\"" + username_ + "\", realm=\"" +
                                  realm + "\", nonce=\"" + nonce + "\", uri=\"" + url +
                                  "\", response=\"" + digest + "\"\r\n";
      response = RequestOnce(method, url, headers, authorization);
    }
    return response;
  }

  // DESCRIBE, SETUP of every track as interleaved channels 0-1 and 2-3, PLAY.
  // The SDP is kept in sdp(). False on any answer but 200.
  bool PlayOverTcp(const std::string& suffix) {
    const std::string url = Url(suffix);
    RtspResponse describe = Request("DESCRIBE", url, "Accept: application/sdp\r\n");
    if (describe.status != 200) return false;
    sdp_ = describe.body;
    std::string session;
    // Only track0 and track1 are probed. Track n takes channels 2n and 2n+1, so track1 gets
    // "interleaved=2-3".
    for (int track = 0; track < 2; ++track) {
      std::string control = "a=control:track" + std::to_string(track);
      if (sdp_.find(control) == std::string::npos) continue;
      std::string headers =
          "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string(track * 2) + "-" +
          std::to_string(track * 2 + 1) + "\r\n";
      if (!session.empty()) headers += "Session: " + session + "\r\n";
      RtspResponse setup = Request("SETUP", url + "/track" + std::to_string(track), headers);
      if (setup.status != 200) return false;
      session = setup.Header("Session");
      // Parameters are dropped from the session id: "12345678;timeout=60" becomes "12345678".
      // Later SETUPs and the PLAY reuse it.
      session = session.substr(0, session.find(';'));
    }
    session_ = session;
    RtspResponse play = Request("PLAY", url, "Session: " + session + "\r\nRange: npt=0.000-\r\n");
    return play.status == 200;
  }

  const std::string& sdp() const { return sdp_; }
  const std::string& session() const { return session_; }

  // The next interleaved packet (responses that come meanwhile are kept).
  bool ReadPacket(InterleavedPacket* packet, std::chrono::milliseconds deadline = kDeadline) {
    // One deadline covers the whole call, not each read.
    auto end = Clock::now() + deadline;
    for (;;) {
      if (!packets_.empty()) {
        *packet = packets_.front();
        packets_.erase(packets_.begin());
        return true;
      }
      if (!ReadSome(end)) return false;
      Parse();
    }
  }

  // True when the server closed the connection before the deadline.
  bool WaitClosed(std::chrono::milliseconds deadline = kDeadline) {
    auto end = Clock::now() + deadline;
    // Packets that arrive meanwhile are dropped, but responses stay queued.
    while (!closed_) {
      if (!ReadSome(end)) return closed_;
      Parse();
      packets_.clear();
    }
    return true;
  }

  // The next response; interleaved packets that come first are kept.
  RtspResponse ReadResponse(std::chrono::milliseconds deadline = kDeadline) {
    auto end = Clock::now() + deadline;
    for (;;) {
      // Parsing first returns a response already buffered without waiting on the socket.
      Parse();
      if (!responses_.empty()) {
        RtspResponse response = responses_.front();
        responses_.erase(responses_.begin());
        return response;
      }
      if (!ReadSome(end)) return RtspResponse();
    }
  }

  // Nothing but interleaved data arrives within the time (no answer).
  bool NoResponseWithin(std::chrono::milliseconds window) {
    auto end = Clock::now() + window;
    while (Clock::now() < end) {
      Parse();
      if (!responses_.empty()) return false;
      if (!ReadSome(end)) break;
    }
    // A last Parse covers bytes read in the final round before the window ended.
    Parse();
    return responses_.empty();
  }

 private:
  RtspResponse RequestOnce(const std::string& method, const std::string& url,
                           const std::string& headers, const std::string& authorization) {
    // CSeq counts from 1 on each connection, and the Authorization line goes before the caller's
    // headers.
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(++cseq_) +
                       "\r\n" + authorization + headers + "User-Agent: doorpanel-test\r\n\r\n";
    if (!SendRaw(text)) return RtspResponse();
    return ReadResponse();
  }

  // The key must be followed directly by a quote: realm="door" with key "realm=" gives "door". The
  // result is empty when the key is absent or the quote is never closed.
  static std::string Quoted(const std::string& text, const std::string& key) {
    size_t at = text.find(key + "\"");
    if (at == std::string::npos) return "";
    at += key.size() + 1;
    size_t end = text.find('"', at);
    return end == std::string::npos ? "" : text.substr(at, end - at);
  }

  // False on a passed deadline, a poll time-out or error, or a closed peer. After recv returns 0
  // or fails, closed_ stays set and every later call returns false at once.
  bool ReadSome(Clock::time_point end) {
    if (fd_ < 0 || closed_) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return false;
    struct pollfd poll_fd = {fd_, POLLIN, 0};
    if (poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    ssize_t got = recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    input_.append(chunk, static_cast<size_t>(got));
    return true;
  }

  void Parse() {
    for (;;) {
      if (input_.empty()) return;
      // An interleaved frame is '$', a channel byte and a big-endian length: 24 00 05 DC is
      // channel 0 with 1500 bytes. A partial frame waits for more input.
      if (input_[0] == '$') {
        if (input_.size() < 4) return;
        size_t length = (uint8_t(input_[2]) << 8) | uint8_t(input_[3]);
        if (input_.size() < length + 4) return;
        InterleavedPacket packet;
        packet.channel = static_cast<uint8_t>(input_[1]);
        packet.data = input_.substr(4, length);
        packets_.push_back(packet);
        input_.erase(0, length + 4);
        continue;
      }
      // A response is parsed only once its blank line has arrived. The status comes from "RTSP/1.0
      // 200 OK" as 200; any other first line leaves 0, but the response is still consumed.
      size_t end = input_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      RtspResponse response;
      std::string head = input_.substr(0, end + 2);
      size_t body = 0;
      size_t line_start = head.find("\r\n");
      if (head.compare(0, 9, "RTSP/1.0 ") == 0) response.status = atoi(head.c_str() + 9);
      // line_start points at the CRLF before each header line. head keeps the last CRLF, so the
      // loop ends after the final line.
      while (line_start != std::string::npos && line_start + 2 < head.size()) {
        size_t line_end = head.find("\r\n", line_start + 2);
        std::string line = head.substr(line_start + 2, line_end - line_start - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          // Leading spaces of the value are stripped; trailing ones are kept.
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value[0] == ' ') value.erase(0, 1);
          response.headers[line.substr(0, colon)] = value;
        }
        line_start = line_end;
      }
      // Without Content-Length the body is empty. With it, the whole response waits until the full
      // body is buffered.
      if (!response.Header("Content-Length").empty()) {
        body = static_cast<size_t>(atoi(response.Header("Content-Length").c_str()));
      }
      if (input_.size() < end + 4 + body) return;
      response.body = input_.substr(end + 4, body);
      response.text = input_.substr(0, end + 4 + body);
      responses_.push_back(response);
      input_.erase(0, end + 4 + body);
    }
  }

  int fd_ = -1;
  std::string host_;
  uint16_t port_ = 0;
  std::string username_;
  std::string password_;
  uint32_t cseq_ = 0;
  std::string input_;
  bool closed_ = false;
  std::string sdp_;
  std::string session_;
  std::vector<InterleavedPacket> packets_;
  std::vector<RtspResponse> responses_;
};

// A talk-back frame as an indoor monitor writes it.
inline std::string TalkbackFrame(uint32_t sender_address_network_order, uint8_t kind,
                                 const std::string& payload) {
  // The length counts everything after the first four bytes (12 header bytes plus payload): a
  // 320-byte payload gives 332, stored as 0x01, 0x4C in bytes 2 and 3.
  const uint32_t length = static_cast<uint32_t>(payload.size()) + 12;
  std::string frame(16, '\0');
  frame[0] = '#';
  frame[2] = static_cast<char>(length >> 8);
  frame[3] = static_cast<char>(length & 0xFF);
  // The address is copied as given, so the caller's network order is what goes on the wire. Byte 1
  // and bytes 9 to 15 stay zero.
  memcpy(&frame[4], &sender_address_network_order, 4);
  frame[8] = static_cast<char>(kind);
  return frame + payload;
}

}  // namespace test_support
