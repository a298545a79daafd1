// The platform's socket calls: errno translated to the socket error
// numbers of the transport's texts, close-on-exec sockets, sends that
// never raise SIGPIPE.
#include "shared/platform/platform_socket.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace {

TEST(PlatformSocket, ErrnoIsTranslatedToSocketErrorNumbers)
{
    // Each errno maps to one fixed number: EAGAIN and EWOULDBLOCK share 10035, EBADF is reported
    // like ENOTSOCK as 10038, zero stays zero, and an errno without a counterpart, such as EDOM,
    // comes back unchanged.
    struct Case {
        int err;
        int32_t code;
    } cases[] = {
        {0, 0},
        {EAGAIN, 10035},
        {EWOULDBLOCK, 10035},
        {EINPROGRESS, 10036},
        {ENOTSOCK, 10038},
        {EBADF, 10038},
        {EADDRINUSE, 10048},
        {ECONNABORTED, 10053},
        {ECONNRESET, 10054},
        {ENOBUFS, 10055},
        {ENOTCONN, 10057},
        {EPIPE, 10058},
        {ETIMEDOUT, 10060},
        {ECONNREFUSED, 10061},
        {EHOSTUNREACH, 10065},
        {EINVAL, 10022},
        {EDOM, EDOM},  // no counterpart: unchanged
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        EXPECT_EQ(kvt_socket_error_from_errno(c.err), c.code);
    }
    // kvt_socket_last_error applies the same translation to the current errno, so ECONNREFUSED
    // reads back as 10061.
    errno = ECONNREFUSED;
    EXPECT_EQ(kvt_socket_last_error(), 10061);
}

TEST(PlatformSocket, StreamSocketsAreCloseOnExecAndOptionsApply)
{
    const int32_t fd = kvt_socket_stream();
    ASSERT_GE(fd, 0);
    // The stream socket is created close-on-exec but still blocking; blocking mode changes only
    // through kvt_socket_set_nonblocking.
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(kvt_socket_set_stream_options(fd));
    int v = 0;
    socklen_t len = sizeof v;
    // len is reused for the TCP_NODELAY query, which is valid because both options are plain ints.
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &v, &len), 0);
    EXPECT_NE(v, 0);
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
    EXPECT_NE(v, 0);
    ASSERT_TRUE(kvt_socket_set_nonblocking(fd, true));
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(kvt_socket_set_nonblocking(fd, false));
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    // An invalid descriptor makes the call report false instead of changing anything.
    EXPECT_FALSE(kvt_socket_set_nonblocking(-1, true));
    close(fd);
}

TEST(PlatformSocket, SendToAClosedPeerFailsWithoutSignal)
{
    // SIGPIPE back to its default for the call: a send that raised it
    // would end the test binary.
    struct sigaction old = {};
    // The previous disposition is saved so that it can be put back once the send has been tried.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &old);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Closing the peer makes a send on sv[0] fail with EPIPE, which translates to 10058; the test
    // survives only if the send does not raise SIGPIPE.
    close(sv[1]);
    int32_t error = 0;
    EXPECT_LT(kvt_socket_send(sv[0], "x", 1, &error), 0);
    EXPECT_EQ(error, 10058);
    close(sv[0]);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(PlatformSocket, NonBlockingReadsAndAcceptsReportWouldBlock)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    char c = 0;
    int32_t error = 0;
    // The pair is non-blocking and nothing has been sent yet, so the receive fails with the
    // would-block code 10035.
    EXPECT_LT(kvt_socket_recv(sv[0], &c, 1, &error), 0);
    EXPECT_EQ(error, 10035);
    EXPECT_EQ(kvt_socket_send(sv[1], "y", 1, &error), 1);
    // A successful send sets the error out-parameter back to 0, overwriting the 10035 left by the
    // failed receive.
    EXPECT_EQ(error, 0);
    EXPECT_EQ(kvt_socket_recv(sv[0], &c, 1, &error), 1);
    EXPECT_EQ(c, 'y');
    close(sv[0]);
    close(sv[1]);

    const int32_t l = kvt_socket_stream();
    ASSERT_GE(l, 0);
    // The port stays zero, so bind picks any free loopback port for the listener.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(l, 5), 0);
    ASSERT_TRUE(kvt_socket_set_nonblocking(l, true));
    // With no connection pending, the non-blocking accept fails, and its error is read afterwards
    // from errno through kvt_socket_last_error.
    EXPECT_LT(kvt_socket_accept(l), 0);
    EXPECT_EQ(kvt_socket_last_error(), 10035);
    close(l);
}

}  // namespace
