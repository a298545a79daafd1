// Socket functions of the transport: connecting to a server, listening
// sockets and accepting clients. The STPTransport operations that open
// connections (connect, listen, listenOnFD, tryAccept, bindFD, ...) stand
// on these.
//
// Every socket is IPv4 and close-on-exec, with SO_REUSEADDR and
// TCP_NODELAY. Connected and accepted sockets are non-blocking. Listening
// sockets are non-blocking too, so that an accept never blocks when the
// client went away between readiness and the accept. -1 means "no socket"
// (0 is a valid descriptor here).
#pragma once

#include <cstdint>

#include "shared/stp_transport/stp_transport.h"

// The name look-up behind connectToServer for a host that is no dotted
// quad: true with the IPv4 address (network byte order) in *address. Tests
// replace it; the default asks getaddrinfo for AF_INET.
using stp_resolve_host_fn = bool (*)(const char* host, uint32_t* address);
extern stp_resolve_host_fn stp_resolve_host_hook;
bool stp_resolve_host_default(const char* host, uint32_t* address);

// A connected, non-blocking socket to host:port (a dotted quad, else a
// name looked up), or -1 with the status set (code 1).
int32_t connectToServer(const char* host, uint16_t port, STPStatus* status);
// A listening socket (backlog 5) on port (0: any) of every local address,
// or of 127.0.0.1 only with loopbackOnly; -1 with the status set (code 1).
int32_t getListenSocket(uint16_t port, STPStatus* status, bool loopbackOnly);
// getListenSocket on a port the system chooses, stored in *port.
int32_t getListenSocketAnyPort(uint32_t* port, STPStatus* status, bool loopbackOnly);
// Accepts the waiting client: the new socket (non-blocking), or -1. When
// no client is waiting any more the status stays 0; a failed accept sets
// code 1. With closeListenSocket the listening socket is closed after a
// successful accept.
int32_t acceptClient(int32_t listenSocket, bool closeListenSocket, STPStatus* status);
// Closes a listening socket (no shutdown).
void closeListenSocket(int32_t socket, STPStatus* status);
