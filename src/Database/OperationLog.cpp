// Operation-log service: OperationLogThread owns the socket and is the only
// writer of T_LOG; producers only send datagrams (OperationLogSend.cpp).
#include "OperationLog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "Common/DebugLog.h"
#include "Common/DeviceConfig.h"
#include "Common/SocketUtil.h"
#include "Common/ThreadUtil.h"
#include "DbStatement.h"
#include "Peripheral/Peripheral.h"
#include "platform/Paths.h"

namespace {
constexpr const char* kCreateLogTable =
    "CREATE TABLE if not exists T_LOG(time INTEGER,room INTEGER,method INTEGER,lock INTEGER,cardno INTEGER,attri "
    "INTEGER);";
constexpr size_t kReceiveBufferSize = 1024;
constexpr uint32_t kMethodCount = 7;

std::atomic<bool> enabled{false};
std::atomic<bool> wanted{false};
std::mutex state_lock;
std::condition_variable state_changed;
bool thread_running = false;  // under state_lock
int socket_fd = -1;
// The thread sleeps until a record comes or OperationLogStop writes a byte
// here: records come seldom, and polling for them cost more than storing them.
int wake_fds[2] = {-1, -1};

// The socket is bound before the thread starts, so a record sent right after
// start-up is already queued instead of lost.
int OpenLogSocket() {
  std::string path = Plat_Path(kOperationLogSocketPath);
  int fd = OpenUnixDatagramServer(path);
  if (fd == -2) LOG_ERROR("socket error: path too long %s", path.c_str());
  return fd < 0 ? -1 : fd;
}

int OpenWakePipe() {
  if (pipe(wake_fds) != 0) return -1;
  for (int fd : wake_fds) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return 0;
}

// The socket and the wake pipe (under state_lock).
void CloseDescriptors() {
  if (socket_fd >= 0) close(socket_fd);
  socket_fd = -1;
  for (int& fd : wake_fds) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
}

// Opens the database, making the file and T_LOG when either is missing: a
// first start on a full flash, or a power cut while the table was made, leaves
// the file without its table, and the next record makes it. 0 or -1.
int OpenLogDatabase(DbConnection* db) {
  Plat_MakeParentDirs(Plat_Path(kOperationLogDbPath));
  int result = DB_Open(kOperationLogDbPath, 1, db);
  if (result != SQLITE_OK) {
    LOG_ERROR("database %s open error! %d", kOperationLogDbPath, result);
    return -1;
  }
  if (DB_MakeMissingTables(db->get(), {{"T_LOG", kCreateLogTable}}) < 0) {
    LOG_ERROR("database %s unusable: %s", kOperationLogDbPath, sqlite3_errmsg(db->get()));
    db->reset();
    return -1;
  }
  return 0;
}

// Cards are kept only for the methods that identify one (1, 3 and 5).
uint32_t StoredCardNumber(const OperationLogMsg& msg) { return (msg.method % 2 == 1) ? msg.cardno : 0; }

void StoreRecord(const OperationLogMsg& msg) {
  if (msg.op != OPLOG_ADD && msg.op != OPLOG_CLEAR_ALL) return;
  if (msg.op == OPLOG_ADD && msg.method >= kMethodCount) {
    LOG_ERROR("illegal method %d", static_cast<int>(msg.method));
    return;
  }
  DbConnection db;
  if (OpenLogDatabase(&db) != 0) return;
  if (msg.op == OPLOG_CLEAR_ALL) {
    DB_Exec(db.get(), "DELETE FROM T_LOG;");
    return;
  }
  DbTable count;
  if (DB_GetTable(db.get(), &count, "select count(time) from T_LOG;") == 0 && count.rows == 1 &&
      atoi(count.At(0, 0).c_str()) >= kOperationLogMaxRows) {
    // The oldest row goes first, with every row that shares its time.
    DB_Exec(db.get(), "DELETE FROM T_LOG WHERE time in(select time from T_LOG limit 1);");
  }
  DB_Exec(db.get(), "INSERT INTO T_LOG(time, room, method,lock,cardno,attri) VALUES (?,?,?,?,?,?);",
          {msg.time, BuildRoomCode(msg.room), msg.method, msg.lock, StoredCardNumber(msg), msg.attri});
}

void* OperationLogThread(void*) {
  SetThreadName("OperationLogThread");
  uint8_t buffer[kReceiveBufferSize];
  while (enabled) {
    struct pollfd ready[2] = {{socket_fd, POLLIN, 0}, {wake_fds[0], POLLIN, 0}};
    if (poll(ready, 2, -1) < 0) {
      if (errno != EINTR) perror("poll operation log");
      continue;
    }
    if (!enabled) break;
    // MSG_TRUNC: the datagram's real length, so an oversized one is not taken for a record.
    ssize_t got = recv(socket_fd, buffer, sizeof(buffer), MSG_DONTWAIT | MSG_TRUNC);
    if (got < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) perror("recv operation log");
      continue;
    }
    OperationLogMsg msg;
    if (OperationLogDecode(buffer, static_cast<size_t>(got), &msg) != 0) {
      LOG_WARN("operation log: dropped a datagram of %zd bytes", got);
      continue;
    }
    StoreRecord(msg);
  }
  std::lock_guard<std::mutex> guard(state_lock);
  CloseDescriptors();
  thread_running = false;
  state_changed.notify_all();
  return nullptr;
}
}  // namespace

int OperationLogInit() {
  LOG_INFO("model:%d", GetStaticConfig()->model);
  std::lock_guard<std::mutex> guard(state_lock);
  if (thread_running) return 0;
  {
    // A database the flash cannot take now does not keep the service off:
    // each record tries again, so the records after space comes back are kept.
    DbConnection db;
    if (OpenLogDatabase(&db) != 0) LOG_WARN("no database exist! each record tries to make it");
  }
  Plat_MakeParentDirs(Plat_Path(kOperationLogSocketPath));
  socket_fd = OpenLogSocket();
  if (socket_fd < 0) return -1;
  if (OpenWakePipe() != 0) {
    perror("operation log wake pipe");
    CloseDescriptors();
    return -1;
  }
  enabled = true;
  thread_running = true;
  if (CreateDetachedThread(OperationLogThread, nullptr, "OperationLogThread") != 0) {
    enabled = false;
    thread_running = false;
    CloseDescriptors();
    return -1;
  }
  return 0;
}

void OperationLogEnable(int on) {
  wanted = on != 0;
  if (wanted && !IsOperationLogRunning()) OperationLogInit();
}

int IsOperationLogRunning() { return enabled ? 1 : 0; }

void OperationLogStop() {
  enabled = false;
  std::unique_lock<std::mutex> guard(state_lock);
  if (wake_fds[1] >= 0) {
    const char byte = 1;
    ssize_t written = write(wake_fds[1], &byte, 1);
    (void)written;  // a full pipe already wakes the thread
  }
  state_changed.wait(guard, [] { return !thread_running; });
}

int RemoveOperationLogFile() {
  if (unlink(Plat_Path(kOperationLogDbPath).c_str()) != 0 && errno != ENOENT) {
    perror("rm operation log");
    return -1;
  }
  return 0;
}
