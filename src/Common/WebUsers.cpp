// Web commands on the card and password database: cards (28, 30, 32, 36, 44,
// 45), unlock passwords (34, 48) and users (38).
#include <cJSON.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CustomerConfig.h"
#include "Database/Database.h"
#include "Database/DbStatement.h"
#include "DebugLog.h"
#include "DeviceBind.h"
#include "SecretText.h"
#include "WebProc.h"
#include "WebUtil.h"

namespace {
// Longest unlock password accepted, in bytes; WebRegisterPassword also passes it to IsCleanText as
// the byte limit.
constexpr size_t kMaxUnlockPassword = 4;

// The text of a member ("" when absent or not a text or number).
std::string Text(const cJSON* object, const char* key) {
  std::string text;
  // Absent members, bad ones and empty strings all come back as "", so a caller that must tell a
  // missing key from an empty one checks presence itself, as WebRegisterCard does for USERID.
  if (WebJsonText(object, key, &text) != kWebValueFound) text.clear();
  return text;
}

// The one member of the command's JSON data that a handler needs.
std::string DataText(const ProgressCommand* command, const char* key) {
  // The whole data is parsed for a single key and the tree is freed before returning, so only the
  // copied text outlives it.
  cJSON* object = cJSON_Parse(command->data);
  std::string text = Text(object, key);
  cJSON_Delete(object);
  return text;
}

// A card number: decimal digits, 32 bits.
bool ParseCardNumber(const std::string& text, uint32_t* card) {
  // At most 10 digits and nothing else, so signs, spaces and empty text fail before strtoull. Ten
  // digits can still exceed 32 bits, hence the next check: "4294967295" passes, "4294967296"
  // fails.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long value = strtoull(text.c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) return false;
  *card = static_cast<uint32_t>(value);
  return true;
}

// The reply for a database result: 0 success, -2 present, -3 no such room.
const char* ResultText(int result) {
  if (result == 0) return kWebSuccess;
  if (result == -2) return kWebSame;
  if (result == -3) return kWebNoUser;
  // Any other code, -1 included, is a plain failure.
  return kWebFail;
}

// Only an out-of-range room answers "nouser"; a malformed number answers "Fail".
const char* UserIdError(int parsed) { return parsed == kWebUserNoRoom ? kWebNoUser : kWebFail; }

int Answer(const ProgressCommand* command, const char* text) {
  WebReply(command, text);
  // Pointers are compared, not text. This works because every caller here passes one of the reply
  // constants, directly or through ResultText or UserIdError.
  return text == kWebSuccess ? 0 : -1;
}
}  // namespace

int WebRegisterCard(const ProgressCommand* command, int wiegand) {
  // The masked data is logged before any parsing, so refused requests appear in the log too.
  LOG_INFO("register card:%s", MaskSecrets(command->data).c_str());
  cJSON* object = cJSON_Parse(command->data);
  std::string user_id = Text(object, "USERID");
  // Presence is read separately because Text gives "" both for a missing USERID and for an empty
  // or bad one. A USERID that is present but empty must still fail in ParseWebUserId.
  bool has_user = cJSON_HasObjectItem(object, "USERID");
  std::string card_text = Text(object, "CARDNO");
  cJSON_Delete(object);
  uint32_t card = 0;
  // The card number is checked first, so a bad CARDNO answers "Fail" even when USERID is also
  // wrong.
  if (!ParseCardNumber(card_text, &card)) return Answer(command, kWebFail);
  uint16_t room = 0;
  uint8_t attri = 0;
  // An access card needs no user; a given user number must still be well formed.
  if (wiegand || has_user) {
    // For a plain card the parsed room is only validated and then dropped, since RegisterNewCard
    // takes just the card.
    int parsed = ParseWebUserId(user_id, &room, &attri);
    if (parsed != 0) return Answer(command, UserIdError(parsed));
  }
  // A card already in the database answers "Same" and nothing is registered. The file test comes
  // first, so GetCardCount is only asked once a database file exists.
  if (DB_FileExists(kCardDatabasePath) && GetCardCount(card) > 0) return Answer(command, kWebSame);
  int result = wiegand ? RegisterWiegandCard(room, attri, card) : RegisterNewCard(card);
  // The hook runs only on success, with 36 for a Wiegand card and 28 for a plain one.
  if (result == 0) WebCardHook(wiegand ? 36 : 28);
  return Answer(command, ResultText(result));
}

int WebDeleteCard(const ProgressCommand* command) {
  cJSON* object = cJSON_Parse(command->data);
  std::string user_id = Text(object, "USERID");
  std::string card_text = Text(object, "CARDNO");
  cJSON_Delete(object);
  CardUserInfo user{};
  int result;
  // When CARDNO is given it wins over USERID. DeleteCard gets the card with 0, or the room and
  // attri with 1.
  if (!card_text.empty()) {
    if (!ParseCardNumber(card_text, &user.card)) return Answer(command, kWebFail);
    result = DeleteCard(&user, 0);
  } else {
    int parsed = ParseWebUserId(user_id, &user.room, &user.attri);
    if (parsed != 0) return Answer(command, UserIdError(parsed));
    result = DeleteCard(&user, 1);
  }
  // The count is refreshed on either path, even after a failure, so it always follows what the
  // database now holds.
  UpdateCardCount();
  if (result == 0) WebCardHook(30);
  return Answer(command, ResultText(result));
}

int WebDeleteAllCard(const ProgressCommand* command) {
  int result = DeleteAllUserCard();
  UpdateCardCount();
  if (result == 0) WebCardHook(32);
  // No "Same" or "nouser" mapping here; any non-zero result is "Fail".
  return Answer(command, result == 0 ? kWebSuccess : kWebFail);
}

int WebRegisterPassword(const ProgressCommand* command) {
  cJSON* object = cJSON_Parse(command->data);
  std::string user_id = Text(object, "USERID");
  std::string password = Text(object, "PASS");
  cJSON_Delete(object);
  LOG_INFO("register pwd:%s", MaskSecrets(command->data).c_str());
  CardUserInfo user{};
  int parsed = ParseWebUserId(user_id, &user.room, &user.attri);
  if (parsed != 0) return Answer(command, UserIdError(parsed));
  // The password must be 1 to 4 bytes with no control characters.
  if (password.empty() || password.size() > kMaxUnlockPassword || !IsCleanText(password, kMaxUnlockPassword)) {
    return Answer(command, kWebFail);
  }
  // attri 1 comes from a USERID that starts with "0" (see ParseWebUserId).
  if (user.attri == 1) {
    // The master entry's password is also the configuration's admin password.
    CustomerConfig* config = GetCustomerConfig();
    // The configuration is committed only when the password differs, so an unchanged value writes
    // nothing.
    if (password != config->admin_pswd) {
      // The prior configuration goes to CommitCustomerConfig. When the commit fails, the request
      // answers "Fail" before RegisterUnlockPassword runs.
      const CustomerConfig before = *config;
      snprintf(config->admin_pswd, sizeof(config->admin_pswd), "%s", password.c_str());
      if (CommitCustomerConfig(before) != 0) return Answer(command, kWebFail);
    }
  }
  snprintf(user.password, sizeof(user.password), "%s", password.c_str());
  int result = RegisterUnlockPassword(&user);
  if (result == 0) WebCardHook(34);
  // Monitors carry no bind password in this build, so no ring's copy needs updating.
  return Answer(command, ResultText(result));
}

int WebDeleteUser(const ProgressCommand* command) {
  LOG_INFO("del user:%s", MaskSecrets(command->data).c_str());
  std::string user_id = DataText(command, "USERID");
  uint16_t room = 0;
  uint8_t attri = 0;
  int parsed = ParseWebUserId(user_id, &room, &attri);
  if (parsed != 0) return Answer(command, UserIdError(parsed));
  // With no database file there is nothing to delete, and the user counts as deleted (0).
  int result = DB_FileExists(kCardDatabasePath) ? DB_DeleteUser(room, attri) : 0;
  UpdateCardCount();
  // A binding that could not be removed from the bind file stays, and says so.
  if (FindBindIndexByRoomNo(room) >= 0 && UnbindRoom(room) != 0) return Answer(command, kWebFail);
  // The unbind step runs before the result is reported, so a room missing from the database (-3)
  // still has its binding removed.
  if (result == -3) {
    LOG_ERROR("No such user %d %d", room, attri);
    return Answer(command, kWebNoUser);
  }
  // Unlike ResultText, -2 and every other code map to "Fail" here.
  return Answer(command, result == 0 ? kWebSuccess : kWebFail);
}

int WebGetCardNo(const ProgressCommand* command) {
  // The data is a bare number, not JSON. Non-zero asks for the card the reader kept; 0, or text
  // that is no number, clears it.
  unsigned long wanted = strtoul(command->data, nullptr, 10);
  if (wanted != 0) {
    uint32_t card = WebKeptCardRead();
    // A kept card is sent once and then cleared, so the next request gets no card until another
    // one is read.
    if (card != 0) {
      char text[16];
      snprintf(text, sizeof(text), "%u", card);
      LOG_INFO("card:%s", text);
      WebClearCardRead();
      WebReply(command, text);
      return 0;
    }
  } else {
    WebClearCardRead();
    LOG_INFO("clear card no");
  }
  // When there is no card, or after a clear, an empty feedback reply is sent so the page still
  // gets an answer.
  SendProgressFeedback(command->reply_socket, "", 0);
  return 0;
}

int WebRegisterMasterCard(const ProgressCommand* command) {
  LOG_INFO("register master card:%s", MaskSecrets(command->data).c_str());
  std::string card_text = DataText(command, "CARDNO");
  uint32_t card = 0;
  if (!ParseCardNumber(card_text, &card)) return Answer(command, kWebFail);
  if (DB_FileExists(kCardDatabasePath) && GetCardCount(card) > 0) return Answer(command, kWebSame);
  // A master card is a Wiegand card on room 0 with attri 1. This is the same pair ParseWebUserId
  // gives for USERID "0" or "00".
  int result = RegisterWiegandCard(0, 1, card);
  if (result == 0) WebCardHook(45);
  return Answer(command, ResultText(result));
}

int WebDeleteUnlockPassword(const ProgressCommand* command) {
  std::string control = DataText(command, "control");
  // kAllRooms stays when control is "all". Any other value must be a valid user number, and its
  // attri is dropped.
  uint16_t room = kAllRooms;
  if (control != "all") {
    uint8_t attri = 0;
    int parsed = ParseWebUserId(control, &room, &attri);
    if (parsed != 0) return Answer(command, UserIdError(parsed));
  }
  // Only the room is passed, so "05" and "5" both name room 5 here.
  int result = DeleteUnlockPassword(room);
  return Answer(command, ResultText(result));
}
