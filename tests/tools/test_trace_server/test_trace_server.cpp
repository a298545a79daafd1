// kvt_test_trace_server: a trace server for tests, in its own process.
//
// It reaches the plug-in's "TraceArchPlugin.STM" service either through the
// test router (which relays the connection's packets) or directly (it
// listens and the plug-in connects to it), negotiates the TracePlugin
// interface with its own tables, and runs one session: Initialize,
// Configure, AppInfoUpdated, then one Decode per block of a raw-data file
// (each Decode's block in a shared-memory segment of its own, "/KVT_<key>",
// made just before the Decode is sent and removed once it is answered),
// answering each DecodeResponse with ShmDone. Keys run on from a random
// start (or --first-key); a name that exists is skipped, never taken over,
// and only names this process made are ever removed. It records one line
// per message it receives. Everything on the wire is built and read here, by
// hand, from the byte layout: little-endian header words, tagged binary
// fields, the negotiation text.
//
// Options: see kUsage below (also printed by --help).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

// What --help prints.
const char* const kUsage =
    "Usage: kvt_test_trace_server [options]\n"
    "A stand-in trace server for the tests of traceplugin_stm's service mode.\n"
    "Options:\n"
    "  --connect-port-file F  connect to the port in F (the router's relay)\n"
    "  --listen-port-file F   listen, write the port to F, accept the plug-in\n"
    "                         (with --connect-port-file: a direct connection, the\n"
    "                         router link only tells the router when this ends)\n"
    "  --record F             the record (default stdout)\n"
    "  --rn N                 this end's resource number (default 500)\n"
    "  --service-rn N         the plug-in's end (default 100)\n"
    "  --arch N               Initialize's architecture (default 48)\n"
    "  --core N               Initialize's core (default 1)\n"
    "  --data F               raw-data blocks: a u32 length, then the bytes\n"
    "  --first-key N          the first segment key to try (default: a random\n"
    "                         one); keys go up by one, skipping names in use\n"
    "  --segment-list F       append the path of each segment (and FIFO) it\n"
    "                         makes to F (emptied at the start) just after it\n"
    "                         makes it, and the same path again just before it\n"
    "                         removes it; each line is written as it happens,\n"
    "                         so a SIGKILL loses none: each path listed once is\n"
    "                         one it still has (a kill may leave one more, made\n"
    "                         and not yet listed, or listed twice and not yet\n"
    "                         removed)\n"
    "  --sink NAME            \"Trace Sink\" (default \"ETB\")\n"
    "  --output-file P        \"STM Output File\" (default stm_output.bin)\n"
    "  --stm-id N             \"STM CoreSight Id\" (default 0x20)\n"
    "  --disabled             \"Enable Trace (Core <core>)\" Off\n"
    "  --separate-streams     \"ETM Separate Streams\" On (the blocks are trace\n"
    "                         data buffers; with a --sink of the trace port)\n"
    "  --traceserv-version N  the item \"traceserv version\" (default none)\n"
    "  --os N                 Initialize's operating system (default none); the\n"
    "                         symbols the plug-in then asks for are answered with\n"
    "                         addresses 0x1000 + 0x10 * i (ends 8 bytes later)\n"
    "  --back-to-back         send every Decode before waiting for answers\n"
    "  --whole                every Decode is a whole trace (its first and last\n"
    "                         chunk)\n"
    "  --until-file F         instead of --rounds (and not with --back-to-back):\n"
    "                         decode the blocks round after round until F\n"
    "                         exists (at least one Decode)\n"
    "  --pause-ms N           wait N ms after each answer before the next Decode\n"
    "  --decode-start-file F  once set up (AppInfoUpdated answered), record \"SET\n"
    "                         UP\" and wait (at most the watchdog) for F to exist\n"
    "                         before the first Decode of the blocks\n"
    "  --bad-range            the first Decode names 16 units past its segment\n"
    "  --bad-decodes N        before the blocks, N Decodes the plug-in cannot\n"
    "                         serve, each awaited: in turn a key with no segment,\n"
    "                         a zero-length segment, a 16-byte segment for a\n"
    "                         64-byte chunk\n"
    "  --fifo-segment         before the blocks, one Decode whose segment name\n"
    "                         is a FIFO (/dev/shm/KVT_<key>, no writer), awaited\n"
    "  --decode-first         one Decode (of the first block) before Initialize,\n"
    "                         awaited\n"
    "  --initialize-behind N  instead of the blocks' Decodes: N Decodes of the\n"
    "                         first block, an Initialize and one more Decode in\n"
    "                         one write; every answer is awaited and the\n"
    "                         Initialize reply recorded where it arrives\n"
    "                         (\"INITIALIZE REPLY result=R\")\n"
    "  --shrink               before the blocks, a segment cut to nothing while\n"
    "                         its Decode waits behind others (see cutWhileQueued)\n"
    "  --end-after-decode HOW right after the first Decode (with --back-to-back,\n"
    "                         the last; after --end-delay-ms N, N ms later),\n"
    "                         end the session and\n"
    "                         the link to the plug-in: close (just close it),\n"
    "                         garbage (text that is no packet), bad-header (a\n"
    "                         body length past any packet) or half-packet (the\n"
    "                         first half of a ShmDone); this side is then shut\n"
    "                         down and the process ends once the other side\n"
    "                         has closed too; the segments are kept (\"KEPT\n"
    "                         SEGMENT /KVT_<key>\")\n"
    "  --chunk N              each block's segment (the block's size, at least\n"
    "                         2 MiB) is decoded in Decodes of N bytes in turn\n"
    "                         (the last one shorter), each naming the block as\n"
    "                         the whole raw area; the segment goes once its\n"
    "                         last Decode is answered\n"
    "  --rounds N             decode the blocks N times over (default 1): the\n"
    "                         first chunk only at the start, the last at the end\n"
    "  --hold-shm-done N      give the output buffers of the first N responses\n"
    "                         back only once the next response has come\n"
    "  --linger               after the session keep the link open until the\n"
    "                         plug-in closes it\n"
    "  --no-start-cookie      continuations carry no start cookie\n"
    "  --start-cookie-file F  every Decode, the first included, carries the text\n"
    "                         of F as its start cookie\n"
    "  --rcvbuf N             the link's receive buffer (SO_RCVBUF) is N bytes\n"
    "  --stop-reading-after N after N DecodeResponses stop reading the link: send\n"
    "                         --flood Decodes of a segment that does not exist\n"
    "                         (default 20000), record \"STOPPED READING\", write the\n"
    "                         file of --stopped-file and wait for the watchdog\n"
    "  --flood N              see --stop-reading-after\n"
    "  --stopped-file F       see --stop-reading-after\n"
    "  --leave-when-stopped   once stopped reading, close the link to the router\n"
    "                         (the router drops the connection); a direct link\n"
    "                         to the plug-in stays open and unread\n"
    "  --start-file F         wait (at most the watchdog) for F to exist before\n"
    "                         Initialize\n"
    "  --extra-items N        Configure holds N more items: in turn a String\n"
    "                         \"User Option <i>\", the one before in capitals, a\n"
    "                         misspelt \"STM Raw Data Packex (Core <i>)\" and\n"
    "                         \"HSST (Core <i>)\"\n"
    "  --add-tasks N          after AppInfoUpdated, N AddTaskInfo in one burst\n"
    "                         (TIDs 0x1000 + i, AID 0, names \"task <i>\"), then an\n"
    "                         AppInfoUpdated whose answer ends the burst: record\n"
    "                         \"ADD TASKS TOOK <us>\" from the first AddTaskInfo\n"
    "  --add-mem-ranges N     the AppInfoUpdated after Configure gives address\n"
    "                         space 3 (virtual) with 1,000 memory ranges; then N\n"
    "                         AddMemoryRanges of one range each to it in one\n"
    "                         burst, then an AppInfoUpdated whose answer ends the\n"
    "                         burst: record \"ADD MEMORY RANGES TOOK <us>\" from\n"
    "                         the first AddMemoryRanges\n"
    "  --time-decodes         record \"DECODE TOOK <us>\" after each DecodeResponse\n"
    "                         awaited (and \"INITIALIZE TOOK <us>\", \"Configure\n"
    "                         TOOK <us>\", \"AppInfoUpdated TOOK <us>\" after those\n"
    "                         replies): the microseconds since its request was\n"
    "                         sent\n"
    "  --watchdog S           end with exit code 99 after S seconds (default 30)\n"
    "  --help                 this text\n"
    "A Decode's segment is removed once answered, the rest at the end (but with\n"
    "--end-after-decode, see there) or when the watchdog fires. Ended by any\n"
    "other signal (SIGKILL, SIGTERM, SIGINT) it leaves every segment it still\n"
    "has: /dev/shm/KVT_<key> of each Decode not yet answered (with --back-to-back\n"
    "one per block, thousands for a long capture). To clean up after that, give\n"
    "--segment-list F and, once it has ended, remove the paths that F lists\n"
    "once: sort F | uniq -u | xargs -r rm -f --\n"
    "Never remove KVT_ names by pattern or by key range: other programs'\n"
    "segments (the plug-in's output buffers, other runs') are named so too.\n";

// The field names this side sends; sorted at start-up, a field's id is its
// position.
std::vector<std::string> dictionary = {
    "init_data",
    "arch",
    "core_num",
    "exec_name",
    "tgt_options_in",
    "num",
    "type",
    "name",
    "default_value",
    "value",
    "num_choices",
    "num_choice_ints",
    "choice_ints",
    "scope",
    "utdl_string_in",
    "app_info",
    "shm_key",
    "packet_offset",
    "num_packets",
    "max_packets",
    "trigger_packet",
    "first_chunk",
    "last_chunk",
    "start_cookie",
    "last_timestamp_set",
    "trace_taskcontext_instrumentation",
    "os",
    "num_address_pairs",
    "start_addresses",
    "end_addresses",
};

// What this side receives (a row's id is its position).
const char* const kReceive[][2] = {
    {"AddTaskInfo", "0x2"},        {"DecodeResponse", "0x12"},        {"NotifyUserOfTraceProblem", "0x2"},
    {"PrintToCommandPane", "0x2"}, {"PrintToCommandPaneOnce", "0x2"},
};
constexpr uint32_t kArrayCount = 22;    // literal id of an array's count
constexpr uint32_t kArrayElement = 23;  // literal id of each element

struct Options {
    std::string connectPortFile, listenPortFile, record, data, sink = "ETB", outputFile = "stm_output.bin";
    std::string stmId = "0x20";
    uint32_t rn = 500, serviceRN = 100, arch = 48, core = 1;
    bool separateStreams = false;
    bool disabled = false, backToBack = false, badRange = false, shrink = false, noStartCookie = false;
    bool fifoSegment = false, decodeFirst = false, whole = false;
    std::string untilFile, decodeStartFile;
    std::string startCookieFile;
    uint32_t pauseMs = 0, endDelayMs = 0;
    uint32_t initializeBehind = 0;
    uint32_t badDecodes = 0;
    std::string endAfterDecode;
    int traceservVersion = -1;
    uint32_t rounds = 1, holdShmDone = 0;
    uint32_t chunk = 0;  // 0: one Decode per block
    bool linger = false;
    int os = -1;
    int watchdog = 30;
    int rcvbuf = 0;
    uint32_t firstKey = 0;  // 0: a random start
    std::string segmentList;
    int stopReadingAfter = -1;
    uint32_t flood = 20000;
    std::string stoppedFile, startFile;
    bool leaveWhenStopped = false;
    bool timeDecodes = false;
    uint32_t extraItems = 0;
    uint32_t addTasks = 0;
    uint32_t addMemRanges = 0;
};

Options opts;
FILE* recordFile = stdout;
int peerLink = -1;
int segmentListFd = -1;  // --segment-list; -1: none
int control = -1;        // the router's trace port when the link to the plug-in is direct
uint32_t sequence = 1;
std::vector<std::string> peerTags;
std::map<std::string, uint32_t> peerMessages;
// The names of the segments (and FIFOs) this process made and has not
// removed yet; the watchdog's handler removes them too. The list changes
// only with SIGALRM held back (WatchdogHeld), so the handler never walks a
// list half changed, nor misses a name just made.
std::vector<std::string> segments;

class WatchdogHeld {
public:
    WatchdogHeld()
    {
        sigset_t alarm;
        sigemptyset(&alarm);
        sigaddset(&alarm, SIGALRM);
        sigprocmask(SIG_BLOCK, &alarm, &before_);
    }
    ~WatchdogHeld() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
    WatchdogHeld(const WatchdogHeld&) = delete;
    WatchdogHeld& operator=(const WatchdogHeld&) = delete;

private:
    sigset_t before_;
};

void record(const std::string& line)
{
    fprintf(recordFile, "%s\n", line.c_str());
    fflush(recordFile);
}

// Appends "/dev/shm<name>" to the --segment-list file in one write, so the
// line is in the file as soon as this returns (a SIGKILL right after loses
// nothing) and a line is never half written. Called once right after the
// name is made and once right before it is removed (see freeSegment); safe
// in a signal handler.
void listSegment(const std::string& name)
{
    if (segmentListFd < 0) return;
    static char folder[] = "/dev/shm";
    static char lineEnd[] = "\n";
    iovec parts[3] = {
        {folder, sizeof folder - 1}, {const_cast<char*>(name.data()), name.size()}, {lineEnd, 1}};
    ssize_t n = writev(segmentListFd, parts, 3);
    (void)n;
}

// Frees a name this process made, listing the removal first: once the name
// is free another run may take it, and a removal listed only after that
// would, should this process be killed between the two, leave the name
// listed once, so that the clean-up of the list would remove the other
// run's segment. Killed between the two, the list names it twice and the
// segment stays (left, never another's removed). Safe in a signal handler.
void freeSegment(const std::string& name)
{
    listSegment(name);
    shm_unlink(name.c_str());
}

void cleanUp()
{
    WatchdogHeld held;
    for (const std::string& n : segments) freeSegment(n);
    segments.clear();
}

// Removes a name this process made; any other name is left alone.
void removeSegment(const std::string& name)
{
    WatchdogHeld held;
    const auto it = std::find(segments.begin(), segments.end(), name);
    if (it == segments.end()) return;
    freeSegment(name);
    segments.erase(it);
}

void onWatchdog(int)
{
    static const char text[] = "test trace server: watchdog expired\n";
    ssize_t n = write(2, text, sizeof(text) - 1);
    (void)n;
    for (const std::string& s : segments) freeSegment(s);
    _exit(99);
}

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

uint32_t fieldId(const char* name)
{
    for (uint32_t i = 0; i < dictionary.size(); ++i)
        if (dictionary[i] == name) return i;
    fprintf(stderr, "test trace server: no field %s\n", name);
    _exit(98);
}

// ---- Writing ----

class Body {
public:
    void align()
    {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    void u32(uint32_t v)
    {
        align();
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void tag(uint32_t id, uint32_t type) { u32((id << 8) | type); }
    void putU1(const char* name, uint8_t v)
    {
        tag(fieldId(name), 0x21);
        bytes.push_back(v);
    }
    void putU4(const char* name, uint32_t v) { putU4Id(fieldId(name), v); }
    void putU4Id(uint32_t id, uint32_t v)
    {
        tag(id, 0x24);
        u32(v);
    }
    void putU8(const char* name, uint64_t v)
    {
        tag(fieldId(name), 0x28);
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void putStr(const char* name, const char* s) { putStrId(fieldId(name), s); }
    void putStrId(uint32_t id, const char* s)
    {
        tag(id, 0x10);
        if (!s) {
            u32(0);
            return;
        }
        u32(static_cast<uint32_t>(strlen(s) + 1));
        bytes.insert(bytes.end(), s, s + strlen(s) + 1);
    }
    size_t begin(uint32_t id, uint32_t type = 0x40)
    {
        tag(id, type);
        u32(0);
        return bytes.size();
    }
    size_t begin(const char* name, uint32_t type = 0x40) { return begin(fieldId(name), type); }
    void end(size_t start)
    {
        align();
        uint32_t n = static_cast<uint32_t>(bytes.size() - start);
        for (int i = 0; i < 4; ++i)
            bytes[start - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    }
    void text(const std::string& t) { bytes.insert(bytes.end(), t.begin(), t.end()); }
    std::vector<uint8_t> bytes;
};

// While set, packets are gathered here and sent later in one write.
std::vector<uint8_t>* batch = nullptr;

void writeAll(const std::vector<uint8_t>& data)
{
    if (batch) {
        batch->insert(batch->end(), data.begin(), data.end());
        return;
    }
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(peerLink, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            record("SEND FAILED");
            return;
        }
        off += static_cast<size_t>(n);
    }
}

uint32_t sendPacket(uint32_t kind, uint32_t messageId, uint32_t flags, Body body)
{
    body.u32(0);
    const uint32_t seq = ++sequence;
    const uint32_t words[11] = {44,      static_cast<uint32_t>(body.bytes.size()),
                                opts.rn, opts.serviceRN,
                                seq,     0,
                                kind,    messageId,
                                flags,   0,
                                0};
    std::vector<uint8_t> packet;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) packet.push_back(static_cast<uint8_t>(w >> (8 * i)));
    packet.insert(packet.end(), body.bytes.begin(), body.bytes.end());
    writeAll(packet);
    return seq;
}

uint32_t sendMessage(const char* name, uint32_t flags, const Body& body)
{
    auto it = peerMessages.find(name);
    if (it == peerMessages.end()) {
        record(std::string("NOT SENT ") + name);
        return 0;
    }
    return sendPacket(15, it->second, flags, body);
}

void sendNegotiate()
{
    char buf[96];
    std::string t = "name:traceserver vstamp:\"1\" flags:0x0 ";
    snprintf(buf, sizeof buf, "tags:(0x%zx )[ ", dictionary.size());
    t += buf;
    for (const std::string& n : dictionary) t += n + " ";
    t += " ] ";
    snprintf(buf, sizeof buf, "msgs:(0x%zx )[ ", sizeof(kReceive) / sizeof(kReceive[0]));
    t += buf;
    for (size_t i = 0; i < sizeof(kReceive) / sizeof(kReceive[0]); ++i) {
        snprintf(buf, sizeof buf, "{ id:0x%zx name:%s flags:%s  } ", i, kReceive[i][0], kReceive[i][1]);
        t += buf;
    }
    t += " ] ";
    Body b;
    b.text(t);
    sendPacket(12, 1, 0x2, b);
}

// Ends the link to the plug-in as --end-after-decode says: the bytes are
// sent, this side is shut down, and the other side's close is awaited.
void breakPeerLink()
{
    std::vector<uint8_t> bytes;
    const std::string& how = opts.endAfterDecode;
    if (how == "bad-header") {
        const uint32_t words[11] = {44,  0x7FFFFFF0u, opts.rn, opts.serviceRN, ++sequence, 0, 15, 0,
                                    0x2, 0,           0};
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    } else if (how == "half-packet") {
        const uint32_t words[14] = {44, 12, opts.rn, opts.serviceRN, ++sequence, 0, 15, 0, 0x2, 0, 0,
                                    0,  0,  0};
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        bytes.resize(28);
    } else if (how == "garbage") {
        const char text[] = "this is not a packet\r\n";
        bytes.assign(text, text + sizeof(text) - 1);
    }
    if (!bytes.empty()) writeAll(bytes);
    // Only this side is closed: the plug-in (or the router) reads up to the
    // end, then closes the link too, which ends this process.
    shutdown(peerLink, SHUT_WR);
    record("ENDED LINK " + how);
    uint8_t chunk[4096];
    while (true) {
        const ssize_t n = recv(peerLink, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    record("PEER CLOSED");
    // Through the router the plug-in may read the Decode only after this
    // process has gone: its segments stay, named in the record, for the test
    // to remove.
    WatchdogHeld held;
    for (const std::string& n : segments) record("KEPT SEGMENT " + n);
    segments.clear();
}

// ---- Reading ----

void readNegotiate(const std::string& text)
{
    size_t p = text.find("tags:");
    if (p != std::string::npos) {
        p = text.find('[', p);
        size_t e = text.find(']', p);
        std::string list = text.substr(p + 1, e - p - 1);
        size_t q = 0;
        while (q < list.size()) {
            while (q < list.size() && list[q] == ' ') ++q;
            size_t r = list.find(' ', q);
            if (r == std::string::npos) r = list.size();
            if (r > q) peerTags.push_back(list.substr(q, r - q));
            q = r;
        }
    }
    p = text.find("msgs:");
    while (p != std::string::npos && (p = text.find('{', p)) != std::string::npos) {
        size_t e = text.find('}', p);
        std::string item = text.substr(p, e - p);
        size_t i = item.find("id:"), n = item.find("name:");
        if (i != std::string::npos && n != std::string::npos) {
            uint32_t id = static_cast<uint32_t>(strtoul(item.c_str() + i + 3, nullptr, 0));
            size_t ne = item.find(' ', n + 5);
            peerMessages[item.substr(n + 5, ne - n - 5)] = id;
        }
        p = e;
    }
    record("NEGOTIATED");
}

// The top-level fields of a body by the plug-in's names: strings unquoted
// (null as "null"), numbers in hexadecimal, structs as "{...}".
std::map<std::string, std::string> fieldsOf(const uint8_t* p, size_t n)
{
    std::map<std::string, std::string> out;
    size_t off = 0;
    while (true) {
        off = (off + 3) & ~size_t(3);
        if (off + 4 > n) break;
        const uint32_t tag = le32(p + off);
        off += 4;
        if (tag == 0) break;
        const int32_t id = static_cast<int32_t>(tag) >> 8;
        const uint32_t type = tag & 0xFF;
        std::string name = id >= 0 && static_cast<size_t>(id) < peerTags.size() ? peerTags[size_t(id)]
                                                                                : "?" + std::to_string(id);
        uint32_t len = type & 0xF;
        if (len == 0) {
            off = (off + 3) & ~size_t(3);
            if (off + 4 > n) break;
            len = le32(p + off);
            off += 4;
        }
        if (len > n - off) break;
        char buf[64];
        std::string value;
        if (type == 0x10) {
            value = len == 0 ? "null" : std::string(reinterpret_cast<const char*>(p + off), len - 1);
        } else if (type == 0x21) {
            snprintf(buf, sizeof buf, "0x%x", p[off]);
            value = buf;
        } else if (type == 0x24) {
            snprintf(buf, sizeof buf, "0x%x", le32(p + off));
            value = buf;
        } else if (type == 0x28) {
            snprintf(buf, sizeof buf, "0x%llx",
                     static_cast<unsigned long long>(uint64_t(le32(p + off)) << 32 | le32(p + off + 4)));
            value = buf;
        } else {
            value = "{...}";
            // A record's members also appear as "<record>.<member>".
            if (type == 0x40)
                for (const auto& [k, v] : fieldsOf(p + off, len)) out[name + "." + k] = v;
        }
        off += len;
        out[name] = value;
    }
    return out;
}

struct Packet {
    uint32_t kind = 0, messageId = 0, flags = 0, replyTo = 0;
    std::vector<uint8_t> body;
};

std::vector<uint8_t> input;

// The next whole packet; false when the peerLink ends.
bool nextPacket(Packet* out)
{
    uint8_t chunk[65536];
    while (true) {
        if (input.size() >= 8) {
            const uint32_t h = le32(&input[0]), b = le32(&input[4]);
            if (h < 32 || h > 128 || h % 4 || b > (1u << 30)) {
                record("BAD HEADER");
                return false;
            }
            const size_t padded = (size_t(h) + b + 3) & ~size_t(3);
            if (input.size() >= padded) {
                out->replyTo = le32(&input[20]);
                out->kind = le32(&input[24]);
                out->messageId = le32(&input[28]);
                out->flags = le32(&input[32]);
                out->body.assign(input.begin() + h, input.begin() + static_cast<std::ptrdiff_t>(h + b));
                input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(padded));
                return true;
            }
        }
        ssize_t n = recv(peerLink, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            record("PEER CLOSED");
            return false;
        }
        input.insert(input.end(), chunk, chunk + n);
    }
}

struct Response {
    bool ok = false;
    std::map<std::string, std::string> fields;
};

// Handles one packet that is neither the awaited reply nor a response;
// returns the DecodeResponse fields when it is one.
Response handleOther(const Packet& p)
{
    Response r;
    if (p.kind == 12 && p.messageId == 1) {
        readNegotiate(std::string(reinterpret_cast<const char*>(p.body.data()),
                                  strnlen(reinterpret_cast<const char*>(p.body.data()), p.body.size())));
        sendNegotiate();
        return r;
    }
    if (p.kind != 15 || p.messageId >= sizeof(kReceive) / sizeof(kReceive[0])) {
        char buf[96];
        snprintf(buf, sizeof buf, "PACKET kind=0x%x id=0x%x flags=0x%x", p.kind, p.messageId, p.flags);
        record(buf);
        return r;
    }
    r.fields = fieldsOf(p.body.data(), p.body.size());
    const std::string name = kReceive[p.messageId][0];
    char buf[64];
    snprintf(buf, sizeof buf, " flags=0x%x", p.flags);
    std::string line = name + buf;
    if (name == "DecodeResponse") {
        r.ok = true;
        for (const char* f : {"shm_key", "num_packets", "stop_reason", "end_cookie", "error_description"})
            line += std::string(" ") + f + "=" + (r.fields.count(f) ? r.fields[f] : "absent");
    } else {
        for (const auto& [k, v] : r.fields) line += " " + k + "=" + v;
    }
    record(line);
    return r;
}

// Sends a request and waits for its reply, handling whatever comes before.
bool request(const char* name, const Body& body, std::map<std::string, std::string>* reply)
{
    const uint32_t seq = sendMessage(name, 0x1, body);
    if (seq == 0) return false;
    Packet p;
    while (nextPacket(&p)) {
        if (p.replyTo == seq) {
            *reply = fieldsOf(p.body.data(), p.body.size());
            return true;
        }
        (void)handleOther(p);
    }
    return false;
}

// Waits for the next DecodeResponse.
bool awaitResponse(Response* out)
{
    Packet p;
    while (nextPacket(&p)) {
        Response r = handleOther(p);
        if (r.ok) {
            *out = r;
            return true;
        }
    }
    return false;
}

// ---- The session ----

void putItem(Body& b, uint32_t type, const char* name, const char* value,
             const std::vector<const char*>& choices = {}, const std::vector<uint32_t>& ints = {})
{
    size_t e = b.begin(kArrayElement);
    b.putU4("type", type);
    b.putStr("name", name);
    b.putStr("default_value", value);
    b.putStr("value", value);
    b.putU4("num_choices", static_cast<uint32_t>(choices.size()));
    b.putU4Id(kArrayCount, static_cast<uint32_t>(choices.size()));
    for (const char* c : choices) b.putStrId(kArrayElement, c);
    b.putU4("num_choice_ints", static_cast<uint32_t>(ints.size()));
    size_t a = b.begin("choice_ints", 0x50);
    b.u32(static_cast<uint32_t>(ints.size()));
    for (uint32_t v : ints) b.u32(v);
    b.end(a);
    b.putU4("scope", 0);
    b.end(e);
}

// --add-mem-ranges: the address space the ranges go to, and one range as an
// array element.
constexpr uint64_t kRangesAid = 3;
constexpr uint32_t kFirstRanges = 1000;

void putMemRange(Body& b, uint64_t addr, const char* file)
{
    size_t e = b.begin(kArrayElement);
    b.putU8("addr", addr);
    b.putU8("size", 0x100);
    b.putU4("flags", 4);
    b.putStr("host_exec_name", file);
    b.end(e);
}

// An application information whose one address space holds kFirstRanges
// ranges. Every array before it is sent, empty: the plug-in takes each
// array's elements from the next array it finds.
void putRangesAppInfo(Body& b)
{
    size_t s = b.begin("app_info");
    b.putU4("num_map_items", 0);
    b.putU4Id(kArrayCount, 0);
    b.putU4("num_tasks", 0);
    b.putU4Id(kArrayCount, 0);
    b.putU4("num_address_spaces", 1);
    b.putU4Id(kArrayCount, 1);
    size_t e = b.begin(kArrayElement);
    size_t id = b.begin("_aid_tcs_id");
    for (uint32_t word : {static_cast<uint32_t>(kRangesAid), 0u, 8u, 0u}) b.u32(word);
    b.end(id);
    b.putU1("is_virtual", 1);
    b.putU4("num_mem_ranges", kFirstRanges);
    b.putU4Id(kArrayCount, kFirstRanges);
    for (uint32_t i = 0; i < kFirstRanges; i++) putMemRange(b, 0x10000ull * i, "app.elf");
    b.end(e);
    b.putU4("trace_taskcontext_instrumentation", 0);
    b.end(s);
}

std::vector<std::vector<uint8_t>> readBlocks(const std::string& path)
{
    std::vector<std::vector<uint8_t>> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t w[4];
    while (fread(w, 1, 4, f) == 4) {
        std::vector<uint8_t> block(le32(w));
        if (!block.empty() && fread(block.data(), 1, block.size(), f) != block.size()) break;
        out.push_back(std::move(block));
    }
    fclose(f);
    return out;
}

// A whole file's text; false when it cannot be read.
bool readText(const std::string& path, std::string* out)
{
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return false;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) out->append(buf, n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

std::string segmentName(uint32_t key)
{
    return "/KVT_" + std::to_string(key);
}

// Keys of this process's segments: consecutive numbers from a random start
// (--first-key for a test that needs to know them), so that runs side by
// side draw from places of their own and no key comes twice in a run. 0, 1
// and all ones are skipped: answers use them for "no output buffer".
uint32_t nextKey()
{
    static uint32_t next = opts.firstKey != 0 ? opts.firstKey : static_cast<uint32_t>(std::random_device{}());
    for (;;) {
        const uint32_t key = next++;
        if (key > 1 && key != 0xFFFFFFFFu) return key;
    }
}

// How many keys in use one make may step over before it gives up.
constexpr int kKeyTries = 4096;

// A raw-trace segment "/KVT_<key>" of size bytes (0x200000 by default)
// holding the block, under the next key whose name is not in use: a name
// that exists (another process's, or one left by an ended run) is skipped,
// never taken over. 0 when none can be made.
uint32_t makeSegment(const std::vector<uint8_t>& block, size_t size = 0x200000)
{
    for (int tries = 0; tries < kKeyTries; ++tries) {
        const uint32_t key = nextKey();
        const std::string name = segmentName(key);
        int fd = -1;
        {
            WatchdogHeld held;
            fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
            if (fd < 0 && errno == EEXIST) continue;
            if (fd < 0) return 0;
            segments.push_back(name);
            listSegment(name);
        }
        if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
            close(fd);
            return 0;
        }
        if (size == 0) {
            close(fd);
            return key;
        }
        void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        if (view == MAP_FAILED) return 0;
        if (!block.empty()) memcpy(view, block.data(), std::min(block.size(), size));
        munmap(view, size);
        return key;
    }
    return 0;
}

// A key that names no segment: its name is made (so it was free) and
// removed again at once. 0 when none is found.
uint32_t missingKey()
{
    for (int tries = 0; tries < kKeyTries; ++tries) {
        const uint32_t key = nextKey();
        const std::string name = segmentName(key);
        WatchdogHeld held;  // the name is gone again before the watchdog can end the process
        const int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return 0;
        listSegment(name);
        close(fd);
        freeSegment(name);
        return key;
    }
    return 0;
}

Body decodeBody(uint32_t key, uint32_t offset, uint32_t count, uint32_t max, bool first, bool last,
                const std::string& cookie)
{
    Body b;
    b.putU4("shm_key", key);
    b.putU4("packet_offset", offset);
    b.putU4("num_packets", count);
    b.putU4("max_packets", max);
    b.putU4("trigger_packet", 0);
    b.putU1("first_chunk", first ? 1 : 0);
    b.putU1("last_chunk", last ? 1 : 0);
    b.putStr("start_cookie", cookie.empty() ? nullptr : cookie.c_str());
    return b;
}

// The output buffer a DecodeResponse names is given back.
void giveBack(const Response& r)
{
    auto it = r.fields.find("shm_key");
    const uint32_t key =
        it == r.fields.end() ? 0 : static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 0));
    // All ones names no output buffer.
    if (key == 0 || key == 1 || key == 0xFFFFFFFFu) return;
    Body b;
    b.putU4("shm_key", key);
    sendMessage("ShmDone", 0x2, b);
}

// Decodes that cannot be served, each awaited.
bool badDecodes()
{
    const uint32_t missing = missingKey();
    const uint32_t empty = makeSegment({}, 0);
    const uint32_t small = makeSegment(std::vector<uint8_t>(16, 0), 16);
    if (missing == 0 || empty == 0 || small == 0) return false;
    for (uint32_t i = 0; i < opts.badDecodes; ++i) {
        const uint32_t key = i % 3 == 0 ? missing : i % 3 == 1 ? empty : small;
        sendMessage("Decode", 0x2, decodeBody(key, 0, 64, 64, i == 0, false, i == 0 ? "" : "{}"));
        Response r;
        if (!awaitResponse(&r)) return false;
        giveBack(r);
    }
    record("BAD DECODES DONE");
    return true;
}

// A segment cut while its Decode waits: 32 Decodes of a whole chunk (the
// first block, repeated), then the Decode of a second segment, all sent in
// one write, so that the plug-in takes all 33 requests before it decodes
// the first. When the first answer arrives, the second segment is cut to
// nothing; the plug-in still has 31 chunks (tens of milliseconds) to decode
// before it comes to the cut one, time enough for this process to be
// scheduled and cut it even on a busy machine.
bool cutWhileQueued(const std::vector<uint8_t>& first)
{
    std::vector<uint8_t> chunk(0x200000);
    for (size_t i = 0; !first.empty() && i < chunk.size(); ++i) chunk[i] = first[i % first.size()];
    const uint32_t whole = makeSegment(chunk);
    const uint32_t cut = makeSegment(chunk);
    if (whole == 0 || cut == 0) return false;
    constexpr uint32_t kQueued = 32;
    std::vector<uint8_t> packets;
    batch = &packets;
    for (uint32_t i = 0; i < kQueued; ++i)
        sendMessage("Decode", 0x2,
                    decodeBody(whole, 0, 0x200000, 0x200000, i == 0, false, i == 0 ? "" : "{}"));
    sendMessage("Decode", 0x2, decodeBody(cut, 0, 0x200000, 0x200000, false, false, "{}"));
    batch = nullptr;
    writeAll(packets);
    for (uint32_t i = 0; i <= kQueued; ++i) {
        Response r;
        if (!awaitResponse(&r)) return false;
        if (i == 0) {
            const int fd = shm_open(segmentName(cut).c_str(), O_RDWR, 0);
            if (fd < 0 || ftruncate(fd, 0) != 0) return false;
            close(fd);
            char buf[64];
            snprintf(buf, sizeof buf, "SEGMENT CUT 0x%x", cut);
            record(buf);
        }
        giveBack(r);
    }
    return true;
}

Body initializeBody()
{
    Body b;
    size_t s = b.begin("init_data");
    b.putU4("core_num", opts.core);
    b.putU4("arch", opts.arch);
    if (opts.os >= 0) b.putU4("os", static_cast<uint32_t>(opts.os));
    b.end(s);
    b.putStr("exec_name", nullptr);
    return b;
}

// A Decode whose segment name is a FIFO that nobody writes: a reader that
// opened it the usual way would wait for a writer for ever.
bool fifoDecode()
{
    uint32_t key = 0;
    for (int tries = 0; key == 0 && tries < kKeyTries; ++tries) {
        const uint32_t candidate = nextKey();
        const std::string name = segmentName(candidate);
        WatchdogHeld held;
        if (mkfifo(("/dev/shm" + name).c_str(), 0600) == 0) {
            segments.push_back(name);
            listSegment(name);
            key = candidate;
        } else if (errno != EEXIST) {
            return false;
        }
    }
    if (key == 0) return false;
    sendMessage("Decode", 0x2, decodeBody(key, 0, 64, 64, true, false, ""));
    Response r;
    if (!awaitResponse(&r)) return false;
    giveBack(r);
    record("FIFO DECODE DONE");
    return true;
}

// Decodes pending when an Initialize replaces the decoder: N Decodes, the
// Initialize and one more Decode go out in one write; then every answer is
// awaited, the Initialize reply recorded where it comes.
bool initializeBehindDecodes(const std::vector<uint8_t>& block)
{
    const uint32_t key = makeSegment(block);
    if (key == 0) return false;
    const uint32_t n = static_cast<uint32_t>(block.size());
    std::vector<uint8_t> packets;
    batch = &packets;
    for (uint32_t i = 0; i < opts.initializeBehind; ++i)
        sendMessage("Decode", 0x2, decodeBody(key, 0, n, n, i == 0, false, i == 0 ? "" : "{}"));
    const uint32_t initSeq = sendMessage("Initialize", 0x1, initializeBody());
    sendMessage("Decode", 0x2, decodeBody(key, 0, n, n, true, true, ""));
    batch = nullptr;
    writeAll(packets);
    uint32_t responses = 0;
    bool replied = false;
    Packet p;
    while (responses < opts.initializeBehind + 1 || !replied) {
        if (!nextPacket(&p)) return false;
        if (p.replyTo == initSeq && initSeq != 0) {
            replied = true;
            std::map<std::string, std::string> f = fieldsOf(p.body.data(), p.body.size());
            record("INITIALIZE REPLY result=" + f["result"]);
            continue;
        }
        Response r = handleOther(p);
        if (r.ok) {
            ++responses;
            giveBack(r);
        }
    }
    return true;
}

// Stops reading the link: Decodes of a segment that does not exist are
// sent (each answered with an error the plug-in must send), the record and
// the --stopped-file say so, and the process waits for its watchdog or a
// signal with the link open and unread.
void stopReading()
{
    const uint32_t missing = missingKey();
    std::vector<uint8_t> packets;
    batch = &packets;
    for (uint32_t i = 0; i < opts.flood; ++i)
        sendMessage("Decode", 0x2, decodeBody(missing, 0, 64, 64, false, false, "{}"));
    batch = nullptr;
    // A plug-in that stops reading too (its answers cannot go out) would
    // block this write for good: half a second without progress ends it.
    size_t off = 0;
    while (off < packets.size()) {
        pollfd pfd{peerLink, POLLOUT, 0};
        if (poll(&pfd, 1, 500) <= 0) {
            record("FLOOD BLOCKED");
            break;
        }
        const ssize_t n =
            send(peerLink, packets.data() + off, packets.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    record("STOPPED READING");
    if (opts.leaveWhenStopped) {
        // A direct link stays open and unread; a relayed one is the router's
        // own, and closing it is how this side leaves.
        int& toRouter = control >= 0 ? control : peerLink;
        close(toRouter);
        toRouter = -1;
        record("LEFT THE ROUTER");
    }
    if (!opts.stoppedFile.empty()) {
        FILE* f = fopen(opts.stoppedFile.c_str(), "w");
        if (f) fclose(f);
    }
    for (;;) pause();
}

// request, with --time-decodes recorded as "<NAME> TOOK <us>" (the
// microseconds since it was sent).
bool timedRequest(const char* name, const Body& body, std::map<std::string, std::string>* reply)
{
    const auto sentAt = std::chrono::steady_clock::now();
    if (!request(name, body, reply)) return false;
    if (opts.timeDecodes) {
        const auto took = std::chrono::steady_clock::now() - sentAt;
        record(std::string(name) + " TOOK " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
    return true;
}

int session()
{
    Packet p;
    // The plug-in's endpoint opens with its negotiation.
    while (peerMessages.empty()) {
        if (!nextPacket(&p)) return 1;
        (void)handleOther(p);
    }
    if (!opts.startFile.empty()) {
        while (access(opts.startFile.c_str(), F_OK) != 0) usleep(2000);
        record("STARTED");
    }
    std::map<std::string, std::string> reply;
    std::vector<std::vector<uint8_t>> blocks = readBlocks(opts.data);
    if (opts.decodeFirst) {
        const uint32_t key = makeSegment(blocks.empty() ? std::vector<uint8_t>() : blocks[0]);
        const uint32_t n = blocks.empty() ? 0 : static_cast<uint32_t>(blocks[0].size());
        sendMessage("Decode", 0x2, decodeBody(key, 0, n, n, true, true, ""));
        Response r;
        if (key == 0 || !awaitResponse(&r)) return 1;
        giveBack(r);
    }
    {
        const auto sentAt = std::chrono::steady_clock::now();
        if (!request("Initialize", initializeBody(), &reply)) return 1;
        if (opts.timeDecodes) {
            const auto took = std::chrono::steady_clock::now() - sentAt;
            record("INITIALIZE TOOK " +
                   std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
        }
        record("Initialize result=" + reply["result"] + " arch_name=" + reply["arch_name"] +
               " num_symbols_to_lookup=" + reply["num_symbols_to_lookup"]);
        if (reply["result"] != "0x1") return 0;
        const auto symbols =
            static_cast<uint32_t>(strtoul(reply["num_symbols_to_lookup"].c_str(), nullptr, 0));
        if (opts.os >= 0 && symbols != 0 && symbols < 4096) {
            // Two counted arrays of u64, each value as two words, high first.
            Body r;
            r.putU4("num_address_pairs", symbols);
            for (const char* name : {"start_addresses", "end_addresses"}) {
                const size_t a = r.begin(name, 0x50);
                r.u32(symbols);
                for (uint32_t i = 0; i < symbols; ++i) {
                    const uint64_t v = 0x1000 + 0x10ULL * i + (name[0] == 'e' ? 8 : 0);
                    r.u32(static_cast<uint32_t>(v >> 32));
                    r.u32(static_cast<uint32_t>(v));
                }
                r.end(a);
            }
            sendMessage("SymbolLookupResult", 0x2, r);
            record("SymbolLookupResult sent");
        }
    }
    {
        Body b;
        size_t s = b.begin("tgt_options_in");
        const bool version = opts.traceservVersion >= 0;
        const uint32_t n = 8 + (opts.disabled ? 1 : 0) + (version ? 1 : 0) + opts.extraItems;
        b.putU4("num", n);
        b.putU4Id(kArrayCount, n);
        putItem(b, 3, "Trace Sink", opts.sink.c_str(), {"Trace Port", "ETB", "ETR"}, {13, 1, 83});
        putItem(b, 0, "HSST", "Off");
        putItem(b, 0, "ETM Separate Streams", opts.separateStreams ? "On" : "Off");
        putItem(b, 0, "STM Separate Plugin", "On");
        putItem(b, 0, "STM Output Enabled", "On");
        putItem(b, 1, "STM Output File", opts.outputFile.c_str());
        putItem(b, 2, "STM CoreSight Id", opts.stmId.c_str());
        putItem(b, 0, "STM Raw Data Packet", "Off");
        const std::string enable = "Enable Trace (Core " + std::to_string(opts.core) + ")";
        if (opts.disabled) putItem(b, 0, enable.c_str(), "Off");
        const std::string v = std::to_string(opts.traceservVersion);
        if (version) putItem(b, 2, "traceserv version", v.c_str());
        for (uint32_t i = 0; i < opts.extraItems; i++) {
            const std::string core = " (Core " + std::to_string(i) + ")";
            const char* const forms[] = {"User Option ", "USER OPTION ", "STM Raw Data Packex", "HSST"};
            const std::string name = forms[i % 4] + (i % 4 == 0   ? std::to_string(i)
                                                     : i % 4 == 1 ? std::to_string(i - 1)
                                                                  : core);
            putItem(b, 1, name.c_str(), "value");
        }
        b.end(s);
        if (!timedRequest("Configure", b, &reply)) return 1;
        record("Configure result=" + reply["result"] + " info_string=" + reply["info_string"] +
               " raw_packet_size=" + reply["raw_packet_size"]);
        record("Configure plugin_info needs_task_list=" + reply["plugin_info.needs_task_list"] +
               " can_decode_in_parallel=" + reply["plugin_info.can_decode_in_parallel"] +
               " has_tids=" + reply["plugin_info.has_tids"]);
    }
    {
        Body b;
        if (opts.addMemRanges > 0) {
            putRangesAppInfo(b);
        } else {
            size_t s = b.begin("app_info");
            b.putU4("trace_taskcontext_instrumentation", 0);
            b.end(s);
        }
        if (!timedRequest("AppInfoUpdated", b, &reply)) return 1;
        record("AppInfoUpdated have_plugin_info=" + reply["have_plugin_info"]);
    }
    if (opts.addMemRanges > 0) {
        const auto sentAt = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < opts.addMemRanges; i++) {
            Body m;
            m.putU8("aid", kRangesAid);
            m.putU4("num", 1);
            m.putU4Id(kArrayCount, 1);
            putMemRange(m, 0x80000000ull + 0x100ull * i, "lib.so");
            sendMessage("AddMemoryRanges", 0x2, m);
        }
        Body b;
        size_t s = b.begin("app_info");
        b.putU4("trace_taskcontext_instrumentation", 0);
        b.end(s);
        if (!request("AppInfoUpdated", b, &reply)) return 1;
        const auto took = std::chrono::steady_clock::now() - sentAt;
        record("ADD MEMORY RANGES TOOK " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
    if (opts.addTasks > 0) {
        const auto sentAt = std::chrono::steady_clock::now();
        for (uint32_t i = 0; i < opts.addTasks; i++) {
            Body t;
            size_t s = t.begin("task_info");
            for (const auto& [field, id, type] :
                 {std::tuple("_tid_tcs_id", 0x1000 + i, 9u), std::tuple("_aid_tcs_id", 0u, 8u)}) {
                size_t f = t.begin(field);
                t.u32(id);
                t.u32(0);
                t.u32(type);
                t.u32(0);
                t.end(f);
            }
            t.putU4("lifeCycle", 0);
            t.putU4("deadInLifeCycle", 0);
            t.putStr("name", ("task " + std::to_string(i)).c_str());
            t.end(s);
            sendMessage("AddTaskInfo", 0x2, t);
        }
        Body b;
        size_t s = b.begin("app_info");
        b.putU4("trace_taskcontext_instrumentation", 0);
        b.end(s);
        if (!request("AppInfoUpdated", b, &reply)) return 1;
        const auto took = std::chrono::steady_clock::now() - sentAt;
        record("ADD TASKS TOOK " +
               std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
    }
    if (opts.badDecodes > 0 && !badDecodes()) return 1;
    if (opts.fifoSegment && !fifoDecode()) return 1;
    if (opts.initializeBehind > 0) {
        if (!initializeBehindDecodes(blocks.empty() ? std::vector<uint8_t>() : blocks[0])) return 1;
        record("SESSION DONE");
        return 0;
    }
    if (opts.shrink && !cutWhileQueued(blocks.empty() ? std::vector<uint8_t>() : blocks[0])) return 1;
    // The raw segments of the Decodes sent and not answered yet, oldest
    // first: the plug-in answers them in turn, and once a Decode is answered
    // its bytes have been read, so its segment goes. In turn, one segment is
    // there at a time; back to back, one per Decode not answered yet. With
    // --chunk a segment's Decodes but its last have an empty name here: the
    // segment goes with the answer to its last.
    std::deque<std::string> unanswered;
    std::string cookie;
    std::string givenCookie;
    if (!opts.startCookieFile.empty() && !readText(opts.startCookieFile, &givenCookie)) {
        record("NO START COOKIE: " + opts.startCookieFile + ": " + strerror(errno));
        return 1;
    }
    std::vector<uint32_t> held;  // output buffers not given back yet (--hold-shm-done)
    uint32_t answered = 0;
    auto shmDone = [](uint32_t key) {
        Body b;
        b.putU4("shm_key", key);
        sendMessage("ShmDone", 0x2, b);
        record("ShmDone sent");
    };
    auto answer = [&](const Response& r) {
        if (!unanswered.empty()) {
            if (!unanswered.front().empty()) removeSegment(unanswered.front());
            unanswered.pop_front();
        }
        auto it = r.fields.find("shm_key");
        const uint32_t key =
            it == r.fields.end() ? 0 : static_cast<uint32_t>(strtoul(it->second.c_str(), nullptr, 0));
        // All ones names no output buffer.
        if (key != 0 && key != 1 && key != 0xFFFFFFFFu) {
            if (answered < opts.holdShmDone)
                held.push_back(key);
            else
                shmDone(key);
        }
        if (answered++ >= opts.holdShmDone) {
            for (uint32_t k : held) shmDone(k);
            held.clear();
        }
        auto c = r.fields.find("end_cookie");
        cookie = c == r.fields.end() || c->second == "null" ? "{}" : c->second;
    };
    if (!opts.decodeStartFile.empty()) {
        record("SET UP");
        while (access(opts.decodeStartFile.c_str(), F_OK) != 0) usleep(2000);
    }
    const bool untilFile = !opts.untilFile.empty() && !opts.backToBack;
    const size_t decodes = untilFile ? SIZE_MAX : blocks.size() * opts.rounds;
    size_t sent = 0;  // Decodes sent (more than decodes with --chunk)
    for (size_t d = 0; d < decodes; ++d) {
        if (untilFile && d > 0 && access(opts.untilFile.c_str(), F_OK) == 0) break;
        if (opts.stopReadingAfter >= 0 && d == static_cast<size_t>(opts.stopReadingAfter)) {
            stopReading();
            return 0;
        }
        const size_t i = d % blocks.size();
        const uint32_t n = static_cast<uint32_t>(blocks[i].size());
        const uint32_t key =
            makeSegment(blocks[i], opts.chunk > 0 ? std::max<size_t>(n, 0x200000) : 0x200000);
        if (key == 0) {
            record(std::string("NO SEGMENT: ") + strerror(errno));
            return 1;
        }
        // The Decodes of this segment: the whole block, or its chunks.
        const uint32_t pieces = opts.chunk > 0 && n > 0 ? (n - 1) / opts.chunk + 1 : 1;
        for (uint32_t k = 0; k < pieces; ++k) {
            const uint32_t offset = opts.chunk > 0 ? k * opts.chunk : 0;
            const uint32_t count = opts.chunk > 0 ? std::min(opts.chunk, n - offset) : n;
            const bool lastPiece = k + 1 == pieces;
            unanswered.push_back(lastPiece ? segmentName(key) : std::string());
            const auto sentAt = std::chrono::steady_clock::now();
            const bool bad = opts.badRange && d == 0 && k == 0;
            const bool first = (d == 0 && k == 0) || opts.whole;
            const bool last = (d + 1 == decodes && lastPiece) || opts.whole;
            const std::string startCookie = !givenCookie.empty()          ? givenCookie
                                            : first || opts.noStartCookie ? ""
                                                                          : (opts.backToBack ? "{}" : cookie);
            sendMessage("Decode", 0x2,
                        decodeBody(key, bad ? n : offset, bad ? n : count, bad ? n + 16 : n, first, last,
                                   startCookie));
            ++sent;
            if (!opts.endAfterDecode.empty() && (!opts.backToBack || (d + 1 == decodes && lastPiece))) {
                if (opts.endDelayMs > 0) usleep(opts.endDelayMs * 1000);
                breakPeerLink();
                return 0;
            }
            if (opts.backToBack) continue;
            Response r;
            if (!awaitResponse(&r)) return 1;
            if (opts.timeDecodes) {
                const auto took = std::chrono::steady_clock::now() - sentAt;
                record("DECODE TOOK " +
                       std::to_string(std::chrono::duration_cast<std::chrono::microseconds>(took).count()));
            }
            answer(r);
            if (opts.pauseMs > 0) usleep(opts.pauseMs * 1000);
        }
    }
    if (opts.backToBack) {
        for (size_t i = 0; i < sent; ++i) {
            Response r;
            if (!awaitResponse(&r)) return 1;
            answer(r);
        }
    }
    record("SESSION DONE");
    if (opts.linger) {
        Packet p;
        while (nextPacket(&p)) (void)handleOther(p);
    }
    return 0;
}

// Waits for the port file: on a loaded machine the router may take seconds
// to write it; the watchdog ends a wait for one that never does.
int readPort(const std::string& path)
{
    for (;;) {
        FILE* f = fopen(path.c_str(), "r");
        int port = 0;
        if (f) {
            if (fscanf(f, "%d", &port) != 1) port = 0;
            fclose(f);
        }
        if (port != 0) return port;
        usleep(10000);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        auto number = [&]() { return static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 0)); };
        if (a == "--connect-port-file")
            opts.connectPortFile = value();
        else if (a == "--listen-port-file")
            opts.listenPortFile = value();
        else if (a == "--record")
            opts.record = value();
        else if (a == "--rn")
            opts.rn = number();
        else if (a == "--service-rn")
            opts.serviceRN = number();
        else if (a == "--arch")
            opts.arch = number();
        else if (a == "--core")
            opts.core = number();
        else if (a == "--data")
            opts.data = value();
        else if (a == "--first-key")
            opts.firstKey = number();
        else if (a == "--segment-list")
            opts.segmentList = value();
        else if (a == "--sink")
            opts.sink = value();
        else if (a == "--output-file")
            opts.outputFile = value();
        else if (a == "--stm-id")
            opts.stmId = value();
        else if (a == "--disabled")
            opts.disabled = true;
        else if (a == "--separate-streams")
            opts.separateStreams = true;
        else if (a == "--traceserv-version")
            opts.traceservVersion = static_cast<int>(number());
        else if (a == "--os")
            opts.os = static_cast<int>(number());
        else if (a == "--back-to-back")
            opts.backToBack = true;
        else if (a == "--whole")
            opts.whole = true;
        else if (a == "--until-file")
            opts.untilFile = value();
        else if (a == "--decode-start-file")
            opts.decodeStartFile = value();
        else if (a == "--pause-ms")
            opts.pauseMs = number();
        else if (a == "--end-delay-ms")
            opts.endDelayMs = number();
        else if (a == "--bad-range")
            opts.badRange = true;
        else if (a == "--bad-decodes")
            opts.badDecodes = number();
        else if (a == "--shrink")
            opts.shrink = true;
        else if (a == "--fifo-segment")
            opts.fifoSegment = true;
        else if (a == "--decode-first")
            opts.decodeFirst = true;
        else if (a == "--initialize-behind")
            opts.initializeBehind = number();
        else if (a == "--end-after-decode")
            opts.endAfterDecode = value();
        else if (a == "--chunk")
            opts.chunk = number();
        else if (a == "--rounds")
            opts.rounds = number();
        else if (a == "--hold-shm-done")
            opts.holdShmDone = number();
        else if (a == "--linger")
            opts.linger = true;
        else if (a == "--no-start-cookie")
            opts.noStartCookie = true;
        else if (a == "--start-cookie-file")
            opts.startCookieFile = value();
        else if (a == "--watchdog")
            opts.watchdog = atoi(value().c_str());
        else if (a == "--rcvbuf")
            opts.rcvbuf = atoi(value().c_str());
        else if (a == "--stop-reading-after")
            opts.stopReadingAfter = atoi(value().c_str());
        else if (a == "--flood")
            opts.flood = number();
        else if (a == "--stopped-file")
            opts.stoppedFile = value();
        else if (a == "--leave-when-stopped")
            opts.leaveWhenStopped = true;
        else if (a == "--start-file")
            opts.startFile = value();
        else if (a == "--time-decodes")
            opts.timeDecodes = true;
        else if (a == "--extra-items")
            opts.extraItems = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 0));
        else if (a == "--add-tasks")
            opts.addTasks = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 0));
        else if (a == "--add-mem-ranges")
            opts.addMemRanges = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 0));
        else {
            fprintf(stderr, "test trace server: unknown option %s (--help lists the options)\n", a.c_str());
            return 2;
        }
    }
    // (The fields of AddTaskInfo only when it is sent: the negotiation stays
    // as it was otherwise.)
    if (opts.addTasks > 0)
        dictionary.insert(dictionary.end(),
                          {"task_info", "_tid_tcs_id", "_aid_tcs_id", "lifeCycle", "deadInLifeCycle"});
    if (opts.addMemRanges > 0)
        for (const char* field :
             {"_aid_tcs_id", "aid", "mem_ranges", "num_map_items", "num_tasks", "num_address_spaces",
              "is_virtual", "num_mem_ranges", "addr", "size", "flags", "host_exec_name"})
            if (std::find(dictionary.begin(), dictionary.end(), field) == dictionary.end())
                dictionary.push_back(field);
    std::sort(dictionary.begin(), dictionary.end());
    signal(SIGALRM, onWatchdog);
    signal(SIGPIPE, SIG_IGN);
    alarm(static_cast<unsigned>(opts.watchdog));
    if (!opts.record.empty()) {
        recordFile = fopen(opts.record.c_str(), "w");
        if (!recordFile) return 2;
    }
    if (!opts.segmentList.empty()) {
        segmentListFd =
            open(opts.segmentList.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        if (segmentListFd < 0) {
            fprintf(stderr, "test trace server: cannot open %s: %s\n", opts.segmentList.c_str(),
                    strerror(errno));
            return 2;
        }
    }
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The router's trace port: the relay, or (direct) only the sign that
    // this trace server is there and, once closed, gone.
    auto connectRouter = [&]() -> int {
        const int port = readPort(opts.connectPortFile);
        if (port == 0) return -1;
        sockaddr_in to = addr;
        to.sin_port = htons(static_cast<uint16_t>(port));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (opts.rcvbuf > 0 && opts.listenPortFile.empty())
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &opts.rcvbuf, sizeof opts.rcvbuf);
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    };
    if (!opts.listenPortFile.empty()) {
        int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // An accepted socket takes the listener's receive buffer.
        if (opts.rcvbuf > 0) setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &opts.rcvbuf, sizeof opts.rcvbuf);
        socklen_t len = sizeof addr;
        if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return 2;
        const std::string tmp = opts.listenPortFile + ".part";
        FILE* f = fopen(tmp.c_str(), "w");
        if (!f) return 2;
        fprintf(f, "%d\n", ntohs(addr.sin_port));
        fclose(f);
        rename(tmp.c_str(), opts.listenPortFile.c_str());
        addr.sin_port = 0;
        if (!opts.connectPortFile.empty() && (control = connectRouter()) < 0) return 2;
        peerLink = accept(listener, nullptr, nullptr);
        close(listener);
    } else {
        peerLink = connectRouter();
    }
    if (peerLink < 0) return 2;
    setsockopt(peerLink, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    record("CONNECTED");
    const int rc = session();
    shutdown(peerLink, SHUT_RDWR);
    close(peerLink);
    cleanUp();
    if (control >= 0) close(control);
    return rc;
}
