// The device of a live view for the NAT lab: listens through the signalling
// bridge (the viewer's offer brings the ICE server list), and once the
// WebRTC-mode session is up pushes the test pattern's pictures at 25 a
// second, the whole file --rounds times, printing "HANDLE <h>" and
// "PUSHED <pictures>". Audio frames from the viewer are counted until it
// leaves: "AUDIO <frames> <bytes of the first>" (none: "AUDIO 0 0").
// "--log-level 1" lowers the library's log threshold for a run that fails.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "MediaFixture.h"
#include "bridge_link.h"
#include "orvi_p2p_rtc.h"
#include "util/orvi_p2p_log.h"

namespace {

const char* Arg(int argc, char** argv, const char* name, const char* fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  int bridge = atoi(Arg(argc, argv, "--bridge", "0"));
  std::string bridge_host = Arg(argc, argv, "--bridge-host", "127.0.0.1");
  int rounds = atoi(Arg(argc, argv, "--rounds", "2"));
  std::vector<test_support::AccessUnit> units = test_support::LoadAccessUnits(test_support::VideoCodec::kH264);
  if (units.empty()) {
    printf("NO VIDEO\n");
    return 2;
  }
  if (BridgeLinkInitDevice("device-1") != 0 || !BridgeLinkStart("device-1", bridge, bridge_host)) {
    printf("INIT FAILED\n");
    return 2;
  }
  const char* level = Arg(argc, argv, "--log-level", nullptr);
  if (level != nullptr) orvi_p2p_log_set_level(atoi(level));
  int handle = orvi_p2p_rtc_listen();
  printf("HANDLE %d\n", handle);
  fflush(stdout);
  if (handle <= 0) return 3;

  int audio_frames = 0, first_audio = 0;
  std::vector<uint8_t> audio(4096);
  auto drain_audio = [&] {
    for (;;) {
      RtcMediaFrame in;
      memset(&in, 0, sizeof(in));
      in.data = audio.data();
      in.capacity = static_cast<uint32_t>(audio.size());
      int n = orvi_p2p_rtc_recv_frame(handle, &in);
      if (n <= 0) return;
      if (in.frame_type == 0) {
        if (audio_frames++ == 0) first_audio = n;
      }
    }
  };
  int pushed = 0;
  auto next = std::chrono::steady_clock::now();
  for (int round = 0; round < rounds; ++round) {
    for (const test_support::AccessUnit& unit : units) {
      std::string annexb;
      for (const std::string& nal : unit.nals) annexb += std::string("\0\0\0\1", 4) + nal;
      RtcMediaFrame frame;
      memset(&frame, 0, sizeof(frame));
      frame.data = reinterpret_cast<uint8_t*>(&annexb[0]);
      frame.length = static_cast<uint32_t>(annexb.size());
      frame.pts = static_cast<uint64_t>(pushed) * 40000;
      frame.frame_type = unit.key ? 2 : 1;
      if (orvi_p2p_rtc_push_frame(handle, &frame) < 0) break;
      ++pushed;
      drain_audio();
      next += std::chrono::milliseconds(40);
      std::this_thread::sleep_until(next);
    }
  }
  printf("PUSHED %d\n", pushed);
  fflush(stdout);
  // The viewer leaves once it has what it needs; audio is counted till then.
  while (orvi_p2p_rtc_check_closed(handle) == 0) {
    drain_audio();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  drain_audio();
  printf("AUDIO %d %d\n", audio_frames, first_audio);
  fflush(stdout);
  orvi_p2p_rtc_close(handle, 0);
  BridgeLinkStop();
  orvi_p2p_rtc_deinit();
  return 0;
}
