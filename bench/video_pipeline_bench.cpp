// CPU and memory of the simulated video pipeline (sensor, scaler, three
// encoders and the stream pump) at full and reduced picture sizes, so that
// tests can pick a light camera setting. Each setting runs in a child process
// on a fresh root; the figures are CPU time per wall second (100 % = one
// core), resident memory at the end and its peak, and the pictures a second
// that reached the pump's consumers per stream.
//
// Usage: video_pipeline_bench [seconds per setting, default 5]
#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "Media/StreamPump.h"
#include "Media/Video.h"
#include "Media/VideoStream.h"
#include "mi/mi_sys.h"
#include "platform/HostControl.h"

namespace {
struct Setting {
  const char* name;
  const char* camera;
  int codec;  // 0 H.264, 1 H.265
};

const Setting kSettings[] = {
    {"full 25 fps H.265", "scale=1\nfps=25\n", 1},    {"full 25 fps H.264", "scale=1\nfps=25\n", 0},
    {"half 25 fps H.265", "scale=2\nfps=25\n", 1},    {"quarter 25 fps H.265", "scale=4\nfps=25\n", 1},
    {"quarter 10 fps H.265", "scale=4\nfps=10\n", 1}, {"eighth 10 fps H.265", "scale=8\nfps=10\n", 1},
};

struct Result {
  double cpu_percent;
  long rss_kb, peak_kb;
  double fps[3];
};

std::atomic<long> pictures[3];

// RTSP gets an IDR unit by unit (without start codes): count the slices only.
bool Slice(int codec, const uint8_t* unit, size_t length) {
  if (length == 0) return false;
  const bool h264 = codec == kVideoCodecH264;
  int type = h264 ? unit[0] & 0x1F : (unit[0] >> 1) & 0x3F;
  return h264 ? type == 1 || type == 5 : type <= 21;
}

void Count0(int, const uint8_t*, size_t) { ++pictures[0]; }
void Count1(int codec, const uint8_t* unit, size_t length) { pictures[1] += Slice(codec, unit, length); }
void Count2(int codec, const uint8_t* unit, size_t length) { pictures[2] += Slice(codec, unit, length); }
void Ignore(int, const uint8_t*, size_t) {}
int Mp4(int, const uint8_t*, size_t, uint64_t) { return 0; }
int Cloud(int, const MediaFrame*) { return 0; }
int Wired() { return 1; }
int Off() { return 0; }
void Watchdog(int, int) {}

// Channel 0 reaches the SIP socket, 1 the third RTSP stream, 2 the sub stream, once per picture.
const StreamPumpConsumers kCounting = {Ignore, Count2, Count1, Count0, Mp4, Cloud, Wired, Off, Off, Watchdog};

double Seconds(const struct timeval& time) { return time.tv_sec + time.tv_usec / 1e6; }

double CpuSeconds() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return Seconds(usage.ru_utime) + Seconds(usage.ru_stime);
}

double Now() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

long StatusKb(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return atol(line.c_str() + strlen(key));
  }
  return 0;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path); }

// In the child: runs one setting on the given root and writes its result to fd.
void RunSetting(const Setting& setting, int seconds, int fd, const char* root) {
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) signal(stop, SIG_DFL);
  int quiet = open("/dev/null", O_WRONLY);
  dup2(quiet, STDOUT_FILENO);
  dup2(quiet, STDERR_FILENO);
  Plat_SetRoot(root);
  std::string sim = std::string(root) + "/sim";
  mkdir(sim.c_str(), 0755);
  std::ofstream(sim + "/camera.ini") << setting.camera;
  StreamPumpSetConsumers(&kCounting);
  MI_SYS_Init();
  SetVideoEncodeType(setting.codec);
  Result result{};
  if (VideoInit() == 0) {
    sleep(4);  // the pump starts 2 s after the chain and first drains what waited
    long before[3] = {pictures[0], pictures[1], pictures[2]};
    double cpu = CpuSeconds(), wall = Now();
    sleep(static_cast<unsigned>(seconds));
    double elapsed = Now() - wall;
    result.cpu_percent = 100.0 * (CpuSeconds() - cpu) / elapsed;
    for (int n = 0; n < 3; ++n) result.fps[n] = (pictures[n] - before[n]) / elapsed;
    result.rss_kb = StatusKb("VmRSS:");
    result.peak_kb = StatusKb("VmHWM:");
  }
  ssize_t written = write(fd, &result, sizeof(result));
  (void)written;
  // The pipeline's threads run until the exit: the parent removes the root
  // once they are all gone, or they would make folders in it again.
  _exit(0);
}

// A stop asked for (Ctrl-C, a kill): the setting that runs ends early and
// its root goes with it.
volatile sig_atomic_t stop_signal = 0;
void OnStop(int number) { stop_signal = number; }
}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? atoi(argv[1]) : 5;
  if (seconds < 1) seconds = 1;
  printf("simulated video pipeline, %d s per setting, %ld cores\n", seconds, sysconf(_SC_NPROCESSORS_ONLN));
  printf("%-22s %8s %10s %10s %24s\n", "setting", "CPU %", "RSS MB", "peak MB", "pictures/s (ch 0/1/2)");
  fflush(stdout);
  struct sigaction action {};
  action.sa_handler = OnStop;  // no restart: the wait for the child's result ends
  sigemptyset(&action.sa_mask);
  for (int stop : {SIGINT, SIGTERM, SIGHUP}) sigaction(stop, &action, nullptr);
  for (const Setting& setting : kSettings) {
    if (stop_signal != 0) break;
    char root[] = "/tmp/dpb.XXXXXX";
    if (mkdtemp(root) == nullptr) return 1;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
      close(pipe_fds[0]);
      RunSetting(setting, seconds, pipe_fds[1], root);
    }
    close(pipe_fds[1]);
    Result result{};
    bool got = child > 0 && read(pipe_fds[0], &result, sizeof(result)) == static_cast<ssize_t>(sizeof(result));
    close(pipe_fds[0]);
    if (child > 0) {
      if (stop_signal != 0) kill(child, SIGKILL);
      while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    nftw(root, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    if (stop_signal != 0) break;
    if (!got || result.rss_kb == 0) {
      printf("%-22s failed\n", setting.name);
      continue;
    }
    printf("%-22s %8.0f %10.1f %10.1f %10.1f/%.1f/%.1f\n", setting.name, result.cpu_percent, result.rss_kb / 1024.0,
           result.peak_kb / 1024.0, result.fps[0], result.fps[1], result.fps[2]);
    fflush(stdout);
  }
  if (stop_signal != 0) {
    // Ends as the signal would have ended it, now that nothing is left behind.
    signal(stop_signal, SIG_DFL);
    raise(stop_signal);
  }
  return 0;
}
