// Integer expressions of the '%if', '%elif' and '%eval' directives.
//
// Precedence climbing over unsigned 64-bit values; operators of equal
// binding power group from the right ("10 - 2 - 3" is 11), as stored
// configuration files expect. Macro names are operands; functions are
// carried out by the client.
#pragma once

#include <cstdint>

class ut_simple_integer_evaluator_client_interface;
class UTStringList;

class simple_integer_evaluator {
public:
    explicit simple_integer_evaluator(ut_simple_integer_evaluator_client_interface* client);
    ~simple_integer_evaluator() = default;

    // The value of the expression at the start of text; a parse error is
    // reported and yields 0 for the failing part. With skip set, macros read
    // as 0 without complaint.
    int64_t evaluate(const char* text, bool skip);

    // Deepest nesting of parentheses, prefix operators and right operands.
    static constexpr int32_t kMaxDepth = 1000;
    // Most macro operands one evaluation expands.
    static constexpr int32_t kMaxMacroExpansions = 10000;
    // Most arguments of a function call.
    static constexpr int32_t kMaxArguments = 12;

    // One token of an expression, and the state of one evaluation.
    struct Token;
    struct Parse;

private:
    uint64_t parseLevel(Parse& ps, const char*& pos, int32_t min_bp, bool skip, int32_t depth);
    uint64_t parseCall(const char*& pos, const char* name, bool skip, bool* failed);
    uint64_t parseIdent(Parse& ps, const char*& pos, const Token& t, const char* next, const char* from,
                        bool skip, int32_t depth, bool* failed);

    ut_simple_integer_evaluator_client_interface* client_ = nullptr;
};
