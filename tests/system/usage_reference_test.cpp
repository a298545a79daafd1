// The user's documents tell the truth. docs/usage.md names every
// configuration item the decoder reads: the names are taken from the
// decoder's sources, so a new item read there fails this test until the
// reference lists it. Every example of running a program in README.md and
// docs/usage.md is run as written, alone and after the ones before it, and
// its output compared with the output the text shows after it, so a
// documented claim cannot drift; an example may leave nothing in the
// checkout that the checkout's .gitignore does not cover. The item list the
// reference shows decodes the bundled sample as it stands.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

namespace {

// A fenced block of a Markdown file: its info string ("sh", "text", ...),
// its text and where it starts; headingBefore tells whether a heading lies
// between the previous block and this one.
struct FencedBlock {
    std::string tag;
    std::string text;
    int line = 0;
    bool headingBefore = false;
};

std::vector<FencedBlock> fencedBlocks(const std::string& markdown)
{
    std::vector<FencedBlock> blocks;
    std::istringstream in(markdown);
    std::string line;
    int number = 0;
    bool inside = false;
    bool heading = false;
    size_t indent = 0;  // of the opening fence (a block in a list item)
    FencedBlock block;
    while (std::getline(in, line)) {
        ++number;
        const size_t first = line.find_first_not_of(' ');
        const bool fence = first != std::string::npos && line.compare(first, 3, "```") == 0;
        if (!inside && fence) {
            block = FencedBlock{line.substr(first + 3), "", number, heading};
            indent = first;
            inside = true;
            heading = false;
        } else if (inside && fence && line.size() == first + 3) {
            blocks.push_back(block);
            inside = false;
        } else if (inside) {
            size_t strip = 0;
            while (strip < indent && strip < line.size() && line[strip] == ' ') ++strip;
            block.text += line.substr(strip) + "\n";
        } else if (line.rfind('#', 0) == 0) {
            heading = true;
        }
    }
    return blocks;
}

// The programs of this project that an example may run.
const std::regex kProgramWord(R"((^|[\s/])(traceplugin_stm|kvt_test_router|kvt_test_trace_server)\b)");

bool runsAProgram(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '#') continue;  // a comment line
        if (std::regex_search(line, kProgramWord)) return true;
    }
    return false;
}

// An example of running a program: a block tagged sh or bash that runs one
// of the project's programs, and the output the text claims for it (the
// next block, when it is tagged text and no heading comes first).
struct Example {
    std::string file;
    FencedBlock code;
    std::optional<FencedBlock> output;
};

std::vector<Example> examplesOf(const std::string& file)
{
    const std::vector<FencedBlock> blocks = fencedBlocks(kvt_test::readFile(kRoot + "/" + file));
    std::vector<Example> examples;
    for (size_t i = 0; i < blocks.size(); ++i) {
        const FencedBlock& b = blocks[i];
        if ((b.tag != "sh" && b.tag != "bash") || !runsAProgram(b.text)) continue;
        Example e{file, b, std::nullopt};
        if (i + 1 < blocks.size() && blocks[i + 1].tag == "text" && !blocks[i + 1].headingBefore)
            e.output = blocks[i + 1];
        examples.push_back(e);
    }
    return examples;
}

// Whether a line of real output is the line the text shows, where "..."
// in the text stands for any text.
bool lineMatches(const std::string& want, const std::string& got)
{
    std::vector<std::string> pieces;
    for (size_t at = 0;;) {
        const size_t dots = want.find("...", at);
        pieces.push_back(want.substr(at, dots == std::string::npos ? std::string::npos : dots - at));
        if (dots == std::string::npos) break;
        at = dots + 3;
    }
    if (pieces.size() == 1) return want == got;
    if (got.size() < pieces.front().size() + pieces.back().size()) return false;
    if (got.compare(0, pieces.front().size(), pieces.front()) != 0) return false;
    if (got.compare(got.size() - pieces.back().size(), pieces.back().size(), pieces.back()) != 0)
        return false;
    size_t at = pieces.front().size();
    const size_t end = got.size() - pieces.back().size();
    for (size_t i = 1; i + 1 < pieces.size(); ++i) {
        const size_t found = got.find(pieces[i], at);
        if (found == std::string::npos || found + pieces[i].size() > end) return false;
        at = found + pieces[i].size();
    }
    return true;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

// Where the output differs from what the text shows: every line shown
// must come out, in that order, and nothing else ("..." in a line shown
// stands for any text within that line). Empty when they agree.
std::string firstDifference(const std::string& shown, const std::string& output)
{
    const std::vector<std::string> want = linesOf(shown);
    const std::vector<std::string> got = linesOf(output);
    for (size_t i = 0; i < want.size() || i < got.size(); ++i) {
        const std::string at = "line " + std::to_string(i + 1) + " ";
        if (i == want.size()) return at + "comes out but is not shown: \"" + got[i] + "\"";
        if (i == got.size()) return at + "is shown but does not come out: \"" + want[i] + "\"";
        if (!lineMatches(want[i], got[i]))
            return at + "is shown as \"" + want[i] + "\" but comes out as \"" + got[i] + "\"";
    }
    return {};
}

// Runs a shell command line in a folder.
kvt_test::ChildResult shellIn(const std::string& dir, const std::string& command)
{
    return kvt_test::runProgram("/bin/sh", {"-c", "cd \"$1\" && " + command, "sh", dir}, {},
                                {"GIT_CONFIG_NOSYSTEM=1"});
}

// A folder laid out as a checkout after a build: the bundled samples, the
// .gitignore and the built programs under build/bin, as the examples name
// them. It is a git repository of its own with those files committed, so
// that what an example leaves in it is told from what the checkout ignores.
void makeCheckout(const std::string& dir)
{
    namespace fs = std::filesystem;
    fs::create_directories(dir + "/build/bin");
    fs::copy(kRoot + "/samples", dir + "/samples", fs::copy_options::recursive);
    fs::copy_file(kRoot + "/.gitignore", dir + "/.gitignore");
    for (const char* path : {KVT_PROGRAM_PATH, KVT_TEST_ROUTER_PATH, KVT_TEST_TRACE_SERVER_PATH})
        fs::create_symlink(path, dir + "/build/bin/" + fs::path(path).filename().string());
    const kvt_test::ChildResult r = shellIn(dir,
                                            "git init -q && git add -A && git -c user.name=docs -c "
                                            "user.email=docs@localhost commit -qm checkout");
    ASSERT_TRUE(r.exited && r.exitCode == 0) << "git: " << r.out << r.err;
}

// What an example left in the checkout that the checkout neither holds nor
// ignores, and the files of the checkout it changed or removed, as git's
// short status lists them; empty when there is nothing.
std::string strayChanges(const std::string& checkout)
{
    const kvt_test::ChildResult r = shellIn(checkout, "git status --porcelain --untracked-files=all");
    EXPECT_TRUE(r.exited && r.exitCode == 0) << "git: " << r.err;
    return r.out;
}

// Shared-memory segments that belong to someone else, under the first keys
// the worked example of docs/usage.md would take: the example must pass
// them by and leave them alone.
class ForeignSegments {
public:
    ForeignSegments()
    {
        for (const char* key : {"4101", "4102"}) {
            const std::string path = std::string("/dev/shm/KVT_") + key;
            const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0) continue;  // someone else's already: it serves as well
            EXPECT_EQ(write(fd, "foreign", 7), 7);
            close(fd);
            paths_.push_back(path);
        }
    }
    ~ForeignSegments()
    {
        for (const std::string& path : paths_) unlink(path.c_str());
    }
    ForeignSegments(const ForeignSegments&) = delete;
    ForeignSegments& operator=(const ForeignSegments&) = delete;
    void expectIntact() const
    {
        for (const std::string& path : paths_) EXPECT_EQ(kvt_test::readFile(path), "foreign") << path;
    }

private:
    std::vector<std::string> paths_;
};

// Runs an example in the checkout as written, under the shell its block
// names (sh under dash), and checks what a reader may take for granted:
// it ends with status 0, prints what the text shows after it (in a block
// tagged text) and nothing more, removes the temporary folders it made,
// leaves nothing in the checkout that the checkout does not ignore and
// leaves other processes' shared-memory segments alone.
void runExample(const Example& e, const kvt_test::TempDirEnv& env, const std::string& checkout,
                const ForeignSegments& foreign)
{
    SCOPED_TRACE(e.file + ":" + std::to_string(e.code.line) + " (" + e.code.tag + ")");
    kvt_test::writeFile(env.file("example"), e.code.text);
    const std::string shell = e.code.tag == "sh" ? "/bin/dash" : "/bin/bash";
    kvt_test::ChildResult r = kvt_test::runProgram(
        "/bin/sh",
        {"-c", "cd \"$1\" && exec timeout 100 \"$0\" \"$2\" 2>&1", shell, checkout, env.file("example")});
    std::filesystem::remove(env.file("example"));
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(e.output) << "the text shows no output after the example (a block tagged text)";
    if (e.output) {
        EXPECT_EQ(firstDifference(e.output->text, r.out), "")
            << "against the output shown at line " << e.output->line << "; it was:\n"
            << r.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(env.file("tmp"))) << "the example left a temporary folder";
    EXPECT_EQ(strayChanges(checkout), "") << "the example left these in the checkout";
    foreign.expectIntact();
}

std::vector<Example> allExamples()
{
    std::vector<Example> examples;
    for (const char* file : {"README.md", "docs/usage.md"}) {
        const std::vector<Example> found = examplesOf(file);
        EXPECT_FALSE(found.empty()) << file << ": no example found";
        examples.insert(examples.end(), found.begin(), found.end());
    }
    return examples;
}

}  // namespace

// Every example of running a program in the README and the reference runs
// alone: in the checkout put back as it was made (its files restored,
// everything else in it removed but the build), with a fresh home and
// temporary folder.
TEST(UsageReference, EveryExampleRunsAloneAsWrittenAndPrintsWhatTheTextShows)
{
    const ForeignSegments foreign;
    const kvt_test::TempDirEnv outer;
    const std::string checkout = outer.file("checkout");
    makeCheckout(checkout);
    for (const Example& e : allExamples()) {
        const kvt_test::ChildResult reset =
            shellIn(checkout, "git reset -q --hard && git clean -q -f -d -x -e /build/");
        ASSERT_TRUE(reset.exited && reset.exitCode == 0) << "git: " << reset.err;
        const kvt_test::TempDirEnv env;
        runExample(e, env, checkout, foreign);
    }
}

// A reader runs the examples one after the other in one checkout, the
// README's first: each then still prints what the text shows, whatever the
// ones before it left behind.
TEST(UsageReference, TheExamplesRunOneAfterTheOtherInOneCheckout)
{
    const ForeignSegments foreign;
    kvt_test::TempDirEnv env;
    const std::string checkout = env.file("checkout");
    makeCheckout(checkout);
    for (const Example& e : allExamples()) runExample(e, env, checkout, foreign);
}

// The checkout holds no log of a build or a test run, and its .gitignore
// keeps such logs and the build folders out of it wherever a run leaves
// them.
TEST(UsageReference, TheCheckoutHoldsNoRunLogsAndIgnoresThem)
{
    if (std::filesystem::exists(kRoot + "/.git")) {
        const kvt_test::ChildResult tracked = shellIn(kRoot, "git ls-files -- '*.log'");
        ASSERT_TRUE(tracked.exited && tracked.exitCode == 0) << "git: " << tracked.err;
        EXPECT_EQ(tracked.out, "") << "logs in the checkout";
    }
    const kvt_test::TempDirEnv env;
    const std::string checkout = env.file("checkout");
    makeCheckout(checkout);
    const kvt_test::ChildResult r = shellIn(checkout,
                                            "for f in build.log ctest1.log tests/system/run.log build/x.o "
                                            "build-release/x.o build-sanitize/fuzz-runs/log; "
                                            "do git check-ignore -q --no-index \"$f\" || echo \"$f\"; done");
    ASSERT_TRUE(r.exited && r.exitCode == 0) << "git: " << r.err;
    EXPECT_EQ(r.out, "") << "not ignored";
}

// The item lists the reference shows (blocks tagged json that hold "items")
// decode as they stand: as the "tgt_options" of an init file, a replay of
// the bundled sample writes the STM output file that the sample's own init
// file gives, with its ".ready", and says nothing on standard error.
TEST(UsageReference, EveryItemListShownDecodesTheSampleAsItStands)
{
    kvt_test::TempDirEnv env;
    const std::string sample = kRoot + "/samples/stm_demo";
    const auto replay = [&](const std::string& dir, const std::string& init) {
        std::filesystem::create_directories(dir);
        kvt_test::writeFile(dir + "/init.json", init);
        for (const char* name : {"messages.json", "data.bin"})
            std::filesystem::copy_file(sample + "/" + name, dir + "/" + name);
        return kvt_test::runProgram("/bin/sh",
                                    {"-c", "cd \"$1\" && exec \"$0\" -replay .", KVT_PROGRAM_PATH, dir});
    };
    const kvt_test::ChildResult own = replay(env.file("sample"), kvt_test::readFile(sample + "/init.json"));
    ASSERT_TRUE(own.exited && own.exitCode == 0) << own.err;
    const std::string expected = kvt_test::readFile(env.file("sample/stm_output.bin"));
    ASSERT_FALSE(expected.empty());

    bool found = false;
    for (const FencedBlock& b : fencedBlocks(kvt_test::readFile(kRoot + "/docs/usage.md"))) {
        if (b.tag != "json" || b.text.find("\"items\"") == std::string::npos) continue;
        found = true;
        SCOPED_TRACE("docs/usage.md:" + std::to_string(b.line));
        const std::string dir = env.file("list_at_" + std::to_string(b.line));
        const kvt_test::ChildResult r = replay(dir,
                                               "{ \"init_data\" : { \"arch\" : 48, \"core_num\" : 1 },\n"
                                               "  \"config_data\" : { \"tgt_options\" :\n" +
                                                   b.text + "  },\n  \"app_info\" : { } }\n");
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(expected == kvt_test::readFile(dir + "/stm_output.bin"))
            << "the STM output file differs from the sample's own (or is missing)";
        EXPECT_TRUE(kvt_test::pathExists(dir + "/stm_output.bin.ready"));
    }
    EXPECT_TRUE(found) << "docs/usage.md shows no item list (a block tagged json with \"items\")";
}

// A block that runs one of the programs is tagged with the shell it runs
// under, so that the test above runs it.
TEST(UsageReference, EveryBlockThatRunsAProgramNamesItsShell)
{
    for (const char* file : {"README.md", "docs/usage.md"}) {
        for (const FencedBlock& b : fencedBlocks(kvt_test::readFile(kRoot + "/" + file))) {
            if (b.tag == "sh" || b.tag == "bash" || b.tag == "text" || b.tag == "json") continue;
            EXPECT_FALSE(runsAProgram(b.text))
                << file << ":" << b.line << " runs a program but is tagged \"" << b.tag << "\"";
        }
    }
}
