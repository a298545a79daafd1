// kvt_test_router: a service router for tests, in its own process.
//
// It listens on 127.0.0.1 (a port of the system's choice, written to the
// port file), accepts one plug-in, answers its interface negotiation with
// its own tables, gives it a plug-in id, records every message the plug-in
// sends (one line each), answers RegisterServiceList with one reserved
// resource number per name and a RequestServiceConnection with "not found".
// Everything on the wire is built and read here, by hand, from the byte
// layout: little-endian header words, tagged binary fields, text bodies for
// the control messages.
//
// Options: see kUsage below (also printed by --help).
// GetConnectedPluginInfo, NumPersistentServices and GetEnvironmentVariable
// are always answered (by default: no plug-ins, 0 and 0, null).
// It ends with 0 when the plug-in closes the routerLink or it closed it itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

// What --help prints.
const char* const kUsage =
    "Usage: kvt_test_router [options]\n"
    "A stand-in service router for the tests of traceplugin_stm.\n"
    "Options:\n"
    "  --port-file F      where the port goes (written whole, then renamed)\n"
    "  --record F         the record of received messages (default stdout)\n"
    "  --plugin-id N      the id given to the plug-in (default 5)\n"
    "  --no-plugin-id     negotiate, but never send PluginId\n"
    "  --silent           accept and read, but never answer anything\n"
    "  --close-on-negotiate  close the routerLink when the plug-in's negotiation arrives\n"
    "  --close-after NAME close the routerLink once message NAME has arrived\n"
    "  --stop-reading-after NAME  read nothing more from the routerLink once\n"
    "                     message NAME has arrived (and been answered); the\n"
    "                     link stays open\n"
    "  --break-after NAME once message NAME has arrived (and been answered),\n"
    "                     break the routerLink the way --break-with says\n"
    "  --break-with HOW   garbage: text that is no packet; bad-header: a header\n"
    "                     whose body length is past any packet; half-packet:\n"
    "                     the first half of a PluginId event, then close\n"
    "                     (default garbage); after the first two the link stays\n"
    "                     open until the plug-in closes it\n"
    "  --shutdown-after NAME  send ShutdownNowEvent once message NAME has arrived\n"
    "  --start-logging-after NAME  send StartLogging (whole messages) once\n"
    "                     message NAME has arrived\n"
    "  --start-logging-count N  send it N times (default 1); with N above 1,\n"
    "                     send ShutdownNowEvent once the plug-in's forwarded\n"
    "                     log has shown the last N - 1 of them received (the\n"
    "                     first is received before its log forwards)\n"
    "  --watchdog S       end with exit code 99 after S seconds (default 30)\n"
    "  --link-rcvbuf N    the routerLink's receive buffer (SO_RCVBUF) is N bytes\n"
    "                     from its first segment on\n"
    "  --link-mss N       the routerLink's segments carry at most N bytes\n"
    "                     (TCP_MAXSEG), which keeps the plug-in's send buffer\n"
    "                     small\n"
    "  --pause-link-after N  once the first trace server's N-th packet has been\n"
    "                     relayed to the plug-in, read nothing from the\n"
    "                     routerLink (its packets are still relayed) until that\n"
    "                     trace server's link ends; then send the drop, wait\n"
    "                     until the plug-in has read all it was sent and is\n"
    "                     idle (asleep, no CPU time for 20 ms), and record\n"
    "                     \"LINK RESUMED buffered=B\": the bytes the plug-in had\n"
    "                     written by then that this side had not yet taken as\n"
    "                     packets\n"
    "  --trace-port-file F  also listen for one trace server (its port goes to\n"
    "                     F); once the plug-in has announced its service and the\n"
    "                     trace server is connected, ask the plug-in for a\n"
    "                     connection (trace server plug-in id 9, its RN 500) and\n"
    "                     relay the packets of that connection both ways\n"
    "                     (\"RELAY TO TRACE SERVER rn=N ... bytes=B\" names the\n"
    "                     trace server and the packet's padded size);\n"
    "                     repeatable: the n-th trace server (from 0) has plug-in\n"
    "                     id 9 + n and RN 500 + n\n"
    "  --direct-port-file F  ask for a direct connection instead: the trace\n"
    "                     server's own listening port is read from F (the trace\n"
    "                     server still connects to the trace port, so that the\n"
    "                     router hears when it ends); the n-th one given is the\n"
    "                     n-th trace server's\n"
    "  --refuse           ask on behalf of plug-in id all ones (to be refused)\n"
    "  --request-rn N     the connection request names N as the trace server's\n"
    "                     RN (default 500; its packets are relayed only at 500)\n"
    "  --repeat-request N send the connection request a second time, for the\n"
    "                     same pair: at once (N = 0) or just before relaying the\n"
    "                     N-th packet of the trace server to the plug-in\n"
    "  --idle-connections N  once the plug-in has announced its service, and\n"
    "                     before any trace server's connection, announce N\n"
    "                     connections (in one write) of a plug-in that never\n"
    "                     answers (plug-in id 0x700, its RNs 100000 on): the\n"
    "                     packets the plug-in sends them are thrown away, so\n"
    "                     they stay in negotiation; they are dropped (in one\n"
    "                     write) once every trace server's link has ended\n"
    "  --accept-requests  answer RequestServiceConnection with found and\n"
    "                     accepted (local RN 600, service RN 700) and play the\n"
    "                     service's end of the negotiation\n"
    "  --on-trace-end drop|close|shutdown  when the trace server's link ends:\n"
    "                     ConnectionDroppedEvent (default), close the routerLink,\n"
    "                     or ShutdownNowEvent\n"
    "  --whiteboard       answer RequestServiceConnection(\"WhiteBoard\") with found\n"
    "                     and accepted (local RN 600, service RN 700) and play the\n"
    "                     WhiteBoard state service on it: text bodies (kind 14),\n"
    "                     every message recorded as \"WB <text>\", RegisterGroup\n"
    "                     answered with nothing, RequestChangesInGroup with a\n"
    "                     Changes message holding the --wb-switch values of that\n"
    "                     group\n"
    "  --wb-switch NAME=V  a bool of the group \"XSwitch\" for that Changes\n"
    "                     (repeatable; V is 0 or 1)\n"
    "  --wb-silent        never answer RequestChangesInGroup\n"
    "  --shared-object LIB  answer RequestServiceConnection with found, in the\n"
    "                     shared library LIB\n"
    "  --plugin-info P,NAME,PID,ID  one entry of the GetConnectedPluginInfo\n"
    "                     reply (P: persistent 0 or 1; NAME \"-\" for none);\n"
    "                     repeatable, in order\n"
    "  --persistent-count P,T  the NumPersistentServices reply\n"
    "  --env NAME=VALUE   a GetEnvironmentVariable reply (repeatable; other\n"
    "                     names get null)\n"
    "  --location-port N  answer RequestLocation with 127.0.0.1 and port N\n"
    "  --help             this text\n";

// ---- The router's own tables ----

// Field names of the protocol, sorted by byte value: a field's id is its
// position.
const char* const kDictionary[] = {
    "_exec",
    "_onSameHostAsCaller",
    "_persistent",
    "_pid",
    "_pluginID",
    "accept",
    "args",
    "argv",
    "client_cookie",
    "client_start",
    "cookie",
    "count",
    "data",
    "debug_format",
    "debugger",
    "debugger_opts",
    "direct_connect",
    "direct_connect_addr",
    "direct_connect_port",
    "do_debug",
    "envs",
    "error_message",
    "error_msg",
    "errors",
    "found",
    "history_buf_size",
    "history_dir",
    "host",
    "hostname",
    "is_shared_object",
    "localRN",
    "local_only",
    "log_full_message",
    "message",
    "my_plugin_id",
    "name",
    "name_list",
    "name_value_pairs",
    "no_reuse",
    "num_persistent",
    "num_total",
    "persistent",
    "pluginID",
    "plugin_id",
    "plugin_info",
    "plugin_name",
    "plugin_pid",
    "port",
    "providingPluginID",
    "reason",
    "remoteRN",
    "requesting_plugin_id",
    "requesting_plugin_pid",
    "rn",
    "rn_list",
    "serviceName",
    "serviceRN",
    "service_name",
    "shared_object_name",
    "shutdown_message",
    "startup_if_not_running",
    "success",
    "trace",
    "trace_filename",
    "value",
    "variable",
    "wasAccepted",
    "wasFound",
    "working_dir",
};

// One row of a message table: the name and the flags word that sendNegotiate writes into the
// negotiation text as "flags:0x…", unchanged.
struct Row {
    const char* name;
    uint32_t flags;
};

// What the router receives from a plug-in; a row's id is its position.
const Row kReceive[] = {
    {"ConnectionAcceptedEvent", 0x2},
    {"DebugPlugin", 0x2},
    {"DropServiceConnection", 0x2},
    {"DumpPluginLog", 0x12},
    {"GetConnectedPluginInfo", 0x1},
    {"GetEnvironmentVariable", 0x11},
    {"LogMessageEvent", 0x2},
    {"NumPersistentServices", 0x1},
    {"PersistentService", 0x2},
    {"RegisterServiceList", 0x2},
    {"ReleaseRN", 0x2},
    {"RequestLocation", 0x2},
    {"RequestPluginConnect", 0x2},
    {"RequestPluginIdForService", 0x2},
    {"RequestPluginLaunch", 0x2},
    {"RequestServiceConnection", 0x2},
    {"RequestServiceRouterDisconnect", 0x2},
    {"RequestValueOfNameOnPlugin", 0x2},
    {"ReserveRNBlock", 0x2},
    {"SetEnvironmentVariable", 0x2},
    {"SetWorkingDir", 0x2},
    {"ShutdownNow", 0x2},
    {"StartPluginEvent", 0x2},
    {"ValueOfNameOnPluginResponseEvent", 0x2},
};

// What the router sends (the names a plug-in receives): kept as the list of
// what this router may send, though no code reads it.
[[maybe_unused]] const char* const kSend[] = {
    "ConnectionDroppedEvent",
    "ConnectionReplyEvent",
    "ConnectionRequestedEvent",
    "ForwardedRequestValueOfNameOnPlugin",
    "LocationEvent",
    "PluginConnectedEvent",
    "PluginId",
    "PluginIdForServiceReplyEvent",
    "RNBlockReservedEvent",
    "RequestLogDump",
    "ShutdownNowEvent",
    "StartLogging",
    "StartPlugin",
    "ValueOfNameOnPluginEvent",
};

// Every packet the router sends on its own behalf has source RN kRouterRN and destination
// kPluginRN, unless a caller of appendPacket or sendPacket passes other RNs (the service's 700/600
// pair does).
constexpr uint32_t kRouterRN = 1;
constexpr uint32_t kPluginRN = 2;
constexpr uint32_t kClientRN = 500;            // the (first) trace server's end of its connection
constexpr uint32_t kClientPluginId = 9;        // the (first) trace server's plug-in id
constexpr uint32_t kRequestedLocalRN = 600;    // the plug-in's end of a connection it asked for
constexpr uint32_t kRequestedServiceRN = 700;  // the service's end, played by the router
constexpr uint32_t kIdlePluginId = 0x700;      // the plug-in of --idle-connections
constexpr uint32_t kIdleRN = 100000;           // the first of its RNs

// A linear search of kDictionary, so the id is the name's position, the same id the router
// announces in sendNegotiate. A name not in the table ends the process with exit code 98, so a
// misspelt field name in any put call shows up as that code. Lines already recorded are kept,
// because record flushes each one.
uint32_t fieldId(const char* name)
{
    for (uint32_t i = 0; i < sizeof(kDictionary) / sizeof(kDictionary[0]); ++i)
        if (!strcmp(kDictionary[i], name)) return i;
    fprintf(stderr, "test router: no field %s\n", name);
    _exit(98);
}

// ---- Options and state ----

struct Options {
    // Empty means the port is printed on stdout instead.
    std::string portFile;
    // Empty means the record goes to stdout.
    std::string record;
    uint32_t pluginId = 5;
    bool sendPluginId = true;
    bool silent = false;
    bool closeOnNegotiate = false;
    // Set by --close-after-negotiate: the link is closed once the negotiation and the PluginId
    // event have been sent.
    bool closeAfterNegotiate = false;
    std::string closeAfter;
    std::string stopReadingAfter;
    std::string breakAfter;
    std::string breakWith = "garbage";
    // -1 never matches, because relayedToPlugin counts from 1. 0 sends the repeat at once in
    // requestConnectionWhenReady. Any N from 1 on sends it from the relay callback, just before
    // the N-th packet.
    int repeatRequest = -1;
    std::string shutdownAfter;
    std::string startLoggingAfter;
    // Only with a value above 1 does handlePacket count the StartLogging lines in the forwarded
    // log and send ShutdownNowEvent.
    uint32_t startLoggingCount = 1;
    // Passed to alarm(). A value of 0 sets no alarm at all.
    int watchdog = 30;
    // 0 leaves the system defaults for the receive buffer and the segment size alone.
    int linkRcvbuf = 0;
    int linkMss = 0;
    // 0 never pauses, because TraceServer::relayed is pre-incremented and so is 1 for the first
    // packet.
    int pauseLinkAfter = 0;
    // One TraceServer for each file, in order. The n-th file's trace server gets RN kClientRN + n
    // and plug-in id kClientPluginId + n.
    std::vector<std::string> tracePortFiles;
    // Paired with tracePortFiles by index. Entries past the number of trace port files are never
    // used.
    std::vector<std::string> directPortFiles;
    bool refuse = false;
    // Only the first trace server's request uses this value (see sendConnectionRequest). Relaying
    // still goes by the trace server's own rn.
    uint32_t requestRN = kClientRN;
    // "close" and "shutdown" are matched exactly. Any other value takes the drop path in
    // traceServerEnded.
    std::string onTraceEnd = "drop";
    bool acceptRequests = false;
    uint32_t idleConnections = 0;
    bool whiteboard = false;
    // The value is parsed with atoi. A switch given without "=" gets 1.
    std::vector<std::pair<std::string, uint32_t>> wbSwitches;
    bool wbSilent = false;
    std::string sharedObject;
    struct PluginInfo {
        uint8_t persistent;
        std::string exec;  // "-": none
        uint32_t pid;
        uint32_t id;
    };
    std::vector<PluginInfo> pluginInfo;
    uint32_t numPersistent = 0;
    uint32_t numTotal = 0;
    std::map<std::string, std::string> env;
    // 0 leaves RequestLocation unanswered, because no other branch of answer matches that name.
    int locationPort = 0;
};

Options opts;
FILE* recordFile = stdout;
int routerLink = -1;
// Pre-incremented for every packet sent, so the first packet carries 2. Replies take the next
// number too.
uint32_t sequence = 1;
// Position is the plug-in's field id. decodeFields names the plug-in's fields through this list,
// and fieldIdOfPeer searches it.
std::vector<std::string> peerTags;             // the plug-in's dictionary, by its ids
// Filled by readNegotiate. Until then, sendEvent and sendIdleConnectionEvents send nothing and
// record "NOT SENT".
std::map<std::string, uint32_t> peerMessages;  // the plug-in's receive ids by name
bool negotiated = false;
// RNs handed out by RegisterServiceList start here and only grow; none is reused.
uint32_t nextRN = 100;
// Zero means no RegisterServiceList with a name has been answered yet. requestConnectionWhenReady
// sends no connection request and no idle connection until it is set.
uint32_t serviceRN = 0;  // the first RN given out: the plug-in's service
// One trace server's port, link and connection: the n-th (from 0) has
// plug-in id kClientPluginId + n and RN kClientRN + n.
struct TraceServer {
    std::string directPortFile;  // empty: relayed
    // Closed and set to -1 after its first accept, so each trace server takes exactly one
    // connection.
    int listener = -1;
    // -1 both before the accept and after the link has ended. relay drops packets while it is -1.
    int link = -1;
    // Set once and never reset, so each trace server's connection is requested once; the only
    // exception is the --repeat-request copy.
    bool connectionRequested = false;
    uint32_t rn = kClientRN;
    uint32_t pluginId = kClientPluginId;
    int relayed = 0;          // its packets relayed to the plug-in so far
    // serve rebuilds a Reader for every chunk, so the Reader's leftover bytes and its padding
    // count are kept here between chunks.
    std::vector<uint8_t> in;  // bytes of the link not yet cut into packets
    size_t padLeft = 0;
};
// Its front element is the first trace server, the only one --pause-link-after watches and the
// only one whose end resumes the link.
std::vector<TraceServer> traceServers;
// One count over all trace servers together. The relay callback compares it with --repeat-request.
int relayedToPlugin = 0;     // packets of the trace servers relayed so far
// Once set, the routerLink stays out of the poll set for the rest of the run; nothing clears it.
bool stopReading = false;    // --stop-reading-after has come
// Set from the relay callback and cleared only at the end of traceServerEnded for the first trace
// server.
bool linkPaused = false;     // --pause-link-after has come, its trace server not ended yet
bool idleAnnounced = false;  // the --idle-connections have been announced
bool idleDropped = false;    // and dropped

// Each line is flushed at once, so whoever reads the record sees lines as they happen. The lines
// also survive the _exit calls elsewhere, which skip stdio flushing.
void record(const std::string& line)
{
    fprintf(recordFile, "%s\n", line.c_str());
    fflush(recordFile);
}

// Runs as the SIGALRM handler. It uses only write and _exit, which may be called from a signal
// handler, and no stdio. sizeof - 1 leaves out the terminating NUL.
void onWatchdog(int)
{
    static const char text[] = "test router: watchdog expired\n";
    ssize_t n = write(2, text, sizeof(text) - 1);
    (void)n;
    _exit(99);
}

// ---- Writing packets ----

class Body {
public:
    // Pads with zero bytes up to the next multiple of 4, counted from the start of the body.
    void align()
    {
        while (bytes.size() % 4) bytes.push_back(0);
    }
    // Every word is aligned before it is written. A one-byte value from putU1 therefore leaves the
    // body unaligned, and the next tag or length word pads it back.
    void u32(uint32_t v)
    {
        align();
        // Least significant byte first, the order le32 reads.
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // The field id goes in the upper 24 bits and the type in the low byte; for example id 5 with
    // type 0x24 gives the word 0x524. The low nibble of the type is the value's length as
    // decodeFields reads it: 1 for 0x21, 4 for 0x24, 8 for 0x28. Types ending in 0 (0x10, 0x40,
    // 0x50) have an explicit length word instead.
    void tag(uint32_t id, uint32_t type) { u32((id << 8) | type); }
    void putU1(const char* name, uint8_t v)
    {
        // Type 0x21: a tag, then one value byte with no padding after it.
        tag(fieldId(name), 0x21);
        bytes.push_back(v);
    }
    void putU4(const char* name, uint32_t v) { putU4Id(fieldId(name), v); }
    void putU4Id(uint32_t id, uint32_t v)
    {
        // Type 0x24: a tag, then one word.
        tag(id, 0x24);
        u32(v);
    }
    // Type 0x28: the high word comes first, then the low word, the same order decodeFields joins
    // them in.
    void putU8(const char* name, uint64_t v)
    {
        tag(fieldId(name), 0x28);
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void putStr(const char* name, const char* s) { putStrId(fieldId(name), s); }
    // A null string is written as length 0, which decodeFields shows as null. Otherwise the length
    // includes the terminating NUL: "abc" gives length 4 and the bytes a, b, c, 0, and the next
    // tag pads the body to 4.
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
    // A struct field: tag, length placeholder; end() fills it in.
    size_t begin(const char* name, uint32_t type = 0x40) { return beginId(fieldId(name), type); }
    // Returns the offset just past the zero length placeholder. The caller hands that offset to
    // end() after writing the struct's fields.
    size_t beginId(uint32_t id, uint32_t type = 0x40)
    {
        tag(id, type);
        u32(0);
        return bytes.size();
    }
    // Writes into the 4 bytes before start the number of bytes written since then. For example,
    // one putU4 inside the struct gives 8 (tag and value). Nested structs must be ended inner
    // first, and trailing padding added later is not counted.
    void end(size_t start)
    {
        uint32_t n = static_cast<uint32_t>(bytes.size() - start);
        for (int i = 0; i < 4; ++i)
            bytes[start - 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(n >> (8 * i));
    }
    // Raw bytes with no tag, no length and no NUL, for the text bodies of negotiations and
    // WhiteBoard messages.
    void text(const std::string& t) { bytes.insert(bytes.end(), t.begin(), t.end()); }
    std::vector<uint8_t> bytes;
};

// Repeats partial sends until all bytes are out, and retries on EINTR. MSG_NOSIGNAL makes a closed
// peer return an error rather than raise SIGPIPE. On any other failure it records "RELAY FAILED"
// and drops the rest, and the caller is not told.
void writeAllTo(int fd, const uint8_t* data, size_t size)
{
    size_t off = 0;
    while (off < size) {
        ssize_t n = send(fd, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            record("RELAY FAILED");
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// The same loop on the routerLink, recording "SEND FAILED" instead. Callers such as sendEvent go
// on to record "SENT" regardless.
void writeAll(const std::vector<uint8_t>& data)
{
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = send(routerLink, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) {
            if (n < 0 && errno == EINTR) continue;
            record("SEND FAILED");
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// Appends one packet to out.
void appendPacket(std::vector<uint8_t>& out, uint32_t kind, uint32_t messageId, uint32_t flags, Body body,
                  uint32_t src = kRouterRN, uint32_t dst = kPluginRN)
{
    // The body is a by-value copy, so this trailing word does not change the caller's Body. The
    // word is aligned, which leaves every packet a multiple of 4 bytes long: an empty Body gives a
    // 4-byte body and a 48-byte packet.
    body.u32(0);  // every body ends with a zero word
    // Words 0 to 10: header length 44, body length, source, destination, sequence, 0 (a reply's
    // replyTo), kind, message id, flags, and two zero words. handlePacket reads the words back by
    // the same positions.
    const uint32_t words[11] = {
        44, static_cast<uint32_t>(body.bytes.size()), src, dst, ++sequence, 0, kind, messageId, flags, 0, 0};
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    out.insert(out.end(), body.bytes.begin(), body.bytes.end());
}

// One packet, one writeAll.
void sendPacket(uint32_t kind, uint32_t messageId, uint32_t flags, Body body, uint32_t src = kRouterRN,
                uint32_t dst = kPluginRN)
{
    std::vector<uint8_t> packet;
    appendPacket(packet, kind, messageId, flags, std::move(body), src, dst);
    writeAll(packet);
}

// A router message to the plug-in, stamped with the plug-in's id for it.
void sendEvent(const char* name, const Body& body)
{
    auto it = peerMessages.find(name);
    if (it == peerMessages.end()) {
        record(std::string("NOT SENT ") + name + " (unknown to the plug-in)");
        return;
    }
    sendPacket(15, it->second, 0x2, body);
    record(std::string("SENT ") + name);
}

// The header words of the request being answered.
uint32_t requestWords[11] = {};

// The reply to the request being answered: kind and id all ones, its
// sequence number as replyTo, its transaction and depth.
void sendReply(Body body, const char* name)
{
    body.u32(0);
    const uint32_t words[11] = {44,
                                static_cast<uint32_t>(body.bytes.size()),
                                kRouterRN,
                                kPluginRN,
                                ++sequence,
                                requestWords[4],
                                0xFFFFFFFFu,
                                0xFFFFFFFFu,
                                0,
                                requestWords[9],
                                requestWords[10]};
    std::vector<uint8_t> packet;
    for (uint32_t w : words)
        for (int i = 0; i < 4; ++i) packet.push_back(static_cast<uint8_t>(w >> (8 * i)));
    packet.insert(packet.end(), body.bytes.begin(), body.bytes.end());
    writeAll(packet);
    record(std::string("REPLIED ") + name);
}

void sendNegotiate()
{
    char buf[64];
    // The negotiation text is the router's name, a "tags:(0xN )[ … ]" list of kDictionary, and a
    // "msgs:(0xN )[ … ]" list of kReceive rows. N is the array length in hex, and an entry's
    // position is its id. The plug-in's messages to the router therefore carry indexes into
    // kReceive, which handlePacket uses.
    std::string t = "name:router vstamp:\"1\" flags:0x0 ";
    snprintf(buf, sizeof buf, "tags:(0x%zx )[ ", sizeof(kDictionary) / sizeof(kDictionary[0]));
    t += buf;
    for (const char* n : kDictionary) t += std::string(n) + " ";
    t += " ] ";
    snprintf(buf, sizeof buf, "msgs:(0x%zx )[ ", sizeof(kReceive) / sizeof(kReceive[0]));
    t += buf;
    for (size_t i = 0; i < sizeof(kReceive) / sizeof(kReceive[0]); ++i) {
        snprintf(buf, sizeof buf, "{ id:0x%zx name:", i);
        t += buf;
        snprintf(buf, sizeof buf, " flags:0x%x  } ", kReceive[i].flags);
        t += std::string(kReceive[i].name) + buf;
    }
    t += " ] ";
    Body b;
    b.text(t);
    // Kind 12 with id 1 is the pair handlePacket and whiteBoardPacket take as a negotiation.
    sendPacket(12, 1, 0x2, b);
}

// ---- Reading packets ----

uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The receive ids by name of a negotiation text's message list.
std::map<std::string, uint32_t> messageIds(const std::string& text)
{
    std::map<std::string, uint32_t> out;
    size_t p = text.find("msgs:");
    while (p != std::string::npos && (p = text.find("{", p)) != std::string::npos) {
        size_t e = text.find('}', p);
        if (e == std::string::npos) break;
        std::string item = text.substr(p, e - p);
        size_t i = item.find("id:"), n = item.find("name:");
        if (i != std::string::npos && n != std::string::npos) {
            uint32_t id = static_cast<uint32_t>(strtoul(item.c_str() + i + 3, nullptr, 0));
            size_t ne = item.find(' ', n + 5);
            out[item.substr(n + 5, ne - n - 5)] = id;
        }
        p = e;
    }
    return out;
}

// Reads the plug-in's negotiation text: its dictionary and its receive ids.
void readNegotiate(const std::string& text)
{
    peerTags.clear();
    peerMessages.clear();
    size_t p = text.find("tags:");
    if (p != std::string::npos) {
        // The tag list is everything between the first '[' after "tags:" and the next ']'.
        // Blank-separated names are pushed in order, so a name's position is the plug-in's id for
        // it.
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
    peerMessages = messageIds(text);
    size_t nm = text.find("name:");
    // The first "name:" in the text, up to its next blank. An empty name is recorded when there is
    // none.
    std::string name = nm == std::string::npos ? "" : text.substr(nm + 5, text.find(' ', nm) - nm - 5);
    char buf[96];
    snprintf(buf, sizeof buf, " tags=%zu msgs=%zu", peerTags.size(), peerMessages.size());
    record("CTL_MID_NEGOTIATE name=" + name + buf);
}

// The plug-in's id of a field name, or -1.
int32_t fieldIdOfPeer(const char* name)
{
    for (size_t i = 0; i < peerTags.size(); ++i)
        if (peerTags[i] == name) return static_cast<int32_t>(i);
    return -1;
}

// The fields of a binary scope, "name:value" each, by the plug-in's ids;
// inside a list struct the literal ids 22 (count) and 23 (element).
std::string decodeFields(const uint8_t* p, size_t n, bool list, std::map<std::string, std::string>* top)
{
    std::string out;
    size_t off = 0;
    auto padTo4 = [&]() { off = (off + 3) & ~size_t(3); };
    while (true) {
        padTo4();
        if (off + 4 > n) break;
        uint32_t tag = le32(p + off);
        off += 4;
        if (tag == 0) break;
        // Signed, so a tag whose top bit is set gives a negative id. Such an id is shown as
        // "?<id>".
        int32_t id = static_cast<int32_t>(tag) >> 8;
        uint32_t type = tag & 0xFF;
        std::string name;
        // Inside a list, ids 22 and 23 are the count and the elements, shown as "#" and "*".
        // answer counts the "*:" to size the RN list, and GetConnectedPluginInfo's reply is built
        // with the same ids.
        if (list && (id == 22 || id == 23))
            name = id == 22 ? "#" : "*";
        else if (id >= 0 && static_cast<size_t>(id) < peerTags.size())
            name = peerTags[static_cast<size_t>(id)];
        else
            name = "?" + std::to_string(id);
        std::string value;
        char buf[64];
        uint32_t len = type & 0xF;
        if (len == 0) {
            padTo4();
            if (off + 4 > n) break;
            len = le32(p + off);
            off += 4;
        }
        if (len > n - off) {
            out += name + ":<cut>";
            break;
        }
        switch (type) {
            case 0x10:
                // Length 0 is how putStrId writes a null string.
                if (len == 0) {
                    value = "null";
                } else {
                    // One record line per message: line feeds are shown as \n.
                    value = "\"";
                    // k + 1 < len leaves out the terminating NUL that the length includes.
                    for (uint32_t k = 0; k + 1 < len; ++k) {
                        const char ch = static_cast<char>(p[off + k]);
                        value += ch == '\n' ? std::string("\\n") : std::string(1, ch);
                    }
                    value += "\"";
                }
                break;
            case 0x21:
                snprintf(buf, sizeof buf, "0x%x", p[off]);
                value = buf;
                break;
            case 0x24:
                snprintf(buf, sizeof buf, "0x%x", le32(p + off));
                value = buf;
                break;
            case 0x28:
                snprintf(buf, sizeof buf, "0x%llx",
                         static_cast<unsigned long long>(uint64_t(le32(p + off)) << 32 | le32(p + off + 4)));
                value = buf;
                break;
            case 0x40: {
                // A struct is taken as a list when its first field is the plug-in's "count". When
                // the plug-in has no such tag, fieldIdOfPeer gives -1, which a real first tag
                // could only match by having its top bits set.
                bool isList =
                    len >= 8 && (static_cast<int32_t>(le32(p + off)) >> 8) == fieldIdOfPeer("count");
                value = "{" + decodeFields(p + off, len, isList, nullptr) + "}";
                break;
            }
            case 0x50: {
                value = "[";
                // The first word is the element count. Elements that would run past len are not
                // read.
                uint32_t count = len >= 4 ? le32(p + off) : 0;
                for (uint32_t i = 0; i < count && 4 + 4 * size_t(i) + 4 <= len; ++i) {
                    snprintf(buf, sizeof buf, "%s0x%x", i ? " " : "", le32(p + off + 4 + 4 * size_t(i)));
                    value += buf;
                }
                value += "]";
                break;
            }
            default:
                snprintf(buf, sizeof buf, "<type 0x%x>", type);
                value = buf;
        }
        // Skips the value. The padTo4 at the top of the loop then realigns to the next tag.
        off += len;
        if (!out.empty()) out += " ";
        out += name + ":" + value;
        if (top) (*top)[name] = value;
    }
    return out;
}

// ---- Answers ----

std::string unquote(const std::string& v)
{
    return v.size() >= 2 && v.front() == '"' ? v.substr(1, v.size() - 2) : v;
}

// Picks the answer by message name, and the order of the branches decides it for
// RequestServiceConnection: --shared-object first, then --accept-requests or --whiteboard, then
// "not found". A name that matches no branch gets no answer. fields holds the top-level decoded
// values, where operator[] on a missing field yields "" and a client_cookie of 0. listText is read
// only for RegisterServiceList.
void answer(const std::string& name, std::map<std::string, std::string>& fields, const std::string& listText)
{
    if (name == "RegisterServiceList") {
        // One resource number per announced name.
        size_t count = 0;
        // Counts every "*:" in the whole decoded text, so two announced names give two RNs.
        for (size_t q = listText.find("*:"); q != std::string::npos; q = listText.find("*:", q + 2)) ++count;
        Body b;
        // rn_list is a struct holding a count field, then a 0x50 array whose first word repeats
        // the count and whose other words are the RNs. The array is ended before the struct that
        // holds it.
        size_t s = b.begin("rn_list");
        b.putU4("count", static_cast<uint32_t>(count));
        size_t a = b.begin("data", 0x50);
        b.u32(static_cast<uint32_t>(count));
        for (size_t i = 0; i < count; ++i) {
            // serviceRN is the first RN ever handed out and is never changed after that. For
            // example, a first list of two names gets 100 and 101 and sets serviceRN to 100; a
            // later single name gets 102.
            if (serviceRN == 0) serviceRN = nextRN;
            b.u32(nextRN++);
        }
        b.end(a);
        b.end(s);
        sendEvent("RNBlockReservedEvent", b);
    } else if (name == "RequestServiceConnection" && !opts.sharedObject.empty()) {
        // Found, in a shared library of the plug-in's own process.
        Body b;
        b.putStr("serviceName", unquote(fields["serviceName"]).c_str());
        b.putU4("localRN", 0);
        b.putU1("wasFound", 1);
        b.putU1("is_shared_object", 1);
        b.putU1("wasAccepted", 0);
        b.putU4("serviceRN", 0);
        b.putU4("plugin_id", 0xFFFFFFFFu);
        b.putU4("plugin_pid", 0);
        b.putStr("shared_object_name", opts.sharedObject.c_str());
        // The cookie was decoded as "0x…" text, and strtoul with base 0 reads it back as a number,
        // so the plug-in gets its own value.
        b.putU4("client_cookie", static_cast<uint32_t>(strtoul(fields["client_cookie"].c_str(), nullptr, 0)));
        b.putStr("error_msg", nullptr);
        sendEvent("ConnectionReplyEvent", b);
    } else if (name == "GetConnectedPluginInfo") {
        Body b;
        // A "count" field by name comes first, then the count again under id 22, then one id-23
        // struct per --plugin-info entry in the order given. This is the list layout decodeFields
        // recognises.
        const size_t s = b.begin("plugin_info");
        b.putU4("count", static_cast<uint32_t>(opts.pluginInfo.size()));
        b.putU4Id(22, static_cast<uint32_t>(opts.pluginInfo.size()));
        for (const Options::PluginInfo& p : opts.pluginInfo) {
            const size_t e = b.beginId(23);
            b.putU1("_persistent", p.persistent);
            // The option's "-" stands for no executable name and is sent as a null string.
            b.putStr("_exec", p.exec == "-" ? nullptr : p.exec.c_str());
            b.putU4("_pid", p.pid);
            b.putU4("_pluginID", p.id);
            b.putU1("_onSameHostAsCaller", 1);
            b.end(e);
        }
        b.end(s);
        sendReply(b, "GetConnectedPluginInfo");
    } else if (name == "NumPersistentServices") {
        Body b;
        b.putU4("num_persistent", opts.numPersistent);
        b.putU4("num_total", opts.numTotal);
        sendReply(b, "NumPersistentServices");
    } else if (name == "GetEnvironmentVariable") {
        // Only names given with --env have a value; any other name gets a null string.
        auto it = opts.env.find(unquote(fields["variable"]));
        Body b;
        b.putStr("value", it == opts.env.end() ? nullptr : it->second.c_str());
        sendReply(b, "GetEnvironmentVariable");
    } else if (name == "RequestLocation" && opts.locationPort != 0) {
        Body b;
        b.putStr("hostname", "127.0.0.1");
        b.putU4("port", static_cast<uint32_t>(opts.locationPort));
        sendEvent("LocationEvent", b);
    } else if (name == "RequestServiceConnection" &&
               (opts.acceptRequests || (opts.whiteboard && unquote(fields["serviceName"]) == "WhiteBoard"))) {
        // Found and accepted; the router itself answers as the service.
        Body b;
        b.putStr("serviceName", unquote(fields["serviceName"]).c_str());
        b.putU4("localRN", kRequestedLocalRN);
        b.putU1("wasFound", 1);
        b.putU1("is_shared_object", 0);
        b.putU1("wasAccepted", 1);
        b.putU4("serviceRN", kRequestedServiceRN);
        b.putU4("plugin_id", 12);
        b.putU4("plugin_pid", 1234);
        b.putStr("shared_object_name", nullptr);
        b.putU4("client_cookie", static_cast<uint32_t>(strtoul(fields["client_cookie"].c_str(), nullptr, 0)));
        b.putStr("error_msg", nullptr);
        sendEvent("ConnectionReplyEvent", b);
    } else if (name == "RequestServiceConnection") {
        Body b;
        b.putStr("serviceName", unquote(fields["serviceName"]).c_str());
        b.putU4("localRN", 0);
        b.putU1("wasFound", 0);
        b.putU1("is_shared_object", 0);
        b.putU1("wasAccepted", 0);
        b.putU4("serviceRN", 0);
        b.putU4("plugin_id", 0xFFFFFFFFu);
        b.putU4("plugin_pid", 0);
        b.putStr("shared_object_name", nullptr);
        b.putU4("client_cookie", static_cast<uint32_t>(strtoul(fields["client_cookie"].c_str(), nullptr, 0)));
        b.putStr("error_msg", "not found");
        sendEvent("ConnectionReplyEvent", b);
    }
}

// Passes one whole packet on (its padding written as zeros).
void relay(int fd, const uint8_t* pkt, uint32_t headerLength, uint32_t bodyLength)
{
    if (fd < 0) return;
    const size_t whole = size_t(headerLength) + bodyLength;
    const uint8_t zeros[4] = {};
    writeAllTo(fd, pkt, whole);
    writeAllTo(fd, zeros, ((whole + 3) & ~size_t(3)) - whole);
}

// Tries up to 500 times, 10 ms apart (about 5 seconds), until the file holds a nonzero integer,
// and gives 0 after that. The whole event loop waits meanwhile.
int readPortFile(const std::string& path)
{
    for (int i = 0; i < 500; ++i) {
        FILE* f = fopen(path.c_str(), "r");
        int port = 0;
        if (f) {
            if (fscanf(f, "%d", &port) != 1) port = 0;
            fclose(f);
        }
        if (port != 0) return port;
        usleep(10000);
    }
    return 0;
}

// The request for the trace server's connection (one pair: the plug-in's
// service RN and the trace server's RN 500).
void sendConnectionRequest(const TraceServer& t)
{
    const bool direct = !t.directPortFile.empty();
    Body b;
    b.putU4("requesting_plugin_id", opts.refuse ? 0xFFFFFFFFu : t.pluginId);
    b.putU4("requesting_plugin_pid", 4242);
    b.putU4("serviceRN", serviceRN);
    // The first trace server's request may name another RN (--request-rn).
    b.putU4("remoteRN", t.rn == kClientRN ? opts.requestRN : t.rn);
    b.putU1("direct_connect", direct ? 1 : 0);
    b.putU4("direct_connect_port", direct ? static_cast<uint32_t>(readPortFile(t.directPortFile)) : 0);
    b.putStr("direct_connect_addr", direct ? "127.0.0.1" : nullptr);
    sendEvent("ConnectionRequestedEvent", b);
}

// The router's event of that name for each --idle-connections connection,
// in one write: ConnectionRequestedEvent or ConnectionDroppedEvent.
void sendIdleConnectionEvents(const char* name)
{
    auto it = peerMessages.find(name);
    if (it == peerMessages.end()) {
        record(std::string("NOT SENT ") + name + " (unknown to the plug-in)");
        return;
    }
    const bool request = !strcmp(name, "ConnectionRequestedEvent");
    std::vector<uint8_t> packets;
    for (uint32_t i = 0; i < opts.idleConnections; ++i) {
        Body b;
        if (request) {
            b.putU4("requesting_plugin_id", kIdlePluginId);
            b.putU4("requesting_plugin_pid", 4343);
        }
        b.putU4("serviceRN", serviceRN);
        b.putU4("remoteRN", kIdleRN + i);
        if (request) {
            b.putU1("direct_connect", 0);
            b.putU4("direct_connect_port", 0);
            b.putStr("direct_connect_addr", nullptr);
        }
        appendPacket(packets, 15, it->second, 0x2, b);
    }
    writeAll(packets);
    record(std::string("SENT ") + name + " x" + std::to_string(opts.idleConnections) + " (idle connections)");
}

// Asks the plug-in to serve each trace server once both are there, the
// idle connections first.
void requestConnectionWhenReady()
{
    if (opts.idleConnections > 0 && !idleAnnounced && serviceRN != 0) {
        idleAnnounced = true;
        sendIdleConnectionEvents("ConnectionRequestedEvent");
    }
    for (TraceServer& t : traceServers) {
        if (t.connectionRequested || serviceRN == 0 || t.link < 0) continue;
        t.connectionRequested = true;
        sendConnectionRequest(t);
        if (opts.repeatRequest == 0) sendConnectionRequest(t);
    }
}

// Never returns: it ends the process with code 0, and exit flushes the record file.
void closeLink()
{
    shutdown(routerLink, SHUT_RDWR);
    close(routerLink);
    record("CLOSED");
    exit(0);
}

// Breaks the routerLink as --break-with says.
void breakLink()
{
    std::vector<uint8_t> bytes;
    if (opts.breakWith == "bad-header") {
        // A well-formed header length, a body length no packet may have.
        const uint32_t words[11] = {44, 0x7FFFFFF0u, kRouterRN, kPluginRN, ++sequence, 0, 15, 0, 0x2, 0, 0};
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
    } else if (opts.breakWith == "half-packet") {
        // The first 22 bytes of a 48-byte event, then the end of the link.
        const uint32_t words[12] = {44, 4, kRouterRN, kPluginRN, ++sequence, 0, 15, 0, 0x2, 0, 0, 0};
        for (uint32_t w : words)
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
        bytes.resize(22);
    } else {
        const char text[] = "this is not a packet\r\n";
        bytes.assign(text, text + sizeof(text) - 1);
    }
    writeAll(bytes);
    record("BROKE " + opts.breakWith);
    if (opts.breakWith == "half-packet") closeLink();
}

// ---- The WhiteBoard state service (--whiteboard) ----

// What the service receives (the client's sends), sorted by name: a row's
// id is its position. Every one is a one-way message.
const char* const kWhiteBoardReceive[] = {
    "ChangeBoolValue", "ChangeInt32Value",  "ChangeStringListValue", "ChangeStringValue",      "DeleteName",
    "RegisterGroup",   "RequestAllChanges", "RequestChangesInGroup", "SaveGroupChangesToFile",
};
// Filled from the client's negotiation on RN 700 and searched only for "Changes". When the client
// did not list it, the message goes out with id 0xFFFFFFFF.
std::map<std::string, uint32_t> wbClientMessages;  // the client's receive ids by name

// One text message from the service to the client.
void sendWhiteBoardText(uint32_t kind, uint32_t id, const std::string& text)
{
    Body b;
    b.text(text);
    sendPacket(kind, id, 0x2, b, kRequestedServiceRN, kRequestedLocalRN);
}

// The Changes message for a group: the --wb-switch values when the group is
// "XSwitch", nothing otherwise.
std::string changesText(const std::string& group)
{
    const auto& values = group == "XSwitch" ? opts.wbSwitches : decltype(opts.wbSwitches){};
    char count[48];
    snprintf(count, sizeof count, "_count:0x%zx _info:(0x%zx )[ ", values.size(), values.size());
    std::string t = std::string("Changes bool_info_array:{ ") + count;
    for (const auto& v : values)
        t += "{ _group:\"" + group + "\" _name:\"" + v.first + "\" _value:0x" + std::to_string(v.second) +
             "  } ";
    t += " ] } ";
    for (const char* array : {"int32_info_array", "string_info_array", "stringlist_info_array"})
        t += std::string(array) + ":{ _count:0x0 _info:(0x0 )[  ] } ";
    return t;
}

// The body is read as text up to its first NUL or its end. A kind-12, id-1 negotiation is answered
// with the service's interface, which has no tags and lists kWhiteBoardReceive. Every kind-14 text
// is recorded, and only RequestChangesInGroup is answered, unless --wb-silent is given; so
// RegisterGroup gets nothing. Any other kind is only recorded.
void whiteBoardPacket(uint32_t kind, uint32_t messageId, const uint8_t* body, uint32_t bodyLength)
{
    const std::string text(reinterpret_cast<const char*>(body),
                           strnlen(reinterpret_cast<const char*>(body), bodyLength));
    if (kind == 12 && messageId == 1) {
        wbClientMessages = messageIds(text);
        char buf[64];
        snprintf(buf, sizeof buf, "WB NEGOTIATE msgs=%zu", wbClientMessages.size());
        record(buf);
        std::string t = "name:server vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] ";
        snprintf(buf, sizeof buf, "msgs:(0x%zx )[ ",
                 sizeof(kWhiteBoardReceive) / sizeof(kWhiteBoardReceive[0]));
        t += buf;
        for (size_t i = 0; i < sizeof(kWhiteBoardReceive) / sizeof(kWhiteBoardReceive[0]); ++i) {
            snprintf(buf, sizeof buf, "{ id:0x%zx name:", i);
            t += buf + std::string(kWhiteBoardReceive[i]) + " flags:0x2  } ";
        }
        t += " ] ";
        sendWhiteBoardText(12, 1, t);
        return;
    }
    if (kind != 14) {
        char buf[64];
        snprintf(buf, sizeof buf, "WB PACKET kind=0x%x id=0x%x", kind, messageId);
        record(buf);
        return;
    }
    record("WB " + text);
    const std::string request = "RequestChangesInGroup groupname:\"";
    // rfind with position 0 tests for the prefix. The group name runs from the opening quote to
    // the next quote.
    if (text.rfind(request, 0) == 0 && !opts.wbSilent) {
        const size_t from = request.size();
        const std::string group = text.substr(from, text.find('"', from) - from);
        auto it = wbClientMessages.find("Changes");
        sendWhiteBoardText(14, it == wbClientMessages.end() ? 0xFFFFFFFFu : it->second, changesText(group));
        record("WB SENT Changes");
    }
}

// Routes by the destination RN (word 3), in this order: a trace server's RN is relayed to it; idle
// RNs are dropped; RN 700 goes to the WhiteBoard or the plain service; anything else is a message
// to the router. Header words past headerLength stay 0.
void handlePacket(const uint8_t* pkt, uint32_t headerLength, uint32_t bodyLength)
{
    uint32_t words[11] = {};
    // Header words beyond the eleventh are ignored; Reader::take allows headers of up to 128
    // bytes.
    for (uint32_t i = 0; i < 11 && i * 4 < headerLength; ++i) words[i] = le32(pkt + 4 * i);
    const uint32_t kind = words[6], messageId = words[7], flags = words[8];
    const uint8_t* body = pkt + headerLength;
    char buf[96];
    for (TraceServer& t : traceServers) {
        if (words[3] != t.rn) continue;
        // bytes is the padded size, the number of bytes relay puts on the trace link.
        snprintf(buf, sizeof buf, "RELAY TO TRACE SERVER rn=%u kind=0x%x flags=0x%x bytes=%u", t.rn, kind,
                 flags, (headerLength + bodyLength + 3) & ~3u);
        record(buf);
        relay(t.link, pkt, headerLength, bodyLength);
        return;
    }
    // The >= test comes first, so the unsigned subtraction cannot wrap.
    if (words[3] >= kIdleRN && words[3] - kIdleRN < opts.idleConnections) return;
    if (words[3] == kRequestedServiceRN && opts.whiteboard) {
        whiteBoardPacket(kind, messageId, body, bodyLength);
        return;
    }
    if (words[3] == kRequestedServiceRN) {
        snprintf(buf, sizeof buf, "TO SERVICE kind=0x%x id=0x%x flags=0x%x", kind, messageId, flags);
        record(buf);
        // The plain service's negotiation is answered with an interface that has no tags and no
        // messages. Its other packets are only recorded.
        if (kind == 12 && messageId == 1) {
            // The service's interface: nothing to send or receive.
            Body b;
            b.text("name:service vstamp:\"1\" flags:0x0 tags:(0x0 )[  ] msgs:(0x0 )[  ] ");
            sendPacket(12, 1, 0x2, b, kRequestedServiceRN, kRequestedLocalRN);
        }
        return;
    }
    // The plug-in's negotiation. --close-on-negotiate closes before anything is answered. --silent
    // records it but answers nothing, so the plug-in never gets the router's interface or a
    // PluginId. Otherwise the router's negotiation goes out before PluginId, whose id sendEvent
    // only knows because readNegotiate has just run.
    if (kind == 12 && messageId == 1) {
        readNegotiate(std::string(reinterpret_cast<const char*>(body),
                                  strnlen(reinterpret_cast<const char*>(body), bodyLength)));
        if (opts.closeOnNegotiate) closeLink();
        if (opts.silent) return;
        sendNegotiate();
        negotiated = true;
        if (opts.sendPluginId) {
            Body b;
            b.putU4("plugin_id", opts.pluginId);
            sendEvent("PluginId", b);
        }
        if (opts.closeAfterNegotiate) closeLink();
        return;
    }
    // Anything other than kind 15, or an id outside kReceive, is recorded as PACKET and gets no
    // answer.
    if (kind != 15 || messageId >= sizeof(kReceive) / sizeof(kReceive[0])) {
        snprintf(buf, sizeof buf, "PACKET kind=0x%x id=0x%x flags=0x%x", kind, messageId, flags);
        record(buf);
        return;
    }
    // The plug-in's message ids are positions in kReceive, the table the router announced.
    const std::string name = kReceive[messageId].name;
    std::map<std::string, std::string> fields;
    std::string text = decodeFields(body, bodyLength, false, &fields);
    snprintf(buf, sizeof buf, " [src=%u dst=%u flags=0x%x]", words[2], words[3], flags);
    record(name + buf + (text.empty() ? "" : " " + text));
    // requestWords must hold this message's header before answer runs, because sendReply copies
    // its sequence number and last words from there.
    for (int i = 0; i < 11; ++i) requestWords[i] = words[i];
    // --silent skips only the answers. The shutdown, logging, close, stop, break and connection
    // request steps below still run.
    if (!opts.silent) answer(name, fields, text);
    // The option strings are empty by default, and every kReceive name is non-empty, so an option
    // that was not given never matches.
    if (name == opts.shutdownAfter) {
        Body b;
        b.putStr("shutdown_message", "test over");
        sendEvent("ShutdownNowEvent", b);
    }
    if (name == opts.startLoggingAfter) {
        for (uint32_t i = 0; i < opts.startLoggingCount; ++i) {
            Body b;
            b.putU1("log_full_message", 1);
            sendEvent("StartLogging", b);
        }
    }
    // Each StartLogging the plug-in received after the first comes back in
    // its forwarded log; once all have, the plug-in is told to end.
    static uint32_t loggedStarts = 0;
    if (opts.startLoggingCount > 1 && name == "LogMessageEvent" &&
        text.find("RECV: StartLogging") != std::string::npos &&
        ++loggedStarts == opts.startLoggingCount - 1) {
        Body b;
        b.putStr("shutdown_message", "test over");
        sendEvent("ShutdownNowEvent", b);
    }
    // Runs after the answer, so the message that triggers the close has been answered first.
    // closeLink does not return.
    if (name == opts.closeAfter) closeLink();
    if (name == opts.stopReadingAfter) stopReading = true;
    if (name == opts.breakAfter) breakLink();
    requestConnectionWhenReady();
}

// The bytes of one link cut into packets.
struct Reader {
    std::vector<uint8_t> in;
    size_t padLeft = 0;
    // Appends n bytes; calls each(packet, header length, body length) per
    // whole packet. False on a header that cannot be a packet.
    template <class Each>
    bool take(const uint8_t* chunk, size_t n, Each&& each)
    {
        // padLeft is only nonzero when the previous take consumed all of in. Skipping it from the
        // front of the new chunk therefore drops exactly the missing padding.
        size_t skip = std::min(padLeft, n);
        padLeft -= skip;
        in.insert(in.end(), chunk + skip, chunk + n);
        size_t off = 0;
        while (in.size() - off >= 8) {
            uint32_t h = le32(&in[off]), b = le32(&in[off + 4]);
            // A header length outside 32 to 128 or not a multiple of 4, or a body length above 1
            // << 30, cannot be a packet. The false return makes serve end the routerLink's
            // reading, or treat a trace link as ended.
            if (h < 32 || h > 128 || h % 4 || b > (1u << 30)) return false;
            size_t whole = size_t(h) + b;
            size_t padded = (whole + 3) & ~size_t(3);
            // A packet whose header is valid but which is not whole yet waits for more bytes.
            if (in.size() - off < whole) break;
            // The pointer given to each points into in, which is erased below, so a callback must
            // not keep it.
            each(&in[off], h, b);
            // Padding that has not arrived yet is dropped from the next bytes.
            padLeft = padded - std::min(padded, in.size() - off);
            off += std::min(padded, in.size() - off);
        }
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(off));
        return true;
    }
};

// The plug-in's end of the routerLink as the kernel lists it: the bytes it
// has written that this side has not acknowledged, the bytes it has not
// read, and (when inode is given) the socket's inode. False when it is not
// listed.
bool pluginQueues(uint32_t* unacknowledged, uint32_t* unread, unsigned long* inode = nullptr)
{
    sockaddr_in self{}, peer{};
    socklen_t n = sizeof self;
    if (getsockname(routerLink, reinterpret_cast<sockaddr*>(&self), &n) != 0) return false;
    n = sizeof peer;
    if (getpeername(routerLink, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return false;
    FILE* f = fopen("/proc/net/tcp", "r");
    if (!f) return false;
    bool found = false;
    char line[512];
    while (!found && fgets(line, sizeof line, f)) {
        unsigned localPort = 0, remotePort = 0, tx = 0, rx = 0;
        unsigned long node = 0;
        // The fields read are the local port, the remote port, the tx:rx queue pair, and, after
        // skipping the timer, retransmit count, uid and timeout fields, the inode.
        if (sscanf(line, " %*u: %*x:%x %*x:%x %*x %x:%x %*x:%*x %*x %*u %*u %lu", &localPort, &remotePort,
                   &tx, &rx, &node) == 5 &&
            localPort == ntohs(peer.sin_port) && remotePort == ntohs(self.sin_port)) {
            *unacknowledged = tx;
            *unread = rx;
            if (inode) *inode = node;
            found = true;
        }
    }
    fclose(f);
    return found;
}

// The process that holds the socket of this inode (0 when none is found).
pid_t socketOwner(unsigned long inode)
{
    const std::string want = "socket:[" + std::to_string(inode) + "]";
    pid_t owner = 0;
    DIR* procs = opendir("/proc");
    if (!procs) return 0;
    while (owner == 0) {
        const dirent* p = readdir(procs);
        if (!p) break;
        const pid_t pid = static_cast<pid_t>(atoi(p->d_name));
        if (pid <= 0) continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (!fds) continue;
        while (const dirent* f = readdir(fds)) {
            char target[64] = {};
            const ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n > 0 && want == std::string(target, static_cast<size_t>(n))) {
                owner = pid;
                break;
            }
        }
        closedir(fds);
    }
    closedir(procs);
    return owner;
}

// A process's state letter and its CPU time in clock ticks ('?' when it
// cannot be read).
char processState(pid_t pid, unsigned long long* ticks)
{
    FILE* f = fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!f) return '?';
    char line[1024] = {};
    const bool read = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    // The command name may hold blanks and parentheses: the fields follow
    // the last ')'.
    const char* close = read ? strrchr(line, ')') : nullptr;
    char state = '?';
    unsigned long long user = 0, system = 0;
    // After the state letter come ppid, pgrp, session, tty and tpgid, which are skipped, then
    // flags and the four fault counters, also skipped, and then utime and stime, which are summed.
    if (!close || sscanf(close + 1, " %c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &user,
                         &system) != 3)
        return '?';
    *ticks = user + system;
    return state;
}

// Waits (at most the watchdog) until the plug-in has read everything sent
// to it on the routerLink and has acted on it: having read a packet is not
// having handled it (on loaded cores the plug-in was seen to write more for
// a dropped connection after it had read the drop), and what the plug-in
// writes before it handles a drop it may write. It has acted once it
// sleeps (state S) and uses no CPU time over 20 ms: idle in its event
// loop's wait, since nothing else in it sleeps while the link cannot take
// its output. Records "PLUG-IN NOT FOUND" and waits for the reading only,
// when its process cannot be found.
void awaitPluginRead()
{
    unsigned long inode = 0;
    for (;;) {
        int unsent = 0;
        uint32_t unacknowledged = 0, unread = 0;
        // TIOCOUTQ gives the bytes still in this side's send queue. Together with the plug-in's
        // receive queue being empty, that means the plug-in has taken everything sent to it. If
        // the ioctl fails, the wait ends.
        if (ioctl(routerLink, TIOCOUTQ, &unsent) != 0) return;
        // A scan of /proc/net/tcp may miss the socket while other sockets
        // come and go: look again.
        if (pluginQueues(&unacknowledged, &unread, &inode) && unsent == 0 && unread == 0) break;
        usleep(1000);
    }
    // The inode comes from the last successful scan of /proc/net/tcp.
    const pid_t plugin = socketOwner(inode);
    if (plugin <= 0) {
        record("PLUG-IN NOT FOUND");
        return;
    }
    unsigned long long before = 0, after = 0;
    for (;;) {
        // Two samples 20 ms apart. Any state other than S in either sample, or a change in CPU
        // time, makes it sample again; only the watchdog bounds the loop.
        const char first = processState(plugin, &before);
        usleep(20000);
        const char second = processState(plugin, &after);
        if (first == '?' || second == '?') return;  // it has ended
        if (first == 'S' && second == 'S' && before == after) return;
    }
}

// unparsed: the routerLink's bytes this side has read but not yet cut into
// packets.
void traceServerEnded(TraceServer& t, size_t unparsed)
{
    close(t.link);
    t.link = -1;
    record("TRACE SERVER CLOSED");
    if (opts.onTraceEnd == "close") closeLink();
    if (opts.onTraceEnd == "shutdown") {
        Body b;
        b.putStr("shutdown_message", "test over");
        sendEvent("ShutdownNowEvent", b);
    } else {
        Body b;
        b.putU4("serviceRN", serviceRN);
        b.putU4("remoteRN", t.rn);
        sendEvent("ConnectionDroppedEvent", b);
        const bool allEnded = std::all_of(traceServers.begin(), traceServers.end(),
                                          [](const TraceServer& s) { return s.link < 0 && s.listener < 0; });
        if (idleAnnounced && !idleDropped && allEnded) {
            idleDropped = true;
            sendIdleConnectionEvents("ConnectionDroppedEvent");
        }
    }
    // Only the first trace server pauses the link, so only its end resumes it.
    if (!linkPaused || &t != &traceServers.front()) return;
    // With this side reading nothing, what the plug-in has written by the
    // time it has read the drop is all in the sockets (or read here and not
    // yet cut): after the drop, nothing more should come for the connection.
    awaitPluginRead();
    uint32_t unacknowledged = 0, unread = 0;
    int received = 0;
    // Looked for again while a scan misses it (at most the watchdog).
    while (!pluginQueues(&unacknowledged, &unread)) usleep(1000);
    (void)ioctl(routerLink, FIONREAD, &received);
    char buf[64];
    // buffered adds three amounts: what the plug-in wrote that has not been acknowledged, what
    // sits unread in this side's receive queue (FIONREAD), and the routerLink bytes already read
    // here but not yet cut into packets.
    snprintf(buf, sizeof buf, "LINK RESUMED buffered=%zu",
             size_t(unacknowledged) + static_cast<size_t>(std::max(received, 0)) + unparsed);
    record(buf);
    linkPaused = false;
}

// The poll set is rebuilt on every turn from the current descriptors. Trace servers are handled
// before the routerLink, so packets relayed to the plug-in go out before the plug-in's bytes of
// the same turn are read. The poll waits without a timeout; the watchdog bounds the run. serve
// returns when the plug-in closes, when a header is bad, or when poll fails.
void serve()
{
    Reader plugin;
    uint8_t chunk[65536];
    while (true) {
        std::vector<pollfd> fds;
        // A negative descriptor is left out of the poll.
        fds.push_back({stopReading || linkPaused ? -1 : routerLink, POLLIN, 0});
        // Per trace server: where its listener and its link stand in fds.
        std::vector<std::pair<int, int>> at;
        for (const TraceServer& t : traceServers) {
            const int listenerAt = t.listener >= 0 ? static_cast<int>(fds.size()) : -1;
            if (t.listener >= 0) fds.push_back({t.listener, POLLIN, 0});
            const int linkAt = t.link >= 0 ? static_cast<int>(fds.size()) : -1;
            if (t.link >= 0) fds.push_back({t.link, POLLIN, 0});
            at.emplace_back(listenerAt, linkAt);
        }
        // EINTR restarts the turn with a fresh poll set.
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (size_t i = 0; i < traceServers.size(); ++i) {
            TraceServer& t = traceServers[i];
            const auto [listenerAt, linkAt] = at[i];
            if (listenerAt >= 0 && fds[static_cast<size_t>(listenerAt)].revents) {
                // One accept per trace server, after which its listener is closed. If the accept
                // fails, the trace server has neither listener nor link and counts as ended.
                t.link = accept(t.listener, nullptr, nullptr);
                close(t.listener);
                t.listener = -1;
                if (t.link >= 0) {
                    int one = 1;
                    // TCP_NODELAY sends each relayed packet at once rather than holding small
                    // writes back.
                    setsockopt(t.link, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    record("TRACE SERVER ACCEPTED");
                    requestConnectionWhenReady();
                }
            }
            if (linkAt >= 0 && fds[static_cast<size_t>(linkAt)].revents) {
                ssize_t got = recv(t.link, chunk, sizeof chunk, 0);
                // An EINTR here skips the rest of the turn, the routerLink's read included; the
                // next poll reports the same descriptors again.
                if (got < 0 && errno == EINTR) continue;
                // The trace server's saved bytes and padding count are lent to a temporary Reader
                // and taken back after take.
                Reader trace;
                trace.in.swap(t.in);
                trace.padLeft = t.padLeft;
                // A closed link (0), a failed recv, or a header that cannot be a packet all count
                // as the trace server's end.
                const bool whole =
                    got > 0 &&
                    trace.take(chunk, static_cast<size_t>(got),
                               [&t](const uint8_t* pkt, uint32_t h, uint32_t b) {
                                   // The repeat request goes out before the N-th packet is
                                   // relayed, so the plug-in gets it ahead of that packet.
                                   if (++relayedToPlugin == opts.repeatRequest) sendConnectionRequest(t);
                                   char buf[96];
                                   snprintf(buf, sizeof buf, "RELAY TO PLUGIN kind=0x%x flags=0x%x",
                                            le32(pkt + 24), le32(pkt + 32));
                                   record(buf);
                                   relay(routerLink, pkt, h, b);
                                   // Relaying to the plug-in goes on while paused; only reading
                                   // from the routerLink stops.
                                   if (++t.relayed == opts.pauseLinkAfter && &t == &traceServers.front()) {
                                       linkPaused = true;
                                       record("LINK PAUSED");
                                   }
                               });
                trace.in.swap(t.in);
                t.padLeft = trace.padLeft;
                // The size of the plug-in Reader's unparsed bytes becomes the last part of the
                // "LINK RESUMED buffered=" count.
                if (!whole) traceServerEnded(t, plugin.in.size());
            }
        }
        // linkPaused is tested again because it may have been set during this turn, after the poll
        // that still included the routerLink.
        if (fds[0].revents && !linkPaused) {
            ssize_t got = recv(routerLink, chunk, sizeof chunk, 0);
            if (got < 0 && errno == EINTR) continue;
            // A closed routerLink or a failed read both end serve; main then closes the link and
            // returns 0.
            if (got <= 0) {
                record("PEER CLOSED");
                return;
            }
            // handlePacket runs for each whole packet in turn, and it may end the process through
            // closeLink.
            if (!plugin.take(chunk, static_cast<size_t>(got), handlePacket)) {
                record("BAD HEADER");
                return;
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // An option given last without its value gets an empty string, and i is not advanced.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--help") {
            fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--port-file")
            opts.portFile = value();
        else if (a == "--record")
            opts.record = value();
        else if (a == "--plugin-id")
            opts.pluginId = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 0));
        else if (a == "--no-plugin-id")
            opts.sendPluginId = false;
        else if (a == "--silent")
            opts.silent = true;
        else if (a == "--close-after-negotiate")
            opts.closeAfterNegotiate = true;
        else if (a == "--close-on-negotiate")
            opts.closeOnNegotiate = true;
        else if (a == "--close-after")
            opts.closeAfter = value();
        else if (a == "--stop-reading-after")
            opts.stopReadingAfter = value();
        else if (a == "--break-after")
            opts.breakAfter = value();
        else if (a == "--break-with")
            opts.breakWith = value();
        else if (a == "--repeat-request")
            opts.repeatRequest = atoi(value().c_str());
        else if (a == "--start-logging-after")
            opts.startLoggingAfter = value();
        else if (a == "--start-logging-count")
            opts.startLoggingCount = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 0));
        else if (a == "--shutdown-after")
            opts.shutdownAfter = value();
        else if (a == "--trace-port-file")
            opts.tracePortFiles.push_back(value());
        else if (a == "--direct-port-file")
            opts.directPortFiles.push_back(value());
        else if (a == "--idle-connections")
            opts.idleConnections = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 0));
        else if (a == "--accept-requests")
            opts.acceptRequests = true;
        else if (a == "--whiteboard")
            opts.whiteboard = true;
        else if (a == "--shared-object")
            opts.sharedObject = value();
        else if (a == "--plugin-info") {
            const std::string v = value();
            Options::PluginInfo p{};
            char exec[256] = {};
            unsigned persistent = 0, pid = 0, id = 0;
            // The %255[^,] conversion needs at least one character, which is why "-" stands for no
            // name. A malformed entry ends the run with code 2.
            if (sscanf(v.c_str(), "%u,%255[^,],%u,%u", &persistent, exec, &pid, &id) != 4) return 2;
            p.persistent = static_cast<uint8_t>(persistent);
            p.exec = exec;
            p.pid = pid;
            p.id = id;
            opts.pluginInfo.push_back(p);
        } else if (a == "--persistent-count") {
            // Both numbers must parse, otherwise the run ends with code 2.
            if (sscanf(value().c_str(), "%u,%u", &opts.numPersistent, &opts.numTotal) != 2) return 2;
        } else if (a == "--env") {
            const std::string v = value();
            const size_t eq = v.find('=');
            // Without "=", the whole argument is the name and its value is empty.
            opts.env[v.substr(0, eq)] = eq == std::string::npos ? "" : v.substr(eq + 1);
        } else if (a == "--location-port")
            opts.locationPort = atoi(value().c_str());
        else if (a == "--wb-silent")
            opts.wbSilent = true;
        else if (a == "--wb-switch") {
            const std::string v = value();
            const size_t eq = v.find('=');
            opts.wbSwitches.emplace_back(
                v.substr(0, eq),
                eq == std::string::npos ? 1u : static_cast<uint32_t>(atoi(v.c_str() + eq + 1)));
        } else if (a == "--refuse")
            opts.refuse = true;
        else if (a == "--request-rn")
            opts.requestRN = static_cast<uint32_t>(strtoul(value().c_str(), nullptr, 0));
        else if (a == "--on-trace-end")
            opts.onTraceEnd = value();
        else if (a == "--watchdog")
            opts.watchdog = atoi(value().c_str());
        else if (a == "--link-rcvbuf")
            opts.linkRcvbuf = atoi(value().c_str());
        else if (a == "--link-mss")
            opts.linkMss = atoi(value().c_str());
        else if (a == "--pause-link-after")
            opts.pauseLinkAfter = atoi(value().c_str());
        else {
            fprintf(stderr, "test router: unknown option %s (--help lists the options)\n", a.c_str());
            return 2;
        }
    }
    // Only these signal dispositions are set; SIGPIPE is ignored for the whole process.
    signal(SIGALRM, onWatchdog);
    signal(SIGPIPE, SIG_IGN);
    alarm(static_cast<unsigned>(opts.watchdog));
    if (!opts.record.empty()) {
        recordFile = fopen(opts.record.c_str(), "w");
        if (!recordFile) return 2;
    }
    // SOCK_CLOEXEC keeps the descriptor from being inherited across exec.
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // An accepted socket takes these from the listener: its window is small
    // and its segment size announced from the handshake on.
    if (opts.linkRcvbuf > 0)
        setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &opts.linkRcvbuf, sizeof opts.linkRcvbuf);
    // The two options are set on the listener before listen, so the accepted socket inherits them
    // from the handshake on, as the comment above says.
    if (opts.linkMss > 0) setsockopt(listener, IPPROTO_TCP, TCP_MAXSEG, &opts.linkMss, sizeof opts.linkMss);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // Port 0 in the address lets the system pick the port, and getsockname then reads back the one
    // chosen. listen takes a backlog of 1, for the one plug-in.
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return 2;
    const std::string port = std::to_string(ntohs(addr.sin_port));
    // The trace servers' ports are written before the plug-in's, so that
    // they are there once the plug-in's port is.
    for (size_t i = 0; i < opts.tracePortFiles.size(); ++i) {
        TraceServer t;
        // The n-th trace server's RN and plug-in id are derived from its position, as its struct
        // comment states.
        t.rn = kClientRN + static_cast<uint32_t>(i);
        t.pluginId = kClientPluginId + static_cast<uint32_t>(i);
        if (i < opts.directPortFiles.size()) t.directPortFile = opts.directPortFiles[i];
        t.listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        setsockopt(t.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in ta{};
        ta.sin_family = AF_INET;
        ta.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t tlen = sizeof ta;
        if (bind(t.listener, reinterpret_cast<sockaddr*>(&ta), sizeof ta) != 0 ||
            listen(t.listener, 1) != 0 ||
            getsockname(t.listener, reinterpret_cast<sockaddr*>(&ta), &tlen) != 0)
            return 2;
        // Written under ".part" and then renamed, so a reader such as readPortFile sees either no
        // file or the whole port.
        const std::string tmp = opts.tracePortFiles[i] + ".part";
        FILE* f = fopen(tmp.c_str(), "w");
        if (!f) return 2;
        fprintf(f, "%d\n", ntohs(ta.sin_port));
        fclose(f);
        rename(tmp.c_str(), opts.tracePortFiles[i].c_str());
        traceServers.push_back(std::move(t));
    }
    // The same write-then-rename for the plug-in's port. It is written after the trace ports, so
    // those are in place once this file appears.
    if (!opts.portFile.empty()) {
        const std::string tmp = opts.portFile + ".part";
        FILE* f = fopen(tmp.c_str(), "w");
        if (!f) return 2;
        fprintf(f, "%s\n", port.c_str());
        fclose(f);
        rename(tmp.c_str(), opts.portFile.c_str());
    } else {
        // With no port file, the port goes to stdout, which is also the default record.
        printf("%s\n", port.c_str());
        fflush(stdout);
    }
    // Blocks until the one plug-in connects, and the listener is then closed, so a second plug-in
    // cannot connect.
    routerLink = accept(listener, nullptr, nullptr);
    close(listener);
    if (routerLink < 0) return 2;
    // Packets to the plug-in go out without delay, each writeAll as it happens.
    setsockopt(routerLink, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    record("ACCEPTED");
    // Reaching here means the plug-in closed the link, a header was bad, or poll failed. All of
    // these return 0, as does every closeLink.
    serve();
    close(routerLink);
    return 0;
}
