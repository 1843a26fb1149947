// Network set-up and supervision: the wired interface only, until the rest is built.
#include "NetWork.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "DebugLog.h"
#include "TimeTask.h"
#include "platform/Paths.h"

int NetworkInit() { return 0; }

const char* GetNetInterface() { return "eth0"; }

int GetIPAddr(char* output, size_t size) {
  if (output == nullptr || size == 0) return -1;
  output[0] = '\0';
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return -1;
  struct ifreq request;
  memset(&request, 0, sizeof(request));
  strncpy(request.ifr_name, GetNetInterface(), IFNAMSIZ - 1);
  int result = ioctl(sock, SIOCGIFADDR, &request);
  close(sock);
  if (result < 0) return -1;
  auto* address = reinterpret_cast<struct sockaddr_in*>(&request.ifr_addr);
  if (inet_ntop(AF_INET, &address->sin_addr, output, static_cast<socklen_t>(size)) == nullptr) return -1;
  return 0;
}

// Only the wired interface is built so far (Wi-Fi not built yet).
int GetNetworkMode() { return 1; }

int IsNetworkReady() {
  char address[16];
  return GetIPAddr(address, sizeof(address)) == 0 ? 1 : 0;
}

void NetWarningTimerEvent() { StopTimeTask(30); }

// (not built yet) the port-activity supervision does not run.
void ResetPortActivityTime() {}

int GetDeviceMacText(char* output, size_t size) {
  if (output == nullptr || size == 0) return -1;
  output[0] = '\0';
  for (const char* path : {"/DeviceInfo/CustomerMac.conf", "/DeviceInfo/mac.conf"}) {
    FILE* file = fopen(Plat_Path(path).c_str(), "r");
    if (file == nullptr) continue;
    char line[64] = "";
    bool read = fgets(line, sizeof(line), file) != nullptr;
    fclose(file);
    line[strcspn(line, " \t\r\n")] = '\0';
    if (read && line[0] != '\0') {
      snprintf(output, size, "%s", line);
      return 0;
    }
  }
  return -1;
}

int RestoreNetworkDefault() { return 0; }
