// What the process remembers of a decode written to a FIFO that its reader
// may not have read to its end: one that failed, one left before its last
// chunk after it wrote bytes, or bytes written after a decode's last chunk.
// The next decode of that FIFO must not follow those bytes in the reader's
// stream, so it is refused until the pipe shows that the reader is done
// with them.
//
// One memory per FIFO in the process, keyed by what the FIFO is (its device
// and inode): every writer that opens it, from any connection and under any
// name, finds it. A new run of the program starts with none.
//
// A remembered FIFO is in one of two states, moved by the looks into its
// pipe (through an open for reading that never waits, see gen_fifo_peek:
// it disturbs no reader) and by what its writers meet:
//
// | state      | event                                              | next       |
// |------------|----------------------------------------------------|------------|
// | (none)     | record: a decode failed, was left, went on         | HoldsBytes |
// | any        | record that replaces (a decode left open)          | HoldsBytes |
// | any        | record that keeps (a failure, a last chunk's end)  | unchanged  |
// | HoldsBytes | look: bytes in the pipe                            | HoldsBytes |
// | HoldsBytes | look: the pipe empty                               | FoundEmpty |
// | FoundEmpty | look: bytes in the pipe again                      | HoldsBytes |
// | FoundEmpty | look: empty for the quiet period since first found | (none)     |
// | any        | look: no name leads to the FIFO any more           | (none)     |
// | any        | an open for writing finds no reader                | (none)     |
// | any        | the pipe can be looked at by the written end only, | (none)     |
// |            | and that tells nothing                             |            |
//
// What a decode's open meets (after its own look): (none) opens the FIFO;
// HoldsBytes refuses the decode, with the reader's own text while the pipe
// is full and the reader failed the decode, else with a text that the pipe
// holds bytes its reader has not taken; FoundEmpty refuses it with a text
// that the reader may not yet have read the end (an empty pipe does not
// tell whether the reader has read its end of input). The quiet period is
// the stall bound of the writer that last reached the memory.
//
// A look that finds the pipe holding as many bytes as the look before (no
// reader took any) opens the FIFO for writing and closes it again,
// writing nothing: a reader waiting in its own open (one that came while
// the stopped reader still held the FIFO) is let through, and gets those
// bytes and then its end of input, never an empty output, since the pipe
// holds bytes.
//
// A remembered FIFO is held (gen_fifo_hold) while there is room for it
// (kMaxHolds): its inode cannot go to a FIFO made later, and it is looked
// at through the hold, whatever names lead to it by now. One beyond the
// holds is looked at through the name that last reached it, and its looks
// let no waiting reader through (the name may lead elsewhere by then).
// A writer holds the FIFO it writes from the open to the end of its
// decode, and gives the hold to the memory when the decode is remembered,
// else back. Where the process cannot reach what it holds through
// /proc/self/fd, a hold is taken through the name that was written,
// checked to be the FIFO written; the looks then go through the name that
// last reached the FIFO, and let no waiting reader through (said once).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>

#include "shared/gen_file.h"

// A FIFO held as gen_fifo_hold holds it, given up when destroyed.
class FifoHold {
public:
    FifoHold() = default;
    explicit FifoHold(int fd) : fd_(fd) {}
    ~FifoHold() { gen_fifo_release(fd_); }
    FifoHold(FifoHold&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FifoHold& operator=(FifoHold&& other) noexcept
    {
        if (this != &other) {
            gen_fifo_release(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    bool held() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

class FifoDecodeMemory {
public:
    // How the remembered decode ended.
    enum class UnreadTrace : uint8_t { kFailed, kUnfinished, kAfterLastChunk };
    // The states of the table above.
    enum class State : uint8_t { kNone, kHoldsBytes, kFoundEmpty };

    // How often the process's event loop looks at the remembered pipes, and
    // the most FIFOs held at once.
    static constexpr int32_t kLookMs = 100;
    static constexpr size_t kMaxHolds = 64;

    // The writer's hold on the FIFO that stream (opened through name) is
    // open on; an empty hold when it is none (see the header).
    static FifoHold holdWritten(FILE* stream, const std::string& name);
    // A decode of the FIFO fifo ended so (name: the name that reached it,
    // quiet_ms: the writer's stall bound). With replace (a decode left open
    // when its writer closed it) it replaces a decode remembered already;
    // without, it keeps it. The memory takes hold (the writer's hold on
    // that FIFO) while there is room for it.
    static void record(const gen_file_key& fifo, UnreadTrace trace, bool replace, FifoHold& hold,
                       const std::string& name, int64_t quiet_ms);
    // Why the reader failed the decode remembered of fifo, for the reader's
    // own text (see the table).
    static void noteReaderFailure(const gen_file_key& fifo, std::string reason);

    // What a decode of the FIFO fifo, which name leads to, meets before it
    // opens it (quiet_ms: its stall bound; now: on the clock of
    // kvt_monotonic_ms, or a test's).
    struct Verdict {
        enum What : uint8_t {
            kOpen,            // nothing remembered (any more): open it
            kRefuse,          // the decode fails at once, with reason
            kJudgeAfterOpen,  // the pipe cannot be looked at so: judgeWrittenEnd after the open
        };
        What what = kOpen;
        std::string reason;
    };
    static Verdict judgeBeforeOpen(const gen_file_key& fifo, const std::string& name, int64_t quiet_ms,
                                   uint64_t now);
    // After the open of a FIFO whose pipe could not be looked at before: the
    // verdict by what the written end tells (empty: write it).
    static std::string judgeWrittenEnd(const gen_file_key& fifo, FILE* stream, const std::string& name,
                                       int64_t quiet_ms, uint64_t now);
    // An open for writing of the FIFO that name leads to found no reader:
    // no reader is in a remembered decode's bytes, which went with the
    // last descriptor of its pipe.
    static void noReaderAt(const std::string& name);

    // Looks into the pipe of every remembered FIFO (the event loop's look,
    // every kLookMs while anything is remembered).
    static void lookAtPipes(uint64_t now_ms);

    // For tests: the state of fifo, the period of the looks in the
    // process's event loop (-1 while it has none), how many FIFOs are
    // remembered and held, and forgetting them all (a new run of the
    // program remembers none).
    static State stateOf(const gen_file_key& fifo);
    static int32_t loopLookPeriod();
    static size_t remembered();
    static size_t held();
    static void forgetAll();
};
