// The entity text reader over arbitrary text: it never reads past the
// terminator, and what it reads, written back, reads the same (whole, with
// no message) and is written again to the same text.
// Seeds named bad_* are meant to be refused (read only in part).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "../fuzz_verdict.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_string.h"
#include "tcserv/tcs_entity.h"

namespace {

uint32_t messages = 0;

void counting(uint32_t, const char*, va_list)
{
    ++messages;
}

void check(bool ok)
{
    if (!ok) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32768) return 0;  // item names are looked up one by one
    gen_message_hook = counting;
    // A block that ends at the terminator, so a read past it is caught.
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    TCS_ENTITY_ARRAY first;
    messages = 0;
    const bool ok = entitiesFromText(text.data(), first);
    check(ok == (messages == 0));
    kvt_fuzz::verdict(ok);

    messages = 0;
    const UTString written = entitiesToText(first);
    TCS_ENTITY_ARRAY second;
    check(entitiesFromText(written.c_str(), second));
    check(messages == 0);
    check(second.count() == first.count());
    for (uint32_t i = 0; i < first.count(); ++i) {
        check(second[i] == first[i]);
        check(second[i].isPartial() == first[i].isPartial());
    }
    const UTString again = entitiesToText(second);
    check(std::strcmp(again.c_str(), written.c_str()) == 0);
    return 0;
}
