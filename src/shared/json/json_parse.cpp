// JSON text parser: recursive descent over a NUL-terminated text, with arrays
// and objects read as small state machines. Every problem adds one error
// line; an array or object that meets one stops and hands back what it has.
#include "shared/json/json_parse.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "shared/gen_alloc.h"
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

JsValue* Parser::object()
{
    ASSERT(*pos_ == '{', "*pos == '{'", kSource, __LINE__, 0);
    if (!enterNested()) return nullptr;
    ++pos_;
    JsValue* obj = JsValue_NewObject();
    ASSERT(obj != nullptr, "obj", kSource, __LINE__, 0);
    enum { kStart, kAfterName, kAfterColon, kAfterValue, kAfterComma } state = kStart;
    char* name = nullptr;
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
                if (!v || !JsValue_ObjSet(obj, name, v)) {
                    JsValue_Free(v);
                    error("failed to set '%s' property in object", name);
                }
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
