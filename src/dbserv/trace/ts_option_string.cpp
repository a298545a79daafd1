/*
 * Strips '%' comments and blanks from option strings, tests for an option word, and reads or
 * replaces the trailing trigger-position line. The trigger position always uses '.' as the decimal
 * point. The reader parses in a C locale that is created once. The writer formats the number and
 * then puts '.' in place of the process locale's decimal point. So a text written under one locale
 * reads back under another. The trigger-position reader cuts the caller's buffer in place, while
 * the writer and strip_comment_lines return new strings.
 */
#include "dbserv/trace/ts_option_string.h"

#include <locale.h>

#include <clocale>
#include <cstdlib>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"

namespace {

const char kTriggerPosMarker[] = "\n%trigger_pos=";

// Only space, tab and line feed count as blanks, so carriage returns and other whitespace are
// copied.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n';
}

// The C locale, so that a decimal point is '.' whatever the process locale.
locale_t cLocale()
{
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

}  // namespace

char* strip_comment_lines(const char* text, bool remove_all_blanks)
{
    if (!text) return nullptr;
    const size_t len = strlen(text);
    auto* out = static_cast<char*>(gen_alloc_hook(1, len + 1));
    size_t n = 0;
    bool inComment = false;
    bool onlyPercents = true;         // only '%' so far on this line
    bool commentAtLineStart = false;  // the comment's last '%' began its line
    bool copiedAny = false;
    // Worked case with remove_all_blanks false: "a %x\nb" gives "a \nb", because the '%' follows
    // other characters and its line feed is kept. "%c\nb" gives "b", because the comment opens its
    // line and takes its line feed with it.
    for (size_t i = 0; i < len; ++i) {
        const char c = text[i];
        if (inComment) {
            if (c == '%') {
                // A later '%' inside the comment decides again, so "%%x" still takes its line feed
                // but "%x%" does not.
                commentAtLineStart = onlyPercents;
                continue;
            }
            if (c != '\n') {
                onlyPercents = false;
                continue;
            }
            inComment = false;
            onlyPercents = true;
            if (commentAtLineStart) continue;
            // The line feed after the comment is an ordinary character.
        } else if (c == '%') {
            inComment = true;
            commentAtLineStart = onlyPercents;
            continue;
        } else {
            onlyPercents = c == '\n';
        }
        // Leading blanks, line feeds included, are dropped even without remove_all_blanks, because
        // copiedAny stays false until a non-blank is copied.
        if (isBlank(c) && (remove_all_blanks || !copiedAny)) continue;
        out[n++] = c;
        copiedAny = true;
    }
    out[n] = '\0';
    return out;
}

bool option_string_has_word(const char* text, const char* word)
{
    if (!text || !word) return false;
    const char* at = strstr(text, word);
    if (!at) return false;
    const char next = at[strlen(word)];
    // For the word ":data", ":data$x" matches but ":datax :data" does not, because only the first
    // occurrence is tested. The character before the word is never looked at.
    return next == '\0' || next == '$' || next == '%' || next == ':';
}

bool option_string_get_trigger_pos(char* text, double* pos)
{
    if (!text || !pos) return false;
    char* at = strstr(text, kTriggerPosMarker);
    if (!at) return false;
    *at = '\0';
    const char* number = at + strlen(kTriggerPosMarker);
    char* end = nullptr;
    const double v = strtod_l(number, &end, cLocale());
    if (end == number) return false;
    *pos = v;
    return true;
}

char* option_string_set_trigger_pos(const char* text, double pos)
{
    if (!text) return nullptr;
    const char* at = strstr(text, kTriggerPosMarker);
    // Everything from the marker to the end is dropped, so an earlier trigger-position line, and
    // anything after it, gives way to the new one.
    char* head = gen_strndup(text, at ? at - text : static_cast<int64_t>(strlen(text)));
    // The number is written with '.' whatever the process locale, as the
    // reader above reads it: the formatter's locale decimal point is put back.
    char number[400];
    gen_snprintf(number, sizeof number, "%lf", pos);
    const struct lconv* lc = localeconv();
    const char* point = lc && lc->decimal_point && lc->decimal_point[0] ? lc->decimal_point : ".";
    // With a decimal point of "," the formatter gives "2,500000", which becomes "2.500000". The
    // memmove closes the gap when the locale's point is longer than one byte.
    if (strcmp(point, ".") != 0) {
        if (char* p = strstr(number, point)) {
            const size_t n = strlen(point);
            *p = '.';
            memmove(p + 1, p + n, strlen(p + n) + 1);
        }
    }
    char* result = gen_asprintf("%s\n%%trigger_pos=%s", head, number);
    gen_free_hook(head);
    return result;
}
