// The cloud streamer: on a request of the cloud (a moto-bus message of mode
// "wg") it connects to the named streaming gateway over TCP, passes a mutual
// HMAC-SHA256 check, then sends the camera's live frames from the ring buffer
// encrypted with the media key and signed with the local key, and hands the
// talk-back audio the gateway sends to the device. One instance per process;
// its own thread owns the socket and the buffers, everything else only sets
// requests and flags.
#pragma once

#include <cjson/cJSON.h>

#include <cstdint>

#include "orvi_ipc_sdk/orvi_ipc_media.h"

#define TSTREAMER_HOST_MAX 255
#define TSTREAMER_CRED_MAX 127
#define TSTREAMER_MOTO_ID_MAX 63

// Stream-type bits of a request: audio (channel 9), main video (0), sub
// video (1), third video (2).
enum {
  TSTREAMER_STREAM_AUDIO = 1,
  TSTREAMER_STREAM_MAIN = 2,
  TSTREAMER_STREAM_SUB = 4,
  TSTREAMER_STREAM_THIRD = 8,
};

// What the cloud asks for: the gateway, the credentials of the session and
// the streams. moto_id and enc_key_md5 may be empty.
struct TStreamerRequest {
  char host[TSTREAMER_HOST_MAX + 1];
  int port;
  char user[TSTREAMER_CRED_MAX + 1];
  char password[TSTREAMER_CRED_MAX + 1];
  char session_id[33];
  uint32_t stream_type;
  char moto_id[TSTREAMER_MOTO_ID_MAX + 1];
  char enc_key_md5[33];
};

struct TStreamer {
  // 0, or -938 while a stream runs.
  int (*StartStreaming)(void);
  // Ends the stream now (the socket closes on the streaming thread).
  int (*StopStreaming)(void);
  int (*PauseStreaming)(void);
  int (*ResumeStreaming)(void);
  int (*SetMediaSetting)(const MediaInfo* media);
  // Events 16/17 (speaker on/off as the gateway asks) and 100/101 (stream
  // start/stop) go to event_cb; the gateway's talk-back audio to audio_cb.
  int (*RegisterCallBack)(OrviTransferEventCb event_cb, OrviRecvAudioCb audio_cb);
  int (*SetServerAddress)(const char* host, int port);
  // *out: 1 while the streamer is not idle. Returns 0.
  int (*GetStreamingStatus)(int* out);
};

// Creates the streamer and its thread on the first call.
TStreamer* GetTStreamerInstance(void);

// The result codes of the streamer's answer to the moto server besides 0
// (taken) and -2 (a message of another shape).
enum {
  TSTREAMER_REPLY_NOT_CURRENT = -1,  // a stop for a session that is not the current one
  TSTREAMER_REPLY_PAUSED = -3,       // the streamer is paused (secret mode): nothing taken
};

// The moto-bus handler of mode "wg": the message root {"header": {...},
// "msg": {...}}. A header "type" of "stop" stops the current session (other
// session ids are ignored); a "msg" with "host", "port", "username",
// "password", "streamType" and "sessionId" starts one. 0, or -2 on a message
// of another shape.
// A header with a "moto_id" is answered on that server's topic with protocol
// 312: {"header":{"from","to","type","sessionid","sub_dev_id","moto_id",
// "tid"},"msg":{"mode":"wg","resCode":N}}, "from" and "to" being the
// request's "to" (else the device id) and "from", N the result above.
int ProcessMqttMessage(cJSON* root);
// The same for a request already taken apart: copied in under the
// streamer's lock and started by the streaming thread. 0, or -2 without host,
// port, user, password or session id.
int tstreamer_request(const TStreamerRequest* request);
// Stops the stream of that session id: 0, or -1 when another one runs.
int tstreamer_stop_session(const char* session_id);

// Where the streamer takes the device id and local key, and whether the
// cloud link is up; the default reads the gateway record.
struct TStreamerEnv {
  int (*identity)(char dev_id[26], char local_key[17]);  // 0 when both are set
  int (*ready)(void);                                     // 1 when streaming may start
};
void tstreamer_set_env(const TStreamerEnv* env);

// A connection that fails while the request stands is made again after
// TSTREAMER_RETRY_FIRST_MS; each further failure in a row before a session
// is authenticated doubles the pause, up to TSTREAMER_RETRY_MAX_MS. An
// authenticated session, a new request or a stop starts the count again.
#define TSTREAMER_RETRY_FIRST_MS 100
#define TSTREAMER_RETRY_MAX_MS 30000
// For tests: other pauses (the defaults above to restore them).
void tstreamer_set_retry_waits(uint32_t first_ms, uint32_t max_ms);

// For tests: the state of the streaming thread and counters.
struct TStreamerView {
  int state;           // 0 idle, 1 connect, 2 disconnect, 3 connected, 4 server checked, 5 waiting, 6 streaming
  uint32_t connects;   // successful TCP connections
  uint32_t auth_done;  // sessions authenticated
  uint32_t frames[4];  // frames sent: audio, main, sub, third
  uint32_t audio_in;   // gateway audio frames handed to the device
  int waiting;         // 1 while the thread pauses before a reconnect
};
void tstreamer_view(TStreamerView* view);
// Stops the thread and frees the instance (tests, process end).
void tstreamer_release(void);
