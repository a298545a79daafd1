// JSON text parser.
#pragma once

#include <cstdint>

#include "shared/json/js_value.h"
#include "shared/libcxxutil/ut_string.h"

// Nesting of arrays and objects deeper than this is a parse error.
constexpr int32_t kJsParseMaxDepth = 512;
// The rest of the input quoted in an error message is cut at its first line
// break and after this many bytes, and then followed by "...".
constexpr int32_t kJsParseMaxQuoted = 40;

// Parses the first JSON value of a NUL-terminated text (leading blanks, tabs,
// carriage returns and line feeds skipped; anything after the value
// ignored). Returns the tree, owned by the caller, and makes `error` the null
// string; on any error frees what was built, returns null and sets `error`
// to one or more lines "Error: <message>" joined by line feeds. Numbers are
// integers only (-2^63 .. 2^64 - 1); every byte value of a string survives a
// print and parse. A null text is read as an empty one.
JsValue* JsParse(const char* text, UTString& error);

// Where a parse met its first error (the later lines of the error text are
// the enclosing arrays and objects giving up one by one): the line (from 1,
// counted by line feeds), the column (from 1, in bytes) and the error's text
// without "Error: " and without the quoted rest of the input. All zero and
// empty after a parse without error.
struct JsParseErrorPlace {
    uint32_t line = 0;
    uint32_t column = 0;
    UTString message;
};

// JsParse that also tells where the first error was met (place may be null).
JsValue* JsParse(const char* text, UTString& error, JsParseErrorPlace* place);
