// Entry of every unit-test program. The device code broadcasts on the network
// it finds, so each test process first moves into a network namespace of its
// own holding only loopback: nothing a test sends can reach the machine's
// real interfaces. Tests that need an "eth0" add one with EnterPrivateNetwork.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>

#include "SelfCommand.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  StartDeathTestsThroughSelfCommand();
  if (unshare(CLONE_NEWNET) != 0) {
    perror("unit tests need root for a private network namespace (unshare)");
    return 1;
  }
  if (system("ip link set lo up") != 0) {
    fprintf(stderr, "cannot bring up loopback in the private network namespace\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
