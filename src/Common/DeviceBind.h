// The bind table: one entry per call button ("ring" 0 to 3), each bound to an
// indoor monitor through a bind evidence (a random UUID the door station hands
// the monitor), persisted in "/DeviceInfo/bind.conf". Binding, unbinding, the
// time-sync host, the bind announcements and the evidence checks.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

struct cJSON;

constexpr int kBindEntries = 4;
constexpr uint8_t kBindFlagBound = 0x01;
constexpr uint8_t kBindFlagTimeHost = 0x02;
constexpr int kAllRings = 255;
constexpr const char* kBindFile = "/DeviceInfo/bind.conf";

struct BindInfo {
  char evidence[48];  // lower-case UUID text
  char mac[32];       // the bound monitor's MAC text
  uint8_t flags;      // bit 0 bound, bit 1 time-sync host
  uint32_t MainSessionId;
  uint32_t SubSessionId;
  uint32_t ThirdSessionId;
  uint32_t RtspClientCount;
  uint32_t room;      // the bound monitor's room number, 0 none
};

// The entry of a ring (null outside 0..3). The RTSP glue keeps its session and
// client fields through it, read and written only as atomics
// (std::atomic_ref) as they change on the RTSP thread. The bind fields
// (evidence, MAC, flags, room) are changed by this module under its lock:
// other threads read them through GetBindEntry or the queries below, never
// through this pointer (tests set up entries through it).
BindInfo* GetBindInfo(int ring);
// A copy of a ring's entry, taken at once under the bind lock; 0, or -1
// outside 0..3.
int GetBindEntry(int ring, BindInfo* out);
// A copy of a ring's evidence; 0, or -1 outside 0..3.
int GetBindEvidence(int ring, char* output, size_t size);

// Evidence checks. An empty evidence or an entry that is not bound never matches.
// The ring whose evidence equals the text (first 48 characters), else -1 with "Verify Fail".
int VerifyBindEvidence(const char* evidence);
// The same without the log line.
int FindRingByBindEvidence(const char* evidence);
// VerifyBindEvidence of a JSON object's "BindEvidence" text member; -1 when absent.
int VerifyJsonBindEvidence(const cJSON* object);
// The same without the log line (FindRingByBindEvidence); -1 when absent.
int FindJsonBindEvidenceRing(const cJSON* object);
// 0 invalid evidence; 1 a talk of another ring runs; 2 otherwise.
int CheckEvidenceUnderTalking(const char* evidence);

int IsAnyRingBound();
int GetBindDeviceCount();
int IsRingBound(int ring);
// The first bound ring with this room number, else -1.
int FindBindIndexByRoomNo(uint32_t room);
// Monitors carry no bind password in this build: always null.
const char* GetBindPassword(int ring);
// Multi-floor bind mark of a ring (set when a monitor bound it in multi-floor mode).
int GetMultiFloorBindMark(int ring);

// Time-sync host: 0 and the host's room number, or -1 without a host.
int GetSyncTimeHostRoomNo(uint32_t* room);
// The bound host ring, or -1.
int GetSyncTimeHostRing();
// Marks the ring as host (255: none), asks for the time again in 1 s.
void SetSyncTimeHost(int ring);
// The same for a bound ring, stored in bind.conf first: 0, or -1 when the
// file cannot be written (the host stays as it was).
int SaveSyncTimeHost(int ring);

// bind.conf: rewritten whole after every change (through a temporary file,
// so the old table stays when the new one cannot be written); read once at
// start-up. 0, or -1 when not written.
int SaveBindInfomation();
int LoadBindInfomation();

// Binding: the new entry is stored before it is used. 0, or -1 (nothing
// changed: a bind the file cannot keep is refused).
int BindDevice(int ring);
// Monitor command 9: a bind request from a monitor; answers command 10.
int SendConnectDoorFeedback(const char* json, const struct sockaddr_in* from);

// Unbinding: a ring is released only once bind.conf no longer holds it; a
// ring the file cannot drop stays bound (logged).
int UnBindDevice(const char* evidence);
int ForceUnbind(const char* json);  // monitor command 46
int UnbindRoom(uint32_t room);      // 0, or -1 when no ring holds the room or the file keeps it
void ResetBindDevice();

// Whether a monitor (by ring, or 255 and its address text) may change settings: 1 or 0.
int isMonitorConfigurable(int ring, const char* address);

// Bind announcement on the broadcast port (start-up and heartbeat timer 6):
// 1 when any ring is bound, else 0.
int BroadcastBindInfo();
// Bind requests sent by a one-button K model so far (4 ends them).
int GetHeartBeatCount();
void SetBindRequestCounter(int count);

// Config mode (nothing in this build enters it; timer 1 leaves it).
void SetConfigRing(int ring);
void EnterConfigMode();
void ExitConfigMode();
int IsConfigMode();
