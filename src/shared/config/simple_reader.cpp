// The source reader of configuration files and the reader hooks.
#include "shared/config/simple_reader.h"

#include <cstring>

#include "shared/config/config_chars.h"
#include "shared/config/simple_preprocessor.h"
#include "shared/gen_alloc.h"
#include "shared/gen_diriter.h"
#include "shared/gen_lstring.h"
#include "shared/gen_path.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_list.h"

// ---- hooks ---------------------------------------------------------------------

simple_reader_hooks::~simple_reader_hooks()
{
    // The destroy callback, when set, is handed the context so the record releases it; copying is
    // deleted, so this runs once for each record.
    if (destroy) destroy(context);
}

bool simple_reader_hooks::callIsDefined(const simple_reader_hooks* h, const char* name)
{
    // Each wrapper accepts a null record or a null field and then falls back to a default; here a
    // name counts as undefined.
    return h && h->isDefined ? h->isDefined(h->context, name) : false;
}

const char* simple_reader_hooks::callGetValue(const simple_reader_hooks* h, const char* name)
{
    return h && h->getValue ? h->getValue(h->context, name) : nullptr;
}

char* simple_reader_hooks::callRunCommand(const simple_reader_hooks* h, const char* command)
{
    return h && h->runCommand ? h->runCommand(h->context, command) : nullptr;
}

bool simple_reader_hooks::callMayInclude(const simple_reader_hooks* h, const char* includer, const char* path,
                                         int32_t depth)
{
    // With no hook every include is allowed; depth is the reader's current count of open frames,
    // list frames included.
    return h && h->mayInclude ? h->mayInclude(h->context, includer, path, depth) : true;
}

FILE* simple_reader_hooks::callOpenFile(const simple_reader_hooks* h, const char* path, const char* mode)
{
    if (h && h->openFile) return h->openFile(h->context, path, mode);
    // Without an openFile hook the path is passed straight to V_fopen.
    return V_fopen(path, mode);
}

void simple_reader_hooks::callOnWriteNode(const simple_reader_hooks* h)
{
    if (h && h->onWriteNode) h->onWriteNode(h->context);
}

// ---- reader ----------------------------------------------------------------------

namespace {

// Packs the variable arguments into a va_list so gen_message_hook receives the message code, the
// format and its arguments together.
void send_message(uint32_t code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    gen_message_hook(code, fmt, ap);
    va_end(ap);
}

bool is_ident_char(int c)
{
    return cfg_is_letter(c) || cfg_is_digit(c) || c == '_';
}

// Operators of two characters that form one token.
bool is_double_operator(char a, char b)
{
    // Only these pairs join: "+=" is one token, while "=+" lexes as "=" and then "+", because any
    // other character falls through to a one-character token in nextToken.
    static const char* const kPairs[] = {
        "%=", "&&", "&=", "*=", "++", "+=", "--", "-=", "/=", "^=", "||", "|="};
    for (const char* pair : kPairs)
        if (pair[0] == a && pair[1] == b) return true;
    return false;
}

}  // namespace

// plainMessages_ follows fatal_errors, so a reader that exits on errors sends its messages with
// code 0 instead of separate error and warning codes.
simple_source_reader::simple_source_reader(bool fatal_errors, bool path_words, simple_macro_table* macros,
                                           simple_reader_hooks* hooks)
    : fatalErrors_(fatal_errors), plainMessages_(fatal_errors), pathWords_(path_words), hooks_(hooks)
{
    // Receives every path that opens successfully, the main file first, in the order the files
    // were opened.
    filesOpened_ = new UTStringList();
    // '%' is the directive character, matching the check in readLogicalLine that hands lines
    // starting with '%' to the processor.
    processor_ = simple_preprocessor_create('%', macros, hooks);
}

simple_source_reader::~simple_source_reader()
{
    // Tokens and frames go first, which closes any open streams; texts still in use move to the
    // free list, and that whole list is then deleted; the processor is deleted last.
    gen_free_and_null(&mainName_);
    gen_free_and_null(&location_);
    tokens_.clear();
    while (top_) popFrame();
    delete filesOpened_;
    while (texts_) popText();
    while (freeTexts_) {
        pending_text* t = freeTexts_;
        freeTexts_ = t->next;
        delete t;
    }
    delete processor_;
}

bool simple_source_reader::open(const char* path)
{
    // A reader opens only one main file: a second call, or a call while frames are still open,
    // fails.
    if (mainName_ || top_) return false;
    // quiet is true, so a main file that cannot be opened produces no message here; mainName_ is
    // set only on success, so location() never names a file that was not opened.
    if (!openFile(path, true)) return false;
    mainName_ = gen_strdup(path);
    return true;
}

simple_macro_table* simple_source_reader::localMacros()
{
    return processor_->localMacros();
}

int32_t simple_source_reader::includeDepth() const
{
    return depth_;
}

void simple_source_reader::defineDir()
{
    // With no frame open, __DIR__ keeps whatever value it was last given.
    if (!top_) return;
    // A path without a directory part lies in the current directory.
    processor_->define("__DIR__", top_->directory ? top_->directory : ".");
}

simple_source_reader::source_frame* simple_source_reader::openFile(const char* path, bool quiet)
{
    // A null path yields no stream, and the message then shows an empty name.
    FILE* stream = path ? simple_reader_hooks::callOpenFile(hooks_, path, "rt") : nullptr;
    if (!stream) {
        if (!quiet) error("could not open \"%s\" ", path ? path : "");
        return nullptr;
    }
    // Only paths that actually opened are recorded.
    filesOpened_->append(path);
    source_frame* f = new source_frame();
    f->name = gen_strdup(path);
    // The directory resolves relative include names and supplies __DIR__.
    f->directory = gen_dirname(path);
    f->stream = stream;
    // The new frame is pushed on the stack; depth_ counts every frame, list frames included, and
    // is checked against kMaxIncludeDepth.
    f->outer = top_;
    top_ = f;
    ++depth_;
    // __DIR__ now names the file being entered.
    defineDir();
    return f;
}

// Requires a frame on the stack; it does not restore __DIR__, which nextFile does once it settles
// on the frame to read.
void simple_source_reader::popFrame()
{
    source_frame* f = top_;
    top_ = f->outer;
    --depth_;
    if (f->stream) fclose(f->stream);
    gen_free_hook(f->name);
    gen_free_hook(f->directory);
    delete f->pending;
    delete f;
}

// Called when the top frame's file is exhausted. An ordinary frame is popped. Then, while the top
// is a list frame, the next listed file is opened above it, or an empty list is popped and the
// frame beneath is tried. Returns the frame to read from, or null when input is finished or a
// listed file fails.
simple_source_reader::source_frame* simple_source_reader::nextFile()
{
    if (!top_) return nullptr;
    if (!top_->pending) popFrame();
    while (top_ && top_->pending) {
        // A drained list is removed, which can expose an outer list frame whose next file is then
        // taken.
        if (top_->pending->count == 0) {
            popFrame();
            continue;
        }
        // The name is copied out before erase releases its node.
        UTString first = top_->pending->head->value;
        top_->pending->erase(top_->pending->head);
        if (depth_ >= kMaxIncludeDepth) {
            error("includes nested too deeply at \"%s\" ", first.c_str());
            return nullptr;
        }
        // Not quiet, so a listed file that cannot be opened is reported; the null result then ends
        // reading in readLogicalLine.
        return openFile(first.c_str(), false);
    }
    // Back in an outer ordinary file, __DIR__ again names that file's directory.
    defineDir();
    return top_;
}

// Fills line_ with one logical line and returns how many physical lines it used, or 0 at end of
// file. For example, "a\", a line break, then "b" and another break gives line_ "ab" and a count
// of 2.
int32_t simple_source_reader::readPhysicalLine(source_frame* f)
{
    line_.clear();
    int32_t count = 0;
    bool any = false;
    for (;;) {
        int c = getc(f->stream);
        if (c == EOF) break;
        any = true;
        if (c == '\r' || c == '\n') {
            // CR, LF and CRLF each count as one break; the character after a CR is put back unless
            // it is LF or end of file.
            if (c == '\r') {
                int n = getc(f->stream);
                if (n != '\n' && n != EOF) ungetc(n, f->stream);
            }
            ++count;
            // A backslash just before a break is removed, and the next physical line is appended
            // with no separator.
            if (line_.length() > 0 && line_.lastChar() == '\\') {
                line_.dropLastChar();
                continue;
            }
            return count;
        }
        line_.appendChar(static_cast<char>(c));
    }
    // A last line without a terminator still counts as one line.
    if (count == 0 && any) count = 1;
    return count;
}

bool simple_source_reader::includeMany(const char* path)
{
    char* dir = gen_dirname(path);
    const char* last = gen_basename(path);
    if (last[0] != '*' || last[1] != '.') {
        gen_free_hook(dir);
        error("Unsupported format for include_tarvo");
        return false;
    }
    // Skipping the '*' keeps the dot, so the extension here is ".cfg".
    const char* extension = last + 1;
    gen_diriter it;
    if (!gen_diriter_open(&it, dir ? dir : ".")) {
        error("could not open directory \"%s\" ", dir ? dir : ".");
        gen_free_hook(dir);
        return false;
    }
    gen_diriter_set_options(&it, 1, 1, 1);
    gen_diriter_set_filter(&it, 0, extension);
    UTStringList* found = new UTStringList();
    while (gen_diriter_next(&it))
        if (!it.is_directory && gen_has_extension(it.name, extension)) found->append(it.path);
    gen_diriter_close(&it);
    gen_free_hook(dir);
    // A pattern that matches nothing is not an error; nothing is included.
    if (found->count == 0) {
        delete found;
        return true;
    }
    // Sorting fixes the include order instead of leaving it to the order the directory iterator
    // yields.
    found->sort(false, false, UTStringList::compareStrings);
    // The list frame has no name and no stream; it inherits the includer's directory and counts
    // toward depth_.
    source_frame* f = new source_frame();
    f->pending = found;
    f->outer = top_;
    f->directory = top_ && top_->directory ? gen_strdup(top_->directory) : nullptr;
    top_ = f;
    ++depth_;
    // The first file of the list is opened at once.
    return nextFile() != nullptr;
}

// Loops until a line that is neither a directive nor skipped is read, then installs it as the
// bottom pending text. Returns false at the end of all input or when an include fails.
bool simple_source_reader::readLogicalLine()
{
    while (top_) {
        source_frame* f = top_;
        if (!f->stream) {  // a list frame whose file could not be opened
            // nextFile either opens the list's next file or pops the list frame.
            if (!nextFile()) return false;
            continue;
        }
        // line holds the first physical line number of this logical line, for location(). With
        // nextLine 5 and a count of 3, line becomes 5 and nextLine 8.
        f->line = f->nextLine;
        int32_t count = readPhysicalLine(f);
        if (count == 0) {
            if (!nextFile()) return false;
            continue;
        }
        f->nextLine += count;
        const char* text = pp_skip_blanks(line_.text());
        // Directive lines go to the processor even inside skipped regions, so a conditional can
        // end the skip; they never produce tokens.
        if (*text == '%') {
            (void)processor_->processLine(text);
            // An include takes effect only when it is requested outside a skipped region.
            if (processor_->isSkipping() || !processor_->includePending()) continue;
            // Relative include names resolve against the including file's directory.
            char* joined = gen_path_join_if_relative(f->directory, processor_->includeName());
            bool ok = true;
            // Exceeding the depth only reports; ok stays true, so reading goes on past the include
            // unless errors are fatal.
            if (depth_ >= kMaxIncludeDepth) {
                error("includes nested too deeply at \"%s\" ", joined);
            } else if (processor_->includeMany()) {
                ok = includeMany(joined);
            } else if (simple_reader_hooks::callMayInclude(hooks_, f->name, joined, depth_)) {
                ok = openFile(joined, false) != nullptr;
            }
            gen_free_hook(joined);
            if (!ok) return false;
            continue;
        }
        if (processor_->isSkipping()) continue;
        // A new logical line invalidates the previous line's tokens and resets the per-line
        // expansion count and the overflow flag.
        tokens_.clear();
        lastToken_ = nullptr;
        expansions_ = 0;
        overflowReported_ = false;
        // The null value makes the cursor point into line_ itself, so line_ must stay unchanged
        // until this line is consumed.
        pushText(UTString(), UTString(), line_.text());
        return true;
    }
    return false;
}

simple_source_reader::pending_text* simple_source_reader::pushText(const UTString& name,
                                                                   const UTString& value, const char* cursor)
{
    // Nodes are reused from the free list before any new one is allocated.
    pending_text* t = freeTexts_;
    if (t)
        freeTexts_ = t->next;
    else
        t = new pending_text();
    t->macroName = name;
    t->value = value;
    // A macro's cursor points into the node's own copy of the value, never into the caller's
    // string.
    t->cursor = value.isNull() ? cursor : value.c_str();
    t->next = texts_;
    texts_ = t;
    return t;
}

// Requires a pending text; the node returns to the free list instead of being deleted.
void simple_source_reader::popText()
{
    pending_text* t = texts_;
    texts_ = t->next;
    t->macroName.clear();
    t->value.clear();
    t->cursor = nullptr;
    t->next = freeTexts_;
    freeTexts_ = t;
}

void simple_source_reader::discardLine()
{
    while (texts_) popText();
}

// Skips blanks; '#' ends the current text, so inside a macro value it ends only that value.
// Exhausted texts are popped, which resumes the text a macro was expanded from. When none remain,
// the next logical line is read unless noReadAhead_ is set. On true, texts_->cursor is at the
// first character of a token.
bool simple_source_reader::skipToNextToken()
{
    for (;;) {
        while (texts_) {
            const char* p = texts_->cursor;
            if (!p) return false;
            p = pp_skip_blanks(p);
            texts_->cursor = p;
            if (*p && *p != '#') return true;
            popText();
        }
        if (noReadAhead_) return false;
        if (!readLogicalLine()) return false;
    }
}

bool simple_source_reader::atEnd()
{
    return !skipToNextToken();
}

bool simple_source_reader::atEndOfLine()
{
    // The flag makes the skip stop at the end of the current line instead of reading another one;
    // it may still pop exhausted texts.
    noReadAhead_ = true;
    bool end = !skipToNextToken();
    noReadAhead_ = false;
    return end;
}

char* simple_source_reader::storeToken(std::string&& text)
{
    // The deque keeps earlier tokens in place; lastToken_ lets unquoteToken accept only the most
    // recent token.
    tokens_.push_back(std::move(text));
    lastToken_ = tokens_.back().data();
    return lastToken_;
}

// name is not NUL-terminated, so len bounds it. Every call counts toward the per-line limit, even
// when the name is unknown. Without copy_form the value is pushed as a new text, which nextToken
// then lexes; with copy_form it is appended to *out with nested names expanded.
bool simple_source_reader::expandMacro(std::string* out, const char* name, int32_t len, bool copy_form,
                                       bool complain)
{
    UTString key(name, len);
    if (len <= 0) key = "";
    if (++expansions_ > kMaxExpansionsPerLine) {
        if (!overflowReported_) {
            overflowReported_ = true;
            error("too many macro expansions in one line");
        }
        return false;
    }
    // On null the caller keeps the reference as text.
    const char* value = processor_->lookup(key, complain);
    if (!value) return false;
    int32_t nested = 0;
    // The line's own text has a null name, so only macro texts are counted; finding the same name
    // further out means the macro is expanding inside itself.
    for (pending_text* t = texts_; t; t = t->next) {
        if (t->macroName.isNull()) continue;
        if (t->macroName == key) {
            error("macro recursion detected for: \"%s\"", key.c_str());
            return false;
        }
        ++nested;
    }
    // A long chain of distinct names is no recursion, but it must end too:
    // copy form recurses once per level and every level walks this stack.
    if (nested >= kMaxExpansionDepth) {
        if (!overflowReported_) {
            overflowReported_ = true;
            error("macro expansion nested too deeply at \"%s\"", key.c_str());
        }
        return false;
    }
    UTString shared(value);
    pushText(key, shared, nullptr);
    // The pushed text stays, so the next skip lexes from inside the macro.
    if (!copy_form) return true;
    // The value is copied while its text is still pushed, so a nested reference back to this name
    // is caught as recursion; the text is popped afterwards.
    copyFormValue(out, texts_->value.c_str());
    popText();
    return true;
}

// Builds the expansion placed inside a quoted string. Names and ${NAME} references are expanded
// when they name macros and otherwise copied as written. Numbers are copied whole so their letters
// are never looked up. A character with an escape letter other than '$' is written as a backslash
// plus that letter, keeping the result valid quoted text.
void simple_source_reader::copyFormValue(std::string* out, const char* value)
{
    const char* p = value;
    while (*p) {
        // The length is checked before each piece, so the output can exceed the limit by one
        // piece; the error is reported only once for each line.
        if (static_cast<int64_t>(out->size()) > kMaxTokenLength) {
            if (!overflowReported_) {
                overflowReported_ = true;
                error("macro expansion too long");
            }
            return;
        }
        unsigned char c = static_cast<unsigned char>(*p);
        if (cfg_is_letter(c) || c == '_') {
            const char* e = pp_skip_ident(p);
            // complain is false, so unknown names are copied without a message.
            if (!expandMacro(out, p, static_cast<int32_t>(e - p), true, false))
                out->append(p, static_cast<size_t>(e - p));
            p = e;
        } else if (cfg_is_digit(c)) {
            const char* e = pp_number_end(p);
            // Ensures progress even if no number is recognised.
            if (e == p) e = p + 1;
            out->append(p, static_cast<size_t>(e - p));
            p = e;
        } else if (c == '$' && p[1] == '{' && strchr(p + 2, '}')) {
            const char* close = strchr(p + 2, '}');
            if (!expandMacro(out, p + 2, static_cast<int32_t>(close - (p + 2)), true, false))
                out->append(p, static_cast<size_t>(close + 1 - p));
            p = close + 1;
        } else {
            int letter = pp_escape_letter(c);
            if (letter && c != '$') {
                out->push_back('\\');
                out->push_back(static_cast<char>(letter));
            } else {
                out->push_back(static_cast<char>(c));
            }
            ++p;
        }
    }
}

// Returns the next token, or null at the end of input. Quoted strings keep their quotes and
// escapes, and references inside them are expanded into the token. A bare ${NAME} pushes the
// macro's text and loops to lex from it. Other input gives path words, names, numbers,
// two-character operators or single characters.
char* simple_source_reader::nextToken()
{
    for (;;) {
        if (!skipToNextToken()) return nullptr;
        pending_text* t = texts_;
        const char* p = t->cursor;
        unsigned char c = static_cast<unsigned char>(*p);
        std::string tok;
        if (c == '"') {
            tok.push_back('"');
            ++p;
            for (;;) {
                if (!*p) break;
                if (*p == '"') {
                    tok.push_back('"');
                    ++p;
                    break;
                }
                // An escape is kept as two characters, so an escaped quote does not end the string
                // and an escaped '$' is not expanded.
                if (*p == '\\' && p[1]) {
                    tok.append(p, 2);
                    p += 2;
                    continue;
                }
                // A multibyte character is copied whole, so its trailing bytes are never read as a
                // quote, backslash or '$'; the inner loop stops at a NUL.
                int len = gen_mblen(p);
                if (len >= 2) {
                    int n = 0;
                    while (n < len && p[n]) ++n;
                    tok.append(p, static_cast<size_t>(n));
                    p += n;
                    continue;
                }
                if (*p == '$') {
                    const char* close = p[1] == '{' ? strchr(p + 2, '}') : nullptr;
                    if (close) {
                        t->cursor = close + 1;
                        // An unknown ${NAME} leaves only the bare name: with X set to 1, "a${X}b"
                        // becomes "a1b", and with X unknown it becomes "aXb". An unknown $NAME
                        // keeps its '$'.
                        if (!expandMacro(&tok, p + 2, static_cast<int32_t>(close - (p + 2)), true, true))
                            tok.append(p + 2, static_cast<size_t>(close - (p + 2)));
                        p = close + 1;
                        continue;
                    }
                    if (p[1] != '{') {
                        const char* e = pp_skip_ident(p + 1);
                        t->cursor = e;
                        if (!expandMacro(&tok, p + 1, static_cast<int32_t>(e - (p + 1)), true, false))
                            tok.append(p, static_cast<size_t>(e - p));
                        p = e;
                        continue;
                    }
                }
                tok.push_back(*p++);
            }
            // With no closing quote, the token ends at the end of the current text.
            t->cursor = p;
            return storeToken(std::move(tok));
        }
        if (c == '$' && p[1] == '{') {
            const char* close = strchr(p + 2, '}');
            // With no '}' left in the text, '$' becomes a token on its own and lexing resumes
            // after it.
            if (!close) {
                t->cursor = p + 1;
                return storeToken(std::string("$"));
            }
            t->cursor = close + 1;
            // On success the loop lexes the macro's text; an empty value is popped and lexing
            // returns to the outer text.
            if (expandMacro(nullptr, p + 2, static_cast<int32_t>(close - (p + 2)), false, true)) continue;
            return storeToken(std::string(p + 2, static_cast<size_t>(close - (p + 2))));
        }
        const char* e = p + 1;
        // In path-word mode identifier characters and '/' form one token, e.g. "etc/conf_1"; a
        // leading digit also starts a word, so numbers are read as words.
        if (pathWords_ && (is_ident_char(c))) {
            e = p;
            while (is_ident_char(static_cast<unsigned char>(*e)) || *e == '/') ++e;
        } else if (cfg_is_letter(c) || c == '_') {
            e = pp_skip_ident(p);
        } else if (cfg_is_digit(c)) {
            e = pp_number_end(p);
            if (e <= p) e = p + 1;
        } else if (p[1] && is_double_operator(p[0], p[1])) {
            e = p + 2;
        }
        // Anything else is a one-character token.
        t->cursor = e;
        return storeToken(std::string(p, static_cast<size_t>(e - p)));
    }
}

// Compares raw text, not a whole token, so acceptText("=") also matches the start of "=="; the
// cursor moves only on a match. This can read ahead to the next line.
bool simple_source_reader::acceptText(const char* text)
{
    if (!skipToNextToken()) return false;
    size_t n = strlen(text);
    if (strncmp(texts_->cursor, text, n) != 0) return false;
    texts_->cursor += n;
    return true;
}

char* simple_source_reader::unquoteToken(char* token)
{
    // Only the latest token, and only a quoted one, is decoded; decoding happens in place in the
    // token's own storage.
    if (!token || token != lastToken_ || token[0] != '"') return nullptr;
    return pp_unescape(token, token);
}

// Returns the text before stop and leaves the cursor on stop: with "a b ; c" and ";" it gives "a b
// ". When stop is null, empty or absent, the rest of the current text is taken and the whole line
// is discarded, outer texts included.
char* simple_source_reader::readUntil(const char* stop)
{
    if (!skipToNextToken()) return nullptr;
    const char* p = texts_->cursor;
    const char* hit = stop && *stop ? strstr(p, stop) : nullptr;
    if (!hit) {
        std::string rest(p);
        discardLine();
        return storeToken(std::move(rest));
    }
    texts_->cursor = hit;
    return storeToken(std::string(p, static_cast<size_t>(hit - p)));
}

char* simple_source_reader::restOfLine()
{
    if (!skipToNextToken()) return nullptr;
    // Takes only the rest of the current text, which may be a macro's value; moving the cursor to
    // its end lets the next skip pop it, while outer texts remain.
    std::string rest(texts_->cursor);
    texts_->cursor += rest.size();
    return storeToken(std::move(rest));
}

int simple_source_reader::acceptEither(const char* a, const char* b)
{
    if (acceptText(a)) return 1;
    if (acceptText(b)) return 2;
    return 0;
}

char* simple_source_reader::tokenUnless(const char* text)
{
    if (!skipToNextToken()) return nullptr;
    // Peeks without consuming; null means either the end of input or a match.
    if (strncmp(texts_->cursor, text, strlen(text)) == 0) return nullptr;
    return nextToken();
}

char* simple_source_reader::tokenUnlessEither(const char* a, const char* b)
{
    if (!skipToNextToken()) return nullptr;
    if (strncmp(texts_->cursor, a, strlen(a)) == 0 || strncmp(texts_->cursor, b, strlen(b)) == 0)
        return nullptr;
    return nextToken();
}

char* simple_source_reader::readUntilUnless(const char* stop, const char* text)
{
    if (!skipToNextToken()) return nullptr;
    if (strncmp(texts_->cursor, text, strlen(text)) == 0) return nullptr;
    return readUntil(stop);
}

bool simple_source_reader::expect(const char* text)
{
    // The token is consumed even when it does not match.
    char* tok = nextToken();
    if (tok && gen_streq(tok, text)) return true;
    error("expected \"%s\", got \"%s\"", text, tok ? tok : "");
    return false;
}

int32_t simple_source_reader::expectNumber()
{
    char* tok = nextToken();
    // Only the first character is checked, and the parsed value is narrowed to int32_t; after a
    // reported error 0 is returned unless errors are fatal.
    if (tok && cfg_is_digit(static_cast<unsigned char>(tok[0])))
        return static_cast<int32_t>(pp_parse_number(tok, nullptr));
    error("expected a number, got \"%s\"", tok ? tok : "");
    return 0;
}

const char* simple_source_reader::location()
{
    // The result belongs to the reader and stays valid until the next call. A list frame has no
    // name and yields ""; after every frame is popped, the main file is named instead.
    gen_free_and_null(&location_);
    if (top_ && top_->name)
        location_ = gen_asprintf("\"%s\", line %d", top_->name, top_->line);
    else if (top_ || !mainName_)
        location_ = gen_strdup("");
    else
        location_ = gen_asprintf("\"%s\", At end of source", mainName_);
    return location_;
}

void simple_source_reader::vmessage(bool is_error, const char* fmt, va_list ap)
{
    char* text = gen_vasprintf(fmt, ap);
    const char* where = location();
    const char* word = is_error ? "error" : "warning";
    // Errors and warnings get distinct codes unless plain messages are requested.
    uint32_t code = plainMessages_ ? 0 : (is_error ? 3 : 4);
    send_message(code, "%s: %s: %s", where, word, text ? text : "");
    gen_free_hook(text);
}

void simple_source_reader::error(const char* fmt, ...)
{
    // The flag is set before reporting, and the message goes out before a fatal exit.
    errorSeen_ = true;
    va_list ap;
    va_start(ap, fmt);
    vmessage(true, fmt, ap);
    va_end(ap);
    if (fatalErrors_) gen_exit_hook(1);
}

void simple_source_reader::warning(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vmessage(false, fmt, ap);
    va_end(ap);
}
