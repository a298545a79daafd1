// Option strings and paths as the trace server sends them: comment
// stripping, word tests, the trigger-position line and prefix mapping over
// arbitrary text. Results never grow beyond what the rules allow.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dbserv/trace/ts_option_string.h"
#include "dbserv/trace/ts_path_map.h"
#include "shared/gen_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The text up to the first NUL; a second part after it is the word.
    std::string all(reinterpret_cast<const char*>(data), size);
    const size_t cut = all.find('\0');
    std::string text = all.substr(0, cut);
    const std::string word = cut == std::string::npos ? ":data" : std::string(all.c_str() + cut + 1);

    for (bool allBlanks : {false, true}) {
        char* stripped = strip_comment_lines(text.c_str(), allBlanks);
        if (!stripped || strlen(stripped) > text.size()) abort();
        gen_free_hook(stripped);
    }
    (void)option_string_has_word(text.c_str(), word.c_str());

    char* set = option_string_set_trigger_pos(text.c_str(), 12.5);
    if (!set) abort();
    double pos = 0;
    if (!option_string_get_trigger_pos(set, &pos) || pos != 12.5) abort();
    gen_free_hook(set);
    std::string writable = text;
    (void)option_string_get_trigger_pos(writable.data(), &pos);

    TracePathMap map;
    map.addPair("D:/src", "/home/build");
    map.addPair("C:\\w\\", "W:");
    if (!word.empty()) map.addPair(word.c_str(), "/m/");
    char* mapped = nullptr;
    if (map_path_by_prefix(&map, text.c_str(), &mapped)) {
        if (!mapped) abort();
        gen_free_hook(mapped);
    }
    return 0;
}
