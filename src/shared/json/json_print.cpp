// JSON text printers: the one-line form and the indented form.
#include <cstring>

#include "shared/gen_format.h"
#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"

namespace {

// Replacement texts per byte value; an empty text means "copied as is".
struct EscapeTable {
    char text[256][8] = {};
    uint8_t len[256] = {};

    EscapeTable()
    {
        static const char hex[] = "0123456789abcdef";
        for (int c = 0; c < 256; ++c) {
            if (c < 0x20 || c >= 0x7F) {
                const char u[] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], '\0'};
                memcpy(text[c], u, sizeof u);
                len[c] = 6;
            }
        }
        // The quote and the backslash are printable, so they get table entries only from this
        // list.
        const struct {
            unsigned char c;
            char letter;
        } shorts[] = {{0x08, 'b'}, {0x09, 't'}, {0x0A, 'n'}, {0x0C, 'f'},
                      {0x0D, 'r'}, {'"', '"'},  {'\\', '\\'}};
        for (const auto& s : shorts) {
            text[s.c][0] = '\\';
            text[s.c][1] = s.letter;
            text[s.c][2] = '\0';
            len[s.c] = 2;
        }
    }
};

// Built once, on the first call, and shared by every later print.
const EscapeTable& escapes()
{
    static const EscapeTable table;
    return table;
}

// appendChars takes a signed 32-bit length, so a longer run is handed over in pieces of at most
// INT32_MAX bytes.
void append_run(StringBuffer* sb, const char* p, size_t n)
{
    while (n > 0) {
        const int32_t part = n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
        sb->appendChars(p, part);
        p += part;
        n -= static_cast<size_t>(part);
    }
}

// A null pointer prints like a JS_NULL value.
void print_scalar(StringBuffer* sb, const JsValue* v)
{
    switch (v ? v->kind : JS_NULL) {
        case JS_BOOL:
            sb->appendString(v->value.bits != 0 ? "true" : "false");
            break;
        case JS_INT: {
            // 24 bytes hold the longest int64 text, the 20 characters of -9223372036854775808,
            // plus its NUL.
            char num[24];
            const int32_t n = gen_snprintf(num, sizeof num, "%I64d", v->value.integer);
            sb->appendChars(num, n);
            break;
        }
        case JS_STRING:
            JsValue_PrintStr(sb, v->value.text);
            break;
        default:
            sb->appendString("null");  // kind 0 and any unknown kind
            break;
    }
}

// The indented printer; the one-line form is width 0, not tight.
void pretty(StringBuffer* sb, const JsValue* v, int32_t w, int32_t d, bool tight)
{
    const bool is_obj = v && v->kind == JS_OBJECT;
    if (!is_obj && !(v && v->kind == JS_ARRAY)) {
        print_scalar(sb, v);
        return;
    }
    const auto indent = [sb](int64_t blanks) {
        for (int64_t i = 0; i < blanks; ++i) sb->appendChar(' ');
    };
    // Without tight, a blank follows the opening bracket; for example, width 0 prints "[ 1, 2 ]".
    sb->appendString(is_obj ? (tight ? "{" : "{ ") : (tight ? "[" : "[ "));
    if (w != 0) sb->appendChar('\n');
    for (uint32_t i = 0; i < v->count; ++i) {
        if (i > 0) {
            sb->appendString(tight ? "," : ", ");
            if (w != 0) sb->appendChar('\n');
        }
        // The product is taken in 64 bits so that a large depth times width cannot overflow. For
        // example, width 2 at depth 0 indents each element by 2 blanks and the closing bracket by
        // 0.
        if (w != 0) indent((static_cast<int64_t>(d) + 1) * w);
        if (is_obj) {
            const JsMember* m = v->value.members[i];
            JsValue_PrintStr(sb, m->key);
            sb->appendString(" : ");
            pretty(sb, m->value, w, d + 1, tight);
        } else {
            pretty(sb, v->value.elements[i], w, d + 1, tight);
        }
    }
    if (w != 0) {
        sb->appendChar('\n');
        indent(static_cast<int64_t>(d) * w);
    } else {
        // The one-line form always puts a blank before the closing bracket, even when tight, so
        // tight width 0 gives "[1,2 ]" and an empty array gives "[  ]" when not tight.
        sb->appendChar(' ');
    }
    sb->appendChar(is_obj ? '}' : ']');
}

}  // namespace

// A null text prints as the quoted string "(null)", not as null. Otherwise, runs of bytes that
// need no escape are appended in one call each.
void JsValue_PrintStr(StringBuffer* sb, const char* text)
{
    sb->appendChar('"');
    if (!text) {
        sb->appendString("(null)");
    } else {
        const EscapeTable& t = escapes();
        const char* run = text;
        const char* p = text;
        for (;; ++p) {
            const unsigned char c = static_cast<unsigned char>(*p);
            // The explicit c != 0 test is needed because the NUL byte has a six-byte table entry
            // of its own, so without it the loop would escape the terminator and read past it.
            if (c != 0 && t.len[c] == 0) continue;
            append_run(sb, run, static_cast<size_t>(p - run));
            if (c == 0) break;
            sb->appendChars(t.text[c], t.len[c]);
            run = p + 1;
        }
    }
    sb->appendChar('"');
}

void JsValue_Print(StringBuffer* sb, const JsValue* v)
{
    pretty(sb, v, 0, 0, false);
}

// A depth above 0 shifts every level right, so the first level inside is indented (depth + 1) *
// width blanks.
void JsValue_PrettyPrint(StringBuffer* sb, const JsValue* v, int32_t width, int32_t depth, bool tight)
{
    pretty(sb, v, width, depth, tight);
}
