// Day/night switching (not built yet: only the setting is kept).
#include "IRManage.h"

#include <atomic>

namespace {
std::atomic<int> night_vision_mode{0};
}  // namespace

// (not built yet)
void SetNightVisionMode(int mode) { night_vision_mode = mode; }
int GetNightVisionMode() { return night_vision_mode; }
// (not built yet) the camera stays in day mode.
int GetIRMode() { return 0; }
