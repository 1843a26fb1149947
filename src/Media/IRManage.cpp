// Day/night switching (not built yet: no thread, the state stays day; the setting is kept).
#include "IRManage.h"

#include <atomic>

namespace {
std::atomic<int> ir_mode{0};
std::atomic<int> night_vision_mode{0};
}  // namespace

int IRCheckThreadStart() { return 0; }
void IRCheckThreadStop() {}
int GetIRMode() { return ir_mode; }
void SetIRMode(int mode) { ir_mode = mode; }
void SetNightVisionMode(int mode) { night_vision_mode = mode; }
int GetNightVisionMode() { return night_vision_mode; }
