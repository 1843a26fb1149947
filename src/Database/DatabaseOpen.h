// Shared by the card database's own files (not for other modules): opening
// "/DeviceInfo/card.sqlite" and the T_PASS schema.
#pragma once

#include "DbStatement.h"

constexpr const char* kCreatePassTable =
    "CREATE TABLE IF NOT EXISTS T_PASS(room INTEGER, attri INTEGER, password TEXT, wiegand INTEGER);";

// Opens the existing file: 0, or -1 with "no database exist!".
int OpenCardDatabase(DbConnection* db);
// The same, creating the file with its tables first when it is missing.
int OpenCardDatabaseForWrite(DbConnection* db);
