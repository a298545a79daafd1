#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "dbserv/trace/trace_plugins/frontends/trace_plugin_types.h"
#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// Records every delivered message in its one-line printed form.
class RecordingHandler : public JSONMessageHandler {
public:
    void handleMsg(JsValue* msg) override
    {
        StringBuffer sb;
        JsValue_Print(&sb, msg);
        got.emplace_back(sb.text(), static_cast<size_t>(sb.length()));
        if (onMessage) onMessage(this);
    }
    void handleTextOutside(uint64_t line) override
    {
        got.push_back("outside at line " + std::to_string(line));
    }
    std::vector<std::string> got;
    std::function<void(RecordingHandler*)> onMessage;
};

// Sets the brace-in-string switch for the life of the object.
class BraceFixGuard {
public:
    explicit BraceFixGuard(int value) : saved_(GSwitch_Get(&gsw_JSONMessageHandlerCurlyBraceInStringFix))
    {
        kvt_test::MessageCapture quiet;  // run-time changes of a used switch are warned about
        GSwitch_Set(&gsw_JSONMessageHandlerCurlyBraceInStringFix, value);
    }
    ~BraceFixGuard()
    {
        kvt_test::MessageCapture quiet;
        GSwitch_Set(&gsw_JSONMessageHandlerCurlyBraceInStringFix, saved_);
    }

private:
    int saved_;
};

bool feedString(JSONMessageHandler& h, std::string s)
{
    return h.feed(s.data(), static_cast<int32_t>(s.size()));
}

// A stream with braces and escapes inside strings, nesting, blank lines and
// a carriage return between messages.
const std::string kStream =
    "{\"msg\" : \"Decode\", \"params\" : { \"a\" : 1 }}\n"
    "{\"t\":\"}{\\\"}\\\\\",\"u\":[{\"v\":{}}]}\n"
    "  \r\n{}\n"
    "{\"k\":\"\\u007b\"}";

const std::vector<std::string> kStreamMessages = {
    "{ \"msg\" : \"Decode\", \"params\" : { \"a\" : 1 } }",
    "{ \"t\" : \"}{\\\"}\\\\\", \"u\" : [ { \"v\" : {  } } ] }",
    "{  }",
    "{ \"k\" : \"{\" }",
};

std::vector<std::string> deliverCut(const std::string& stream, const std::vector<size_t>& cuts)
{
    RecordingHandler h;
    size_t at = 0;
    for (size_t cut : cuts) {
        EXPECT_TRUE(feedString(h, stream.substr(at, cut - at)));
        at = cut;
    }
    EXPECT_TRUE(feedString(h, stream.substr(at)));
    EXPECT_EQ(h.pendingLength(), 0);
    EXPECT_EQ(h.depth(), 0);
    return h.got;
}

}  // namespace

TEST(JSONMessageHandler, SameMessagesHoweverTheStreamIsCut)
{
    BraceFixGuard fix(1);
    EXPECT_EQ(deliverCut(kStream, {}), kStreamMessages);

    std::vector<size_t> every;
    for (size_t i = 1; i < kStream.size(); ++i) every.push_back(i);
    EXPECT_EQ(deliverCut(kStream, every), kStreamMessages) << "byte by byte";

    for (size_t i = 1; i < kStream.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(deliverCut(kStream, {i}), kStreamMessages);
    }

    std::mt19937 rng(1234);
    for (int round = 0; round < 200; ++round) {
        std::vector<size_t> cuts;
        for (size_t i = 1; i < kStream.size(); ++i)
            if (rng() % 4 == 0) cuts.push_back(i);
        EXPECT_EQ(deliverCut(kStream, cuts), kStreamMessages) << "round " << round;
    }
}

TEST(JSONMessageHandler, BracesInStringsFollowTheSwitch)
{
    {
        BraceFixGuard fix(1);
        RecordingHandler h;
        EXPECT_TRUE(feedString(h, "{\"a\":\"}\",\"b\":\"\\\"}\"}\n"));
        EXPECT_EQ(h.got, std::vector<std::string>{"{ \"a\" : \"}\", \"b\" : \"\\\"}\" }"});
    }
    {
        BraceFixGuard fix(0);
        RecordingHandler h;  // the switch is latched here
        kvt_test::MessageCapture cap;
        EXPECT_FALSE(feedString(h, "{\"a\":\"}\"}\n{\"c\":1}\n"));
        ASSERT_EQ(cap.messages().size(), 1u);
        EXPECT_EQ(cap.messages()[0].code, 3u);
        EXPECT_EQ(cap.messages()[0].text.rfind("JSONMessageHandler: JsParse error: ", 0), 0u);
        EXPECT_TRUE(h.got.empty());
        EXPECT_EQ(h.pendingLength(), 0) << "the rest of the chunk is dropped";
    }
}

// A framing or parse error in a chunk: the messages completed before it in
// that chunk are delivered at once, before the error is reported (nothing may
// wait for input that never comes); what follows the error in the chunk is
// lost, and the next chunk starts afresh.
TEST(JSONMessageHandler, AnErrorDeliversTheMessagesBeforeItAndDropsTheRestOfTheChunk)
{
    const std::string kLong = std::string(80, 'x');
    struct Case {
        const char* name;
        std::string chunk;
        std::vector<std::string> before;
        std::string error;
    } cases[] = {
        {"stray closing brace",
         "{\"a\":1}\n{\"b\":2}\n}{\"c\":3}\n",
         {"{ \"a\" : 1 }", "{ \"b\" : 2 }"},
         "JSONMessageHandler: mismatched '}' in JSON message."},
        {"stray brace at the end",
         "{\"a\":1}}",
         {"{ \"a\" : 1 }"},
         "JSONMessageHandler: mismatched '}' in JSON message."},
        {"parse error",
         "{\"a\":1}{\"b\":x}{\"c\":3}",
         {"{ \"a\" : 1 }"},
         "JSONMessageHandler: JsParse error: "},
        {"message too long",
         "{\"a\":1}\n{\"b\":\"" + kLong,
         {"{ \"a\" : 1 }"},
         "JSONMessageHandler: message longer than 64 bytes dropped."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingHandler h;
        h.setPendingLimit(64);
        kvt_test::MessageCapture cap;
        std::vector<size_t> errorsAtDelivery;
        h.onMessage = [&](RecordingHandler*) { errorsAtDelivery.push_back(cap.messages().size()); };
        EXPECT_FALSE(feedString(h, c.chunk));
        EXPECT_EQ(h.got, c.before);
        EXPECT_EQ(h.queueCount(), 0);
        EXPECT_EQ(errorsAtDelivery, std::vector<size_t>(c.before.size(), 0u)) << "delivered before the error";
        ASSERT_EQ(cap.messages().size(), 1u);
        EXPECT_EQ(cap.messages()[0].code, 3u);
        EXPECT_EQ(cap.messages()[0].text.rfind(c.error, 0), 0u) << cap.messages()[0].text;
        EXPECT_EQ(h.depth(), 0);
        EXPECT_EQ(h.pendingLength(), 0) << "the rest of the chunk is dropped";

        h.got.clear();
        EXPECT_TRUE(feedString(h, "{\"d\":4}"));
        EXPECT_EQ(h.got, std::vector<std::string>{"{ \"d\" : 4 }"});
    }
}

namespace {

// Feeds the stream cut at the offsets (ascending) until a piece is refused;
// false when none is.
bool feedUntilRefused(JSONMessageHandler& h, const std::string& stream, std::vector<size_t> cuts)
{
    cuts.push_back(stream.size());
    size_t at = 0;
    for (size_t cut : cuts) {
        if (!feedString(h, stream.substr(at, cut - at))) return true;
        at = cut;
    }
    return false;
}

// The ways to cut the stream that the tests feed: whole, at each byte, and
// byte by byte.
std::vector<std::vector<size_t>> everyCut(const std::string& stream)
{
    std::vector<std::vector<size_t>> cutsList = {{}};
    std::vector<size_t> every;
    for (size_t i = 1; i < stream.size(); ++i) {
        cutsList.push_back({i});
        every.push_back(i);
    }
    cutsList.push_back(every);
    return cutsList;
}

// Feeds the stream whole, cut at each byte and byte by byte: each way
// delivers `got` (messages and runs of text outside them) with no refusal
// and leaves nothing carried.
void expectDeliveredHoweverCut(const std::string& stream, const std::vector<std::string>& got)
{
    for (const std::vector<size_t>& cuts : everyCut(stream)) {
        SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                      : std::to_string(cuts.size()) + " cuts");
        RecordingHandler h;
        EXPECT_FALSE(feedUntilRefused(h, stream, cuts));
        EXPECT_EQ(h.got, got);
        EXPECT_EQ(h.depth(), 0);
        EXPECT_EQ(h.pendingLength(), 0) << "nothing outside a message is carried";
        EXPECT_FALSE(h.hasUnfinishedMessage());
    }
}

}  // namespace

// Where the stream was refused and why: the line (counted over everything
// fed) of the parser's first error, of a stray '}', or where a message over
// the limit began, however the stream is cut into chunks; a message that
// began in an earlier chunk is counted from there. The next chunk starts
// outside any message, also when the refused one completed a message begun
// in an earlier chunk.
TEST(JSONMessageHandler, ARefusalTellsTheLineAndWhy)
{
    struct Case {
        const char* name;
        std::string stream;
        uint64_t line;
        std::string reason;
    } cases[] = {
        {"a fraction", "{\"a\":1}\n{\"n\":224.0}\n", 2, "unexpected '.' after value in object contents"},
        {"an exponent in a message over lines", "{\"a\":1}\n\n{\n \"n\":\n 1e3}\n", 5,
         "unexpected 'e' after value in object contents"},
        {"an integer past 64 bits", "{\"n\":18446744073709551616}", 1, "integer value out of range"},
        {"a stray brace", "{\"a\":1}\n{\"b\":2}\n\n}\n", 4, "a '}' that closes no '{'"},
        {"a message too long", "{\"a\":1}\n\n  {\"b\":\"" + std::string(80, 'x'), 3,
         "a message longer than 64 bytes begins there"},
        // The blank text before the refused message is cut at every byte
        // below too: its line feeds count wherever a chunk ends.
        {"CRLF line ends", "{\"a\":1}\r\n{\"b\":2}\r\n{\"n\":224.0}\r\n", 3,
         "unexpected '.' after value in object contents"},
        {"blank lines", "{\"a\":1}\n\n\n\n\n{\"n\":224.0}", 6,
         "unexpected '.' after value in object contents"},
        {"a long blank run",
         "{\"a\":1}\n" + std::string(40, ' ') + "\n \r\n\t\n" + std::string(40, '\n') + "  {\n\"n\":1e3}", 46,
         "unexpected 'e' after value in object contents"},
        {"text outside before it", "# a note\n{\"a\":1} ,\n\n]{\"n\":\n1.5}", 5,
         "unexpected '.' after value in object contents"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::vector<size_t>& cuts : everyCut(c.stream)) {
            SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0])
                                          : std::to_string(cuts.size()) + " cuts");
            RecordingHandler h;
            h.setPendingLimit(64);
            kvt_test::MessageCapture quiet;
            ASSERT_TRUE(feedUntilRefused(h, c.stream, cuts));
            EXPECT_EQ(h.refusedLine(), c.line);
            EXPECT_EQ(h.refusedReason(), c.reason);

            h.got.clear();
            EXPECT_TRUE(feedString(h, "{\"d\":4}\n"));
            EXPECT_EQ(h.got, std::vector<std::string>{"{ \"d\" : 4 }"});
            EXPECT_FALSE(h.hasUnfinishedMessage());
        }
    }

    // Lines go on being counted after a refusal (whose chunk's rest is
    // dropped) and across chunks that complete no message.
    RecordingHandler h;
    kvt_test::MessageCapture quiet;
    EXPECT_FALSE(feedString(h, "}\n{\"a\":1}\n"));
    EXPECT_EQ(h.refusedLine(), 1u);
    EXPECT_TRUE(feedString(h, "\n{\"b\":"));
    EXPECT_FALSE(feedString(h, "1}\n{\"c\":\n-1.5}"));
    EXPECT_EQ(h.refusedLine(), 6u);
    EXPECT_EQ(h.refusedReason(), "unexpected '.' after value in object contents");
}

TEST(JSONMessageHandler, ParseErrorOfACarriedMessageEmptiesTheCarryOver)
{
    RecordingHandler h;
    kvt_test::MessageCapture cap;
    EXPECT_TRUE(feedString(h, "{\"a\":"));
    EXPECT_EQ(h.pendingLength(), 5);
    EXPECT_FALSE(feedString(h, "x}{\"b\":1}"));
    EXPECT_EQ(h.pendingLength(), 0);
    EXPECT_TRUE(feedString(h, "{\"d\":4}"));
    EXPECT_EQ(h.got, std::vector<std::string>{"{ \"d\" : 4 }"});
}

// Text between messages is no message: it is skipped wherever the stream is
// cut, each run of it named once with the line of its first byte, in order
// among the messages; a '{' in it still begins a message, and nothing of it
// is carried as the start of one.
TEST(JSONMessageHandler, TextOutsideMessagesIsNamedOnceARunAndSkippedHoweverTheStreamIsCut)
{
    BraceFixGuard fix(1);
    struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> got;
    } cases[] = {
        {"a message commented out",
         "{\"a\":1}\n// {\"b\":2}\n",
         {"{ \"a\" : 1 }", "outside at line 2", "{ \"b\" : 2 }"}},
        {"an array of messages",
         "[\n{\"a\":1},\n{\"b\":2}\n]\n",
         {"outside at line 1", "{ \"a\" : 1 }", "outside at line 2", "{ \"b\" : 2 }", "outside at line 4"}},
        {"one run over several lines, then blanks",
         "# one\r\n\n# two\nplain text, 3\n  \n{\"a\":1}\n\n",
         {"outside at line 1", "{ \"a\" : 1 }"}},
        // A '"' outside a message opens no string: the '{' after it
        // begins a message, and the text after that message is a new run.
        {"quotes outside, with a message between them",
         "\"not {\"a\":2} message\"\n{\"a\":1}",
         {"outside at line 1", "{ \"a\" : 2 }", "outside at line 1", "{ \"a\" : 1 }"}},
        {"a lone quote in a note",
         "# the 5\" reel\n{\"a\":\"}\"}\n# 3\"\n{\"b\":2}",
         {"outside at line 1", "{ \"a\" : \"}\" }", "outside at line 3", "{ \"b\" : 2 }"}},
        {"an array before an object", "[1,2]{\"a\":1}", {"outside at line 1", "{ \"a\" : 1 }"}},
        {"text after the last message", "{\"a\":1}\n\n ]", {"{ \"a\" : 1 }", "outside at line 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectDeliveredHoweverCut(c.stream, c.got);
    }

    RecordingHandler blanks;
    EXPECT_TRUE(feedString(blanks, " \r\n"));
    EXPECT_TRUE(feedString(blanks, "{\"a\":1}\n\t"));
    EXPECT_EQ(blanks.got, std::vector<std::string>{"{ \"a\" : 1 }"}) << "white space is not named";

    // A refused chunk ends the run of text outside that it was in: a note
    // in the next chunk is a run of its own, named with its line.
    struct Refusal {
        const char* name;
        std::string refused;
    } refusals[] = {
        {"a stray brace", "x }"},
        {"a message the reader cannot read", "x {\"n\":1.5}"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        RecordingHandler h;
        kvt_test::MessageCapture quiet;
        EXPECT_FALSE(feedString(h, r.refused));
        EXPECT_TRUE(feedString(h, "\n# note\n{\"a\":1}\n"));
        EXPECT_EQ(h.got,
                  (std::vector<std::string>{"outside at line 1", "outside at line 2", "{ \"a\" : 1 }"}));
    }

    RecordingHandler begun;
    EXPECT_TRUE(feedString(begun, "x\n {\"a\":"));
    EXPECT_EQ(begun.pendingLength(), 5) << "a message that began is carried from its '{'";
    EXPECT_TRUE(begun.hasUnfinishedMessage());
}

// A note with a lone '"' before, between and after the bundled sample's two
// Decodes: both are delivered and the note is named, however the stream is
// cut, with the brace-in-string switch on (which counts no brace inside the
// sample's string "{}").
TEST(JSONMessageHandler, ALoneQuoteOutsideMessagesHidesNoneOfTheSample)
{
    BraceFixGuard fix(1);
    const std::string sample =
        kvt_test::readFile(std::string(KVT_TEST_SOURCE_DIR) + "/samples/stm_demo/messages.json");
    const size_t secondAt = sample.find('\n') + 1;
    ASSERT_GT(secondAt, 1u);
    const std::string first = sample.substr(0, secondAt);
    const std::string second = sample.substr(secondAt);
    std::vector<std::string> decodes;
    {
        RecordingHandler h;
        ASSERT_TRUE(feedString(h, sample));
        decodes = h.got;
    }
    ASSERT_EQ(decodes.size(), 2u);
    const std::string note = "# recorded on the 5\" reel\n";
    const struct Case {
        const char* name;
        std::string stream;
        std::vector<std::string> got;
    } cases[] = {
        {"before", note + sample, {"outside at line 1", decodes[0], decodes[1]}},
        {"between", first + note + second, {decodes[0], "outside at line 2", decodes[1]}},
        {"after", sample + note, {decodes[0], decodes[1], "outside at line 3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectDeliveredHoweverCut(c.stream, c.got);
    }
}

TEST(JSONMessageHandler, InPlaceParsingRestoresTheChunkAndTheLastByteTakesTheCopy)
{
    RecordingHandler h;
    std::string first = "{\"a\":1}\n{\"b\":2}";
    EXPECT_TRUE(h.feed(first.data(), static_cast<int32_t>(first.size())));
    EXPECT_EQ(first, "{\"a\":1}\n{\"b\":2}") << "the byte behind a message parsed in place is put back";
    EXPECT_EQ(h.got, (std::vector<std::string>{"{ \"a\" : 1 }", "{ \"b\" : 2 }"}));

    std::string second = "\n{\"c\":3}\n";
    EXPECT_TRUE(h.feed(second.data(), static_cast<int32_t>(second.size())));
    EXPECT_EQ(h.got.back(), "{ \"c\" : 3 }") << "a leading line feed before an object is skipped";
    EXPECT_EQ(h.pendingLength(), 0);

    std::string third = "{\"d\":4}";
    EXPECT_TRUE(h.feed(third.data(), static_cast<int32_t>(third.size())));
    EXPECT_EQ(h.got.back(), "{ \"d\" : 4 }") << "the chunk's last byte ends a message";
    EXPECT_EQ(h.pendingLength(), 0);
}

TEST(JSONMessageHandler, FeedFromInsideTheHandlerIsQueuedBehind)
{
    RecordingHandler h;
    bool fed = false;
    h.onMessage = [&fed](RecordingHandler* self) {
        if (fed) return;
        fed = true;
        EXPECT_TRUE(feedString(*self, "{\"n\":3}"));
        EXPECT_EQ(self->got.size(), 1u) << "nothing delivered while the first handler runs";
    };
    EXPECT_TRUE(feedString(h, "{\"n\":1}{\"n\":2}"));
    EXPECT_EQ(h.got, (std::vector<std::string>{"{ \"n\" : 1 }", "{ \"n\" : 2 }", "{ \"n\" : 3 }"}));
}

TEST(JSONMessageHandler, TranscriptHoldsEveryByteAndStartsEmpty)
{
    kvt_test::TempDirEnv env;
    const std::string path = env.file("messages.json");
    kvt_test::writeFile(path, std::string(4096, 'Q'));
    const std::vector<std::string> chunks = {"{\"a\":", "1}\n}garbage{", "\"b\":2}", "  \n"};
    std::string all;
    {
        RecordingHandler h;
        kvt_test::MessageCapture cap;
        h.openLog(path.c_str());
        ASSERT_GT(h.transcriptFd(), 0);
        for (const std::string& c : chunks) {
            (void)feedString(h, c);
            all += c;
        }
    }
    EXPECT_EQ(kvt_test::readFile(path), all) << "an older, longer file leaves no tail";

    RecordingHandler none;
    none.openLog(env.file("no/such/dir/messages.json").c_str());
    EXPECT_LT(none.transcriptFd(), 0);
    EXPECT_TRUE(feedString(none, "{}"));
    EXPECT_EQ(none.got.size(), 1u);
}

TEST(JSONMessageHandler, AnObjectThatNeverClosesIsCappedAndTheStreamRecovers)
{
    RecordingHandler h;
    h.setPendingLimit(64);
    kvt_test::MessageCapture cap;
    EXPECT_TRUE(feedString(h, "{\"a\":\"" + std::string(40, 'x')));
    EXPECT_FALSE(feedString(h, std::string(40, 'y')));
    EXPECT_EQ(cap.texts(),
              std::vector<std::string>{"JSONMessageHandler: message longer than 64 bytes dropped."});
    EXPECT_EQ(h.pendingLength(), 0);
    EXPECT_EQ(h.depth(), 0);
    EXPECT_TRUE(feedString(h, "{\"b\":2}\n"));
    EXPECT_EQ(h.got, std::vector<std::string>{"{ \"b\" : 2 }"});
}

TEST(JSONMessageHandler, DeepNestingIsAParseErrorNotACrash)
{
    RecordingHandler h;
    kvt_test::MessageCapture cap;
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "{\"a\":";
    deep += "1" + std::string(100000, '}');
    EXPECT_FALSE(feedString(h, deep));
    ASSERT_EQ(cap.messages().size(), 1u);
    EXPECT_NE(cap.messages()[0].text.find("nesting deeper than 512 levels"), std::string::npos)
        << cap.messages()[0].text.substr(0, 200);
}
