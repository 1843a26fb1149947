// "/DeviceInfo/bind.conf": one block per bound ring, rewritten whole through a
// temporary file and a rename, so a power cut or a full file system leaves
// the old or the new table, never none.
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "DebugLog.h"
#include "DeviceBind.h"
#include "DeviceBindTable.h"
#include "FileUtil.h"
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

int SaveBindTable(const BindInfo table[kBindEntries]) {
  std::string text = BindFileText(table);
  if (WriteFileAtomic(kBindFile, text) == 0) return 0;
  // The old file stays: removing it would unbind every ring at the next
  // start. Only a table with nothing bound is the same as no file.
  if (text.empty() && (unlink(Plat_Path(kBindFile).c_str()) == 0 || errno == ENOENT)) {
    LOG_WARN("%s removed: nothing is bound", kBindFile);
    return 0;
  }
  LOG_ERROR("%s not written, the stored bindings stay", kBindFile);
  return -1;
}

int SaveBindInfomation() {
  // Never an older table over one that a change stored meanwhile.
  std::lock_guard<std::mutex> store(BindStoreLock());
  BindInfo table[kBindEntries];
  SnapshotBindTable(table);
  return SaveBindTable(table);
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
  RestoreBindFields(table);
  return 0;
}
