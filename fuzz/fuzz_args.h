// A fuzz input read as a command line: "prog" then the input's
// NUL-separated texts, each a terminated copy, at most a given count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace kvt_fuzz {

struct CommandLine {
    std::vector<std::string> texts;
    std::vector<char*> argv;  // into texts, ended by a null pointer
    int argc = 0;

    CommandLine(const uint8_t* data, size_t size, size_t max_args) : texts{"prog"}
    {
        size_t at = 0;
        while (at < size && texts.size() < max_args) {
            const auto* end = static_cast<const uint8_t*>(memchr(data + at, 0, size - at));
            const size_t n = end ? static_cast<size_t>(end - (data + at)) : size - at;
            texts.emplace_back(reinterpret_cast<const char*>(data + at), n);
            at += n + 1;
        }
        for (std::string& t : texts) argv.push_back(t.data());
        argv.push_back(nullptr);
        argc = static_cast<int>(texts.size());
    }
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;
};

}  // namespace kvt_fuzz
