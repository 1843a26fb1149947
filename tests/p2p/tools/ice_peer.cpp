// The library's ICE agent as a line-driven program for the NAT lab's tests,
// which carry its signalling to a peer in another namespace.
// usage: p2p_ice_peer ROLE(1 controlled, 2 controlling) SERVERS-JSON
// Prints: "creds UFRAG PWD", "cand LINE", "gathered", "state CODE path N",
// "data HEX". Reads: "creds UFRAG PWD", "cand LINE", "end", "send HEX",
// "quit".
#include <uv.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stun/orvi_p2p_ice.h"
#include "util/orvi_p2p_random.h"

namespace {

// Wraps one orvi_p2p_ice agent in a line protocol on standard input and output, all on one libuv
// loop. main creates the agent with random credentials and prints them, then reads stdin through
// g_in. OnRead splits the input into lines, and Command applies each line to the agent. The
// agent's callbacks print candidates, the end of gathering, state, NAT type and received data.
// quit or the end of input sets g_quit and stops the loop, and then the agent is destroyed and the
// pipe closed.
orvi_p2p_ice* g_ice = nullptr;
uv_pipe_t g_in;
// Holds a partial line between reads until its newline arrives.
std::string g_pending;
bool g_quit = false;

void Say(const std::string& line) {
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

std::string Hex(const uint8_t* p, size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// Reads two hex digits per byte and drops an odd last digit. For example, 0aff gives 0x0a, 0xff,
// and 0af gives only 0x0a.
std::vector<uint8_t> Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

void Command(const std::string& line) {
  // Commands are matched by prefix, and an unknown line is ignored.
  if (line.rfind("creds ", 0) == 0) {
    char u[64] = {0}, p[64] = {0};
    // %63s keeps each word within its 64-byte buffer. A line without both words is ignored.
    if (sscanf(line.c_str() + 6, "%63s %63s", u, p) == 2) orvi_p2p_ice_set_remote_credentials(g_ice, u, p);
  } else if (line.rfind("cand ", 0) == 0) {
    int r = orvi_p2p_ice_add_remote_candidate(g_ice, line.c_str() + 5);
    if (r != 0) Say("refused " + std::to_string(r) + " " + line.substr(5));
  } else if (line == "end") {
    // The end of the remote candidates is passed to the agent as an empty candidate.
    orvi_p2p_ice_add_remote_candidate(g_ice, "");
  } else if (line.rfind("send ", 0) == 0) {
    std::vector<uint8_t> data = Unhex(line.substr(5));
    int r = orvi_p2p_ice_send(g_ice, data.data(), data.size());
    if (r != 0) Say("send failed " + std::to_string(r));
  } else if (line == "quit") {
    g_quit = true;
    // Stopping the read and the loop makes uv_run return, and g_quit keeps main from running it
    // again.
    uv_read_stop(reinterpret_cast<uv_stream_t*>(&g_in));
    uv_stop(g_in.loop);
  }
}

void OnRead(uv_stream_t*, ssize_t n, const uv_buf_t* buf) {
  // The end of input or a read error ends the program just as quit does.
  if (n < 0) {
    g_quit = true;
    uv_stop(g_in.loop);
  } else {
    g_pending.append(buf->base, static_cast<size_t>(n));
    size_t at;
    while ((at = g_pending.find('\n')) != std::string::npos) {
      std::string line = g_pending.substr(0, at);
      g_pending.erase(0, at + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      Command(line);
    }
  }
  // Freed on every path, to match the malloc in main's allocation callback.
  free(buf->base);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s ROLE SERVERS-JSON\n", argv[0]);
    return 2;
  }
  uv_loop_t loop;
  uv_loop_init(&loop);
  orvi_p2p_ice_cfg cfg;
  memset(&cfg, 0, sizeof(cfg));
  cfg.loop = &loop;
  cfg.role = atoi(argv[1]);
  orvi_p2p_random_string(cfg.ufrag, 5);
  orvi_p2p_random_string(cfg.pwd, 25);
  cfg.relay_nominate_delay = 200;
  snprintf(cfg.servers, sizeof(cfg.servers), "%s", argv[2]);
  cfg.on_candidate = [](orvi_p2p_ice*, int, const char* text) {
    // An empty candidate text marks the end of gathering.
    if (text[0] == '\0') {
      Say("gathered");
      return;
    }
    // Trailing line breaks are stripped so each candidate prints as one line.
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    Say("cand " + line);
  };
  cfg.on_state = [](orvi_p2p_ice* ice, int code, int) {
    orvi_p2p_ice_info info;
    orvi_p2p_ice_get_info(ice, &info);
    Say("state " + std::to_string(code) + " path " + std::to_string(info.path_class) + " role " +
        std::to_string(orvi_p2p_ice_get_role(ice)));
  };
  cfg.on_rx_data = [](orvi_p2p_ice*, const uint8_t* pkt, size_t len, const orvi_p2p_sockaddr*) {
    Say("data " + Hex(pkt, len));
  };
  cfg.on_nat_type = [](orvi_p2p_ice*, int family, int type) {
    Say("nat " + std::to_string(family) + " " + std::to_string(type));
  };
  // Exits with 1 when the agent cannot be created, and with 2 for wrong usage.
  if (orvi_p2p_ice_create(&cfg, &g_ice) != 0) return 1;
  // Printed before stdin is read, so the other side gets the credentials first.
  Say(std::string("creds ") + cfg.ufrag + " " + cfg.pwd);
  uv_pipe_init(&loop, &g_in, 0);
  uv_pipe_open(&g_in, 0);
  // uv_run returns once it is stopped or has nothing left to do, and the loop below runs it again
  // until g_quit is set.
  uv_read_start(reinterpret_cast<uv_stream_t*>(&g_in),
                [](uv_handle_t*, size_t size, uv_buf_t* buf) { *buf = uv_buf_init(static_cast<char*>(malloc(size)), static_cast<unsigned>(size)); },
                OnRead);
  while (!g_quit) uv_run(&loop, UV_RUN_DEFAULT);
  orvi_p2p_ice_destroy(g_ice);
  uv_close(reinterpret_cast<uv_handle_t*>(&g_in), nullptr);
  // One non-blocking pass lets the pipe's close complete.
  uv_run(&loop, UV_RUN_NOWAIT);
  return 0;
}
