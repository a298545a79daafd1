// Socket calls and the translation of errno to socket error numbers.
#include "shared/platform/platform_socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

int32_t kvt_socket_error_from_errno(int err)
{
    // Values without a case come back unchanged, so ENOENT (2) is returned as 2 and cannot be told
    // from a socket number by its range alone.
    switch (err) {
        case 0:
            return 0;
        case EINTR:
            return KVT_WSAEINTR;
        // A bad descriptor is reported as not-a-socket, not as KVT_WSAEBADF.
        case EBADF:
            return KVT_WSAENOTSOCK;
        case EACCES:
        case EPERM:
            return KVT_WSAEACCES;
        case EFAULT:
            return KVT_WSAEFAULT;
        case EINVAL:
            return KVT_WSAEINVAL;
        case EMFILE:
        case ENFILE:
            return KVT_WSAEMFILE;
        // EWOULDBLOCK is listed only where it differs from EAGAIN; on Linux they are equal, and a
        // second case label with the same value would not compile.
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
            return KVT_WSAEWOULDBLOCK;
        case EINPROGRESS:
            return KVT_WSAEINPROGRESS;
        case EALREADY:
            return KVT_WSAEALREADY;
        case ENOTSOCK:
            return KVT_WSAENOTSOCK;
        case EDESTADDRREQ:
            return KVT_WSAEDESTADDRREQ;
        case EMSGSIZE:
            return KVT_WSAEMSGSIZE;
        case EPROTOTYPE:
            return KVT_WSAEPROTOTYPE;
        case ENOPROTOOPT:
            return KVT_WSAENOPROTOOPT;
        case EPROTONOSUPPORT:
            return KVT_WSAEPROTONOSUPPORT;
        case EOPNOTSUPP:
            return KVT_WSAEOPNOTSUPP;
        case EAFNOSUPPORT:
            return KVT_WSAEAFNOSUPPORT;
        case EADDRINUSE:
            return KVT_WSAEADDRINUSE;
        case EADDRNOTAVAIL:
            return KVT_WSAEADDRNOTAVAIL;
        case ENETDOWN:
            return KVT_WSAENETDOWN;
        case ENETUNREACH:
            return KVT_WSAENETUNREACH;
        case ENETRESET:
            return KVT_WSAENETRESET;
        case ECONNABORTED:
            return KVT_WSAECONNABORTED;
        case ECONNRESET:
            return KVT_WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM:
            return KVT_WSAENOBUFS;
        case EISCONN:
            return KVT_WSAEISCONN;
        case ENOTCONN:
            return KVT_WSAENOTCONN;
        // Sends use MSG_NOSIGNAL, so a write to a closed connection fails with EPIPE instead of
        // raising a signal; it is reported as shutdown (10058).
        case EPIPE:
            return KVT_WSAESHUTDOWN;
        case ETIMEDOUT:
            return KVT_WSAETIMEDOUT;
        case ECONNREFUSED:
            return KVT_WSAECONNREFUSED;
        case EHOSTDOWN:
            return KVT_WSAEHOSTDOWN;
        case EHOSTUNREACH:
            return KVT_WSAEHOSTUNREACH;
        default:
            return err;
    }
}

// Must be called right after the failing call, before anything else can change errno.
int32_t kvt_socket_last_error()
{
    return kvt_socket_error_from_errno(errno);
}

int32_t kvt_socket_stream()
{
    return socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
}

bool kvt_socket_set_nonblocking(int32_t fd, bool on)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return false;
    const int wanted = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    // No fcntl call is made when the flag already has the wanted state.
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

bool kvt_socket_set_stream_options(int32_t fd)
{
    const int one = 1;
    // Both options are tried even when the first fails; the result is true only when both
    // succeeded.
    const bool reuse = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0;
    const bool nodelay = setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0;
    return reuse && nodelay;
}

int32_t kvt_socket_accept(int32_t listenFd)
{
    int fd;
    do {
        // The accepted socket is non-blocking from the start, unlike the one kvt_socket_stream
        // makes.
        fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

ssize_t kvt_socket_send(int32_t fd, const void* bytes, size_t n, int32_t* error)
{
    ssize_t r;
    do {
        r = send(fd, bytes, n, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    // error may be null; on success it is set to 0, and on failure it is read from errno before
    // anything else can change it.
    if (error) *error = r < 0 ? kvt_socket_last_error() : 0;
    return r;
}

ssize_t kvt_socket_recv(int32_t fd, void* bytes, size_t n, int32_t* error)
{
    ssize_t r;
    do {
        // A result of 0 is the peer closing a stream socket, and *error is 0 then.
        r = recv(fd, bytes, n, 0);
    } while (r < 0 && errno == EINTR);
    if (error) *error = r < 0 ? kvt_socket_last_error() : 0;
    return r;
}
