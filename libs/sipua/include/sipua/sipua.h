// Our SIP user-agent layer on libre: configuration, user agents with
// registration and digest authentication, calls with G.711 audio and H.264 or
// H.265 video, DTMF (RFC 4733 events, SIP INFO, in-band tones) and events.
//
// Threads: everything runs on the thread that called sipua_init() and then
// sipua_main(). Any other thread brackets its calls with sipua_thread_enter()
// and sipua_thread_leave() (nesting is allowed; on the stack's own thread they
// do nothing). Media modules' source threads only call the frame handlers the
// stack gave them. Results: 0 or an errno value, unless said otherwise.
#pragma once

// errno.h and the fixed-width types before libre's headers, which need the
// types and supply their own numbers for error codes they find missing.
#include <errno.h>
#include <stddef.h>
#include <stdint.h>
// (keep this order)
#include <re.h>

struct ua;
struct call;
struct account;

// ---- configuration --------------------------------------------------------

struct sipua_config {
  char net_ifname[32];  // interface whose IPv4 address SIP and RTP bind to
  uint16_t sip_port;    // local SIP port (UDP and TCP; TLS one above)
  uint16_t rtp_port_min, rtp_port_max;
  uint32_t audio_ptime;       // ms per RTP audio packet
  char audio_source[2][64];   // module, device
  char audio_player[2][64];   // module, device
  char video_source[2][64];   // module, device
  char video_display[2][64];  // module, device
  uint32_t video_width, video_height;
  uint32_t video_bitrate;  // bit/s
  uint32_t video_fps;
  uint32_t video_pktsize;  // largest RTP video payload
  char audio_path[256];
  // Media NAT traversal of accounts that name none: "ice", "stun", "turn" or "".
  char medianat[16];
  char stun_server[128];  // "stun:<address>[:port]" or "turn:<address>[:port]"
  char stun_user[64];
  char stun_pass[64];  // a secret: never printed
  // Call progress (menu): redials of a failed outgoing call and the seconds between.
  uint32_t redial_attempts;
  uint32_t redial_delay;
  // Descriptors the stack may hold beyond the lowest one free when it starts:
  // it watches descriptors numbered below that ceiling only, so a flood of
  // TCP connections cannot take those the rest of the process needs. A
  // connection past it is closed at once, logged once per burst.
  uint32_t max_descriptors;
};

// Folder of the configuration file "config" (default "./").
void sipua_conf_path_set(const char* folder);
const char* sipua_conf_path();
// Reads "<folder>config", writing the default file first when it is absent.
int sipua_configure();
// The loaded configuration (defaults before sipua_configure); writable.
struct sipua_config* sipua_config();
// Any key of the configuration file as text: 0, or ENOENT when absent.
int sipua_conf_get_str(const char* key, char* out, size_t size);

// ---- stack ------------------------------------------------------------------

// Starts the SIP stack on the calling thread (libre_init must have run):
// transports of the given kinds on the configured interface, the session socket.
int sipua_init(const char* software, bool udp, bool tcp, bool tls);
// Ends every user agent and the stack.
void sipua_close();
// Runs the event loop until sipua_stop().
int sipua_main();
void sipua_stop();
void sipua_thread_enter();
void sipua_thread_leave();
// 1 on the stack's own thread.
int sipua_on_stack_thread();

// Lines the stack prints (default: standard output).
typedef void(sipua_print_h)(const char* text);
void sipua_set_print_handler(sipua_print_h* handler);
// re_printf-style formatting (%r for a struct pl*, %j for a struct sa*, ...).
int sipua_printf(const char* fmt, ...);

// Rebinds the transports to the configured interface's address (after a
// network change), then re-registers every user agent when reg is set.
int sipua_reset_transports(bool reg);
// Called first on each transport reset (may change sipua_config()).
typedef void(sipua_transport_reset_h)();
void sipua_set_transport_reset_hook(sipua_transport_reset_h* hook);
// Local IPv4 address the transports are bound to (unset without one).
const struct sa* sipua_laddr();
// Checks the interface's address once a second and resets the transports
// when it changed.
int netroam_init();
void netroam_close();

// Media NAT modules: each registers one way for calls' media to cross NATs.
int ice_init();  // full ICE with host, server-reflexive and relayed candidates
void ice_close();
int stun_init();  // the server-reflexive address of each media socket
void stun_close();
int turn_init();  // a relayed address on a TURN server for each media socket
void turn_close();

// ---- menu: call progress of outgoing calls --------------------------------
// When the last call ends with a refusal or a failure, the tone handler gets
// the tone's name ("busy", "notfound" or "error"); with redial_attempts in
// the configuration a refused or failed call is dialled again after
// redial_delay seconds (not after 404, 410, 484, 604, 487 or 401/407).
typedef void(menu_tone_h)(const char* tone);
int menu_init();
void menu_close();
void menu_set_tone_handler(menu_tone_h* handler);
// The tone of a final status: null for none (below 400, 487 cancelled).
const char* menu_tone_of(uint16_t scode);
// Drops every waiting redial (the application ended its calls).
void menu_redial_cancel();
uint32_t menu_redials_pending();

// ---- events -----------------------------------------------------------------

enum ua_event {
  UA_EVENT_REGISTERING = 0,
  UA_EVENT_REGISTER_OK,
  UA_EVENT_REGISTER_FAIL,
  UA_EVENT_UNREGISTERING,
  UA_EVENT_CALL_INCOMING,
  UA_EVENT_CALL_OUTGOING,
  UA_EVENT_CALL_RINGING,
  UA_EVENT_CALL_PROGRESS,
  UA_EVENT_CALL_ESTABLISHED,
  UA_EVENT_CALL_CLOSED,
  UA_EVENT_CALL_DTMF_START,
  UA_EVENT_CALL_DTMF_END,
  UA_EVENT_MAX,
};
typedef void(ua_event_h)(struct ua* ua, enum ua_event ev, struct call* call, const char* text, void* arg);
int uag_event_register(ua_event_h* handler, void* arg);
void uag_event_unregister(ua_event_h* handler);
const char* uag_event_str(enum ua_event ev);

// ---- accounts ---------------------------------------------------------------
// An address of record: ["name"] <sip:user@host[:port][;uri-params]>[;params].
// Parameters read: auth_pass, auth_user, outbound, regint (s, default 3600),
// prio, answerdelay (ms; 0 manual answer); any other is kept as a custom one.

const char* account_aor(const struct account* acc);  // "sip:user@host[:port]"
const char* account_user(const struct account* acc);
const char* account_host(const struct account* acc);
uint16_t account_port(const struct account* acc);  // 0 when the AoR has none
const char* account_display_name(const struct account* acc);
int account_set_display_name(struct account* acc, const char* name);  // null: none
const char* account_outbound(const struct account* acc);
int account_set_outbound(struct account* acc, const char* uri);  // null: none
const char* account_auth_user(const struct account* acc);
int account_set_auth_user(struct account* acc, const char* user);  // null: the AoR's user
uint32_t account_regint(const struct account* acc);
void account_set_regint(struct account* acc, uint32_t seconds);
uint32_t account_prio(const struct account* acc);
// Auto-answer delay of incoming calls in ms; 0 leaves them ringing.
uint32_t account_answer_delay(const struct account* acc);
void account_set_answer_delay(struct account* acc, uint32_t ms);
enum sip_transp account_transport(const struct account* acc);
void account_set_transport(struct account* acc, enum sip_transp tp);
// Media NAT traversal (AoR parameters medianat, stunserver, stunuser,
// stunpass; the configuration file's values otherwise). The module id in
// effect, null for none; setting null or "" turns it off for this account.
const char* account_medianat(const struct account* acc);
int account_set_medianat(struct account* acc, const char* id);
int account_set_stun(struct account* acc, const char* server, const char* user, const char* password);
const char* account_stun_server(const struct account* acc);
// Custom parameters (such as "type"): null when absent.
const char* account_param(const struct account* acc, const char* name);
int account_set_param(struct account* acc, const char* name, const char* value);

// ---- user agents ------------------------------------------------------------

// Creates a user agent from an address of record and appends it to the list;
// the list owns it (*uap is borrowed). EINVAL for an AoR that does not parse.
int ua_alloc(struct ua** uap, const char* aor);
// Hangs up its calls, unregisters and removes it.
void ua_destroy(struct ua* ua);
struct account* ua_account(const struct ua* ua);
const char* ua_aor(const struct ua* ua);
// Starts (or restarts) registration when the account has an interval.
int ua_register(struct ua* ua);
int ua_fallback(struct ua* ua);  // registration of a fallback account (prio > 0)
void ua_unregister(struct ua* ua);
bool ua_isregistered(const struct ua* ua);
// Calls a full SIP URI.
int ua_connect(struct ua* ua, struct call** callp, const char* uri);
// Answers an incoming call with 200 and the SDP answer.
int ua_answer(struct ua* ua, struct call* call);
// Ends a call: an unanswered incoming one is refused with scode and reason
// (0: 486 "Busy Here"), an outgoing one cancelled, an established one ended
// with BYE. The call is removed and UA_EVENT_CALL_CLOSED is raised.
void ua_hangup(struct ua* ua, struct call* call, uint16_t scode, const char* reason);
// The agent's calls (list elements carry struct call*).
const struct list* ua_calls(const struct ua* ua);
uint32_t ua_call_count(const struct ua* ua);
struct call* ua_call_find_linenum(const struct ua* ua, uint32_t linenum);

// The user agents (list elements carry struct ua*).
const struct list* uag_list();
struct ua* uag_find_aor(const char* aor);
// The agent for dialling a URI: the one whose account host is the URI's host,
// else for an address host the first that never registers, else the first.
struct ua* uag_find_requri(const char* uri);
// Dials a URI or a number ("100" becomes "sip:100@<account host>") through
// the agent uag_find_requri picks.
int uag_dial(const char* uri, struct call** callp);
// Calls of every user agent; safe from any thread.
uint32_t uag_call_count();
// Picks the agent for an incoming request before the stack's own rules
// (user part, account host, first agent); null lets those apply.
typedef struct ua*(uag_select_h)(const struct sip_msg* msg);
void uag_set_selector(uag_select_h* selector);

// ---- calls ------------------------------------------------------------------

enum call_state {
  CALL_STATE_IDLE = 0,
  CALL_STATE_INCOMING,
  CALL_STATE_OUTGOING,
  CALL_STATE_RINGING,
  CALL_STATE_EARLY,
  CALL_STATE_ESTABLISHED,
  CALL_STATE_TERMINATED,
};
enum call_dtmf_source { CALL_DTMF_MEDIA = 0, CALL_DTMF_SIP_INFO = 1 };
// key is '0'-'9', '*', '#', 'A'-'D'; end is set on its release.
typedef void(call_dtmf_h)(struct call* call, char key, bool end, enum call_dtmf_source source, void* arg);

struct ua* call_get_ua(const struct call* call);
const char* call_peeruri(const struct call* call);
const char* call_peername(const struct call* call);
uint32_t call_linenum(const struct call* call);  // 1-255 within its agent
enum call_state call_state(const struct call* call);
bool call_is_outgoing(const struct call* call);
// The final status (300 or above) that ended an outgoing call; 0 otherwise.
uint16_t call_scode(const struct call* call);
void call_set_dtmf_handler(struct call* call, call_dtmf_h* handler, void* arg);
// Sends a key as RFC 4733 events (press and release).
int call_send_digit(struct call* call, char key);
// Sends a key in a SIP INFO request (application/dtmf-relay).
int call_send_info_digit(struct call* call, char key);
// Per-call storage of the application: a mem object, released with the call.
void* call_app_data(const struct call* call);
void call_set_app_data(struct call* call, void* mem_object);
// Payload name of the running audio and video encoders ("" when none).
const char* call_audio_codec(const struct call* call);
const char* call_video_codec(const struct call* call);

// Decoded audio of every call (16-bit samples at srate), on the stack's thread.
typedef void(audio_recv_h)(struct call* call, const int16_t* samples, size_t count, uint32_t srate);
void audio_set_recv_hook(audio_recv_h* hook);
// Whether received audio is scanned for DTMF tones when the peer sends no
// RFC 4733 events (default on).
void audio_set_inband_dtmf(bool enable);
