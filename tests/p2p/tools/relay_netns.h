// The relay scenarios' networks: three network namespaces made for one
// test, on documentation address ranges. The app namespace holds this
// process (the library as app), the relay namespace the relay twin and the
// signalling bridge (the cloud side, on RelayNetworks::kRelay4/kRelay6),
// the device namespace the device program. The app and the device each
// reach the relay over a veth pair and never each other. Names are unique
// per process and test; everything is deleted when the object goes, and
// this thread returns to the namespace it came from. Also: the hosts file
// of a test bound over /etc/hosts, and running a case in a fresh copy of
// the test program. Test code only.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ProgramRunner.h"
#include "SelfCommand.h"
#include "relay_twin.h"

// Runs a command without a shell; true when it exits with 0.
inline bool RunCommand(const std::vector<std::string>& argv) {
  test_support::ProgramResult result = test_support::RunProgram(argv, std::chrono::seconds(20));
  if (result.status != 0) fprintf(stderr, "%s failed: %s\n", argv[0].c_str(), result.output.c_str());
  return result.status == 0;
}

class RelayNetworks {
 public:
  static constexpr const char* kRelay4 = "203.0.113.32";
  static constexpr const char* kRelay6 = "2001:db8:32::1";

  RelayNetworks() = default;
  RelayNetworks(const RelayNetworks&) = delete;
  RelayNetworks& operator=(const RelayNetworks&) = delete;
  ~RelayNetworks() {
    if (home_ >= 0) {
      setns(home_, CLONE_NEWNET);
      close(home_);
    }
    for (const std::string& name : made_) RunCommand({"ip", "netns", "del", name});
  }

  // Makes the three namespaces and their links, and moves this thread (and
  // the threads and programs it starts from now on) into the app's.
  bool Create() {
    static int count = 0;
    std::string tag = "p2pr" + std::to_string(getpid() % 100000) + "-" + std::to_string(++count);
    app_ = tag + "-app";
    relay_ = tag + "-relay";
    device_ = tag + "-dev";
    for (const std::string& name : {app_, relay_, device_}) {
      if (!RunCommand({"ip", "netns", "add", name})) return false;
      made_.push_back(name);
      if (!RunCommand({"ip", "-n", name, "link", "set", "lo", "up"})) return false;
    }
    // The relay's own addresses sit on its loopback; both links lead there.
    if (!RunCommand({"ip", "-n", relay_, "addr", "add", std::string(kRelay4) + "/32", "dev", "lo"}) ||
        !RunCommand({"ip", "-n", relay_, "addr", "add", std::string(kRelay6) + "/128", "dev", "lo"}))
      return false;
    if (!Link(app_, "192.0.2", "2001:db8:a::") || !Link(device_, "198.51.100", "2001:db8:d::")) return false;
    home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int app = open(("/run/netns/" + app_).c_str(), O_RDONLY | O_CLOEXEC);
    bool entered = home_ >= 0 && app >= 0 && setns(app, CLONE_NEWNET) == 0;
    if (app >= 0) close(app);
    return entered;
  }

  // True when a UDP socket of the relay's namespace is bound to the port
  // (looked up from there: this thread visits it).
  bool RelayUdpBound(int port) const {
    int relay = open(("/run/netns/" + relay_).c_str(), O_RDONLY | O_CLOEXEC);
    int app = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    bool bound = false;
    if (relay >= 0 && app >= 0 && setns(relay, CLONE_NEWNET) == 0) {
      char wanted[8];
      snprintf(wanted, sizeof(wanted), ":%04X", port);
      bound = ReadFile("/proc/thread-self/net/udp").find(wanted) != std::string::npos;
      setns(app, CLONE_NEWNET);
    }
    if (relay >= 0) close(relay);
    if (app >= 0) close(app);
    return bound;
  }

  // A command line run in the relay's or the device's namespace.
  std::vector<std::string> InRelay(const std::vector<std::string>& argv) const { return In(relay_, argv); }
  std::vector<std::string> InDevice(const std::vector<std::string>& argv) const { return In(device_, argv); }

 private:
  static std::vector<std::string> In(const std::string& name, const std::vector<std::string>& argv) {
    std::vector<std::string> out = {"ip", "netns", "exec", name};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }

  // A veth pair from the side's namespace to the relay's: the side is .2 /
  // ::2 with its default routes through the relay's .1 / ::1.
  bool Link(const std::string& side, const std::string& net4, const std::string& net6) {
    std::string near = "edge0", far = side == app_ ? "to-app" : "to-dev";
    return RunCommand({"ip", "link", "add", near, "netns", side, "type", "veth", "peer", "name", far, "netns",
                       relay_}) &&
           RunCommand({"ip", "-n", relay_, "addr", "add", net4 + ".1/24", "dev", far}) &&
           RunCommand({"ip", "-n", relay_, "addr", "add", net6 + "1/64", "dev", far, "nodad"}) &&
           RunCommand({"ip", "-n", relay_, "link", "set", far, "up"}) &&
           RunCommand({"ip", "-n", side, "addr", "add", net4 + ".2/24", "dev", near}) &&
           RunCommand({"ip", "-n", side, "addr", "add", net6 + "2/64", "dev", near, "nodad"}) &&
           RunCommand({"ip", "-n", side, "link", "set", near, "up"}) &&
           RunCommand({"ip", "-n", side, "route", "add", "default", "via", net4 + ".1"}) &&
           RunCommand({"ip", "-n", side, "-6", "route", "add", "default", "via", net6 + "1"});
  }

  std::string app_, relay_, device_;
  std::vector<std::string> made_;
  int home_ = -1;
};

// The test's hosts file (the system's lines plus "address name") bound over
// /etc/hosts in a mount namespace of this process; programs started from
// here on see it too.
inline bool BindHostsFile(const std::string& address, const std::string& name) {
  if (unshare(CLONE_NEWNS) != 0) return false;
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  char hosts[] = "/tmp/relay_hosts_XXXXXX";
  int fd = mkstemp(hosts);
  if (fd < 0) return false;
  std::string text = ReadFile("/etc/hosts") + "\n" + address + " " + name + "\n";
  bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  ok = ok && mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  unlink(hosts);  // the bind keeps the file while the process lives
  return ok;
}

// Name resolution runs on libuv's worker threads, which stay in the mount
// namespace they were started in: a case that binds its hosts file runs in a
// fresh copy of this program, before any resolution. True in the parent
// (the child's result is checked), false in the child (run the body).
inline bool RanInFreshProcess() {
  if (getenv("RELAY_TEST_FRESH_PROCESS") != nullptr) return false;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  setenv("RELAY_TEST_FRESH_PROCESS", "1", 1);
  test_support::Program child;
  std::vector<std::string> argv = SelfCommand();
  argv.push_back(filter);
  bool started = child.Start(argv);
  unsetenv("RELAY_TEST_FRESH_PROCESS");
  EXPECT_TRUE(started);
  auto result = child.Wait(std::chrono::seconds(170));
  EXPECT_EQ(result.status, 0) << result.output.substr(result.output.size() > 20000 ? result.output.size() - 20000 : 0);
  return true;
}
