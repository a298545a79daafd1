// Archive detection and line-fix records of the ELF library.
#include <cerrno>
#include <cstring>

#include "exereader/genelf.h"
#include "exereader/genelf_internal.h"
#include "shared/gen_file.h"
#include "shared/gen_number.h"

using namespace genelf_detail;

namespace {

// One archive form: its magic, the size of a member header, where the
// header's size text lies and where its two terminating bytes are.
struct ArchiveForm {
    size_t header_size;
    size_t size_at;
    size_t size_width;
    size_t end_at;
    bool wide;
};
constexpr ArchiveForm kStandard{60, 48, 10, 58, false};
constexpr ArchiveForm kWide{78, 48, 28, 76, true};

bool is_special(const unsigned char* header)
{
    return header[0] == '/' && !(header[1] >= '0' && header[1] <= '9');
}

// Whether the first ordinary member of the archive at the stream's
// position (after the magic) starts with the ELF magic.
bool first_member_is_elf(FILE* stream, const char* name, const ArchiveForm& form)
{
    unsigned char header[78] = {};
    for (;;) {
        if (fread(header, 1, form.header_size, stream) != form.header_size) return false;
        if (header[form.end_at] != 0x60 || header[form.end_at + 1] != 0x0A) return false;
        if (!is_special(header)) return genelf_is_elf(stream, name);
        // The size text is not terminated inside the header: copy it out.
        char text[32] = {};
        memcpy(text, header + form.size_at, form.size_width);
        int64_t size = 0;
        if (form.wide) {
            size = gen_strtoll_impl(text, nullptr, 10);
        } else {
            uint32_t serial = genelf_error_serial();
            size = genelf_parse_decimal(text);
            if (genelf_error_serial() != serial) return false;
        }
        // A negative size would step back onto this header again and again;
        // it is a broken header. Member data is padded to an even length.
        if (size < 0 || size == INT64_MAX) return false;
        size += size & 1;
        if (gen_fseek64(stream, size, SEEK_CUR) != 0) return false;
    }
}

char g_linefix[29] = {};

}  // namespace

int32_t genelf_parse_decimal(const char* text)
{
    errno = 0;
    char* end = nullptr;
    int64_t value = gen_strtoll_impl(text, &end, 10);
    if (end == text || errno != 0 || value < INT32_MIN || value > INT32_MAX) {
        fatal("Invalid argument %s", text);
        return 0;
    }
    return static_cast<int32_t>(value);
}

bool genelf_is_elf_archive(FILE* stream, const char* name)
{
    FILE* f = stream;
    int64_t pos = 0;
    if (f) {
        pos = gen_ftell64(f);
        if (pos < 0) return false;
    } else {
        f = gen_safe_fopen(name, "library", "rb");
        if (!f) return false;
    }
    char magic[10] = {};
    bool result = false;
    if (fread(magic, 1, 8, f) == 8) {
        if (memcmp(magic, "!<arch>\n", 8) == 0)
            result = first_member_is_elf(f, name, kStandard);
        else if (fread(magic + 8, 1, 2, f) == 2 && memcmp(magic, "!<arch64>\n", 10) == 0)
            result = first_member_is_elf(f, name, kWide);
    }
    if (stream)
        (void)gen_safe_fseek64(name, stream, pos, SEEK_SET);
    else
        (void)gen_safe_fclose(name, "library", f);
    return result;
}

const char* genelf_read_master_linefix(FILE* stream, uint64_t offset, int32_t elf_class)
{
    g_linefix[0] = '\0';
    if (offset != GENELF_NO_OFFSET) {
        if (!seek(stream, offset, nullptr)) return g_linefix;
        uint32_t serial = genelf_error_serial();
        uint32_t type = genelf_read32(stream);
        if (genelf_error_serial() != serial) return g_linefix;
        if (type != 6 && type != 7) {
            genelf_error("genelf_read_master_linefix: unexpected type");
            return g_linefix;
        }
    }
    uint64_t size = 0;
    if (elf_class == 32)
        size = 16;
    else if (elf_class == 64)
        size = 28;
    else
        genelf_bad_class();
    if (size != 0 && !genelf_read_bytes(stream, g_linefix, size)) {
        g_linefix[0] = '\0';
        return g_linefix;
    }
    g_linefix[size] = '\0';
    return g_linefix;
}
