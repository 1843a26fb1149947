// The pusher's side of RTSP: the requests it sends to a remote server and
// the reading of that server's answers.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "rtsp/BufferReader.h"

namespace rtsp {

class RtspClientState {
 public:
  enum Request : uint32_t { kOptions = 0, kDescribe = 1, kAnnounce = 2, kSetup = 3, kRecord = 4 };

  void SetUserAgent(std::string user_agent) { user_agent_ = std::move(user_agent); }
  void SetUrl(std::string url) { url_ = std::move(url); }

  // Each writes its request (CSeq = stored CSeq + 1) and records it as the
  // last request. Length, or 0 when it does not fit.
  int BuildOptionsRequest(char* buffer, size_t size);
  int BuildDescribeRequest(char* buffer, size_t size);
  int BuildAnnounceRequest(char* buffer, size_t size, const std::string& sdp);
  // Track 0 uses interleaved channels 0-1, track 1 channels 2-3.
  int BuildSetupTcpRequest(char* buffer, size_t size, int track);
  int BuildRecordRequest(char* buffer, size_t size);

  // True while all is well: complete says whether a whole answer was taken.
  // False: the answer is not "200 OK". A Session header is kept.
  bool ParseResponse(BufferReader& buffer, bool* complete);

  Request GetLastRequest() const { return last_request_; }
  uint32_t GetCSeq() const { return cseq_; }
  std::string GetSession() const { return session_; }

 private:
  Request last_request_ = kOptions;
  uint32_t cseq_ = 0;
  std::string user_agent_ = "doorpanel";
  std::string url_;
  std::string session_;
};

}  // namespace rtsp
