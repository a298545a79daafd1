/*
 * Routes every dynamic allocation, including the global operator new and delete, through
 * replaceable function-pointer hooks whose defaults sit on calloc, realloc and free. Size
 * refusals, out-of-memory and assertion failures print through the message hooks and then leave
 * through gen_exit_hook. The default exit swaps the free hook for a discarding one, so releases
 * made while the process exits keep their blocks. A process-wide ring of reusable scratch buffers,
 * kept in file-level state, is built on the same hooks.
 */
#include "shared/gen_alloc.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "shared/gen_format.h"
#include "shared/platform/platform_io.h"

#if defined(__SANITIZE_ADDRESS__)
// Defined only in address-sanitizer builds, where gen_discard_free must tell the leak checker
// about the blocks it keeps.
#define KVT_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KVT_LEAK_CHECKED 1
#endif
#endif
#ifdef KVT_LEAK_CHECKED
#include <sanitizer/lsan_interface.h>
#endif

// The hooks start out as the defaults through static initialisation, so allocation works before
// any start-up code has run.
gen_alloc_fn gen_alloc_hook = gen_default_alloc;
gen_realloc_fn gen_realloc_hook = gen_default_realloc;
gen_free_fn gen_free_hook = gen_default_free;
gen_exit_fn gen_exit_hook = gen_default_exit;
// Written only by gen_default_exit; a second entry sees it set and skips the exit handlers.
bool gen_exiting = false;
gen_progname_fn gen_progname_hook = gen_no_progname;
gen_abort_dump_fn gen_abort_dump_hook = gen_no_abort_dump;

// A null name makes OUT_OF_MEM leave out its "name: " prefix and ASSERT leave out the " in name"
// suffix.
const char* gen_no_progname()
{
    return nullptr;
}

void gen_no_abort_dump(const char* /*reason*/) {}

namespace {

// True when count * size must be refused. Besides every product that does
// not fit in 64 bits, the refusal covers products that come within count or
// size of 2^64 - 1 (for example (2^32 - 1) * (2^32 + 1)), as the quotient
// test has always done; the multiplication itself is checked so that no
// wrapped sum or product lets a huge request through.
bool allocSizeRefused(uint64_t count, uint64_t size)
{
    uint64_t product = 0;
    if (__builtin_mul_overflow(count, size, &product)) return true;
    // Fast accept: when count + size stays within 2^33 - 1, the product stays below 2^64 and the
    // quotient test is skipped, e.g. 0x10000 * 0x10.
    if (count < 2 || size < 2 || count + size <= 0x1FFFFFFFFull) return false;
    // Example: count 2, size 2^63 - 1 gives the product 2^64 - 2, which fits, but UINT64_MAX /
    // size is 2, which is not above count, so it is refused.
    return UINT64_MAX / size <= count || UINT64_MAX / count <= size;
}

void refuseAllocation(uint64_t count, uint64_t size)
{
    // Exit code 3 matches the out-of-memory path.
    gen_fatal_exit(3, "Attempt to allocate %#zx * %#zx bytes\n", count, size);
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation and release

void* gen_default_alloc(uint64_t count, uint64_t size)
{
    if (count == 0) return nullptr;
    if (allocSizeRefused(count, size)) {
        refuseAllocation(count, size);
        // Reached only when a replacement exit hook returns.
        return nullptr;
    }
    uint64_t bytes = count * size;
    // A size of 0 with a positive count still yields a distinct one-byte block, and calloc
    // supplies the zero fill that the hook contract asks for.
    void* p = bytes == 0 ? calloc(1, 1) : calloc(static_cast<size_t>(count), static_cast<size_t>(size));
    if (!p) OUT_OF_MEM(bytes);
    return p;
}

void* gen_default_realloc(void* block, int64_t size)
{
    if (size <= 0) {
        // Goes through the hook, so once exit has begun, a shrink to zero keeps the block.
        gen_free_hook(block);
        return nullptr;
    }
    // A new block comes from the alloc hook and is zero-filled; growth of an existing block
    // through realloc is not.
    if (!block) return gen_alloc_hook(1, static_cast<uint64_t>(size));
    void* p = realloc(block, static_cast<size_t>(size));
    if (!p) OUT_OF_MEM(static_cast<uint64_t>(size));
    return p;
}

void gen_default_free(void* block)
{
    if (block) free(block);
}

void gen_discard_free(void* block)
{
#ifdef KVT_LEAK_CHECKED
    // The block stays allocated on purpose (the program is exiting): the
    // leak checker of a sanitizer build is told so, as the owner dropped
    // its last pointer to it.
    if (block) __lsan_ignore_object(block);
#else
    (void)block;
#endif
}

void gen_default_exit(int32_t code)
{
    // A fatal path entered from an exit handler ends the process at once instead of running the
    // handlers again.
    if (gen_exiting) _exit(code);
    gen_exiting = true;
    // From here on, every release, including operator delete in static destructors, leaves the
    // block allocated.
    gen_free_hook = gen_discard_free;
    exit(code);
}

void* gen_realloc_array(void* block, uint64_t count, uint64_t size)
{
    uint64_t product = 0;
    // The realloc hook takes a signed size, so anything above INT64_MAX is refused; e.g. 2^32 *
    // 2^31 = 2^63. A product of 0 passes and makes the realloc hook release the block and return
    // null.
    if (__builtin_mul_overflow(count, size, &product) || product > static_cast<uint64_t>(INT64_MAX)) {
        refuseAllocation(count, size);
        return nullptr;
    }
    return gen_realloc_hook(block, static_cast<int64_t>(product));
}

void gen_free_and_null(void** pp)
{
    if (pp) {
        gen_free_hook(*pp);
        *pp = nullptr;
    }
}

void* gen_memdup(const void* src, uint64_t n)
{
    if (!src) return nullptr;
    // With n 0, the default hook returns a one-byte block, and the copy is skipped.
    void* p = gen_alloc_hook(1, n);
    if (p && n) memcpy(p, src, static_cast<size_t>(n));
    return p;
}

void gen_release_free_memory()
{
#ifdef __GLIBC__
    // glibc only; elsewhere this does nothing.
    static_cast<void>(malloc_trim(0));
#endif
}

// ---------------------------------------------------------------------------
// Global allocation operators over the hooks: zero-filled, never null.

namespace {

// Every operator new, the nothrow forms included, ends here, so they return zero-filled memory and
// end the program instead of returning null; size 0 gets a one-byte block from the default hook.
void* newBlock(size_t size)
{
    void* p = gen_alloc_hook(1, size);
    if (!p) {
        // Only a replacement hook can get here; operator new must not
        // hand out null.
        OUT_OF_MEM(size);
        abort();
    }
    return p;
}

// Over-aligned blocks are carved out of an ordinary hook block: the pointer
// the hook returned is kept in the word just before the aligned address.
void* newAlignedBlock(size_t size, std::align_val_t al)
{
    size_t align = static_cast<size_t>(al);
    // Raised so that the word holding the raw pointer is itself aligned.
    if (align < alignof(void*)) align = alignof(void*);
    size_t total = 0;
    // The extra align + sizeof(void*) bytes cover both the stored pointer and the worst rounding.
    if (__builtin_add_overflow(size, align + sizeof(void*), &total)) {
        OUT_OF_MEM(size);
        abort();
    }
    char* raw = static_cast<char*>(newBlock(total));
    uintptr_t addr = reinterpret_cast<uintptr_t>(raw) + sizeof(void*);
    // Example: align 64, size 100: total 172; raw 0x1008 gives 0x1010, rounded up to 0x1040, slot
    // 0x1038; 0x1040 + 100 stays inside raw + 172.
    addr = (addr + align - 1) & ~static_cast<uintptr_t>(align - 1);
    void** slot = reinterpret_cast<void**>(addr) - 1;
    *slot = raw;
    return reinterpret_cast<void*>(addr);
}

void deleteAlignedBlock(void* p)
{
    // Valid only for pointers from newAlignedBlock; it frees the raw block stored one word below.
    if (p) gen_free_hook(*(static_cast<void**>(p) - 1));
}

}  // namespace

void* operator new(size_t size)
{
    return newBlock(size);
}
void* operator new[](size_t size)
{
    return newBlock(size);
}
void* operator new(size_t size, const std::nothrow_t&) noexcept
{
    return newBlock(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept
{
    return newBlock(size);
}
void* operator new(size_t size, std::align_val_t al)
{
    return newAlignedBlock(size, al);
}
void* operator new[](size_t size, std::align_val_t al)
{
    return newAlignedBlock(size, al);
}
void* operator new(size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    return newAlignedBlock(size, al);
}
void* operator new[](size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    return newAlignedBlock(size, al);
}

void operator delete(void* p) noexcept
{
    // The size-taking forms ignore the size; a null pointer goes to the hook as well, and the
    // default hook ignores it.
    gen_free_hook(p);
}
void operator delete[](void* p) noexcept
{
    gen_free_hook(p);
}
void operator delete(void* p, size_t) noexcept
{
    gen_free_hook(p);
}
void operator delete[](void* p, size_t) noexcept
{
    gen_free_hook(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept
{
    gen_free_hook(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept
{
    gen_free_hook(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    deleteAlignedBlock(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    deleteAlignedBlock(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept
{
    deleteAlignedBlock(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept
{
    deleteAlignedBlock(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    deleteAlignedBlock(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept
{
    deleteAlignedBlock(p);
}

// ---------------------------------------------------------------------------
// Exits and assertions

namespace {

// Passed to the dump hook by both GEN_ASSERT and ASSERT.
const char kAssertReason[] = "encountered an assertion failure";

}  // namespace

void gen_fatal_exit(int32_t code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gen_message_hook(code != 0 ? 2 : 0, fmt, ap);
    va_end(ap);
    // If a replacement exit hook returns, so does this function.
    gen_exit_hook(code);
}

void PERROR_EXIT(int32_t code, const char* fmt, ...)
{
    // Called before anything prints, so a breakpoint on it stops with the state untouched.
    gen_fatal_tag("PERROR_EXIT", 0);
    va_list ap;
    va_start(ap, fmt);
    gen_message_hook(102, fmt, ap);
    va_end(ap);
    gen_exit_hook(code);
}

void gen_exit_success()
{
    gen_exit_hook(0);
}

void GEN_ASSERT(bool cond, const char* fmt, ...)
{
    if (cond) return;
    gen_fatal_tag("GEN_ASSERT", 0);
    static const char prefix[] = "assertion: ";
    const size_t fmtLen = fmt ? strlen(fmt) : 0;
    // Room for the prefix, its terminator and fmt; the alloc hook zero-fills, so the terminator is
    // already in place. Example: fmt "x=%d": 12 + 4 = 16 bytes, 15 of them copied.
    char* full = static_cast<char*>(gen_alloc_hook(sizeof prefix + fmtLen, 1));
    memcpy(full, prefix, sizeof prefix - 1);
    if (fmtLen) memcpy(full + sizeof prefix - 1, fmt, fmtLen);
    va_list ap;
    va_start(ap, fmt);
    gen_message_hook(0, full, ap);
    va_end(ap);
    // Released before the dump and exit, so the exit path sees no live block from here.
    gen_free_hook(full);
    gen_abort_dump_hook(kAssertReason);
    gen_exit_hook(1);
}

void ASSERT(int32_t cond, const char* expr, const char* file, int32_t line, int32_t number)
{
    if (cond) return;
    const char* prog = gen_progname_hook();
    if (!prog) prog = "";
    gen_fatal_tag("ASSERT", 0);
    char numberText[32] = "";
    if (number != 0) gen_snprintf(numberText, sizeof numberText, "[%d] ", number);
    const char* joiner = *prog ? " in " : "";
    if (expr && strcmp(expr, "x") != 0)
        gen_assert_report("Assertion (%s) %sfailed in '%s' on line %d%s%s", expr, numberText, file, line,
                          joiner, prog);
    else
        gen_assert_report("Assertion %sfailed in '%s' on line %d%s%s", numberText, file, line, joiner, prog);
    gen_abort_dump_hook(kAssertReason);
    gen_exit_hook(1);
}

void gen_assert_report(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gen_assert_hook(6, fmt, ap);
    va_end(ap);
}

char gen_hex_digit(int32_t nibble)
{
    // Only the low four bits count: 26 masks to 10 and gives 'A'.
    nibble &= 0xF;
    return static_cast<char>(nibble < 10 ? '0' + nibble : 'A' + nibble - 10);
}

void gen_stderr_write_raw(const char* bytes, uint64_t len)
{
    // The result of the write is discarded.
    errno = 0;
    // Repeats after EINTR and continues a short write, so the line is never
    // cut; allocates nothing.
    (void)kvt_write_all(2, bytes, static_cast<size_t>(len));
}

void OUT_OF_MEM(uint64_t size)
{
    // No formatting and no allocation on this path, because memory has just run out.
    const char* prog = gen_progname_hook();
    if (prog) {
        gen_stderr_write_raw(prog, strlen(prog));
        gen_stderr_write_raw(": ", 2);
    }
    static const char head[] = "fatal: Out of memory (0x";
    gen_stderr_write_raw(head, sizeof head - 1);
    char digits[16];
    // Always 16 digits, most significant first: 0x1000 prints as 0000000000001000.
    for (int i = 0; i < 16; ++i)
        digits[i] = gen_hex_digit(static_cast<int32_t>((size >> (60 - 4 * i)) & 0xF));
    gen_stderr_write_raw(digits, sizeof digits);
    static const char tail[] = " bytes requested)\n";
    gen_stderr_write_raw(tail, sizeof tail - 1);
    gen_fatal_tag("OUT_OF_MEM", 0);
    gen_exit_hook(3);
}

int32_t gen_fatal_tag(const char* tag, int32_t number)
{
    // Kept out of line and opaque to the optimiser so that a breakpoint on
    // it is always hit.
    __asm__ __volatile__("" : : "r"(tag), "r"(number) : "memory");
    return 0;
}

// ---------------------------------------------------------------------------
// Scratch buffers

namespace {

struct ScratchSlot {
    // Bytes that buffer currently holds; 0 with a null buffer for a slot that has not been used.
    uint64_t capacity;
    void* buffer;
};

ScratchSlot* scratchSlots = nullptr;
int32_t scratchSlotCount = 0;
// -1 so that the first call advances to slot 0.
int32_t scratchCurrent = -1;

}  // namespace

void* gen_scratch_buffer(int32_t count, uint64_t size)
{
    if (size == 0) return nullptr;
    // A count below 1 would leave the ring without a slot to hand out.
    if (count < 1) count = 1;
    // The ring only grows. New slots are zeroed, so their null buffer is allocated by the first
    // request; the buffers of existing slots keep their addresses while the slot array moves.
    if (scratchSlotCount < count) {
        scratchSlots = static_cast<ScratchSlot*>(
            gen_realloc_array(scratchSlots, static_cast<uint64_t>(count), sizeof(ScratchSlot)));
        memset(scratchSlots + scratchSlotCount, 0,
               sizeof(ScratchSlot) * static_cast<size_t>(count - scratchSlotCount));
        scratchSlotCount = count;
    }
    // With count 3, calls get slots 0, 1, 2, 0, …; a later call with a larger count widens the
    // ring and carries on from the current index.
    if (++scratchCurrent >= scratchSlotCount) scratchCurrent = 0;
    ScratchSlot& slot = scratchSlots[scratchCurrent];
    if (slot.capacity < size) {
        // Grows only; realloc may move the buffer, so an older pointer from this slot is stale
        // after a larger request lands on it.
        slot.buffer = gen_realloc_array(slot.buffer, 1, size);
        slot.capacity = size;
    }
    return slot.buffer;
}

void* gen_scratch_zeroed(int32_t count, uint64_t size)
{
    void* p = gen_scratch_buffer(count, size);
    // Clears the requested size, not the whole capacity.
    if (p) memset(p, 0, static_cast<size_t>(size));
    return p;
}

char* gen_scratch_strcpy(int32_t count, const char* s)
{
    if (!s) return nullptr;
    // Counts the terminator, so the size is at least 1 and the buffer is never null.
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(gen_scratch_buffer(count, n));
    memcpy(p, s, n);
    return p;
}
