// FM1288 voice processor on i2c bus 0, address 0x60: a fixed register set-up
// and two talk modes. Writes are not checked: with no chip fitted they fail
// silently.
#pragma once

int FM1288_Init();               // always 0
int FM1288_SetMode(int mode);    // 1 the cloud talk, 0 and 2 the normal talk; always 0
int FM1288_Monitor();            // 0 (nothing to check)
int FM1288_SetExtra(int value);  // -1 (not supported)
int FM1288_GetModeFlag();        // 1 after mode 1, else 0
void FM1288_ResetForTest();      // mode flag 0, as at start-up
