// The '%'-directive processor and the macro table.
#include "shared/config/simple_preprocessor.h"

#include <cstring>
#include <map>

#include "shared/config/indconfig.h"
#include "shared/config/simple_evaluator.h"
#include "shared/config/simple_reader.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_host.h"
#include "shared/gen_number.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_list.h"

// ---- macro table -------------------------------------------------------------------

struct simple_macro_table::Impl {
    // A std::map, so each name has one value and forEach runs in name order.
    std::map<UTString, UTString> entries;
};

simple_macro_table::simple_macro_table() : impl_(new Impl()) {}

simple_macro_table::~simple_macro_table()
{
    delete impl_;
}

// An existing entry is overwritten.
void simple_macro_table::set(const UTString& name, const UTString& value)
{
    impl_->entries[name] = value;
}

// A NULL name is stored as the empty name.
void simple_macro_table::set(const char* name, const char* value)
{
    set(UTString(name ? name : ""), UTString(value));
}

// A NULL value stores a default UTString, which get reads back as "".
void simple_macro_table::set(const char* name, int32_t name_len, const char* value, int32_t value_len)
{
    set(UTString(name, name_len), value ? UTString(value, value_len) : UTString());
}

// value may be NULL when only presence matters.
bool simple_macro_table::getShared(const UTString& name, UTString* value) const
{
    auto it = impl_->entries.find(name);
    if (it == impl_->entries.end()) return false;
    if (value) *value = it->second;
    return true;
}

// The pointer refers to the string stored in the map, so only an absent name gives NULL. An entry
// whose stored string is null reads as "".
const char* simple_macro_table::get(const UTString& name) const
{
    auto it = impl_->entries.find(name);
    if (it == impl_->entries.end()) return nullptr;
    const char* v = it->second.c_str();
    return v ? v : "";
}

const char* simple_macro_table::get(const char* name) const
{
    return get(UTString(name ? name : ""));
}

const char* simple_macro_table::get(const char* name, int32_t len) const
{
    return get(UTString(name, len));
}

void simple_macro_table::remove(const UTString& name)
{
    // Removing an absent name does nothing.
    impl_->entries.erase(name);
}

void simple_macro_table::remove(const char* name)
{
    remove(UTString(name ? name : ""));
}

void simple_macro_table::remove(const char* name, int32_t len)
{
    remove(UTString(name, len));
}

void simple_macro_table::copyAll(const simple_macro_table* source)
{
    if (!source || source == this) return;
    // emplace never overwrites, so entries already here keep their values. A NULL source and
    // copying into itself are ignored.
    for (const auto& [name, value] : source->impl_->entries) impl_->entries.emplace(name, value);
}

int32_t simple_macro_table::size() const
{
    return static_cast<int32_t>(impl_->entries.size());
}

void simple_macro_table::forEach(void (*fn)(void* ctx, const UTString& name, const UTString& value),
                                 void* ctx) const
{
    for (const auto& [name, value] : impl_->entries) fn(ctx, name, value);
}

// ---- replacing text ----------------------------------------------------------------

char* pp_replace_all(char* text, const char* pattern, const char* replacement)
{
    // When nothing is replaced the same pointer comes back unfreed; otherwise text is freed and a
    // new copy is returned. Callers must therefore always store the result.
    if (!text || !replacement || !pattern || !*pattern) return text;
    if (!strstr(text, pattern)) return text;
    std::string out;
    size_t plen = strlen(pattern);
    const char* p = text;
    // The search resumes after each match in the source, so replacement text is never scanned
    // again. Example: "aa" in "aaa" replaced by "b" gives "ba".
    while (const char* hit = strstr(p, pattern)) {
        out.append(p, static_cast<size_t>(hit - p));
        out.append(replacement);
        p = hit + plen;
    }
    out.append(p);
    gen_free_hook(text);
    return gen_strndup(out.data(), static_cast<int64_t>(out.size()));
}

// ---- processor ----------------------------------------------------------------------

simple_preprocessor* simple_preprocessor_create(char directive_char, simple_macro_table* caller_macros,
                                                simple_reader_hooks* hooks)
{
    return new simple_preprocessor(directive_char, caller_macros, hooks);
}

simple_preprocessor::simple_preprocessor(char directive_char, simple_macro_table* caller_macros,
                                         simple_reader_hooks* hooks)
    : directiveChar_(directive_char), hooks_(hooks), callerMacros_(caller_macros)
{
    // The evaluator calls back into this object for macro values and functions. The caller's table
    // is not owned, and the destructor leaves it alone.
    evaluator_ = new simple_integer_evaluator(this);
    ownMacros_ = new simple_macro_table();
}

simple_preprocessor::~simple_preprocessor()
{
    // Only the innermost region still open is named in the message.
    if (top_) gen_error("unclosed if or ifdef, opened on line:\n\t\"%s\".", top_->line.c_str());
    gen_free_and_null(&includeName_);
    while (top_) {
        pp_condition* c = top_;
        top_ = c->outer;
        delete c;
    }
    delete evaluator_;
    delete ownMacros_;
}

void simple_preprocessor::define(const char* name, const char* value)
{
    ownMacros_->set(name, value);
}

bool simple_preprocessor::isSkipping()
{
    // active already includes every outer region's state, so only the top region needs checking.
    return top_ && !top_->active;
}

bool simple_preprocessor::includePending()
{
    return includePending_;
}

bool simple_preprocessor::includeMany()
{
    return includeMany_;
}

const char* simple_preprocessor::includeName()
{
    return includeName_;
}

simple_macro_table* simple_preprocessor::localMacros()
{
    return ownMacros_;
}

const char* simple_preprocessor::lookup(const UTString& name, bool complain)
{
    // Search order is this processor's own macros, then the caller's table, then the hooks. A name
    // the hooks report as defined with a NULL value reads as "". complain only controls the error
    // message.
    if (const char* v = ownMacros_->get(name)) return v;
    if (callerMacros_)
        if (const char* v = callerMacros_->get(name)) return v;
    if (simple_reader_hooks::callIsDefined(hooks_, name.c_str())) {
        const char* v = simple_reader_hooks::callGetValue(hooks_, name.c_str());
        return v ? v : "";
    }
    if (complain) gen_error("macro not defined(%s) ...", name.c_str());
    return nullptr;
}

const char* simple_preprocessor::lookup(const char* name, bool complain)
{
    return lookup(UTString(name ? name : ""), complain);
}

const char* simple_preprocessor::getMacroValue(const char* name, bool quiet)
{
    // quiet is the inverse of lookup's complain.
    return lookup(name, !quiet);
}

void simple_preprocessor::setCondition(pp_condition* c, bool value)
{
    c->condition = value;
    // A region is active only if its own value holds and its outer region is active. branchTaken
    // is never cleared, so once a branch has been chosen, later elif and else branches stay off.
    // Example: true inside an inactive outer region gives condition true, active false,
    // branchTaken true.
    c->active = c->outer ? (value && c->outer->active) : value;
    if (value) c->branchTaken = true;
}

void simple_preprocessor::pushCondition(bool value, const char* line)
{
    pp_condition* c = new pp_condition();
    c->outer = top_;
    // The line is kept so the destructor can name an unclosed region.
    c->line = line;
    top_ = c;
    setCondition(c, value);
}

namespace {

// The name behind blanks and what follows it (blanks skipped) of a directive
// text; the name is a new string.
char* read_name(const char* text, const char** rest)
{
    const char* p = pp_skip_blanks(text);
    char* name = pp_copy_ident(p, &p);
    *rest = p;
    return name;
}

// Text of the directive cut where a comment starts.
std::string without_comment(const char* text)
{
    return std::string(text, static_cast<size_t>(pp_comment_start(text) - text));
}

}  // namespace

// The include flags are reset first, so includePending describes only this line. Malformed or
// unknown directives return false; misplaced elif, else or endif are reported but return true.
bool simple_preprocessor::processLine(const char* line)
{
    includePending_ = false;
    includeMany_ = false;
    if (!line || line[0] != directiveChar_) {
        gen_error("illegal directive: \"%s\"", line ? line : "");
        return false;
    }
    // Blanks may separate the directive character from its word; the remaining text is trimmed of
    // trailing blanks.
    const char* p = pp_skip_blanks(line + 1);
    const char* after = p;
    char* word_copy = pp_copy_ident(p, &after);
    std::string word(word_copy);
    gen_free_hook(word_copy);
    std::string text(after, static_cast<size_t>(pp_trim_end(after, after + strlen(after)) - after));
    bool skipping = isSkipping();

    if (word == "include" || word == "include_many") {
        // A name in double quotes is preferred over one in angle brackets; an empty name such as
        // "" is rejected.
        const char* open = strchr(text.c_str(), '"');
        char close_char = '"';
        if (!open) {
            open = strchr(text.c_str(), '<');
            close_char = '>';
        }
        const char* close = open ? strchr(open + 1, close_char) : nullptr;
        if (!close || close == open + 1) {
            gen_error("illegal directive: \"%s\"", line);
            return false;
        }
        gen_free_and_null(&includeName_);
        // The new copy passes through the directory and ${NAME} rewriting before it is stored.
        includeName_ = rewriteDirMacros(gen_strndup(open + 1, close - (open + 1)));
        includePending_ = true;
        includeMany_ = word == "include_many";
        return true;
    }
    if (word == "if") {
        // A region is pushed even while skipping, so the matching endif still pairs with it.
        // Inside a skipped region, macros read as 0 without a message.
        pushCondition(evaluator_->evaluate(text.c_str(), skipping) != 0, line);
        return true;
    }
    if (word == "ifdef" || word == "undef") {
        const char* rest = nullptr;
        char* name = read_name(text.c_str(), &rest);
        rest = pp_skip_blanks(rest);
        // Extra tokens are reported for ifdef always, but for undef only outside skipped regions;
        // an undef inside a skipped region removes nothing.
        bool act = word == "ifdef" || !skipping;
        if (act && *rest) gen_error("Unexpected token(s): %s\n", rest);
        if (word == "ifdef")
            pushCondition(lookup(name, false) != nullptr, line);
        else if (!skipping)
            ownMacros_->remove(name);
        gen_free_hook(name);
        return true;
    }
    if (word == "elif" || word == "elsif" || word == "elseif") {
        // The evaluation is quiet when the outer region is inactive or an earlier branch was
        // taken. Without an open region skip is false, and the error comes after the evaluation.
        bool skip = top_ && ((top_->outer && !top_->outer->active) || top_->branchTaken);
        int64_t v = evaluator_->evaluate(text.c_str(), skip);
        if (!top_) {
            gen_error("unexpected directive: elif");
            return true;
        }
        // Example: %if 1 followed by %elif 1 gives false for the elif, because branchTaken is
        // already set.
        setCondition(top_, v != 0 && !top_->branchTaken);
        return true;
    }
    if (word == "else") {
        // A second else in the same region is rejected.
        if (!top_ || top_->elseSeen) {
            gen_error("unexpected directive: else");
            return true;
        }
        setCondition(top_, !top_->branchTaken);
        top_->elseSeen = true;
        return true;
    }
    if (word == "endif") {
        if (!top_) {
            gen_error("unexpected directive: endif");
            return true;
        }
        pp_condition* c = top_;
        top_ = c->outer;
        delete c;
        return true;
    }
    // Skipped regions ignore definitions. A trailing '#' comment is cut before the name is read,
    // and the value starts after the blanks that follow the name.
    if (word == "define" || word == "eval") {
        if (skipping) return true;
        std::string body = without_comment(text.c_str());
        const char* rest = nullptr;
        char* name = read_name(body.c_str(), &rest);
        rest = pp_skip_blanks(rest);
        if (word == "define") {
            define(name, rest);
        } else {
            // 32 bytes hold "0x", sixteen hex digits and the NUL. Example: %eval N 10 - 2 - 3
            // evaluates to 11 under the evaluator's right grouping, so N becomes "0xb".
            char value[32];
            (void)gen_snprintf(value, sizeof value, "0x%I64x",
                               static_cast<uint64_t>(evaluator_->evaluate(rest, false)));
            define(name, value);
        }
        gen_free_hook(name);
        return true;
    }
    if (word == "info" || word == "echo") {
        if (!skipping) gen_info("%s", text.c_str());
        return true;
    }
    if (word == "warning") {
        if (!skipping) gen_warning("%s", text.c_str());
        return true;
    }
    if (word == "error") {
        if (!skipping) gen_error("%s", text.c_str());
        return true;
    }
    gen_error("illegal directive: \"%s\"", line);
    return false;
}

char* simple_preprocessor::rewriteDirMacros(char* text)
{
    UTStringList in_progress;
    // Each top-level rewrite starts with an empty list of names being expanded.
    return rewrite(text, &in_progress);
}

char* simple_preprocessor::rewrite(char* text, UTStringList* in_progress)
{
    if (!text) return text;
    // The fixed directory names are replaced only when "_DIR" appears anywhere in the text.
    if (strstr(text, "_DIR")) {
        const char* d = lookup("__DIR__", false);
        // __DIR__ falls back to the current directory when it is not defined.
        text = pp_replace_all(text, "${__DIR__}", d ? d : gen_getcwd());
        // With a NULL replacement pp_replace_all leaves the text, so an undefined __OS_DIR__
        // reference stays as written.
        text = pp_replace_all(text, "${__OS_DIR__}", lookup("__OS_DIR__", false));
        // In this branch, target-dir references fall back to gen_gettargetdir, and every other
        // matching reference, bare _TARVO_DIR included, becomes a fixed marker text.
        if (strstr(text, "_TARVO")) {
            if (strstr(text, "${__TARVO_TARGET_DIR__}")) {
                const char* t = lookup("__TARVO_TARGET_DIR__", false);
                text = pp_replace_all(text, "${__TARVO_TARGET_DIR__}", t ? t : gen_gettargetdir());
            }
            text = pp_replace_all(text, "${__TARVO_DEFAULTS_DIR__}",
                                  "MACRO_TARVO_DEFAULTS_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS");
            const char* bad = "TARVO_DIR_WAS_USED_THIS_IS_BAD_DO_NOT_USE_THIS";
            text = pp_replace_all(text, "${__TARVO_DIR__}", bad);
            text = pp_replace_all(text, "${_TARVO_DIR}", bad);
            text = pp_replace_all(text, "_TARVO_DIR", bad);
        } else if (strstr(text, "_TOOLS")) {
            if (strstr(text, "${__TOOLS_DEFAULTS_DIR__}")) {
                const char* s = lookup("__TOOLS_DEFAULTS_DIR__", false);
                text = pp_replace_all(text, "${__TOOLS_DEFAULTS_DIR__}", s ? s : gen_getsitedefaultsdir(2));
            }
            if (strstr(text, "${__TOOLS_DIR__}")) {
                const char* i = lookup("__TOOLS_DIR__", false);
                text = pp_replace_all(text, "${__TOOLS_DIR__}", i ? i : gen_getinstalldir(2));
            }
        }
        text = pp_replace_all(text, "${__TARGET_DIR__}", lookup("__TARGET_DIR__", false));
    }
    // '${NAME}' references. A name is replaced at most once per level (every
    // occurrence at once), a name being rewritten further up is left as
    // written, and the text never grows past kMaxRewriteLength: so the
    // rewriting ends for every set of macros.
    UTStringList done;
    size_t pos = 0;
    for (;;) {
        const char* start = strstr(text + pos, "${");
        const char* close = start ? strchr(start + 2, '}') : nullptr;
        if (!close) break;
        UTString name(start + 2, static_cast<int32_t>(close - (start + 2)));
        const char* value = nullptr;
        // A name already replaced at this level is not looked up again. An undefined name is
        // stepped over one character past its '$', so the reference stays as written.
        if (!done.find(name)) value = lookup(name, false);
        if (!value) {
            pos = static_cast<size_t>(start - text) + 1;
            continue;
        }
        done.append(name);
        // A name already being expanded higher up, or a chain 64 names deep, is reported and left
        // in place.
        if (in_progress->find(name) || in_progress->count >= 64) {
            gen_error("macro recursion detected for: \"%s\"", name.c_str());
            pos = static_cast<size_t>(start - text) + 1;
            continue;
        }
        std::string reference(start, static_cast<size_t>(close + 1 - start));
        in_progress->prepend(name);
        // The value is rewritten first, with the name marked as in progress, so references nested
        // in it are expanded. The mark is removed afterwards.
        char* rewritten = rewrite(gen_strdup(value), in_progress);
        in_progress->erase(in_progress->head);
        uint64_t occurrences = 0;
        // Counting the occurrences gives an upper bound on the new length, since each reference is
        // removed as well. Going over kMaxRewriteLength stops all further rewriting.
        for (const char* hit = strstr(text, reference.c_str()); hit;
             hit = strstr(hit + reference.size(), reference.c_str()))
            ++occurrences;
        uint64_t grown = strlen(text) + occurrences * strlen(rewritten);
        if (grown > static_cast<uint64_t>(kMaxRewriteLength)) {
            gen_free_hook(rewritten);
            gen_error("macro expansion too long: \"%s\"", reference.c_str());
            break;
        }
        text = pp_replace_all(text, reference.c_str(), rewritten);
        gen_free_hook(rewritten);
        // Replacing shifts every offset, so the scan restarts from the beginning; done keeps the
        // same name from being expanded twice. Example: "${A}/${A}" with A set to x becomes "x/x"
        // in one step.
        pos = 0;
    }
    return text;
}

// ---- functions -------------------------------------------------------------------------

namespace {

uint64_t number_of(const char* text)
{
    // A NULL text reads as 0.
    return text ? gen_strtoull(text, nullptr, 0) : 0;
}

}  // namespace

// Each function has a fixed range for its argument count. Unknown names and counts outside the
// range are reported and give 0.
int64_t simple_preprocessor::callFunction(const char* name, int32_t argc, const char* const* argv, bool skip)
{
    struct Rule {
        const char* name;
        int32_t min;
        int32_t max;  // -1: no upper limit
    };
    static const Rule kRules[] = {
        {"defined", 1, 1},    {"definedtoval", 2, 2}, {"defined_to_val", 2, 2}, {"env", 1, 1},
        {"eval_cmd", 1, 1},   {"fileexists", 1, 1},   {"file_exists", 1, 1},    {"istrue", 1, 1},
        {"is_true", 1, 1},    {"notempty", 1, 1},     {"streq", 2, -1},         {"strpref", 2, -1},
        {"strprefix", 2, -1},
    };
    const Rule* rule = nullptr;
    for (const Rule& r : kRules)
        if (gen_streq(r.name, name)) rule = &r;
    if (!rule) {
        gen_error("unknown function: %s", name);
        return 0;
    }
    if (argc < rule->min) {
        gen_error("too few arguments %s", name);
        return 0;
    }
    if (rule->max >= 0 && argc > rule->max) {
        gen_error("too many arguments %s", name);
        return 0;
    }
    std::string fn(rule->name);
    if (fn == "defined") return lookup(argv[0], false) ? 1 : 0;
    if (fn == "definedtoval" || fn == "defined_to_val") {
        const char* v = lookup(argv[0], false);
        // Both texts are compared as parsed numbers, so texts written differently can still match.
        return v && number_of(v) == number_of(argv[1]) ? 1 : 0;
    }
    if (fn == "env" || fn == "eval_cmd") {
        if (fn == "env") {
            // env reads the hooks' value, not the macro tables; an absent or empty value gives 0,
            // and any other value is read as a number.
            const char* v = simple_reader_hooks::callGetValue(hooks_, argv[0]);
            return v && *v ? static_cast<int64_t>(number_of(v)) : 0;
        }
        // The command's output is read as a number and then freed.
        char* out = simple_reader_hooks::callRunCommand(hooks_, argv[0]);
        int64_t v = out && *out ? static_cast<int64_t>(number_of(out)) : 0;
        gen_free_hook(out);
        return v;
    }
    if (fn == "fileexists" || fn == "file_exists") {
        // Directory macros in the path are rewritten first; the result is 1 only when V_access
        // returns 0.
        char* path = rewriteDirMacros(gen_strdup(argv[0]));
        int ok = V_access(path, 4) == 0;
        gen_free_hook(path);
        return ok ? 1 : 0;
    }
    if (fn == "istrue" || fn == "is_true") {
        const char* v = lookup(argv[0], false);
        return v && number_of(v) != 0 ? 1 : 0;
    }
    if (fn == "notempty") {
        const char* v = lookup(argv[0], false);
        return v && *v ? 1 : 0;
    }
    // streq, strpref, strprefix
    const char* value = lookup(argv[0], !skip);
    if (!value) return 0;
    bool prefix = fn != "streq";
    for (int32_t i = 1; i < argc; ++i) {
        const char* candidate = lookup(argv[i], false);
        if (!candidate) candidate = argv[i];
        if (prefix ? gen_strprefix(value, candidate) : gen_streq(value, candidate)) return 1;
    }
    return 0;
}
