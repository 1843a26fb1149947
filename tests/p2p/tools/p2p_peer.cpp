// A second library instance for the session tests (the library has one
// context per process): the device (listen) or the app (connect) of a
// data-mode session over the test path, signalling through the bridge.
// Prints "READY" once its library is up and linked to the bridge.
// Moves the channel pattern both ways, prints "SENT <channel> <bytes>
// <sha256>" and "RECV <channel> <bytes> <sha256> <errors>" per channel,
// then waits for the peer to close and prints what a blocked reader got
// ("RELEASED <result>"), then the copies of timed-out data segments its TCP
// relay path took ("TCP COPIES <sent> <held> <transmissions, hex mask> <most
// queued> <late>"). With --ices '<JSON server list>' the session runs over the
// library's ICE agent instead of the test path (the app offers the list in
// its token; the device takes it from the offer).
// "--log-level 1" lowers the library's log threshold (1 debug) for a run
// that needs the agent's checks in its log.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "bridge_link.h"
#include "channel_transfer.h"
#include "orvi_p2p_rtc.h"
#include "rtc/orvi_p2p_session.h"
#include "test_path.h"
#include "util/orvi_p2p_log.h"

namespace {

const char* Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string role = Arg(argc, argv, "--role", "device");
  std::string id = Arg(argc, argv, "--id", "device-1");
  std::string remote = Arg(argc, argv, "--remote", "app-1");
  int bridge = atoi(Arg(argc, argv, "--bridge", "0"));
  std::string bridge_host = Arg(argc, argv, "--bridge-host", "127.0.0.1");
  size_t bytes = strtoul(Arg(argc, argv, "--bytes", "1048576"), nullptr, 10);
  uint32_t seed = static_cast<uint32_t>(atoi(Arg(argc, argv, "--seed", "1")));
  int channels = atoi(Arg(argc, argv, "--channels", "4"));
  TestPathOptions path;
  path.loss_percent = atoi(Arg(argc, argv, "--loss", "0"));
  path.reorder_percent = atoi(Arg(argc, argv, "--reorder", "0"));
  path.flip_datagram = atoi(Arg(argc, argv, "--flip", "-1"));
  path.seed = seed;
  path.relay_port = atoi(Arg(argc, argv, "--relay-port", "0"));
  path.relay_peer_port = atoi(Arg(argc, argv, "--relay-peer-port", "0"));
  // With an ICE server list the library's own ICE agent is the path (the
  // app offers the list in its token); otherwise the test path stands in.
  std::string ices = Arg(argc, argv, "--ices", "");
  if (ices.empty()) TestPathInstall(path);

  RtcOptions options;
  memset(&options, 0, sizeof(options));
  snprintf(options.local_id, sizeof(options.local_id), "%s", id.c_str());
  options.on_signaling_mqtt = BridgeLinkSend;
  options.max_channel_number = static_cast<uint32_t>(channels);
  options.max_session_number = 4;
  // The camera layer's sizes; the library raises them to its floors.
  const uint32_t send[4] = {4096, 132422, 132422, 132422}, recv[4] = {4096, 1024, 32768, 1024};
  for (int i = 0; i < 4; ++i) options.max_send_buffer_size[i] = send[i], options.max_recv_buffer_size[i] = recv[i];
  options.video_bitrate_kbps = 1000;
  if (orvi_p2p_rtc_init(&options) != 0 || !BridgeLinkStart(id, bridge, bridge_host)) {
    printf("INIT FAILED\n");
    return 2;
  }
  printf("READY\n");
  fflush(stdout);
  const char* level = Arg(argc, argv, "--log-level", nullptr);
  if (level != nullptr) orvi_p2p_log_set_level(atoi(level));
  int handle;
  if (role == "device") {
    handle = orvi_p2p_rtc_listen();
  } else {
    // With relay ports the UDP relay is the only path.
    std::string token = !ices.empty()           ? "{\"ices\":" + ices + "}"
                        : path.relay_port != 0 ? "{\"udpRelay\":{\"urls\":\"test:relay\"}}"
                                               : "{\"ices\":[{\"urls\":\"test:path\"}]}";
    handle = orvi_p2p_rtc_connect(remote.c_str(), token.c_str(), static_cast<int>(token.size()), "trace-peer", 0, 30000);
  }
  printf("HANDLE %d\n", handle);
  fflush(stdout);
  if (handle <= 0) return 3;
  // The device writes streams 100 + i, the app streams i.
  std::vector<ChannelResult> results =
      RunChannelTransfer(handle, channels, seed, role == "device" ? 100 : 0, bytes);
  for (int i = 0; i < channels; ++i) {
    std::vector<uint8_t> sent = TestPattern(seed, (role == "device" ? 100 : 0) + static_cast<uint32_t>(i), bytes);
    printf("SENT %d %zu %s\n", i, bytes, Sha256Hex(sent.data(), sent.size()).c_str());
  }
  for (size_t i = 0; i < results.size(); ++i)
    printf("RECV %zu %zu %s %d %d\n", i, results[i].received, results[i].sha256.c_str(), results[i].write_error,
           results[i].read_error);
  fflush(stdout);
  // A reader blocked without limit is released when the peer closes.
  uint8_t buf[64];
  int len = sizeof(buf);
  int rc = orvi_p2p_rtc_recv(handle, 0, buf, &len, -1);
  printf("RELEASED %d CLOSED %d\n", rc, orvi_p2p_rtc_check_closed(handle));
  RtcTcpCopyCounts copies = {};
  if (rtc_session_tcp_copies(handle, &copies) == 0)
    printf("TCP COPIES %" PRIu64 " %" PRIu64 " %" PRIx64 " %" PRIu64 " %" PRIu64 "\n", copies.sent, copies.held,
           copies.transmissions, copies.most_queued, copies.late);
  fflush(stdout);
  orvi_p2p_rtc_close(handle, 0);
  BridgeLinkStop();
  orvi_p2p_rtc_deinit();
  return 0;
}
