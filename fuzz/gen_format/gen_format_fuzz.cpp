// Fuzzes the format engine with conversions built from a safe alphabet
// (every conversion but "%n") and arguments of the matching type taken
// from the input: flags, widths, precisions, modifiers, integers, doubles
// of any bit pattern, narrow and 16-bit strings, and the buffer size.
//
// For every call: the count without a sink equals the length of the text
// the sink receives, the bounded output is that text's prefix, terminated,
// with nothing written past the size, and the unbounded output is the text.
#include <clocale>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "shared/gen_format.h"

namespace {

// Bounds-checked reader of the input; yields zeros once it runs out.
class Reader {
public:
    // Keeps only the pointer and size, so the input must outlive the reader; off_ counts the bytes
    // taken so far.
    Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return off_ >= size_; }
    uint8_t byte() { return off_ < size_ ? data_[off_++] : 0; }
    // Assembles n bytes little-endian: with bytes 0x34 then 0x12, bytes(2) gives 0x1234; bytes
    // past the input's end contribute zeros.
    uint64_t bytes(int n)
    {
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) v |= static_cast<uint64_t>(byte()) << (8 * i);
        return v;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t off_ = 0;
};

void check(bool ok)
{
    if (!ok) abort();
}

// Receives each output character as an int; a value outside 0..255 ends the run. The context is
// the std::string given to viaEngine.
void appendSink(int ch, void* context)
{
    check(ch >= 0 && ch <= 255);
    static_cast<std::string*>(context)->push_back(static_cast<char>(ch));
}

// Turns run's argument pack into a va_list for gen_vformat; a null sink gives only the count.
int32_t viaEngine(void* context, gen_format_sink sink, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int32_t n = gen_vformat(context, sink, fmt, ap);
    va_end(ap);
    return n;
}

// Each output buffer is followed by kGuard bytes of kFill, so a write past the allowed size or
// past the terminator leaves a byte that is no longer kFill.
constexpr size_t kGuard = 32;
constexpr uint8_t kFill = 0xA5;

template <class... A>
void run(const char* fmt, uint64_t size, A... a)
{
    std::string text;
    // A negative count (an engine failure) must still agree between the counting pass and the
    // sinking pass, but then skips the length checks.
    const int32_t count = viaEngine(nullptr, nullptr, fmt, a...);
    const int32_t sunk = viaEngine(&text, appendSink, fmt, a...);
    check(count == sunk);
    if (count >= 0) check(static_cast<size_t>(count) == text.size());

    // With size 5 and a 7-character text, the stored text must be its first 4 characters and byte
    // 4 its NUL; with size 0 nothing may be stored at all.
    std::string bounded(size + kGuard, static_cast<char>(kFill));
    check(gen_snprintf(bounded.data(), size, fmt, a...) == count);
    if (size > 0) {
        size_t stored = strnlen(bounded.data(), size);
        check(stored < size);
        check(stored <= text.size() && memcmp(bounded.data(), text.data(), stored) == 0);
        if (count >= 0) check(stored == std::min<size_t>(size - 1, text.size()));
    }
    // Every byte from size onward, the whole guard included, must still hold kFill.
    for (size_t i = size; i < bounded.size(); ++i) check(static_cast<uint8_t>(bounded[i]) == kFill);

    // Room for the text, its NUL and the guard: the byte right after the NUL must be untouched.
    std::string whole(text.size() + kGuard, static_cast<char>(kFill));
    check(gen_sprintf(whole.data(), fmt, a...) == count);
    if (count >= 0) {
        check(memcmp(whole.data(), text.data(), text.size()) == 0);
        check(whole[text.size()] == '\0');
        check(static_cast<uint8_t>(whole[text.size() + 1]) == kFill);
    }
}

// The values for '*' and '.*', passed as int arguments ahead of the converted value, width first,
// as the format reads them.
struct Conversion {
    bool starWidth = false;
    bool starPrecision = false;
    int width = 0;
    int precision = 0;
};

template <class... V>
void withStars(const Conversion& s, const char* fmt, uint64_t size, V... v)
{
    // Chooses among four calls because the star values must be real arguments of the call.
    if (s.starWidth && s.starPrecision)
        run(fmt, size, s.width, s.precision, v...);
    else if (s.starWidth)
        run(fmt, size, s.width, v...);
    else if (s.starPrecision)
        run(fmt, size, s.precision, v...);
    else
        run(fmt, size, v...);
}

const char* const kModifiers[] = {"", "h", "hh", "l", "ll", "L", "j", "z", "t", "I64", "I"};
// sizeof minus one leaves out the terminating NUL, so it is never picked as a conversion.
const char kConversions[] = "diuoxXpPcCsSaAeEfFgG%yDUO";

// Builds one conversion and its arguments from the input and runs it.
void oneConversion(Reader& in)
{
    std::string fmt = "<";
    // The low five bits each add one flag: 0x05 adds "-" and " ", giving "<- ".
    const uint8_t flags = in.byte();
    const char* flagChars = "-+ #0";
    for (int i = 0; i < 5; ++i)
        if (flags & (1u << i)) fmt += flagChars[i];

    Conversion conv;
    // Bits 0-1 choose the width (1: literal 0..199, 2: star -60..60, else none), bits 2-3 the
    // precision, and bit 4 a space before the modifier.
    const uint8_t shape = in.byte();
    switch (shape & 3) {
        case 1:
            fmt += std::to_string(in.byte() % 200);
            break;
        case 2:
            fmt += '*';
            conv.starWidth = true;
            conv.width = static_cast<int>(in.byte() % 121) - 60;
            break;
        default:
            break;
    }
    switch ((shape >> 2) & 3) {
        case 1:
            fmt += '.';
            break;
        case 2:
            fmt += '.' + std::to_string(in.bytes(2) % 800);
            break;
        case 3:
            fmt += ".*";
            conv.starPrecision = true;
            // bytes(2) % 850 - 50 gives -50..799, so negative star precisions are passed too.
            conv.precision = static_cast<int>(in.bytes(2) % 850) - 50;
            break;
        default:
            break;
    }
    if (shape & 0x10) fmt += ' ';
    const char* modifier = kModifiers[in.byte() % (sizeof kModifiers / sizeof kModifiers[0])];
    fmt += modifier;
    const char conversion = kConversions[in.byte() % (sizeof kConversions - 1)];
    fmt += conversion;
    fmt += '>';

    // 0..79, so a size of zero is exercised as well.
    const uint64_t size = in.byte() % 80;
    const bool wide = modifier[0] == 'l';
    // Only "", "h", "hh" and "l" take a 32-bit integer; "ll", "L", "j", "z", "t", "I64" and "I"
    // take 64 bits. A leading 'l' ("l" or "ll") makes strings 16-bit.
    const bool wideInt = !(modifier[0] == '\0' || modifier[0] == 'h' || strcmp(modifier, "l") == 0);

    switch (conversion) {
        case 'd':
        case 'i':
        case 'D':
        case 'u':
        case 'U':
        case 'o':
        case 'O':
        case 'x':
        case 'X':
            if (wideInt)
                withStars(conv, fmt.c_str(), size, static_cast<int64_t>(in.bytes(8)));
            else
                withStars(conv, fmt.c_str(), size, static_cast<int32_t>(in.bytes(4)));
            break;
        case 'p':
        case 'P':
            withStars(conv, fmt.c_str(), size, reinterpret_cast<void*>(static_cast<uintptr_t>(in.bytes(8))));
            break;
        case 'c':
        case 'C':
            withStars(conv, fmt.c_str(), size, static_cast<int32_t>(in.bytes(4)));
            break;
        case 's':
        case 'S': {
            // 0xFF passes a null pointer; otherwise the length is lengthByte % 48. A zero unit
            // becomes '?' so that the string is not cut short, and the string ends early when the
            // input runs out.
            const uint8_t lengthByte = in.byte();
            const bool null = lengthByte == 0xFF;
            const size_t length = lengthByte % 48;
            if (wide) {
                std::u16string ws;
                for (size_t i = 0; i < length && !in.empty(); ++i) {
                    char16_t u = static_cast<char16_t>(in.bytes(2));
                    ws.push_back(u ? u : u'?');
                }
                withStars(conv, fmt.c_str(), size, null ? static_cast<const char16_t*>(nullptr) : ws.c_str());
            } else {
                std::string s;
                for (size_t i = 0; i < length && !in.empty(); ++i) {
                    char c = static_cast<char>(in.byte());
                    s.push_back(c ? c : '?');
                }
                withStars(conv, fmt.c_str(), size, null ? static_cast<const char*>(nullptr) : s.c_str());
            }
            break;
        }
        case 'a':
        case 'A':
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G': {
            // Raw bits, so NaNs, infinities and subnormals reach the engine.
            uint64_t bits = in.bytes(8);
            double v;
            memcpy(&v, &bits, sizeof v);
            withStars(conv, fmt.c_str(), size, v);
            break;
        }
        default:
            // '%' and the letters not listed above get no value argument, only the star values.
            withStars(conv, fmt.c_str(), size);
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Made once per process; null when the locale is missing, and then no locale byte is read: the
    // first byte becomes the first conversion's flags.
    static locale_t utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    Reader in(data, size);
    // The first byte picks the locale wide text is converted with.
    locale_t previous = (utf8 && (in.byte() & 1)) ? uselocale(utf8) : static_cast<locale_t>(nullptr);
    // At most 64 conversions; one begun near the end reads zeros for what is missing.
    for (int i = 0; i < 64 && !in.empty(); ++i) oneConversion(in);
    if (previous) uselocale(previous);
    return 0;
}
