// Path mapping by prefix pairs (a source tree moved from one host to
// another) and a bounded list of named values.
#pragma once

#include <cstdint>

struct TracePathPair {
    char* from = nullptr;  // owned
    char* to = nullptr;    // owned
};

class TracePathMap {
public:
    int32_t count = 0;
    int32_t capacity = 0;
    TracePathPair* pairs = nullptr;  // owned array of capacity slots

    TracePathMap() = default;
    TracePathMap(const TracePathMap& other);
    // Deep copy (capacity = count); assigning to itself changes nothing.
    TracePathMap& operator=(const TracePathMap& other);
    ~TracePathMap();

    void clear();
    // Appends copies (5 slots at first, doubling when full).
    void addPair(const char* from, const char* to);
};

// Maps path through the first pair whose `from` is a prefix of it, ending
// at a separator; *result receives a new string. False when no pair matches.
bool map_path_by_prefix(const TracePathMap* map, const char* path, char** result);

struct TraceNamedValue {
    char* name = nullptr;  // owned
    uint64_t value = 0;
    uint64_t reserved = 0;
    uint16_t field16[3] = {0xFFFF, 0, 0};
};

class TraceNamedValueList {
public:
    // add refuses once the list is full and holds this many entries or more.
    static constexpr int32_t kLimit = 500000;

    int32_t count = 0;
    int32_t capacity = 0;
    TraceNamedValue* entries = nullptr;  // owned array of capacity slots

    TraceNamedValueList() = default;
    TraceNamedValueList(const TraceNamedValueList& other);
    TraceNamedValueList& operator=(const TraceNamedValueList& other);
    ~TraceNamedValueList();

    void clear();
    // Appends {copy of name, value} (5 slots at first, doubling when full).
    void add(const char* name, uint64_t value);
};
