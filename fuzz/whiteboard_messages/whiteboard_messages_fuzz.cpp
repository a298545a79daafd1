// The WhiteBoard client's input: the first byte chooses between a group file
// (read from a private temporary file into a group with callbacks) and a
// text message from the state service (dispatched by its first token into
// the client, whose handlers apply every value); the rest is the input.
// Group-file seeds named bad_* are meant not to read as an attribute file
// (text messages have no refusal: the client passes over what it does not
// know).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "../fuzz_scratch.h"
#include "../fuzz_verdict.h"
#include "services/servicerouter_proxy/whiteboard.h"
#include "shared/config/attr_file.h"
#include "shared/config/simple_reader.h"
#include "shared/stp_transport/stp_bmsg.h"

namespace {

void onBool(const char*, const char* name, bool)
{
    if (!name) __builtin_trap();
}

std::string groupFilePath()
{
    static std::string path = kvt_fuzz::scratchDir("whiteboard") + "/G.wbd";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) return 0;
    const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        const std::string path = groupFilePath();
        // A new file each time: truncating one that holds data makes some file
        // systems write it out at close, so every input would wait for the disk.
        unlink(path.c_str());
        FILE* f = fopen(path.c_str(), "wb");
        if (!f) return 0;
        (void)fwrite(input.data(), 1, input.size(), f);
        fclose(f);
        {
            // The loader reads an unreadable file as an empty group, so the
            // verdict is the attribute reader's, which the loader uses.
            simple_reader_hooks hooks;
            AttrFile file("G", &hooks, false);
            kvt_fuzz::verdict(file.read(path.c_str()));
        }
        GroupClient group("G", nullptr);
        group.addBoolCallback(onBool);
        (void)group.loadFromFile(path.c_str());
        Group copy("G");
        (void)copy.merge(group);
        UTStringList names;
        copy.getNames(0, &names);
        return 0;
    }
    WhiteBoard* wb = WhiteBoard::get();
    std::unique_ptr<STPMessage> m(STPMessage::asciiFromText(input.c_str()));
    wb->receiveAsciiMessage(m.get(), nullptr, (data[0] & 2) ? -1 : static_cast<int32_t>(data[0] >> 2));
    wb->release();
    return 0;
}
