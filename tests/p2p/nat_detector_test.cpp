// NAT type detector: how the test outcomes combine into a result, and a
// server name that cannot be resolved. The four real NAT behaviours are
// named in the NAT lab (tests/cloud/test_nat_lab.py).
#include <gtest/gtest.h>

#include <cstring>

#include "coturn_lab.h"
#include "stun/orvi_p2p_nat_detector.h"
#include "uv_test_loop.h"

namespace {

orvi_p2p_sockaddr A(const char* ip, uint16_t port) { return coturn_lab::Addr(ip, port); }

TEST(P2pNatDetector, OutcomesCombineIntoTheResult) {
  struct Case {
    const char* name;
    orvi_p2p_sockaddr m1, m2, m3;
    int change_both, change_port;
    int expected;
  } cases[] = {
      {"same mapping everywhere, open", A("198.51.100.1", 4000), A("198.51.100.1", 4000), A("198.51.100.1", 4000), 1, 1,
       1},
      {"same mapping, only the port change passes", A("198.51.100.1", 4000), A("198.51.100.1", 4000),
       A("198.51.100.1", 4000), 0, 1, 2},
      {"same mapping, nothing unsolicited passes", A("198.51.100.1", 4000), A("198.51.100.1", 4000),
       A("198.51.100.1", 4000), 0, 0, 3},
      {"mapping per address, port change passes", A("198.51.100.1", 4000), A("198.51.100.1", 4001),
       A("198.51.100.1", 4000), 0, 1, 5},
      {"mapping per address and port", A("198.51.100.1", 4000), A("198.51.100.1", 4001), A("198.51.100.1", 4002), 0, 0,
       9},
  };
  for (const Case& c : cases) {
    int mapping = orvi_p2p_nat_mapping_type(&c.m1, &c.m2, &c.m3);
    int filtering = orvi_p2p_nat_filtering_type(c.change_both, c.change_port);
    EXPECT_EQ(orvi_p2p_nat_result(mapping, filtering), c.expected) << c.name;
  }
  EXPECT_EQ(orvi_p2p_nat_result(0, 1), -1);
  EXPECT_EQ(orvi_p2p_nat_result(2, 4), -1);
}

TEST(P2pNatDetector, AServerNameThatDoesNotResolveGivesMinusTwo) {
  // In the test's own namespace no name server is reachable: the query
  // fails at once and nothing leaves the machine.
  ASSERT_TRUE(coturn_lab::EnterLab());
  UvTestLoop loop;
  orvi_p2p_nat_detector_cfg cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.loop = loop.get();
  snprintf(cfg.server1, sizeof(cfg.server1), "detector-one.invalid");
  cfg.port1 = 3478;
  snprintf(cfg.server2, sizeof(cfg.server2), "detector-two.invalid");
  cfg.port2 = 3478;
  orvi_p2p_sockaddr_parse(&cfg.bind_addr, "0.0.0.0", 0);
  static int result = 0;
  static int calls = 0;
  result = 0;
  calls = 0;
  cfg.on_result = [](orvi_p2p_nat_detector*, int family, int r) {
    EXPECT_EQ(family, AF_INET);
    result = r;
    ++calls;
  };
  orvi_p2p_nat_detector* d = nullptr;
  ASSERT_EQ(orvi_p2p_nat_detector_create(&cfg, &d), 0);
  ASSERT_TRUE(loop.RunUntil([] { return calls > 0; }, 15000));
  EXPECT_EQ(result, -2);
  loop.RunUntil([] { return false; }, 500);
  EXPECT_EQ(calls, 1);
  orvi_p2p_nat_detector_destroy(d);
}

}  // namespace
