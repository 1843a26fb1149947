// "/DeviceInfo/bind.conf": one block per bound ring, rewritten whole through a
// temporary file and a rename, so a power cut leaves the old or the new table.
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceBindTable.h"
#include "platform/Paths.h"

namespace {
std::string Trim(const std::string& text) {
  size_t start = 0;
  size_t end = text.size();
  while (start < end && isspace(static_cast<unsigned char>(text[start]))) ++start;
  while (end > start && isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(start, end - start);
}

std::string BindFileText(const BindInfo table[kBindEntries]) {
  std::string text;
  char line[128];
  for (int ring = 0; ring < kBindEntries; ++ring) {
    const BindInfo& entry = table[ring];
    if (!(entry.flags & kBindFlagBound)) continue;
    snprintf(line, sizeof(line), "[Ring%d]\n", ring);
    text += line;
    snprintf(line, sizeof(line), "BindEvidence=%.*s\n", static_cast<int>(sizeof(entry.evidence)), entry.evidence);
    text += line;
    snprintf(line, sizeof(line), "MonitorMac=%.*s\n", static_cast<int>(sizeof(entry.mac)), entry.mac);
    text += line;
    snprintf(line, sizeof(line), "RoomNo=%d\n", static_cast<int>(entry.room));
    text += line;
    if (entry.flags & kBindFlagTimeHost) text += "SyncTimeHost=1\n";
  }
  return text;
}

// Copies at most size - 1 characters of a value into a field.
void CopyField(char* field, size_t size, const std::string& value) { snprintf(field, size, "%s", value.c_str()); }
}  // namespace

int SaveBindInfomation() {
  BindInfo table[kBindEntries];
  SnapshotBindTable(table);
  std::string text = BindFileText(table);
  std::string path = Plat_Path(kBindFile);
  std::string temporary = path + ".tmp";
  Plat_MakeParentDirs(path);
  FILE* file = fopen(temporary.c_str(), "w");
  bool written = file != nullptr && fwrite(text.data(), 1, text.size(), file) == text.size();
  if (file != nullptr) {
    written = fflush(file) == 0 && fsync(fileno(file)) == 0 && written;
    written = fclose(file) == 0 && written;
  }
  if (written && rename(temporary.c_str(), path.c_str()) == 0) return 0;
  // A restart must come up unbound rather than with a stale table.
  LOG_ERROR("%s not written, removed", kBindFile);
  unlink(temporary.c_str());
  unlink(path.c_str());
  return -1;
}

int LoadBindInfomation() {
  BindInfo table[kBindEntries];
  memset(table, 0, sizeof(table));
  FILE* file = fopen(Plat_Path(kBindFile).c_str(), "r");
  bool host_read = false;
  if (file != nullptr) {
    char raw[256];
    int ring = -1;
    while (fgets(raw, sizeof(raw), file) != nullptr) {
      std::string line = Trim(raw);
      if (line.empty()) continue;
      if (line[0] == '[') {
        int number = -1;
        char close = 0;
        ring = (sscanf(line.c_str(), "[Ring%d%c", &number, &close) == 2 && close == ']' && number >= 0 &&
                number < kBindEntries)
                   ? number
                   : -1;
        continue;
      }
      size_t equals = line.find('=');
      if (ring < 0 || equals == std::string::npos) continue;
      std::string key = Trim(line.substr(0, equals));
      std::string value = Trim(line.substr(equals + 1));
      BindInfo& entry = table[ring];
      if (key == "BindEvidence") {
        CopyField(entry.evidence, sizeof(entry.evidence), value);
        entry.flags |= kBindFlagBound;
        LOG_INFO("Ring-%d BindEvidence = %s", ring, LogMask(entry.evidence));
      } else if (key == "MonitorMac") {
        CopyField(entry.mac, sizeof(entry.mac), value);
        entry.flags |= kBindFlagBound;
        LOG_INFO("Ring-%d MonitorMac = %s", ring, entry.mac);
      } else if (key == "RoomNo") {
        entry.room = static_cast<uint32_t>(strtoul(value.c_str(), nullptr, 10));
        entry.flags |= kBindFlagBound;
        LOG_INFO("Ring-%d RoomNo = %d", ring, static_cast<int>(entry.room));
      } else if (key == "SyncTimeHost") {
        entry.flags |= kBindFlagTimeHost;
        host_read = true;
        LOG_INFO("Host is-%d RoomNo = %d", ring, static_cast<int>(entry.room));
      }
      // "Password" and unknown keys are read and dropped.
    }
    fclose(file);
  }
  if (!host_read) {
    for (int ring = kBindEntries - 1; ring >= 0; --ring) {
      if (table[ring].flags & kBindFlagBound) {
        table[ring].flags |= kBindFlagTimeHost;
        break;
      }
    }
  }
  std::lock_guard<std::mutex> guard(BindTableLock());
  for (int ring = 0; ring < kBindEntries; ++ring) {
    // The RTSP glue's own fields are kept.
    BindInfo& entry = BindEntry(ring);
    memcpy(entry.evidence, table[ring].evidence, sizeof(entry.evidence));
    memcpy(entry.mac, table[ring].mac, sizeof(entry.mac));
    entry.flags = table[ring].flags;
    entry.room = table[ring].room;
  }
  return 0;
}
