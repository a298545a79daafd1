#include "dbserv/trace/trace_plugins/stm/fifo_decode_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <map>
#include <string>
#include <utility>

#include "shared/genout.h"
#include "shared/libcxxutil/ut_idle.h"
#include "shared/platform/platform_host.h"

namespace {

using UnreadTrace = FifoDecodeMemory::UnreadTrace;
using State = FifoDecodeMemory::State;

struct Remembered {
    UnreadTrace trace = UnreadTrace::kFailed;
    State state = State::kHoldsBytes;
    // Why the reader failed the decode (it took nothing, or too little, for
    // the bounds); empty when no reader did.
    std::string reader_failure;
    // The name that last reached the FIFO: the looks of a FIFO not held go
    // through it.
    std::string path;
    // The stall bound of the writer that last reached the memory.
    int64_t quiet_ms = 0;
    // Since when the pipe has been found empty (kFoundEmpty).
    uint64_t empty_since_ms = 0;
    // What the last look found in the pipe (-1: no look found bytes yet).
    int64_t last_held = -1;
    FifoHold hold;
};

using Table = std::map<gen_file_key, Remembered>;

// Looks at the remembered pipes from the process's event loop.
class PipeLooks : public TimerListener {
public:
    void timerExpired(int64_t /*now*/) override { FifoDecodeMemory::lookAtPipes(kvt_monotonic_ms()); }
};

struct Memory {
    Table fifos;
    PipeLooks looks;
    IdleNotifier* looking_on = nullptr;  // the loop whose timers hold looks
};

// Never destroyed: a writer destroyed as the process ends may still record
// its decode here.
Memory& memory()
{
    static Memory* m = new Memory;
    return *m;
}

// The event loop looks at the pipes while a decode is remembered, and only
// then.
void keepLooking()
{
    Memory& m = memory();
    IdleNotifier* loop = IdleNotifier::get();
    if (m.fifos.empty()) {
        if (m.looking_on && m.looking_on == loop) static_cast<void>(loop->removeTimer(&m.looks));
        m.looking_on = nullptr;
        return;
    }
    if (m.looking_on == loop || !loop) return;
    loop->addTimer(&m.looks, FifoDecodeMemory::kLookMs);
    m.looking_on = loop;
}

Table::iterator forget(Table::iterator it)
{
    it = memory().fifos.erase(it);
    keepLooking();
    return it;
}

// A bound as the texts give it: whole seconds, else milliseconds.
std::string boundText(int64_t ms)
{
    if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
    return std::to_string(ms) + " ms";
}

// How the remembered decode ended, as the texts say.
const char* endingClause(UnreadTrace trace)
{
    switch (trace) {
        case UnreadTrace::kUnfinished:
            return "the previous decode written to it ended before its last chunk";
        case UnreadTrace::kAfterLastChunk:
            return "the previous decode written to it went on after its last chunk";
        case UnreadTrace::kFailed:
            break;
    }
    return "the previous decode written to it failed";
}

// What a look into a remembered pipe found.
struct Look {
    enum What : uint8_t {
        kSeen,     // held bytes, of capacity at most
        kGone,     // no name leads to the FIFO any more
        kUnknown,  // the pipe cannot be looked at without writing
    };
    What what = kUnknown;
    int64_t held = 0;
    int64_t capacity = -1;
};

Look lookInto(const gen_file_key& fifo, Remembered& r, const std::string& name)
{
    Look look;
    if (r.hold.held()) {
        if (gen_fifo_held_links(r.hold.fd()) == 0) {
            look.what = Look::kGone;
            return look;
        }
        look.held = gen_fifo_peek_held(r.hold.fd(), name.c_str(), &look.capacity);
    } else {
        look.held = gen_fifo_peek(name.c_str(), fifo, &look.capacity);
        // A name that leads to no FIFO, or to another one, reaches this one
        // no more (a FIFO made again under it is another pipe).
        if (look.held < 0 && (errno == ENOENT || errno == ENOTDIR || errno == ESTALE)) {
            look.what = Look::kGone;
            return look;
        }
    }
    if (look.held < 0) return look;
    look.what = Look::kSeen;
    // No reader took a byte since the last look: a reader waiting in its
    // own open is let through to them (see the header).
    if (look.held > 0 && look.held == r.last_held && r.hold.held())
        static_cast<void>(gen_fifo_knock_held(r.hold.fd()));
    r.last_held = look.held > 0 ? look.held : -1;
    return look;
}

// Moves r by what a look found (held bytes, now): how long the pipe has
// been found empty (0 while it holds bytes), and whether that ends the
// memory (the pipe found empty for the quiet period).
struct Noted {
    uint64_t empty_ms = 0;
    bool ends = false;
};
Noted noteLook(Remembered& r, int64_t held, uint64_t now)
{
    Noted noted;
    if (held > 0) {
        r.state = State::kHoldsBytes;
        return noted;
    }
    if (r.state != State::kFoundEmpty) {
        r.state = State::kFoundEmpty;
        r.empty_since_ms = now;
    }
    noted.empty_ms = now >= r.empty_since_ms ? now - r.empty_since_ms : 0;
    noted.ends = noted.empty_ms >= static_cast<uint64_t>(std::max<int64_t>(r.quiet_ms, 0));
    return noted;
}

// The verdict on a decode of the FIFO of it after a look that found held
// bytes (full: a writer would find no room): the reason it is refused, or
// empty when the memory ends here (it is then forgotten).
std::string judge(Table::iterator it, int64_t held, bool full, uint64_t now)
{
    Remembered& r = it->second;
    const Noted noted = noteLook(r, held, now);
    if (noted.ends) {
        forget(it);
        return {};
    }
    if (r.state == State::kHoldsBytes) {
        if (!r.reader_failure.empty() && full) return r.reader_failure;
        return std::string(endingClause(r.trace)) +
               ", and its pipe still holds bytes that its reader has not taken";
    }
    const std::string found = noted.empty_ms == 0
                                  ? std::string("was first found empty just now")
                                  : "was first found empty " + std::to_string(noted.empty_ms) + " ms ago";
    return std::string(endingClause(r.trace)) +
           ", and its reader may not yet have read the end of that decode (its pipe " + found +
           ", and a reader is given " + boundText(r.quiet_ms) + " to read the end after the last byte)";
}

// The memory of fifo (end() when none), reached now through name by a
// writer whose stall bound it is judged with from now on.
Table::iterator reach(const gen_file_key& fifo, const std::string& name, int64_t quiet_ms)
{
    auto it = memory().fifos.find(fifo);
    if (it == memory().fifos.end()) return it;
    it->second.path = name;
    it->second.quiet_ms = quiet_ms;
    return it;
}

// A warning on standard error only, whoever the process's messages go to.
void warnOnStandardError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    DOMESSAGE(4, fmt, ap);
    va_end(ap);
}

}  // namespace

FifoHold FifoDecodeMemory::holdWritten(FILE* stream, const std::string& name)
{
    bool through_name = false;
    FifoHold hold(gen_fifo_hold_stream(stream, name.c_str(), &through_name));
    static bool told = false;
    if (through_name && !told) {
        told = true;
        warnOnStandardError(
            "FIFO output: this process cannot reach its open files through /proc/self/fd, so a FIFO whose "
            "decode failed or ended unfinished is looked at through the name "
            "that last reached it, and a reader that opens such a FIFO while a stopped reader still holds "
            "it is not let through to the bytes left");
    }
    return hold;
}

void FifoDecodeMemory::record(const gen_file_key& fifo, UnreadTrace trace, bool replace, FifoHold& hold,
                              const std::string& name, int64_t quiet_ms)
{
    Table& fifos = memory().fifos;
    auto [it, made] = fifos.try_emplace(fifo);
    Remembered& r = it->second;
    if (made || replace) {
        FifoHold kept = std::move(r.hold);
        r = {};
        r.trace = trace;
        r.hold = std::move(kept);
    }
    // (The holds are descriptors: a trace server that names ever more FIFOs
    // whose readers stall gets no more than kMaxHolds of them; a FIFO
    // beyond them is remembered without one.)
    if (!r.hold.held() && hold.held() && held() < kMaxHolds) r.hold = std::move(hold);
    r.path = name;
    r.quiet_ms = quiet_ms;
    keepLooking();
}

void FifoDecodeMemory::noteReaderFailure(const gen_file_key& fifo, std::string reason)
{
    auto it = memory().fifos.find(fifo);
    if (it != memory().fifos.end()) it->second.reader_failure = std::move(reason);
}

FifoDecodeMemory::Verdict FifoDecodeMemory::judgeBeforeOpen(const gen_file_key& fifo, const std::string& name,
                                                            int64_t quiet_ms, uint64_t now)
{
    Verdict v;
    const auto it = reach(fifo, name, quiet_ms);
    if (it == memory().fifos.end()) return v;
    const Look look = lookInto(fifo, it->second, name);
    if (look.what == Look::kGone) {
        // (A hold whose FIFO lost its last name while this name was being
        // looked up: the name leads to another FIFO now.)
        forget(it);
        return v;
    }
    if (look.what == Look::kUnknown) {
        v.what = Verdict::kJudgeAfterOpen;
        return v;
    }
    v.reason = judge(it, look.held, look.capacity > 0 && look.held >= look.capacity, now);
    if (!v.reason.empty()) v.what = Verdict::kRefuse;
    return v;
}

std::string FifoDecodeMemory::judgeWrittenEnd(const gen_file_key& fifo, FILE* stream, const std::string& name,
                                              int64_t quiet_ms, uint64_t now)
{
    const auto it = reach(fifo, name, quiet_ms);
    if (it == memory().fifos.end()) return {};
    const int64_t held = gen_stream_unread_bytes(stream);
    if (held < 0) {
        // (Nothing to judge by: the file is written as any other.)
        forget(it);
        return {};
    }
    return judge(it, held, gen_stream_has_room(stream) == 0, now);
}

void FifoDecodeMemory::noReaderAt(const std::string& name)
{
    gen_file_key fifo;
    if (memory().fifos.empty() || !gen_fifo_id_of_name(name.c_str(), &fifo)) return;
    const auto it = memory().fifos.find(fifo);
    if (it != memory().fifos.end()) forget(it);
}

void FifoDecodeMemory::lookAtPipes(uint64_t now_ms)
{
    Table& fifos = memory().fifos;
    for (auto it = fifos.begin(); it != fifos.end();) {
        const Look look = lookInto(it->first, it->second, it->second.path);
        const bool ends = look.what == Look::kGone ||
                          (look.what == Look::kSeen && noteLook(it->second, look.held, now_ms).ends);
        it = ends ? fifos.erase(it) : std::next(it);
    }
    keepLooking();
}

FifoDecodeMemory::State FifoDecodeMemory::stateOf(const gen_file_key& fifo)
{
    const auto it = memory().fifos.find(fifo);
    return it == memory().fifos.end() ? State::kNone : it->second.state;
}

int32_t FifoDecodeMemory::loopLookPeriod()
{
    IdleNotifier* loop = IdleNotifier::get();
    return loop ? loop->getTimerPeriod(&memory().looks) : -1;
}

size_t FifoDecodeMemory::remembered()
{
    return memory().fifos.size();
}

size_t FifoDecodeMemory::held()
{
    const Table& fifos = memory().fifos;
    return static_cast<size_t>(
        std::count_if(fifos.begin(), fifos.end(), [](const auto& e) { return e.second.hold.held(); }));
}

void FifoDecodeMemory::forgetAll()
{
    memory().fifos.clear();
    keepLooking();
}
