// Test peers and checks shared by the P2P tests: openssl s_server kept
// alive through a pipe with its output collected, the UDP port test, and
// the hashes of an ffmpeg framemd5 listing. Test code only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "MediaFixture.h"
#include "ProgramRunner.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "bridge_link.h"
#include "orvi_p2p_rtc.h"
#include "rtc/orvi_p2p_ctx.h"
#include "test_path.h"
#include "util/orvi_p2p_misc.h"

extern char** environ;

// What a case started in this process, stopped however the case ends (a
// failed ASSERT returns early): the library, the bridge link and the test
// path, so the next case of a whole run starts clean. Each step is harmless
// when its part is not running.
class LibraryStopAtEnd {
 public:
  LibraryStopAtEnd() = default;
  LibraryStopAtEnd(const LibraryStopAtEnd&) = delete;
  LibraryStopAtEnd& operator=(const LibraryStopAtEnd&) = delete;
  ~LibraryStopAtEnd() {
    orvi_p2p_rtc_deinit();
    BridgeLinkStop();
    TestPathUninstall();
  }
};

// s_server ends when its standard input ends: it gets a pipe kept open
// until the handshake is over, and its output is collected afterwards.
class OpensslServer {
 public:
  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    return rc == 0;
  }
  // Reads its output until the text appears or the time is up.
  bool WaitFor(const std::string& text, int timeout_ms) {
    uint64_t start = orvi_p2p_time_ms();
    while (output_.find(text) == std::string::npos) {
      if (orvi_p2p_time_expired(start, static_cast<uint32_t>(timeout_ms))) return false;
      struct pollfd p = {stdout_, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char chunk[4096];
      ssize_t got = read(stdout_, chunk, sizeof(chunk));
      if (got <= 0) return false;
      output_.append(chunk, static_cast<size_t>(got));
    }
    return true;
  }
  // Ends it and returns everything it printed.
  std::string Finish() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    close(stdin_);
    char chunk[4096];
    ssize_t got;
    while ((got = read(stdout_, chunk, sizeof(chunk))) > 0) output_.append(chunk, static_cast<size_t>(got));
    close(stdout_);
    return output_;
  }
  ~OpensslServer() {
    if (pid_ > 0) Finish();
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

// openssl s_server as the DTLS-SRTP server holding the identity (its files
// written to root), exporting the 60 bytes of SRTP keying material.
inline bool StartDtlsServer(OpensslServer* server, TestRoot* root, const DtlsIdentity& identity, int port) {
  root->WriteFile("/server.pem", identity.cert);
  root->WriteFile("/server.key", identity.key);
  return server->Start({"openssl", "s_server", "-dtls1_2", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                        root->Host("/server.pem"), "-key", root->Host("/server.key"), "-use_srtp",
                        "SRTP_AES128_CM_SHA1_80", "-keymatexport", "EXTRACTOR-dtls_srtp", "-keymatexportlen", "60",
                        "-naccept", "1"});
}

// True once something listens on the UDP port of 127.0.0.1.
inline bool UdpPortBound(int port) {
  std::ifstream table("/proc/net/udp");
  char wanted[8];
  snprintf(wanted, sizeof(wanted), ":%04X", port);
  std::string line;
  while (std::getline(table, line))
    if (line.find(wanted) != std::string::npos && line.find(wanted) < 20) return true;
  return false;
}

// The hash column of every video line of a framemd5 listing.
inline std::vector<std::string> FrameHashes(const std::string& listing) {
  std::vector<std::string> hashes;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    size_t comma = line.rfind(',');
    if (comma == std::string::npos) continue;
    std::string hash = line.substr(comma + 1);
    while (!hash.empty() && (hash[0] == ' ')) hash.erase(0, 1);
    if (hash.size() == 32) hashes.push_back(hash);
  }
  return hashes;
}

// The framemd5 hashes ffmpeg decodes from a source file (empty on failure).
inline std::vector<std::string> SourceFrameHashes(const std::string& source) {
  auto reference = test_support::RunProgram({"ffmpeg", "-v", "error", "-i", source, "-f", "framemd5", "-"},
                                            std::chrono::seconds(60));
  return reference.status == 0 ? FrameHashes(reference.output) : std::vector<std::string>();
}

// ffmpeg receiving H.264 (payload type 96) as plain RTP on a port of
// 127.0.0.1 and printing the framemd5 of the given number of frames; true
// once it listens.
inline bool StartFfmpegReceiver(test_support::Program* ffmpeg, TestRoot* root, int port, size_t frames) {
  root->WriteFile("/stream.sdp", "v=0\no=- 0 0 IN IP4 127.0.0.1\ns=-\nc=IN IP4 127.0.0.1\nt=0 0\nm=video " +
                                     std::to_string(port) +
                                     " RTP/AVP 96\na=rtpmap:96 H264/90000\na=fmtp:96 packetization-mode=1\n");
  if (!ffmpeg->Start({"ffmpeg", "-v", "error", "-threads", "1", "-protocol_whitelist", "file,udp,rtp", "-i",
                      root->Host("/stream.sdp"), "-frames:v", std::to_string(frames), "-f", "framemd5", "-"}))
    return false;
  return WaitUntil([port] { return UdpPortBound(port); }, 20000);
}

// Hands each picture of the source, then the first five again (they let a
// receiver that stops after the source's count finish the real ones), as an
// Annex-B frame record with a 25 fps pts in microseconds; the record's data
// lives for the call.
inline void ForEachSourceFrame(const std::vector<test_support::AccessUnit>& units,
                               const std::function<void(size_t, RtcMediaFrame&)>& use) {
  std::vector<test_support::AccessUnit> sent = units;
  for (size_t i = 0; i < 5 && i < units.size(); ++i) sent.push_back(units[i]);
  for (size_t i = 0; i < sent.size(); ++i) {
    std::string annexb;
    for (const std::string& nal : sent[i].nals) annexb += std::string("\0\0\0\1", 4) + nal;
    RtcMediaFrame frame;
    memset(&frame, 0, sizeof(frame));
    frame.data = reinterpret_cast<uint8_t*>(&annexb[0]);
    frame.length = static_cast<uint32_t>(annexb.size());
    frame.pts = i * 40000;
    frame.frame_type = sent[i].key ? 2 : 1;
    use(i, frame);
  }
}
