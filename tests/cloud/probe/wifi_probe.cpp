// Runs the SDK's Wi-Fi provisioning service over the door station's radio
// hooks: the sniffer on "wlan0" of the namespace it runs in, commands
// journalled under the simulated root DOORPANEL_ROOT. Every log line goes to
// standard output; the delivered credentials end it with
// "RESULT <type> <ssid hex> <password hex> <token hex>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "orvi/cloud/OrviCloudHooks.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_system.h"
#include "orvi_base/log/uni_log.h"
#include "orvi_base/sys_serv/cmmod.h"
#include "orvi_iot_sdk/wifi/wf_nw_cfg.h"
#include "platform/HostControl.h"

namespace {

volatile int g_done = 0;

void Print(const char* line) {
  fputs(line, stdout);
  fflush(stdout);
}

std::string Hex(const char* text) {
  std::string out;
  char b[3];
  for (const char* p = text; *p != '\0'; ++p) {
    snprintf(b, sizeof(b), "%02x", static_cast<unsigned char>(*p));
    out += b;
  }
  return out.empty() ? "-" : out;
}

int OnResult(int type, const char* ssid, const char* passwd, const char* token) {
  printf("RESULT %d %s %s %s\n", type, Hex(ssid).c_str(), Hex(passwd).c_str(), Hex(token).c_str());
  fflush(stdout);
  g_done = 1;
  return 0;
}

}  // namespace

int main() {
  const char* root = getenv("DOORPANEL_ROOT");
  if (root == nullptr) return 2;
  Plat_SetRoot(root);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  mem_pool_setup();
  uni_log_init(LOG_LEVEL_DEBUG, 1024, Print);
  if (cmmod_init() != 0) return 3;
  Orvi_RegisterWifiHooks();
  // A long dwell: the phone sends on whatever channel the radio is on.
  wf_nw_wifi_switch_signal_channel_time_set(60000);
  int ret = wf_nw_cfg_start(OnResult);
  printf("START %d\n", ret);
  if (ret != 0) return 4;
  for (int i = 0; i < 1200 && !g_done; ++i) uni_sleep_ms(50);
  // The gateway stops the service on its own message thread; here after the result.
  wf_nw_cfg_stop();
  printf("STOPPED\n");
  return g_done ? 0 : 1;
}
