// NAT type detector: classifies the NAT's mapping and filtering behaviour
// with classic Binding requests (a random magic, never the RFC 5389 one) and
// CHANGE-REQUEST against two detector servers, and reports one result:
// 1..9 = (mapping - 1) x 3 + filtering, each 1 endpoint-independent,
// 2 address-dependent, 3 address-and-port-dependent; -1 a name query could
// not start or the types do not combine, -2 the servers were not resolved
// in time, -3 the mapping tests failed. Worker loop only.
#pragma once

#include <stdint.h>

#include "stun/orvi_p2p_sockaddr.h"

typedef struct uv_loop_s uv_loop_t;
typedef struct orvi_p2p_nat_detector orvi_p2p_nat_detector;

typedef struct orvi_p2p_nat_detector_cfg {
  uv_loop_t* loop;
  char server1[128];
  uint32_t port1;
  char server2[128];
  uint32_t port2;
  char username[64];  // empty when none
  char password[64];
  orvi_p2p_sockaddr bind_addr;  // its family is the detector's
  // How long the mapping and the filtering tests wait for answers; 0 is
  // ORVI_P2P_NAT_TEST_TIMEOUT_MS. A lab without loss waits less for the
  // answers a filtering NAT never lets through.
  uint32_t test_timeout_ms;
  void (*on_result)(orvi_p2p_nat_detector* detector, int family, int result);
} orvi_p2p_nat_detector_cfg;

enum {
  ORVI_P2P_NAT_DNS_TIMEOUT_MS = 5000,
  ORVI_P2P_NAT_TEST_TIMEOUT_MS = 10000,
  ORVI_P2P_NAT_TICK_MS = 200,
};

int orvi_p2p_nat_detector_create(const orvi_p2p_nat_detector_cfg* cfg, orvi_p2p_nat_detector** out);
void orvi_p2p_nat_detector_destroy(orvi_p2p_nat_detector* detector);
void orvi_p2p_nat_detector_set_user_data(orvi_p2p_nat_detector* detector, void* user_data);
void* orvi_p2p_nat_detector_get_user_data(orvi_p2p_nat_detector* detector);
// Pure decisions of the detector, from the tests' outcomes.
int orvi_p2p_nat_mapping_type(const orvi_p2p_sockaddr* mapped1, const orvi_p2p_sockaddr* mapped2,
                              const orvi_p2p_sockaddr* mapped3);
int orvi_p2p_nat_filtering_type(int change_both_answered, int change_port_answered);
// (mapping - 1) x 3 + filtering, or -1 outside 1..3 x 1..3.
int orvi_p2p_nat_result(int mapping, int filtering);
