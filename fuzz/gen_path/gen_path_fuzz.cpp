// Path canonicalisation, extension parsing and the other textual path
// operations over arbitrary bytes. The first byte picks the separator; the
// rest is split at its first newline into two paths.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_alloc.h"
#include "shared/gen_path.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

void release(void* p)
{
    gen_free_hook(p);
}

void exercise(const std::string& a, const std::string& b)
{
    const char* pa = a.c_str();
    const char* pb = b.c_str();
    // Canonicalisation works in place, so each pass gets a fresh copy of a.
    for (int convert = 0; convert < 2; ++convert) {
        std::string buf = a;
        gen_path_canonicalize(buf.data(), convert);
        check(strlen(buf.c_str()) <= strlen(pa));  // never grows
    }
    const char* ext = gen_get_extension(pa);
    // Extensions other than "so" and "sa" must point inside pa, after its first byte.
    if (ext && strcmp(ext, "so") != 0 && strcmp(ext, "sa") != 0) check(ext > pa && ext <= pa + strlen(pa));
    (void)gen_has_extension(pa, pb);
    const char* base = gen_basename(pa);
    check(base >= pa && base <= pa + strlen(pa));
    const char* end = gen_path_first_component_end(pa);
    check(!end || (end >= pa && end <= pa + strlen(pa)));
    (void)gen_path_depth(pa);
    (void)gen_path_has_suffix(pa, pb, 0);
    (void)gen_path_has_suffix(pb, pa, 1);
    (void)gen_path_same_dir(pa, pb);
    (void)gen_path_is_direct_child(pa, pb);
    (void)gen_path_is_under(pa, pb);
    (void)gen_same_stem(pa, pb);
    // Each of these results is allocated for the caller and released through the free hook.
    release(gen_dirname(pa));
    release(gen_path_first_component(pa));
    release(gen_path_join(pa, pb));
    release(gen_path_join_if_relative(pa, pb));
    release(gen_path_relative(pa, pb, 0, 3));
    release(gen_replace_extension(pa, pb));
    release(gen_add_extension(pa, pb));
    release(gen_path_derive(pb, pa, "_s", "e"));
    char* joined = gen_path_join(pa, pb);
    // The join holds at most both paths and one separator: "a" and "b" give at most 3 characters.
    if (joined) check(strlen(joined) <= strlen(pa) + strlen(pb) + 1);
    release(joined);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // An empty input has no selector byte; inputs over 4096 bytes are skipped.
    if (size == 0 || size > 4096) return 0;
    gen_set_path_separator((data[0] & 1) ? '\\' : '/');
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    rest = rest.c_str();  // paths end at their first NUL
    size_t nl = rest.find('\n');
    std::string a = rest.substr(0, nl);
    // Without a newline the second path is empty.
    std::string b = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
    exercise(a, b);
    // Both orders run, so each path takes both roles in the two-argument calls.
    exercise(b, a);
    // The separator is global state, so it goes back to '/' before the next input.
    gen_set_path_separator('/');
    return 0;
}
