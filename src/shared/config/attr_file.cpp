// Attribute files: reading the attribute language and writing trees back.
#include "shared/config/attr_file.h"

#include <cstdarg>
#include <cstring>
#include <string>

#include "shared/config/config_chars.h"
#include "shared/config/indconfig.h"
#include "shared/config/simple_preprocessor.h"
#include "shared/config/simple_reader.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_host.h"
#include "shared/gen_number.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_list.h"

namespace {

// Decides whether a token starts a name: a letter, digit, underscore or quote. Any other token,
// such as "{" or "}", is taken as the operator itself and leaves the name empty.
bool begins_name(const char* tok)
{
    unsigned char c = static_cast<unsigned char>(tok[0]);
    return cfg_is_letter(c) || cfg_is_digit(c) || c == '_' || c == '"';
}

// Counts parent steps from n up to start. If start is not an ancestor of n, it counts up to the
// root instead. parseStatements uses this to cap nesting at kMaxDepth.
int32_t depth_below(const AttrNode* n, const AttrNode* start)
{
    int32_t d = 0;
    for (; n && n != start; n = n->getParent()) ++d;
    return d;
}

}  // namespace

// Copies the title and installs predefined macros naming the host and several directories, so any
// file read through this object can refer to them. The dev-host macro exists only when
// gen_is_dev_host reports true.
AttrFile::AttrFile(const char* title, simple_reader_hooks* hooks, bool owns_hooks)
    : title_(gen_strdup(title)), hooks_(hooks), ownsHooks_(owns_hooks)
{
    flags_ |= kFileRoot;
    macros_ = new simple_macro_table();
    filesRead_ = new UTStringList();
    macros_->set("_TARVO_DIR", gen_getinstalldir(4));
    macros_->set("__TARVO_DIR__", gen_getinstalldir(4));
    macros_->set("__TARVO_DEFAULTS_DIR__", gen_getsitedefaultsdir(4));
    macros_->set("__TARVO_TARGET_DIR__", gen_gettargetdir());
    macros_->set("__TOOLS_DIR__", gen_getinstalldir(2));
    macros_->set("__TARGET_DIR__", gen_gettargetdir());
    macros_->set("__TOOLS_DEFAULTS_DIR__", gen_getsitedefaultsdir(2));
    macros_->set("__TARVO_HOST__", gen_current_host_name());
    if (gen_is_dev_host()) macros_->set("__TARVO_WIN32_DEV_HOST__", "1");
}

AttrFile::~AttrFile()
{
    // Hooks are deleted only when the constructor was told this object owns them.
    if (ownsHooks_) delete hooks_;
    gen_free_hook(title_);
    delete macros_;
    delete filesRead_;
}

bool AttrFile::read(const char* path)
{
    // Reads straight into this root node, so a file's top-level statements become attributes and
    // children of the AttrFile itself.
    return readWithPreprocessor(path, this);
}

bool AttrFile::readWithPreprocessor(const char* path, AttrNode* start)
{
    // When the include hook refuses the path, nothing is read and the call still reports success.
    if (hooks_ && hooks_->mayInclude && !hooks_->mayInclude(hooks_->context, nullptr, path, 0)) return true;
    // The reader lives on this stack frame. reader_ points at it only while parseStatements runs
    // and is reset before returning; parseError dereferences reader_, so it may be used only
    // during a read.
    simple_source_reader reader(false, true, macros_, hooks_);
    if (!reader.open(path)) {
        // Marks a failed open separately from parseError_, so callers can tell a missing file from
        // a malformed one.
        openFailed_ = true;
        return false;
    }
    reader_ = &reader;
    bool ok = parseStatements(start ? start : this);
    // The files the reader opened are recorded whether or not parsing succeeded.
    filesRead_->appendAll(reader.filesOpened());
    // With keepMacros_ set, macros defined inside the file survive into the shared table and are
    // visible to later reads.
    if (keepMacros_) macros_->copyAll(reader.localMacros());
    reader_ = nullptr;
    return ok;
}

// Always returns false, so callers can write "return parseError(...)". A null or empty format
// gives an empty message after the reader's location.
bool AttrFile::parseError(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char* msg = fmt && *fmt ? gen_vasprintf(fmt, ap) : nullptr;
    va_end(ap);
    gen_error("%s: parse error: %s", reader_->location(), msg ? msg : "");
    gen_free_hook(msg);
    parseError_ = true;
    return false;
}

// block is the innermost open block and node is the current target of a dotted path. node falls
// back to block at every end of line. For "a.b.x = 1", "a" and "." step node to a, "b" and "."
// step it to a.b, and "=" sets x there. On the next line targets are block's again.
bool AttrFile::parseStatements(AttrNode* start)
{
    AttrNode* block = start;
    AttrNode* node = start;
    // A start that is already an open block may still be open at end of input without that
    // counting as an error.
    bool start_open = (start->flags() & kOpenBlock) != 0;
    for (;;) {
        if (reader_->atEndOfLine()) node = block;
        char* tok = reader_->nextToken();
        if (!tok) break;
        // Lone semicolons only separate statements and are skipped.
        if (tok[0] == ';' && tok[1] == '\0') continue;
        for (;;) {
            std::string name;
            char* op = tok;
            if (begins_name(tok)) {
                // Quoted names are unquoted, so a name may hold characters a bare token cannot.
                char* unq = tok[0] == '"' ? reader_->unquoteToken(tok) : nullptr;
                name = unq ? unq : tok;
                // A name must be followed by its operator on the same line.
                if (reader_->atEndOfLine()) return parseError("unexpected end of line");
                op = reader_->nextToken();
                if (!op) return parseError("unexpected end of line");
            }
            if (strcmp(op, ".") == 0) {
                node = node->findOrAddChild(name.c_str());
                // A node reached by a dotted step is not an open block, so a later '}' climbing
                // upward passes over it.
                node->setFlags(node->flags() & static_cast<uint8_t>(~kOpenBlock));
                if (depth_below(node, start) > kMaxDepth) return parseError("nodes nested too deeply");
                tok = reader_->nextToken();
                // Input ending right after a dot goes straight to the final open-block check.
                if (!tok) goto end_of_input;
                continue;  // the next token names an item of that child
            }
            if (strcmp(op, "{") == 0) {
                node = node->findOrAddChild(name.c_str());
                // Statements now target this child until its '}'.
                node->setFlags(node->flags() | kOpenBlock);
                block = node;
                if (depth_below(node, start) > kMaxDepth) return parseError("nodes nested too deeply");
            } else if (strcmp(op, "}") == 0) {
                // A '}' while the root is the current block has nothing to close.
                if (!block->getParent()) return parseError("unexpected '}'");
                block->setFlags(block->flags() & static_cast<uint8_t>(~kOpenBlock));
                // Climbs to the nearest ancestor still marked open, or to the root, which becomes
                // both the block and the target.
                AttrNode* n = block->getParent();
                while (!(n->flags() & kOpenBlock) && n->getParent()) n = n->getParent();
                block = node = n;
            } else if (strcmp(op, "=") == 0) {
                // "=" replaces the attribute's value, while "+=" on the next branch appends to it.
                if (!parseValue(node, name.c_str(), false)) return false;
            } else if (strcmp(op, "+=") == 0) {
                if (!parseValue(node, name.c_str(), true)) return false;
            } else {
                {
                    // The operator's first two characters; a one-character
                    // operator is shown alone rather than cut by a NUL.
                    char pair[3] = {op[0], op[0] ? op[1] : '\0', '\0'};
                    return parseError("unknown operator sequence \"%s\" ", pair);
                }
            }
            // Ends the statement; only the '.' case loops again within one statement.
            break;
        }
    }
end_of_input:
    // A block opened in this call but never closed is an error.
    if ((node->flags() & kOpenBlock) && !start_open) return parseError("expected '}'");
    return true;
}

// Parses the elements after '{'. The first token fixes the element type: with intLists_ set and an
// unquoted first token the list holds integers, otherwise strings. Elements are separated by
// commas, no line may end right after '{' or a comma, and '}' ends the list.
bool AttrFile::parseList(AttrNode* node, const char* name, bool append)
{
    if (reader_->atEndOfLine()) return parseError("unexpected end of line");
    char* tok = reader_->nextToken();
    if (!tok) return parseError("unexpected end of line");
    bool ints = intLists_ && tok[0] != '"';
    bool first = true;
    for (;;) {
        if (ints) {
            bool negative = false;
            // A minus sign, read as its own token, is accepted only before the first integer.
            if (first && strcmp(tok, "-") == 0) {
                negative = true;
                if (reader_->atEndOfLine()) return parseError("unexpected end of line");
                tok = reader_->nextToken();
            }
            if (!tok || !cfg_is_digit(static_cast<unsigned char>(tok[0])))
                return parseError(first ? "expected an integer or string" : "expected an integer");
            uint32_t v = gen_strtoul(tok, nullptr, 0);
            // The negation is done in unsigned arithmetic and then cast. "- 5" gives 0u-5 =
            // 0xFFFFFFFB, stored as -5.
            int32_t value = static_cast<int32_t>(negative ? 0u - v : v);
            if (first && !append)
                (void)node->setInt32List(name, value);
            else
                (void)node->appendInt32List(name, value);
        } else {
            if (tok[0] != '"') return parseError("expected a string");
            char* text = reader_->unquoteToken(tok);
            // Unless appending, the first element replaces any existing list and later elements
            // append to it.
            if (first && !append)
                (void)node->setStrList(name, text);
            else
                (void)node->appendStrList(name, text);
        }
        first = false;
        tok = reader_->nextToken();
        if (!tok) return parseError("expected '}'");
        if (strcmp(tok, "}") == 0) return true;
        if (strcmp(tok, ",") != 0) return parseError("expected '}'");
        if (reader_->atEndOfLine()) return parseError("unexpected end of line");
        tok = reader_->nextToken();
        if (!tok) return parseError("unexpected end of line");
    }
}

// Checks run in order: a quoted token, or any token in flat format, becomes a string; '{' starts a
// list; boolean words become 0 or 1; anything else must be a number.
bool AttrFile::parseValue(AttrNode* node, const char* name, bool append)
{
    // Rejects an empty name such as "= 5" or a quoted empty name.
    if (!name || !*name) return parseError("empty attribute name");
    char* tok = reader_->nextToken();
    if (!tok) return parseError("empty attribute value");
    if (tok[0] == '"' || flatFormat_) {
        char* text = tok[0] == '"' ? reader_->unquoteToken(tok) : tok;
        if (append)
            (void)node->appendString(name, text);
        else
            (void)node->setString(name, text);
        return true;
    }
    if (strcmp(tok, "{") == 0) return parseList(node, name, append);

    // Booleans by the first letter.
    int boolean = -1;
    // OR-ing with 0x20 folds an ASCII capital to lower case, so the switch ignores the case of the
    // first letter. "false" is then compared exactly, and the other words through
    // gen_strcaseprefix.
    switch (tok[0] | 0x20) {
        case 'f':
            if (gen_strequal(tok, "false")) boolean = 0;
            break;
        case 'n':
            if (gen_strcaseprefix(tok, "no")) boolean = 0;
            break;
        case 'o':
            if (gen_strcaseprefix(tok, "on"))
                boolean = 1;
            else if (gen_strcaseprefix(tok, "off"))
                boolean = 0;
            break;
        case 't':
            if (gen_strcaseprefix(tok, "true")) boolean = 1;
            break;
        case 'y':
            if (gen_strcaseprefix(tok, "yes")) boolean = 1;
            break;
        default:
            break;
    }
    // A boolean is stored as an int32, added rather than set for "+=".
    if (boolean >= 0) {
        if (append)
            (void)node->addInt32(name, boolean);
        else
            (void)node->setInt32(name, boolean);
        return true;
    }

    bool negative = false;
    // A minus sign comes as its own token, separate from the digits.
    if (strcmp(tok, "-") == 0) {
        negative = true;
        if (reader_->atEndOfLine()) return parseError("unexpected end of line");
        tok = reader_->nextToken();
        if (!tok) return parseError("unexpected end of line");
    }
    // The 32-bit conversion saturates as on a host with 32-bit longs; a
    // value that needs more than 32 bits is an int64.
    char* end32 = nullptr;
    // The token is parsed at both widths so the two results can be compared to choose the stored
    // size.
    uint32_t v32 = gen_strtoul(tok, &end32, 0);
    char* end64 = nullptr;
    uint64_t v64 = gen_strtoull_impl(tok, &end64, 0);
    // Rejects tokens from which no digits were taken or whose first non-blank character is not a
    // digit, so a leading sign such as "+5" is refused. The message is empty.
    if (end32 == tok || !end32 || !cfg_is_digit(static_cast<unsigned char>(pp_skip_blanks(tok)[0])))
        return parseError("");
    // A suffix read where the 64-bit parse stopped scales both results. "4K" gives 4096 in each.
    // For "8192M", v64 is 8589934592 while v32 shifts to 0, which forces int64 storage.
    if (sizeSuffixes_) {
        char s = *end64;
        if (s == 'K' || s == 'k') {
            v32 <<= 10;
            v64 *= 1024;
        } else if (s == 'M' || s == 'm') {
            v32 <<= 20;
            v64 *= 1048576;
        }
    }
    // A mismatch means the value needs more than 32 bits. "0xFFFFFFFF" parses equal at both widths
    // and is stored as int32 -1.
    if (v64 != v32) {
        int64_t value = static_cast<int64_t>(negative ? 0 - v64 : v64);
        if (append)
            (void)node->addInt64(name, value);
        else
            (void)node->setInt64(name, value);
    } else {
        // "- 1" gives 0u-1, stored as int32 -1.
        int32_t value = static_cast<int32_t>(negative ? 0u - v32 : v32);
        if (append)
            (void)node->addInt32(name, value);
        else
            (void)node->setInt32(name, value);
    }
    return true;
}

// ---- writing ---------------------------------------------------------------------------------

namespace {

void write_quoted_for_reader(FILE* f, const char* text)
{
    // A null string is written as an empty quoted string.
    if (!text) {
        fputs("\"\"", f);
        return;
    }
    // A '$' is written as "\$": the reader leaves it unexpanded and unquoting
    // restores it, so a value holding "${NAME}" reads back unchanged.
    char* q = pp_quote_string(text);
    for (const char* p = q; *p; ++p) {
        if (*p == '$') fputc('\\', f);
        fputc(*p, f);
    }
    gen_free_hook(q);
}

}  // namespace

// Writes the subtree in one of two forms. Nested form writes "name {", the attributes indented
// four spaces per level, the children, then "}"; the root, with a null indent, gets no braces.
// Flat form writes each attribute as "path.name=value", and the path grows by ".name" per child.
void AttrNode::writeTree(FILE* f, const char* indent, bool flat, const simple_reader_hooks* hooks) const
{
    // Calls the write-node hook once per node, before anything of that node is written.
    simple_reader_hooks::callOnWriteNode(hooks);
    if (!flat) {
        std::string inner;
        if (indent) {
            char* q = quoteName(name_);
            (void)gen_fprintf(f, "%s%s {\n", indent, q);
            gen_free_hook(q);
            // Children indent four spaces more than this node. Under the root, inner stays empty,
            // so top-level items start at column zero.
            inner = std::string(indent) + "    ";
        }
        for (uint32_t i = 0; i < count_; ++i) {
            const AttrValue* a = &attrs_[i];
            char* q = quoteName(a->name);
            (void)gen_fprintf(f, "%s%s = ", inner.c_str(), q);
            gen_free_hook(q);
            switch (a->type) {
                case ATTR_STR:
                    write_quoted_for_reader(f, a->value.str);
                    fputc('\n', f);
                    break;
                case ATTR_INT32:
                    (void)gen_fprintf(f, "%d\n", a->value.i32);
                    break;
                case ATTR_INT64:
                    (void)gen_fprintf(f, "0x%llx\n", static_cast<uint64_t>(a->value.i64));
                    break;
                case ATTR_STR_LIST:
                    fputs("{ ", f);
                    for (AttrStrElem* e = a->value.strList; e; e = e->next) {
                        write_quoted_for_reader(f, e->text);
                        if (e->next) fputs(", ", f);
                    }
                    fputs(" }\n", f);
                    break;
                case ATTR_INT32_LIST:
                    fputs("{ ", f);
                    for (AttrInt32Elem* e = a->value.intList; e; e = e->next)
                        (void)gen_fprintf(f, e->next ? "%d, " : "%d", e->value);
                    fputs(" }\n", f);
                    break;
                default:
                    // Any other attribute type is written as "...".
                    fputs("...\n", f);
                    break;
            }
        }
        for (AttrNode* c = first_; c; c = c->next_) c->writeTree(f, inner.c_str(), false, hooks);
        if (indent) (void)gen_fprintf(f, "%s}\n", indent);
        return;
    }
    // With no indent the path is the node's own name. An empty path writes attributes without any
    // prefix.
    std::string path = (!indent || !*indent) ? std::string(name_) : std::string(indent) + "." + name_;
    for (uint32_t i = 0; i < count_; ++i) {
        const AttrValue* a = &attrs_[i];
        if (path.empty())
            (void)gen_fprintf(f, "%s=", a->name);
        else
            (void)gen_fprintf(f, "%s.%s=", path.c_str(), a->name);
        switch (a->type) {
            case ATTR_STR:
                if (a->value.str) {
                    // Flat strings use gen_quote, without the '$' escaping used in nested form.
                    char* q = gen_quote(a->value.str);
                    fputs(q, f);
                    gen_free_hook(q);
                } else {
                    fputs("\"\"", f);
                }
                fputc('\n', f);
                break;
            case ATTR_INT32:
                (void)gen_fprintf(f, "%d\n", a->value.i32);
                break;
            case ATTR_INT64:
                (void)gen_fprintf(f, "0x%llx\n", static_cast<uint64_t>(a->value.i64));
                break;
            // Lists have no flat form here and are written as "...".
            default:
                fputs("...\n", f);
                break;
        }
    }
    for (AttrNode* c = first_; c; c = c->next_) c->writeTree(f, path.c_str(), true, hooks);
}

bool AttrFile::writeStream(FILE* stream)
{
    // Uses the format set by flatFormat_. The individual writes' results are ignored, so success
    // is judged by the stream's error flag afterwards.
    writeTree(stream, nullptr, flatFormat_, hooks_);
    return ferror(stream) == 0;
}

bool AttrFile::write(const char* path)
{
    // Opens through the hooks. A failed open returns false without any message.
    FILE* f = simple_reader_hooks::callOpenFile(hooks_, path, "wt");
    if (!f) return false;
    bool ok = writeStream(f);
    // A failing close also counts as failure, since buffered output is only written at close.
    if (fclose(f) != 0) ok = false;
    if (!ok) gen_error("failed when writing %s", path);
    return ok;
}

// ---- macros ----------------------------------------------------------------------------------

void AttrFile::defineMacro(const char* name, const char* value)
{
    macros_->set(name, value);
}

// Splits at the first '=', so "A=b=c" defines A as "b=c". Text without '=' defines the name with a
// null value.
void AttrFile::defineMacroAssignment(const char* text)
{
    if (!text) return;
    const char* eq = strchr(text, '=');
    if (!eq) {
        macros_->set(text, nullptr);
        return;
    }
    std::string name(text, static_cast<size_t>(eq - text));
    macros_->set(name.c_str(), eq + 1);
}

void AttrFile::defineMacroInt(const char* name, int32_t value)
{
    // Sixteen bytes hold any int32 in decimal, at most eleven characters plus the NUL.
    char buf[16];
    (void)gen_snprintf(buf, sizeof buf, "%d", value);
    macros_->set(name, buf);
}

void AttrFile::defineMacrosFromNode(const AttrNode* node)
{
    // Every attribute becomes a macro; attributes that are not strings get a null value.
    for (AttrValue* a = node->firstAttr(); a; a = node->nextAttr(a))
        macros_->set(a->name, a->type == ATTR_STR ? a->value.str : nullptr);
}

void AttrFile::copyMacros(const AttrFile* other)
{
    // A null other is ignored.
    if (other) macros_->copyAll(other->macros_);
}

const char* AttrFile::getMacro(const char* name, bool complain) const
{
    // A null name is looked up as the empty string. complain only reports the error, and null is
    // still returned.
    const char* v = macros_->get(name ? name : "");
    if (!v && complain) gen_error("macro not defined(%s) ...", name ? name : "");
    return v;
}
