// Socket set-up shared by the datagram senders and listeners: UDP sockets
// tied to the active network interface (monitor protocol, floor bus) and the
// addresses of the local Unix datagram sockets (web process, operation log).
#pragma once

#include <stdint.h>

#include <string>

struct sockaddr_un;

// SO_BINDTODEVICE to the interface (null: the active one, GetNetInterface).
// 0, or -1 with errno set.
int BindToNetInterface(int sock, const char* ifname = nullptr);
// Binds an IPv4 socket to the port on every address. 0, or -1 with errno set.
int BindAnyAddress(int sock, uint16_t port);
// A UDP socket for one datagram: address reuse, broadcasts when asked, tied
// to the interface (null: the active one); with from_address it leaves from
// the interface's address and the port (0: any). Set-up failures after the
// socket exists are reported with perror and the socket is still returned;
// -1 without a socket.
int OpenInterfaceSocket(bool broadcast, bool from_address, uint16_t port, const char* ifname = nullptr);
// The address of the Unix socket at a host path (already mapped with
// Plat_Path). 0, or -1 when the path does not fit.
int FillUnixAddress(const std::string& path, struct sockaddr_un* address);
// A Unix datagram socket bound at a host path, a stale socket file removed
// first. -2 (not logged) when the path does not fit, -1 with "socket error" or
// "bind error" logged under the caller's name.
int OpenUnixDatagramServer(const std::string& path, const char* caller = __builtin_FUNCTION());
