// Command-line splitting and argument-file expansion on arbitrary bytes.
//
// The splitter must give back every non-empty argument that gen_quote_arg
// quoted; the
// expansion must keep the arguments around an argument file, drop every
// "-remove_atatfile" and never yield an empty argument or one that starts
// with white space.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_process.h"

namespace {

void check(bool ok)
{
    if (!ok) abort();
}

std::vector<std::string> split(const char* line)
{
    int32_t argc = -1;
    char** argv = gen_split_command_line(line, &argc);
    check(argv != nullptr && argc >= 0 && argv[argc] == nullptr);
    std::vector<std::string> out(argv, argv + argc);
    gen_free_hook(argv);
    return out;
}

void splitAndRequote(const std::string& text)
{
    std::vector<std::string> args = split(text.c_str());
    // An empty argument is quoted as nothing at all: it does not come back.
    std::erase(args, std::string());
    std::string line;
    for (const std::string& a : args) {
        char* q = gen_quote_arg(a.c_str());
        line += q;
        line += ' ';
        gen_free_hook(q);
    }
    check(split(line.c_str()) == args);
}

void expandFile(const uint8_t* data, size_t size)
{
    int fd = memfd_create("atat", 0);
    if (fd < 0) return;
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    std::string prog = "prog", at = "@@/proc/self/fd/" + std::to_string(fd), tail = "tail";
    std::string remove = "-remove_atatfile";
    char* argv[] = {prog.data(), remove.data(), at.data(), tail.data(), nullptr};
    int32_t n = -1;
    char** out = gen_expand_atat_args(argv, 4, &n);
    check(out != nullptr && n >= 2 && out[n] == nullptr);
    check(strcmp(out[0], "prog") == 0 && strcmp(out[n - 1], "tail") == 0);
    for (int32_t i = 1; i < n - 1; i++) {
        check(out[i][0] != '\0' && out[i][0] != ' ' && out[i][0] != '\t');
        check(strcmp(out[i], "-remove_atatfile") != 0);
        check(strchr(out[i], '\n') == nullptr && strchr(out[i], '\r') == nullptr);
    }
    if (out != argv) gen_free_hook(out);
    close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    splitAndRequote(text.c_str());  // up to the first NUL, as a C string
    expandFile(data, size);
    return 0;
}
