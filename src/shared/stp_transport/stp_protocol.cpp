/*
 * Builds the field dictionary of a binary protocol from the format texts of two interface tables,
 * and answers lookups on it. The constructor gathers every field name of both tables, sorts them
 * and drops duplicates. It then packs them into one allocation, whose pointers form the id-ordered
 * names_ array. indexOf searches that array by halves, and newIdentityTagMap gives the map of a
 * peer with the same dictionary.
 */
#include "shared/stp_transport/stp_protocol.h"

#include <algorithm>
#include <string>
#include <vector>

STPFieldDictionary::STPFieldDictionary(const STPMessageDesc* tableA, int32_t countA,
                                       const STPMessageDesc* tableB, int32_t countB)
{
    std::vector<std::string> all;
    auto collect = [&](const STPMessageDesc* table, int32_t count) {
        for (int32_t i = 0; table && i < count; ++i)
            stpForEachSpecName(table[i].format,
                               [&](const char* name, size_t n) { all.emplace_back(name, n); });
    };
    collect(tableA, countA);
    collect(tableB, countB);
    // std::string compares by unsigned byte value: upper case, then "_",
    // then lower case.
    std::sort(all.begin(), all.end());
    // std::unique works on the sorted run, so a name used by both tables gets one id:
    // {"id","name"} plus {"id"} yields ["id","name"], ids 0 and 1.
    all.erase(std::unique(all.begin(), all.end()), all.end());

    size_t bytes = 0;
    for (const std::string& s : all) bytes += s.size() + 1;
    count_ = static_cast<int32_t>(all.size());
    if (count_ == 0) return;
    // Every name with its terminator goes into one block: "id" and "name" need 3 + 5 = 8 bytes,
    // and names_[1] points 3 bytes in.
    storage_ = static_cast<char*>(gen_alloc_hook(1, bytes));
    names_ = static_cast<const char**>(gen_alloc_hook(all.size(), sizeof(const char*)));
    char* p = storage_;
    for (size_t i = 0; i < all.size(); ++i) {
        memcpy(p, all[i].c_str(), all[i].size() + 1);
        names_[i] = p;
        p += all[i].size() + 1;
    }
}

STPFieldDictionary::~STPFieldDictionary()
{
    gen_free_hook(names_);
    gen_free_hook(storage_);
}

int32_t STPFieldDictionary::indexOf(const char* name) const
{
    if (!name) return -1;
    int32_t lo = 0;
    int32_t hi = count_;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        // strcmp orders by unsigned byte value, as the sort above does, so halving the range finds
        // any name that is present.
        const int c = strcmp(names_[mid], name);
        if (c == 0) return mid;
        if (c < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return -1;
}

int32_t* STPFieldDictionary::newIdentityTagMap() const
{
    if (count_ == 0) return nullptr;
    auto* map = static_cast<int32_t*>(gen_alloc_hook(static_cast<uint64_t>(count_), sizeof(int32_t)));
    for (int32_t i = 0; i < count_; ++i) map[i] = i;
    return map;
}
