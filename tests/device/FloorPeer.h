// A floor device (an indoor monitor or another door station on the floor bus)
// for the floor-bus unit tests. The test process becomes the door station's
// network (eth0, 10.77.6.2); the peer lives in a second network namespace at
// the other end of eth0's cable (10.77.6.1) and holds the floor ports 21558
// and 21560 and the debug host's port 13792. Frames are made and opened with
// the device's framer, which the cipher and frame tests check independently;
// messages are JSON texts written here from the floor message's members.
#pragma once

#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Common/ComPacket.h"
#include "Common/NetWork.h"
#include "Floor/FloorComtask.h"
#include "PrivateNetwork.h"
#include "UdpPeer.h"

constexpr const char* kFloorDoorCidr = "10.77.6.2/24";
constexpr const char* kFloorDoorAddress = "10.77.6.2";
constexpr const char* kFloorPeerAddress = "10.77.6.1";

struct FloorPeerFrame {
  uint8_t command = 0;
  std::string body;  // text up to its zero (the mirror's whole datagram)
  std::string from;
  uint16_t from_port = 0;
  uint16_t to_port = 0;  // 21558, 21560 or 13792
  size_t size = 0;
  std::chrono::steady_clock::time_point when;
};

class FloorPeer {
 public:
  ~FloorPeer() {
    for (int sock : sockets_) {
      if (sock >= 0) close(sock);
    }
  }

  bool Start() {
    if (!EnterPrivateNetwork(kFloorDoorCidr)) return false;
    SetNetworkReadyForTest(1);
    // The peer's namespace is made by a helper thread: a socket keeps the
    // namespace of the thread that made it after the thread is gone.
    std::mutex lock;
    std::condition_variable changed;
    pid_t tid = 0;
    bool moved = false;
    bool ok = false;
    std::thread helper([&] {
      bool own = unshare(CLONE_NEWNET) == 0;
      {
        std::lock_guard<std::mutex> guard(lock);
        tid = own ? static_cast<pid_t>(syscall(SYS_gettid)) : -1;
      }
      changed.notify_all();
      if (!own) return;
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return moved; });
      std::string setup = std::string("ip link set lo up && ip addr add ") + kFloorPeerAddress +
                          "/24 broadcast + dev eth0peer && ip link set eth0peer up";
      if (system(setup.c_str()) != 0) return;
      sockets_[0] = OpenPeerSocket("0.0.0.0", kFloorBroadcastPort, true);
      sockets_[1] = OpenPeerSocket("0.0.0.0", kFloorUnicastPort, true);
      sockets_[2] = OpenPeerSocket("0.0.0.0", kFloorDebugHostPort, true);
      ok = sockets_[0] >= 0 && sockets_[1] >= 0 && sockets_[2] >= 0;
    });
    {
      std::unique_lock<std::mutex> guard(lock);
      changed.wait(guard, [&] { return tid != 0; });
    }
    if (tid > 0) {
      std::string move =
          "ip link set eth0peer netns /proc/" + std::to_string(getpid()) + "/task/" + std::to_string(tid) + "/ns/net";
      if (system(move.c_str()) != 0) tid = -1;
    }
    {
      std::lock_guard<std::mutex> guard(lock);
      moved = true;
    }
    changed.notify_all();
    helper.join();
    return tid > 0 && ok && Reachable();
  }

  // The next datagram on any of the three ports within the time limit; frames
  // that do not open are skipped.
  bool Receive(FloorPeerFrame* frame, int timeout_ms = 1000) {
    return ReceiveBefore(PeerDeadlineIn(timeout_ms), frame);
  }

  // The next frame of a command, skipping others.
  bool ReceiveCommand(uint8_t command, FloorPeerFrame* frame, int timeout_ms = 1000) {
    PeerDeadline deadline = PeerDeadlineIn(timeout_ms);
    while (ReceiveBefore(deadline, frame)) {
      if (frame->command == command && frame->to_port != kFloorDebugHostPort) return true;
    }
    return false;
  }

  // Nothing at all arrives within the time.
  bool Quiet(int timeout_ms) {
    FloorPeerFrame frame;
    return !Receive(&frame, timeout_ms);
  }

  // A frame of the text (with its zero) to the door's unicast port, from port 21560.
  bool SendUnicast(uint8_t command, const std::string& json) {
    return Send(1, kFloorDoorAddress, kFloorUnicastPort, command, json);
  }
  // A subnet broadcast to port 21558.
  bool SendBroadcast(uint8_t command, const std::string& json) {
    return Send(0, "10.77.6.255", kFloorBroadcastPort, command, json);
  }
  bool SendRaw(const uint8_t* data, size_t size, uint16_t port) {
    sockaddr_in to = Address(kFloorDoorAddress, port);
    return sendto(sockets_[1], data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
           static_cast<ssize_t>(size);
  }

  static sockaddr_in Address(const char* text, uint16_t port) { return PeerAddress(text, port); }

  // Hands a frame of the text (with its zero) to a door listener as if it had
  // come from the sender's unicast port.
  static void Deliver(FloorListener listener, uint8_t command, const std::string& json,
                      const char* from = kFloorPeerAddress) {
    uint8_t frame[kComFrameMax];
    int size = ComPacketBuild(command, json.c_str(), json.size() + 1, kComFillerLong, frame, sizeof(frame));
    ASSERT_GT(size, 0);
    sockaddr_in sender = Address(from, kFloorUnicastPort);
    FloorHandleDatagram(listener, frame, static_cast<size_t>(size), &sender);
  }

 private:
  bool ReceiveBefore(PeerDeadline deadline, FloorPeerFrame* frame) {
    static constexpr uint16_t kPorts[3] = {kFloorBroadcastPort, kFloorUnicastPort, kFloorDebugHostPort};
    PeerDatagram datagram;
    while (NextPeerDatagram(sockets_, deadline, &datagram)) {
      frame->when = std::chrono::steady_clock::now();
      frame->size = datagram.size;
      frame->from = datagram.from;
      frame->from_port = datagram.from_port;
      frame->to_port = kPorts[datagram.socket_index];
      if (frame->to_port == kFloorDebugHostPort) {
        frame->command = 0;
        frame->body.assign(reinterpret_cast<const char*>(datagram.data), datagram.size);
        return true;
      }
      ComFrame opened;
      if (ComPacketOpen(datagram.data, datagram.size, &opened) != 0) continue;
      frame->command = opened.command;
      frame->body.assign(reinterpret_cast<const char*>(opened.body),
                         strnlen(reinterpret_cast<const char*>(opened.body), opened.length));
      return true;
    }
    return false;
  }

  bool Send(int socket_index, const char* address, uint16_t port, uint8_t command, const std::string& json) {
    uint8_t frame[kComFrameMax];
    int size = ComPacketBuild(command, json.c_str(), json.size() + 1, kComFillerLong, frame, sizeof(frame));
    if (size < 0) return false;
    sockaddr_in to = Address(address, port);
    return sendto(sockets_[socket_index], frame, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == size;
  }

  // Waits until a datagram from the peer reaches the door's side: the cable is
  // up and both ends know each other's link address, so that no first frame
  // of a test waits for address resolution.
  bool Reachable() {
    int door = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local = Address(kFloorDoorAddress, 0);
    socklen_t size = sizeof(local);
    if (bind(door, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
        getsockname(door, reinterpret_cast<sockaddr*>(&local), &size) != 0) {
      close(door);
      return false;
    }
    bool reached = false;
    for (int attempt = 0; attempt < 100 && !reached; ++attempt) {
      sendto(sockets_[1], "ping", 4, 0, reinterpret_cast<sockaddr*>(&local), sizeof(local));
      pollfd fd = {door, POLLIN, 0};
      reached = poll(&fd, 1, 50) == 1;
    }
    close(door);
    return reached;
  }

  int sockets_[3] = {-1, -1, -1};
};

// A floor message: the members of a floor device's message, plus extras.
inline std::string FloorMessage(const char* token, const char* local_type, const char* remote_type, const char* ip,
                                double src_room, double dst_room, int src_extension = 1) {
  cJSON* root = cJSON_CreateObject();
  cJSON_AddStringToObject(root, "Token", token);
  cJSON_AddStringToObject(root, "LocalDevType", local_type);
  cJSON_AddStringToObject(root, "RemoteDevType", remote_type);
  cJSON_AddStringToObject(root, "IP", ip);
  cJSON_AddNumberToObject(root, "SrcRoom", src_room);
  cJSON_AddNumberToObject(root, "DstRoom", dst_room);
  cJSON_AddNumberToObject(root, "SrcExtension", src_extension);
  cJSON_AddNumberToObject(root, "DstExtension", 0);
  char* text = cJSON_PrintUnformatted(root);
  std::string result = text;
  cJSON_free(text);
  cJSON_Delete(root);
  return result;
}
