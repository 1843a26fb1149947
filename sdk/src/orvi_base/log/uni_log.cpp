// The SDK's log manager. One mutex serialises all printing, so lines from
// different threads never interleave and the single line buffer is safe.
// Allocation happens outside that mutex: the memory pool has a lock of its own.
#include "orvi_base/log/uni_log.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "orvi_adapter/include/uni_errno.h"
#include "orvi_adapter/system/uni_mutex.h"
#include "orvi_adapter/utilities/mem_pool.h"
#include "orvi_adapter/utilities/uni_list.h"
#include "orvi_adapter/utilities/uni_string.h"
#include "orvi_adapter/utilities/uni_time.h"

namespace {

// A per-module threshold that replaces the manager's level for lines printed under this name. The
// name is an owned copy.
struct LogModule {
  uni_list_head node;
  int32_t level;
  char* name;
};

// One output target. When both functions are set, usr_fn is used and receives the manager's
// usr_arg stream.
struct LogTerm {
  uni_list_head node;
  char* name;
  LogOutputFn fn;
  LogUsrOutputFn usr_fn;
};

// The manager and its line buffer are one allocation. Level, lists, usr_arg and ms_stamp are read
// or changed only under mutex.
struct LogManager {
  uint32_t level;
  uni_list_head modules;
  uni_list_head terms;
  MutexHandle mutex;
  FILE* usr_arg;
  uint32_t buf_len;
  uint32_t ms_stamp;
  char* buf;   // buf_len + 1 bytes behind the header
};

const char* const kLevelNames[] = {"Err", "Warn", "Notice", "Info", "Debug", "Trace"};
// The two names under which init and the user-output calls register terms. Using the same name
// means a later call rebinds the existing term instead of adding a second one.
const char kDefOutput[] = "def_output";
const char kUsrOutput[] = "usr_output";

// Null until uni_log_init succeeds. uni_log_release swaps it back to null.
std::atomic<LogManager*> g_mgr{nullptr};

// Set while this thread prints: a lock failure or an output that logs again
// is dropped instead of waiting for the lock it already holds.
thread_local bool t_in_log = false;

// Callers use this check so that kLevelNames can be indexed by level.
bool valid_level(int level) { return level >= LOG_LEVEL_ERR && level <= LOG_LEVEL_TRACE; }

// Terms and modules are both named records on a list; these serve both.
template <typename T>
T* find_named(uni_list_head* list, const char* name) {
  // This is a linear scan with an exact, case-sensitive comparison that returns the first match.
  // Callers hold the manager's mutex.
  uni_list_head* pos;
  uni_list_for_each(pos, list) {
    T* rec = uni_list_entry(pos, T, node);
    if (strcmp(rec->name, name) == 0) return rec;
  }
  return nullptr;
}

template <typename T>
T* new_named(const char* name) {
  // Only the name is set here, and list linking is left to the caller. If the name cannot be
  // copied, the record is freed so that nothing is left half-made.
  auto* rec = static_cast<T*>(Malloc(sizeof(T)));
  if (rec == nullptr) return nullptr;
  rec->name = uni_strdup(name);
  if (rec->name == nullptr) {
    Free(rec);
    return nullptr;
  }
  return rec;
}

template <typename T>
void free_named(T* rec) {
  if (rec == nullptr) return;
  Free(rec->name);
  Free(rec);
}

template <typename T>
void free_all_named(uni_list_head* list) {
  // Always removes the current first entry, unlinking it before freeing, until the list is empty.
  while (!uni_list_empty(list)) {
    T* rec = uni_list_entry(list->next, T, node);
    uni_list_del(&rec->node);
    free_named(rec);
  }
}

LogTerm* find_term(LogManager* mgr, const char* name) { return find_named<LogTerm>(&mgr->terms, name); }

LogModule* find_module(LogManager* mgr, const char* name) { return find_named<LogModule>(&mgr->modules, name); }

LogTerm* new_term(const char* name, LogOutputFn fn, LogUsrOutputFn usr_fn) {
  LogTerm* term = new_named<LogTerm>(name);
  if (term == nullptr) return nullptr;
  term->fn = fn;
  term->usr_fn = usr_fn;
  return term;
}

// Adds or rebinds a term; the new record is made before the lock is taken.
int add_term(const char* name, LogOutputFn fn, LogUsrOutputFn usr_fn) {
  LogManager* mgr = g_mgr.load();
  if (name == nullptr || (fn == nullptr && usr_fn == nullptr) || mgr == nullptr) return OPRT_INVALID_PARM;
  // The record is allocated before the lock is taken, even though it may go unused, so the memory
  // pool is never entered while the print lock is held.
  LogTerm* fresh = new_term(name, fn, usr_fn);
  if (fresh == nullptr) return OPRT_MALLOC_FAILED;
  LockMutex(mgr->mutex);
  LogTerm* term = find_term(mgr, name);
  if (term != nullptr) {
    term->fn = fn;
    term->usr_fn = usr_fn;
  } else {
    uni_list_add(&fresh->node, &mgr->terms);
    // Clearing fresh hands ownership to the list. In the rebind case the unused record is freed
    // after the lock is released.
    fresh = nullptr;
  }
  UnlockMutex(mgr->mutex);
  free_named(fresh);
  return OPRT_OK;
}

// Hands the formatted buffer to every term; called with the lock held.
void deliver_all(LogManager* mgr) {
  uni_list_head* pos;
  // Terms are called in list order with the lock held, so an output function that logs again is
  // refused by enter_print instead of blocking.
  uni_list_for_each(pos, &mgr->terms) {
    LogTerm* term = uni_list_entry(pos, LogTerm, node);
    if (term->usr_fn != nullptr) {
      term->usr_fn(mgr->buf, mgr->usr_arg);
    } else if (term->fn != nullptr) {
      term->fn(mgr->buf);
    }
  }
}

// Takes the print lock unless this thread already prints; false when it may not print.
bool enter_print(LogManager* mgr) {
  if (t_in_log) return false;
  t_in_log = true;
  // The flag is set before locking and is cleared again if the lock fails, so a failed lock does
  // not block later prints on this thread.
  if (LockMutex(mgr->mutex) != OPRT_OK) {
    t_in_log = false;
    return false;
  }
  return true;
}

void leave_print(LogManager* mgr) {
  // The lock is released before the flag is cleared, so the thread-local flag covers the whole
  // time the lock is held.
  UnlockMutex(mgr->mutex);
  t_in_log = false;
}

const char* base_name(const char* path) {
  if (path == nullptr) return "Null";
  // A backslash is searched for only when there is no slash. For example, "src/kv/a.cpp" shows as
  // "a.cpp".
  int idx = uni_find_last_char(path, 0, '/');
  if (idx < 0) idx = uni_find_last_char(path, 0, '\\');
  return idx >= 0 ? path + idx + 1 : path;
}

// Formats one line into the manager's buffer; its length, or -1003.
int format_line(LogManager* mgr, const char* module, int level, const char* file, int line, const char* fmt,
                va_list args) {
  // The seconds go to the local time, and the remainder supplies the milliseconds shown when
  // ms_stamp is set.
  uint64_t now_ms = uni_get_posix_time_ms();
  struct tm tm;
  uni_get_local_tm(static_cast<uint32_t>(now_ms / 1000), &tm);
  char* buf = mgr->buf;
  size_t size = mgr->buf_len + 1;
  int prefix;
  // When ms_stamp is non-zero, the time ends in milliseconds; otherwise it ends in "--".
  if (mgr->ms_stamp != 0) {
    prefix = snprintf(buf, size, "[%02d-%02d %02d:%02d:%02d:%d %s %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(now_ms % 1000), module,
                      kLevelNames[level], base_name(file), line);
  } else {
    prefix = snprintf(buf, size, "[%02d-%02d %02d:%02d:%02d-- %s %s][%s:%d] ", tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec, module, kLevelNames[level], base_name(file), line);
  }
  if (prefix <= 0) return OPRT_LOG_EMPTY;
  // snprintf reports the length it wanted, not what it wrote, so the prefix is clamped. For
  // example, with buf_len 10 and a 40-byte prefix, used becomes 10 and the message gets room only
  // for its terminator.
  size_t used = static_cast<size_t>(prefix) < mgr->buf_len ? static_cast<size_t>(prefix) : mgr->buf_len;
  int message = vsnprintf(buf + used, size - used, fmt, args);
  if (message <= 0) return OPRT_LOG_EMPTY;
  used += static_cast<size_t>(message);
  if (used > mgr->buf_len) used = mgr->buf_len;
  // The line always ends in "\r\n", over the text's end when it filled the buffer.
  if (used >= mgr->buf_len - 2) used = mgr->buf_len - 2;
  // The three bytes include the terminator. For example, with buf_len 100 and 150 bytes of text,
  // "\r\n" goes to 98 and 99 and the NUL to 100, the spare byte after buf_len, and the result is
  // 100.
  memcpy(buf + used, "\r\n", 3);
  return static_cast<int>(used + 2);
}

}  // namespace

void uni_log_output(const char* line) {
  // Each line is flushed right away, so output is not held in stdout's buffer.
  printf("%s", line);
  fflush(stdout);
}

void uni_usr_log_output(const char* line, FILE* stream) {
  // A null stream drops the line.
  if (stream == nullptr) return;
  fputs(line, stream);
}

int uni_log_init(int level, uint32_t buf_len, LogOutputFn def_output) {
  // The minimum buf_len of 3 keeps buf_len - 2 in format_line at 1 or more. When a manager already
  // exists, a repeat init only changes the level.
  if (!valid_level(level) || buf_len < 3 || def_output == nullptr) return OPRT_INVALID_PARM;
  if (g_mgr.load() != nullptr) return uni_log_set_level(level);

  auto* mgr = static_cast<LogManager*>(Malloc(sizeof(LogManager) + buf_len + 1));
  if (mgr == nullptr) return OPRT_MALLOC_FAILED;
  // Only the struct is zeroed; the buffer after it is filled by each print.
  memset(mgr, 0, sizeof(LogManager));
  mgr->level = static_cast<uint32_t>(level);
  mgr->buf_len = buf_len;
  mgr->buf = reinterpret_cast<char*>(mgr + 1);
  uni_list_init(&mgr->modules);
  uni_list_init(&mgr->terms);
  int ret = CreateMutexAndInit(&mgr->mutex);
  if (ret != OPRT_OK) {
    Free(mgr);
    return ret;
  }
  LogTerm* term = new_term(kDefOutput, def_output, nullptr);
  if (term == nullptr) {
    DestroyMutex(mgr->mutex);
    Free(mgr);
    return OPRT_MALLOC_FAILED;
  }
  uni_list_add(&term->node, &mgr->terms);
  LogManager* expected = nullptr;
  // The thread that loses the race frees everything it built and applies its level to the winner's
  // manager instead.
  if (!g_mgr.compare_exchange_strong(expected, mgr)) {
    // Another thread made the manager first.
    free_named(term);
    DestroyMutex(mgr->mutex);
    Free(mgr);
    return uni_log_set_level(level);
  }
  return OPRT_OK;
}

int uni_log_add_output(const char* name, LogOutputFn fn) { return add_term(name, fn, nullptr); }

int uni_log_del_output(const char* name) {
  LogManager* mgr = g_mgr.load();
  if (name == nullptr || mgr == nullptr) return OPRT_INVALID_PARM;
  LockMutex(mgr->mutex);
  LogTerm* term = find_term(mgr, name);
  // The term is unlinked under the lock and freed after it. An unknown name still returns OPRT_OK.
  if (term != nullptr) uni_list_del(&term->node);
  UnlockMutex(mgr->mutex);
  free_named(term);
  return OPRT_OK;
}

int uni_log_add_usr_output(LogUsrOutputFn fn) { return add_term(kUsrOutput, nullptr, fn); }

int uni_log_set_usr_output(FILE* stream) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr) return OPRT_INVALID_PARM;
  LockMutex(mgr->mutex);
  mgr->usr_arg = stream;
  UnlockMutex(mgr->mutex);
  // This rebinds the shared usr_output term to uni_usr_log_output, replacing any function set
  // through uni_log_add_usr_output. The stream is set first, so the term's first line goes to the
  // new stream.
  return add_term(kUsrOutput, nullptr, uni_usr_log_output);
}

int uni_log_set_level(int level) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr || !valid_level(level)) return OPRT_INVALID_PARM;
  LockMutex(mgr->mutex);
  mgr->level = static_cast<uint32_t>(level);
  UnlockMutex(mgr->mutex);
  return OPRT_OK;
}

int uni_log_get_level(int* level) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr || level == nullptr) return OPRT_INVALID_PARM;
  LockMutex(mgr->mutex);
  *level = static_cast<int>(mgr->level);
  UnlockMutex(mgr->mutex);
  return OPRT_OK;
}

int uni_log_set_ms_stamp(uint32_t flag) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr) return OPRT_INVALID_PARM;
  LockMutex(mgr->mutex);
  mgr->ms_stamp = flag;
  UnlockMutex(mgr->mutex);
  return OPRT_OK;
}

int uni_log_add_module(const char* name, int level) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr || name == nullptr || !valid_level(level)) return OPRT_INVALID_PARM;
  LogModule* fresh = new_named<LogModule>(name);
  if (fresh == nullptr) return OPRT_MALLOC_FAILED;
  fresh->level = level;
  LockMutex(mgr->mutex);
  LogModule* mod = find_module(mgr, name);
  // For an existing module only the level changes, and the fresh record is freed after unlocking.
  // New modules go at the tail.
  if (mod != nullptr) {
    mod->level = level;
  } else {
    uni_list_add_tail(&fresh->node, &mgr->modules);
    fresh = nullptr;
  }
  UnlockMutex(mgr->mutex);
  free_named(fresh);
  return OPRT_OK;
}

int uni_log_set_module_level(const char* name, int level) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr || name == nullptr || !valid_level(level)) return OPRT_INVALID_PARM;
  LockMutex(mgr->mutex);
  LogModule* mod = find_module(mgr, name);
  if (mod != nullptr) mod->level = level;
  UnlockMutex(mgr->mutex);
  // -EALREADY here means the module is not registered.
  return mod != nullptr ? OPRT_OK : -EALREADY;
}

int uni_log_get_module_level(const char* name, int* level) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr || name == nullptr || level == nullptr) return OPRT_INVALID_PARM;
  LockMutex(mgr->mutex);
  LogModule* mod = find_module(mgr, name);
  if (mod != nullptr) *level = mod->level;
  UnlockMutex(mgr->mutex);
  return mod != nullptr ? OPRT_OK : -EALREADY;
}

int uni_log_del_module(const char* name) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr || name == nullptr) return OPRT_INVALID_PARM;
  LockMutex(mgr->mutex);
  LogModule* mod = find_module(mgr, name);
  if (mod != nullptr) uni_list_del(&mod->node);
  UnlockMutex(mgr->mutex);
  // The record is freed only after it has been unlinked and the lock released.
  if (mod == nullptr) return -EALREADY;
  free_named(mod);
  return OPRT_OK;
}

int uni_log_print(const char* module, int level, const char* file, int line, const char* func, const char* fmt,
                  ...) {
  (void)func;   // the function name is not printed
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr || !valid_level(level) || fmt == nullptr) return OPRT_INVALID_PARM;
  // Module lookup, filtering, formatting and delivery all happen under one lock, because they
  // share the single buffer.
  if (!enter_print(mgr)) return OPRT_COM_ERROR;
  int ret = OPRT_OK;
  const char* shown = "ORVI";
  // A null or unregistered module prints as "ORVI" and is filtered by the manager's level. A
  // registered one is filtered by its own level alone, which may be more or less strict.
  LogModule* mod = module != nullptr ? find_module(mgr, module) : nullptr;
  if (mod != nullptr) {
    shown = mod->name;
    // A filtered line still releases the lock and returns OPRT_LOG_FILTERED, not OPRT_OK.
    if (level > mod->level) ret = OPRT_LOG_FILTERED;
  } else if (static_cast<uint32_t>(level) > mgr->level) {
    ret = OPRT_LOG_FILTERED;
  }
  if (ret == OPRT_OK) {
    va_list args;
    va_start(args, fmt);
    int len = format_line(mgr, shown, level, file, line, fmt, args);
    va_end(args);
    if (len < 0) ret = len;
  }
  if (ret == OPRT_OK) deliver_all(mgr);
  leave_print(mgr);
  return ret;
}

int uni_log_print_raw(const char* fmt, ...) {
  LogManager* mgr = g_mgr.load();
  if (mgr == nullptr || fmt == nullptr) return OPRT_INVALID_PARM;
  if (!enter_print(mgr)) return OPRT_COM_ERROR;
  va_list args;
  va_start(args, fmt);
  // Raw lines get no prefix and no "\r\n" added, and they are cut to buf_len bytes.
  int len = vsnprintf(mgr->buf, mgr->buf_len + 1, fmt, args);
  va_end(args);
  int ret = len > 0 ? OPRT_OK : OPRT_LOG_EMPTY;
  if (ret == OPRT_OK) deliver_all(mgr);
  leave_print(mgr);
  return ret;
}

int uni_log_release(void) {
  // The exchange makes later calls see no manager. Modules, terms, the mutex and then the manager
  // block are freed in that order.
  LogManager* mgr = g_mgr.exchange(nullptr);
  if (mgr == nullptr) return OPRT_OK;
  free_all_named<LogModule>(&mgr->modules);
  free_all_named<LogTerm>(&mgr->terms);
  DestroyMutex(mgr->mutex);
  Free(mgr);
  return OPRT_OK;
}
