// The source reader of configuration files, its hooks record and the lexing
// routines shared by the reader, the directive processor, the expression
// evaluator and the attribute-file writer.
//
// The reader turns one file, and every file it includes, into a stream of
// tokens: logical lines (backslash continuation), '%' directive lines handed
// to the directive processor, lines of skipped regions dropped, '#'
// comments, '${NAME}' macro references, quoted strings, identifiers or path
// words, numbers and operators. Every token of the current logical line
// stays valid until the next logical line is taken.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>

#include "shared/gen_strbuf.h"
#include "shared/libcxxutil/ut_string.h"

class UTStringList;
class simple_macro_table;
class simple_preprocessor;

// What a reader of configuration files may supply. Every callback is reached
// through the static wrappers, which accept a missing record or field and
// then give the default.
struct simple_reader_hooks {
    using destroy_fn = void (*)(void* context);
    using is_defined_fn = bool (*)(void* context, const char* name);
    using get_value_fn = const char* (*)(void* context, const char* name);
    using run_command_fn = char* (*)(void* context, const char* command);
    using may_include_fn = bool (*)(void* context, const char* includer, const char* path, int32_t depth);
    using open_file_fn = FILE* (*)(void* context, const char* path, const char* mode);
    using on_write_node_fn = void (*)(void* context);

    void* context = nullptr;
    destroy_fn destroy = nullptr;
    is_defined_fn isDefined = nullptr;
    get_value_fn getValue = nullptr;
    run_command_fn runCommand = nullptr;
    may_include_fn mayInclude = nullptr;
    open_file_fn openFile = nullptr;
    on_write_node_fn onWriteNode = nullptr;

    simple_reader_hooks() = default;
    simple_reader_hooks(void* ctx, destroy_fn d, is_defined_fn def, get_value_fn get, run_command_fn run,
                        may_include_fn may, open_file_fn open, on_write_node_fn write)
        : context(ctx),
          destroy(d),
          isDefined(def),
          getValue(get),
          runCommand(run),
          mayInclude(may),
          openFile(open),
          onWriteNode(write)
    {
    }
    ~simple_reader_hooks();
    simple_reader_hooks(const simple_reader_hooks&) = delete;
    simple_reader_hooks& operator=(const simple_reader_hooks&) = delete;

    // false by default.
    static bool callIsDefined(const simple_reader_hooks* h, const char* name);
    // NULL by default; the caller does not own the text.
    static const char* callGetValue(const simple_reader_hooks* h, const char* name);
    // NULL by default; a new string the caller frees.
    static char* callRunCommand(const simple_reader_hooks* h, const char* command);
    // true by default.
    static bool callMayInclude(const simple_reader_hooks* h, const char* includer, const char* path,
                               int32_t depth);
    // V_fopen by default.
    static FILE* callOpenFile(const simple_reader_hooks* h, const char* path, const char* mode);
    static void callOnWriteNode(const simple_reader_hooks* h);
};

// ---- lexing routines ----------------------------------------------------------
// Letters and digits are ASCII (the C locale).
int pp_escape_letter(int c);                        // the letter after a backslash, or 0
char* pp_quote_string(const char* text);            // new: "..." with escapes
char* pp_unescape(char* dest, const char* quoted);  // decodes a quoted text into dest
const char* pp_skip_blanks(const char* p);
const char* pp_trim_end(const char* begin, const char* end);
const char* pp_comment_start(const char* text);
int pp_is_word_char(int c);
const char* pp_skip_word(const char* p);
char* pp_copy_word(const char* p, const char** end);
int pp_is_ident_start(int c);
const char* pp_skip_ident(const char* p);
char* pp_copy_ident(const char* p, const char** end);
int pp_is_quote(int c);
const char* pp_skip_quoted(const char* p);
char* pp_read_quoted(const char* p, const char** end);
const char* pp_number_end(const char* p);
uint64_t pp_parse_number(const char* p, const char** end);
uint64_t pp_parse_size(const char* p, const char** end);
int pp_is_digit(int c);
const char* pp_hex_end(const char* p);
uint64_t pp_hex_value(const char* p, const char** end);
const char* pp_size_end(const char* p);

class simple_source_reader {
public:
    // Most files open at once through includes.
    static constexpr int32_t kMaxIncludeDepth = 64;
    // Longest token a quoted string's macro expansion may produce.
    static constexpr int32_t kMaxTokenLength = 1 << 20;
    // Most macro expansions within one logical line.
    static constexpr int32_t kMaxExpansionsPerLine = 100000;
    // Most macro expansions inside one another (a chain of distinct names).
    static constexpr int32_t kMaxExpansionDepth = 1000;

    simple_source_reader(bool fatal_errors, bool path_words, simple_macro_table* macros,
                         simple_reader_hooks* hooks);
    ~simple_source_reader();
    simple_source_reader(const simple_source_reader&) = delete;
    simple_source_reader& operator=(const simple_source_reader&) = delete;

    [[nodiscard]] bool open(const char* path);
    char* nextToken();
    bool atEnd();
    bool atEndOfLine();
    void discardLine();
    [[nodiscard]] bool acceptText(const char* text);
    char* unquoteToken(char* token);
    const char* location();
    void error(const char* fmt, ...);
    void warning(const char* fmt, ...);
    UTStringList* filesOpened() { return filesOpened_; }
    simple_macro_table* localMacros();
    int32_t includeDepth() const;
    bool errorSeen() const { return errorSeen_; }

    char* readUntil(const char* stop);
    char* restOfLine();
    int acceptEither(const char* a, const char* b);
    char* tokenUnless(const char* text);
    char* tokenUnlessEither(const char* a, const char* b);
    char* readUntilUnless(const char* stop, const char* text);
    [[nodiscard]] bool expect(const char* text);
    int32_t expectNumber();

private:
    struct source_frame {
        char* name = nullptr;
        UTStringList* pending = nullptr;
        char* directory = nullptr;
        FILE* stream = nullptr;
        source_frame* outer = nullptr;
        int32_t line = 0;
        int32_t nextLine = 1;
    };
    struct pending_text {
        UTString macroName;
        UTString value;  // keeps a macro's text alive while it is read
        const char* cursor = nullptr;
        pending_text* next = nullptr;
    };

    source_frame* openFile(const char* path, bool quiet);
    source_frame* nextFile();
    void popFrame();
    void defineDir();
    int32_t readPhysicalLine(source_frame* f);
    bool readLogicalLine();
    bool includeMany(const char* path);
    bool skipToNextToken();
    pending_text* pushText(const UTString& name, const UTString& value, const char* cursor);
    void popText();
    bool expandMacro(std::string* out, const char* name, int32_t len, bool copy_form, bool complain);
    void copyFormValue(std::string* out, const char* value);
    char* storeToken(std::string&& text);
    void vmessage(bool is_error, const char* fmt, va_list ap);

    bool fatalErrors_ = false;
    bool plainMessages_ = false;
    bool pathWords_ = false;
    bool noReadAhead_ = false;
    bool errorSeen_ = false;
    char* mainName_ = nullptr;
    char* location_ = nullptr;
    UTStringList* filesOpened_ = nullptr;
    source_frame* top_ = nullptr;
    int32_t depth_ = 0;
    pending_text* texts_ = nullptr;
    pending_text* freeTexts_ = nullptr;
    StringBuffer line_;
    // The tokens of the current logical line; a deque never moves its
    // elements, and each token is one string, so earlier tokens stay put.
    std::deque<std::string> tokens_;
    char* lastToken_ = nullptr;
    int32_t expansions_ = 0;
    bool overflowReported_ = false;
    simple_preprocessor* processor_ = nullptr;
    simple_reader_hooks* hooks_ = nullptr;
};
