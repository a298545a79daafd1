// Helpers of the configuration-layer tests: reading a text through the
// source reader and collecting its tokens and messages.
#pragma once

#include <string>
#include <vector>

#include "shared/config/simple_preprocessor.h"
#include "shared/config/simple_reader.h"
#include "shared/libcxxutil/ut_list.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace config_test {

struct ReadResult {
    // Every token; "|" after the last token of each logical line.
    std::vector<std::string> tokens;
    std::vector<std::string> messages;  // also those of the reader's destruction
    std::vector<std::string> files;     // files opened
};

// Reads the file at path with path words as the attribute reader does.
inline ReadResult readFile(const std::string& path, simple_macro_table* macros = nullptr,
                           simple_reader_hooks* hooks = nullptr, bool path_words = false)
{
    ReadResult r;
    kvt_test::MessageCapture capture;
    {
        simple_source_reader reader(false, path_words, macros, hooks);
        if (reader.open(path.c_str())) {
            while (char* tok = reader.nextToken()) {
                r.tokens.push_back(tok);
                if (reader.atEndOfLine()) r.tokens.push_back("|");
            }
        }
        for (UTStringListNode* n = reader.filesOpened()->head; n; n = n->next)
            r.files.push_back(n->value.c_str());
    }
    r.messages = capture.texts();
    return r;
}

// Writes text into a file of the directory and reads it.
inline ReadResult readText(const kvt_test::TempDirEnv& env, const std::string& text,
                           simple_macro_table* macros = nullptr, bool path_words = false)
{
    std::string path = env.file("input.cfg");
    kvt_test::writeFile(path, text);
    return readFile(path, macros, nullptr, path_words);
}

inline std::string joined(const std::vector<std::string>& v)
{
    std::string s;
    for (const std::string& t : v) {
        if (!s.empty()) s += ' ';
        s += t;
    }
    return s;
}

}  // namespace config_test
