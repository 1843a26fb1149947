// Monitor-protocol transport and commands (not built yet: nothing is sent).
#include "ComTask.h"

int ComTaskInit() { return 0; }
int SendTimeSyncRequest() { return 0; }
int BroadcastBindInfo() { return 0; }
int GetHeartBeatCount() { return 0; }
int BroadcastDeviceInfo() { return 0; }
int SendCallToDeviceList(int ring) {
  (void)ring;
  return 0;
}
int BroadcastCallCommand(int ring) {
  (void)ring;
  return 0;
}
// (not built yet)
int SendMonitorCommand(const char* ip, int command, const char* json) {
  (void)ip;
  (void)command;
  (void)json;
  return 0;
}
