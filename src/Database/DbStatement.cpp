// SQLite statement helpers: every value is bound, so the statement texts (and
// the log lines that quote them) never carry a card number or a password.
#include "DbStatement.h"

#include <unistd.h>

#include "Common/DebugLog.h"
#include "platform/Paths.h"

namespace {
// The web thread, the card reader and the log writer may meet on one file;
// wait for a short lock instead of failing the operation.
constexpr int kBusyTimeoutMs = 2000;

using Statement = std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)>;

// Binds params in order from index 1, as SQLite numbers its parameters; any prepare or bind
// failure returns an empty Statement.
Statement Prepare(sqlite3* db, const char* sql, DbParams params) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) {
    LOG_ERROR("error!! %s: %s", sql, sqlite3_errmsg(db));
    // raw may be null after a failed prepare; sqlite3_finalize of null does nothing.
    sqlite3_finalize(raw);
    return Statement(nullptr, sqlite3_finalize);
  }
  Statement statement(raw, sqlite3_finalize);
  int index = 1;
  for (const DbParam& param : params) {
    if (param.Bind(raw, index) != SQLITE_OK) {
      LOG_ERROR("error!! bind %d of %s: %s", index, sql, sqlite3_errmsg(db));
      // Returning here destroys statement, which finalizes raw.
      return Statement(nullptr, sqlite3_finalize);
    }
    ++index;
  }
  return statement;
}
}  // namespace

int DbParam::Bind(sqlite3_stmt* statement, int index) const {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer need only last until the
  // bind.
  if (is_text_) return sqlite3_bind_text(statement, index, text_, -1, SQLITE_TRANSIENT);
  return sqlite3_bind_int64(statement, index, number_);
}

int DB_FileExists(const char* device_path) { return access(Plat_Path(device_path).c_str(), F_OK) == 0 ? 1 : 0; }

namespace {
int OpenWithFlags(const char* device_path, int flags, DbConnection* db) {
  sqlite3* raw = nullptr;
  int result = sqlite3_open_v2(Plat_Path(device_path).c_str(), &raw, flags, nullptr);
  if (result != SQLITE_OK) {
    sqlite3_close(raw);  // a failed open still hands back a handle
    db->reset();
    return result;
  }
  // Each connection waits up to 2000 ms on a locked file before a statement fails.
  sqlite3_busy_timeout(raw, kBusyTimeoutMs);
  db->reset(raw);
  return SQLITE_OK;
}
}  // namespace

int DB_Open(const char* device_path, int create, DbConnection* db) {
  return OpenWithFlags(device_path, SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0), db);
}

int DB_OpenReadOnly(const char* device_path, DbConnection* db) {
  return OpenWithFlags(device_path, SQLITE_OPEN_READONLY, db);
}

int DB_Exec(sqlite3* db, const char* sql, DbParams params) {
  Statement statement = Prepare(db, sql, params);
  if (!statement) return -1;
  // A single step: a statement that returns rows gives SQLITE_ROW and is reported as -1.
  int result = sqlite3_step(statement.get());
  if (result != SQLITE_DONE) {
    LOG_ERROR("Failed to execute SQL query! Error code: %d (%s)", result, sql);
    return -1;
  }
  return 0;
}

int DB_GetTable(sqlite3* db, DbTable* table, const char* sql, DbParams params) {
  *table = DbTable();
  Statement statement = Prepare(db, sql, params);
  if (!statement) return -1;
  // Cells are stored row by row: with 3 columns, row 2 column 1 is cells[7].
  table->columns = sqlite3_column_count(statement.get());
  int result;
  while ((result = sqlite3_step(statement.get())) == SQLITE_ROW) {
    for (int column = 0; column < table->columns; ++column) {
      const unsigned char* text = sqlite3_column_text(statement.get(), column);
      table->cells.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    ++table->rows;
  }
  // Partly read rows are discarded, so a failure leaves an empty table.
  if (result != SQLITE_DONE) {
    LOG_ERROR("Failed to execute SQL query! Error code: %d (%s)", result, sql);
    *table = DbTable();
    return -1;
  }
  return 0;
}

int DB_CountRows(sqlite3* db, const char* sql, DbParams params) {
  DbTable table;
  if (DB_GetTable(db, &table, sql, params) != 0) return -1;
  return table.rows;
}

int DB_HasTable(sqlite3* db, const char* name) {
  // Looks the name up in sqlite_master as a bound value.
  int present = DB_CountRows(db, "select name from sqlite_master where type='table' and name=?;", {name});
  return present < 0 ? -1 : (present > 0 ? 1 : 0);
}

int DB_MakeMissingTables(sqlite3* db, std::initializer_list<DbTableDef> tables) {
  int missing = 0;
  for (const DbTableDef& table : tables) {
    int present = DB_HasTable(db, table.name);
    if (present < 0) return -1;
    if (present == 0) ++missing;
  }
  if (missing == 0) return 0;
  // Writes only when a table is missing; BEGIN IMMEDIATE takes the write lock before the creates
  // run.
  if (DB_Exec(db, "BEGIN IMMEDIATE;") != 0) return -1;
  bool made = true;
  // The && stops at the first failing create; the statements use IF NOT EXISTS, so tables already
  // present are left alone.
  for (const DbTableDef& table : tables) made = made && DB_Exec(db, table.create) == 0;
  if (made && DB_Exec(db, "COMMIT;") == 0) return 1;
  // Rolls back only if a transaction is still open.
  if (!sqlite3_get_autocommit(db)) DB_Exec(db, "ROLLBACK;");
  return -1;
}
