// The P2P library's leveled logger: one line per call on standard error,
// time stamp, coloured level, source position, then the caller's text.
#pragma once

enum {
  ORVI_P2P_LOG_TRACE = 0,
  ORVI_P2P_LOG_DEBUG = 1,
  ORVI_P2P_LOG_INFO = 2,
  ORVI_P2P_LOG_WARN = 3,
  ORVI_P2P_LOG_ERROR = 4,
  ORVI_P2P_LOG_FATAL = 5,
};

// Writes the line when level >= the threshold. Callers end their formats
// with a newline.
void orvi_p2p_log(int level, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
void orvi_p2p_log_set_level(int level);
int orvi_p2p_log_get_level(void);

#define P2P_LOGT(...) orvi_p2p_log(ORVI_P2P_LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define P2P_LOGD(...) orvi_p2p_log(ORVI_P2P_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define P2P_LOGI(...) orvi_p2p_log(ORVI_P2P_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define P2P_LOGW(...) orvi_p2p_log(ORVI_P2P_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define P2P_LOGE(...) orvi_p2p_log(ORVI_P2P_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
#define P2P_LOGF(...) orvi_p2p_log(ORVI_P2P_LOG_FATAL, __FILE__, __LINE__, __VA_ARGS__)
