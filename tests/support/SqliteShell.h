// Runs the sqlite3 program on a database file, as a technician would inspect
// the device's databases, and returns what it printed.
#pragma once

#include <string>

struct SqliteResult {
  int status = -1;     // exit status of the program
  std::string output;  // standard output and standard error
};

// sqlite3 <file> <sql>; the statements' output in sqlite3's default list mode.
SqliteResult RunSqlite3(const std::string& host_path, const std::string& sql);
// The output alone, failing the current test when sqlite3 reports an error.
std::string Sqlite3(const std::string& host_path, const std::string& sql);
