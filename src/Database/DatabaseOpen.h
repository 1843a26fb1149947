// Shared by the card database's own files (not for other modules): opening
// "/DeviceInfo/card.sqlite".
#pragma once

#include "DbStatement.h"

// Opens the existing file: 0, or -1 with "no database exist!". A file that
// lacks one of its tables (a first creation cut off by a full flash or a power
// cut leaves an empty file) gets it back here, so every operation repairs it.
int OpenCardDatabase(DbConnection* db);
// The same, creating the file with its tables first when it is missing.
int OpenCardDatabaseForWrite(DbConnection* db);
