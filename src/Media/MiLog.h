// Logging of SoC media calls: a failed call is logged with its name and its
// result in "%#x" form, from the calling function.
#pragma once

#include "Common/DebugLog.h"
#include "mi/mi_common.h"

// Runs call; logs "<name> Fail <result>" when it fails; gives the result.
#define MI_LOGGED(name, call)                                                                        \
  ({                                                                                                 \
    MI_S32 mi_result_ = (call);                                                                      \
    if (mi_result_ != MI_SUCCESS) LOG_ERROR("%s Fail %#x", name, static_cast<unsigned>(mi_result_)); \
    mi_result_;                                                                                      \
  })
