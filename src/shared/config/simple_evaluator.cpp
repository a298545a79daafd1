// The integer expression evaluator of the directive processor.
#include "shared/config/simple_evaluator.h"

#include <string>

#include "shared/config/config_chars.h"
#include "shared/config/simple_preprocessor.h"
#include "shared/config/simple_reader.h"
#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_list.h"

namespace {

// Token categories produced by lex. The kinds from Comma to Product are the ones is_infix accepts
// between operands, and Not, Additive and Open may also start an operand.
enum class Kind {
    End,
    Ident,
    String,
    Number,
    Open,
    Close,
    Comma,
    Question,
    Colon,
    LogOr,
    LogAnd,
    BitOr,
    BitXor,
    BitAnd,
    Compare,
    Shift,
    Additive,
    Product,
    Not,
    Invalid,
};

}  // namespace

// One lexed token. For an operator, bp is its binding power, from 1 for ',' up to 12 for '*'. The
// values 13 and 14 are used only for the operands of unary sign and '!'.
struct simple_integer_evaluator::Token {
    Kind kind = Kind::End;
    int32_t bp = 0;
    uint64_t number = 0;
    std::string text;
    bool flag = false;  // minus for '-', left for '<<'
    // For Compare, the two results of comparing left with right (-1 less, 0 equal, 1 greater) that
    // make the operator true; '<=' stores -1 and 0, and '==' stores 0 twice.
    int32_t outcome1 = 0;
    int32_t outcome2 = 0;
};

// State shared by every recursive call of one evaluate: recursion holds the macro texts being
// expanded, expansions counts them across the whole expression, and aborted stops all further
// parsing and messages once a limit is hit.
struct simple_integer_evaluator::Parse {
    UTStringList recursion;
    int32_t expansions = 0;
    bool aborted = false;
};

namespace {

using Token = simple_integer_evaluator::Token;

// Reads the token at p (blanks skipped); returns the position behind it. An
// invalid character does not advance.
const char* lex(const char* p, Token* t)
{
    p = pp_skip_blanks(p);
    *t = Token();
    unsigned char c = static_cast<unsigned char>(*p);
    // Records the operator kind and binding power and returns the position len characters further
    // on.
    auto op = [&](Kind k, int32_t bp, int32_t len) {
        t->kind = k;
        t->bp = bp;
        return p + len;
    };
    // A comparison is kept as the pair of outcomes that make it true, so apply_infix needs no case
    // for each comparison operator.
    auto cmp = [&](int32_t a, int32_t b, int32_t bp, int32_t len) {
        t->outcome1 = a;
        t->outcome2 = b;
        return op(Kind::Compare, bp, len);
    };
    if (!c) return op(Kind::End, 0, 0);
    if (cfg_is_letter(c) || c == '_') {
        const char* e = pp_skip_ident(p);
        t->kind = Kind::Ident;
        t->text.assign(p, static_cast<size_t>(e - p));
        return e;
    }
    if (c == '"') {
        const char* e = p;
        char* s = pp_read_quoted(p, &e);
        t->kind = Kind::String;
        t->text = s ? s : "";
        gen_free_hook(s);
        return e;
    }
    if (cfg_is_digit(c)) {
        const char* e = p;
        t->number = pp_parse_size(p, &e);
        t->kind = Kind::Number;
        // If pp_parse_size consumed nothing, the lexer still steps one character so the caller
        // cannot loop on the same digit.
        return e > p ? e : p + 1;
    }
    switch (c) {
        case '(':
            return op(Kind::Open, 0, 1);
        case ')':
            return op(Kind::Close, 0, 1);
        case ',':
            return op(Kind::Comma, 1, 1);
        case '?':
            return op(Kind::Question, 2, 1);
        case ':':
            return op(Kind::Colon, 2, 1);
        case '|':
            return p[1] == '|' ? op(Kind::LogOr, 3, 2) : op(Kind::BitOr, 5, 1);
        case '&':
            return p[1] == '&' ? op(Kind::LogAnd, 4, 2) : op(Kind::BitAnd, 7, 1);
        case '^':
            return op(Kind::BitXor, 6, 1);
        case '=':
            // A single '=' is not an operator and falls through to Invalid.
            if (p[1] == '=') return cmp(0, 0, 8, 2);
            break;
        case '!':
            return p[1] == '=' ? cmp(-1, 1, 8, 2) : op(Kind::Not, 14, 1);
        case '<':
            if (p[1] == '<') {
                t->flag = true;
                return op(Kind::Shift, 10, 2);
            }
            // A lone '<' yields outcomes (-1,-1), so only a strictly smaller left side is true.
            return p[1] == '=' ? cmp(-1, 0, 9, 2) : cmp(-1, -1, 9, 1);
        case '>':
            if (p[1] == '>') return op(Kind::Shift, 10, 2);
            return p[1] == '=' ? cmp(1, 0, 9, 2) : cmp(1, 1, 9, 1);
        case '+':
            return op(Kind::Additive, 11, 1);
        case '-':
            t->flag = true;
            return op(Kind::Additive, 11, 1);
        case '*':
            return op(Kind::Product, 12, 1);
        default:
            break;
    }
    // The position is returned unmoved; the parser treats Invalid as a failure.
    t->kind = Kind::Invalid;
    return p;
}

// Kinds that may stand between two operands. '?' counts here, while ':' only ends the middle
// operand of a conditional.
bool is_infix(Kind k)
{
    switch (k) {
        case Kind::Comma:
        case Kind::Question:
        case Kind::LogOr:
        case Kind::LogAnd:
        case Kind::BitOr:
        case Kind::BitXor:
        case Kind::BitAnd:
        case Kind::Compare:
        case Kind::Shift:
        case Kind::Additive:
        case Kind::Product:
            return true;
        default:
            return false;
    }
}

// Reports a parse error quoting the rest of the text from the given position.
void near(const char* from)
{
    gen_error("parse error: near: \"%s\"", from);
}

// The value of `value op r` for a binary operator other than "?".
uint64_t apply_infix(const Token& op, uint64_t value, uint64_t r)
{
    switch (op.kind) {
        case Kind::Comma:
            return r;
        case Kind::LogOr:
            return (value != 0 || r != 0) ? 1 : 0;
        case Kind::LogAnd:
            return (value != 0 && r != 0) ? 1 : 0;
        case Kind::BitOr:
            return value | r;
        case Kind::BitXor:
            return value ^ r;
        case Kind::BitAnd:
            return value & r;
        case Kind::Compare: {
            // Compares the unsigned 64-bit values; e.g. '>=' with 3 and 5 gives outcome -1, which
            // is neither 1 nor 0, so the result is 0.
            int32_t outcome = value < r ? -1 : (value > r ? 1 : 0);
            return (outcome == op.outcome1 || outcome == op.outcome2) ? 1 : 0;
        }
        case Kind::Shift:
            // flag marks '<<'. The count is masked to 0..63, so a shift by 64 acts as a shift by
            // 0.
            return op.flag ? value << (r & 63) : value >> (r & 63);
        case Kind::Additive:
            // flag marks '-'. Unsigned arithmetic wraps, and evaluate reinterprets the result as
            // signed.
            return op.flag ? value - r : value + r;
        case Kind::Product:
            return value * r;
        default:
            return value;
    }
}

}  // namespace

simple_integer_evaluator::simple_integer_evaluator(ut_simple_integer_evaluator_client_interface* client)
    : client_(client)
{
}

int64_t simple_integer_evaluator::evaluate(const char* text, bool skip)
{
    Parse ps;
    // Null text is read as an empty string, which lexes as End and is reported as a parse error
    // with result 0.
    const char* pos = text ? text : "";
    return static_cast<int64_t>(parseLevel(ps, pos, 0, skip, 0));
}

// Reads the parenthesised argument list after a function name and hands it to the client; each
// argument is a single identifier, string or number token, not an expression.
uint64_t simple_integer_evaluator::parseCall(const char*& pos, const char* name, bool skip, bool* failed)
{
    std::string args[kMaxArguments];
    const char* argv[kMaxArguments];
    int32_t argc = 0;
    Token t;
    pos = lex(pos, &t);  // the '('
    // Looks ahead without consuming, to accept an empty list "()".
    const char* next = lex(pos, &t);
    if (t.kind == Kind::Close) {
        pos = next;
    } else {
        for (;;) {
            next = lex(pos, &t);
            // Anything else, including an unclosed list at the end of the text, sets failed
            // without a message here; parseLevel then reports it near the call.
            if (t.kind != Kind::Ident && t.kind != Kind::String && t.kind != Kind::Number) {
                *failed = true;
                return 0;
            }
            if (argc == kMaxArguments) {
                gen_error("parse error: too many arguments");
                *failed = true;
                return 0;
            }
            // Numbers are passed back as decimal text, so every argument reaches the client as a
            // string.
            if (t.kind == Kind::Number) {
                char buf[32];
                (void)gen_snprintf(buf, sizeof buf, "%I64d", static_cast<int64_t>(t.number));
                args[argc] = buf;
            } else {
                args[argc] = t.text;
            }
            ++argc;
            pos = next;
            next = lex(pos, &t);
            if (t.kind == Kind::Comma) {
                pos = next;
                continue;
            }
            if (t.kind == Kind::Close) {
                pos = next;
                break;
            }
            *failed = true;
            return 0;
        }
    }
    for (int32_t i = 0; i < argc; ++i) argv[i] = args[i].c_str();
    // skip is passed through so the client can tell a call in an unevaluated branch.
    return static_cast<uint64_t>(client_->callFunction(name, argc, argv, skip));
}

// An identifier: a function call, or a macro whose value is a number or an
// expression evaluated in its place (a macro met again inside its own
// expansion is an infinite recursion).
uint64_t simple_integer_evaluator::parseIdent(Parse& ps, const char*& pos, const Token& t, const char* next,
                                              const char* from, bool skip, int32_t depth, bool* failed)
{
    // Only peeks at the following token; a '(' makes the identifier a function call.
    Token follow;
    lex(next, &follow);
    pos = next;
    if (follow.kind == Kind::Open) return parseCall(pos, t.text.c_str(), skip, failed);
    // In a skipped branch a macro is not looked up and counts as 0.
    if (skip) return 0;
    const char* text = client_->getMacroValue(t.text.c_str(), false);
    // An undefined or empty macro evaluates to 0.
    if (!text || !*text) return 0;
    const char* end = text;
    const uint64_t n = pp_parse_size(text, &end);
    // A value that is wholly one number is returned directly, without counting as an expansion.
    if (end != text && *end == '\0') return n;
    // Finding the same expansion text already under way means the macro refers back to itself.
    if (ps.recursion.find(text)) {
        gen_error("parse error: infinite recursion");
        *failed = true;
        return 0;
    }
    // Counts every expression expansion in the whole evaluation; exceeding kMaxMacroExpansions
    // aborts it.
    if (++ps.expansions > kMaxMacroExpansions) {
        ps.aborted = true;
        near(from);
        return 0;
    }
    // The expansion is parsed from a local copy, and its list entry is removed after the inner
    // parse, before the copy is destroyed.
    std::string copy(text);
    ps.recursion.prepend(copy.c_str());
    const char* inner = copy.c_str();
    const uint64_t value = parseLevel(ps, inner, 0, skip, depth + 1);
    ps.recursion.erase(ps.recursion.head);
    return value;
}

// Precedence climbing: parses one operand, then keeps folding in infix operators whose binding
// power is at least min_bp, parsing each right side with the operator's own power.
uint64_t simple_integer_evaluator::parseLevel(Parse& ps, const char*& pos, int32_t min_bp, bool skip,
                                              int32_t depth)
{
    if (ps.aborted) return 0;
    const char* start = pos;
    // Parentheses, unary operators and macro expansions each add a depth level, so kMaxDepth
    // bounds their nesting together.
    if (depth >= kMaxDepth) {
        ps.aborted = true;
        near(start);
        return 0;
    }
    const char* from = start;  // where a failure's message starts
    uint64_t value = 0;
    bool failed = false;
    Token t;
    const char* next = lex(pos, &t);
    switch (t.kind) {
        case Kind::Number:
            value = t.number;
            pos = next;
            break;
        // A parenthesised expression restarts at binding power 0 and must be followed by ')'.
        case Kind::Open: {
            pos = next;
            value = parseLevel(ps, pos, 0, skip, depth + 1);
            Token close;
            const char* after = lex(pos, &close);
            if (close.kind == Kind::Close)
                pos = after;
            else
                failed = true;
            break;
        }
        // Unary sign binds at 13, tighter than '*', so "-2*3" negates 2 first and then multiplies,
        // giving -6.
        case Kind::Additive: {
            pos = next;
            uint64_t v = parseLevel(ps, pos, 13, skip, depth + 1);
            // ~v + 1 is the two's-complement negation of v.
            value = t.flag ? (~v + 1) : v;
            break;
        }
        // '!' binds at 14 and yields 1 only for an operand of 0.
        case Kind::Not:
            pos = next;
            value = parseLevel(ps, pos, 14, skip, depth + 1) == 0 ? 1 : 0;
            break;
        case Kind::Ident:
            value = parseIdent(ps, pos, t, next, from, skip, depth, &failed);
            break;
        // Reached for End, Invalid, or a token that cannot start an operand, such as ')' or '*'.
        default:
            failed = true;
            break;
    }

    while (!failed && !ps.aborted) {
        next = lex(pos, &t);
        // End, ')' and ':' close the current level without being consumed; the enclosing
        // parenthesis or conditional checks for them.
        if (t.kind == Kind::End || t.kind == Kind::Close || t.kind == Kind::Colon) break;
        if (!is_infix(t.kind)) {
            failed = true;
            break;
        }
        // A weaker operator is left for a caller with a lower min_bp. For example, in "1+2*3" the
        // level parsing the right side of '+' takes '*' (12 is not below 11) and returns 6, giving
        // 7.
        if (t.bp < min_bp) break;
        // A failure from here on is reported from the operator onward.
        from = pos;
        pos = next;
        bool right_skip = skip;
        // Short circuit: the right side is still parsed, but with skip set, so macros there are
        // not looked up and calls are flagged as skipped.
        if (t.kind == Kind::LogOr && value != 0) right_skip = true;
        if (t.kind == Kind::LogAnd && value == 0) right_skip = true;
        if (t.kind == Kind::Question && value == 0) right_skip = true;
        uint64_t r = parseLevel(ps, pos, t.bp, right_skip, depth + 1);
        // For "c ? a : b", the middle was parsed at binding power 2 and stopped at ':'. The else
        // side is parsed next and is skipped when c is nonzero.
        if (t.kind == Kind::Question) {
            Token colon;
            const char* after = lex(pos, &colon);
            if (colon.kind != Kind::Colon) {
                failed = true;
                break;
            }
            pos = after;
            uint64_t other = parseLevel(ps, pos, 2, skip || value != 0, depth + 1);
            value = value != 0 ? r : other;
        } else {
            value = apply_infix(t, value, r);
        }
    }
    // This level prints its message from 'from' unless the evaluation was aborted, whose message
    // is already out, and returns 0.
    if (failed) {
        if (!ps.aborted) near(from);
        return 0;
    }
    return value;
}
