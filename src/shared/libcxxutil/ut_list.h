// Doubly linked lists: UTList, intrusive over the callers' own records, and
// UTStringList, a list of UTString values.
#pragma once

#include <cstdint>

#include "shared/gen_sort.h"
#include "shared/libcxxutil/ut_string.h"

// The start of every UTList node: the caller's data follows the two links.
// Operations that copy or compare payloads read the 64-bit word right after
// the links.
struct UTListNode {
    UTListNode* next = nullptr;
    UTListNode* prev = nullptr;
};

// The three-word node that appendCopies allocates.
struct UTListPayloadNode : UTListNode {
    uint64_t payload = 0;
};

// Nodes belong to the caller while linked. The list frees nodes (through the
// global delete, without running destructors) only in clear, erase,
// eraseRange, removeValue and unique, and allocates them only in
// appendCopies.
struct UTList {
    UTListNode* head = nullptr;
    UTListNode* tail = nullptr;
    uint32_t count = 0;

    // Predicate of find: true for the node looked for.
    using Predicate = bool (*)(UTListNode* node, void* ctx);

    void init();
    UTListNode* pushBack(UTListNode* node);
    UTListNode* pushFront(UTListNode* node);
    // Before `before`; at the tail when it is null.
    UTListNode* insertBefore(UTListNode* before, UTListNode* node);
    void unlink(UTListNode* node);
    // Unlinks and frees the node; returns the node that followed it.
    UTListNode* erase(UTListNode* node);
    // Erases from first up to, not including, last (null: to the end).
    void eraseRange(UTListNode* first, UTListNode* last);
    void clear();
    void reverse();
    // Sorts with the stable index sort when index_sort is set, else the
    // quicksort; cmp receives ctx and pointers to two UTListNode* entries.
    void sort(bool index_sort, void* ctx, gen_sort_compare_fn cmp);
    // Moves every node of other before `before` (null: at the tail); other is
    // left empty.
    void splice(UTListNode* before, UTList* other);
    UTListNode* find(void* ctx, Predicate pred) const;
    UTListNode* findValue(uint64_t value) const;
    void removeValue(uint64_t value);
    // Erases every node whose payload equals that of the node kept before it.
    void unique();
    // Appends a new node with a copy of each payload of other (may be null).
    void appendCopies(const UTList* other);
    void assignCopies(const UTList* other);
    // Compares two UTListNode* entries by payload as unsigned values: -1, 0, 1.
    static int32_t comparePayloads(void* ctx, const void* a, const void* b);
    static uint64_t payloadOf(const UTListNode* node);
};

// A node of a UTStringList: the string first, so a node pointer is also a
// pointer to its string.
struct UTStringListNode {
    UTString value;
    UTStringListNode* next = nullptr;
    UTStringListNode* prev = nullptr;
};

class UTStringList {
public:
    UTStringListNode* head = nullptr;
    UTStringListNode* tail = nullptr;
    uint32_t count = 0;

    UTStringList() = default;
    UTStringList(const UTStringList& other);
    ~UTStringList();
    UTStringList& operator=(const UTStringList& other);

    void clear();
    UTStringListNode* append(const UTString& s);
    UTStringListNode* append(const char* text);
    UTStringListNode* prepend(const UTString& s);
    UTStringListNode* prepend(const char* text);
    UTStringListNode* appendConcat(const char* a, const char* b, const char* c = nullptr);
    UTStringListNode* prependConcat(const char* a, const char* b, const char* c = nullptr);
    // Before `before`; at the tail when it is null.
    UTStringListNode* insertBefore(UTStringListNode* before, const UTString& s);
    UTStringListNode* insertBefore(UTStringListNode* before, const char* text);
    void linkBack(UTStringListNode* node);
    void linkFront(UTStringListNode* node);
    void linkBefore(UTStringListNode* before, UTStringListNode* node);
    // Unlinks and frees the node and its string; returns the next node.
    UTStringListNode* erase(UTStringListNode* node);
    void removeLast();
    // First node whose string equals the text (NULL matches empty strings).
    UTStringListNode* find(const char* text) const;
    UTStringListNode* find(const UTString& s) const;
    void removeAll(const char* text);
    void removeAll(const UTString& s);
    void removeAllOf(const UTStringList* other);
    bool operator==(const UTStringList& other) const;
    bool operator!=(const UTStringList& other) const { return !(*this == other); }
    void appendAll(const UTStringList* other);
    static UTStringList* clone(const UTStringList* list);
    // Sorts with the stable index sort when index_sort is set, else with the
    // quicksort; with unique, of each run of equal neighbours only the first
    // stays. cmp receives a context of 0 and two UTString pointers.
    void sort(bool index_sort, bool unique, gen_sort_compare_fn cmp = compareStrings);
    static int32_t compareStrings(void* ctx, const void* a, const void* b);
    // Appends the strings to target with sep between them (and before the
    // first when target is not empty).
    void join(const char* sep, UTString* target) const;
    // Appends the non-empty pieces of text between bytes of seps.
    void split(const UTString& seps, const UTString& text);

private:
    UTStringListNode* newNode(const UTString& s);
};
