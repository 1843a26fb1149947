// Web/maintenance command queue shared with the web and ONVIF processes.
#pragma once

int ProgressComInit();
// A message of type 1026 to the ONVIF process, only while it is alive.
int ProgressSendOnvif(int code, const char* text);
int IsOnvifAlive();
// One reply datagram to the web process's socket "/tmp/<number>.sock". 0 or -1.
int SendProgressFeedback(int socket_number, const char* data, int length);
