// Logging set-up.
#include "Log.h"

#include <cstdio>

#include "DebugLog.h"
#include "platform/Paths.h"

int LogInit() {
  if (zlog_init("/customer/conf/zlog.conf") != 0) {
    printf("\r\n-----init zlog.conf failed,%d\n", -1);
    return -1;
  }
  zlog_category_t* category = zlog_get_category("my_cat");
  if (category == nullptr) {
    printf("\r\n----- get cat fail");
    zlog_fini();
    return -1;
  }
  DebugLogSetCategory(category);
  return 0;
}
