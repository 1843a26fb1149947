// Web/maintenance command queue: the door station's end of the channel to the
// local web server process and the ONVIF server "/customer/onvif". Commands
// arrive on the System V queue of id 1250 (shared with the MP4 writer, which
// uses its own message type); answers go back as datagrams to the web
// process's reply socket "/tmp/<n>.sock", as progress texts on the queue, or
// as JSON notices to the ONVIF process. Start-up calls ProgressComInit; the
// handlers of the commands are in WebProc.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr int kProgressQueueId = 1250;
// Message types of the queue (the MP4 writer uses 1250).
constexpr long kMsgTypeCommand = 1024;   // web or ONVIF process -> door station
constexpr long kMsgTypeProgress = 1025;  // progress text to the web process
constexpr long kMsgTypeOnvif = 1026;     // notice to the ONVIF process
constexpr long kMsgType1027 = 1027;
// Every message carries 256 payload bytes: byte 0 is 0, byte 1 the code,
// bytes 2 onward a zero-terminated text; byte 255 of a command is the number
// of the web process's reply socket.
constexpr size_t kProgressPayloadSize = 256;
constexpr size_t kProgressTextSize = 253;  // text bytes 2..254 of a command
// Largest reply datagram.
constexpr int kProgressReplyMax = 256;
// Command codes handled; others are ignored.
constexpr int kFirstWebCommand = 6;
constexpr int kLastWebCommand = 49;

// One received command.
struct ProgressCommand {
  int code;
  char data[kProgressTextSize + 1];  // the text, always zero-terminated
  int reply_socket;                  // 0..255
};

// Reads a received payload. 0, or -1 (logged) when it is not exactly one
// 256-byte command.
int ProgressDecodeCommand(const uint8_t* payload, size_t length, ProgressCommand* out);
// Builds a payload: 0, the code, the text (cut to fit), zeros.
void ProgressEncodeMessage(int code, const char* text, uint8_t payload[kProgressPayloadSize]);

// Creates the queue, drains the web messages waiting in it and starts
// ProgressComThread, the ONVIF keeper and WebComThread. 0, or -1 ("create msg
// error") when the queue cannot be made.
int ProgressComInit();
// Creates (or opens) the queue only; the three threads stay unstarted (tests).
int ProgressComOpenQueue();
// One pass of ProgressComThread without its sleep: 1 when a command was taken
// and handled, 0 when none was waiting, -1 on a queue error.
int ProgressComPollOnce();
// Runs one command's handler (ProgressComThread's dispatch).
void ProgressComHandleCommand(const ProgressCommand* command);

// The reply datagram to "/tmp/<socket_number>.sock". At most 256 bytes
// ("--- Oversize %d" otherwise); an empty reply goes out as one zero byte.
// Never blocks for long: a full receiver gets a few short retries. 0 or -1.
int SendProgressFeedback(int socket_number, const char* data, int length);
// A text reply (its length without the terminating zero).
int SendProgressText(int socket_number, const char* text);

// Messages on the queue. None of them blocks a thread for ever: a full queue
// gets a bounded number of short retries, then the message is dropped with a
// log line. 0 or -1.
// Type 1025 to the web process: codes 1, 3, 5 and 26 with a text, 7 without,
// 8 the file-drop notice, 47 "Success" after command 46.
int ProgressSendMsg(int code, const char* text);
// Code 8: a text for the web process (the file-drop notice).
int ProgressSendText(const char* text);
// Type 1026 to the ONVIF process, only while it is alive; never waits.
int ProgressSendOnvif(int code, const char* text);
// Type 1027.
int ProgressSendType1027(int code, const char* text);

// ONVIF process: alive flag (set by its commands 9 and 11, cleared by the keeper).
int IsOnvifAlive();
void SetOnvifAlive(int alive);
// While set the keeper only sleeps (the cloud upgrade sets it).
void SetOnvifKeeperPause(int pause);
// One check of the keeper (tests): restarts the ONVIF process when it is gone
// or has not reported since the last check.
void OnvifKeeperCheckOnce();
// Number of running processes of that name ("ps -ef|grep -w %s|grep -v grep|wc -l"),
// -1 for a name that is not a plain program name.
int CountProcess(const char* name);

// The web handlers of the queue thread and of the web socket thread change
// the same settings: each handler runs under this lock.
void WebHandlersLock();
void WebHandlersUnlock();
