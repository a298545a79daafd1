// The '%'-directive processor of the configuration-file reader and its
// macro table.
//
// The source reader hands every logical line whose first non-blank character
// is the directive character to processLine. The processor keeps the stack of
// open conditional regions, defines and removes macros, evaluates integer
// conditions, records include requests (with directory macros rewritten in
// their names) and writes the messages of the message directives. It answers
// the reader's and the evaluator's macro look-ups and carries out the
// evaluator's functions.
#pragma once

#include <cstdint>

#include "shared/libcxxutil/ut_string.h"

struct simple_reader_hooks;
class simple_integer_evaluator;
class UTStringList;

// Named macros ordered by name; names and values are UTString values. A value
// of none is stored as the null string and reads back as "".
class simple_macro_table {
public:
    simple_macro_table();
    ~simple_macro_table();
    simple_macro_table(const simple_macro_table&) = delete;
    simple_macro_table& operator=(const simple_macro_table&) = delete;

    void set(const char* name, const char* value);
    void set(const char* name, int32_t name_len, const char* value, int32_t value_len);
    void set(const UTString& name, const UTString& value);
    // The stored value (valid until the entry changes), or NULL.
    const char* get(const char* name) const;
    const char* get(const UTString& name) const;
    const char* get(const char* name, int32_t len) const;
    // The stored value as a shared string; false when the name is absent.
    bool getShared(const UTString& name, UTString* value) const;
    void remove(const char* name);
    void remove(const UTString& name);
    void remove(const char* name, int32_t len);
    // Adds every entry of source whose name this table lacks.
    void copyAll(const simple_macro_table* source);
    int32_t size() const;
    // Calls fn for each entry in name order.
    void forEach(void (*fn)(void* ctx, const UTString& name, const UTString& value), void* ctx) const;

private:
    struct Impl;
    Impl* impl_ = nullptr;
};

// What the expression evaluator needs of its owner.
class ut_simple_integer_evaluator_client_interface {
public:
    virtual ~ut_simple_integer_evaluator_client_interface() = default;
    // A macro's value text, or NULL (with the "macro not defined" message
    // unless quiet).
    virtual const char* getMacroValue(const char* name, bool quiet) = 0;
    virtual int64_t callFunction(const char* name, int32_t argc, const char* const* argv, bool skip) = 0;
};

class ut_simple_preprocessor_interface {
public:
    virtual ~ut_simple_preprocessor_interface() = default;
    virtual void define(const char* name, const char* value) = 0;
    [[nodiscard]] virtual bool processLine(const char* line) = 0;
    virtual bool isSkipping() = 0;
    virtual bool includePending() = 0;
    virtual bool includeMany() = 0;
    virtual const char* includeName() = 0;
    virtual const char* lookup(const char* name, bool complain) = 0;
    virtual const char* lookup(const UTString& name, bool complain) = 0;
    virtual simple_macro_table* localMacros() = 0;
};

class simple_preprocessor : public ut_simple_preprocessor_interface,
                            public ut_simple_integer_evaluator_client_interface {
public:
    simple_preprocessor(char directive_char, simple_macro_table* caller_macros, simple_reader_hooks* hooks);
    ~simple_preprocessor() override;
    simple_preprocessor(const simple_preprocessor&) = delete;
    simple_preprocessor& operator=(const simple_preprocessor&) = delete;

    void define(const char* name, const char* value) override;
    [[nodiscard]] bool processLine(const char* line) override;
    bool isSkipping() override;
    bool includePending() override;
    bool includeMany() override;
    const char* includeName() override;
    const char* lookup(const char* name, bool complain) override;
    const char* lookup(const UTString& name, bool complain) override;
    simple_macro_table* localMacros() override;
    const char* getMacroValue(const char* name, bool quiet) override;
    int64_t callFunction(const char* name, int32_t argc, const char* const* argv, bool skip) override;

    // The include-name rewriting: directory macros and '${NAME}' references
    // replaced. Takes a heap string and returns the (possibly new) one.
    char* rewriteDirMacros(char* text);

    // Longest text the rewriting of '${NAME}' references may produce.
    static constexpr int32_t kMaxRewriteLength = 65536;

private:
    struct pp_condition {
        bool condition = false;
        bool active = false;
        bool branchTaken = false;
        bool elseSeen = false;
        pp_condition* outer = nullptr;
        UTString line;
    };

    void setCondition(pp_condition* c, bool value);
    void pushCondition(bool value, const char* line);
    char* rewrite(char* text, UTStringList* in_progress);

    char directiveChar_ = '%';
    bool includePending_ = false;
    bool includeMany_ = false;
    char* includeName_ = nullptr;
    pp_condition* top_ = nullptr;
    simple_integer_evaluator* evaluator_ = nullptr;
    simple_reader_hooks* hooks_ = nullptr;
    simple_macro_table* ownMacros_ = nullptr;
    simple_macro_table* callerMacros_ = nullptr;
};

simple_preprocessor* simple_preprocessor_create(char directive_char, simple_macro_table* caller_macros,
                                                simple_reader_hooks* hooks);

// Replaces every occurrence of pattern in text from left to right (a
// replacement is not scanned again); NULL replacement leaves the text.
// Takes a heap string and returns the (possibly new) one.
char* pp_replace_all(char* text, const char* pattern, const char* replacement);
