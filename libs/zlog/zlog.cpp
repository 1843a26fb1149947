// zlog-style logging: categories, rules and outputs (see zlog.h).
#include "zlog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ZlogConfig.h"
#include "platform/Clock.h"
#include "platform/Paths.h"

// There is one record per distinct name, owned by the categories map. vzlog compares each message
// level against gate, and zlog_fini resets it to 0.
struct zlog_category_s {
  std::string name;
  int gate = 0;  // messages below this level are dropped
};

namespace {
// Guards every global below. Each public entry point takes it, and record functions run only after
// it is released.
std::mutex zlog_lock;
bool initialised = false;
zlogconf::Config config;
// unique_ptr keeps each category at a fixed address while the map grows, so returned pointers stay
// valid. No shown code erases an entry.
std::map<std::string, std::unique_ptr<zlog_category_s>> categories;
std::map<std::string, zlog_record_fn> records;

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// strftime returns 0 when the result is empty or does not fit the 128-byte buffer, and an empty
// string is returned in that case.
std::string FormatTime(const std::string& pattern) {
  struct timeval now;
  Plat_GetClock(&now);
  time_t seconds = now.tv_sec;
  struct tm local;
  localtime_r(&seconds, &local);
  char text[128];
  if (strftime(text, sizeof(text), pattern.c_str(), &local) == 0) return std::string();
  return text;
}

struct Event {
  const zlog_category_s* category;
  std::string file;
  std::string func;
  long line;
  int level;
  std::string message;
};

// Text is copied verbatim and each '%' expands one conversion; a trailing '%' or an unknown one
// like "%q" is copied as written. For "%d(%H:%M)" the parenthesised text becomes the strftime
// pattern and i jumps to the ')'. With no ')', "%F %T" is used and the '(' is emitted as text.
std::string Render(const std::string& pattern, const Event& event) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c != '%' || i + 1 >= pattern.size()) {
      out += c;
      continue;
    }
    char spec = pattern[++i];
    switch (spec) {
      case 'd': {
        std::string time_format = "%F %T";
        if (i + 1 < pattern.size() && pattern[i + 1] == '(') {
          size_t close = pattern.find(')', i + 1);
          if (close != std::string::npos) {
            time_format = pattern.substr(i + 2, close - i - 2);
            i = close;
          }
        }
        out += FormatTime(time_format);
        break;
      }
      case 'm':
        // %ms is checked before %m, so an 'm' followed by 's' prints milliseconds zero-padded to
        // three digits. Those milliseconds come from their own clock read.
        if (i + 1 < pattern.size() && pattern[i + 1] == 's') {
          struct timeval now;
          Plat_GetClock(&now);
          char ms[24];
          snprintf(ms, sizeof(ms), "%03ld", static_cast<long>(now.tv_usec / 1000));
          out += ms;
          ++i;
        } else {
          out += event.message;
        }
        break;
      case 'n': out += '\n'; break;
      case 'V': out += zlogconf::LevelName(event.level); break;
      case 'v': {
        std::string lower = zlogconf::LevelName(event.level);
        for (char& ch : lower) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        out += lower;
        break;
      }
      case 'F': out += event.file; break;
      case 'f': out += BaseName(event.file); break;
      case 'L': out += std::to_string(event.line); break;
      case 'U': out += event.func; break;
      case 'c': out += event.category->name; break;
      case 'p': out += std::to_string(getpid()); break;
      case 't': {
        char tid[24];
        snprintf(tid, sizeof(tid), "%lx", static_cast<unsigned long>(syscall(SYS_gettid)));
        out += tid;
        break;
      }
      case '%': out += '%'; break;
      default:
        out += '%';
        out += spec;
        break;
    }
  }
  return out;
}

bool LevelPasses(const zlogconf::Rule& rule, int level) {
  switch (rule.match) {
    case zlogconf::LevelMatch::kAll: return true;
    case zlogconf::LevelMatch::kAtLeast: return level >= rule.level;
    case zlogconf::LevelMatch::kExactly: return level == rule.level;
    case zlogconf::LevelMatch::kNot: return level != rule.level;
  }
  return false;
}

// Files are renamed from the highest number down, so none is overwritten before it moves. With
// keep 3, .2 becomes .3 (replacing the old .3), .1 becomes .2, and then the live file becomes .1.
void Rotate(const std::string& path, int keep) {
  for (int n = keep - 1; n >= 1; --n) {
    rename((path + "." + std::to_string(n)).c_str(), (path + "." + std::to_string(n + 1)).c_str());
  }
  rename(path.c_str(), (path + ".1").c_str());
}

// The file is opened and closed for each message. Rotation runs first when the current size plus
// the new text exceeds max_size: a 1000-byte file, a 30-byte line and a max of 1024 cause a
// rotation. A missing file skips rotation.
void WriteFile(const zlogconf::Rule& rule, const std::string& text) {
  std::string path = Plat_Path(rule.target);
  if (rule.max_size > 0) {
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && info.st_size + static_cast<long long>(text.size()) > rule.max_size) {
      Rotate(path, rule.keep);
    }
  }
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t written = write(fd, text.data(), text.size());
  (void)written;
  close(fd);
}

void Output(const zlogconf::Rule& rule, const std::string& text) {
  switch (rule.output) {
    case zlogconf::OutputKind::kStdout:
      fwrite(text.data(), 1, text.size(), stdout);
      fflush(stdout);
      break;
    case zlogconf::OutputKind::kStderr:
      fwrite(text.data(), 1, text.size(), stderr);
      break;
    case zlogconf::OutputKind::kFile:
      WriteFile(rule, text);
      break;
    case zlogconf::OutputKind::kRecord:  // called by vzlog outside the lock
    case zlogconf::OutputKind::kIgnored:
      break;
  }
}

// Called with zlog_lock held. config is replaced only after the whole file parses, so a failed
// reload leaves the previous rules in force.
int LoadLocked(const char* confpath) {
  if (confpath == nullptr) return -1;
  std::ifstream in(Plat_Path(confpath));
  if (!in) {
    fprintf(stderr, "zlog: cannot read %s\n", confpath);
    return -1;
  }
  std::stringstream text;
  text << in.rdbuf();
  zlogconf::Config parsed;
  std::string error;
  if (!zlogconf::ParseConfig(text.str(), &parsed, &error)) {
    fprintf(stderr, "zlog: %s: %s\n", confpath, error.c_str());
    return -1;
  }
  config = parsed;
  return 0;
}
}  // namespace

extern "C" {

// A second init without zlog_fini returns -1 and keeps the loaded config.
int zlog_init(const char* confpath) {
  std::lock_guard<std::mutex> guard(zlog_lock);
  if (initialised) return -1;
  if (LoadLocked(confpath) != 0) return -1;
  initialised = true;
  return 0;
}

int zlog_reload(const char* confpath) {
  std::lock_guard<std::mutex> guard(zlog_lock);
  if (!initialised) return -1;
  return LoadLocked(confpath);
}

void zlog_fini(void) {
  std::lock_guard<std::mutex> guard(zlog_lock);
  initialised = false;
  config = zlogconf::Config();
  records.clear();
  // Category records stay allocated: callers may still hold their pointers.
  // Their level gates go, so the next init starts as the first.
  for (auto& entry : categories) entry.second->gate = 0;
}

// The same name always yields the same pointer, even across zlog_fini and a later init.
zlog_category_t* zlog_get_category(const char* cname) {
  if (cname == nullptr) return nullptr;
  std::lock_guard<std::mutex> guard(zlog_lock);
  if (!initialised) return nullptr;
  auto& slot = categories[cname];
  if (!slot) {
    slot = std::make_unique<zlog_category_s>();
    slot->name = cname;
  }
  return slot.get();
}

// Does not check initialisation. The gate survives zlog_reload but is reset by zlog_fini.
int zlog_level_switch(zlog_category_t* category, int level) {
  if (category == nullptr) return -1;
  std::lock_guard<std::mutex> guard(zlog_lock);
  category->gate = level;
  return 0;
}

// zlog_fini clears this table, so records must be registered again after each init. Registering
// the same name again replaces the function.
int zlog_set_record(const char* rname, zlog_record_fn record) {
  if (rname == nullptr || record == nullptr) return -1;
  std::lock_guard<std::mutex> guard(zlog_lock);
  if (!initialised) return -1;
  records[rname] = record;
  return 0;
}

// The message is first formatted from a copy of args, since vsnprintf consumes the list. If the
// result needs 1024 bytes or more, the original args are used for a second pass: needed 1500
// resizes to 1501 for the terminator, formats, then trims to 1500.
void vzlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen, long line,
           int level, const char* format, va_list args) {
  if (category == nullptr || format == nullptr) return;
  char stack_text[1024];
  va_list copy;
  va_copy(copy, args);
  int needed = vsnprintf(stack_text, sizeof(stack_text), format, copy);
  va_end(copy);
  if (needed < 0) return;
  std::string message;
  if (static_cast<size_t>(needed) < sizeof(stack_text)) {
    message.assign(stack_text, static_cast<size_t>(needed));
  } else {
    message.resize(static_cast<size_t>(needed) + 1);
    vsnprintf(message.data(), message.size(), format, args);
    message.resize(static_cast<size_t>(needed));
  }

  struct PendingRecord {
    zlog_record_fn fn;
    std::string text;
    std::string path;
  };
  std::vector<PendingRecord> pending;
  {
    std::lock_guard<std::mutex> guard(zlog_lock);
    // The gate is tested before any rendering, so a dropped message costs only the formatting
    // above.
    if (!initialised || level < category->gate) return;
    Event event{category, std::string(file ? file : "", file ? filelen : 0),
                std::string(func ? func : "", func ? funclen : 0), line, level, message};
    for (const zlogconf::Rule& rule : config.rules) {
      if (!zlogconf::CategoryMatches(rule.category, category->name) || !LevelPasses(rule, level)) continue;
      if (rule.output == zlogconf::OutputKind::kRecord) {
        auto found = records.find(rule.target);
        // Text is rendered under the lock and the function is called later. A rule naming an
        // unregistered record produces nothing.
        if (found != records.end()) pending.push_back({found->second, Render(rule.format, event), rule.record_path});
      } else {
        Output(rule, Render(rule.format, event));
      }
    }
  }
  // Record functions run without the lock, and a record function that logs
  // does not feed records again.
  static thread_local bool in_record = false;
  // in_record is per thread. A vzlog call made inside a record function still writes console and
  // file outputs, but returns here without running records.
  if (in_record) return;
  in_record = true;
  for (PendingRecord& record : pending) {
    zlog_msg_t msg{record.text.data(), record.text.size(), record.path.data()};
    record.fn(&msg);
  }
  in_record = false;
}

void zlog(zlog_category_t* category, const char* file, size_t filelen, const char* func, size_t funclen, long line,
          int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vzlog(category, file, filelen, func, funclen, line, level, format, args);
  va_end(args);
}

}  // extern "C"
