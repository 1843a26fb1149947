// Rows of the operation log's table, for the tests of the modules that record
// operations. The writer works on its own thread, so the file is read while
// it may be busy and the tests wait for the rows to arrive.
#pragma once

#include <sqlite3.h>

#include <string>

#include "Database/OperationLog.h"
#include "TestRoot.h"
#include "WaitUntil.h"

// Rows of T_LOG matching a condition (-1 when the file cannot be read).
inline int OperationLogRows(const TestRoot& root, const std::string& where = "1") {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open_v2(root.Host(kOperationLogDbPath).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* statement = nullptr;
    std::string sql = "select count(*) from T_LOG where " + where + ";";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW)
      count = sqlite3_column_int(statement, 0);
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return count;
}

inline bool WaitForOperationLogRows(const TestRoot& root, const std::string& where, int count) {
  return WaitUntil([&] { return OperationLogRows(root, where) == count; });
}
