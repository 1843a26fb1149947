// Card database: unlock passwords, Wiegand numbers and residents in T_PASS,
// one row per room and attri.
#include <cstdlib>
#include <cstring>
#include <string>

#include "Common/DebugLog.h"
#include "Database.h"
#include "DatabaseOpen.h"

namespace {
// Room 0 is the master entry, kept with attri 1.
uint8_t AttriOfRoom(uint16_t room) { return room == 0 ? 1 : 0; }

std::string PasswordOf(const CardUserInfo* user) {
  // The password field need not be terminated; strnlen stops at its 32 bytes.
  return std::string(user->password, strnlen(user->password, sizeof(user->password)));
}
}  // namespace

int RegisterWiegandCard(uint16_t room, uint8_t attri, uint32_t number) {
  DbConnection db;
  if (OpenCardDatabaseForWrite(&db) != 0) return -1;
  // Update first; sqlite3_changes then tells whether a row for room and attri existed.
  if (DB_Exec(db.get(), "UPDATE T_PASS SET wiegand = ? WHERE room = ? and attri = ?;", {number, room, attri}) != 0)
    return -1;
  if (sqlite3_changes(db.get()) > 0) return 0;
  // A new row gets a single-space password.
  return DB_Exec(db.get(), "INSERT INTO T_PASS (room,attri,password,wiegand) VALUES (?,?,?,?);",
                 {room, attri, " ", number});
}

int RegisterUnlockPassword(const CardUserInfo* user) {
  if (user == nullptr) return -1;
  std::string password = PasswordOf(user);
  LOG_INFO("unlock password:%s", LogMask(password.c_str()));
  DbConnection db;
  if (OpenCardDatabaseForWrite(&db) != 0) return -1;
  if (DB_Exec(db.get(), "UPDATE T_PASS SET password = ? WHERE room = ? and attri = ?;",
              {password.c_str(), user->room, user->attri}) != 0)
    return -1;
  if (sqlite3_changes(db.get()) > 0) return 0;
  // A new row gets Wiegand number 0.
  return DB_Exec(db.get(), "INSERT INTO T_PASS (room,attri,password,wiegand) VALUES (?,?,?,?);",
                 {user->room, user->attri, password.c_str(), 0});
}

int DeleteUnlockPassword(uint16_t room) {
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  // kAllRooms removes only rows without a Wiegand number, keeping those that hold one.
  if (room == kAllRooms) return DB_Exec(db.get(), "DELETE FROM T_PASS WHERE wiegand = 0;");
  // A single room deletes only its attri-0 row, and -3 when it has none.
  int rows = DB_CountRows(db.get(), "select * from T_PASS where room=? and attri = 0;", {room});
  if (rows < 0) return -1;
  if (rows == 0) {
    LOG_ERROR("no such room! %s", std::to_string(room).c_str());
    return -3;
  }
  return DB_Exec(db.get(), "DELETE FROM T_PASS WHERE room = ? AND attri = 0", {room});
}

int DB_GetWiegandCard(uint16_t room, uint32_t* number) {
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  DbTable table;
  // attri follows from room, so room 0 is looked up with attri 1.
  if (DB_GetTable(db.get(), &table, "select wiegand from T_PASS where room=? and attri=?;",
                  {room, AttriOfRoom(room)}) != 0 ||
      table.rows == 0)
    return -1;
  *number = static_cast<uint32_t>(strtoull(table.At(0, 0).c_str(), nullptr, 10));
  return 0;
}

int DB_PeekMasterCard(uint32_t* number) {
  DbConnection db;
  // Read-only: a file that lacks its tables stays as it is, for the start-up
  // to make whole, and a missing file is no error here.
  if (DB_OpenReadOnly(kCardDatabasePath, &db) != SQLITE_OK || DB_HasTable(db.get(), "T_PASS") != 1) return -1;
  DbTable table;
  if (DB_GetTable(db.get(), &table, "select wiegand from T_PASS where room=? and attri=?;", {0, AttriOfRoom(0)}) != 0 ||
      table.rows == 0)
    return -1;
  *number = static_cast<uint32_t>(strtoull(table.At(0, 0).c_str(), nullptr, 10));
  return 0;
}

int DB_RegisterResident(uint16_t room, const char* password, uint32_t number) {
  // A null password is stored as empty text.
  if (password == nullptr) password = "";
  uint8_t attri = AttriOfRoom(room);
  DbConnection db;
  if (OpenCardDatabaseForWrite(&db) != 0) return -1;
  if (DB_Exec(db.get(), "UPDATE T_PASS SET wiegand = ?,password = ? WHERE room = ? and attri = ?;",
              {number, password, room, attri}) != 0)
    return -1;
  if (sqlite3_changes(db.get()) > 0) return 0;
  return DB_Exec(db.get(), "INSERT INTO T_PASS (room,attri,password,wiegand) VALUES (?,?,?,?);",
                 {room, attri, password, number});
}

int CheckPasswordInfo(const CardUserInfo* user) {
  if (user == nullptr) return -1;
  std::string password = PasswordOf(user);
  // Room 0 always uses attri 1, whatever the caller passed.
  uint8_t attri = user->room == 0 ? 1 : user->attri;
  DbConnection db;
  if (OpenCardDatabase(&db) != 0) return -1;
  int count = DB_CountRows(db.get(), "select * from T_PASS where room=? and attri=? and password=?;",
                           {user->room, attri, password.c_str()});
  if (count < 0) LOG_ERROR("no such password! %s", sqlite3_errmsg(db.get()));
  return count;
}
