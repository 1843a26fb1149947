// Runs the library's NAT type detector once from the namespace it is
// started in and prints "nat type N" (exit 0), for the NAT lab's tests.
// usage: p2p_nat_detect SERVER1 PORT1 SERVER2 PORT2 [TEST_TIMEOUT_MS]
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "stun/orvi_p2p_nat_detector.h"

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    fprintf(stderr, "usage: %s SERVER1 PORT1 SERVER2 PORT2 [TEST_TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  uv_loop_t loop;
  uv_loop_init(&loop);
  orvi_p2p_nat_detector_cfg cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.loop = &loop;
  snprintf(cfg.server1, sizeof(cfg.server1), "%s", argv[1]);
  cfg.port1 = static_cast<uint32_t>(atoi(argv[2]));
  snprintf(cfg.server2, sizeof(cfg.server2), "%s", argv[3]);
  cfg.port2 = static_cast<uint32_t>(atoi(argv[4]));
  orvi_p2p_sockaddr_parse(&cfg.bind_addr, "0.0.0.0", 0);
  if (argc == 6) cfg.test_timeout_ms = static_cast<uint32_t>(atoi(argv[5]));
  static int result = 0;
  static bool done = false;
  cfg.on_result = [](orvi_p2p_nat_detector*, int, int r) {
    result = r;
    done = true;
  };
  orvi_p2p_nat_detector* detector = nullptr;
  if (orvi_p2p_nat_detector_create(&cfg, &detector) != 0) return 1;
  while (!done) uv_run(&loop, UV_RUN_ONCE);
  orvi_p2p_nat_detector_destroy(detector);
  uv_run(&loop, UV_RUN_NOWAIT);
  printf("nat type %d\n", result);
  fflush(stdout);
  return 0;
}
