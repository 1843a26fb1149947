// Helpers shared by the web command handlers and the web socket actions:
// reading values from the web process's JSON, checking texts before they are
// stored, user numbers and replies (log copies of received texts: SecretText.h).
#pragma once

#include <stdint.h>

#include <string>

#include "ProgressCom.h"

struct cJSON;

// Reply texts of the web handlers.
constexpr const char* kWebSuccess = "Success";
constexpr const char* kWebFail = "Fail";
constexpr const char* kWebSame = "Same";
constexpr const char* kWebNoUser = "nouser";
constexpr const char* kWebHostError = "host_error";
constexpr const char* kWebReboot = "Reboot";

// Results of the value readers.
constexpr int kWebValueAbsent = 0;
constexpr int kWebValueFound = 1;
constexpr int kWebValueBad = -1;

// A whole number given as a JSON number or as decimal text, within [min, max].
int WebJsonInt(const cJSON* object, const char* key, long min, long max, long* out);
// A text given as a JSON string (a number is taken as its decimal text).
int WebJsonText(const cJSON* object, const char* key, std::string* out);

// Printable text of at most max bytes without control characters.
bool IsCleanText(const std::string& text, size_t max);
// SIP settings text: clean, and without ';', '<' or '>', which would change
// the account line it is pasted into.
bool IsSafeSipText(const std::string& text, size_t max);
// A plain file name: letters, digits, '.', '_' and '-', not "." or "..", at most 64 bytes.
bool IsPlainFileName(const std::string& name);

// A web user number ("USERID"): digits only; a leading "0" marks the master
// entry (attri 1) and allows at most two characters. 0, kWebUserBad for a
// malformed number, kWebUserNoRoom for a room the database cannot hold.
constexpr int kWebUserBad = -1;
constexpr int kWebUserNoRoom = -3;
int ParseWebUserId(const std::string& text, uint16_t* room, uint8_t* attri);

// One text reply on the command's reply socket.
int WebReply(const ProgressCommand* command, const char* text);

// Choice tables of the web pages: the page sends an index, the setting keeps the value.
struct WebChoiceTable {
  const uint32_t* values;
  int count;
};
extern const WebChoiceTable kWebDingDongTable;  // ring-bell time, ms
extern const WebChoiceTable kWebGateTable;      // gate time, tenths of a second
extern const WebChoiceTable kWebRingTable;      // chime time
// The index of a value, or -1 when the table does not hold it.
int WebTableIndex(const WebChoiceTable& table, uint32_t value);
// The value at an index: 0, or -1 for an index outside the table.
int WebTableValue(const WebChoiceTable& table, long index, uint32_t* value);

// The board layer as the web handlers meet it (WebBoard.cpp).
// Hooks on web settings and card changes.
void WebSettingsHook();
void WebCardHook(int mode);
// The card number the board's reader keeps for the web page (0 none), and its clearing.
uint32_t WebKeptCardRead();
void WebClearCardRead();
// The confirmation beep of a factory restore.
void WebRestoreBeep();
// Factory reset of the board's own stores (RF433 remote codes).
void WebResetBoardStores();
// Factory reset of a PLC modem, when one is fitted.
void WebResetPlcModem();
