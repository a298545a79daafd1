// JSON parse and print: a 1 MB document (time must grow linearly with its
// size) and a small decode cookie of the kind printed and parsed at every
// chunk.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"
#include "shared/libcxxutil/ut_string.h"

namespace {

// An array of records with integers, strings that need escapes and small
// nested arrays, printed to about `bytes` bytes.
std::string document(size_t bytes)
{
    JsValue* arr = JsValue_NewArray();
    StringBuffer sb;
    for (int64_t i = 0; sb.length() < static_cast<int32_t>(bytes); ++i) {
        JsValue* rec = JsValue_NewObject();
        (void)JsValue_ObjAddInt64(rec, "index", i);
        (void)JsValue_ObjAddUint64(rec, "address", 0xFFFF000000000000ull + static_cast<uint64_t>(i) * 4);
        (void)JsValue_ObjAddStr(rec, "name", "symbol_\"name\"\twith\xc3\xa9scapes");
        (void)JsValue_ObjAddBool(rec, "valid", static_cast<uint8_t>(i & 1));
        const int32_t ids[] = {1, -2, 3, 400000};
        JsValue* inner = JsValue_NewArray();
        (void)JsValue_ArrAddInt32s(inner, ids, 4);
        (void)JsValue_ObjAdd(rec, "ids", inner);
        (void)JsValue_ArrAdd(arr, rec);
        if ((i & 255) == 0) {
            sb.clear();
            JsValue_Print(&sb, arr);
        }
    }
    sb.clear();
    JsValue_Print(&sb, arr);
    JsValue_Free(arr);
    return std::string(sb.text(), static_cast<size_t>(sb.length()));
}

// The state a decoder carries from one chunk to the next.
std::string cookie()
{
    return R"({ "version" : 3, "stream_pos" : 123456789, "frame_offset" : 14, "timestamp" : 18446744073709551615, )"
           R"("ts_valid" : true, "master" : 65, "channel" : 12, "pending" : [ 1, 2, 3 ], )"
           R"("sources" : [ { "id" : 16, "sync" : true, "bytes" : 9 }, { "id" : 17, "sync" : false, "bytes" : 0 } ] })";
}

void parse_bench(benchmark::State& state, const std::string& text)
{
    UTString err;
    for (auto _ : state) {
        JsValue* v = JsParse(text.c_str(), err);
        benchmark::DoNotOptimize(v);
        JsValue_Free(v);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void print_bench(benchmark::State& state, const std::string& text)
{
    UTString err;
    JsValue* v = JsParse(text.c_str(), err);
    for (auto _ : state) {
        StringBuffer sb;
        JsValue_Print(&sb, v);
        benchmark::DoNotOptimize(sb.text());
    }
    JsValue_Free(v);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_ParseDocument(benchmark::State& state)
{
    parse_bench(state, document(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_ParseDocument)->Arg(1 << 18)->Arg(1 << 20);

void BM_PrintDocument(benchmark::State& state)
{
    print_bench(state, document(static_cast<size_t>(state.range(0))));
}
BENCHMARK(BM_PrintDocument)->Arg(1 << 18)->Arg(1 << 20);

void BM_ParseCookie(benchmark::State& state)
{
    parse_bench(state, cookie());
}
BENCHMARK(BM_ParseCookie);

void BM_PrintCookie(benchmark::State& state)
{
    print_bench(state, cookie());
}
BENCHMARK(BM_PrintCookie);

}  // namespace

BENCHMARK_MAIN();
