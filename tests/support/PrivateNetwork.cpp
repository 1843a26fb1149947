#include "PrivateNetwork.h"

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// A veth end is taken into use by the kernel's link watcher, after "ip link
// set up" has returned and up to a second later (longer on a loaded machine).
// Until then the end has no queue ("qdisc noop") and drops every frame it is
// given to send: a test's first request would be lost.
bool LinkCarriesFrames(const char* name) {
  std::string command = std::string("ip -o link show dev ") + name;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return false;
  std::string text;
  char buffer[512];
  while (fgets(buffer, sizeof(buffer), out) != nullptr) text += buffer;
  pclose(out);
  return text.find("state UP") != std::string::npos && text.find("qdisc noop") == std::string::npos;
}

}  // namespace

bool EnterPrivateNetwork(const char* address_cidr) {
  if (unshare(CLONE_NEWNET) != 0) return false;
  std::string commands = std::string("ip link set lo up && ip link add eth0 type veth peer name eth0peer && ip link set eth0peer up && ip addr add ") +
                         address_cidr + " dev eth0 && ip link set eth0 up";
  if (system(commands.c_str()) != 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!LinkCarriesFrames("eth0") || !LinkCarriesFrames("eth0peer")) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
