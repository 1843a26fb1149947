// Sysfs GPIO lines through the platform seam, and the IR-cut filter and IR
// illuminator built on them.
#include <cstdio>
#include <cstdlib>

#include "Common/DebugLog.h"
#include "Common/ThreadUtil.h"
#include "LedControl.h"
#include "Peripheral.h"
#include "platform/Gpio.h"

namespace {
constexpr int kIrCutCoilA = 78;
constexpr int kIrCutCoilB = 79;
constexpr int kIrLed = 4;
}  // namespace

void GPIO_Export(int gpio) { Plat_GpioExport(gpio); }

void GPIO_SetDirection(int gpio, int dir) {
  if (dir != 0 && dir != 1) {
    LOG_ERROR("GPIO[%d] SetDirection Fail", gpio);
    return;
  }
  Plat_GpioSetDirection(gpio, dir ? "out" : "in");
}

// Converts value to decimal text and keeps at most its first three characters, zero-padded: 1
// becomes "1\0\0". All three bytes are always passed to the write.
void GPIO_SetValue(int gpio, int value) {
  char text[3] = {0, 0, 0};
  char formatted[16];
  snprintf(formatted, sizeof(formatted), "%d", value);
  for (size_t i = 0; i < sizeof(text) && formatted[i] != '\0'; ++i) text[i] = formatted[i];
  int result = Plat_GpioWriteValue(gpio, text, sizeof(text));
  // A result of -1 is reported as a failure to open the value file; any other non-zero result is
  // reported as a failed write.
  if (result == -1) {
    perror("Failed to open gpio value for reading!");
    LOG_ERROR("gpio%d value cannot be opened", gpio);
  } else if (result != 0) {
    perror("Failed to write value!");
  }
}

int GPIO_ReadValue(int gpio, int* value) {
  char text[4] = {0, 0, 0, 0};
  // Reads at most 3 bytes into a zeroed 4-byte buffer, so the text stays terminated for atoi.
  if (Plat_GpioReadValue(gpio, text, 3) < 0) return -1;
  *value = atoi(text) & 0xFF;
  return 0;
}

int GPIO_GetValue(int gpio) {
  char text[4] = {0, 0, 0, 0};
  int got = Plat_GpioReadValue(gpio, text, 3);
  if (got == -1) {
    perror("Failed to open gpio value for reading!");
    // 255 is returned when the line cannot be read, apart from any real level.
    return 255;
  }
  if (got < 0) {
    perror("Failed to read value!");
    return 255;
  }
  return atoi(text) & 0xFF;
}

// The filter latches: one coil pulse of 200 ms moves it, then both coils idle high.
void Per_IRCutOn() {
  printf("Per_CtrIRCut ON\n");
  // Coil B low and coil A high drive the filter in; Per_CtrIRCut's off branch reverses this
  // polarity to move it out.
  GPIO_SetValue(kIrCutCoilB, 0);
  GPIO_SetValue(kIrCutCoilA, 1);
  SleepMs(200);
  GPIO_SetValue(kIrCutCoilA, 1);
  GPIO_SetValue(kIrCutCoilB, 1);
}

void Per_CtrIRCut(int on) {
  if (on) {
    Per_IRCutOn();
    return;
  }
  printf("Per_CtrIRCut OFF\n");
  GPIO_SetValue(kIrCutCoilB, 1);
  GPIO_SetValue(kIrCutCoilA, 0);
  SleepMs(200);
  GPIO_SetValue(kIrCutCoilB, 1);
  GPIO_SetValue(kIrCutCoilA, 1);
}

void Per_CtrIRLed(int on) {
  LED_Control(kIrLed, on);
  // Only switching the illuminator off also sets the nameplate light, to 2.
  if (!on) LED_SetNameplateLight(2);
}
