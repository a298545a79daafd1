// The ELF library's error policy, byte order and scalar fields,
// identification, headers, section headers and program headers.
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "exereader/genelf.h"
#include "exereader/genelf_internal.h"
#include "exereader/genelf_widening.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"

namespace {

// Byte order for every scalar read and write. read_ident sets it from the identification's data
// byte (2 gives MSB, any other value LSB), and genelf_set_byte_order sets it directly. It is one
// global, not kept per stream, so reading the header of one file changes how later fields of any
// other file are decoded.
uint32_t g_byte_order = GENELF_ORDER_UNSET;
// When non-null, reported errors store -1 here and return instead of exiting. Nothing in this file
// sets it back to 0 except genelf_set_error_flag.
int32_t* g_error_flag = nullptr;
// Bumped by every error report in either mode. Callers snapshot it before a call and compare it
// afterwards, as genelf_read_master_linefix does, to learn whether that one call failed. The flag
// itself cannot tell them this, because it stays -1 after the first error.
uint32_t g_error_serial = 0;

// Byte sizes of the fixed on-disk records. A header's entry size may be larger than these; the
// readers then skip the extra bytes of each entry.
constexpr uint64_t kElf32ShdrSize = 40;
constexpr uint64_t kElf64ShdrSize = 64;
constexpr uint64_t kElf32PhdrSize = 32;
constexpr uint64_t kElf64PhdrSize = 56;
// Highest offset seek accepts, since gen_fseek64 takes a signed 64-bit offset.
constexpr int64_t kMaxOffset = INT64_MAX;

// Needs at least four readable bytes. Callers zero-fill their buffers, so a short read leaves
// zeros that can never match 0x7F.
bool has_magic(const uint8_t* ident)
{
    return ident[0] == 0x7F && ident[1] == 'E' && ident[2] == 'L' && ident[3] == 'F';
}

// Size of the file behind the stream, the position kept; -1 when unknown.
int64_t stream_size(FILE* stream)
{
    int64_t pos = gen_ftell64(stream);
    if (pos < 0) return -1;
    if (gen_fseek64(stream, 0, SEEK_END) != 0) return -1;
    int64_t end = gen_ftell64(stream);
    // If restoring the position fails, the result is -1 even though the end was found, and the
    // stream may be left at the end of the file.
    if (gen_fseek64(stream, pos, SEEK_SET) != 0) return -1;
    return end;
}

// Builds the value from nbytes bytes in the global order. In MSB order each byte is shifted in
// from the right; in LSB order byte i lands at bit 8*i. For example, bytes 12 34 give 0x1234 in
// MSB order and 0x3412 in LSB order. With the order unset it reports an error and returns 0
// without consuming any bytes.
uint64_t read_scalar(FILE* stream, int nbytes)
{
    if (g_byte_order == GENELF_ORDER_UNSET) {
        genelf_error("internal, endian not set");
        return 0;
    }
    uint64_t value = 0;
    for (int i = 0; i < nbytes; ++i) {
        int c = getc(stream);
        // A byte past end of file counts as 0xFF and no error is raised. A truncated 4-byte LSB
        // field holding only 0x10 therefore reads as 0xFFFFFF10; extent checks before the loops
        // are what keep reads inside the file.
        uint64_t byte = c == EOF ? 0xFFu : static_cast<uint64_t>(c) & 0xFFu;
        if (g_byte_order == GENELF_ORDER_MSB)
            value = (value << 8) | byte;
        else
            value |= byte << (8 * i);
    }
    return value;
}

// MSB writes the highest byte first. For value 0x1234 with 2 bytes the shifts are 8 then 0, giving
// 12 34, while LSB gives 34 12. Failures from putc are not checked.
void write_scalar(FILE* stream, uint64_t value, int nbytes, bool msb)
{
    for (int i = 0; i < nbytes; ++i) {
        int shift = msb ? 8 * (nbytes - 1 - i) : 8 * i;
        putc(static_cast<int>((value >> shift) & 0xFFu), stream);
    }
}

// Resolves an entry size of 0 to the record size; false for an entry size
// below it.
bool resolve_entsize(uint64_t* entsize, uint64_t record)
{
    // With record 40: an entry size of 0 becomes 40 and passes, 32 fails, and 48 passes, so the
    // reader then skips 8 trailing bytes per entry.
    if (*entsize == 0) *entsize = record;
    return *entsize >= record;
}

// Frees only blocks this library allocated, so a buffer the caller passed in survives a failed
// read.
void free_if_owned(void* block, bool owned)
{
    if (owned) gen_free_hook(block);
}

}  // namespace

// ---------------------------------------------------------------------------
// Internal helpers

namespace genelf_detail {

// Same policy as genelf_error, so the flag and serial behave alike. Unlike genelf_error it neither
// preserves errno nor takes the PERROR_EXIT path. When formatting yields null, the raw format
// string is printed instead.
void fatal(const char* fmt, ...)
{
    ++g_error_serial;
    if (g_error_flag) {
        *g_error_flag = -1;
        return;
    }
    va_list ap;
    va_start(ap, fmt);
    char* text = gen_vasprintf(fmt, ap);
    va_end(ap);
    gen_fatal_exit(1, "%s", text ? text : fmt);
    gen_free_hook(text);
}

bool seek(FILE* stream, uint64_t offset, const char* name)
{
    // Reject values above INT64_MAX before the signed cast, which would otherwise turn them
    // negative.
    if (offset > static_cast<uint64_t>(kMaxOffset)) {
        genelf_error("ELF file offset 0x%I64x is out of range", offset);
        return false;
    }
    // A file offset the system cannot seek to is an error of the file, made
    // through the library's policy (the message of a failed checked seek).
    if (gen_fseek64(stream, static_cast<int64_t>(offset), SEEK_SET) != 0) {
        if (name)
            genelf_error("seek failed to 0x%I64x in '%s'", offset, name);
        else
            genelf_error("seek failed to 0x%I64x in file", offset);
        return false;
    }
    return true;
}

// Overflow test without wrapping. With base 0x10 and offset UINT64_MAX-8, the offset exceeds
// UINT64_MAX-0x10, so an error is reported and *out is left untouched.
bool add_offset(uint64_t base, uint64_t offset, uint64_t* out)
{
    if (offset > UINT64_MAX - base) {
        genelf_error("ELF file offset 0x%I64x is out of range", offset);
        return false;
    }
    *out = base + offset;
    return true;
}

// Consumes n bytes one at a time and stops quietly at end of file, so a short tail of padding is
// not reported.
void skip(FILE* stream, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        if (getc(stream) == EOF) break;
}

// A count of 0 gives null, and a size of 0 skips the product check and also ends in null, because
// genelf_alloc returns null for 0. A product that would wrap past 64 bits is reported instead of
// being allocated.
void* alloc_array(uint64_t count, uint64_t size)
{
    if (count == 0) return nullptr;
    if (size != 0 && count > UINT64_MAX / size) {
        genelf_error("out of memory allocating %zd bytes", UINT64_MAX);
        return nullptr;
    }
    return genelf_alloc(count * size);
}

}  // namespace genelf_detail

using namespace genelf_detail;

// ---------------------------------------------------------------------------
// Error policy and allocation

void genelf_error(const char* fmt, ...)
{
    ++g_error_serial;
    if (g_error_flag) {
        *g_error_flag = -1;
        return;
    }
    // errno is saved before formatting, because gen_vasprintf may change it. It is restored so
    // that PERROR_EXIT describes the failure that led here, and a nonzero errno chooses that path
    // over a plain exit.
    int saved = errno;
    va_list ap;
    va_start(ap, fmt);
    char* text = gen_vasprintf(fmt, ap);
    va_end(ap);
    errno = saved;
    if (saved != 0)
        PERROR_EXIT(1, "%s", text ? text : fmt);
    else
        gen_fatal_exit(1, "%s", text ? text : fmt);
    gen_free_hook(text);
}

// Passing null returns to exiting on error. A non-null flag is cleared so that a later -1 means an
// error since this call.
void genelf_set_error_flag(int32_t* flag)
{
    g_error_flag = flag;
    if (flag) *flag = 0;
}

int32_t* genelf_error_flag()
{
    return g_error_flag;
}

// The value wraps after 2^32 reports, so callers should compare for equality, never order.
uint32_t genelf_error_serial()
{
    return g_error_serial;
}

void genelf_overflow()
{
    genelf_error("ELF file overflow");
}

void genelf_bad_class()
{
    genelf_error("Unexpected elfbits");
}

void* genelf_alloc(uint64_t size)
{
    // A request of 0 bytes yields null rather than a zero-length block, so callers must allow for
    // a null result when a size may be zero.
    if (size == 0) return nullptr;
    return gen_alloc_hook(1, size);
}

void* genelf_alloc_zeroed(uint64_t size)
{
    return genelf_alloc(size);
}

// Bytes from the current position to the end of the file. Returns 0 when positioned past the end,
// and -1 for a null stream or when position or size cannot be found.
int64_t genelf_bytes_left(FILE* stream)
{
    if (!stream) return -1;
    int64_t pos = gen_ftell64(stream);
    int64_t size = stream_size(stream);
    if (pos < 0 || size < 0) return -1;
    return size > pos ? size - pos : 0;
}

// A GENELF_NO_OFFSET offset means the current position. The check divides instead of multiplying,
// so count*entsize cannot overflow. Example: file size 1000, start 600, entsize 40 gives room 400
// and 400/40 = 10, so count 10 passes and 11 fails. A zero count or entry size passes whenever
// start lies within the file.
bool genelf_check_extent(FILE* stream, uint64_t offset, uint64_t count, uint64_t entsize, const char* what)
{
    bool ok = false;
    int64_t size = stream ? stream_size(stream) : -1;
    uint64_t start = offset;
    if (offset == GENELF_NO_OFFSET) {
        int64_t pos = stream ? gen_ftell64(stream) : -1;
        start = pos < 0 ? UINT64_MAX : static_cast<uint64_t>(pos);
    }
    // An unknown file size or unknown position (start UINT64_MAX) always fails the check.
    if (size >= 0 && start <= static_cast<uint64_t>(size)) {
        uint64_t room = static_cast<uint64_t>(size) - start;
        if (count == 0 || entsize == 0)
            ok = true;
        else
            ok = count <= room / entsize;
    }
    if (!ok) genelf_error("ELF file too short for %s", what);
    return ok;
}

void* genelf_read_bytes(FILE* stream, void* buf, uint64_t size)
{
    if (size == 0) return buf;
    int64_t left = genelf_bytes_left(stream);
    // Checking the remaining size before allocating means a bogus size from a damaged header never
    // asks for a huge block.
    if (left < 0 || size > static_cast<uint64_t>(left)) {
        genelf_error("read failed, unexpected EOF");
        return nullptr;
    }
    // With a null buf the block is allocated here and owned by the caller on success. On a failed
    // read it is freed, while a caller's buffer is left as it is.
    bool owned = buf == nullptr;
    if (owned) buf = genelf_alloc(size);
    size_t got = fread(buf, 1, static_cast<size_t>(size), stream);
    if (got != size) {
        genelf_error(feof(stream) ? "read failed, unexpected EOF" : "read failed");
        free_if_owned(buf, owned);
        return nullptr;
    }
    return buf;
}

uint32_t* genelf_read_words(FILE* stream, uint32_t* buf, uint64_t count)
{
    if (count == 0) return buf;
    // Each word takes four file bytes, read from the current position in the global byte order.
    if (!genelf_check_extent(stream, GENELF_NO_OFFSET, count, 4, "words")) return nullptr;
    if (!buf) buf = static_cast<uint32_t*>(alloc_array(count, sizeof(uint32_t)));
    for (uint64_t i = 0; i < count; ++i) buf[i] = genelf_read32(stream);
    return buf;
}

// ---------------------------------------------------------------------------
// Byte order and scalar fields

uint32_t genelf_byte_order()
{
    return g_byte_order;
}

void genelf_set_byte_order(uint32_t order)
{
    // Affects every subsequent scalar read and write, for all streams.
    g_byte_order = order;
}

int genelf_getc(FILE* stream)
{
    return getc(stream);
}

uint16_t genelf_read16(FILE* stream)
{
    // The 2-byte and 4-byte readers truncate read_scalar's 64-bit result. A byte order error
    // therefore still yields 0.
    return static_cast<uint16_t>(read_scalar(stream, 2));
}

uint32_t genelf_read32(FILE* stream)
{
    return static_cast<uint32_t>(read_scalar(stream, 4));
}

uint64_t genelf_read64(FILE* stream)
{
    return read_scalar(stream, 8);
}

void genelf_write16(FILE* stream, uint16_t value)
{
    if (g_byte_order == GENELF_ORDER_UNSET) {
        genelf_error("internal, endian not set");
        return;
    }
    write_scalar(stream, value, 2, g_byte_order == GENELF_ORDER_MSB);
}

void genelf_write32(FILE* stream, uint32_t value)
{
    if (g_byte_order == GENELF_ORDER_UNSET) {
        genelf_error("internal, endian not set");
        return;
    }
    write_scalar(stream, value, 4, g_byte_order == GENELF_ORDER_MSB);
}

void genelf_write64(FILE* stream, uint64_t value)
{
    write_scalar(stream, value, 8, g_byte_order == GENELF_ORDER_MSB);
}

// ---------------------------------------------------------------------------
// Identification

bool genelf_is_elf(FILE* stream, const char* name)
{
    // With a stream, tests the four bytes at the current position and restores it, so a member
    // inside an archive can be tested in place. Without a stream the file is opened by name, and a
    // short read counts as not ELF.
    uint8_t ident[4] = {};
    if (stream) {
        int64_t pos = gen_ftell64(stream);
        if (pos < 0) return false;
        for (auto& b : ident) {
            int c = getc(stream);
            b = c == EOF ? 0 : static_cast<uint8_t>(c);
        }
        (void)gen_safe_fseek64(name, stream, pos, SEEK_SET);
        return has_magic(ident);
    }
    FILE* f = gen_safe_fopen(name, "object file", "rb");
    if (!f) return false;
    size_t got = fread(ident, 1, sizeof ident, f);
    (void)gen_safe_fclose(name, "object file", f);
    return got == sizeof ident && has_magic(ident);
}

// Returns 32 or 64 from the class byte (1 or 2). Every other value, bad magic, or a failed open,
// seek or read gives -1. The stream's position is restored whether or not the read succeeds. A
// read that runs short goes through genelf_read_bytes, so it is also reported by the error policy.
int32_t elf_file_class(FILE* stream, uint64_t image_offset, const char* name)
{
    uint8_t ident[16] = {};
    if (stream) {
        int64_t pos = gen_ftell64(stream);
        if (pos < 0) return -1;
        if (!seek(stream, image_offset, name)) return -1;
        bool read = genelf_read_bytes(stream, ident, sizeof ident) != nullptr;
        (void)gen_safe_fseek64(name, stream, pos, SEEK_SET);
        if (!read) return -1;
    } else {
        // Asked for any file the caller can name: one that cannot be opened
        // or read, or is too short, is simply not ELF.
        FILE* f = name ? V_fopen(name, "rb") : nullptr;
        if (!f) return -1;
        size_t got = fread(ident, 1, sizeof ident, f);
        fclose(f);
        if (got != sizeof ident) return -1;
    }
    if (!has_magic(ident)) return -1;
    switch (ident[GENELF_EI_CLASS]) {
        case 1:
            return 32;
        case 2:
            return 64;
        default:
            return -1;
    }
}

// Always reads the identification at offset 0 of the stream, not at the current position, then
// restores the position. A data byte of 2 means big-endian.
bool genelf_is_big_endian(FILE* stream, const char* name)
{
    uint8_t ident[16] = {};
    if (stream) {
        int64_t pos = gen_ftell64(stream);
        if (pos < 0) return false;
        (void)gen_safe_fseek64(name, stream, 0, SEEK_SET);
        bool read = genelf_read_bytes(stream, ident, sizeof ident) != nullptr;
        (void)gen_safe_fseek64(name, stream, pos, SEEK_SET);
        return read && ident[GENELF_EI_DATA] == 2;
    }
    FILE* f = gen_safe_fopen(name, "object file", "rb");
    if (!f) return false;
    bool read = genelf_read_bytes(f, ident, sizeof ident) != nullptr;
    (void)gen_safe_fclose(name, "object file", f);
    return read && ident[GENELF_EI_DATA] == 2;
}

// ---------------------------------------------------------------------------
// Headers

namespace {

// Identification bytes, magic check and byte order, shared by both classes.
bool read_ident(FILE* stream, uint8_t* ident)
{
    // Sets the global byte order as a side effect, so it must run before any multi-byte header
    // field is read.
    if (!genelf_read_bytes(stream, ident, 16)) return false;
    if (!has_magic(ident)) {
        genelf_error("bad elf magic number");
        return false;
    }
    g_byte_order = ident[GENELF_EI_DATA] == 2 ? GENELF_ORDER_MSB : GENELF_ORDER_LSB;
    return true;
}

// The fields after e_shoff have the same widths in both classes, so one template reads them in
// file order for either header type.
template <class H>
void read_header_tail(FILE* stream, H* hdr)
{
    hdr->e_flags = genelf_read32(stream);
    hdr->e_ehsize = genelf_read16(stream);
    hdr->e_phentsize = genelf_read16(stream);
    hdr->e_phnum = genelf_read16(stream);
    hdr->e_shentsize = genelf_read16(stream);
    hdr->e_shnum = genelf_read16(stream);
    hdr->e_shstrndx = genelf_read16(stream);
}

// e_shnum and e_shstrndx are cast to whatever types the destination declares, so
// genelf_readXheader can later store the count taken from section 0.
template <class Out, class In>
void copy_header(Out* out, const In* in)
{
    memcpy(out->e_ident, in->e_ident, sizeof out->e_ident);
    out->e_type = in->e_type;
    out->e_machine = in->e_machine;
    out->e_version = in->e_version;
    out->e_entry = in->e_entry;
    out->e_phoff = in->e_phoff;
    out->e_shoff = in->e_shoff;
    out->e_flags = in->e_flags;
    out->e_ehsize = in->e_ehsize;
    out->e_phentsize = in->e_phentsize;
    out->e_phnum = in->e_phnum;
    out->e_shentsize = in->e_shentsize;
    out->e_shnum = static_cast<decltype(out->e_shnum)>(in->e_shnum);
    out->e_shstrndx = static_cast<decltype(out->e_shstrndx)>(in->e_shstrndx);
}

}  // namespace

// The stream must be positioned at the start of the header. Entry, program-header offset and
// section-header offset are 4 bytes here and 8 in the 64-bit form. Nothing beyond the magic is
// validated.
bool elf_readheader_fields(FILE* stream, elf32_header* hdr)
{
    if (!read_ident(stream, hdr->e_ident)) return false;
    hdr->e_type = genelf_read16(stream);
    hdr->e_machine = genelf_read16(stream);
    hdr->e_version = genelf_read32(stream);
    hdr->e_entry = genelf_read32(stream);
    hdr->e_phoff = genelf_read32(stream);
    hdr->e_shoff = genelf_read32(stream);
    read_header_tail(stream, hdr);
    return true;
}

bool elf64_readheader_fields(FILE* stream, elf64_header* hdr)
{
    if (!read_ident(stream, hdr->e_ident)) return false;
    hdr->e_type = genelf_read16(stream);
    hdr->e_machine = genelf_read16(stream);
    hdr->e_version = genelf_read32(stream);
    hdr->e_entry = genelf_read64(stream);
    hdr->e_phoff = genelf_read64(stream);
    hdr->e_shoff = genelf_read64(stream);
    read_header_tail(stream, hdr);
    return true;
}

// A null hdr is allocated with new and must be deleted by the caller. It is also deleted here on
// failure. A zero section count with a nonzero section-header offset is rejected, because this
// form does not consult section 0 as genelf_readXheader does.
elf32_header* elf_readheader(FILE* stream, elf32_header* hdr)
{
    bool owned = hdr == nullptr;
    if (owned) hdr = new elf32_header;
    if (!elf_readheader_fields(stream, hdr)) {
        if (owned) delete hdr;
        return nullptr;
    }
    if (hdr->e_shnum == 0 && hdr->e_shoff > 0) {
        genelf_error("elf_readheader: Too many ELF sections");
        if (owned) delete hdr;
        return nullptr;
    }
    return hdr;
}

elf64_header* elf64_readheader(FILE* stream, elf64_header* hdr)
{
    bool owned = hdr == nullptr;
    if (owned) hdr = new elf64_header;
    if (!elf64_readheader_fields(stream, hdr)) {
        if (owned) delete hdr;
        return nullptr;
    }
    if (hdr->e_shnum == 0 && hdr->e_shoff > 0) {
        genelf_error("elf64_readheader: Too many ELF sections");
        if (owned) delete hdr;
        return nullptr;
    }
    return hdr;
}

elf64_header* genelf_readheader(FILE* stream, elf64_header* hdr, int32_t elf_class)
{
    // An unsupported class returns null without reporting an error, unlike genelf_readXheader.
    if (elf_class != 32 && elf_class != 64) return nullptr;
    bool owned = hdr == nullptr;
    if (owned) hdr = new elf64_header;
    bool ok = false;
    if (elf_class == 32) {
        elf32_header h32;
        ok = elf_readheader(stream, &h32) != nullptr;
        if (ok) elf_header_to_elf64(&h32, hdr);
    } else {
        ok = elf64_readheader(stream, hdr) != nullptr;
    }
    if (!ok) {
        if (owned) delete hdr;
        return nullptr;
    }
    return hdr;
}

// The field list and its widening live in kHeaderFields. The identification bytes are copied
// separately because they are not a scalar field.
elf64_header* elf_header_to_elf64(const elf32_header* in, elf64_header* out)
{
    if (!out) out = new elf64_header;
    memcpy(out->e_ident, in->e_ident, sizeof out->e_ident);
    kHeaderFields.widen(*out, *in);
    return out;
}

elf32_header* elf64_header_to_elf(const elf64_header* in, elf32_header* out)
{
    // Every field is checked to fit before anything is allocated, so on overflow nothing is
    // allocated and out is not written.
    if (!kHeaderFields.fits(*in)) {
        genelf_overflow();
        return nullptr;
    }
    if (!out) out = new elf32_header;
    memcpy(out->e_ident, in->e_ident, sizeof out->e_ident);
    kHeaderFields.narrow(*out, *in);
    return out;
}

// Reads from the stream's current position, which must be the header. image_offset is only the
// base added to e_shoff to find section 0 when extended numbering is used. On failure a header
// allocated here is deleted.
genelf_header* genelf_readXheader(FILE* stream, uint64_t image_offset, genelf_header* hdr, int32_t elf_class)
{
    if (elf_class != 32 && elf_class != 64) {
        genelf_bad_class();
        return nullptr;
    }
    bool owned = hdr == nullptr;
    if (owned) hdr = new genelf_header;
    bool ok = false;
    if (elf_class == 32) {
        elf32_header h32;
        ok = elf_readheader_fields(stream, &h32);
        if (ok) copy_header(hdr, &h32);
    } else {
        elf64_header h64;
        ok = elf64_readheader_fields(stream, &h64);
        if (ok) copy_header(hdr, &h64);
    }
    if (ok && hdr->e_shnum == 0 && hdr->e_shoff > 0) {
        // Extended numbering: the real count (and name-table index) are in
        // section 0.
        uint64_t offset = 0;
        genelf_secheader* sec0 = nullptr;
        if (add_offset(image_offset, hdr->e_shoff, &offset))
            sec0 = genelf_readXsecheader(stream, nullptr, 1, offset, hdr->e_shentsize, elf_class);
        if (!sec0) {
            genelf_error("genelf_readXheader: Unable to read section header");
            ok = false;
        } else if (sec0->sh_size > UINT32_MAX) {
            genelf_overflow();
            ok = false;
        } else {
            hdr->e_shnum = static_cast<uint32_t>(sec0->sh_size);
            if (hdr->e_shstrndx == 0xFFFF) hdr->e_shstrndx = sec0->sh_link;
        }
        gen_free_hook(sec0);
    }
    if (!ok) {
        if (owned) delete hdr;
        return nullptr;
    }
    return hdr;
}

// ---------------------------------------------------------------------------
// Section headers

elf32_secheader* elf_readsecheader(FILE* stream, elf32_secheader* buf, uint64_t count, uint64_t offset,
                                   uint64_t entsize)
{
    // The entry size is resolved before the count test, so a too-small entry size fails even when
    // count is 0. GENELF_NO_OFFSET reads from the current position. Each entry reads ten 4-byte
    // fields and then skips any excess.
    if (!resolve_entsize(&entsize, kElf32ShdrSize)) return nullptr;
    if (count == 0) return buf;
    if (!genelf_check_extent(stream, offset, count, entsize, "section headers")) return nullptr;
    if (offset != GENELF_NO_OFFSET && !seek(stream, offset, nullptr)) return nullptr;
    if (!buf) buf = static_cast<elf32_secheader*>(alloc_array(count, sizeof(elf32_secheader)));
    for (uint64_t i = 0; i < count; ++i) {
        elf32_secheader& s = buf[i];
        s.sh_name = genelf_read32(stream);
        s.sh_type = genelf_read32(stream);
        s.sh_flags = genelf_read32(stream);
        s.sh_addr = genelf_read32(stream);
        s.sh_offset = genelf_read32(stream);
        s.sh_size = genelf_read32(stream);
        s.sh_link = genelf_read32(stream);
        s.sh_info = genelf_read32(stream);
        s.sh_addralign = genelf_read32(stream);
        s.sh_entsize = genelf_read32(stream);
        skip(stream, entsize - kElf32ShdrSize);
    }
    return buf;
}

elf64_secheader* elf64_readsecheader(FILE* stream, elf64_secheader* buf, uint64_t count, uint64_t offset,
                                     uint64_t entsize)
{
    if (!resolve_entsize(&entsize, kElf64ShdrSize)) return nullptr;
    if (count == 0) return buf;
    if (!genelf_check_extent(stream, offset, count, entsize, "section headers")) return nullptr;
    if (offset != GENELF_NO_OFFSET && !seek(stream, offset, nullptr)) return nullptr;
    if (!buf) buf = static_cast<elf64_secheader*>(alloc_array(count, sizeof(elf64_secheader)));
    for (uint64_t i = 0; i < count; ++i) {
        elf64_secheader& s = buf[i];
        s.sh_name = genelf_read32(stream);
        s.sh_type = genelf_read32(stream);
        // In the 64-bit layout flags, addr, offset, size, addralign and entsize are 8 bytes, while
        // name, type, link and info stay 4.
        s.sh_flags = genelf_read64(stream);
        s.sh_addr = genelf_read64(stream);
        s.sh_offset = genelf_read64(stream);
        s.sh_size = genelf_read64(stream);
        s.sh_link = genelf_read32(stream);
        s.sh_info = genelf_read32(stream);
        s.sh_addralign = genelf_read64(stream);
        s.sh_entsize = genelf_read64(stream);
        skip(stream, entsize - kElf64ShdrSize);
    }
    return buf;
}

genelf_secheader* elf_secheader_to_X(genelf_secheader* out, const elf32_secheader* in, uint64_t count)
{
    // The widening copies count entries field by field through kSecheaderFields.
    if (!out) out = static_cast<genelf_secheader*>(alloc_array(count, sizeof(genelf_secheader)));
    kSecheaderFields.widen(out, in, count);
    return out;
}

genelf_secheader* genelf_readXsecheader(FILE* stream, genelf_secheader* buf, uint64_t count, uint64_t offset,
                                        uint64_t entsize, int32_t elf_class)
{
    if (elf_class != 32 && elf_class != 64) {
        genelf_bad_class();
        return nullptr;
    }
    // A zero count returns before entsize is validated, so an empty table never fails here.
    if (count == 0) return buf;
    uint64_t record = elf_class == 32 ? kElf32ShdrSize : kElf64ShdrSize;
    uint64_t size = entsize;
    if (!resolve_entsize(&size, record)) return nullptr;
    // The extent is checked once, with the resolved size, before any allocation. The class readers
    // get the raw entsize and resolve it again themselves.
    if (!genelf_check_extent(stream, offset, count, size, "section headers")) return nullptr;
    bool owned = buf == nullptr;
    if (owned) buf = static_cast<genelf_secheader*>(alloc_array(count, sizeof(genelf_secheader)));
    bool ok = false;
    // The 32-bit entries are read into a temporary array and widened into buf. The 64-bit path
    // fills buf directly.
    if (elf_class == 32) {
        elf32_secheader* tmp = elf_readsecheader(stream, nullptr, count, offset, entsize);
        if (tmp) {
            elf_secheader_to_X(buf, tmp, count);
            gen_free_hook(tmp);
            ok = true;
        }
    } else {
        ok = elf64_readsecheader(stream, buf, count, offset, entsize) != nullptr;
    }
    if (!ok) {
        free_if_owned(buf, owned);
        return nullptr;
    }
    return buf;
}

bool genelf_secheader_to_elf(const genelf_secheader* in, elf32_secheader* out)
{
    // On overflow out is not written, so the caller can discard it.
    if (!kSecheaderFields.fits(*in)) {
        genelf_overflow();
        return false;
    }
    kSecheaderFields.narrow(*out, *in);
    return true;
}

// The stream's current position is taken as the start of the ELF image, and all offsets are
// relative to it. Both outputs are cleared first. On success the caller owns both blocks; on any
// failure, including an empty or unreadable name table, 0 is returned and nothing is kept. The
// stream position is not restored.
uint32_t genelf_read_sections_and_names(FILE* stream, genelf_secheader** sections, char** names)
{
    if (!stream || !sections || !names) return 0;
    *sections = nullptr;
    *names = nullptr;
    int64_t start = gen_ftell64(stream);
    if (start < 0) return 0;
    int32_t cls = elf_file_class(stream, static_cast<uint64_t>(start), nullptr);
    if (cls != 32 && cls != 64) return 0;
    genelf_header* hdr = genelf_readXheader(stream, static_cast<uint64_t>(start), nullptr, cls);
    if (!hdr) return 0;
    uint32_t count = 0;
    genelf_secheader* secs = nullptr;
    char* table = nullptr;
    uint64_t offset = 0;
    if (hdr->e_shnum != 0 && add_offset(static_cast<uint64_t>(start), hdr->e_shoff, &offset))
        secs = genelf_readXsecheader(stream, nullptr, hdr->e_shnum, offset, hdr->e_shentsize, cls);
    if (secs) {
        // The name-table index must name one of the headers just read, or secs[hdr->e_shstrndx]
        // would read past the array.
        if (hdr->e_shstrndx >= hdr->e_shnum) {
            genelf_error("ELF section string table index %u is out of range", hdr->e_shstrndx);
        } else {
            const genelf_secheader& names_sec = secs[hdr->e_shstrndx];
            if (names_sec.sh_size == 0) {
                genelf_error("ELF section string table is empty");
            } else if (add_offset(static_cast<uint64_t>(start), names_sec.sh_offset, &offset) &&
                       genelf_check_extent(stream, offset, 1, names_sec.sh_size, "section names") &&
                       seek(stream, offset, nullptr)) {
                // One NUL beyond the table ends every name that lies in it.
                table = static_cast<char*>(genelf_alloc(names_sec.sh_size + 1));
                if (genelf_read_bytes(stream, table, names_sec.sh_size)) {
                    count = hdr->e_shnum;
                } else {
                    gen_free_and_null(&table);
                }
            }
        }
    }
    delete hdr;
    // count stays 0 unless the name table was read, so every failure path frees the headers here.
    if (count == 0) {
        gen_free_hook(secs);
        return 0;
    }
    *sections = secs;
    *names = table;
    return count;
}

// With a null names pointer the underlying reader returns 0 at once, and no error is reported. A
// null sections pointer is allowed and yields just the count. If any one entry fails to fit in 32
// bits, every result is freed and 0 is returned.
uint32_t elf_read_secheaders_as_elf(FILE* stream, elf32_secheader** sections, char** names)
{
    genelf_secheader* wide = nullptr;
    uint32_t count = genelf_read_sections_and_names(stream, &wide, names);
    if (count == 0) {
        if (names) genelf_error("elf_read_secheaders_as_elf: no section headers");
        if (sections) *sections = nullptr;
        return 0;
    }
    auto* narrow = static_cast<elf32_secheader*>(alloc_array(count, sizeof(elf32_secheader)));
    for (uint32_t i = 0; i < count; ++i) {
        if (!genelf_secheader_to_elf(&wide[i], &narrow[i])) {
            gen_free_hook(narrow);
            gen_free_hook(wide);
            gen_free_and_null(names);
            if (sections) *sections = nullptr;
            return 0;
        }
    }
    gen_free_hook(wide);
    if (sections)
        *sections = narrow;
    else
        gen_free_hook(narrow);
    return count;
}

// Offsets at or past the table size give an empty string, never null. A name inside the table
// relies on the NUL stored after the table's last byte.
const char* genelf_name_at(const char* names, uint64_t names_size, uint64_t offset)
{
    if (!names || offset >= names_size) return "";
    return names + offset;
}

// ---------------------------------------------------------------------------
// Section names and contents from the file

char* genelf_read_section_name(FILE* stream, uint32_t names_index, const genelf_secheader* sections,
                               uint32_t section_index, uint64_t image_offset)
{
    // Reads the name straight from the file, then restores the stream position. A name offset at
    // or past the table size gives an empty copy, not an error.
    const genelf_secheader& table = sections[names_index];
    uint64_t name = sections[section_index].sh_name;
    if (name >= table.sh_size) return gen_strdup("");
    uint64_t offset = 0;
    if (!add_offset(image_offset, table.sh_offset, &offset) || !add_offset(offset, name, &offset))
        return nullptr;
    int64_t pos = gen_ftell64(stream);
    if (pos < 0 || !seek(stream, offset, nullptr)) return nullptr;
    // The name ends at its NUL, at the end of the table or at the end of
    // the file, whichever comes first.
    uint64_t limit = table.sh_size - name;
    uint64_t cap = 512;
    char* work = static_cast<char*>(genelf_alloc(cap));
    uint64_t len = 0;
    for (;;) {
        int c = len < limit ? getc(stream) : EOF;
        if (c == EOF || c == 0) break;
        // The buffer starts at 512 and doubles. The test keeps one byte free for the terminator,
        // so at len 511 cap becomes 1024 before the 512th character is stored.
        if (len + 1 >= cap) {
            if (cap > UINT64_MAX / 2 || cap * 2 > static_cast<uint64_t>(INT64_MAX)) {
                gen_free_hook(work);
                (void)gen_safe_fseek64(nullptr, stream, pos, SEEK_SET);
                return nullptr;
            }
            cap *= 2;
            work = static_cast<char*>(gen_realloc_hook(work, static_cast<int64_t>(cap)));
        }
        work[len++] = static_cast<char>(c);
    }
    work[len] = '\0';
    (void)gen_safe_fseek64(nullptr, stream, pos, SEEK_SET);
    // The result is a fresh exact-length copy that the caller owns. Null is returned only on
    // offset or seek failure or buffer overflow.
    char* copy = gen_strdup(work);
    gen_free_hook(work);
    return copy;
}

char* genelf_read_section_name_at0(FILE* stream, uint32_t names_index, const genelf_secheader* sections,
                                   uint32_t section_index)
{
    return genelf_read_section_name(stream, names_index, sections, section_index, 0);
}

// Seeks to image_offset first, because genelf_readXheader reads at the current position;
// elf_file_class restores that position. The search starts at index 0, and the first match is
// returned as a copy made with new. No match, an e_shoff of 0, or a read failure gives null.
genelf_secheader* genelf_find_section_header(FILE* stream, const char* name, uint64_t image_offset)
{
    if (!stream || !name || !seek(stream, image_offset, nullptr)) return nullptr;
    int32_t cls = elf_file_class(stream, image_offset, nullptr);
    if (cls != 32 && cls != 64) return nullptr;
    genelf_header* hdr = genelf_readXheader(stream, image_offset, nullptr, cls);
    if (!hdr) return nullptr;
    genelf_secheader* found = nullptr;
    genelf_secheader* secs = nullptr;
    uint64_t offset = 0;
    if (hdr->e_shoff != 0 && add_offset(image_offset, hdr->e_shoff, &offset))
        secs = genelf_readXsecheader(stream, nullptr, hdr->e_shnum, offset, hdr->e_shentsize, cls);
    if (secs && hdr->e_shstrndx >= hdr->e_shnum) {
        genelf_error("ELF section string table index %u is out of range", hdr->e_shstrndx);
    } else if (secs) {
        for (uint32_t i = 0; i < hdr->e_shnum && !found; ++i) {
            char* sec_name = genelf_read_section_name(stream, hdr->e_shstrndx, secs, i, image_offset);
            if (sec_name && strcmp(sec_name, name) == 0) {
                found = new genelf_secheader(secs[i]);
            }
            gen_free_hook(sec_name);
        }
    }
    gen_free_hook(secs);
    delete hdr;
    return found;
}

genelf_secheader* genelf_find_section_header_at0(FILE* stream, const char* name)
{
    return genelf_find_section_header(stream, name, 0);
}

genelf_secheader* genelf_find_section_header_in_file(const char* file_name, const char* section_name)
{
    // The file is opened through V_fopen and always closed before returning. Any match is still a
    // copy the caller deletes.
    FILE* f = V_fopen(file_name, "rb");
    if (!f) return nullptr;
    genelf_secheader* found = genelf_find_section_header(f, section_name, 0);
    (void)gen_safe_fclose(file_name, nullptr, f);
    return found;
}

// Returns 0 when the section is found and read, -1 on any error, and -2 when no section has that
// name. On success the caller owns *data. An empty section yields result 0 with a null *data and a
// *size of 0.
int32_t genelf_read_section_contents(FILE* stream, const char* name, uint64_t image_offset, uint64_t* size,
                                     void** data)
{
    *size = 0;
    *data = nullptr;
    int64_t pos = gen_ftell64(stream);
    if (pos < 0) return -1;
    int32_t cls = elf_file_class(stream, static_cast<uint64_t>(pos), "ELF file");
    if (cls != 32 && cls != 64) return -1;
    genelf_header* hdr = genelf_readXheader(stream, image_offset, nullptr, cls);
    if (!hdr) return -1;
    genelf_secheader* secs =
        genelf_readXsecheader(stream, nullptr, hdr->e_shnum, hdr->e_shoff, hdr->e_shentsize, cls);
    int32_t result = -2;
    uint32_t match = 0;
    if (!secs) {
        result = -1;
    } else if (hdr->e_shstrndx >= hdr->e_shnum) {
        genelf_error("ELF section string table index %u is out of range", hdr->e_shstrndx);
        result = -1;
    } else {
        // Index 0 is skipped here, unlike genelf_find_section_header, so only real sections can
        // match.
        for (uint32_t i = 1; i < hdr->e_shnum && match == 0; ++i) {
            char* sec_name = genelf_read_section_name(stream, hdr->e_shstrndx, secs, i, image_offset);
            if (sec_name && strcmp(sec_name, name) == 0) match = i;
            gen_free_hook(sec_name);
        }
    }
    if (match != 0) {
        const genelf_secheader& sec = secs[match];
        uint64_t offset = 0;
        result = -1;
        if (add_offset(image_offset, sec.sh_offset, &offset) &&
            genelf_check_extent(stream, offset, 1, sec.sh_size, "section contents") &&
            seek(stream, offset, nullptr)) {
            void* bytes = genelf_alloc(sec.sh_size);
            // For an empty section genelf_alloc returned null, and the read is skipped rather than
            // run against a null buffer.
            if (sec.sh_size == 0 ||
                fread(bytes, 1, static_cast<size_t>(sec.sh_size), stream) == sec.sh_size) {
                *size = sec.sh_size;
                *data = bytes;
                result = 0;
            } else {
                gen_free_hook(bytes);
            }
        }
    }
    gen_free_hook(secs);
    delete hdr;
    return result;
}

// ---------------------------------------------------------------------------
// Program headers

elf32_progheader* elf_readprogheader(FILE* stream, elf32_progheader* buf, uint64_t count, uint32_t offset,
                                     uint64_t entsize)
{
    // Unlike the section-header readers, a bad entry size is reported, not just returned as null.
    if (!resolve_entsize(&entsize, kElf32PhdrSize)) {
        genelf_error("elf_readprogheader(): phentsize");
        return nullptr;
    }
    if (count == 0) return buf;
    // This form takes a 32-bit offset, and UINT32_MAX stands for reading at the current position.
    uint64_t where = offset == UINT32_MAX ? GENELF_NO_OFFSET : offset;
    if (!genelf_check_extent(stream, where, count, entsize, "program headers")) return nullptr;
    if (where != GENELF_NO_OFFSET && !seek(stream, where, nullptr)) return nullptr;
    if (!buf) buf = static_cast<elf32_progheader*>(alloc_array(count, sizeof(elf32_progheader)));
    for (uint64_t i = 0; i < count; ++i) {
        elf32_progheader& p = buf[i];
        p.p_type = genelf_read32(stream);
        p.p_offset = genelf_read32(stream);
        p.p_vaddr = genelf_read32(stream);
        p.p_paddr = genelf_read32(stream);
        p.p_filesz = genelf_read32(stream);
        p.p_memsz = genelf_read32(stream);
        p.p_flags = genelf_read32(stream);
        p.p_align = genelf_read32(stream);
        skip(stream, entsize - kElf32PhdrSize);
    }
    return buf;
}

elf64_progheader* elf64_readprogheader(FILE* stream, elf64_progheader* buf, uint64_t count, uint64_t offset,
                                       uint64_t entsize)
{
    if (!resolve_entsize(&entsize, kElf64PhdrSize)) {
        genelf_error("elf64_readprogheader(): phentsize");
        return nullptr;
    }
    if (count == 0) return buf;
    if (!genelf_check_extent(stream, offset, count, entsize, "program headers")) return nullptr;
    if (offset != GENELF_NO_OFFSET && !seek(stream, offset, nullptr)) return nullptr;
    if (!buf) buf = static_cast<elf64_progheader*>(alloc_array(count, sizeof(elf64_progheader)));
    for (uint64_t i = 0; i < count; ++i) {
        elf64_progheader& p = buf[i];
        // The 64-bit layout puts p_flags second, right after p_type, whereas the 32-bit layout has
        // it after p_memsz.
        p.p_type = genelf_read32(stream);
        p.p_flags = genelf_read32(stream);
        p.p_offset = genelf_read64(stream);
        p.p_vaddr = genelf_read64(stream);
        p.p_paddr = genelf_read64(stream);
        p.p_filesz = genelf_read64(stream);
        p.p_memsz = genelf_read64(stream);
        p.p_align = genelf_read64(stream);
        skip(stream, entsize - kElf64PhdrSize);
    }
    return buf;
}

genelf_progheader* elf_progheader_to_X(genelf_progheader* out, const elf32_progheader* in, uint64_t count)
{
    // count entries are widened through kProgheaderFields into out, allocated here when null.
    if (!out) out = static_cast<genelf_progheader*>(alloc_array(count, sizeof(genelf_progheader)));
    kProgheaderFields.widen(out, in, count);
    return out;
}

genelf_progheader* genelf_readXprogheader(FILE* stream, genelf_progheader* buf, uint64_t count,
                                          uint64_t offset, uint64_t entsize, int32_t elf_class)
{
    // A zero count returns before the class is checked, so it never reports an error.
    if (count == 0) return buf;
    if (elf_class != 32 && elf_class != 64) {
        genelf_bad_class();
        return nullptr;
    }
    uint64_t size = entsize;
    if (!resolve_entsize(&size, elf_class == 32 ? kElf32PhdrSize : kElf64PhdrSize)) {
        genelf_error(elf_class == 32 ? "elf_readprogheader(): phentsize"
                                     : "elf64_readprogheader(): phentsize");
        return nullptr;
    }
    uint32_t offset32 = UINT32_MAX;
    // For class 32, an offset whose low 32 bits are all ones means the current position, whatever
    // its high bits are. Example: 0x40 gives offset32 0x40, 0x100000040 is an overflow, and
    // 0x1FFFFFFFF reads at the current position.
    if (elf_class == 32 && (offset & UINT32_MAX) != UINT32_MAX) {
        if (offset > UINT32_MAX) {
            genelf_overflow();
            return nullptr;
        }
        offset32 = static_cast<uint32_t>(offset);
    }
    uint64_t where = elf_class == 32 && offset32 == UINT32_MAX ? GENELF_NO_OFFSET : offset;
    // The extent is checked before allocating. The class readers resolve entsize and recheck the
    // extent themselves.
    if (!genelf_check_extent(stream, where, count, size, "program headers")) return nullptr;
    bool owned = buf == nullptr;
    if (owned) buf = static_cast<genelf_progheader*>(alloc_array(count, sizeof(genelf_progheader)));
    bool ok = false;
    if (elf_class == 32) {
        elf32_progheader* tmp = elf_readprogheader(stream, nullptr, count, offset32, entsize);
        if (tmp) {
            elf_progheader_to_X(buf, tmp, count);
            gen_free_hook(tmp);
            ok = true;
        }
    } else {
        ok = elf64_readprogheader(stream, buf, count, offset, entsize) != nullptr;
    }
    if (!ok) {
        free_if_owned(buf, owned);
        return nullptr;
    }
    return buf;
}

elf32_progheader* genelf_progheader_to_elf(const genelf_progheader* in, elf32_progheader* out, uint64_t count)
{
    return kProgheaderFields.narrow_checked(out, in, count);
}
