// Message logs: record building, cutting and growing, the event-log copy,
// and the file and standard-error outputs with their time-of-day prefix.
#include "shared/stp_transport/stp_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_time.h"
#include "shared/varne.h"
#include "support/test_support.h"
#include "support/varne_reader.h"

namespace {

// A channel name of its own for each run of a test in this process (the
// event log keeps the records of earlier runs, --gtest_repeat).
std::string freshChannelName(const std::string& base)
{
    static int runs = 0;
    return base + std::to_string(++runs);
}

// Texts of this thread's event-log records of a category, oldest first.
std::vector<std::string> eventTexts(const std::string& category)
{
    std::vector<std::string> out;
    const VARNE_ThreadLog* log = varne_peek_thread_log();
    if (!log) return out;
    kvt_test::VarneLog read = kvt_test::readVarneMemory(log);
    for (const kvt_test::VarneRecord& e : read.events())
        if (e.category == category) out.push_back(e.text);
    return out;
}

// Whether text holds, from offset at, a time of day "HH:MM:SS." followed by
// the given text.
bool timeOfDayAt(const std::string& text, size_t at, const std::string& rest)
{
    const std::string shape = "dd:dd:dd.";
    if (text.size() < at + shape.size() + rest.size()) return false;
    for (size_t i = 0; i < shape.size(); ++i) {
        const char c = text[at + i];
        if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) return false;
    }
    return text.compare(at + shape.size(), rest.size(), rest) == 0;
}

// A log that keeps what reaches write().
class RecordingLog : public STPLog {
public:
    void write(const char* text) override { records.emplace_back(text); }
    std::vector<std::string> records;
};

class NamedOriginator : public STPLogOriginator {
public:
    explicit NamedOriginator(const char* n) : name(n) {}
    const char* getChannelName() override
    {
        ++asked;
        return name;
    }
    const char* name;
    int asked = 0;
};

// The calendar clock fixed for one test.
class ClockGuard {
public:
    explicit ClockGuard(int64_t ns) : old_(time_value_clock_hook)
    {
        now = ns;
        time_value_clock_hook = [](time_value_clock_id) { return now; };
    }
    ~ClockGuard() { time_value_clock_hook = old_; }
    ClockGuard(const ClockGuard&) = delete;
    ClockGuard& operator=(const ClockGuard&) = delete;
    static inline int64_t now = 0;

private:
    time_value_clock_fn old_;
};

TEST(STPLogTest, RecordsReachWriteAndTheEventLog)
{
    RecordingLog log;
    const std::string channel = freshChannelName("stpLogTestChannel");
    NamedOriginator ep(channel.c_str());
    log.logStart(&ep);
    log.append("SEND: ");
    log.printf("%s(%d) ", "open", 7);
    log.appendHex32(0, true);
    log.appendHex32(255, false);
    log.append(nullptr);
    log.append("\n");
    log.logEnd(&ep);
    log.logStart(&ep);
    log.appendHex64(0x123456789ull, true);
    log.appendHex64(0, false);
    log.logEnd(&ep);
    // A record without its line feed gets one; nothing of it is lost.
    EXPECT_EQ(log.records, (std::vector<std::string>{"SEND: open(7) 0x0, 0xff\n", "0x123456789, 0x0\n"}));
    EXPECT_EQ(eventTexts(channel), (std::vector<std::string>{"SEND: open(7) 0x0, 0xff", "0x123456789, 0x0"}));
    EXPECT_EQ(ep.asked, 1);  // the name is cached while the same originator logs
    EXPECT_EQ(log.size(), 0u);
    EXPECT_STREQ(log.text(), "");

    log.logStart(nullptr);
    log.append("stpLogTestNoOriginator\n");
    log.logEnd(nullptr);
    const std::vector<std::string> nulls = eventTexts("NULL originator");
    ASSERT_FALSE(nulls.empty());
    EXPECT_EQ(nulls.back(), "stpLogTestNoOriginator");
}

TEST(STPLogTest, StartingOverAnOpenRecordDropsIt)
{
    RecordingLog log;
    const std::string channel = freshChannelName("stpLogTestRestart");
    NamedOriginator ep(channel.c_str());
    log.logStart(&ep);
    log.append("left open");
    log.logStart(&ep);
    log.append("next\n");
    log.logEnd(&ep);
    EXPECT_EQ(log.records, std::vector<std::string>{"next\n"});
    const std::vector<std::string> texts = eventTexts(channel);
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "logStart called but still have log data");
    EXPECT_EQ(texts[1], "next");
    const std::vector<std::string> errors = eventTexts("STPLogError");
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back(), "logStart called but still have log data");
}

TEST(STPLogTest, FixedLogsCutAndGrowableLogsGrowThenShrink)
{
    const std::string big(20000, 'a');
    {
        RecordingLog log;
        log.logStart(nullptr);
        log.append(big.c_str());
        EXPECT_EQ(log.size(), 16383u);
        log.appendHex32(1, true);  // full: nothing at all
        log.printf("%s", "more");
        EXPECT_EQ(log.size(), 16383u);
        log.logEnd(nullptr);
        ASSERT_EQ(log.records.size(), 1u);
        EXPECT_EQ(log.records[0].size(), 16383u);
        EXPECT_EQ(log.records[0].back(), '\n');
    }
    {
        RecordingLog log;
        log.setGrowable(true);
        const std::string huge(100000, 'b');
        log.logStart(nullptr);
        log.append(huge.c_str());
        log.printf("%s|", huge.c_str());
        EXPECT_EQ(log.size(), 200001u);
        EXPECT_EQ(log.bufferCapacity(), 262144u);
        log.logEnd(nullptr);
        ASSERT_EQ(log.records.size(), 1u);
        EXPECT_EQ(log.records[0], huge + huge + "|\n");
        EXPECT_EQ(log.bufferCapacity(), 16384u);
    }
    {
        // Formatted text past the room of a fixed log keeps what fitted.
        RecordingLog log;
        log.logStart(nullptr);
        log.append(std::string(16380, 'c').c_str());
        log.printf("%d", 123456);
        EXPECT_EQ(std::string(log.text()).substr(16380), "123");
        log.logEnd(nullptr);
    }
}

TEST(STPLogTest, TimeOfDayHasMicrosecondsFromTheClock)
{
    ClockGuard clock(1700000000LL * 1000000000LL + 123456789LL);
    char* text = ut_time_of_day_string();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(strlen(text), 15u);
    EXPECT_TRUE(timeOfDayAt(text, 0, "123456")) << text;
    gen_free_hook(text);
    EXPECT_EQ(strlen(ut_time_of_day_static()), 15u);
    char small[8];
    EXPECT_EQ(ut_format_time_of_day(small, sizeof small, ": "), 17);
    EXPECT_EQ(strlen(small), 7u);
}

TEST(STPLogTest, TimestampedLogsWritePrefixedRecords)
{
    ClockGuard clock(1700000000LL * 1000000000LL + 5000LL);
    kvt_test::TempDirEnv env;
    const std::string path = env.file("stp.log");
    {
        FILE* f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        TimestampedSTPFileLog log(f, true);
        log.logStart(nullptr);
        log.append("RECV: one\n");
        log.logEnd(nullptr);
        log.logStart(nullptr);
        log.append("RECV: two");
        log.logEnd(nullptr);
    }
    FILE* f = fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    char content[256] = {};
    const size_t n = fread(content, 1, sizeof content - 1, f);
    fclose(f);
    const std::string file(content, n);
    ASSERT_EQ(file.size(), 2 * (17 + 10)) << file;
    EXPECT_TRUE(timeOfDayAt(file, 0, "000005: RECV: one\n")) << file;
    EXPECT_TRUE(timeOfDayAt(file, 27, "000005: RECV: two\n")) << file;

    kvt_test::StderrCapture err;
    {
        TimestampedSTPStdErrLog log;
        log.logStart(nullptr);
        log.append("SEND: x\n");
        log.logEnd(nullptr);
    }
    const std::string out = err.finish();
    EXPECT_EQ(out.size(), 17u + 8u) << out;
    EXPECT_TRUE(timeOfDayAt(out, 0, "000005: SEND: x\n")) << out;
}

}  // namespace

namespace {

// Records whose data look like formats or are raw bytes pass as data: they
// are never formatted again on their way to write() and the event log.
TEST(STPLogTest, FormatSpecifiersAndRawBytesAreData)
{
    RecordingLog log;
    NamedOriginator ep("stpLogTestDataChannel");
    log.logStart(&ep);
    log.append("RECV: text:\"%s%n%d%%\" ");
    log.printf("%s", "%x%p ");
    const uint8_t raw[] = {0x01, 0x7F, 0x80, 0xFF, '%', 'n'};
    log.appendBytes(raw, sizeof raw);
    log.logEnd(&ep);
    const std::string expected = std::string("RECV: text:\"%s%n%d%%\" %x%p ") + "\x01\x7F\x80\xFF%n";
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0], expected + "\n");
    ASSERT_FALSE(eventTexts("stpLogTestDataChannel").empty());
    EXPECT_EQ(eventTexts("stpLogTestDataChannel").back(), expected);
}

}  // namespace
