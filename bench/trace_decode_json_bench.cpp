// A Decode request read from JSON whose members are names the request is
// not read from: each near a member read (a misspelling, named with that
// member) or near none. Both must cost time linear in the members: the
// near ones at most about 1.5 times the others.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/core/trace_decode.h"
#include "shared/json/js_value.h"

namespace {

// Distinct names, each two digits away from a member of 8 letters or more
// that the request is read from, so each lies within reach of one.
std::vector<std::string> misspeltNames(size_t count)
{
    const char* const bases[] = {"packet_offset",
                                 "num_packets",
                                 "max_packets",
                                 "trigger_packet",
                                 "target_state.start_halted",
                                 "target_state.start_address",
                                 "target_state.start_user",
                                 "target_state.start_tid.num",
                                 "target_state.start_tid.type",
                                 "target_state.stop_halted",
                                 "first_chunk",
                                 "real_first_chunk",
                                 "last_chunk",
                                 "start_cookie",
                                 "end_cookie",
                                 "secondary_sync_cookie",
                                 "last_timestamp",
                                 "last_timestamp_set",
                                 "bytes_to_end"};
    std::set<std::string> seen;
    std::vector<std::string> names;
    for (size_t k = 0; names.size() < count; ++k) {
        std::string s = bases[k % std::size(bases)];
        size_t v = k / std::size(bases);
        const size_t i = v % s.size();
        v /= s.size();
        const size_t j = (i + 1 + v % (s.size() - 1)) % s.size();
        v /= s.size() - 1;
        s[i] = static_cast<char>('0' + v % 10);
        s[j] = static_cast<char>('0' + v / 10 % 10);
        if (v >= 100) break;  // (far more names than a benchmark asks for)
        if (seen.insert(s).second) names.push_back(s);
    }
    return names;
}

// The same names with their letters turned half the alphabet round: the
// same lengths (the nearness is worked out over the same letters) but near
// no member read.
std::string farFrom(std::string s)
{
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>('a' + (c - 'a' + 13) % 26);
    return s;
}

void decodeUnread(benchmark::State& state, bool near)
{
    std::vector<std::string> names = misspeltNames(static_cast<size_t>(state.range(0)));
    if (!near)
        for (std::string& s : names) s = farFrom(s);
    JsValue* params = JsValue_NewObject();
    for (const std::string& s : names) (void)JsValue_ObjAddBool(params, s.c_str(), 1);
    size_t named = 0;
    for (auto _ : state) {
        DecodeRequest request;
        std::vector<DecodeRequestMisread> misread;
        benchmark::DoNotOptimize(DecodeRequest_FromJSON(params, &request, &misread));
        named = 0;
        for (const DecodeRequestMisread& m : misread) named += m.nearest ? 1 : 0;
        DecodeRequest_FreeCookies(&request);
    }
    JsValue_Free(params);
    if (named != (near ? names.size() : 0)) state.SkipWithError("the names are not as near as meant");
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(names.size()));
}

void BM_DecodeRequestMisspeltMembers(benchmark::State& state)
{
    decodeUnread(state, true);
}
BENCHMARK(BM_DecodeRequestMisspeltMembers)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

void BM_DecodeRequestMembersNearNone(benchmark::State& state)
{
    decodeUnread(state, false);
}
BENCHMARK(BM_DecodeRequestMembersNearNone)->Arg(20000)->Arg(40000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
