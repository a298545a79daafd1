// docs/usage.md names every configuration item the decoder reads: the names
// are taken from the decoder's sources, so a new item read there fails this
// test until the reference lists it.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "support/test_support.h"

namespace {

const std::string kRoot = KVT_TEST_SOURCE_DIR;

// The sources of the decoder: the plug-in core, the STM decoding, the front
// ends and the task helpers, and the CoreSight option helpers they call.
std::vector<std::string> decoderSources()
{
    std::vector<std::string> files;
    for (const char* dir : {"core", "stm", "frontends", "tasktrace"}) {
        const std::filesystem::path folder =
            std::filesystem::path(kRoot) / "src/dbserv/trace/trace_plugins" / dir;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".cpp" || entry.path().extension() == ".h")
                files.push_back(entry.path().string());
    }
    files.push_back(kRoot + "/src/dbserv/trace/traceconfigitems_coresight.cpp");
    return files;
}

// Item names read from the item list: the first argument of a reading
// accessor, and names chosen into the variable `required` before one.
std::set<std::string> itemNamesRead()
{
    // The item list's readers take the name alone, or the name and a core;
    // readers of other trees (configuration-file nodes) take more.
    static const std::regex accessor(
        R"re(\b(getBool|getNum|getString|getChoiceInt|findItem)(\(\s*"([^"]+)"\s*\)|ForCore\(\s*"([^"]+)"\s*,))re");
    static const std::regex chosen(R"(\brequired\s*=\s*"([^"]+)\")");
    std::set<std::string> names;
    for (const std::string& file : decoderSources()) {
        const std::string text = kvt_test::readFile(file);
        for (std::sregex_iterator it(text.begin(), text.end(), accessor), end; it != end; ++it)
            names.insert((*it)[3].matched ? (*it)[3].str() : (*it)[4].str());
        for (std::sregex_iterator it(text.begin(), text.end(), chosen), end; it != end; ++it)
            names.insert((*it)[1].str());
    }
    return names;
}

}  // namespace

TEST(UsageReference, EveryItemTheDecoderReadsIsDocumented)
{
    const std::set<std::string> names = itemNamesRead();
    // The scan itself must work: these are read by the STM decoder.
    for (const char* known : {"Trace Sink", "STM Output File", "STM CoreSight Id", "HSST",
                              "ETM4 Plugin Supports Absolute Timestamps"})
        EXPECT_EQ(names.count(known), 1u) << known;

    const std::string usage = kvt_test::readFile(kRoot + "/docs/usage.md");
    ASSERT_FALSE(usage.empty());
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        EXPECT_NE(usage.find("\"" + name + "\""), std::string::npos)
            << "docs/usage.md does not name the item";
    }
}
