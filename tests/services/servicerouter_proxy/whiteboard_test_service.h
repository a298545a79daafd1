// A WhiteBoard state service for the tests: the far end of a socket pair,
// served by a thread, framing every packet and writing every text body by
// hand (never through the code under test). It records the bodies it
// receives and answers RegisterGroup with nothing and
// RequestChangesInGroup with the Changes text it was given (or stays
// silent).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shared/stp_transport/stp_transport.h"

namespace wb_test {

// Little-endian words.
inline void putWord(std::vector<uint8_t>& out, uint32_t w)
{
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
}

// One kind-14 packet from the service (RN 2) to the client (RN 1): the
// eleven header words, the text, a NUL, padding to 4 bytes.
inline std::vector<uint8_t> textPacket(const std::string& text, uint32_t id, uint32_t sequence)
{
    const uint32_t bodyLength = static_cast<uint32_t>(text.size() + 1);
    std::vector<uint8_t> p;
    for (uint32_t w : {44u, bodyLength, 2u, 1u, sequence, 0u, 14u, id, 2u, 0u, 0u}) putWord(p, w);
    p.insert(p.end(), text.begin(), text.end());
    p.push_back(0);
    while (p.size() % 4) p.push_back(0);
    return p;
}

// An empty Changes message, as the service writes it.
inline std::string emptyChanges()
{
    return "Changes bool_info_array:{ _count:0x0 _info:(0x0 )[  ] } "
           "int32_info_array:{ _count:0x0 _info:(0x0 )[  ] } "
           "string_info_array:{ _count:0x0 _info:(0x0 )[  ] } "
           "stringlist_info_array:{ _count:0x0 _info:(0x0 )[  ] } ";
}

// A Changes message carrying one bool.
inline std::string boolChanges(const std::string& group, const std::string& name, uint32_t value)
{
    return "Changes bool_info_array:{ _count:0x1 _info:(0x1 )[ { _group:\"" + group + "\" _name:\"" + name +
           "\" _value:0x" + std::to_string(value) +
           "  } ] } int32_info_array:{ _count:0x0 _info:(0x0 )[  ] } "
           "string_info_array:{ _count:0x0 _info:(0x0 )[  ] } "
           "stringlist_info_array:{ _count:0x0 _info:(0x0 )[  ] } ";
}

class TestWhiteBoardService {
public:
    TestWhiteBoardService()
    {
        int fds[2] = {-1, -1};
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
        (void)fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        peer_ = fds[1];
        transport = new STPTransport(32768);
        transport->bindFD(fds[0], nullptr);
    }
    ~TestWhiteBoardService()
    {
        stop();
        if (transport) transport->release();
        if (peer_ >= 0) ::close(peer_);
    }
    TestWhiteBoardService(const TestWhiteBoardService&) = delete;
    TestWhiteBoardService& operator=(const TestWhiteBoardService&) = delete;

    // Serves in a thread; changes empty: RequestChangesInGroup stays
    // unanswered.
    void start(const std::string& changes)
    {
        changes_ = changes;
        running_ = true;
        thread_ = std::thread([this] { serve(); });
    }
    void stop()
    {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Closes the service's end (the client sees its link go).
    void hangUp()
    {
        stop();
        if (peer_ >= 0) ::close(peer_);
        peer_ = -1;
    }
    // Sends one text message to the client now.
    void send(const std::string& text, uint32_t id = 0xFFFFFFFFu)
    {
        const std::vector<uint8_t> p = textPacket(text, id, ++sequence_);
        size_t off = 0;
        while (off < p.size()) {
            const ssize_t n = ::send(peer_, p.data() + off, p.size() - off, MSG_NOSIGNAL);
            if (n <= 0) return;
            off += static_cast<size_t>(n);
        }
    }
    std::vector<std::string> bodies()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return bodies_;
    }
    // Reads what the client has sent so far without a thread (the
    // transport's output is flushed first).
    std::vector<std::string> drain()
    {
        transport->serviceOnce(0, nullptr);
        while (readOne(0)) {
        }
        return bodies();
    }
    // The kinds and ids of the packets received, in order.
    std::vector<std::pair<uint32_t, uint32_t>> kindsAndIds()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return kindsAndIds_;
    }

    STPTransport* transport = nullptr;

private:
    bool readExact(uint8_t* to, size_t n)
    {
        size_t off = 0;
        while (off < n) {
            const ssize_t got = ::recv(peer_, to + off, n - off, 0);
            if (got <= 0) return false;
            off += static_cast<size_t>(got);
        }
        return true;
    }
    static uint32_t word(const uint8_t* p)
    {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    }
    // One packet when one is ready within the time.
    bool readOne(int timeoutMs)
    {
        pollfd pfd{peer_, POLLIN, 0};
        if (::poll(&pfd, 1, timeoutMs) <= 0) return false;
        uint8_t head[44];
        if (!readExact(head, 8)) return false;
        const uint32_t headerLength = word(head);
        const uint32_t bodyLength = word(head + 4);
        if (headerLength < 44 || headerLength > 128 || bodyLength > (1u << 20)) return false;
        std::vector<uint8_t> rest(((headerLength + bodyLength + 3) & ~3u) - 8);
        if (!readExact(rest.data(), rest.size())) return false;
        const uint32_t kind = word(rest.data() + 16);
        const uint32_t id = word(rest.data() + 20);
        const uint8_t* body = rest.data() + (headerLength - 8);
        size_t n = 0;
        while (n < bodyLength && body[n]) ++n;
        const std::string text(reinterpret_cast<const char*>(body), n);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            bodies_.push_back(text);
            kindsAndIds_.emplace_back(kind, id);
        }
        if (!changes_.empty() && text.rfind("RequestChangesInGroup ", 0) == 0) send(changes_);
        return true;
    }
    void serve()
    {
        while (running_) (void)readOne(20);
    }

    int peer_ = -1;
    uint32_t sequence_ = 0;
    std::string changes_;
    std::atomic<bool> running_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::vector<std::pair<uint32_t, uint32_t>> kindsAndIds_;
};

}  // namespace wb_test
