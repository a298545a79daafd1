// Version stamps, release numbers, the banner and release sequence numbers.
#include "shared/config/version_stamp.h"

#include "shared/config/indconfig.h"
#include "shared/gen_alloc.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"

namespace {

int32_t major_number = 0;
int32_t minor_number = 0;
int32_t micro_number = 0;
// -1 means not yet read; any other value is returned by gen_release_sequence as it stands.
int32_t sequence_cache = -1;
char banner[128];

constexpr int kMarker = 4;

// Mode 3 passes kMarker as the offset, so a changed record comes back from its text behind the
// marker, the same pointer that mode 1 gives.
const char* stamp(char* record, const char* default_text, int mode)
{
    if (mode == 1) return record + kMarker;
    if (mode == 3) return version_stamp_changed(record, default_text, kMarker);
    return record;
}

int32_t non_negative(int32_t v)
{
    return v < 0 ? 0 : v;
}

// The decimal number of a text, or -1 when there is none.
int32_t number_of(const char* text)
{
    return text ? gen_strtoui(text, nullptr, 10) : -1;
}

// Reads the first line of a file in the site-defaults directory of the given type, or gives null
// when that directory or the line is unavailable; callers free the result with gen_free_hook.
char* first_line(int32_t type, const char* name)
{
    const char* dir = gen_getsitedefaultsdir(type);
    return dir ? gen_read_first_line(dir, name, nullptr, nullptr) : nullptr;
}

}  // namespace

const char* version_stamp_changed(const char* record, const char* default_text, int offset)
{
    // Compares the 379 text characters behind the marker with default_text[0..378], and the first
    // position that differs decides the result.
    for (int i = 0; i < VERSION_STAMP_SIZE - kMarker - 1; ++i) {
        char r = record[kMarker + i];
        char d = default_text[i];
        if (r == d) continue;
        // A record cut short where the default holds a trailing blank.
        if (r == '\0' && (d == ' ' || d == '\0')) return nullptr;
        return record + offset;
    }
    return nullptr;
}

const char* version_stamp_product(int mode)
{
    // Offset 4 + 22 = 26 skips the marker and the maker field and lands on the version text; mode
    // 3 returns a changed record from that same offset.
    if (mode == 2) return version_stamp_product_record + kMarker + VERSION_STAMP_MAKER_SIZE;
    if (mode == 3)
        return version_stamp_changed(version_stamp_product_record, version_stamp_product_default,
                                     kMarker + VERSION_STAMP_MAKER_SIZE);
    return stamp(version_stamp_product_record, version_stamp_product_default, mode);
}

const char* version_stamp_customer(int mode)
{
    return stamp(version_stamp_customer_record, version_stamp_customer_default, mode);
}

const char* version_stamp_directory(int mode)
{
    return stamp(version_stamp_directory_record, version_stamp_directory_default, mode);
}

const char* version_stamp_vcinfo(int mode)
{
    return stamp(version_stamp_vcinfo_record, version_stamp_vcinfo_default, mode);
}

uint32_t version_word(int i)
{
    // Word 0 comes from bytes 36..39 and word 9 from bytes 0..3; a missing data block also gives
    // the all-ones value.
    if (i < 0 || i > 9 || !version_data) return 0xFFFFFFFFu;
    uint32_t v = 0;
    (void)gen_bytes_to_u32(version_data + 36 - 4 * i, &v, 1);
    return v;
}

void gen_parse_release_numbers(void)
{
    // After a successful parse or the fallback, major is positive, so later calls return at once
    // until version_stamp_reset_for_testing clears it.
    if (major_number > 0) return;
    const char* text = version_stamp_product(2);
    const char* p = text;
    while (p && *p && !(*p >= '0' && *p <= '9')) ++p;
    if (!p || !*p) {
        // With no digit anywhere in the version text, major falls back to 7 and minor and micro
        // stay 0.
        major_number = 7;
        return;
    }
    char* end = nullptr;
    major_number = non_negative(gen_strtoui(p, &end, 0));
    if (major_number == 0) {
        major_number = 7;
        return;
    }
    // Example: "Version 5.4.1" gives 5, 4 and 1, while "Version 5" stops after the major and
    // leaves minor and micro at 0.
    if (end && *end == '.') {
        minor_number = non_negative(gen_strtoui(end + 1, &end, 0));
        if (end && *end == '.') micro_number = non_negative(gen_strtoui(end + 1, &end, 0));
    }
}

int32_t gen_getversion(int32_t* minor, int32_t* micro)
{
    gen_parse_release_numbers();
    if (minor) *minor = minor_number;
    if (micro) *micro = micro_number;
    return major_number;
}

int32_t gen_getmajorversion(void)
{
    return gen_getversion(nullptr, nullptr);
}

const char* gen_version_banner(bool short_banner)
{
    const char* text = version_stamp_product(2);
    // A blank or missing version text falls through to the banner built from the release numbers.
    if (text && !gen_allblank(text)) {
        if (!short_banner) return text;
        // The eight-character "Version " prefix is dropped and trailing blanks and tabs are cut,
        // so "Version 5.4.1   " becomes "V5.4.1".
        if (gen_strprefix(text, "Version ")) {
            (void)gen_snprintf(banner, sizeof banner, "V%-0.120s", text + 8);
            size_t n = static_cast<size_t>(gen_strlen(banner));
            while (n > 0 && (banner[n - 1] == ' ' || banner[n - 1] == '\t')) banner[--n] = '\0';
            return banner;
        }
    }
    gen_parse_release_numbers();
    const char* prefix = short_banner ? "V" : "Version ";
    // Micro 0 is left out: 5.4.0 gives "V5.4" or "Version 5.4", while 5.4.1 gives "V5.4.1".
    if (micro_number != 0)
        (void)gen_snprintf(banner, sizeof banner, "%s%d.%d.%d", prefix, major_number, minor_number,
                           micro_number);
    else
        (void)gen_snprintf(banner, sizeof banner, "%s%d.%d", prefix, major_number, minor_number);
    return banner;
}

int32_t gen_release_sequence_default(const char* release_key)
{
    // Any key other than the two listed falls back to the largest value returned here.
    if (gen_streq(release_key, "v50")) return 149;
    if (gen_streq(release_key, "v54")) return 219;
    return 1000000;
}

int32_t gen_release_sequence(void)
{
    if (sequence_cache != -1) return sequence_cache;
    // The compiler-specific file is preferred, and the common file is read only when that file
    // gives no line.
    char* line = first_line(2, ".comp_sequence");
    if (!line) line = first_line(2, ".sequence");
    int32_t n = line ? number_of(line) : 0;
    gen_free_hook(line);
    // A missing file or a value below 1 is replaced by the default for key "v50", which is cached
    // just like a value read from a file.
    sequence_cache = n < 1 ? gen_release_sequence_default("v50") : n;
    return sequence_cache;
}

void gen_get_sequence_numbers(int32_t* ide, int32_t* compiler)
{
    if (ide) *ide = -1;
    if (compiler) *compiler = -1;
    char* comp_text = first_line(2, ".comp_sequence");
    char* ide_text = first_line(4, ".ide_sequence");
    // The common file is read only when at least one specific file is missing, and it serves only
    // the side that lacks its own file; each output otherwise stays -1.
    char* common = (!comp_text || !ide_text) ? first_line(4, ".sequence") : nullptr;
    const char* c = comp_text ? comp_text : common;
    const char* i = ide_text ? ide_text : common;
    if (compiler && c) *compiler = number_of(c);
    if (ide && i) *ide = number_of(i);
    gen_free_hook(comp_text);
    gen_free_hook(ide_text);
    gen_free_hook(common);
}

void version_stamp_noop(void) {}

void version_stamp_reset_for_testing(void)
{
    major_number = minor_number = micro_number = 0;
    sequence_cache = -1;
}
