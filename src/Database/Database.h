// Card, password and resident database "/DeviceInfo/card.sqlite": access cards
// (T_CARD), unlock passwords and Wiegand numbers per room (T_PASS). Called by
// the web command handlers, the card reader and the factory reset. Every
// operation opens the file, runs its statements and closes it again.
// Results: a count (rows) or 0 on success; -1 database error, -2 card already
// present, -3 no such room, -4 card store full.
#pragma once

#include <stdint.h>

constexpr const char* kCardDatabasePath = "/DeviceInfo/card.sqlite";
constexpr int kMaxCardCount = 1000;
// Room number of DeleteUnlockPassword that means every room.
constexpr uint16_t kAllRooms = 65535;

// A user record as the callers pass it.
struct CardUserInfo {
  uint32_t card;
  uint16_t room;
  uint8_t attri;  // 1: master entry
  char password[32];
};

// Bring an existing file up to date and count its cards, or create it.
int CardDBInit();
// At start: CardDBInit for an existing file (made whole when a cut-off first
// creation left it without tables); a missing file waits for the first card.
int CardDBStart();
// Adds attri to an old T_CARD, marks room 0 as master, creates T_PASS.
int DB_Update();

// Rows for the card, or every card when card is null; -1 on error.
int CheckCardInfo(const uint32_t* card);
// The in-memory card counter := CheckCardInfo of all (0 on error).
void UpdateCardCount();
uint16_t GetCardCounter();
// Tests: the counter unknown again, as at process start.
void CardCounterResetForTest();

int RegisterNewCard(uint32_t card);
// mode 0 by card number, 1 by room and attri, 2 every card (and every Wiegand number).
int DeleteCard(const CardUserInfo* user, int mode);
int DeleteAllUserCard();
int DB_DeleteUser(uint16_t room, uint8_t attri);
int GetUserCardCount(uint32_t card);
// T_CARD rows for the card, else T_PASS rows with that Wiegand number.
int GetCardCount(uint32_t card);
// T_CARD rows plus T_PASS rows of the room and attri.
int GetCardCountByID(uint16_t room, uint8_t attri);
int RegisterWiegandCard(uint16_t room, uint8_t attri, uint32_t number);
int RegisterUnlockPassword(const CardUserInfo* user);
// One room's password row (attri 0), or with kAllRooms every row without a Wiegand number.
int DeleteUnlockPassword(uint16_t room);
// The room's Wiegand number: 0 when found, -1 otherwise.
int DB_GetWiegandCard(uint16_t room, uint32_t* number);
// The master entry's (room 0) Wiegand number, for what only shows the state
// (the web configuration document): read without changing the file, so a
// file that lacks its tables is left to the start-up to make whole. 0 when
// found, -1 when the file, its table or the entry is missing.
int DB_PeekMasterCard(uint32_t* number);
int DB_RegisterResident(uint16_t room, const char* password, uint32_t number);
// Rows whose room, attri and password match exactly (room 0 is the master entry).
int CheckPasswordInfo(const CardUserInfo* user);
// Rows whose card matches the number in its low 24 bits.
int CheckWG26CardInfo(uint32_t number);
// Deletes every card listed in "/dev/DelCardList" in one transaction.
int DeleteCardGroup();
// Cards in a downloaded database file (device path), -1 when unreadable.
int CheckDownloadDB(const char* device_path);
// Modes 0 and 1 delete the file; every mode clears the counter.
int DeleteCardDatabase(int mode);

// Decodes a raw 8-byte card read into card number, room and attri.
int GetCardInfo(const uint8_t raw[8], CardUserInfo* user);
