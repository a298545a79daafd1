// JSON text parser: recursive descent over a NUL-terminated text, with arrays
// and objects read as small state machines. Every problem adds one error
// line; an array or object that meets one stops and hands back what it has.
#include "shared/json/json_parse.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/gen_number.h"
#include "shared/gen_strbuf.h"
#include "shared/json/json_internal.h"

namespace {

constexpr const char* kSource = "src/shared/json/json_parse.cpp";
constexpr int kEnd = -1;

bool is_digit(int c)
{
    return c >= '0' && c <= '9';
}

// An object's members by name, so that a repeated name is found in constant
// time however many members the object has: a scan of the members for each
// new one would cost time that grows with the square of their number.
// Objects of up to kIndexFrom members do without it (their scan is cheaper
// than the index); it is built from their members when the next one comes.
//
// The table is open addressing with linear probing, at most half full. A
// slot holds a member's position + 1 (0 is free) and 32 bits of its name's
// hash, which place it again when the table grows and spare most name
// compares. Names in a parsed object are unique, so the index maps each to
// its one member.
class MemberIndex {
public:
    static constexpr uint32_t kIndexFrom = 16;
    static_assert((kIndexFrom & (kIndexFrom - 1)) == 0, "the first table must be a power of two");

    // The position of the member of obj named key, or -1. Scans the members
    // while the index is not built.
    int64_t find(const JsValue* obj, const char* key, uint32_t hash) const;
    // Records that the member at position `at` of obj (just added) is named
    // with this hash; builds the index once obj holds more than kIndexFrom
    // members.
    void added(const JsValue* obj, uint32_t at, uint32_t hash);
    // The hash that find and added take for a new member of obj named key:
    // 0 while obj is scanned and stays so after one more member.
    uint32_t hashFor(const JsValue* obj, const char* key) const
    {
        return built() || obj->count >= kIndexFrom ? hashOf(key) : 0;
    }

private:
    bool built() const { return !slots_.empty(); }
    // 64-bit FNV-1a of the name's bytes from a start value of the process's
    // own, folded to 32 bits.
    static uint32_t hashOf(const char* key);

    struct Slot {
        uint32_t hash = 0;
        uint32_t position = 0;  // member position + 1; 0: free
    };
    std::vector<Slot> slots_;  // empty, or a power of two of slots
    uint32_t shift_ = 0;       // 32 - log2(slots)
    size_t used_ = 0;

    size_t home(uint32_t hash) const { return (hash * 0x9E3779B9u) >> shift_; }
    void place(uint32_t hash, uint32_t position);
    void grow(size_t slots);
};

uint32_t MemberIndex::hashOf(const char* key)
{
    uint64_t h = 0xcbf29ce484222325ull ^ gen_hash_seed();
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(key); *p; ++p) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    return static_cast<uint32_t>(h ^ (h >> 32));
}

int64_t MemberIndex::find(const JsValue* obj, const char* key, uint32_t hash) const
{
    if (!built()) return JsValue_ObjFind(obj, key);
    const size_t mask = slots_.size() - 1;
    for (size_t i = home(hash);; i = (i + 1) & mask) {
        const Slot& s = slots_[i];
        if (s.position == 0) return -1;
        if (s.hash == hash && strcmp(obj->value.members[s.position - 1]->key, key) == 0)
            return s.position - 1;
    }
}

void MemberIndex::added(const JsValue* obj, uint32_t at, uint32_t hash)
{
    if (!built()) {
        if (obj->count <= kIndexFrom) return;
        // Room for twice the members before the first growth.
        grow(4 * static_cast<size_t>(kIndexFrom));
        for (uint32_t i = 0; i < at; ++i) place(hashOf(obj->value.members[i]->key), i + 1);
    } else if (2 * (used_ + 1) > slots_.size()) {
        grow(2 * slots_.size());
    }
    place(hash, at + 1);
}

void MemberIndex::place(uint32_t hash, uint32_t position)
{
    const size_t mask = slots_.size() - 1;
    size_t i = home(hash);
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = Slot{hash, position};
    ++used_;
}

// An object holds at most 2^31 members (its table's capacity is 32-bit and
// doubles), so the table never needs more than 2^32 slots: shift_ stays
// within 0 .. 32.
void MemberIndex::grow(size_t slots)
{
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.resize(slots);
    shift_ = 32;
    for (size_t n = slots; n > 1; n >>= 1) --shift_;
    used_ = 0;
    for (const Slot& s : old)
        if (s.position != 0) place(s.hash, s.position);
}

class Parser {
public:
    explicit Parser(const char* text) : begin_(text), pos_(text), end_(text + strlen(text)) {}

    JsValue* value();
    bool failed() const { return failed_; }
    const UTString& errors() const { return errors_; }
    // Where the first error was met, and its text without the quoted input.
    void firstErrorPlace(JsParseErrorPlace* place) const;

private:
    const char* begin_;
    const char* pos_;
    const char* end_;
    UTString errors_;
    bool failed_ = false;
    int32_t depth_ = 0;
    const char* firstAt_ = nullptr;
    UTString firstMessage_;

    // Skips whitespace and returns the next byte as a signed character, so
    // that the byte 0xFF reads like the end of the input (kEnd).
    int peek();
    // The rest of the input from the current position, cut for quoting.
    UTString rest() const;
    void error(const char* fmt, ...);
    // An error whose text goes on with `got`, then the rest of the input
    // quoted ("..., got '<rest>'").
    void errorQuoting(const char* got, const char* fmt, ...);
    void addError(const char* head, const char* got);

    JsValue* integer();
    JsValue* word(const char* w, JsValue* (*make)(), const char* what);
    char* stringText();
    JsValue* array();
    JsValue* object();
    bool enterNested();
    // Sets the member of obj named name to v (taken over), as JsValue_ObjSet
    // does: a repeated name keeps its first place and takes the new value.
    static void setMember(JsValue* obj, MemberIndex* index, const char* name, JsValue* v);
};

int Parser::peek()
{
    while (pos_ < end_ && (*pos_ == ' ' || *pos_ == '\t' || *pos_ == '\r' || *pos_ == '\n')) ++pos_;
    if (pos_ >= end_) return kEnd;
    return static_cast<signed char>(*pos_);
}

UTString Parser::rest() const
{
    // Up to the first line break and at most kJsParseMaxQuoted bytes, so
    // that every error stays one short line whatever follows the fault.
    const ptrdiff_t left = end_ - pos_;
    const ptrdiff_t most = left < kJsParseMaxQuoted ? left : kJsParseMaxQuoted;
    ptrdiff_t n = 0;
    while (n < most && pos_[n] != '\n' && pos_[n] != '\r') ++n;
    UTString cut(pos_, static_cast<int32_t>(n));
    if (n < left) cut.append("...");
    return cut;
}

void Parser::error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* head = gen_vasprintf(fmt, ap);
    va_end(ap);
    addError(head, nullptr);
    gen_free_hook(head);
}

void Parser::errorQuoting(const char* got, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* head = gen_vasprintf(fmt, ap);
    va_end(ap);
    addError(head, got);
    gen_free_hook(head);
}

void Parser::addError(const char* head, const char* got)
{
    if (!failed_) {
        firstAt_ = pos_;
        firstMessage_ = UTString(head);
    }
    if (failed_) errors_.append('\n');
    errors_.append("Error: ");
    errors_.append(head);
    if (got) {
        errors_.append(got);
        errors_.append('\'');
        errors_.append(rest().c_str());
        errors_.append('\'');
    }
    failed_ = true;
}

void Parser::firstErrorPlace(JsParseErrorPlace* place) const
{
    *place = JsParseErrorPlace();
    if (!failed_ || !firstAt_) return;
    // Lines are counted by line feeds; a column counts bytes from 1.
    uint32_t line = 1;
    const char* lineStart = begin_;
    for (const char* p = begin_; p < firstAt_; ++p) {
        if (*p != '\n') continue;
        ++line;
        lineStart = p + 1;
    }
    place->line = line;
    place->column = static_cast<uint32_t>(firstAt_ - lineStart) + 1;
    place->message = firstMessage_;
}

JsValue* Parser::value()
{
    const int c = peek();
    if (c == kEnd) {
        error("unexpected end of input, expected a value");
        return nullptr;
    }
    if (is_digit(c) || c == '-') return integer();
    switch (c) {
        case 't':
        case 'f':
            if (JsValue* v = word(
                    "true", [] { return JsValue_NewBool(1); }, nullptr))
                return v;
            return word(
                "false", [] { return JsValue_NewBool(0); }, "Boolean");
        case 'n':
            return word("null", JsValue_NewNull, "null");
        case '"': {
            char* text = stringText();
            return text ? JsValue_NewStrNoCopy(text) : nullptr;
        }
        case '[':
            return array();
        case '{':
            return object();
        default:
            errorQuoting(", got: ", "unexpected character '%c', expected a value",
                         static_cast<unsigned char>(c));
            return nullptr;
    }
}

JsValue* Parser::integer()
{
    const bool negative = *pos_ == '-';
    if (negative) ++pos_;
    if (pos_ >= end_ || !is_digit(*pos_)) {
        errorQuoting(", got ", "expected a digit after '-'");
        return nullptr;
    }
    constexpr uint64_t kTenth = UINT64_MAX / 10;  // 1844674407370955161
    uint64_t n = 0;
    for (; pos_ < end_ && is_digit(*pos_); ++pos_) {
        const unsigned d = static_cast<unsigned>(*pos_ - '0');
        if (n > kTenth || (n == kTenth && d > UINT64_MAX % 10)) {
            error("integer value out of range");
            return nullptr;
        }
        n = n * 10 + d;
    }
    if (negative && n > (1ull << 63)) {
        error("negative integer value out of range");
        return nullptr;
    }
    return JsValue_NewInt64(static_cast<int64_t>(negative ? 0 - n : n));
}

// A literal word, matched as a prefix of the rest. what == null: try only,
// without an error.
JsValue* Parser::word(const char* w, JsValue* (*make)(), const char* what)
{
    const size_t n = strlen(w);
    if (strncmp(pos_, w, n) == 0) {
        pos_ += n;
        return make();
    }
    if (what) errorQuoting(", got ", "unable to parse %s", what);
    return nullptr;
}

// A string at the opening double quote; its decoded text from the platform
// allocator, or null after an error.
char* Parser::stringText()
{
    ASSERT(*pos_ == '"', "*pos == '\"'", kSource, __LINE__, 0);
    const char* p = pos_ + 1;
    // Find the closing quote first: the decoded text is never longer.
    const char* q = p;
    while (q < end_ && *q != '"') {
        if (*q == '\\' && end_ - q > 1) ++q;
        ++q;
    }
    if (q >= end_) {
        error("unterminated string constant");  // placed at the opening quote
        pos_ = end_;
        return nullptr;
    }
    char* text = static_cast<char*>(json_platform_alloc(static_cast<size_t>(q - p) + 1));
    char* out = text;
    while (p < q) {
        char c = *p++;
        if (c == '\\') {
            const char e = *p++;  // p < q here: a backslash never ends the scan
            switch (e) {
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 'b':
                    c = '\b';
                    break;
                case 'f':
                    c = '\f';
                    break;
                case 'u': {
                    int code = 0;
                    int i = 0;
                    for (; i < 4 && q - p > i; ++i) {
                        const int h = gen_hex_digit_value(static_cast<unsigned char>(p[i]));
                        if (h < 0) break;
                        code = code * 16 + h;
                    }
                    if (i == 4) {
                        c = static_cast<char>(code & 0xFF);
                        p += 4;
                    } else {
                        c = 'u';  // fewer than four digits: they stay ordinary bytes
                    }
                    break;
                }
                default:
                    c = e;
                    break;
            }
            if (c == '\0') continue;  // a NUL made by an escape is dropped
        }
        *out++ = c;
    }
    *out = '\0';
    pos_ = q + 1;
    return text;
}

bool Parser::enterNested()
{
    if (depth_ >= kJsParseMaxDepth) {
        error("nesting deeper than %d levels", kJsParseMaxDepth);
        return false;
    }
    ++depth_;
    return true;
}

JsValue* Parser::array()
{
    ASSERT(*pos_ == '[', "*pos == '['", kSource, __LINE__, 0);
    if (!enterNested()) return nullptr;
    ++pos_;
    JsValue* arr = JsValue_NewArray();
    ASSERT(arr != nullptr, "arr", kSource, __LINE__, 0);
    enum { kStart, kAfterValue, kAfterComma } state = kStart;
    for (;;) {
        const int c = peek();
        if (c == kEnd) {
            error("unexpected end of input while parsing array");
            break;
        }
        const unsigned char uc = static_cast<unsigned char>(c);
        if (state == kAfterValue) {
            if (c == ',') {
                ++pos_;
                state = kAfterComma;
                continue;
            }
            if (c == ']') {
                ++pos_;
                break;
            }
            errorQuoting(", got ", "unexpected '%c' after value in array contents", uc);
            break;
        }
        if (state == kStart && c == ']') {
            ++pos_;
            break;
        }
        if (state == kStart && c == ',') {
            errorQuoting(", got ", "unexpected '%c' at beginning of array contents", uc);
            break;
        }
        if (state == kAfterComma && (c == ',' || c == ']')) {
            errorQuoting(", got ", "unexpected '%c' after comma in array contents", uc);
            break;
        }
        JsValue* v = value();
        if (!v) break;
        (void)JsValue_ArrAdd(arr, v);  // cannot fail: an array and a value
        state = kAfterValue;
    }
    --depth_;
    return arr;
}

void Parser::setMember(JsValue* obj, MemberIndex* index, const char* name, JsValue* v)
{
    const uint32_t hash = index->hashFor(obj, name);
    const int64_t at = index->find(obj, name, hash);
    if (at >= 0) {
        JsMember* m = obj->value.members[at];
        JsValue_Free(m->value);
        m->value = v;
        return;
    }
    (void)JsValue_ObjAdd(obj, name, v);  // cannot fail: an object, a name and a value
    index->added(obj, obj->count - 1, hash);
}

JsValue* Parser::object()
{
    ASSERT(*pos_ == '{', "*pos == '{'", kSource, __LINE__, 0);
    if (!enterNested()) return nullptr;
    ++pos_;
    JsValue* obj = JsValue_NewObject();
    ASSERT(obj != nullptr, "obj", kSource, __LINE__, 0);
    enum { kStart, kAfterName, kAfterColon, kAfterValue, kAfterComma } state = kStart;
    char* name = nullptr;
    MemberIndex index;
    for (bool done = false; !done;) {
        const int c = peek();
        if (c == kEnd) {
            error("unexpected end of input while parsing object");
            break;
        }
        const unsigned char uc = static_cast<unsigned char>(c);
        switch (state) {
            case kStart:
            case kAfterComma:
                if (c == '"') {
                    name = stringText();
                    if (!name) {
                        done = true;
                        break;
                    }
                    state = kAfterName;
                } else if (state == kStart && c == '}') {
                    ++pos_;
                    done = true;
                } else {
                    errorQuoting(", got ",
                                 state == kStart ? "unexpected '%c' at beginning of object contents"
                                                 : "unexpected '%c' after comma in object contents",
                                 uc);
                    done = true;
                }
                break;
            case kAfterName:
                if (c != ':') {
                    errorQuoting(", got ", "expected '%c' %s", ':', "after name in object contents");
                    done = true;
                    break;
                }
                ++pos_;
                state = kAfterColon;
                break;
            case kAfterColon: {
                if (c == ',' || c == '}') {
                    errorQuoting(", got ", "unexpected '%c' after colon in object contents", uc);
                    done = true;
                    break;
                }
                JsValue* v = value();
                if (v)
                    setMember(obj, &index, name, v);
                else
                    error("failed to set '%s' property in object", name);
                free(name);
                name = nullptr;
                state = kAfterValue;
                break;
            }
            case kAfterValue:
                if (c == ',') {
                    ++pos_;
                    state = kAfterComma;
                } else if (c == '}') {
                    ++pos_;
                    done = true;
                } else {
                    errorQuoting(", got ", "unexpected '%c' after value in object contents", uc);
                    done = true;
                }
                break;
        }
    }
    free(name);
    --depth_;
    return obj;
}

}  // namespace

JsValue* JsParse(const char* text, UTString& error)
{
    return JsParse(text, error, nullptr);
}

JsValue* JsParse(const char* text, UTString& error, JsParseErrorPlace* place)
{
    Parser p(text ? text : "");
    JsValue* v = p.value();
    if (place) p.firstErrorPlace(place);
    if (p.failed()) {
        JsValue_Free(v);
        error = p.errors();
        return nullptr;
    }
    error = UTString();
    return v;
}
