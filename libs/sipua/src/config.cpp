// The configuration file "<folder>config": written with the defaults below
// when absent, then read key by key ("key value" lines, '#' comments).
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "internal.h"

namespace {
// Folder the configuration file is read from, always ending in '/' once sipua_conf_path_set has
// run; the file path is this text followed by "config".
char conf_folder[256] = "./";
// Parsed file, replaced on each sipua_configure; null until a load succeeds, and
// sipua_conf_get_str answers ENOENT while it is.
struct conf* loaded;

// Its values match DefaultConfig, so a freshly written file gives the same settings as no file.
// The keys left commented out stay unset and keep their empty defaults.
const char kDefaultConfig[] =
    "#\n"
    "# SIP user-agent configuration\n"
    "#\n"
    "# Network\n"
    "net_interface\t\teth0\n"
    "sip_port\t\t5060\n"
    "rtp_ports\t\t10000-20000\n"
    "# Descriptors the stack may hold beyond those open when it starts (each\n"
    "# TCP connection takes one): a flood of connections ends there\n"
    "sip_max_descriptors\t128\n"
    "\n"
    "# Audio\n"
    "audio_source\t\tMimedia,Mimedia\n"
    "audio_player\t\tMimedia,Mimedia\n"
    "audio_ptime\t\t20\n"
    "#audio_path\t\t/customer/res\n"
    "\n"
    "# Video\n"
    "video_source\t\tMimedia,Mimedia\n"
    "video_display\t\tMimedia,Mimedia\n"
    "video_size\t\t1920x1080\n"
    "video_bitrate\t\t2000000\n"
    "video_fps\t\t25\n"
    "video_pktsize\t\t1024\n"
    "#avcodec_profile_level_id\t42e01f\n"
    "\n"
    "# Media NAT traversal of accounts that name none (ice, stun or turn),\n"
    "# with a server \"stun:<address>[:port]\" or \"turn:<address>[:port]\"\n"
    "#medianat\t\tice\n"
    "#stunserver\t\tstun:192.0.2.1:3478\n"
    "#stunuser\t\tuser\n"
    "#stunpass\t\tpassword\n"
    "\n"
    "# Call progress: redials of a failed outgoing call, seconds between\n"
    "redial_attempts\t\t0\n"
    "redial_delay\t\t5\n";

// Zero-initialised, so the fields not set here (audio_path, medianat, the stun fields,
// redial_attempts) start empty or zero.
struct sipua_config DefaultConfig() {
  struct sipua_config config = {};
  snprintf(config.net_ifname, sizeof(config.net_ifname), "eth0");
  config.sip_port = 5060;
  config.rtp_port_min = 10000;
  config.rtp_port_max = 20000;
  config.audio_ptime = 20;
  // Each module setting is two 64-byte strings; pair points at the first, and both get "Mimedia".
  for (char(*pair)[64] : {config.audio_source, config.audio_player, config.video_source, config.video_display}) {
    snprintf(pair[0], 64, "Mimedia");
    snprintf(pair[1], 64, "Mimedia");
  }
  config.video_width = 1920;
  config.video_height = 1080;
  config.video_bitrate = 2000000;
  config.video_fps = 25;
  config.video_pktsize = 1024;
  config.redial_delay = 5;
  config.max_descriptors = 128;
  return config;
}

// Holds the defaults before any sipua_configure, so sipua_config() is usable before the file is
// read.
struct sipua_config current = DefaultConfig();

// Splits "a,b" at the first comma: "alsa,default" gives "alsa" and "default". Without a comma the
// second entry becomes empty. A missing key leaves both unchanged.
void ReadModule(const char* key, char (*pair)[64]) {
  char text[128];
  if (conf_get_str(loaded, key, text, sizeof(text)) != 0) return;
  char* comma = strchr(text, ',');
  if (comma != nullptr) *comma = '\0';
  str_ncpy(pair[0], text, 64);
  str_ncpy(pair[1], comma != nullptr ? comma + 1 : "", 64);
}

// A missing or unreadable key keeps *value. An out-of-range number is reported and also kept out:
// sip_port 70000 leaves 5060.
void ReadNumber(const char* key, uint32_t* value, uint32_t low, uint32_t high) {
  uint32_t number = 0;
  if (conf_get_u32(loaded, key, &number) != 0) return;
  if (number < low || number > high) {
    core_print("config: %s %u out of range, keeping %u\n", key, number, *value);
    return;
  }
  *value = number;
}

// expr must have two capture groups: "1920x1080" gives 1920 and 1080. No range check here; callers
// check the pair.
void ReadPair(const char* key, const char* expr, uint32_t* first, uint32_t* second) {
  struct pl value, a, b;
  if (conf_get(loaded, key, &value) != 0) return;
  if (re_regex(value.p, value.l, expr, &a, &b) != 0) {
    core_print("config: %s: cannot read \"%r\"\n", key, &value);
    return;
  }
  *first = pl_u32(&a);
  *second = pl_u32(&b);
}

// Starting again from the defaults means a key removed from the file reverts instead of keeping
// the value from the previous load.
void ApplyFile() {
  struct sipua_config config = DefaultConfig();
  current = config;
  conf_get_str(loaded, "net_interface", current.net_ifname, sizeof(current.net_ifname));
  // A 32-bit temporary is needed because ReadNumber takes uint32_t; the 1–65534 range fits the
  // 16-bit field.
  uint32_t port = current.sip_port;
  ReadNumber("sip_port", &port, 1, 65534);
  current.sip_port = static_cast<uint16_t>(port);
  uint32_t low = current.rtp_port_min, high = current.rtp_port_max;
  ReadPair("rtp_ports", "[0-9]+-[0-9]+", &low, &high);
  // Both bounds are accepted or rejected together and must span at least three ports:
  // "20000-10000" fails and keeps 10000-20000.
  if (low >= 1024 && high <= 65535 && low + 2 <= high) {
    current.rtp_port_min = static_cast<uint16_t>(low);
    current.rtp_port_max = static_cast<uint16_t>(high);
  }
  ReadModule("audio_source", current.audio_source);
  ReadModule("audio_player", current.audio_player);
  ReadModule("video_source", current.video_source);
  ReadModule("video_display", current.video_display);
  ReadNumber("audio_ptime", &current.audio_ptime, 10, 100);
  uint32_t width = current.video_width, height = current.video_height;
  ReadPair("video_size", "[0-9]+x[0-9]+", &width, &height);
  // Each side must lie in 16–4096; "8000x600" keeps 1920x1080.
  if (width >= 16 && height >= 16 && width <= 4096 && height <= 4096) {
    current.video_width = width;
    current.video_height = height;
  }
  ReadNumber("video_bitrate", &current.video_bitrate, 1000, 100000000);
  ReadNumber("video_fps", &current.video_fps, 1, 120);
  ReadNumber("video_pktsize", &current.video_pktsize, 100, 1400);
  conf_get_str(loaded, "audio_path", current.audio_path, sizeof(current.audio_path));
  conf_get_str(loaded, "medianat", current.medianat, sizeof(current.medianat));
  conf_get_str(loaded, "stunserver", current.stun_server, sizeof(current.stun_server));
  conf_get_str(loaded, "stunuser", current.stun_user, sizeof(current.stun_user));
  conf_get_str(loaded, "stunpass", current.stun_pass, sizeof(current.stun_pass));
  ReadNumber("redial_attempts", &current.redial_attempts, 0, 100);
  ReadNumber("redial_delay", &current.redial_delay, 1, 3600);
  ReadNumber("sip_max_descriptors", &current.max_descriptors, 16, 65536);
}

// Returns fopen's errno, EIO on a short write, or the fclose error only when the write itself
// succeeded.
int WriteDefaultFile(const char* path) {
  FILE* file = fopen(path, "w");
  if (file == nullptr) return errno;
  size_t length = strlen(kDefaultConfig);
  int err = fwrite(kDefaultConfig, 1, length, file) == length ? 0 : EIO;
  if (fclose(file) != 0 && err == 0) err = errno;
  return err;
}
}  // namespace

// Adds a trailing '/' when missing: "/etc/sipua" becomes "/etc/sipua/". Null or empty selects
// "./"; longer text is cut to fit 255 characters.
void sipua_conf_path_set(const char* folder) {
  if (folder == nullptr || folder[0] == '\0') folder = "./";
  size_t length = strlen(folder);
  snprintf(conf_folder, sizeof(conf_folder), "%s%s", folder, folder[length - 1] == '/' ? "" : "/");
}

const char* sipua_conf_path() { return conf_folder; }

// The previous file is released first. A missing file is written from the defaults and read again.
// On any other failure current keeps its earlier values.
int sipua_configure() {
  char path[320];
  snprintf(path, sizeof(path), "%sconfig", conf_folder);
  loaded = static_cast<struct conf*>(mem_deref(loaded));
  int err = conf_alloc(&loaded, path);
  if (err == ENOENT) {
    core_print("config: writing the default configuration to %s\n", path);
    err = WriteDefaultFile(path);
    if (err == 0) err = conf_alloc(&loaded, path);
  }
  if (err != 0) return err;
  ApplyFile();
  return 0;
}

// Points at static storage whose contents change on every sipua_configure.
struct sipua_config* sipua_config() {
  return &current;
}

int sipua_conf_get_str(const char* key, char* out, size_t size) {
  if (key == nullptr || out == nullptr || size == 0) return EINVAL;
  if (loaded == nullptr) return ENOENT;
  return conf_get_str(loaded, key, out, size);
}
