// Common base of the RTSP server and the RTSP pusher: the two digest
// credential sets, the SDP session name, the URL parts and the session
// lookups that connections use. Always held by shared pointer.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtsp {

class MediaSession;

// What the device around the RTSP layer supplies to server connections.
// Every member may be left empty.
struct RtspHooks {
  // Asks for a key frame: for the stream of that session when a client
  // starts playing it, for every stream (session id 0) when the talking
  // monitor sent "Force IFrame".
  std::function<void(uint32_t session_id)> request_key_frame;
  // Address of the monitor in a talk, network byte order; 0 when none.
  std::function<uint32_t()> talking_monitor;
  // One talk-back frame of the talking monitor: kind 0 is 640 bytes of 16-bit
  // PCM at 8 kHz, kind 'a' AAC with its ADTS header.
  std::function<void(uint8_t kind, const uint8_t* payload, uint32_t size)> talkback;
};

class Rtsp : public std::enable_shared_from_this<Rtsp> {
 public:
  // A snapshot of one credential set, as a new connection copies it; its
  // flag is the set's has_..._credentials_.
  struct Credentials {
    bool configured = false;
    std::string realm;
    std::string username;
    std::string password;
  };

  Rtsp() = default;
  virtual ~Rtsp();
  Rtsp(const Rtsp&) = delete;
  Rtsp& operator=(const Rtsp&) = delete;

  // Configured when realm and user name are set (the password may be empty).
  virtual void SetPrivateCredentials(std::string realm, std::string username, std::string password);
  // Configured only when all three are set: otherwise the public sessions
  // are open without authentication.
  virtual void SetPublicCredentials(std::string realm, std::string username, std::string password);
  virtual void SetSessionName(std::string name);
  virtual std::string GetSessionName();
  virtual std::string GetUrl();
  virtual std::string GetPrivateRealm();
  virtual std::shared_ptr<MediaSession> FindSessionBySuffix(const std::string& suffix);
  virtual std::shared_ptr<MediaSession> FindSessionById(uint32_t id);

  Credentials GetPrivateCredentials();
  Credentials GetPublicCredentials();

  // URL suffixes served with the public credential set; a request whose
  // suffix contains one of them needs that set, every other the private one.
  void SetPublicSuffixes(std::vector<std::string> suffixes);
  bool IsPublicSuffix(const std::string& suffix);

  void SetHooks(RtspHooks hooks);
  RtspHooks GetHooks();

 protected:
  std::mutex rtsp_mutex_;  // guards every field below
  bool has_private_credentials_ = false;
  bool has_public_credentials_ = false;
  Credentials private_credentials_;  // realm, user name and password (flag above)
  Credentials public_credentials_;
  std::string session_name_;
  std::string url_;
  std::string host_;
  uint16_t port_ = 0;
  std::string suffix_;
  std::vector<std::string> public_suffixes_;
  RtspHooks hooks_;
};

}  // namespace rtsp
