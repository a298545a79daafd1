// Owner records of lock files and machine ids over arbitrary bytes: what is
// read never goes past the input, the text is only taken whole and within
// its cap, and it is always terminated.
// A seed is taken when it reads as a whole owner record or as a machine id;
// seeds named bad_* are meant to be neither.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "../fuzz_verdict.h"
#include "shared/gen_lockfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_lock_owner o;
    const int complete = gen_lock_owner_parse(data, size, &o);
    if (complete != o.complete) abort();
    if (o.have_pid != (size >= 4 ? 1 : 0)) abort();
    if (complete && (size < 8 || o.text_length == 0)) abort();
    if (o.have_text) {
        if (!complete || o.text_length > GEN_LOCK_OWNER_MAX || o.text_length > size - 8) abort();
        if (memchr(o.text, '\0', sizeof o.text) == nullptr) abort();
        if (memcmp(o.text, data + 8, strlen(o.text)) != 0) abort();
    }
    uint64_t serial = 0;
    const int ok = gen_lock_parse_machine_id(reinterpret_cast<const char*>(data), size, &serial);
    if (ok && size < 16) abort();
    kvt_fuzz::verdict(complete || ok);
    return 0;
}
