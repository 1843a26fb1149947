// Parts of the Mimedia module shared by its files; no other module includes it.
#pragma once

#include <string>

#include "sipua/media.h"

// Binds an AF_UNIX datagram socket to the first free name of the format
// ("/tmp/SIPVideoSrc_%d.sock", n from 0 to 99; 99 when 0 to 98 are taken).
// The socket, or -1 after printing "socket error" or "bind error".
int MimediaBindSocket(const char* format, std::string* path);

// Registration of each part (Mimedia.cpp calls them).
int MimediaVidSrcRegister();
int MimediaAudSrcRegister();
int MimediaPlayerRegister();
int MimediaVidDispRegister();
// The codecs of the encoding: H.265 when h265, else the two H.264 records.
void MimediaCodecsRegister(bool h265);
