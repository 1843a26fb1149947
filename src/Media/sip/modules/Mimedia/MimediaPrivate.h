// Parts of the Mimedia module shared by its files; no other module includes it.
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>

#include "sipua/media.h"

// Binds an AF_UNIX datagram socket to the first free name of the format
// ("/tmp/SIPVideoSrc_%d.sock", n from 0 to 99; 99 when 0 to 98 are taken).
// The socket, or -1 after printing "socket error" or "bind error".
int MimediaBindSocket(const char* format, std::string* path);

// A source's reader thread and the flag that keeps it reading.
struct MimediaReader {
  std::atomic<bool> run{false};
  bool started = false;
  pthread_t thread{};
};
// Starts body(arg) as the reader's thread; 0 or the error of pthread_create.
int MimediaReaderStart(MimediaReader* reader, void* (*body)(void*), void* arg);
// Clears the run flag and joins the thread when one started.
void MimediaReaderStop(MimediaReader* reader);

// The reader thread's loop: binds a socket named by the format (receive
// buffer of receive_buffer bytes unless 0), then hands every datagram (cut
// to capacity) to handler until the run flag clears. The socket's name goes
// before the socket closes, so the senders stop finding a reader that is gone.
typedef void(mimedia_datagram_h)(const uint8_t* data, size_t length, void* arg);
void MimediaReceive(const MimediaReader* reader, const char* format, int receive_buffer, uint8_t* buffer,
                    size_t capacity, mimedia_datagram_h* handler, void* arg);

// Registration of each part (Mimedia.cpp calls them).
int MimediaVidSrcRegister();
int MimediaAudSrcRegister();
int MimediaPlayerRegister();
int MimediaVidDispRegister();
// The codecs of the encoding: H.265 when h265, else the two H.264 records.
void MimediaCodecsRegister(bool h265);
