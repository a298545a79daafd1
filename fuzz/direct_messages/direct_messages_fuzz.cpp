// Direct-mode input over any byte stream: the splitter, the front end's
// message handling and the STM decoder behind it, built once from the
// bundled sample's init file. Every Decode is served the sample's raw-data
// block from memory, so the requests' numbers are met by real trace. Output
// files land in a private scratch directory; messages holding a path
// separator are skipped, so that no input names a file outside it. Nothing
// may crash, read out of bounds or leak.
// Seeds named bad_* are meant to hold input the front end refuses.
#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../fuzz_scratch.h"
#include "../fuzz_verdict.h"
#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/core/trace_raw_source.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "shared/genout.h"

namespace {

void quiet(uint32_t, const char*, va_list) {}

std::vector<uint8_t> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The sample's first raw-data block, handed to every Decode.
class SampleRawSource : public TraceRawSource {
public:
    explicit SampleRawSource(std::vector<uint8_t> block) : block_(std::move(block)) {}
    TraceStatus fetch(const DecodeRequest&, const TraceRawArea& area, TraceRawBytes* out) override
    {
        out->locate(block_.data(), block_.size(), area);
        return TraceStatus::ok();
    }
    void release() override {}
    bool keysAreLive() const override { return false; }

private:
    std::vector<uint8_t> block_;
};

struct Setup {
    int home = -1;
    std::string scratch;
    TracePluginDirect* front = nullptr;
    SampleRawSource* source = nullptr;
};

Setup* makeSetup()
{
    auto* s = new Setup;
    s->home = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    s->scratch = kvt_fuzz::scratchDir("direct");
    if (s->home < 0 || chdir(s->scratch.c_str()) != 0) abort();
    // Decoded output goes nowhere; standard input gives nothing.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) abort();
    close(null);
    const std::string sample = KVT_SAMPLE_DIR;
    s->front = TracePluginDirect::createFromInitFile((sample + "/init.json").c_str());
    if (!s->front) abort();
    std::vector<uint8_t> data = readFile(sample + "/data.bin");
    uint32_t length = 0;
    if (data.size() >= 4)
        length = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
                 static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
    if (length > data.size() - 4) abort();
    s->source = new SampleRawSource(std::vector<uint8_t>(data.begin() + 4, data.begin() + 4 + length));
    s->front->getDecoder()->setRawSource(s->source);
    if (fchdir(s->home) != 0) abort();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    gen_message_hook = quiet;
    gen_assert_hook = quiet;
    if (size == 0) return 0;
    if (memchr(data, '/', size) || memchr(data, '\\', size)) return -1;
    static Setup* setup = makeSetup();
    if (chdir(setup->scratch.c_str()) != 0) abort();
    TracePluginDirect* front = setup->front;
    // Cut the input in two chunks where its first byte says.
    size_t cut = data[0] % (size + 1);
    bool taken = front->feedInput(reinterpret_cast<const char*>(data), static_cast<int32_t>(cut));
    taken = front->feedInput(reinterpret_cast<const char*>(data) + cut, static_cast<int32_t>(size - cut)) &&
            taken;
    kvt_fuzz::verdict(taken);
    front->replayStopped = false;
    if (fchdir(setup->home) != 0) abort();
    return 0;
}
