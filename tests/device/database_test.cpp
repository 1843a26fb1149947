// Card, password and resident database, checked from outside with the sqlite3
// program on the mapped "/DeviceInfo/card.sqlite".
#include "Database/Database.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "LogLines.h"
#include "PrivateMounts.h"
#include "SqliteShell.h"
#include "TestRoot.h"
#include "platform/Paths.h"

namespace {
// Host path of the device's card database inside the test root, for the sqlite3 program.
std::string CardDb(const TestRoot& root) { return root.Host(kCardDatabasePath); }

// A database file made by the test itself (the device's tables or an older layout).
void MakeDatabase(const TestRoot& root, const std::string& sql) {
  // The parent directories are made first, because the fresh root may lack the directory that
  // holds the database file.
  Plat_MakeParentDirs(CardDb(root));
  Sqlite3(CardDb(root), sql);
}

const char* kTables =
    "CREATE TABLE T_CARD(room INTEGER,card INTEGER,attri INTEGER);"
    "CREATE TABLE T_PASS(room INTEGER, attri INTEGER, password TEXT, wiegand INTEGER);";

// The record is zeroed so unset fields are 0; snprintf cuts a long password to fit the field.
CardUserInfo User(uint16_t room, uint8_t attri, const char* password = "", uint32_t card = 0) {
  CardUserInfo user;
  memset(&user, 0, sizeof(user));
  user.card = card;
  user.room = room;
  user.attri = attri;
  snprintf(user.password, sizeof(user.password), "%s", password);
  return user;
}
}  // namespace

TEST(CardDatabase, CreatesBothTablesWhenTheFileIsMissing) {
  TestRoot root;
  LogLines log;
  // In a fresh root the start creates both tables and the counter starts at 0.
  ASSERT_EQ(CardDBInit(), 0);
  EXPECT_TRUE(log.Mentions("Create Card database finished!"));
  EXPECT_EQ(GetCardCounter(), 0);
  EXPECT_EQ(Sqlite3(CardDb(root), ".schema"),
            "CREATE TABLE T_CARD(room INTEGER,card INTEGER,attri INTEGER);\n"
            "CREATE TABLE T_PASS(room INTEGER, attri INTEGER, password TEXT, wiegand INTEGER);\n");
}

TEST(CardDatabase, OldCardTableIsBroughtUpToDate) {
  TestRoot root;
  // The layout of older firmware: no attri column and no password table.
  MakeDatabase(root,
               "CREATE TABLE T_CARD(room INTEGER,card INTEGER);"
               "INSERT INTO T_CARD VALUES (0,11),(12,22),(0,33);");
  // The start adds the attri column and the password table to the old layout, and counts the three
  // existing cards.
  ASSERT_EQ(CardDBInit(), 0);
  EXPECT_EQ(GetCardCounter(), 3);
  EXPECT_EQ(Sqlite3(CardDb(root), "select name from pragma_table_info('T_CARD');"), "room\ncard\nattri\n");
  EXPECT_EQ(Sqlite3(CardDb(root), "select name from sqlite_master order by name;"), "T_CARD\nT_PASS\n");
  // Room 0 holds the master cards.
  const std::string rows = "0|11|1\n12|22|0\n0|33|1\n";
  // Existing rows get attri 1 when they are in room 0 and 0 otherwise.
  EXPECT_EQ(Sqlite3(CardDb(root), "select room,card,attri from T_CARD order by rowid;"), rows);
  // A second start (the start-up runs this each time) changes nothing, and
  // writes nothing to the flash: the file's change counter (header bytes
  // 24-27) stays.
  const std::string counter = root.ReadFile(kCardDatabasePath).substr(24, 4);
  ASSERT_EQ(CardDBInit(), 0);
  EXPECT_EQ(Sqlite3(CardDb(root), "select room,card,attri from T_CARD order by rowid;"), rows);
  EXPECT_EQ(root.ReadFile(kCardDatabasePath).substr(24, 4), counter);
}

TEST(CardDatabase, CardsRegisterOnceAndAreFound) {
  TestRoot root;
  LogLines log;
  // New cards go to room 1 with attri 0. A duplicate gives -2 and logs the card number.
  ASSERT_EQ(RegisterNewCard(100), 0);  // creates the missing file
  EXPECT_EQ(RegisterNewCard(100), -2);
  EXPECT_TRUE(log.Mentions("card exist! 100"));
  // The largest 32-bit number is stored as 4294967295, not as a negative value.
  ASSERT_EQ(RegisterNewCard(0xFFFFFFFFu), 0);
  EXPECT_EQ(GetCardCounter(), 2);
  EXPECT_EQ(Sqlite3(CardDb(root), "select room,card,attri from T_CARD order by rowid;"), "1|100|0\n1|4294967295|0\n");

  uint32_t card = 0xFFFFFFFFu;
  EXPECT_EQ(CheckCardInfo(&card), 1);
  // The two look-ups give 1 for a stored card and 2 for a null card.
  EXPECT_EQ(CheckCardInfo(nullptr), 2);
  EXPECT_EQ(GetUserCardCount(100), 1);
  EXPECT_EQ(GetUserCardCount(101), 0);
  EXPECT_EQ(GetCardCount(100), 1);
  // Counts the room 1 cards with attri 0: both registered cards.
  EXPECT_EQ(GetCardCountByID(1, 0), 2);
  // A 26-bit Wiegand reader delivers the low 24 bits only.
  EXPECT_EQ(CheckWG26CardInfo(0xFFFFFF), 1);
  EXPECT_EQ(CheckWG26CardInfo(100), 1);
  EXPECT_EQ(CheckWG26CardInfo(5), 0);
}

TEST(CardDatabase, TheThousandAndFirstCardIsRefused) {
  TestRoot root;
  LogLines log;
  // 999 cards already stored before this start: the limit counts them.
  MakeDatabase(root, std::string(kTables) +
                         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<999)"
                         " INSERT INTO T_CARD SELECT 1, i, 0 FROM n;");
  EXPECT_EQ(RegisterNewCard(5000), 0);
  EXPECT_EQ(GetCardCounter(), 1000);
  // The 1001st card is refused with -4 and nothing is written, so the table stays at 1000 rows.
  EXPECT_EQ(RegisterNewCard(5001), -4);
  EXPECT_TRUE(log.Mentions("too many card 1000"));
  EXPECT_EQ(Sqlite3(CardDb(root), "select count(*) from T_CARD; select count(*) from T_CARD where card=5001;"),
            "1000\n0\n");
}

TEST(CardDatabase, DeleteCardModes) {
  struct Case {
    const char* what;
    int mode;
    CardUserInfo user;
    int result;
    const char* cards;     // left in T_CARD
    const char* wiegands;  // left in T_PASS
  };
  // Mode 0 deletes by card number and mode 1 by room and attri; a room of 10000 gives -3 and
  // deletes nothing. Mode 2 empties T_CARD and sets every Wiegand number to 0 while keeping the
  // password rows.
  const Case cases[] = {
      {"by card", 0, User(0, 0, "", 101), 0, "100\n200\n201\n", "555\n7\n"},
      {"by room and attri", 1, User(7, 1), 0, "100\n101\n201\n", "555\n7\n"},
      {"room out of range", 1, User(10000, 0), -3, "100\n101\n200\n201\n", "555\n7\n"},
      {"all cards and every Wiegand number", 2, User(0, 0), 0, "", "0\n0\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.what);
    // Each case gets its own root and database, so the deletes do not add up.
    TestRoot root;
    MakeDatabase(root, std::string(kTables) +
                           "INSERT INTO T_CARD VALUES (1,100,0),(1,101,0),(7,200,1),(7,201,0);"
                           "INSERT INTO T_PASS VALUES (7,0,'1234',555),(8,0,'9',7);");
    EXPECT_EQ(DeleteCard(&test.user, test.mode), test.result);
    EXPECT_EQ(Sqlite3(CardDb(root), "select card from T_CARD order by card;"), test.cards);
    EXPECT_EQ(Sqlite3(CardDb(root), "select wiegand from T_PASS order by room;"), test.wiegands);
  }
}

TEST(CardDatabase, DeletingAUserRemovesItsCardsAndPassword) {
  TestRoot root;
  MakeDatabase(root, std::string(kTables) +
                         "INSERT INTO T_CARD VALUES (7,200,1),(7,201,0),(8,300,0);"
                         "INSERT INTO T_PASS VALUES (7,0,'1234',555),(7,1,'5678',0);");
  // Only the room's attri 0 entries go: card 201 and the password row with attri 0. Card 200,
  // which has attri 1, and the other password row stay.
  EXPECT_EQ(DB_DeleteUser(7, 0), 0);
  EXPECT_EQ(Sqlite3(CardDb(root), "select card from T_CARD order by card;"), "200\n300\n");
  EXPECT_EQ(Sqlite3(CardDb(root), "select room,attri from T_PASS;"), "7|1\n");
  // A room of 10000 is out of range and gives -3.
  EXPECT_EQ(DB_DeleteUser(10000, 0), -3);
  EXPECT_EQ(DeleteAllUserCard(), 0);
  EXPECT_EQ(Sqlite3(CardDb(root), "select count(*) from T_CARD;"), "0\n");
}

TEST(CardDatabase, PasswordsWithQuotesAreStoredAndMatchedExactly) {
  // Quotes, SQL text and format directives must be stored as given and matched only exactly.
  const char* passwords[] = {"12'4", "a\"b", "'; DROP TABLE T_PASS; --", "\" OR \"1\"=\"1", "%s%n"};
  for (const char* password : passwords) {
    SCOPED_TRACE(password);
    TestRoot root;
    LogLines log;
    ASSERT_EQ(CardDBInit(), 0);
    CardUserInfo user = User(301, 0, "old");
    ASSERT_EQ(RegisterUnlockPassword(&user), 0);
    user = User(301, 0, password);
    // Registering again for the same room replaces its row, so one row holds the new password.
    ASSERT_EQ(RegisterUnlockPassword(&user), 0);  // replaces the room's password
    EXPECT_EQ(Sqlite3(CardDb(root), "select room,attri,password,wiegand from T_PASS;"),
              std::string("301|0|") + password + "|0\n");
    EXPECT_EQ(CheckPasswordInfo(&user), 1);

    std::string longer = std::string(password) + "x";
    // Each of these differs from the stored entry by text, room or attri, so none matches.
    const CardUserInfo misses[] = {User(301, 0, "x' OR '1'='1"), User(301, 0, "old"), User(301, 0, longer.c_str()),
                                   User(302, 0, password), User(301, 1, password)};
    for (const CardUserInfo& miss : misses) EXPECT_EQ(CheckPasswordInfo(&miss), 0) << miss.password;
    EXPECT_TRUE(log.Mentions("unlock password:***"));
    // The log shows the password masked, never its text.
    EXPECT_FALSE(log.Mentions(password));  // secrets stay out of the log
  }
}

TEST(CardDatabase, RoomZeroIsTheMasterEntry) {
  TestRoot root;
  ASSERT_EQ(CardDBInit(), 0);
  CardUserInfo master = User(0, 1, "9999");
  ASSERT_EQ(RegisterUnlockPassword(&master), 0);
  // Room 0 is looked up with attri 1 whatever the request carries, so the master password is
  // found.
  CardUserInfo asked = User(0, 0, "9999");  // the master is looked up with attri 1
  EXPECT_EQ(CheckPasswordInfo(&asked), 1);
  // The resident call updates the master row's password and Wiegand number but keeps attri 1 and a
  // single row.
  ASSERT_EQ(DB_RegisterResident(0, "0000", 900), 0);
  uint32_t number = 0;
  ASSERT_EQ(DB_GetWiegandCard(0, &number), 0);
  EXPECT_EQ(number, 900u);
  EXPECT_EQ(Sqlite3(CardDb(root), "select room,attri,password,wiegand from T_PASS;"), "0|1|0000|900\n");
}

TEST(CardDatabase, WiegandNumbersAndResidents) {
  TestRoot root;
  ASSERT_EQ(CardDBInit(), 0);
  ASSERT_EQ(RegisterWiegandCard(12, 0, 777), 0);
  // A Wiegand number for a room with no row creates one whose password is a single space.
  EXPECT_EQ(Sqlite3(CardDb(root), "select room,attri,password,wiegand from T_PASS;"), "12|0| |777\n");
  ASSERT_EQ(RegisterWiegandCard(12, 0, 778), 0);  // updates the room's row
  uint32_t number = 0;
  ASSERT_EQ(DB_GetWiegandCard(12, &number), 0);
  EXPECT_EQ(number, 778u);
  EXPECT_EQ(DB_GetWiegandCard(55, &number), -1);
  // Card counts also search the Wiegand numbers in T_PASS, so only the current 778 is found.
  EXPECT_EQ(GetCardCount(778), 1);  // found through T_PASS
  EXPECT_EQ(GetCardCount(777), 0);
  EXPECT_EQ(GetCardCountByID(12, 0), 1);
  EXPECT_EQ(GetCardCountByID(13, 0), 0);

  // The resident call replaces room 12's password and number and adds a row for room 13.
  ASSERT_EQ(DB_RegisterResident(12, "4'21", 800), 0);
  ASSERT_EQ(DB_RegisterResident(13, "5555", 801), 0);
  EXPECT_EQ(Sqlite3(CardDb(root), "select room,attri,password,wiegand from T_PASS order by room;"),
            "12|0|4'21|800\n13|0|5555|801\n");
}

TEST(CardDatabase, DeletingUnlockPasswords) {
  TestRoot root;
  LogLines log;
  MakeDatabase(
      root, std::string(kTables) + "INSERT INTO T_PASS VALUES (12,0,'1',0),(13,0,'2',555),(14,0,'3',0),(0,1,'9',0);");
  // A room with no row gives -3 and logs it.
  EXPECT_EQ(DeleteUnlockPassword(99), -3);
  EXPECT_TRUE(log.Mentions("no such room! 99"));
  // All rooms: only the rows that carry no Wiegand number.
  EXPECT_EQ(DeleteUnlockPassword(kAllRooms), 0);
  // Only room 13 remains, because it alone carries a Wiegand number; the master row in room 0 goes
  // too.
  EXPECT_EQ(Sqlite3(CardDb(root), "select room from T_PASS;"), "13\n");
  // Deleting by room removes the row even though it has a Wiegand number.
  EXPECT_EQ(DeleteUnlockPassword(13), 0);
  EXPECT_EQ(Sqlite3(CardDb(root), "select count(*) from T_PASS;"), "0\n");
  EXPECT_EQ(DeleteUnlockPassword(12), -3);
}

TEST(CardDatabase, CardGroupFromTheDeleteList) {
  TestRoot root;
  MakeDatabase(root, std::string(kTables) + "INSERT INTO T_CARD VALUES (1,100,0),(1,200,0),(1,300,0),(1,400,0);");
  // Without the list file the call gives -1.
  EXPECT_EQ(DeleteCardGroup(), -1);  // no list
  // The list separates numbers by newlines and by a comma and a space. The last line holds a
  // number beyond 32 bits and a token that is no number, so card 400 stays.
  root.WriteFile("/dev/DelCardList", "100\n200, 300\n99999999999 x1\n");
  EXPECT_EQ(DeleteCardGroup(), 0);
  EXPECT_EQ(Sqlite3(CardDb(root), "select card from T_CARD;"), "400\n");
}

TEST(CardDatabase, MissingFileFailsWithoutCreatingIt) {
  TestRoot root;
  LogLines log;
  CardUserInfo user = User(1, 0, "1234", 100);
  uint32_t number;
  const std::vector<std::pair<const char*, std::function<int()>>> operations = {
      {"CheckCardInfo", [] { return CheckCardInfo(nullptr); }},
      {"DeleteCard", [&] { return DeleteCard(&user, 0); }},
      {"DeleteAllUserCard", [] { return DeleteAllUserCard(); }},
      {"DB_DeleteUser", [] { return DB_DeleteUser(1, 0); }},
      {"GetCardCount", [] { return GetCardCount(1); }},
      {"GetCardCountByID", [] { return GetCardCountByID(1, 0); }},
      {"CheckPasswordInfo", [&] { return CheckPasswordInfo(&user); }},
      {"DeleteUnlockPassword", [] { return DeleteUnlockPassword(1); }},
      {"DB_GetWiegandCard", [&] { return DB_GetWiegandCard(1, &number); }},
      {"CheckWG26CardInfo", [] { return CheckWG26CardInfo(1); }},
      {"DB_Update", [] { return DB_Update(); }},
  };
  // Each operation gives -1 and logs, and none of them creates the file.
  for (const auto& [name, operation] : operations) EXPECT_EQ(operation(), -1) << name;
  EXPECT_TRUE(log.Mentions("no database exist!"));
  EXPECT_FALSE(root.Exists(kCardDatabasePath));
  // With no file the recount leaves the counter at 0.
  UpdateCardCount();
  EXPECT_EQ(GetCardCounter(), 0);

  // Registering a password on a fresh device creates the database.
  EXPECT_EQ(RegisterUnlockPassword(&user), 0);
  EXPECT_EQ(Sqlite3(CardDb(root), "select name from sqlite_master order by name;"), "T_CARD\nT_PASS\n");
}

// A first creation cut off (a full flash, a power cut) leaves the file without
// one or both tables: whatever uses the file next makes them, and keeps what
// the other table held.
TEST(CardDatabase, AFileWithoutItsTablesIsMadeWholeByItsNextUse) {
  struct File {
    const char* what;
    const char* sql;  // "" leaves an empty file
    const char* cards;
    const char* passes;
  } files[] = {
      {"empty file", "", "", ""},
      {"no password table", "CREATE TABLE T_CARD(room INTEGER,card INTEGER,attri INTEGER);"
                            "INSERT INTO T_CARD VALUES (1,55,0);", "1|55|0\n", ""},
      {"no card table", "CREATE TABLE T_PASS(room INTEGER, attri INTEGER, password TEXT, wiegand INTEGER);"
                        "INSERT INTO T_PASS VALUES (3,0,'12',77);", "", "3|0|12|77\n"},
  };
  uint32_t card = 55;
  const std::vector<std::pair<const char*, std::function<int()>>> uses = {
      {"start", [] { return CardDBInit(); }},
      {"card look-up", [&] { return CheckCardInfo(&card) >= 0 ? 0 : -1; }},
      {"password look-up", [] { CardUserInfo user = User(3, 0, "12"); return CheckPasswordInfo(&user) >= 0 ? 0 : -1; }},
      {"card registration", [] { return RegisterNewCard(9); }},
      {"password registration", [] { CardUserInfo user = User(4, 0, "34"); return RegisterUnlockPassword(&user); }},
  };
  for (const File& file : files) {
    for (const auto& [use, run] : uses) {
      SCOPED_TRACE(std::string(file.what) + ", " + use);
      TestRoot root;
      LogLines log;
      Plat_MakeParentDirs(CardDb(root));
      if (*file.sql) Sqlite3(CardDb(root), file.sql);
      else root.WriteFile(kCardDatabasePath, "");
      // Clears the card counter that the previous case left, so each case starts as a fresh
      // start-up.
      CardCounterResetForTest();
      // Any one of the uses repairs the file: it makes the missing tables and logs that it did.
      ASSERT_EQ(run(), 0);
      EXPECT_TRUE(log.Mentions("lacked its tables: made them again"));
      EXPECT_EQ(Sqlite3(CardDb(root), "select name from sqlite_master order by name;"), "T_CARD\nT_PASS\n");
      // What was stored is kept, and both kinds of registration work now.
      EXPECT_EQ(Sqlite3(CardDb(root), "select * from T_CARD where card = 55;"), file.cards);
      EXPECT_EQ(Sqlite3(CardDb(root), "select * from T_PASS where room = 3;"), file.passes);
      EXPECT_EQ(RegisterNewCard(1234), 0);
      CardUserInfo user = User(7, 0, "5678");
      EXPECT_EQ(RegisterUnlockPassword(&user), 0);
      EXPECT_EQ(Sqlite3(CardDb(root), "select count(*) from T_CARD where card = 1234;"
                                      "select count(*) from T_PASS where room = 7;"),
                "1\n1\n");
    }
  }
}

// The first registration on a full flash fails and leaves an empty file; once
// space is back the next registration works, with or without a restart.
TEST(CardDatabase, AFirstRegistrationTheFlashCannotTakeLeavesNothingInTheWay) {
  // Runs only where the test can mount a small file system of its own.
  if (!InPrivateMounts()) return;
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "with a restart" : "without a restart");
    TestRoot root;
    SmallFileSystem flash(root.Host("/DeviceInfo"), 256);
    ASSERT_TRUE(flash.mounted());
    CardCounterResetForTest();
    // The full file system makes both first registrations fail with -1, leaving an empty file
    // behind.
    ASSERT_EQ(FillFileSystem(root.Host("/DeviceInfo"), false), 0);  // room for a name, not for a byte
    EXPECT_EQ(RegisterNewCard(1234), -1);
    CardUserInfo user = User(7, 0, "5678");
    EXPECT_EQ(RegisterUnlockPassword(&user), -1);
    // Removing the filler gives the space back.
    ASSERT_EQ(unlink((root.Host("/DeviceInfo") + "/filler").c_str()), 0);
    EXPECT_TRUE(root.Exists(kCardDatabasePath));  // empty: SQLite made the file before the tables
    if (restart) {
      CardCounterResetForTest();
      // After a restart the start-up makes both tables in the empty file.
      EXPECT_EQ(CardDBStart(), 0);
      EXPECT_EQ(Sqlite3(CardDb(root), "select name from sqlite_master order by name;"), "T_CARD\nT_PASS\n");
    }
    EXPECT_EQ(RegisterNewCard(1234), 0);
    EXPECT_EQ(RegisterUnlockPassword(&user), 0);
    // The failed attempt is not counted, so the counter holds only the one stored card.
    EXPECT_EQ(GetCardCounter(), 1);
    EXPECT_EQ(Sqlite3(CardDb(root), "select room,card,attri from T_CARD;"), "1|1234|0\n");
    EXPECT_EQ(Sqlite3(CardDb(root), "select room,attri,password from T_PASS;"), "7|0|5678\n");
  }
}

TEST(CardDatabase, DownloadedFileIsCountedAndTheFileCanBeDeleted) {
  TestRoot root;
  Plat_MakeParentDirs(root.Host("/tmp/user.bin"));
  Sqlite3(root.Host("/tmp/user.bin"), std::string(kTables) + "INSERT INTO T_CARD VALUES (1,1,0),(1,2,0),(1,3,0);");
  // A downloaded file gives its number of card rows, and a missing file gives -1.
  EXPECT_EQ(CheckDownloadDB("/tmp/user.bin"), 3);
  EXPECT_EQ(CheckDownloadDB("/tmp/none.bin"), -1);

  ASSERT_EQ(RegisterNewCard(100), 0);
  // Mode 2 keeps the file and resets the counter, while mode 0 removes the file.
  EXPECT_EQ(DeleteCardDatabase(2), 0);  // keeps the file, clears the counter
  EXPECT_TRUE(root.Exists(kCardDatabasePath));
  EXPECT_EQ(GetCardCounter(), 0);
  EXPECT_EQ(DeleteCardDatabase(0), 0);
  EXPECT_FALSE(root.Exists(kCardDatabasePath));
}

TEST(CardRead, RawReadsDecode) {
  struct Case {
    uint8_t raw[8];
    uint32_t card;
    uint16_t room;
    uint8_t attri;
  };
  // In the plain cases bytes 1 to 4 form the card number high byte first. Bytes 5 and 6 give the
  // room as byte5*100+byte6 (12 and 3 give 1203), and bit 0 of byte 7 gives attri. Bits 6 to 3 of
  // byte 0 restore the top bit of bytes 1 to 4, so 0x78 turns 7F 00 01 02 into FF 80 81 82. With
  // bit 1 set, 0x12345678 XOR 0xA5A5A5A5 is 0xB791F3DD, which reversed is 0xBBCF89ED.
  const Case cases[] = {
      {{0x00, 0x12, 0x34, 0x56, 0x78, 12, 3, 0x00}, 0x12345678u, 1203, 0},
      // Byte 0 carries bit 7 of bytes 1 to 4 (bit 6 for byte 1 ... bit 3 for byte 4).
      {{0x78, 0x7F, 0x00, 0x01, 0x02, 0, 0, 0x01}, 0xFF808182u, 0, 1},
      {{0x40, 0x00, 0x00, 0x00, 0x00, 0, 1, 0x00}, 0x80000000u, 1, 0},
      {{0x08, 0x00, 0x00, 0x00, 0x00, 0, 0, 0x00}, 0x00000080u, 0, 0},
      {{0x07, 0x00, 0x00, 0x00, 0x00, 99, 99, 0x00}, 0, 9999, 0},
      // Bit 1 of byte 7: XOR 0xA5A5A5A5, then the bits reversed; never for card 0.
      {{0x00, 0x12, 0x34, 0x56, 0x78, 1, 1, 0x03}, 0xBBCF89EDu, 101, 1},
      {{0x08, 0x00, 0x00, 0x00, 0x00, 0, 0, 0x02}, 0xA4A5A5A5u, 0, 0},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0, 0, 0x02}, 0, 0, 0},
  };
  for (const Case& test : cases) {
    CardUserInfo user;
    // Filling the record with 0xEE shows that every checked field is written by the decoder.
    memset(&user, 0xEE, sizeof(user));
    ASSERT_EQ(GetCardInfo(test.raw, &user), 0);
    EXPECT_EQ(user.card, test.card);
    EXPECT_EQ(user.room, test.room);
    EXPECT_EQ(user.attri, test.attri);
  }
  // Null arguments give -1.
  EXPECT_EQ(GetCardInfo(nullptr, nullptr), -1);
}
