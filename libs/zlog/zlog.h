// Logging library with zlog's interface: categories, numeric levels, rules that
// send a category's messages at chosen levels to the console, to rotating files
// or to user-defined record outputs, configured from a zlog-style conf file.
// Supported conf subset:
//   [global]   default format = "<pattern>"   (other keys are accepted and ignored)
//   [formats]  name = "<pattern>"
//   [rules]    <category>.<level spec>   <output>[; <format name>]
// where category is a name, "*", or "prefix_" (the prefix and all "prefix_*");
// level spec is "*", LEVEL (that level and above), "=LEVEL" or "!LEVEL";
// output is >stdout, >stderr, "path"[, <size>[KB|MB] * <count>] or $record[, "path"].
// Pattern conversions: %d(strftime) %d %ms %V %v %m %n %F %f %L %U %c %p %t %%.
#pragma once

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct zlog_category_s zlog_category_t;

typedef struct zlog_msg_s {
  char* buf;
  size_t len;
  char* path;
} zlog_msg_t;

typedef int (*zlog_record_fn)(zlog_msg_t* msg);

enum {
  ZLOG_LEVEL_DEBUG = 20,
  ZLOG_LEVEL_INFO = 40,
  ZLOG_LEVEL_NOTICE = 60,
  ZLOG_LEVEL_WARN = 80,
  ZLOG_LEVEL_ERROR = 100,
  ZLOG_LEVEL_FATAL = 120,
};

// 0 on success, -1 when the file cannot be read or has a syntax error.
int zlog_init(const char* confpath);
int zlog_reload(const char* confpath);
void zlog_fini(void);

// The category of that name (created on first use; null before zlog_init).
zlog_category_t* zlog_get_category(const char* cname);

// Gates a category at a level: only messages at that level or above pass its rules.
int zlog_level_switch(zlog_category_t* category, int level);

// Registers the function behind a "$name" record output.
int zlog_set_record(const char* rname, zlog_record_fn record);

void zlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen, long line,
          int level, const char* format, ...) __attribute__((format(printf, 8, 9)));
void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen, long line,
           int level, const char* format, va_list args);

#define zlog_error(cat, ...) \
  zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_ERROR, __VA_ARGS__)
#define zlog_warn(cat, ...) \
  zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_WARN, __VA_ARGS__)
#define zlog_info(cat, ...) \
  zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_INFO, __VA_ARGS__)
#define zlog_debug(cat, ...) \
  zlog(cat, __FILE__, sizeof(__FILE__) - 1, __func__, sizeof(__func__) - 1, __LINE__, ZLOG_LEVEL_DEBUG, __VA_ARGS__)

#ifdef __cplusplus
}
#endif
