// Card database: creating and updating the file, access cards in T_CARD and
// the card counter. Passwords and residents are in DatabasePass.cpp.
#include "Database.h"

#include <errno.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "Common/DebugLog.h"
#include "DatabaseOpen.h"
#include "platform/Paths.h"

namespace {
constexpr const char* kCreateCardTable = "CREATE TABLE if not exists T_CARD(room INTEGER,card INTEGER,attri INTEGER);";
constexpr const char* kCreatePassTable =
    "CREATE TABLE IF NOT EXISTS T_PASS(room INTEGER, attri INTEGER, password TEXT, wiegand INTEGER);";
// Text file read by DeleteCardGroup through Plat_Path.
constexpr const char* kDeleteCardListPath = "/dev/DelCardList";
// Upper bound checked by mode-1 DeleteCard and DB_DeleteUser, which return -3 above it before
// opening the file.
constexpr uint16_t kMaxRoom = 9999;

// RegisterNewCard increments it after each insert; no delete in this file lowers it, and only
// SetCardCount rewrites it.
std::atomic<int> card_count{0};
// The counter is only known once the file has been counted since start-up;
// until then the 1000-card limit is checked against the file itself.
std::atomic<bool> card_count_loaded{false};

void SetCardCount(int count) {
  card_count = count;
  card_count_loaded = true;
}

// 1 when T_CARD has the attri column, 0 when not, -1 on error.
int HasAttriColumn(sqlite3* db) {
  DbTable columns;
  if (DB_GetTable(db, &columns, "PRAGMA table_info(T_CARD);") != 0) return -1;
  for (int row = 0; row < columns.rows; ++row) {
    if (columns.At(row, 1) == "attri") return 1;
  }
  return 0;
}

// Parses one decimal card number of the delete list.
bool ParseCardNumber(const std::string& token, uint32_t* card) {
  // A uint32 has at most 10 decimal digits; 10-digit values above 4294967295, such as 4294967296,
  // are rejected below.
  if (token.empty() || token.size() > 10) return false;
  // Digits only, so signs and spaces that strtoull would accept are refused.
  for (char c : token) {
    if (!isdigit(static_cast<unsigned char>(c))) return false;
  }
  unsigned long long value = strtoull(token.c_str(), nullptr, 10);
  if (value > 0xFFFFFFFFull) return false;
  *card = static_cast<uint32_t>(value);
  return true;
}

// Makes whichever of T_CARD and T_PASS the file lacks (see DB_MakeMissingTables).
int EnsureCardTables(sqlite3* db) {
  // Returns 1 when it made a table, 0 when both were present, -1 on error.
  return DB_MakeMissingTables(db, {{"T_CARD", kCreateCardTable}, {"T_PASS", kCreatePassTable}});
}
}  // namespace

int OpenCardDatabase(DbConnection* db) {
  // create is 0, so a missing file fails here instead of becoming an empty database.
  int result = DB_Open(kCardDatabasePath, 0, db);
  if (result != SQLITE_OK) {
    LOG_ERROR("no database exist! %d", result);
    return -1;
  }
  int made = EnsureCardTables(db->get());
  if (made < 0) {
    LOG_ERROR("card database %s unusable: %s", kCardDatabasePath, sqlite3_errmsg(db->get()));
    // The connection is dropped, so a caller never works on a file whose tables could not be made.
    db->reset();
    return -1;
  }
  if (made == 1) LOG_WARN("card database %s lacked its tables: made them again", kCardDatabasePath);
  return 0;
}

int OpenCardDatabaseForWrite(DbConnection* db) {
  // A missing file is created with both tables by CardDBInit first.
  if (!DB_FileExists(kCardDatabasePath) && CardDBInit() != 0) return -1;
  return OpenCardDatabase(db);
}

int CardDBInit() {
  if (DB_FileExists(kCardDatabasePath)) {
    int result = DB_Update();
    // The counter is refreshed even when the update failed.
    UpdateCardCount();
    return result;
  }
  Plat_MakeParentDirs(Plat_Path(kCardDatabasePath));
  DbConnection db;
  if (DB_Open(kCardDatabasePath, 1, &db) != SQLITE_OK) {
    LOG_ERROR("database %s open error!", kCardDatabasePath);
    return -1;
  }
  // SQLite makes the file at once: if the tables cannot follow, the empty file
  // stays behind, and the next open makes them.
  if (EnsureCardTables(db.get()) < 0) return -1;
  LOG_INFO("Create Card database finished!");
  // A new file holds no cards, so the counter is known without counting.
  SetCardCount(0);
  return 0;
}

int CardDBStart() { return DB_FileExists(kCardDatabasePath) ? CardDBInit() : 0; }

int DB_Update() {
  DbConnection db;
  // The open makes T_CARD and T_PASS when either is missing.
  if (OpenCardDatabase(&db) != 0) return -1;
  int has_attri = HasAttriColumn(db.get());
  if (has_attri < 0) return -1;
  // The ALTER runs only on a table that lacks attri.
  if (!has_attri && DB_Exec(db.get(), "ALTER TABLE T_CARD ADD COLUMN attri INTEGER DEFAULT 0;") != 0) return -1;
  // Room 0 is given attri 1 on every run, not only after the column was added.
  return DB_Exec(db.get(), "UPDATE T_CARD SET attri = ? WHERE room = ?;", {1, 0});
}

int CheckCardInfo(const uint32_t* card) {
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  // Counts by fetching every matching row into a table.
  int count = card ? DB_CountRows(db.get(), "select * from T_CARD where card=?;", {*card})
                   : DB_CountRows(db.get(), "select * from T_CARD;");
  if (count < 0) LOG_ERROR("no such card! %s", sqlite3_errmsg(db.get()));
  return count;
}

void UpdateCardCount() {
  int count = CheckCardInfo(nullptr);
  // A failed count is treated as an empty store.
  SetCardCount(count < 0 ? 0 : count);
}

uint16_t GetCardCounter() { return static_cast<uint16_t>(card_count.load()); }

void CardCounterResetForTest() {
  card_count = 0;
  card_count_loaded = false;
}

int RegisterNewCard(uint32_t card) {
  // The first registration since start-up counts the file before checking the limit.
  if (!card_count_loaded && DB_FileExists(kCardDatabasePath)) UpdateCardCount();
  // The limit is checked before the file is opened, returning -4.
  if (card_count >= kMaxCardCount) {
    LOG_ERROR("too many card %d", card_count.load());
    return -4;
  }
  DbConnection db;
  if (OpenCardDatabaseForWrite(&db) != 0) return -1;
  int present = DB_CountRows(db.get(), "select * from T_CARD where card=?;", {card});
  if (present < 0) return -1;
  // A duplicate card returns -2 without writing.
  if (present > 0) {
    LOG_WARN("card exist! %d", static_cast<int>(card));
    return -2;
  }
  // A new card is stored under room 1 with attri 0.
  if (DB_Exec(db.get(), "INSERT INTO T_CARD (room,card,attri) VALUES (?,?,?);", {1, card, 0}) != 0) return -1;
  ++card_count;
  return 0;
}

int DeleteCard(const CardUserInfo* user, int mode) {
  // Only mode 2 may pass a null user; modes outside 0 to 2 return -1.
  if (mode < 0 || mode > 2 || (mode != 2 && user == nullptr)) {
    LOG_ERROR("delete card: bad request, mode %d", mode);
    return -1;
  }
  if (mode == 1 && user->room > kMaxRoom) {
    LOG_ERROR("room number error %d", user->room);
    return -3;
  }
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  int result;
  if (mode == 0) {
    LOG_INFO("delete card:%u", user->card);
    result = DB_Exec(db.get(), "DELETE FROM T_CARD WHERE card = ?;", {user->card});
  } else if (mode == 1) {
    LOG_INFO("delete card:room %u attri %d", user->room, user->attri);
    result = DB_Exec(db.get(), "DELETE FROM T_CARD WHERE room = ? and attri = ?;", {user->room, user->attri});
  } else {
    LOG_INFO("delete card:all");
    result = DB_Exec(db.get(), "DELETE FROM T_CARD");
    // Wiegand numbers are cleared only after every card was deleted.
    if (result == 0) result = DB_Exec(db.get(), "UPDATE T_PASS SET wiegand = 0;");
  }
  return result;
}

int DeleteAllUserCard() {
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  return DB_Exec(db.get(), "DELETE FROM T_CARD");
}

int DB_DeleteUser(uint16_t room, uint8_t attri) {
  if (room > kMaxRoom) {
    LOG_ERROR("No such room exist %d", room);
    return -3;
  }
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  // When the card delete fails, -1 is returned and the room's T_PASS rows stay.
  if (DB_Exec(db.get(), "DELETE FROM T_CARD WHERE room = ? and attri = ?;", {room, attri}) != 0) return -1;
  return DB_Exec(db.get(), "DELETE FROM T_PASS WHERE room = ? and attri = ?;", {room, attri});
}

int GetUserCardCount(uint32_t card) {
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  return DB_CountRows(db.get(), "select * from T_CARD where card=?;", {card});
}

int GetCardCount(uint32_t card) {
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  int count = DB_CountRows(db.get(), "select * from T_CARD where card=?;", {card});
  // T_PASS is consulted only when T_CARD has no match; an error from T_CARD (-1) is returned as
  // is.
  if (count != 0) return count;
  return DB_CountRows(db.get(), "select * from T_PASS where wiegand=?;", {card});
}

int GetCardCountByID(uint16_t room, uint8_t attri) {
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  int cards = DB_CountRows(db.get(), "select * from T_CARD where room = ? and attri = ?;", {room, attri});
  if (cards < 0) return -1;
  int passes = DB_CountRows(db.get(), "select * from T_PASS where room=? and attri = ?;", {room, attri});
  if (passes < 0) return -1;
  return cards + passes;
}

int CheckWG26CardInfo(uint32_t number) {
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  // Compares the low 24 bits: card 0x12345678 matches number 0x345678.
  return DB_CountRows(db.get(), "select * from T_CARD where (card&0x00FFFFFF)=?;", {number});
}

int DeleteCardGroup() {
  // Opened before the database, so a missing list returns -1 without touching the file.
  std::ifstream list(Plat_Path(kDeleteCardListPath));
  if (!list) {
    LOG_ERROR("no card list %s", kDeleteCardListPath);
    return -1;
  }
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  // All deletes of the list run in one transaction.
  if (DB_Exec(db.get(), "begin;") != 0) return -1;
  std::string line;
  while (std::getline(list, line)) {
    for (char& c : line) {
      // Commas and semicolons become spaces, so "1,2;3" yields three tokens.
      if (c == ',' || c == ';') c = ' ';
    }
    std::istringstream tokens(line);
    std::string token;
    while (tokens >> token) {
      uint32_t card;
      if (!ParseCardNumber(token, &card)) {
        // Bad tokens are skipped, and %.16s caps how much of one reaches the log.
        LOG_WARN("not a card number in %s: %.16s", kDeleteCardListPath, token.c_str());
        continue;
      }
      // The first failing delete rolls back every delete of the list.
      if (DB_Exec(db.get(), "DELETE FROM T_CARD WHERE card = ?;", {card}) != 0) {
        DB_Exec(db.get(), "rollback;");
        return -1;
      }
    }
  }
  return DB_Exec(db.get(), "commit;");
}

int CheckDownloadDB(const char* device_path) {
  DbConnection db;
  // Opened without creating and without repairing tables, so a missing file or T_CARD gives -1.
  int result = DB_Open(device_path, 0, &db);
  if (result != SQLITE_OK) {
    LOG_ERROR("database %s open error!", device_path);
    return -1;
  }
  return DB_CountRows(db.get(), "select * from T_CARD;");
}

int DeleteCardDatabase(int mode) {
  int result = 0;
  if (mode == 0 || mode == 1) {
    // A file that is already gone counts as success.
    if (unlink(Plat_Path(kCardDatabasePath).c_str()) != 0 && errno != ENOENT) {
      perror("unlink card database");
      result = -1;
    }
  }
  // Every mode sets the counter to 0 and marks it known.
  SetCardCount(0);
  return result;
}
