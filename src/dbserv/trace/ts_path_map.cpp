/*
 * Keeps two growable owned arrays, a list of path prefix pairs and a list of named 64-bit values,
 * and maps a path through the first pair that matches. Both lists grow the same way: a capacity of
 * 0 becomes 5 and then doubles. The structs have no destructors, so copying them into the new
 * array passes ownership of their strings, and delete[] frees only the old array. Copying a whole
 * list duplicates every string and sizes the array to the count, and clear frees every owned
 * string.
 */
#include "dbserv/trace/ts_path_map.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"

namespace {

constexpr int32_t kFirstCapacity = 5;

bool isSeparator(char c)
{
    return c == '/' || c == '\\';
}

// A new array of newCapacity slots with the first count entries moved over.
template <class T>
T* regrow(T* old, int32_t count, int32_t newCapacity)
{
    T* grown = new T[static_cast<size_t>(newCapacity)];
    for (int32_t i = 0; i < count; ++i) grown[i] = old[i];
    delete[] old;
    return grown;
}

int32_t nextCapacity(int32_t capacity)
{
    // Capacities run 5, 10, 20, 40 and so on.
    return capacity == 0 ? kFirstCapacity : capacity * 2;
}

}  // namespace

// ---------------------------------------------------------------------------
// TracePathMap

TracePathMap::TracePathMap(const TracePathMap& other)
{
    *this = other;
}

TracePathMap& TracePathMap::operator=(const TracePathMap& other)
{
    // Without the self-check, clear would free the very strings about to be copied.
    if (this == &other) return *this;
    clear();
    if (other.count > 0) {
        pairs = new TracePathPair[static_cast<size_t>(other.count)];
        capacity = other.count;
        for (int32_t i = 0; i < other.count; ++i) {
            pairs[i].from = gen_strdup(other.pairs[i].from);
            pairs[i].to = gen_strdup(other.pairs[i].to);
        }
        count = other.count;
    }
    return *this;
}

TracePathMap::~TracePathMap()
{
    clear();
}

void TracePathMap::clear()
{
    for (int32_t i = 0; i < count; ++i) {
        gen_free_hook(pairs[i].from);
        gen_free_hook(pairs[i].to);
    }
    delete[] pairs;
    pairs = nullptr;
    count = 0;
    capacity = 0;
}

void TracePathMap::addPair(const char* from, const char* to)
{
    if (count == capacity) {
        const int32_t grown = nextCapacity(capacity);
        pairs = regrow(pairs, count, grown);
        capacity = grown;
    }
    pairs[count].from = gen_strdup(from);
    pairs[count].to = gen_strdup(to);
    ++count;
}

bool map_path_by_prefix(const TracePathMap* map, const char* path, char** result)
{
    if (!map || !path || !result) return false;
    for (int32_t i = 0; i < map->count; ++i) {
        const char* from = map->pairs[i].from;
        const char* to = map->pairs[i].to;
        // Pairs with a null or empty side are skipped. Matching is case-sensitive, and the first
        // match wins in the order the pairs were added.
        if (!from || !*from || !to || !*to) continue;
        const size_t n = strlen(from);
        if (strncmp(path, from, n) != 0) continue;
        const char* rest = path + n;
        // A prefix counts only when it ends at a separator, either its own last character or the
        // path's next one. So from "/src" matches "/src/a.c" but neither "/srcx/a.c" nor "/src"
        // alone.
        if (!isSeparator(*rest) && !isSeparator(from[n - 1])) continue;
        if (isSeparator(*rest)) ++rest;
        // A `to` ending in a separator is simply concatenated with the rest; otherwise
        // gen_path_join joins the two.
        char* mapped = isSeparator(to[strlen(to) - 1]) ? gen_strcat2(to, rest) : gen_path_join(to, rest);
        // A failed join ends the search, and later pairs are not tried.
        if (!mapped) return false;
        // The first character sets the style: a leading '/' or '~' turns every backslash into '/',
        // and anything else turns every '/' into a backslash. For example, "D:\\work" with "a/b.c"
        // comes out with backslashes only.
        const bool unixStyle = mapped[0] == '/' || mapped[0] == '~';
        for (char* p = mapped; *p; ++p) {
            if (unixStyle && *p == '\\')
                *p = '/';
            else if (!unixStyle && *p == '/')
                *p = '\\';
        }
        *result = mapped;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// TraceNamedValueList

TraceNamedValueList::TraceNamedValueList(const TraceNamedValueList& other)
{
    *this = other;
}

TraceNamedValueList& TraceNamedValueList::operator=(const TraceNamedValueList& other)
{
    if (this == &other) return *this;
    clear();
    if (other.count > 0) {
        entries = new TraceNamedValue[static_cast<size_t>(other.count)];
        capacity = other.count;
        for (int32_t i = 0; i < other.count; ++i) {
            // The whole struct is copied first so that value, reserved and field16 carry over;
            // only name is then replaced by its own copy.
            entries[i] = other.entries[i];
            entries[i].name = gen_strdup(other.entries[i].name);
        }
        count = other.count;
    }
    return *this;
}

TraceNamedValueList::~TraceNamedValueList()
{
    clear();
}

void TraceNamedValueList::clear()
{
    for (int32_t i = 0; i < count; ++i) gen_free_hook(entries[i].name);
    delete[] entries;
    entries = nullptr;
    count = 0;
    capacity = 0;
}

void TraceNamedValueList::add(const char* name, uint64_t value)
{
    if (count == capacity) {
        // The limit is checked only when the array is full, so the count can pass kLimit. Capacity
        // doubles from 327680 to 655360 while the count is still under 500000, and add refuses,
        // silently, only once 655360 entries are held.
        if (count >= kLimit) return;
        const int32_t grown = nextCapacity(capacity);
        entries = regrow(entries, count, grown);
        capacity = grown;
    }
    TraceNamedValue& e = entries[count];
    // The reset gives the new entry reserved 0 and field16 {0xFFFF, 0, 0} before name and value
    // are set.
    e = TraceNamedValue{};
    e.name = gen_strdup(name);
    e.value = value;
    ++count;
}
