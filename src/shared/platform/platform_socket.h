// The socket calls of the message transport on Linux, with the error
// numbers its texts are keyed by.
//
// The transport's status texts and messages name socket errors by the
// Windows Sockets numbers (10035 would block, 10054 reset, 10061 refused,
// ...). Here errno is translated to those numbers in this one place, so
// every caller prints the same codes. Every socket made here is
// close-on-exec, and sends never raise SIGPIPE.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Socket error numbers used by the transport's texts.
enum KvtSocketError : int32_t {
    KVT_WSAEINTR = 10004,
    KVT_WSAEBADF = 10009,
    KVT_WSAEACCES = 10013,
    KVT_WSAEFAULT = 10014,
    KVT_WSAEINVAL = 10022,
    KVT_WSAEMFILE = 10024,
    KVT_WSAEWOULDBLOCK = 10035,
    KVT_WSAEINPROGRESS = 10036,
    KVT_WSAEALREADY = 10037,
    KVT_WSAENOTSOCK = 10038,
    KVT_WSAEDESTADDRREQ = 10039,
    KVT_WSAEMSGSIZE = 10040,
    KVT_WSAEPROTOTYPE = 10041,
    KVT_WSAENOPROTOOPT = 10042,
    KVT_WSAEPROTONOSUPPORT = 10043,
    KVT_WSAEOPNOTSUPP = 10045,
    KVT_WSAEAFNOSUPPORT = 10047,
    KVT_WSAEADDRINUSE = 10048,
    KVT_WSAEADDRNOTAVAIL = 10049,
    KVT_WSAENETDOWN = 10050,
    KVT_WSAENETUNREACH = 10051,
    KVT_WSAENETRESET = 10052,
    KVT_WSAECONNABORTED = 10053,
    KVT_WSAECONNRESET = 10054,
    KVT_WSAENOBUFS = 10055,
    KVT_WSAEISCONN = 10056,
    KVT_WSAENOTCONN = 10057,
    KVT_WSAESHUTDOWN = 10058,
    KVT_WSAETIMEDOUT = 10060,
    KVT_WSAECONNREFUSED = 10061,
    KVT_WSAEHOSTDOWN = 10064,
    KVT_WSAEHOSTUNREACH = 10065,
    KVT_WSANOTINITIALISED = 10093,
};

// The socket error number for an errno value (EAGAIN -> 10035, ECONNRESET
// -> 10054, EPIPE -> 10058, ...); an errno without a counterpart is
// returned unchanged. 0 stays 0.
int32_t kvt_socket_error_from_errno(int err);
// The socket error number of the calling thread's errno.
int32_t kvt_socket_last_error();

// An IPv4 stream socket, close-on-exec and still blocking; -1 (errno set)
// on failure.
int32_t kvt_socket_stream();
// Switches O_NONBLOCK on or off; false (errno set) on failure.
bool kvt_socket_set_nonblocking(int32_t fd, bool on);
// SO_REUSEADDR (Linux semantics: a port in TIME_WAIT may be bound again)
// and TCP_NODELAY switched on; false when either fails.
bool kvt_socket_set_stream_options(int32_t fd);
// accept4 with SOCK_CLOEXEC | SOCK_NONBLOCK, without the peer's address,
// repeated after EINTR; -1 (errno set) on failure, EAGAIN when no client
// is waiting.
int32_t kvt_socket_accept(int32_t listenFd);
// send with MSG_NOSIGNAL, repeated after EINTR. A negative result gives
// the socket error number through *error.
ssize_t kvt_socket_send(int32_t fd, const void* bytes, size_t n, int32_t* error);
// recv, repeated after EINTR. A negative result gives the socket error
// number through *error.
ssize_t kvt_socket_recv(int32_t fd, void* bytes, size_t n, int32_t* error);
