#include "PrivateNetwork.h"

#include <sched.h>

#include <cstdlib>
#include <string>

bool EnterPrivateNetwork(const char* address_cidr) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  std::string commands = std::string("ip link set lo up && ip link add eth0 type veth peer name eth0peer && ip link set eth0peer up && ip addr add ") +
                         address_cidr + " dev eth0 && ip link set eth0 up";
  return system(commands.c_str()) == 0;
}
