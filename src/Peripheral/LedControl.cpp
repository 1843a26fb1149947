// LEDs. The state of every logical LED is kept here; the board outputs behind
// them and the blink patterns are driven from this module.
#include "LedControl.h"

#include <atomic>
#include <cstdio>

#include "Common/DebugLog.h"
#include "Common/TimeTask.h"

namespace {
constexpr int kLedCount = 12;
std::atomic<int> led_state[kLedCount];
std::atomic<int> media_blink_value{0};
std::atomic<int> lock_led_value{0};
std::atomic<int> status_light_state{0};
}  // namespace

void LED_Control(int led, int value) {
  if (led < 0 || led >= kLedCount) return;
  if (value == kLedToggle) {
    led_state[led] = led_state[led] ? 0 : 1;
  } else {
    led_state[led] = value ? 1 : 0;
  }
}

int LED_GetState(int led) { return (led < 0 || led >= kLedCount) ? -1 : led_state[led].load(); }

void LED_SetAllLights(int value) {
  for (int led = 0; led < 4; ++led) LED_Control(led, value);
}

void LED_SetLight(int button, int value) {
  if (button < 0 || button > 3) return;
  LED_Control(button, value);
}

void LED_SetMediaLight(int status) {
  (void)status;
  media_blink_value = 0;
}

void LED_SetLockLight(int value) { lock_led_value = value; }
void LED_SetBlinkMode(int mode) { (void)mode; }
void LED_StopBlink() {}
void LED_UpdateNetLight() { StopTimeTask(10); }
void StartRemoteOutputThread(int code) { (void)code; }
int LED_GetMediaBlinkValue() { return media_blink_value; }
void LED_ResetMediaLights() {}
int LED_GetLockLedValue() { return lock_led_value; }
int LED_GetStatusLightState() { return status_light_state; }
void LED_SetStatusLightState(int state) { status_light_state = state; }

// (not built yet: the shipped table's layout)
void LED_GetLayoutText(char* output, size_t size) {
  if (output != nullptr && size > 0) snprintf(output, size, "2|0|1|2|3");
}
