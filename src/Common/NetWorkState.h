// State shared by the files of the network module and the Wi-Fi module: the
// network record (hold NetworkLock), the mode record and the helpers every
// network file uses. Nothing outside the network and Wi-Fi modules includes it.
#pragma once

#include <stdint.h>

#include "NetWork.h"

struct NetworkRecord {
  NetworkSettings settings;
  bool refused;  // a value of the settings file was refused
  char wifi_ssid[64];
  char wifi_password[64];
};

// The record; callers hold NetworkLock.
NetworkRecord& NetRecord();

// Mode record.
int NetGetConfiguredType();
void NetSetConfiguredType(int type);
void NetSetWiredActive(int wired);
// Switches the active interface ("eth0" or "wlan0").
void NetSetInterface(const char* name);
void NetSetReady(int ready);
int NetIsInitialised();
int NetGetWifiState();
void NetSetWifiState(int state);
int NetGetWifiConnected();
void NetSetWifiConnected(int connected);
void NetSetWifiBusy(int busy);
int NetHasWifiModule();
// Status-thread counters: the IP-conflict countdown (-1 = off) and the port result.
void NetSetConflictCountdown(int seconds);
int NetGetConflictCountdown();
void NetSetPortResult(int result);
int NetGetPortResult();
// The time of the last receive activity (also of the last warning acknowledgement).
void NetResetPortActivity();
// Tests: the supervision's counters as at process start.
void NetStatusResetForTest();

// Waits of the set-up (the test hook replaces them) and one random byte.
void NetSleepMs(long ms);
int NetRandomByte();

// Sets an interface's MAC from its files: the customer file, else the MAC
// file ("00:00:00:00:00:00" written when neither exists); an all-zero or
// refused text is replaced by a random address stored in the MAC file. 0 or -1.
int NetApplyMac(const char* ifname, const char* customer_file, const char* mac_file);
// Received bytes of an interface; 0, or -1 when they cannot be read.
int NetReadRxBytes(const char* ifname, uint64_t* bytes);

// Logs "-R-E-B-O-O-T-%d" at error level and restarts the board.
void NetReboot(int reason);
// 1 when the text is printable ASCII without quotes or backslashes, else 0.
int IsPlainPrintable(const char* text);
