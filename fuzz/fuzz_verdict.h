// Whether a fuzz target's parser took its input. A target whose input can
// be refused reports, for each input, whether it was taken (optionally per
// format: "udb" judges only seeds named *.udb), so that the corpus replay of
// the normal build checks the seeds: a seed whose file name starts with
// "bad_" is meant to be refused, every other seed must be taken. A seed
// that no longer reaches the code its target is there for then fails a
// test instead of quietly fuzzing an error path. libFuzzer builds keep no
// reports (KVT_FUZZ_REPLAY is defined for the replay programs only).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kvt_fuzz {

// The reports of the current input: (format or "", taken).
inline std::vector<std::pair<std::string, bool>>& verdicts()
{
    static std::vector<std::pair<std::string, bool>> list;
    return list;
}

inline void verdict([[maybe_unused]] bool taken, [[maybe_unused]] const char* format = "")
{
#ifdef KVT_FUZZ_REPLAY
    verdicts().emplace_back(format ? format : "", taken);
#endif
}

}  // namespace kvt_fuzz
