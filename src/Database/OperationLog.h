// Operation log: who opened which lock and how, kept in
// "/DeviceInfo/Database/Operation.db" (T_LOG, at most 1000 rows). Door openers
// in any thread call WriteOperationLog; the record travels as one datagram over
// "/tmp/Process/OperationLog.sock" to OperationLogThread, the table's only writer.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "Database.h"

constexpr const char* kOperationLogDbPath = "/DeviceInfo/Database/Operation.db";
constexpr const char* kOperationLogSocketPath = "/tmp/Process/OperationLog.sock";
constexpr int kOperationLogMaxRows = 1000;
// Seven 32-bit words in host byte order (sender and receiver share the machine).
constexpr size_t kOperationLogMsgSize = 28;

enum OperationLogOp { OPLOG_ADD = 0, OPLOG_CLEAR_ALL = 1 };

struct OperationLogMsg {
  uint32_t op;
  uint32_t method;  // 0 to 6
  uint32_t time;    // UNIX seconds
  uint32_t room;
  uint32_t attri;
  uint32_t lock;  // 0 lock, 1 gate
  uint32_t cardno;
};

// The wire form of a record (words in the order above).
void OperationLogEncode(const OperationLogMsg* msg, uint8_t out[kOperationLogMsgSize]);
// 0, or -1 when the datagram is not exactly one record long.
int OperationLogDecode(const uint8_t* data, size_t length, OperationLogMsg* msg);

// Creates the database and the socket, then starts OperationLogThread: 0, or
// -1 when the socket or the thread cannot be made. A database that cannot be
// made now is made by the first record that finds room for it.
int OperationLogInit();
// Stores the wish; switching on starts the service when it is not running.
void OperationLogEnable(int on);
int IsOperationLogRunning();
// Stops OperationLogThread and waits until it has left.
void OperationLogStop();

// Sends one record from a fresh datagram socket: 0 or -1.
int SendOperationLogMsg(const OperationLogMsg* msg);
// A door opened by user (may be null) with method on lock 0 (door) or 1 (gate).
// -1 for the gate while the board has no gate relay; otherwise 0, and the
// record is sent only while the service runs.
int WriteOperationLog(const CardUserInfo* user, int method, int lock);
// Asks the thread to empty T_LOG (service running only) and gives it 100 ms.
void ClearOperationLog();
int RemoveOperationLogFile();
