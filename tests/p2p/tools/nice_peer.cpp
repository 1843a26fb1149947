// libnice as the far ICE peer of the NAT lab's tests (UPnP off), with the
// line protocol of p2p_ice_peer: prints "creds UFRAG PWD", "cand LINE",
// "gathered", "state connected" / "state failed", "data HEX" (and echoes
// what it receives); reads "creds UFRAG PWD", "cand LINE", "end", "quit".
// usage: p2p_nice_peer controlling|controlled STUN-HOST STUN-PORT [TURN-HOST TURN-PORT USER PASSWORD]
#include <agent.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Drives a libnice agent with one stream of one component on a GLib main loop, using the same
// stdin/stdout line protocol as p2p_ice_peer. main sets STUN, role and an optional TURN relay,
// prints the local credentials and then starts gathering. OnGatheringDone prints every local
// candidate at once, followed by gathered. OnStdin collects remote candidates in g_remote and
// hands them all over on end. OnRecv prints each packet and sends it back; quit or the end of
// input stops the loop, and main frees everything.
GMainLoop* g_loop = nullptr;
NiceAgent* g_agent = nullptr;
guint g_stream = 0;
// Parsed remote candidates wait here until end arrives, and they are freed only at exit.
GSList* g_remote = nullptr;

void Say(const std::string& line) {
  fprintf(stdout, "%s\n", line.c_str());
  fflush(stdout);
}

void OnGatheringDone(NiceAgent* agent, guint stream, gpointer) {
  // Fetches the candidates of component 1 only, the one component the stream has.
  GSList* cands = nice_agent_get_local_candidates(agent, stream, 1);
  for (GSList* i = cands; i != nullptr; i = i->next) {
    gchar* sdp = nice_agent_generate_local_candidate_sdp(agent, static_cast<NiceCandidate*>(i->data));
    Say(std::string("cand ") + sdp);
    g_free(sdp);
  }
  // The list and each candidate in it are freed after printing.
  g_slist_free_full(cands, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  Say("gathered");
}

void OnState(NiceAgent*, guint, guint, guint state, gpointer) {
  // Only the ready and failed states are reported; every other state prints nothing.
  if (state == NICE_COMPONENT_STATE_READY) Say("state connected");
  else if (state == NICE_COMPONENT_STATE_FAILED) Say("state failed");
}

void OnRecv(NiceAgent* agent, guint stream, guint component, guint len, gchar* buf, gpointer) {
  static const char* d = "0123456789abcdef";
  std::string hex;
  for (guint i = 0; i < len; ++i) {
    hex += d[static_cast<uint8_t>(buf[i]) >> 4];
    hex += d[static_cast<uint8_t>(buf[i]) & 15];
  }
  Say("data " + hex);
  // Echoes the packet back on the same stream and component it arrived on.
  nice_agent_send(agent, stream, component, len, buf);
}

gboolean OnStdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* raw = nullptr;
  gsize len = 0;
  GIOStatus status = g_io_channel_read_line(channel, &raw, &len, nullptr, nullptr);
  // The end of input, an error, or no complete line stops the loop. Returning FALSE also removes
  // this watch.
  if (status != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(g_loop);
    return FALSE;
  }
  std::string line(raw);
  g_free(raw);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("creds ", 0) == 0) {
    char u[256] = {0}, p[256] = {0};
    // %255s keeps each word within its 256-byte buffer.
    if (sscanf(line.c_str() + 6, "%255s %255s", u, p) == 2) nice_agent_set_remote_credentials(g_agent, g_stream, u, p);
  } else if (line.rfind("cand ", 0) == 0) {
    NiceCandidate* c = nice_agent_parse_remote_candidate_sdp(g_agent, g_stream, line.c_str() + 5);
    // A line that libnice cannot parse is dropped without any reply, unlike the refused line
    // p2p_ice_peer prints.
    if (c != nullptr) g_remote = g_slist_append(g_remote, c);
  } else if (line == "end") {
    // All collected candidates are handed over together, and only when end arrives.
    nice_agent_set_remote_candidates(g_agent, g_stream, 1, g_remote);
  } else if (line == "quit") {
    g_main_loop_quit(g_loop);
    return FALSE;
  }
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  // Takes either 3 or 7 arguments: STUN alone, or STUN plus TURN host, port, user and password.
  if (argc != 4 && argc != 8) {
    fprintf(stderr, "usage: %s controlling|controlled STUN-HOST STUN-PORT [TURN-HOST TURN-PORT USER PASSWORD]\n",
            argv[0]);
    return 2;
  }
  g_loop = g_main_loop_new(nullptr, FALSE);
  g_agent = nice_agent_new(g_main_loop_get_context(g_loop), NICE_COMPATIBILITY_RFC5245);
  // The property list ends with nullptr. controlling-mode is set only when the role word is
  // exactly controlling, and UPnP is turned off.
  g_object_set(g_agent, "stun-server", argv[2], "stun-server-port", static_cast<guint>(atoi(argv[3])),
               "controlling-mode", strcmp(argv[1], "controlling") == 0 ? TRUE : FALSE, "upnp", FALSE, nullptr);
  g_signal_connect(g_agent, "candidate-gathering-done", G_CALLBACK(OnGatheringDone), nullptr);
  g_signal_connect(g_agent, "component-state-changed", G_CALLBACK(OnState), nullptr);
  g_stream = nice_agent_add_stream(g_agent, 1);
  // When the TURN arguments are given, the relay is TURN over UDP for component 1.
  if (argc == 8)
    nice_agent_set_relay_info(g_agent, g_stream, 1, argv[4], static_cast<guint>(atoi(argv[5])), argv[6], argv[7],
                              NICE_RELAY_TYPE_TURN_UDP);
  // Received data is delivered to OnRecv on the main loop's context.
  nice_agent_attach_recv(g_agent, g_stream, 1, g_main_loop_get_context(g_loop), OnRecv, nullptr);
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(g_agent, g_stream, &ufrag, &pwd);
  Say(std::string("creds ") + ufrag + " " + pwd);
  g_free(ufrag);
  g_free(pwd);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), OnStdin, nullptr);
  // Gathering starts last, after the signals, receive and stdin are wired up, so the
  // gathering-done handler is in place before it can fire.
  nice_agent_gather_candidates(g_agent, g_stream);
  g_main_loop_run(g_loop);
  // Remote candidates never handed over, and those that were, are freed together with the list.
  g_slist_free_full(g_remote, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  g_object_unref(g_agent);
  g_io_channel_unref(in);
  g_main_loop_unref(g_loop);
  return 0;
}
