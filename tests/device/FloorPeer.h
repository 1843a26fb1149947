// A floor device (an indoor monitor or another door station on the floor bus)
// for the floor-bus unit tests. The test process becomes the door station's
// network (eth0, 10.77.6.2); the peer lives in a second network namespace at
// the other end of eth0's cable (10.77.6.1) and holds the floor ports 21558
// and 21560 and the debug host's port 13792. Frames are made and opened with
// the device's framer, which the cipher and frame tests check independently;
// messages are JSON texts written here from the floor message's members.
#pragma once

#include <arpa/inet.h>
#include <cjson/cJSON.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "Common/ComPacket.h"
#include "Floor/FloorComtask.h"
#include "PrivateNetwork.h"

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
      sockets_[0] = Open(kFloorBroadcastPort);
      sockets_[1] = Open(kFloorUnicastPort);
      sockets_[2] = Open(kFloorDebugHostPort);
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
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0) return false;
      pollfd fds[3] = {{sockets_[0], POLLIN, 0}, {sockets_[1], POLLIN, 0}, {sockets_[2], POLLIN, 0}};
      if (poll(fds, 3, static_cast<int>(left.count())) <= 0) return false;
      for (int i = 0; i < 3; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        uint8_t data[2048];
        sockaddr_in from;
        socklen_t size = sizeof(from);
        ssize_t got = recvfrom(fds[i].fd, data, sizeof(data), 0, reinterpret_cast<sockaddr*>(&from), &size);
        if (got <= 0) continue;
        frame->when = std::chrono::steady_clock::now();
        frame->size = static_cast<size_t>(got);
        char text[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        frame->from = text;
        frame->from_port = ntohs(from.sin_port);
        frame->to_port = i == 0 ? kFloorBroadcastPort : (i == 1 ? kFloorUnicastPort : kFloorDebugHostPort);
        if (i == 2) {
          frame->command = 0;
          frame->body.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(got));
          return true;
        }
        ComFrame opened;
        if (ComPacketOpen(data, static_cast<size_t>(got), &opened) != 0) continue;
        frame->command = opened.command;
        frame->body.assign(reinterpret_cast<const char*>(opened.body),
                           strnlen(reinterpret_cast<const char*>(opened.body), opened.length));
        return true;
      }
    }
  }

  // The next frame of a command, skipping others.
  bool ReceiveCommand(uint8_t command, FloorPeerFrame* frame, int timeout_ms = 1000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() < 0 || !Receive(frame, static_cast<int>(left.count()))) return false;
      if (frame->command == command && frame->to_port != kFloorDebugHostPort) return true;
    }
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

  static sockaddr_in Address(const char* text, uint16_t port) {
    sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, text, &address.sin_addr);
    return address;
  }

 private:
  bool Send(int socket_index, const char* address, uint16_t port, uint8_t command, const std::string& json) {
    uint8_t frame[kComFrameMax];
    int size = ComPacketBuild(command, json.c_str(), json.size() + 1, kComFillerLong, frame, sizeof(frame));
    if (size < 0) return false;
    sockaddr_in to = Address(address, port);
    return sendto(sockets_[socket_index], frame, static_cast<size_t>(size), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) == size;
  }

  static int Open(uint16_t port) {
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof(on));
    sockaddr_in local = Address("0.0.0.0", port);
    if (bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
      close(sock);
      return -1;
    }
    return sock;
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

// A member of a JSON text as text ("<none>" when absent; numbers in decimal).
inline std::string FloorMember(const std::string& json, const char* key) {
  cJSON* root = cJSON_Parse(json.c_str());
  const cJSON* item = cJSON_GetObjectItemCaseSensitive(root, key);
  std::string value = "<none>";
  if (cJSON_IsString(item)) value = item->valuestring;
  if (cJSON_IsNumber(item)) value = std::to_string(static_cast<long long>(item->valuedouble));
  cJSON_Delete(root);
  return value;
}
