// A whole RTSP server connection fed by a client: requests with digest
// authentication, DESCRIBE/SETUP/PLAY of a real session, interleaved RTCP,
// talk-back frames ("#") and "Force IFrame", arriving in read-sized pieces
// over a socket pair. The client end is drained so answers never pile up.
#include <fcntl.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

#include "rtsp/EventLoop.h"
#include "rtsp/G711ASource.h"
#include "rtsp/H264Source.h"
#include "rtsp/MediaSession.h"
#include "rtsp/RtspConnection.h"
#include "rtsp/RtspServer.h"

namespace {

// Reaches the read and close handlers the scheduler would call.
class FedConnection : public rtsp::RtspConnection {
 public:
  using RtspConnection::RtspConnection;
  void Read() { HandleRead(); }
  void End() { HandleClose(); }
};

rtsp::EventLoop* loop = nullptr;
std::shared_ptr<rtsp::RtspServer> server;

void Drain(int fd) {
  char sink[8192];
  while (read(fd, sink, sizeof(sink)) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  loop = new rtsp::EventLoop(1);
  server = rtsp::RtspServer::CreateServer(loop);
  rtsp::RtspHooks hooks;
  hooks.request_key_frame = [](uint32_t) {};
  hooks.talking_monitor = [] { return 0u; };
  hooks.talkback = [](uint8_t, const uint8_t*, uint32_t) {};
  server->SetHooks(hooks);
  server->SetPublicSuffixes({"01/main", "01/sub"});
  for (const char* suffix : {"01/main", "btn0-MainStream"}) {
    auto session = rtsp::MediaSession::CreateSession(suffix);
    session->AddSource(0, rtsp::H264Source::CreateNew(25));
    session->AddSource(1, rtsp::G711ASource::CreateNew());
    server->AddSession(session);
  }
  server->SetPrivateCredentials("realm", "admin", "panel");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  fcntl(pair[1], F_SETFL, O_NONBLOCK);
  auto connection = std::make_shared<FedConnection>(server, loop->NextTaskScheduler(), pair[0]);
  const size_t piece = static_cast<size_t>(data[0]) * 32 + 1;
  for (size_t offset = 1; offset < size && !connection->IsClosed(); offset += piece) {
    const size_t length = size - offset < piece ? size - offset : piece;
    if (write(pair[1], data + offset, length) != static_cast<ssize_t>(length)) break;
    while (!connection->IsClosed()) {
      int waiting = 0;
      if (ioctl(pair[0], FIONREAD, &waiting) != 0 || waiting <= 0) break;
      connection->Read();
      Drain(pair[1]);
    }
  }
  connection->End();
  Drain(pair[1]);
  connection.reset();
  close(pair[1]);
  return 0;
}
