// TCS_ID: the identifier of one entity of the debugger's world (debugger,
// target connection, board, memory, CPU, application, address space,
// thread, group). A small value type, compared for equality and ordered for
// use as a map key; it travels in messages as four 32-bit words.
#pragma once

#include <cstdint>
#include <type_traits>

class ByteBuffer;
class StringBuffer;

enum TCS_ENTITY_TYPE : uint32_t {
    TCS_ENTITY_INVALID = 0,
    TCS_ENTITY_DEBUGGER = 1,
    TCS_ENTITY_REMOTE = 2,
    TCS_ENTITY_CLUSTER = 3,
    TCS_ENTITY_BOARD = 4,
    TCS_ENTITY_MEMORY = 5,
    TCS_ENTITY_CPU = 6,
    TCS_ENTITY_APPLICATION = 7,
    TCS_ENTITY_ADDRESS_SPACE = 8,
    TCS_ENTITY_THREAD = 9,
    TCS_ENTITY_GROUP = 10,
    TCS_ENTITY_MAX = 11,  // the first value that is no type
};

// The display name of a type ("INVALID", "Debugger", ..., "Group";
// "MAX/INVALID" for 11 and above).
const char* TCS_ENTITY_TYPE_name(uint32_t type);

// The kernel address space's number.
constexpr uint64_t TSP_AID_Kernel = 0;

class TCS_ID {
public:
    // The invalid identifier {0, INVALID, 0, clear}.
    constexpr TCS_ID() = default;
    // A 32-bit (or narrower) id is zero-extended. With hostOnly set while
    // host-only identifiers are not allowed, the warning "Attempting to
    // create a host only TCS_ID.\n" is issued and the flag set all the same.
    template <class T, class = std::enable_if_t<std::is_integral_v<T>>>
    constexpr TCS_ID(T id, uint32_t type, int32_t uniquifier = 0, bool hostOnly = false)
        : id_(sizeof(T) <= 4 ? static_cast<uint64_t>(static_cast<uint32_t>(id)) : static_cast<uint64_t>(id)),
          type_(type),
          uniquifier_(uniquifier),
          hostOnly_(hostOnly)
    {
        if (hostOnly && !std::is_constant_evaluated()) warnHostOnly();
    }

    constexpr uint64_t getId() const { return id_; }
    constexpr uint32_t getType() const { return type_; }
    constexpr int32_t getUniquifier() const { return uniquifier_; }
    constexpr bool isHostOnly() const { return hostOnly_; }

    // Sets the host-only flag; host-only identifiers must be allowed (a
    // fatal assertion otherwise).
    void setHostOnly();
    // Allows host-only identifiers for the rest of the process.
    static void allowHostOnly();
    static bool isHostOnlyFlagAllowed();

    // Every identifier of type INVALID equals every other one; otherwise all
    // four fields decide.
    friend bool operator==(const TCS_ID& a, const TCS_ID& b);
    friend bool operator!=(const TCS_ID& a, const TCS_ID& b) { return !(a == b); }
    // Type (signed), id, uniquifier (signed), then the host flag (clear
    // first). INVALID identifiers are ordered by their fields too.
    friend bool operator<(const TCS_ID& a, const TCS_ID& b);

    // The four message words: id low, id high, type, uniquifier. A type of
    // 11 or more is read as INVALID after a warning; the host flag is never
    // sent (an error when it is set).
    void readSTP(ByteBuffer& message);
    void writeSTP(ByteBuffer& message) const;
    // Appends the log text: "(Root node/INVALID ENTITY)" or
    // "(0x%.8x[_%8x], <type>[, uniquifier: %d])".
    void toString(StringBuffer& log) const;

    static TCS_ID defaultValue() { return TCS_ID(); }
    // {n, type}, n counting from 1 per type.
    static TCS_ID nextUniqueId(uint32_t type);
    // {id, type, u, hostOnly}, u counting from 1 across the process.
    static TCS_ID withNextUniquifier(uint64_t id, uint32_t type, bool hostOnly);

    // Conversions between identifiers and process ids.
    static uint64_t pidToNum(uint32_t pid) { return pid; }
    static TCS_ID fromPid(uint32_t pid) { return TCS_ID(pid, TCS_ENTITY_THREAD); }
    // The pid of a thread identifier with uniquifier 0; 0 after a warning
    // otherwise.
    static uint32_t threadIdToPid(const TCS_ID& id);
    // A thread identifier gives its pid (through threadIdToPid), the invalid
    // identifier gives pid, any other 0 after a warning.
    static uint32_t pidFromId(uint32_t pid, const TCS_ID& id);
    // The same, taking a thread identifier's low 32 bits whatever its
    // uniquifier.
    static uint32_t pidFromIdAnyUniquifier(uint32_t pid, const TCS_ID& id);
    // A thread identifier unchanged; the invalid one gives fromPid(pid); any
    // other the invalid identifier after a warning.
    static TCS_ID threadIdFromPidOrId(uint32_t pid, const TCS_ID& id);
    // The invalid identifier gives thread zero; any other {id, Thread}.
    static TCS_ID toThreadId(const TCS_ID& id);

private:
    static void warnHostOnly();

    uint64_t id_ = 0;
    uint32_t type_ = TCS_ENTITY_INVALID;
    int32_t uniquifier_ = 0;
    bool hostOnly_ = false;
};

// Process-wide constants.
inline constexpr TCS_ID TCS_ID_Invalid{};
inline constexpr TCS_ID TCS_ID_ThreadZero{0u, TCS_ENTITY_THREAD};
inline constexpr TCS_ID TCS_ID_AnyTask{0xFFFFFFFFu, TCS_ENTITY_THREAD};
inline constexpr TCS_ID TCS_ID_KernelTask{0xFFFFFFFEu, TCS_ENTITY_THREAD};
inline constexpr TCS_ID TCS_ID_ReservedTask{0xFFFFFFFDu, TCS_ENTITY_THREAD};
inline constexpr TCS_ID TCS_ID_KernelAddressSpace{TSP_AID_Kernel, TCS_ENTITY_ADDRESS_SPACE};
inline constexpr TCS_ID TCS_ID_NoAddressSpace{0xFFFFFFFFu, TCS_ENTITY_ADDRESS_SPACE};
