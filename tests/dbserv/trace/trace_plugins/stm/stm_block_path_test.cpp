// The block path's pieces against their per-byte forms: the writer's
// write_span against write_byte, the parser's push_span against push_byte,
// over random spans and IDs and long STPv2 streams (the parser's output
// buffer fills and its nibble buffer moves many times).
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "stm_differential.h"
#include "stm_support/stp_encoder.h"
#include "support/test_support.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string contents(const std::string& path)
{
    bool exists = false;
    return stm_diff::readWhole(path, &exists);
}

TEST(StmBlockPath, WriteSpanLaysOutBytesAsWriteByteDoes)
{
    kvt_test::TempDirEnv env;
    std::mt19937 rng(5);
    for (int round = 0; round < 100; round++) {
        SCOPED_TRACE(round);
        {
            CoreSightFileWriter a(env.file("a").c_str());
            CoreSightFileWriter b(env.file("b").c_str());
            ASSERT_TRUE(a.open());
            ASSERT_TRUE(b.open());
            for (int k = 0; k < 50; k++) {
                Bytes v(rng() % (round % 2 ? 40 : 200));
                for (auto& x : v) x = static_cast<uint8_t>(rng());
                const auto id = static_cast<uint8_t>(0x10 + rng() % 3);
                a.write_span(v.data(), v.size(), id);
                for (uint8_t x : v) b.write_byte(x, id);
            }
            a.flush();
            b.flush();
        }
        ASSERT_EQ(contents(env.file("a")), contents(env.file("b")));
    }
}

TEST(StmBlockPath, PushSpanParsesAsPushByteDoes)
{
    kvt_test::TempDirEnv env;
    std::mt19937 rng(5);
    stm_test::StpStream s;
    s.async().version(3).randomPackets(rng, 3000);
    const Bytes in = s.bytes();
    for (uint32_t mode : {0u, 1u}) {
        for (size_t step : {size_t{1}, size_t{7}, size_t{100}, size_t{5000}}) {
            SCOPED_TRACE("mode " + std::to_string(mode) + " step " + std::to_string(step));
            {
                TracePluginSTMSupport sa;
                TracePluginSTMSupport sb;
                sa.writer = std::make_unique<CoreSightFileWriter>(env.file("a").c_str());
                sb.writer = std::make_unique<CoreSightFileWriter>(env.file("b").c_str());
                ASSERT_TRUE(sa.writer->open());
                ASSERT_TRUE(sb.writer->open());
                auto pa = std::make_unique<STMStreamParser>();
                auto pb = std::make_unique<STMStreamParser>();
                for (auto* p : {pa.get(), pb.get()}) {
                    p->reset(mode);
                    p->id = 0x10;
                    p->synced = true;
                    p->clear_ring();
                }
                pa->support = &sa;
                pb->support = &sb;
                for (size_t i = 0; i < in.size(); i += step) {
                    const size_t n = std::min(step, in.size() - i);
                    ASSERT_EQ(pa->push_span(in.data() + i, n), n);
                }
                for (uint8_t x : in) pb->push_byte(x);
                EXPECT_EQ(pa->held(), pb->held());
                EXPECT_EQ(pa->timestamp, pb->timestamp);
                pa->drain();
                pb->drain();
                sa.writer->flush();
                sb.writer->flush();
            }
            const std::string a = contents(env.file("a"));
            EXPECT_GT(a.size(), in.size() / (mode == 0 ? 2 : 20));
            EXPECT_EQ(a, contents(env.file("b")));
        }
    }
}

}  // namespace
