// STPMessage text bodies: blank-separated name:value items.
//
// Writers append text. Readers keep two positions: the read position (the
// buffer's read pointer) and the scope cursor (textCursor), the next item
// expected in the current scope. Items read in the order they were written
// move the cursor forward; an out-of-order search scans from the cursor and
// leaves it. Every scan reads through at(), which gives NUL at the end of
// the body, so a body without its terminator is never overrun.
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/genout.h"
#include "shared/stp_transport/stp_bmsg.h"

namespace {

// Nesting deeper than this is not skipped into: the skip ends the body.
constexpr int kMaxNesting = 256;

// Scan positions are computed as const pointers but stored in read and textCursor, which are not
// const.
uint8_t* mut(const uint8_t* p)
{
    return const_cast<uint8_t*>(p);
}

// A hexadecimal digit's value in *d.
bool isHexDigit(uint8_t c, uint32_t* d)
{
    // gen_hex_digit_value gives a negative value for a byte that is not a hex digit. Callers that
    // need a smaller base compare the digit against it.
    const int v = gen_hex_digit_value(c);
    if (v < 0) return false;
    *d = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// h = 0 makes the whole text the body, with read and textCursor at its first byte. The NUL is not
// copied, but at() reads the end of the body as NUL. A text of 0x7FFFFFF0 bytes or more gives an
// empty message.
STPMessage* STPMessage::asciiFromText(const char* text)
{
    const size_t n = text ? strlen(text) : 0;
    return new STPMessage(text, 0, n < 0x7FFFFFF0u ? static_cast<uint32_t>(n) : 0);
}

// The header fields are zeroed, and the token goes after the 44 reserved header bytes, where
// asciiBody points.
STPMessage* STPMessage::asciiBeginText(const char* firstToken)
{
    auto* m = new STPMessage(0, 0, 0, 0, 0, 0, 0, 0);
    m->asciiPutToken(firstToken);
    return m;
}

// ---------------------------------------------------------------------------
// Writers

void STPMessage::asciiPutHex(uint32_t v)
{
    // For example, 255 gives "0xff ". The longest value, 0xffffffff plus the blank and NUL, takes
    // 12 of the 16 bytes.
    char text[16];
    (void)gen_snprintf(text, sizeof text, "0x%x ", v);
    putText(text);
}

void STPMessage::asciiPutHex64(uint64_t v)
{
    // The high word is unpadded and the low word is padded to 8 digits. So 2^32 + 2 gives
    // "0x100000002 " and 5 gives "0x000000005 "; parseNumber reads the extra zeros harmlessly.
    char text[32];
    (void)gen_snprintf(text, sizeof text, "0x%x%08x ", static_cast<uint32_t>(v >> 32),
                       static_cast<uint32_t>(v));
    putText(text);
}

// Each item is name:value followed by a blank, the separator every reader skips.
void STPMessage::asciiPutU4(const char* name, uint32_t v)
{
    putText(name);
    putU8(':');
    asciiPutHex(v);
}

void STPMessage::asciiPutU8(const char* name, uint64_t v)
{
    putText(name);
    putU8(':');
    asciiPutHex64(v);
}

// A null pointer becomes the bare word null followed by a blank, which asciiParseString
// recognises. Backslash, quote and newline are escaped, so the first unescaped quote closes the
// string; asciiParseString reverses the escapes.
void STPMessage::asciiPutQuoted(const char* s)
{
    if (!s) {
        putText("null ");
        return;
    }
    putU8('"');
    for (const char* p = s; *p; ++p) {
        if (*p == '\\' || *p == '"') {
            putU8('\\');
            putU8(static_cast<uint8_t>(*p));
        } else if (*p == '\n') {
            putU8('\\');
            putU8('n');
        } else {
            putU8(static_cast<uint8_t>(*p));
        }
    }
    putText("\" ");
}

// Nothing is escaped here, so readers get s back unchanged only if it holds no quote or backslash.
void STPMessage::asciiPutRawQuoted(const char* s)
{
    putU8('"');
    putText(s);
    putText("\" ");
}

void STPMessage::asciiPutStr(const char* name, const char* s)
{
    putText(name);
    putU8(':');
    asciiPutQuoted(s);
}

void STPMessage::asciiPutNamedToken(const char* name, const char* token)
{
    putText(name);
    putU8(':');
    putText(token);
    putU8(' ');
}

// The text goes between quotes unescaped, as in asciiPutRawQuoted, so the same limit applies.
void STPMessage::asciiPutFmt(const char* name, const char* text)
{
    putText(name);
    putText(":\"");
    putText(text);
    putText("\" ");
}

void STPMessage::asciiPutToken(const char* token)
{
    putText(token);
    putU8(' ');
}

void STPMessage::asciiPutText(const char* text)
{
    putText(text);
}

// Writes raw bytes with no separator; an n of 0 or less writes nothing.
void STPMessage::asciiPutBytes(const void* bytes, int32_t n)
{
    if (!bytes) return;
    const auto* p = static_cast<const uint8_t*>(bytes);
    for (int32_t i = 0; i < n; ++i) putU8(p[i]);
}

void STPMessage::asciiBeginNamedStruct(const char* name)
{
    putText(name);
    putText(":{ ");
}

void STPMessage::asciiBeginStruct()
{
    putText("{ ");
}

void STPMessage::asciiEndStruct()
{
    putText(" } ");
}

// The count goes in parentheses before the bracket, and asciiPutHex adds a blank. So n = 3 gives
// "(0x3 )[ ", which asciiBeginUnnamedArrayRead parses. A negative n writes only the bracket.
void STPMessage::asciiBeginUnnamedArray(int32_t n)
{
    if (n >= 0) {
        putU8('(');
        asciiPutHex(static_cast<uint32_t>(n));
        putU8(')');
    }
    putText("[ ");
}

void STPMessage::asciiBeginArray(const char* name, int32_t n)
{
    putText(name);
    putU8(':');
    asciiBeginUnnamedArray(n);
}

void STPMessage::asciiEndArray()
{
    putText(" ] ");
}

// ---------------------------------------------------------------------------
// Scanning

const uint8_t* STPMessage::asciiSkipBlanks(const uint8_t* p) const
{
    while (at(p) == ' ') ++p;
    return p;
}

// Returns the position after the first colon, or the end position if there is none. It does not
// stop at braces or brackets.
const uint8_t* STPMessage::asciiSkipPastColon(const uint8_t* p) const
{
    while (at(p) != 0 && at(p) != ':') ++p;
    return at(p) == ':' ? p + 1 : p;
}

const uint8_t* STPMessage::asciiSkipValue(const uint8_t* p) const
{
    return skipValueAt(p, kMaxNesting);
}

// Returns the position after one value and its trailing blanks. The value may start with a
// parenthesised count and then be a quoted string, a braced struct, a bracketed array, or a bare
// token ending at a blank, } or ]. Every byte is read through at(), so a value cut off by the end
// of the body stops there.
const uint8_t* STPMessage::skipValueAt(const uint8_t* p, int depthLeft) const
{
    // Beyond kMaxNesting levels the rest of the body counts as skipped, which bounds the recursion
    // depth.
    if (depthLeft <= 0) return write;
    if (at(p) == '(') {
        while (at(p) != 0 && at(p) != ')') ++p;
        if (at(p) == ')') ++p;
        p = asciiSkipBlanks(p);
    }
    const uint8_t c = at(p);
    if (c == 0) return p;
    if (c == '"') {
        ++p;
        for (;;) {
            const uint8_t d = at(p);
            if (d == 0) return p;
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string.
            if (d == '\\') {
                if (at(p + 1) == 0) return p + 1;
                p += 2;
                continue;
            }
            ++p;
            if (d == '"') break;
        }
    } else if (c == '{') {
        p = asciiSkipBlanks(p + 1);
        for (;;) {
            const uint8_t d = at(p);
            if (d == 0) return p;
            if (d == '}') {
                ++p;
                break;
            }
            // Strings and nested values are skipped whole, so the brace inside { a:"x}" } does not
            // close the struct early. Other bytes, such as names and bare tokens, move one byte at
            // a time.
            if (d == '"' || d == '{' || d == '[')
                p = skipValueAt(p, depthLeft - 1);
            else
                ++p;
        }
    } else if (c == '[') {
        p = asciiSkipBlanks(p + 1);
        for (;;) {
            const uint8_t d = at(p);
            if (d == 0) return p;
            if (d == ']') {
                ++p;
                break;
            }
            const uint8_t* next = skipValueAt(p, depthLeft - 1);
            // An element that is no value (a stray closing brace) is passed
            // over singly, so the skip always moves on.
            p = next > p ? next : p + 1;
        }
    } else {
        while (at(p) != 0 && at(p) != ' ' && at(p) != '}' && at(p) != ']') ++p;
    }
    return asciiSkipBlanks(p);
}

// Looks in the current scope, from textCursor, for an item whose name matches exactly. The name
// "ab" does not match "abc:", because the byte after the name must be a colon. On a match read
// goes to the value; the cursor moves past the value only if the match is the first item and read
// already stood at the cursor, as in findTag.
const uint8_t* STPMessage::findName(const char* name)
{
    if (!name || !base) return nullptr;
    const uint8_t* c = asciiSkipBlanks(textCursor);
    const uint8_t* r = asciiSkipBlanks(read);
    bool inOrder = c == r;
    // After an out-of-order read the search restarts at the cursor, so items before the last value
    // read are still found.
    if (!inOrder) read = mut(c);
    const size_t n = strlen(name);
    const uint8_t* p = c;
    for (;;) {
        const uint8_t first = at(p);
        // A closing brace or bracket ends the current scope.
        if (first == 0 || first == '}' || first == ']') return nullptr;
        size_t i = 0;
        while (i < n && at(p + i) == static_cast<uint8_t>(name[i])) ++i;
        if (i == n && at(p + n) == ':') {
            const uint8_t* value = asciiSkipBlanks(p + n + 1);
            read = mut(value);
            if (inOrder) textCursor = mut(asciiSkipValue(value));
            return value;
        }
        inOrder = false;
        // Items that do not match are passed over by their colon and value, so names inside nested
        // values or strings are not compared.
        p = asciiSkipPastColon(p);
        if (at(p) == 0) return nullptr;
        p = asciiSkipValue(asciiSkipBlanks(p));
    }
}

// ---------------------------------------------------------------------------
// Values

template <typename T>
T STPMessage::parseNumber()
{
    // Reads an optional sign, then hex digits after a lowercase 0x, or decimal digits otherwise,
    // wrapping modulo the type's range. So "-1" gives 0xFFFFFFFF for uint32_t, "0X1F" reads as 0
    // and stops at the X, and no digits give 0. read is left after the last digit taken.
    const uint8_t* p = asciiSkipBlanks(read);
    bool negative = false;
    if (at(p) == '-') {
        negative = true;
        ++p;
    } else if (at(p) == '+') {
        ++p;
    }
    T v = 0;
    if (at(p) == '0' && at(p + 1) == 'x') {
        p += 2;
        uint32_t d = 0;
        while (isHexDigit(at(p), &d)) {
            v = static_cast<T>(v * 16u + d);
            ++p;
        }
    } else {
        while (at(p) >= '0' && at(p) <= '9') {
            v = static_cast<T>(v * 10u + (at(p) - '0'));
            ++p;
        }
    }
    read = mut(p);
    return negative ? static_cast<T>(T{0} - v) : v;
}

uint32_t STPMessage::asciiParseU4()
{
    return parseNumber<uint32_t>();
}

uint64_t STPMessage::asciiParseU8()
{
    return parseNumber<uint64_t>();
}

// Returns null for anything but a quoted string. The word null followed by a blank is consumed;
// any other input leaves read unchanged.
char* STPMessage::asciiParseString()
{
    const uint8_t* p = asciiSkipBlanks(read);
    if (at(p) != '"') {
        if (at(p) == 'n' && at(p + 1) == 'u' && at(p + 2) == 'l' && at(p + 3) == 'l' && at(p + 4) == ' ')
            read = mut(p + 5);
        return nullptr;
    }
    const uint8_t* start = p + 1;
    const uint8_t* q = start;
    bool escaped = false;
    bool raw = false;
    for (;;) {
        const uint8_t d = at(q);
        if (d == 0 || d == '"') break;
        if (d == '\\') {
            if (at(q + 1) == 0) {
                // A backslash just before the end: the bytes so far as they are.
                raw = true;
                break;
            }
            escaped = true;
            q += 2;
            continue;
        }
        ++q;
    }
    // len counts the bytes between the quotes, escapes included. Unescaping only shrinks the text,
    // so len + 1 bytes are enough. For example, a, backslash, n, b has len 4 and yields 3
    // characters.
    const size_t len = static_cast<size_t>(q - start);
    auto* out = static_cast<char*>(gen_alloc_hook(1, static_cast<uint64_t>(len) + 1));
    if (!escaped || raw) {
        if (len) memcpy(out, start, len);
    } else {
        size_t o = 0;
        for (const uint8_t* s = start; s < q; ++s) {
            // Backslash n becomes a newline, and any other escaped byte stands for itself,
            // matching asciiPutQuoted.
            if (*s == '\\' && s + 1 < q) {
                ++s;
                out[o++] = *s == 'n' ? '\n' : static_cast<char>(*s);
            } else {
                out[o++] = static_cast<char>(*s);
            }
        }
    }
    // read moves past the closing quote if there is one; the trailing blanks are left for the next
    // reader to skip.
    read = mut(at(q) == '"' ? q + 1 : q);
    return out;
}

// An absent name reads as 0 here and as null in asciiGetStr.
uint32_t STPMessage::asciiGetU4(const char* name)
{
    return findName(name) ? asciiParseU4() : 0;
}

uint64_t STPMessage::asciiGetU8(const char* name)
{
    return findName(name) ? asciiParseU8() : 0;
}

char* STPMessage::asciiGetStr(const char* name)
{
    return findName(name) ? asciiParseString() : nullptr;
}

// The token runs to the next blank and is not NUL-terminated, so length gives its extent. Unlike
// findName, this moves both read and the cursor past the token, even after an out-of-order find.
const char* STPMessage::asciiGetNamedToken(const char* name, int32_t* length)
{
    const uint8_t* v = findName(name);
    if (!v) {
        if (length) *length = 0;
        return "";
    }
    const uint8_t* e = v;
    while (at(e) != 0 && at(e) != ' ') ++e;
    if (length) *length = static_cast<int32_t>(e - v);
    read = textCursor = mut(asciiSkipBlanks(e));
    return reinterpret_cast<const char*>(v);
}

// Takes the bytes up to the first quote without interpreting backslashes. The token stays inside
// the message and is not terminated.
const char* STPMessage::asciiGetQuotedToken(int32_t* length)
{
    const uint8_t* v = asciiSkipBlanks(read);
    if (at(v) != '"') {
        if (length) *length = 0;
        return "";
    }
    const uint8_t* s = v + 1;
    const uint8_t* e = s;
    while (at(e) != 0 && at(e) != '"') ++e;
    if (length) *length = static_cast<int32_t>(e - s);
    read = textCursor = mut(asciiSkipBlanks(at(e) == '"' ? e + 1 : e));
    return reinterpret_cast<const char*>(s);
}

const char* STPMessage::asciiGetNamedQuotedToken(const char* name, int32_t* length)
{
    if (!findName(name)) {
        if (length) *length = 0;
        return "";
    }
    return asciiGetQuotedToken(length);
}

const char* STPMessage::asciiGetToken(int32_t* length)
{
    const uint8_t* v = asciiSkipBlanks(read);
    const uint8_t* e = v;
    while (at(e) != 0 && at(e) != ' ') ++e;
    if (length) *length = static_cast<int32_t>(e - v);
    read = textCursor = mut(asciiSkipBlanks(e));
    return reinterpret_cast<const char*>(v);
}

// Works like asciiGetToken, except read stays at the name and only the cursor moves past it.
const char* STPMessage::asciiGetCommandName(int32_t* length)
{
    const uint8_t* v = asciiSkipBlanks(read);
    const uint8_t* e = v;
    while (at(e) != 0 && at(e) != ' ') ++e;
    if (length) *length = static_cast<int32_t>(e - v);
    textCursor = mut(asciiSkipBlanks(e));
    return reinterpret_cast<const char*>(v);
}

// Reads unnamed elements: read goes to the next value for the parse functions, and the cursor
// moves past it. Returns null at the scope's closing brace or bracket, or at the end of the body.
const uint8_t* STPMessage::asciiNextValue()
{
    const uint8_t* p = asciiSkipBlanks(textCursor);
    const uint8_t c = at(p);
    if (c == 0 || c == '}' || c == ']') return nullptr;
    read = mut(p);
    textCursor = mut(asciiSkipValue(p));
    return p;
}

bool STPMessage::asciiNextItem(const uint8_t** namePos, const uint8_t** valuePos)
{
    const uint8_t* p = asciiSkipBlanks(textCursor);
    const uint8_t c = at(p);
    if (c == 0 || c == '}' || c == ']') return false;
    const uint8_t* colon = asciiSkipPastColon(p);
    // at(colon - 1) checks that a colon was really found, because asciiSkipPastColon returns the
    // end position when there is none.
    if (at(colon - 1) != ':' || colon == p) return false;
    const uint8_t* v = asciiSkipBlanks(colon);
    if (namePos) *namePos = p;
    if (valuePos) *valuePos = v;
    read = mut(v);
    textCursor = mut(asciiSkipValue(v));
    return true;
}

// ---------------------------------------------------------------------------
// Scopes

void STPMessage::emptyTextScope()
{
    // The end of the body reads as NUL, so every search inside fails.
    read = textCursor = write;
}

void STPMessage::enterTextScope(const uint8_t* value, uint8_t open)
{
    // The scope starts just inside the opening character. Anything else, including a null value,
    // gives an empty scope.
    if (value && at(value) == open)
        read = textCursor = mut(value + 1);
    else
        emptyTextScope();
}

// Walks from read over any items not yet read, passing each by its colon and value, up to the
// closing character, and sets read just after it. The outer cursor then comes back from saved. For
// a struct found in order, saved is already past the struct, so read and cursor meet and the outer
// scope stays in order.
void STPMessage::leaveTextScope(uint8_t close, uint8_t* saved)
{
    const uint8_t* p = asciiSkipBlanks(read);
    for (;;) {
        const uint8_t c = at(p);
        if (c == close) {
            ++p;
            break;
        }
        // If the closing character is missing, the end of the body closes the scope.
        if (c == 0) {
            p = write;
            break;
        }
        p = asciiSkipPastColon(p);
        if (at(p) == 0) {
            p = write;
            break;
        }
        p = asciiSkipBlanks(asciiSkipValue(asciiSkipBlanks(p)));
    }
    read = mut(p);
    textCursor = saved;
}

void STPMessage::asciiBeginNamedStructRead(uint8_t** saved, const char* name)
{
    const uint8_t* v = findName(name);
    // saved is taken after findName, which may already have moved the cursor past this struct.
    if (saved) *saved = textCursor;
    enterTextScope(v, '{');
}

// Opens a struct at the read position, such as a value just returned by asciiNextValue.
void STPMessage::asciiBeginStructRead(uint8_t** saved)
{
    if (saved) *saved = textCursor;
    enterTextScope(asciiSkipBlanks(read), '{');
}

// Nothing is saved here, so the caller must keep the outer cursor to pass to asciiEndStructRead.
void STPMessage::asciiEnterStructAtRead()
{
    enterTextScope(asciiSkipBlanks(read), '{');
}

void STPMessage::asciiEndStructRead(uint8_t* saved)
{
    leaveTextScope('}', saved);
}

void STPMessage::asciiEndArrayRead(uint8_t* saved)
{
    leaveTextScope(']', saved);
}

uint32_t STPMessage::asciiBeginUnnamedArrayRead(uint8_t** saved)
{
    if (saved) *saved = textCursor;
    const uint8_t* v = asciiSkipBlanks(read);
    if (at(v) == '(') {
        // Count: read as the number conversion reads it, blanks before it
        // passed over, base from its prefix (0x hexadecimal, leading 0
        // octal, else decimal), saturating.
        const uint8_t* p = asciiSkipBlanks(v + 1);
        uint64_t count = 0;
        uint32_t radix = 10;
        // Examples: "(0x3 )" gives radix 16 and count 3, "(017)" gives radix 8 and 15, and "(12)"
        // gives 12. A digit too large for the radix ends the count.
        if (at(p) == '0' && (at(p + 1) == 'x' || at(p + 1) == 'X')) {
            radix = 16;
            p += 2;
        } else if (at(p) == '0') {
            radix = 8;
        }
        uint32_t d = 0;
        while (isHexDigit(at(p), &d) && d < radix) {
            count = count * radix + d;
            if (count > 0xFFFFFFFFu) count = 0xFFFFFFFFu;
            ++p;
        }
        // A count can never exceed the bytes that follow (each element takes
        // at least one): callers size arrays by it.
        const uint64_t room = p < write ? static_cast<uint64_t>(write - p) : 0;
        // Example: a count of 1000 with 20 bytes left after the digits becomes 20.
        if (count > room) count = room;
        // One byte after the blanks is taken as the closing parenthesis, whatever it is, and then
        // a bracket must follow. Without the bracket the scope is empty, but the count is still
        // returned.
        p = asciiSkipBlanks(p);
        if (at(p) != 0) ++p;
        p = asciiSkipBlanks(p);
        if (at(p) == '[')
            read = textCursor = mut(p + 1);
        else
            emptyTextScope();
        return static_cast<uint32_t>(count);
    }
    if (at(v) == '[') {
        // With no count the caller has to walk the elements itself, for instance with
        // asciiNextValue; only a non-empty array draws the warning.
        if (at(asciiSkipBlanks(v + 1)) != ']') gen_warning("unspecified stp ascii array size");
        read = textCursor = mut(v + 1);
        return 0;
    }
    // With neither a count nor a bracket, the scope is empty and the count is 0.
    emptyTextScope();
    return 0;
}

uint32_t STPMessage::asciiBeginArrayRead(uint8_t** saved, const char* name)
{
    const uint8_t* v = findName(name);
    // The outer pointer is the cursor as findName left it, and it is what the caller gets in saved
    // in both cases. The count is parsed from the value where findName put read.
    uint8_t* outer = textCursor;
    if (!v) {
        if (saved) *saved = outer;
        emptyTextScope();
        return 0;
    }
    const uint32_t count = asciiBeginUnnamedArrayRead(saved);
    if (saved) *saved = outer;
    return count;
}
