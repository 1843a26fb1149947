// The board layer as the web handlers meet it: hooks, the kept card read,
// the restore beep and the factory reset of the board's own stores.
#include "Peripheral/RF433.h"
#include "Peripheral/SerialKeyboard.h"
#include "WebUtil.h"
#include "unicomsemi/UnicomPlcConfig.h"

void WebSettingsHook() { RF433_SettingsChanged(); }

void WebCardHook(int mode) { RF433_CardRegisterHook(mode); }

uint32_t WebKeptCardRead() { return static_cast<uint32_t>(RF433_GetCardNumber()); }

// The board keeps no card read, so there is nothing to clear.
void WebClearCardRead() {}

void WebRestoreBeep() { BeepHandler(BEEP_OK); }

void WebResetBoardStores() { RF433_Reset(); }

void WebResetPlcModem() {
  if (IsUnicomPlc()) UnicomIntegrityCheck(1);
}
