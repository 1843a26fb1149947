// One TCP connection of the RTSP service. In server mode it answers a
// client's requests, checks its digest credentials, ties it to a media
// session and starts its RTP flow; the same connection carries the talk-back
// frames of an indoor monitor ("#") and the "Force IFrame" text. In pusher
// mode it publishes a session to a remote server (OPTIONS, ANNOUNCE, SETUP,
// RECORD). Held by shared pointer; Start() it once it is.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "rtsp/Channel.h"
#include "rtsp/DigestAuthentication.h"
#include "rtsp/RtpConnection.h"
#include "rtsp/Rtsp.h"
#include "rtsp/RtspClientState.h"
#include "rtsp/RtspRequestParser.h"
#include "rtsp/TcpConnection.h"

namespace rtsp {

class RtspConnection : public TcpConnection {
 public:
  enum Mode : uint32_t { kServerMode = 0, kPusherMode = 1 };
  enum RtpState : uint32_t { kRtpNone = 0, kRtpPlaying = 1, kRtpRecording = 2 };

  // Bytes left unparsed after a read from this many on are thrown away.
  static constexpr uint32_t kMaxUnparsedBytes = 2049;
  // Talk-back frames are taken once this many bytes wait.
  static constexpr uint32_t kTalkbackMinBytes = 656;
  static constexpr uint32_t kTalkbackHeaderBytes = 16;
  static constexpr uint32_t kTalkbackPcmBytes = 640;
  static constexpr uint8_t kTalkbackPcm = 0;
  static constexpr uint8_t kTalkbackAac = 'a';

  // The owner's credential sets and hooks are copied now: a later change
  // applies to later connections only.
  RtspConnection(std::shared_ptr<Rtsp> owner, std::shared_ptr<TaskScheduler> task_scheduler,
                 int sockfd, Mode mode = kServerMode);
  ~RtspConnection() override;

  // Pusher mode, on the scheduler thread: starts the request sequence.
  void SendOptionsRequest();

  // Server mode: the connection closes when it has completed no request
  // request_ms after it was accepted, or when it has played nothing for
  // session_ms since it was accepted or last moved on (chose, set up or
  // stopped playing a stream, or carried the talk). Other requests, answered
  // or refused, do not keep it open. Checked on its own scheduler.
  void WatchIdle(uint32_t request_ms, uint32_t session_ms);

  uint32_t GetMode() const { return mode_; }
  uint32_t GetRtpState() const { return rtp_state_; }
  uint32_t GetSessionId() const { return session_id_; }
  uint16_t GetSessionNumber() const { return session_number_; }

 private:
  bool HandleRtspInput(BufferReader& buffer);
  void HandleConnectionClose();

  // Server side.
  void HandleRequest(BufferReader& buffer);
  void ServeRequest();
  void HandleCmdOptions();
  void HandleCmdDescribe();
  void HandleCmdSetup();
  void HandleCmdPlay();
  void HandleCmdParameter();
  void HandleCmdTeardown();
  bool CheckAuthorization();
  // False when the frame at the front is not complete yet.
  bool HandleTalkbackFrames(BufferReader& buffer);
  bool DiscardInterleavedFrame(BufferReader& buffer);
  bool FromTalkingMonitor(const uint8_t* frame_address);
  void LeaveSession();
  void StopMedia(bool in_session);
  void RemoveRtcpChannel(uint32_t channel);

  // Pusher side; false closes the connection.
  bool HandleResponse(BufferReader& buffer);
  bool SendAnnounceRequest();
  bool SendSetupOrRecord();
  void StartRecording();

  void SendText(const char* text, int length);
  // The idle watch's timer: false once the connection is closed or closing.
  bool CheckIdle();
  // The standing at the server's cap, from what the client holds now; a
  // rise is progress that restarts the idle clock.
  void UpdateStanding();

  std::weak_ptr<Rtsp> owner_;
  std::weak_ptr<TaskScheduler> scheduler_;
  const Mode mode_;
  uint32_t rtp_state_ = kRtpNone;
  uint32_t session_id_ = 0;
  uint16_t session_number_ = 0;
  bool private_auth_passed_ = true;
  bool public_auth_passed_ = true;
  std::string nonce_;
  std::unique_ptr<DigestAuthentication> private_auth_;
  std::unique_ptr<DigestAuthentication> public_auth_;
  RtspHooks hooks_;
  ChannelPtr rtcp_channels_[RtpConnection::kMaxChannels];
  RtspRequestParser parser_;
  RtspClientState client_state_;
  std::shared_ptr<RtpConnection> rtp_connection_;
  // Idle watch (scheduler thread only): limits, and when the clock started.
  uint32_t request_limit_ms_ = 0;
  uint32_t session_limit_ms_ = 0;
  int64_t idle_since_ms_ = 0;
  bool completed_request_ = false;
  bool talked_ = false;  // has carried the talking monitor's talk-back
};

}  // namespace rtsp
