// The phone app's transport for the tests: runs the P2P library in the
// caller role and hands everything to the Python app over one Unix stream
// socket. Messages both ways: kind (1 byte), channel (1 byte), body length
// (u32, little-endian), body.
//   from Python: 'C' connect (body: remote id, token, trace id and an
//                optional LAN-mode flag "1", each on a line), 'S'
//                signalling for the library, 'D' bytes for a channel, 'X'
//                close (channel byte = reason)
//   to Python:   'H' connect result (decimal text), 'S' signalling the
//                library sends to the cloud, 'L' signalling it sends on the
//                LAN, 'D' bytes read from a channel, 'E' a channel's reader
//                ended (decimal result)
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvi_p2p_rtc.h"

namespace {

int sock = -1;
std::mutex write_lock;
std::atomic<int> handle{0};
std::atomic<bool> running{true};

bool WriteAll(const void* data, size_t len) {
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = write(sock, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadAll(void* data, size_t len) {
  char* p = static_cast<char*>(data);
  while (len > 0) {
    ssize_t n = read(sock, p, len);
    if (n <= 0) return false;
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

void Send(char kind, int channel, const void* body, size_t len) {
  uint8_t head[6] = {static_cast<uint8_t>(kind), static_cast<uint8_t>(channel)};
  for (int i = 0; i < 4; ++i) head[2 + i] = static_cast<uint8_t>(len >> (8 * i));
  std::lock_guard<std::mutex> guard(write_lock);
  WriteAll(head, sizeof(head));
  if (len > 0) WriteAll(body, len);
}

int SignalingOut(const char*, const char* msg, int len) {
  Send('S', 0, msg, static_cast<size_t>(len));
  return 0;
}

int LanSignalingOut(const char*, const char* msg, int len) {
  Send('L', 0, msg, static_cast<size_t>(len));
  return 0;
}

void Reader(int h, int channel) {
  std::vector<uint8_t> buf(65536);
  while (running.load()) {
    int len = static_cast<int>(buf.size());
    int ret = orvi_p2p_rtc_recv(h, channel, buf.data(), &len, 200);
    if (ret == 0 && len > 0) {
      Send('D', channel, buf.data(), static_cast<size_t>(len));
    } else if (ret != 0 && ret != -3) {
      std::string text = std::to_string(ret);
      Send('E', channel, text.data(), text.size());
      return;
    }
  }
}

void Connect(std::string body) {
  std::vector<std::string> parts;
  size_t at = 0;
  for (int i = 0; i < 4; ++i) {
    size_t nl = body.find('\n', at);
    parts.push_back(body.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
    at = nl == std::string::npos ? body.size() : nl + 1;
  }
  int h = orvi_p2p_rtc_connect(parts[0].c_str(), parts[1].c_str(), static_cast<int>(parts[1].size()),
                               parts[2].c_str(), parts[3] == "1" ? 1 : 0, 30000);
  handle = h;
  std::string text = std::to_string(h);
  Send('H', 0, text.data(), text.size());
  if (h <= 0) return;
  for (int ch = 0; ch < 4; ++ch) std::thread(Reader, h, ch).detach();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s <socket> <local id>\n", argv[0]);
    return 2;
  }
  sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", argv[1]);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    perror("connect");
    return 2;
  }
  RtcOptions options;
  memset(&options, 0, sizeof(options));
  snprintf(options.local_id, sizeof(options.local_id), "%s", argv[2]);
  options.on_signaling_mqtt = SignalingOut;
  options.on_signaling_lan = LanSignalingOut;
  options.max_channel_number = 4;
  options.max_session_number = 2;
  const uint32_t send[4] = {4096, 32768, 32768, 32768}, recv[4] = {4096, 132422, 132422, 132422};
  for (int i = 0; i < 4; ++i) options.max_send_buffer_size[i] = send[i], options.max_recv_buffer_size[i] = recv[i];
  options.video_bitrate_kbps = 1000;
  if (orvi_p2p_rtc_init(&options) != 0) {
    fprintf(stderr, "init failed\n");
    return 3;
  }
  for (;;) {
    uint8_t head[6];
    if (!ReadAll(head, sizeof(head))) break;
    uint32_t len = head[2] | head[3] << 8 | head[4] << 16 | static_cast<uint32_t>(head[5]) << 24;
    std::string body(len, '\0');
    if (len > 0 && !ReadAll(&body[0], len)) break;
    int ch = head[1];
    switch (head[0]) {
      case 'C':
        std::thread(Connect, body).detach();
        break;
      case 'S':
        orvi_p2p_rtc_set_signaling(0, body.data(), static_cast<int>(body.size()));
        break;
      case 'D':
        if (handle.load() > 0) orvi_p2p_rtc_send(handle.load(), ch, body.data(), static_cast<int>(body.size()), 5000);
        break;
      case 'X':
        if (handle.load() > 0) orvi_p2p_rtc_close(handle.load(), ch);
        break;
      default:
        break;
    }
  }
  running = false;
  if (handle.load() > 0) orvi_p2p_rtc_close(handle.load(), 0);
  orvi_p2p_rtc_deinit();
  return 0;
}
