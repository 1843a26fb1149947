// Operation log: records sent by an outside client to the log socket land in
// T_LOG, checked with the sqlite3 program on "/DeviceInfo/Database/Operation.db".
#include "Database/OperationLog.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "Common/CustomerConfig.h"
#include "LogLines.h"
#include "OperationLogRows.h"
#include "PrivateMounts.h"
#include "Peripheral/Peripheral.h"
#include "SqliteShell.h"
#include "TestRoot.h"
#include "WaitUntil.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

namespace {
// One record as the wire carries it: seven 32-bit words in host byte order.
std::string Record(uint32_t op, uint32_t method, uint32_t time, uint32_t room, uint32_t attri, uint32_t lock,
                   uint32_t cardno) {
  const uint32_t words[7] = {op, method, time, room, attri, lock, cardno};
  std::string bytes(sizeof(words), '\0');
  memcpy(bytes.data(), words, sizeof(words));
  return bytes;
}

sockaddr_un SocketAddress(const TestRoot& root) {
  sockaddr_un address;
  memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  snprintf(address.sun_path, sizeof(address.sun_path), "%s", root.Host(kOperationLogSocketPath).c_str());
  return address;
}

// A plain datagram client, as any producer outside this module would be.
void Send(const TestRoot& root, const std::string& bytes) {
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = SocketAddress(root);
  ssize_t sent = sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  close(fd);
  ASSERT_EQ(sent, static_cast<ssize_t>(bytes.size()));
}

std::string LogTable(const TestRoot& root, const std::string& sql) {
  return Sqlite3(root.Host(kOperationLogDbPath), sql);
}

class OperationLog : public ::testing::Test {
 protected:
  void SetUp() override {
    const uint8_t flags[6] = {1, 1, 1, 0, 0, 0};  // lock, gate and ring bell: the gate is usable
    Per_SetBoardFlags(flags);
    ASSERT_EQ(OperationLogInit(), 0);
  }
  void TearDown() override { OperationLogStop(); }

  TestRoot root;
};
}  // namespace

TEST_F(OperationLog, StartCreatesTheTableAndTheSocket) {
  EXPECT_EQ(
      LogTable(root, ".schema"),
      "CREATE TABLE T_LOG(time INTEGER,room INTEGER,method INTEGER,lock INTEGER,cardno INTEGER,attri INTEGER);\n");
  struct stat info;
  ASSERT_EQ(stat(root.Host(kOperationLogSocketPath).c_str(), &info), 0);
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(IsOperationLogRunning(), 1);
  EXPECT_EQ(OperationLogInit(), 0);  // already running: nothing more starts
  OperationLogStop();
  EXPECT_EQ(IsOperationLogRunning(), 0);
}

TEST_F(OperationLog, RecordsFromAnOutsideClientLandInTheTable) {
  LogLines log;
  for (uint32_t method = 0; method <= 7; ++method) {
    Send(root, Record(OPLOG_ADD, method, 1700000000 + method, 51203, method % 2, method % 2, 1000 + method));
  }
  Send(root, Record(OPLOG_ADD, 1, 1800000000, 7, 0, 0, 0xFFFFFFFFu));  // the last one
  ASSERT_TRUE(WaitForOperationLogRows(root, "time = 1800000000", 1));
  // Only methods 1, 3 and 5 identify a card; method 7 does not exist; the room
  // goes through the room-code conversion (single floor: room % 10000).
  EXPECT_EQ(LogTable(root, "select time,room,method,lock,cardno,attri from T_LOG order by rowid;"),
            "1700000000|1203|0|0|0|0\n"
            "1700000001|1203|1|1|1001|1\n"
            "1700000002|1203|2|0|0|0\n"
            "1700000003|1203|3|1|1003|1\n"
            "1700000004|1203|4|0|0|0\n"
            "1700000005|1203|5|1|1005|1\n"
            "1700000006|1203|6|0|0|0\n"
            "1800000000|7|1|0|4294967295|0\n");
  EXPECT_EQ(log.Count("illegal method 7"), 1);
}

TEST_F(OperationLog, DatagramsOfTheWrongLengthAreDropped) {
  LogLines log;
  std::string record = Record(OPLOG_ADD, 1, 1700000000, 12, 0, 0, 99);
  Send(root, record.substr(0, 27));
  Send(root, record + "x");
  Send(root, std::string(2000, '\0'));
  Send(root, "");
  Send(root, record);
  ASSERT_TRUE(WaitForOperationLogRows(root, "1", 1));
  EXPECT_EQ(LogTable(root, "select time,room,method,lock,cardno,attri from T_LOG;"), "1700000000|12|1|0|99|0\n");
  EXPECT_EQ(log.Count("dropped a datagram of"), 4);
  EXPECT_EQ(log.Count("dropped a datagram of 27 bytes"), 1);
  EXPECT_EQ(log.Count("dropped a datagram of 29 bytes"), 1);
  EXPECT_EQ(log.Count("dropped a datagram of 2000 bytes"), 1);
}

TEST_F(OperationLog, AtTheCapTheOldestTimeIsPrunedFirst) {
  // 1000 rows; the two oldest share the time 100.
  LogTable(root,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000)"
           " INSERT INTO T_LOG SELECT CASE WHEN i <= 2 THEN 100 ELSE 100 + i END, i, 1, 0, i, 0 FROM n;");
  Send(root, Record(OPLOG_ADD, 1, 5000, 1, 0, 0, 1));
  ASSERT_TRUE(WaitForOperationLogRows(root, "time = 5000", 1));
  EXPECT_EQ(LogTable(root, "select count(*), min(time) from T_LOG; select count(*) from T_LOG where time = 100;"),
            "999|103\n0\n");

  Send(root, Record(OPLOG_ADD, 1, 5001, 1, 0, 0, 1));  // 999 rows: nothing pruned
  ASSERT_TRUE(WaitForOperationLogRows(root, "time = 5001", 1));
  EXPECT_EQ(LogTable(root, "select count(*), min(time) from T_LOG;"), "1000|103\n");

  Send(root, Record(OPLOG_ADD, 1, 5002, 1, 0, 0, 1));  // at the cap: the oldest row goes
  ASSERT_TRUE(WaitForOperationLogRows(root, "time = 5002", 1));
  EXPECT_EQ(LogTable(root, "select count(*), min(time) from T_LOG;"), "1000|104\n");
  EXPECT_EQ(LogTable(root, "select room from T_LOG order by rowid limit 1;"), "4\n");
}

TEST_F(OperationLog, ClearAllEmptiesTheTable) {
  LogTable(root, "INSERT INTO T_LOG VALUES (1,1,1,0,1,0),(2,2,1,0,2,0);");
  Send(root, Record(7, 1, 3, 3, 0, 0, 3));  // an unknown op changes nothing
  ClearOperationLog();
  ASSERT_TRUE(WaitForOperationLogRows(root, "1", 0));
  Send(root, Record(OPLOG_ADD, 1, 4, 4, 0, 0, 4));
  ASSERT_TRUE(WaitForOperationLogRows(root, "1", 1));
  EXPECT_EQ(LogTable(root, "select time from T_LOG;"), "4\n");

  OperationLogStop();
  EXPECT_EQ(RemoveOperationLogFile(), 0);
  EXPECT_FALSE(root.Exists(kOperationLogDbPath));
}

TEST_F(OperationLog, WriteOperationLogSendsTheOpenersRecord) {
  CardUserInfo user;
  memset(&user, 0, sizeof(user));
  user.card = 0xDEADBEEFu;
  user.room = 1203;
  user.attri = 1;
  uint32_t before = static_cast<uint32_t>(Plat_Time());
  EXPECT_EQ(WriteOperationLog(&user, 1, 0), 0);    // card at the door lock
  EXPECT_EQ(WriteOperationLog(nullptr, 6, 1), 0);  // cloud, gate
  ASSERT_TRUE(WaitForOperationLogRows(root, "1", 2));
  uint32_t after = static_cast<uint32_t>(Plat_Time());
  EXPECT_EQ(LogTable(root, "select room,method,lock,cardno,attri from T_LOG order by rowid;"),
            "1203|1|0|3735928559|1\n0|6|1|0|0\n");
  EXPECT_EQ(OperationLogRows(root, "time between " + std::to_string(before) + " and " + std::to_string(after)), 2);
}

TEST_F(OperationLog, GateRecordsNeedAGateRelay) {
  // Only the ring bell on the second relay: no gate.
  const uint8_t flags[6] = {1, 0, 1, 0, 0, 0};
  Per_SetBoardFlags(flags);
  GetCustomerConfig()->relay_type = 1;
  EXPECT_EQ(WriteOperationLog(nullptr, 6, 1), -1);
  EXPECT_EQ(WriteOperationLog(nullptr, 6, 0), 0);
  ASSERT_TRUE(WaitForOperationLogRows(root, "1", 1));
  EXPECT_EQ(LogTable(root, "select method,lock from T_LOG;"), "6|0\n");
}

// A first start on a full flash leaves the database without its table (or
// without a file): the service runs anyway, and the first record that finds
// room makes the table, so the unlocks after space comes back are kept.
TEST(OperationLogFlash, AStartOnAFullFlashKeepsTheRecordsOnceSpaceIsBack) {
  if (!InPrivateMounts()) return;
  for (bool files_too : {false, true}) {
    SCOPED_TRACE(files_too ? "no room for the file" : "room for an empty file");
    TestRoot root;
    SmallFileSystem flash(root.Host("/DeviceInfo"), 256);
    ASSERT_TRUE(flash.mounted());
    const uint8_t flags[6] = {1, 1, 1, 0, 0, 0};
    Per_SetBoardFlags(flags);
    Plat_MakeParentDirs(root.Host(kOperationLogDbPath));
    ASSERT_EQ(FillFileSystem(root.Host("/DeviceInfo"), files_too), 0);
    LogLines log;
    ASSERT_EQ(OperationLogInit(), 0);
    EXPECT_EQ(IsOperationLogRunning(), 1);
    Send(root, Record(OPLOG_ADD, 1, 1700000000, 12, 0, 0, 99));  // no room: lost
    // The start said it once, the record once more.
    ASSERT_TRUE(WaitUntil([&] { return log.Count("database /DeviceInfo/Database/Operation.db") == 2; }));
    ASSERT_EQ(system(("rm -f " + root.Host("/DeviceInfo") + "/filler*").c_str()), 0);
    Send(root, Record(OPLOG_ADD, 3, 1700000001, 13, 0, 0, 98));
    EXPECT_TRUE(WaitForOperationLogRows(root, "1", 1));
    EXPECT_EQ(LogTable(root, "select time,room,method,cardno from T_LOG;"), "1700000001|13|3|98\n");
    OperationLogStop();
  }
}

TEST(OperationLogStopped, RecordsAreNotSentWhileTheServiceIsOff) {
  TestRoot root;
  // Stand in for the socket to see whether anything would arrive.
  Plat_MakeParentDirs(root.Host(kOperationLogSocketPath));
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address = SocketAddress(root);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const uint8_t flags[6] = {1, 1, 1, 0, 0, 0};
  Per_SetBoardFlags(flags);
  EXPECT_EQ(WriteOperationLog(nullptr, 3, 0), 0);
  ClearOperationLog();
  char buffer[64];
  EXPECT_EQ(recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);

  // Sent directly, a record arrives as the seven words.
  OperationLogMsg msg = {OPLOG_ADD, 5, 1700000000, 1203, 0, 1, 42};
  ASSERT_EQ(SendOperationLogMsg(&msg), 0);
  ASSERT_EQ(recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT), 28);
  EXPECT_EQ(std::string(buffer, 28), Record(OPLOG_ADD, 5, 1700000000, 1203, 0, 1, 42));
  close(fd);
}
