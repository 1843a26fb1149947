// A small PLC modem of the second family for the management-message tests. The
// test process gets a private network whose "eth0" is a veth cable; the modem
// listens with a raw socket (ethertype 0x88E1) on the cable's other end and
// answers as the modem's management address 00:b0:52:00:00:01 (or as its own
// MAC when asked there). Its frames are read and written here byte by byte,
// independently of the device's frame code, and every frame on the cable can
// be saved as a pcap file for tshark's HomePlug AV dissector.
//
// Answers: device information (0xA0FC), file access (0xA4FC: read, write and
// read-to-file, "can't open file" for a missing file), product command
// (0xA4F0, 0x8001 sets the modem's MAC), reset (0xA008) and an echo type
// (0xA0F0) that confirms the reassembled request in as many fragments as needed.
#pragma once

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PrivateNetwork.h"

class FakePlcModem {
 public:
  static constexpr uint8_t kManagement[6] = {0x00, 0xB0, 0x52, 0x00, 0x00, 0x01};
  static constexpr uint16_t kEchoType = 0xA0F0;

  struct Frame {
    bool from_device;
    std::vector<uint8_t> bytes;
    struct timeval when;
  };

  ~FakePlcModem() { Stop(); }

  // Enters a private network with eth0 and starts the modem on its cable.
  bool Start(const char* door_cidr = "10.77.8.2/24") {
    if (!EnterPrivateNetwork(door_cidr)) return false;
    sock_ = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(0x88E1));
    if (sock_ < 0) return false;
    struct ifreq request;
    memset(&request, 0, sizeof(request));
    snprintf(request.ifr_name, sizeof(request.ifr_name), "eth0peer");
    if (ioctl(sock_, SIOCGIFINDEX, &request) < 0) return false;
    struct sockaddr_ll local;
    memset(&local, 0, sizeof(local));
    local.sll_family = AF_PACKET;
    local.sll_protocol = htons(0x88E1);
    local.sll_ifindex = request.ifr_ifindex;
    if (bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) return false;
    if (pipe(stop_pipe_) != 0) return false;
    thread_ = std::thread([this] { Run(); });
    return true;
  }

  void Stop() {
    if (thread_.joinable()) {
      if (write(stop_pipe_[1], "x", 1) != 1) perror("stop pipe");
      thread_.join();
    }
    for (int fd : {sock_, stop_pipe_[0], stop_pipe_[1]}) {
      if (fd >= 0) close(fd);
    }
    sock_ = stop_pipe_[0] = stop_pipe_[1] = -1;
  }

  // --- the modem's state -------------------------------------------------------
  void SetFile(const std::string& name, const std::string& content) {
    std::lock_guard<std::mutex> guard(lock_);
    files_[name] = content;
  }
  bool HasFile(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return files_.count(name) != 0;
  }
  std::string File(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    return files_.count(name) ? files_[name] : std::string();
  }
  void SetMac(const uint8_t mac[6]) {
    std::lock_guard<std::mutex> guard(lock_);
    memcpy(mac_, mac, 6);
  }
  std::string MacText() {
    std::lock_guard<std::mutex> guard(lock_);
    char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac_[0], mac_[1], mac_[2], mac_[3], mac_[4], mac_[5]);
    return text;
  }
  int Resets() { return resets_; }
  int ProductCommands() { return product_commands_; }
  // Requests of a type answered, and received (answered or not).
  int Requests(uint16_t type) {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_.count(type) ? requests_[type] : 0;
  }
  int Received(uint16_t type) {
    std::lock_guard<std::mutex> guard(lock_);
    return received_.count(type) ? received_[type] : 0;
  }
  // Request types the modem never answers (all of them with Silence()).
  void Ignore(uint16_t type) {
    std::lock_guard<std::mutex> guard(lock_);
    ignored_.insert(type);
  }
  void Silence() { silent_ = true; }
  // File uploads (file access, operation 0) are received but never confirmed.
  void IgnoreUploads() { ignore_uploads_ = true; }
  // Multi-fragment confirmations go out last fragment first.
  void SendFragmentsOutOfOrder() { out_of_order_ = true; }
  // File-access confirmations carry this many extra data bytes beyond the frame.
  void ClaimLongerData(int extra) { claim_extra_ = extra; }
  // Answers a second time from another address (multi-response tests).
  void AnswerAlsoAs(const uint8_t mac[6]) {
    std::lock_guard<std::mutex> guard(lock_);
    memcpy(twin_, mac, 6);
    has_twin_ = true;
  }

  // Waits until the modem has answered this many requests of a type.
  bool WaitRequests(uint16_t type, int count, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                             [&] { return requests_.count(type) && requests_[type] >= count; });
  }

  bool WaitReceived(uint16_t type, int count, int timeout_ms = 3000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(timeout_ms),
                             [&] { return received_.count(type) && received_[type] >= count; });
  }

  std::vector<Frame> Frames() {
    std::lock_guard<std::mutex> guard(lock_);
    return frames_;
  }

  // Every frame on the cable as a pcap file (Ethernet link type).
  bool WritePcap(const std::string& path) { return WritePcapFile(path, Frames()); }

  // Frames as a pcap file of Ethernet frames, for tshark.
  static bool WritePcapFile(const std::string& path, const std::vector<Frame>& frames) {
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    uint32_t header[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 1};
    fwrite(header, sizeof(header), 1, out);
    for (const Frame& frame : frames) {
      uint32_t record[4] = {static_cast<uint32_t>(frame.when.tv_sec), static_cast<uint32_t>(frame.when.tv_usec),
                            static_cast<uint32_t>(frame.bytes.size()), static_cast<uint32_t>(frame.bytes.size())};
      fwrite(record, sizeof(record), 1, out);
      fwrite(frame.bytes.data(), 1, frame.bytes.size(), out);
    }
    return fclose(out) == 0;
  }

  static uint16_t Le16(const uint8_t* at) { return static_cast<uint16_t>(at[0] | at[1] << 8); }
  static uint32_t Le32(const uint8_t* at) {
    return static_cast<uint32_t>(at[0] | at[1] << 8 | at[2] << 16) | static_cast<uint32_t>(at[3]) << 24;
  }
  static void PutLe16(uint8_t* at, uint16_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
  }

 private:
  struct Partial {
    std::vector<uint8_t> payload;
    int next = 0;
  };

  void Run() {
    uint8_t frame[2048];
    for (;;) {
      pollfd fds[2] = {{sock_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      sockaddr_ll from;
      socklen_t size = sizeof(from);
      ssize_t got = recvfrom(sock_, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&from), &size);
      if (got < 17 || from.sll_pkttype == PACKET_OUTGOING) continue;
      Record(true, frame, static_cast<size_t>(got));
      Handle(frame, static_cast<size_t>(got));
    }
  }

  void Record(bool from_device, const uint8_t* bytes, size_t length) {
    Frame copy{from_device, std::vector<uint8_t>(bytes, bytes + length), {}};
    gettimeofday(&copy.when, nullptr);
    std::lock_guard<std::mutex> guard(lock_);
    frames_.push_back(copy);
  }

  void Handle(const uint8_t* frame, size_t length) {
    if (silent_) return;
    uint8_t mmv = frame[14];
    uint16_t type = Le16(frame + 15);
    size_t at = 17;
    int count = 1, index = 0;
    if (mmv == 1) {
      count = (frame[17] >> 4) + 1;
      index = frame[17] & 0x0F;
      at += 2;
    }
    bool vendor = type >= 0xA000 && type <= 0xAFFF;
    if (vendor) at += 3;
    if (length < at || (type & 3) != 0) return;
    const uint8_t* destination = frame;
    uint8_t source[6];
    uint8_t twin[6];
    bool has_twin = false;
    bool ignored = false;
    {
      std::lock_guard<std::mutex> guard(lock_);
      bool broadcast = memcmp(destination, "\xff\xff\xff\xff\xff\xff", 6) == 0;
      if (!broadcast && memcmp(destination, kManagement, 6) != 0 && memcmp(destination, mac_, 6) != 0) return;
      memcpy(source, broadcast ? mac_ : destination, 6);
      memcpy(twin, twin_, 6);
      has_twin = has_twin_;
      if (index + 1 == count) received_[type]++;
      ignored = ignored_.count(type) != 0;
    }
    changed_.notify_all();
    if (ignored) return;
    // Reassembly of multi-fragment requests.
    std::vector<uint8_t> payload;
    {
      std::string key(reinterpret_cast<const char*>(frame + 6), 6);
      Partial& partial = partials_[key];
      if (index == 0) partial = Partial{};
      if (index != partial.next) return;
      partial.payload.insert(partial.payload.end(), frame + at, frame + length);
      partial.next++;
      if (partial.next < count) return;
      payload = partial.payload;
      partials_.erase(key);
    }
    std::vector<uint8_t> answer;
    if (type == 0xA0FC) {
      answer.assign(31, 0);
      answer[7] = 0x11;
      answer[8] = 2;
      std::lock_guard<std::mutex> guard(lock_);
      memcpy(answer.data() + 9, mac_, 6);
    } else if (type == 0xA4FC) {
      if (!FileAccess(payload, &answer)) return;
    } else if (type == 0xA4F0) {
      answer.assign(153, 0);
      if (payload.size() >= 8 && Le16(payload.data()) == 0x8001) {
        std::lock_guard<std::mutex> guard(lock_);
        memcpy(mac_, payload.data() + 2, 6);
      } else {
        answer[0] = 1;
      }
      ++product_commands_;
    } else if (type == 0xA008) {
      answer.assign(1, 0);
      ++resets_;
    } else if (type == kEchoType) {
      answer = payload;
    } else {
      return;
    }
    // Counted before the answer goes out: the device may act on the answer,
    // and the test read the count, before this thread runs again.
    {
      std::lock_guard<std::mutex> guard(lock_);
      requests_[type]++;
    }
    changed_.notify_all();
    Confirm(frame + 6, source, static_cast<uint16_t>(type + 1), frame[14] == 1 ? frame[18] : 0, answer);
    if (has_twin) Confirm(frame + 6, twin, static_cast<uint16_t>(type + 1), 0, answer);
  }

  // Operation 0 stores the data, 1 and 7 return the file in 1024-byte pieces.
  bool FileAccess(const std::vector<uint8_t>& request, std::vector<uint8_t>* answer) {
    if (request.size() < 1072) return false;
    uint8_t operation = request[0];
    std::string name(reinterpret_cast<const char*>(request.data() + 2),
                     strnlen(reinterpret_cast<const char*>(request.data() + 2), 32));
    uint16_t total = Le16(request.data() + 34);
    uint16_t index = Le16(request.data() + 36);
    uint32_t offset = Le32(request.data() + 38);
    uint16_t data_length = Le16(request.data() + 46);
    std::string data;
    std::lock_guard<std::mutex> guard(lock_);
    if (operation == 0 && ignore_uploads_) return false;
    if (operation == 0) {
      std::string& stored = uploads_[name];
      if (index == 0) stored.clear();
      stored.resize(offset);
      stored.append(reinterpret_cast<const char*>(request.data() + 48), data_length);
      if (index + 1 >= total) files_[name] = stored;
    } else {
      std::string content = files_.count(name) ? files_[name] : std::string("can't open file");
      total = static_cast<uint16_t>(content.empty() ? 1 : (content.size() + 1023) / 1024);
      size_t start = static_cast<size_t>(index) * 1024;
      data = start < content.size() ? content.substr(start, 1024) : std::string();
    }
    answer->assign(45, 0);
    (*answer)[1] = operation;
    memcpy(answer->data() + 3, name.data(), name.size());
    PutLe16(answer->data() + 35, total);
    PutLe16(answer->data() + 37, index);
    PutLe16(answer->data() + 43, static_cast<uint16_t>(data.size() + static_cast<size_t>(claim_extra_)));
    answer->insert(answer->end(), data.begin(), data.end());
    return true;
  }

  void Confirm(const uint8_t* destination, const uint8_t* source, uint16_t type, uint8_t sequence,
               const std::vector<uint8_t>& payload) {
    const size_t maximum = 1492;
    int count = payload.empty() ? 1 : static_cast<int>((payload.size() + maximum - 1) / maximum);
    std::vector<std::vector<uint8_t>> frames;
    for (int index = 0; index < count; ++index) {
      std::vector<uint8_t> frame(destination, destination + 6);
      frame.insert(frame.end(), source, source + 6);
      uint8_t header[] = {0x88,
                          0xE1,
                          1,
                          static_cast<uint8_t>(type),
                          static_cast<uint8_t>(type >> 8),
                          static_cast<uint8_t>(((count - 1) << 4) | index),
                          sequence,
                          0x00,
                          0xB0,
                          0x52};
      frame.insert(frame.end(), header, header + sizeof(header));
      size_t start = static_cast<size_t>(index) * maximum;
      size_t part = payload.size() - start < maximum ? payload.size() - start : maximum;
      frame.insert(frame.end(), payload.begin() + static_cast<long>(start),
                   payload.begin() + static_cast<long>(start + part));
      if (part < 42) frame.resize(frame.size() + 42 - part, 0);
      frames.push_back(frame);
    }
    if (out_of_order_) std::reverse(frames.begin(), frames.end());
    for (const auto& frame : frames) {
      Record(false, frame.data(), frame.size());
      if (send(sock_, frame.data(), frame.size(), 0) != static_cast<ssize_t>(frame.size())) perror("modem send");
    }
  }

  int sock_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> uploads_;
  std::map<std::string, Partial> partials_;
  std::map<uint16_t, int> requests_;
  std::map<uint16_t, int> received_;
  std::set<uint16_t> ignored_;
  std::vector<Frame> frames_;
  uint8_t mac_[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  uint8_t twin_[6] = {0};
  bool has_twin_ = false;
  std::atomic<bool> silent_{false};
  std::atomic<bool> out_of_order_{false};
  std::atomic<bool> ignore_uploads_{false};
  std::atomic<int> claim_extra_{0};
  std::atomic<int> resets_{0};
  std::atomic<int> product_commands_{0};
};
