// Runs a fuzz target over every file of its seed corpus, so that the normal
// build replays the corpus under CTest without libFuzzer. Where the target
// reports whether its parser took an input (fuzz_verdict.h), every seed
// must be taken, except those named "bad_*", which must be refused.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "fuzz_verdict.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// The reports that apply to the seed (those of its format, or of none),
// checked against its name; false with a line on standard error when one
// does not match.
bool checkVerdicts(const std::filesystem::path& seed)
{
    const std::string name = seed.filename().string();
    const std::string extension = seed.extension().string();
    const bool meantBad = name.rfind("bad_", 0) == 0;
    bool ok = true;
    for (const auto& [format, taken] : kvt_fuzz::verdicts()) {
        if (!format.empty() && extension != "." + format) continue;
        if (taken == !meantBad) continue;
        std::fprintf(stderr, "seed %s: %s\n", seed.string().c_str(),
                     meantBad ? "meant to be refused, but its parser took it"
                              : "refused by its parser (name it bad_* if that is meant)");
        ok = false;
    }
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    int runs = 0;
    int wrong = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path root(argv[i]);
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(root)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(root))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.push_back(root);
        }
        for (const auto& f : files) {
            std::ifstream in(f, std::ios::binary);
            std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
            kvt_fuzz::verdicts().clear();
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            if (!checkVerdicts(f)) ++wrong;
            ++runs;
        }
    }
    std::fprintf(stderr, "replayed %d inputs, %d seeds not parsed as meant\n", runs, wrong);
    return runs > 0 && wrong == 0 ? 0 : 1;
}
