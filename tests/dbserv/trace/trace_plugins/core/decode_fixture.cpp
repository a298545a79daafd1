/*
 * A fake client, a fake decoder and a peer are put together from the calls a front end makes.
 * FakeClient copies each response, its texts, its JSON form and any output packets, before the
 * driver frees them. FakeDecoder records each chunk it is handed and passes it to a test's
 * function. Its PeerRawSource either serves bytes from the test or maps the "/KVT_<key>" segment
 * that the request names until release. PeerSegment creates such segments, and runDecode drives
 * one request through fetch, decode, free and release in that order.
 */
#include "decode_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "shared/gen_strbuf.h"
#include "shared/json/js_value.h"

namespace decode_test {

void FakeClient::DecodeResponse(struct DecodeResponse* response)
{
    SeenResponse seen;
    // The plain copy has its pointers cleared, so it never refers to text the driver frees
    // afterwards. The texts survive only in the std::string fields.
    seen.plain = *response;
    seen.plain.start_cookie = seen.plain.end_cookie = nullptr;
    seen.plain.start_cookie_str = seen.plain.end_cookie_str = seen.plain.error_description = nullptr;
    if (response->start_cookie_str) seen.start_cookie = response->start_cookie_str;
    if (response->end_cookie_str) seen.end_cookie = response->end_cookie_str;
    seen.has_error = response->error_description != nullptr;
    if (response->error_description) seen.error = response->error_description;
    JsValue* json = DecodeResponse_ToJSON(response);
    StringBuffer sb;
    JsValue_Print(&sb, json);
    seen.json.assign(sb.text(), static_cast<size_t>(sb.length()));
    JsValue_Free(json);
    // Packets are read only when a decoder has registered itself and writes packet buffers. At
    // most num_packets are copied, capped at what the current buffer holds.
    const TS_Packet_Buf* buf = plugin ? plugin->outputRings().current() : nullptr;
    if (buf && !plugin->bytestreamOutput()) {
        const TS_Packet* p = buf->begin;
        const uint32_t n = std::min(response->num_packets, buf->packetCount());
        seen.packets.assign(p, p + n);
    }
    responses.push_back(std::move(seen));
}

FakeDecoder::FakeDecoder(FakeClient* client, const TracePluginInitData* init) : TracePlugin(client, init)
{
    setSkipCpuPlugin(true);
    // Registering the decoder lets DecodeResponse read its output rings.
    if (client) client->plugin = this;
    setRawSource(&source);
}

bool FakeDecoder::configureArch()
{
    if (configure_body) configure_body(*this);
    return true;
}

void FakeDecoder::decodeArch(DecodeInfo* info, DecodeResponse* response)
{
    ++calls;
    raw.assign(info->raw_data, info->raw_data + info->raw_bytes);
    timestamps.clear();
    // Each timestamp takes eight bytes, so a remainder is ignored. For example, 20 bytes give two
    // timestamps.
    for (uint32_t i = 0; i < info->timestamp_bytes / 8; ++i) timestamps.push_back(info->timestampAt(i));
    if (body) body(*this, info, response);
}

bool FakeDecoder::restoreState(JsValue*)
{
    ++restore_calls;
    return true;
}

TraceStatus PeerRawSource::fetch(const DecodeRequest& request, const TraceRawArea& area, TraceRawBytes* out)
{
    ++fetches;
    last_area = area;
    // Served bytes ignore the request's key and are located for every area.
    if (serving) {
        out->locate(served.data(), served.size(), area);
        return TraceStatus::ok();
    }
    const int fd = shm_open(("/KVT_" + std::to_string(request.shm_key)).c_str(), O_RDONLY, 0);
    if (fd < 0) return TraceStatus::error("Decode shmget failed");
    struct stat st {};
    // A segment that cannot be stat'ed or is empty still counts as ok, with no bytes.
    if (fstat(fd, &st) != 0 || st.st_size <= 0) {
        close(fd);
        out->locate(nullptr, 0, area);
        return TraceStatus::ok();
    }
    // The mapping stays open until release, because the located bytes point into it.
    view_size_ = static_cast<size_t>(st.st_size);
    view_ = mmap(nullptr, view_size_, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    if (view_ == MAP_FAILED) {
        view_ = nullptr;
        return TraceStatus::error("Decode shmat failed");
    }
    out->locate(static_cast<const uint8_t*>(view_), view_size_, area);
    return TraceStatus::ok();
}

void PeerRawSource::release()
{
    ++releases;
    // view_ is cleared, so later calls, including the one in the destructor, only count.
    if (view_) munmap(view_, view_size_);
    view_ = nullptr;
}

uint32_t freshKey()
{
    static uint32_t counter = 0;
    // The high byte is 0x5A, the next 16 bits are the low bits of the process id, and the low byte
    // is a counter that wraps after 256 calls. For example, pid 0x1234 on the first call gives
    // 0x5A123401.
    return 0x5A000000u | ((static_cast<uint32_t>(getpid()) & 0xFFFF) << 8) | (++counter & 0xFF);
}

PeerSegment::PeerSegment(uint32_t key, const std::vector<uint8_t>& bytes, uint32_t size) : key_(key)
{
    if (size < bytes.size()) size = static_cast<uint32_t>(bytes.size());
    const std::string name = "/KVT_" + std::to_string(key);
    // A leftover segment of the same name is removed first, so the exclusive create can succeed.
    shm_unlink(name.c_str());
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    if (fd < 0) return;
    ok_ = ftruncate(fd, size) == 0;
    // A size of 0 is ok after ftruncate, and nothing is mapped.
    if (ok_ && size > 0) {
        void* view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ok_ = view != MAP_FAILED;
        if (ok_) {
            if (!bytes.empty()) memcpy(view, bytes.data(), bytes.size());
            munmap(view, size);
        }
    }
    close(fd);
}

PeerSegment::~PeerSegment()
{
    shm_unlink(("/KVT_" + std::to_string(key_)).c_str());
}

std::vector<uint8_t> pattern(uint32_t n)
{
    std::vector<uint8_t> v(n);
    // For example, byte 251 is 0 and byte 300 is 49.
    for (uint32_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i % 251);
    return v;
}

void runDecode(TracePlugin& plugin, DecodeRequest request)
{
    DecodeInfo info;
    plugin.fetchRawData(&request, &info);
    plugin.decode(&info);
    // The info is freed before the raw data is released, as a front end does.
    DecodeInfo_Free(&info);
    plugin.releaseRawData();
}

}  // namespace decode_test
