// Route reset: flush, then add the private ranges and the broadcast route
// through the active interface with metric 10.
#include "RouteHelper.h"

#include <string>

#include "DebugLog.h"
#include "NetWork.h"
#include "platform/Shell.h"

namespace {
const char* const kRoutes[] = {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "255.255.255.255/32"};
constexpr int kMetric = 10;
}  // namespace

void Route_ResetRoute() {
  for (const char* route : kRoutes) Plat_Exec({"ip", "route", "flush", route}, nullptr);
  const char* interface_name = GetNetInterface();
  for (const char* route : kRoutes) {
    std::string metric = std::to_string(kMetric);
    if (Plat_Exec({"ip", "route", "add", route, "dev", interface_name, "metric", metric}, nullptr) != 0) {
      LOG_ERROR("Failed to add primary route: %s", route);
    }
  }
}
