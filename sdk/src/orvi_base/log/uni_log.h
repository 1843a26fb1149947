// Log framework of the cloud SDK: one print call with module, level, source
// position and a printf format; a global level limit, optional per-module
// limits, one line buffer and named output terms that receive each line.
#pragma once

#include <cstdint>
#include <cstdio>

enum {
  LOG_LEVEL_ERR = 0,
  LOG_LEVEL_WARN = 1,
  LOG_LEVEL_NOTICE = 2,
  LOG_LEVEL_INFO = 3,
  LOG_LEVEL_DEBUG = 4,
  LOG_LEVEL_TRACE = 5,
};

// Output terms. "def_output" and any other name get the finished line;
// "usr_output" gets the line and the user output stream when bound to a user
// function. Output functions run under the log lock and must not log.
typedef void (*LogOutputFn)(const char* line);
typedef void (*LogUsrOutputFn)(const char* line, FILE* stream);

// Creates the manager, or only sets the level when it exists. 0; -ENOENT for a
// level above 5, size 0 or a null function; -ESRCH; the mutex error.
int uni_log_init(int level, uint32_t buf_len, LogOutputFn def_output);
// Replaces the function of the term of that name or adds a term at the head.
int uni_log_add_output(const char* name, LogOutputFn fn);
int uni_log_del_output(const char* name);
int uni_log_add_usr_output(LogUsrOutputFn fn);
// Stores the stream and binds "usr_output" to uni_usr_log_output.
int uni_log_set_usr_output(FILE* stream);
int uni_log_set_level(int level);
int uni_log_get_level(int* level);
// Nonzero adds the milliseconds to the stamp.
int uni_log_set_ms_stamp(uint32_t flag);
int uni_log_add_module(const char* name, int level);
// -EALREADY when the module is not registered.
int uni_log_set_module_level(const char* name, int level);
int uni_log_get_module_level(const char* name, int* level);
int uni_log_del_module(const char* name);
// 0; -ENOENT without manager or for a level above 5; -1002 filtered; -1003 empty.
int uni_log_print(const char* module, int level, const char* file, int line, const char* func, const char* fmt, ...)
    __attribute__((format(printf, 6, 7)));
// The message alone, to every output term; -1003 when empty.
int uni_log_print_raw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
int uni_log_release(void);

// Standard output, flushed.
void uni_log_output(const char* line);
// fputs to the stream; nothing for a null stream.
void uni_usr_log_output(const char* line, FILE* stream);

#define SDK_LOG(module, level, fmt, ...) \
  uni_log_print(module, level, __FILE__, __LINE__, __func__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PR_ERR(fmt, ...) SDK_LOG(nullptr, LOG_LEVEL_ERR, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PR_WARN(fmt, ...) SDK_LOG(nullptr, LOG_LEVEL_WARN, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PR_NOTICE(fmt, ...) SDK_LOG(nullptr, LOG_LEVEL_NOTICE, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PR_INFO(fmt, ...) SDK_LOG(nullptr, LOG_LEVEL_INFO, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PR_DEBUG(fmt, ...) SDK_LOG(nullptr, LOG_LEVEL_DEBUG, fmt __VA_OPT__(, ) __VA_ARGS__)
#define PR_TRACE(fmt, ...) SDK_LOG(nullptr, LOG_LEVEL_TRACE, fmt __VA_OPT__(, ) __VA_ARGS__)
