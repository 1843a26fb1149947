// The board layer as the web handlers meet it: hooks, the kept card read,
// the restore beep and the factory reset of the board's stores.
#include "WebUtil.h"

// Both hooks are empty on this board.
void WebSettingsHook() {}
void WebCardHook(int mode) { (void)mode; }

// This board's reader keeps no card read.
uint32_t WebKeptCardRead() { return 0; }
void WebClearCardRead() {}

// (not built yet: the beeps come with the board layer)
void WebRestoreBeep() {}
// (not built yet: the RF433 store comes with the board layer)
void WebResetBoardStores() {}
// (not built yet: the PLC modem comes with the network layer)
void WebResetPlcModem() {}
