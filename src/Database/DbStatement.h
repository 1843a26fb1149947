// SQLite helpers shared by the card database and the operation log: opening a
// device file, running one statement and reading a query into a table. Values
// always travel as bound parameters, never as text inside the statement.
#pragma once

#include <sqlite3.h>
#include <stdint.h>

#include <concepts>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

// One value bound to the next "?" of a statement.
class DbParam {
 public:
  template <std::integral T>
  DbParam(T number) : is_text_(false), number_(static_cast<int64_t>(number)) {}
  DbParam(const char* text) : is_text_(true), text_(text ? text : "") {}

  int Bind(sqlite3_stmt* statement, int index) const;

 private:
  bool is_text_;
  int64_t number_ = 0;
  const char* text_ = nullptr;
};

using DbParams = std::initializer_list<DbParam>;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DbConnection = std::unique_ptr<sqlite3, DbClose>;

// Rows of a query as text cells (SQL NULL reads as an empty text).
struct DbTable {
  int rows = 0;
  int columns = 0;
  std::vector<std::string> cells;
  const std::string& At(int row, int column) const { return cells[static_cast<size_t>(row * columns + column)]; }
};

// Opens a device database file (mapped path). With create 0 a missing file is
// an error instead of a new empty database. Returns the SQLite result code.
int DB_Open(const char* device_path, int create, DbConnection* db);
// Opens an existing device database file for reading only: whatever runs on
// the connection can change nothing in the file. Returns the SQLite result code.
int DB_OpenReadOnly(const char* device_path, DbConnection* db);
// 1 when the device file exists.
int DB_FileExists(const char* device_path);

// Prepare, bind, step, finalize: 0 when the statement ran to its end, else -1.
int DB_Exec(sqlite3* db, const char* sql, DbParams params = {});
// Runs a query into result: 0, or -1 on error.
int DB_GetTable(sqlite3* db, DbTable* result, const char* sql, DbParams params = {});
// Number of rows a query returns, or -1 on error.
int DB_CountRows(sqlite3* db, const char* sql, DbParams params = {});

// 1 when the file has the table, 0 when not, -1 on error.
int DB_HasTable(sqlite3* db, const char* name);

// A table of a file and the statement that makes it ("CREATE TABLE IF NOT
// EXISTS ...").
struct DbTableDef {
  const char* name;
  const char* create;
};
// Makes whichever of the tables the file lacks, all in one transaction: a
// first creation cut off by a full flash or a power cut leaves a file without
// them. 1 when it made one, 0 when all were there (nothing is written then),
// -1 on error (no database, or a file system that cannot take them).
int DB_MakeMissingTables(sqlite3* db, std::initializer_list<DbTableDef> tables);
