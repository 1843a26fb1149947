// A data-mode session whose only path is a UDP relay stand-in (the test
// path on fixed loopback ports): this process is the app, p2p_peer the
// device, signalling through the Python bridge. The device moves `bytes`
// of its pattern each way on four channels, then waits for the session to
// close and prints what its blocked reader got. StartAppLibrary is this
// process's app library for the data-mode scenarios. Test code only.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "ProgramRunner.h"
#include "SelfCommand.h"
#include "WaitUntil.h"
#include "bridge_link.h"
#include "orvi_p2p_rtc.h"
#include "test_path.h"
#include "test_peers.h"

// This process as the app: 4 channels with the camera layer's buffer sizes
// (the library raises them to its floors), linked to the bridge; false when
// either fails.
inline bool StartAppLibrary(int bridge_port, const std::string& bridge_host = "127.0.0.1",
                            void (*on_log)(const char*, int) = nullptr) {
  RtcOptions options;
  memset(&options, 0, sizeof(options));
  snprintf(options.local_id, sizeof(options.local_id), "%s", "app-1");
  options.on_signaling_mqtt = BridgeLinkSend;
  options.on_log = on_log;
  options.max_channel_number = 4;
  options.max_session_number = 4;
  const uint32_t send[4] = {4096, 132422, 132422, 132422}, recv[4] = {4096, 1024, 32768, 1024};
  for (int i = 0; i < 4; ++i) options.max_send_buffer_size[i] = send[i], options.max_recv_buffer_size[i] = recv[i];
  return orvi_p2p_rtc_init(&options) == 0 && BridgeLinkStart("app-1", bridge_port, bridge_host);
}

class RelayAloneScenario {
 public:
  // Ports: the bridge's, then the app's and the device's relay ends.
  RelayAloneScenario(int bridge_port, int app_relay_port, int device_relay_port)
      : bridge_port_(bridge_port), app_port_(app_relay_port), device_port_(device_relay_port) {}
  ~RelayAloneScenario() {
    orvi_p2p_rtc_deinit();
    BridgeLinkStop();
    TestPathUninstall();
  }

  // Everything up and the app's session connected: its handle, or 0.
  int Start(uint32_t seed, size_t bytes, void (*on_log)(const char*, int) = nullptr) {
    if (!bridge.Start({P2P_TEST_PYTHON, std::string(P2P_TEST_SOURCE_DIR) + "/signaling_bridge.py", "--port",
                       std::to_string(bridge_port_), "--seed", std::to_string(seed)}))
      return 0;
    if (!WaitUntil([this] { return UdpPortBound(bridge_port_); }, 20000)) return 0;
    std::vector<std::string> device_argv = ProgramCommand(P2P_PEER);
    device_argv.insert(device_argv.end(),
                       {"--role", "device", "--id", "device-1", "--bridge", std::to_string(bridge_port_), "--bytes",
                        std::to_string(bytes), "--seed", std::to_string(seed), "--relay-port",
                        std::to_string(device_port_), "--relay-peer-port", std::to_string(app_port_)});
    if (!device.Start(device_argv)) return 0;
    // The device answers once its library is up, which on a crowded machine
    // can take longer than the app's connect limit (30 s at most) allows.
    if (!device.WaitForOutput("READY\n", std::chrono::milliseconds(ScaledTestMs(60000)))) return 0;
    TestPathOptions path;
    path.relay_port = app_port_;
    path.relay_peer_port = device_port_;
    TestPathInstall(path);
    if (!StartAppLibrary(bridge_port_, "127.0.0.1", on_log)) return 0;
    std::string token = R"({"udpRelay":{"urls":"test:relay"}})";
    int handle = orvi_p2p_rtc_connect("device-1", token.c_str(), static_cast<int>(token.size()), "trace-2", 0, 30000);
    return handle > 0 ? handle : 0;
  }

  test_support::Program bridge;
  test_support::Program device;

 private:
  int bridge_port_, app_port_, device_port_;
};
