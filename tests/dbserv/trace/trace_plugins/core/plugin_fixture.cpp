/*
 * Implements the fixture's fakes. FakeAppInfo answers from its aids, tasks and hwPids tables,
 * returning one shared empty record of the asked type for any known id, and logs every address
 * translation. TestPlugin sets up an in-process packet ring, reads back the packets written so
 * far, and turns them into one-word summaries for comparison in tests.
 */
#include "plugin_fixture.h"

#include <cstring>
#include <sstream>

namespace core_test {

namespace {

// A record the fakes answer with: an empty one of its type.
template <class T>
const T* present()
{
    // One static record per type, shared by every call. Callers can only tell it from null; its
    // fields are default.
    static const T record;
    return &record;
}

std::string hex(uint64_t v)
{
    // Lowercase hex with no prefix, for example 255 gives "ff".
    std::ostringstream os;
    os << std::hex << v;
    return os.str();
}

}  // namespace

const TraceAddressSpaceInfo* FakeAppInfo::findAddressSpaceById(uint64_t id) const
{
    return aids.count(id) ? present<TraceAddressSpaceInfo>() : nullptr;
}

const TraceTaskInfo* FakeAppInfo::findTask(const TCS_ID& task) const
{
    // Only thread ids are looked up. Another entity type gives null even when its id is in tasks.
    if (task.getType() != TCS_ENTITY_THREAD) return nullptr;
    return tasks.count(task.getId()) ? present<TraceTaskInfo>() : nullptr;
}

bool FakeAppInfo::isSameTask(uint64_t aid, const TCS_ID& task, uint64_t, const TCS_ID&) const
{
    auto it = tasks.find(task.getId());
    // The known task and space are ignored. aid 0 matches any space: with tasks {3 -> 7}, aid 0 or
    // 7 with task 3 is true, and aid 8 is false.
    return it != tasks.end() && (aid == 0 || it->second == aid);
}

bool FakeAppInfo::findAddressSpaceByHwPid(uint32_t hw_pid, TCS_ID* aid) const
{
    auto it = hwPids.find(hw_pid);
    if (it == hwPids.end()) return false;
    *aid = TCS_ID(it->second, TCS_ENTITY_ADDRESS_SPACE);
    return true;
}

bool FakeAppInfo::virtToPhys(uint64_t address, const TCS_ID& aid, uint64_t* physical) const
{
    // Every call is logged, and every call succeeds with address + 0x100000, for example 0x2000
    // gives 0x102000.
    translations.emplace_back(address, aid.getId());
    *physical = address + 0x100000;
    return true;
}

void TestPlugin::useProcessBuffer(uint32_t slots, bool with_markers)
{
    // Old buffers are released before the size changes. The size is 32 bytes a slot plus the
    // marker area when markers are on, for example 100 slots gives 3200 bytes.
    releaseOutputBuffers();
    shingle = with_markers;
    plugin_info.output_buffer_size = slots * 32 + (with_markers ? TS_MARKER_AREA_BYTES : 0);
    (void)createPacketRing(false);
}

std::vector<TS_Packet> TestPlugin::packets() const
{
    // Only the current buffer is read, from begin to cursor, which is just the packets written so
    // far. With no buffer the result is empty.
    const TS_Packet_Buf* buf = outputRings().current();
    if (!buf) return {};
    return std::vector<TS_Packet>(buf->begin, buf->cursor);
}

std::vector<std::string> TestPlugin::summary() const
{
    std::vector<std::string> out;
    for (const TS_Packet& p : packets()) {
        switch (p.type) {
            case TS_PKT_EVENT:
                out.push_back("E" + std::to_string(p.u.event));
                break;
            case TS_PKT_TEXT:
                // A payload gives at most 16 characters and stops at the first NUL. Continuations
                // extend the previous word, so a long text stays one "T:" entry; a continuation
                // with no word before it is dropped.
                out.push_back("T:" + std::string(reinterpret_cast<const char*>(p.u.rawdata),
                                                 strnlen(reinterpret_cast<const char*>(p.u.rawdata), 16)));
                break;
            case TS_PKT_TEXT_CONTINUATION:
                if (!out.empty())
                    out.back() += std::string(reinterpret_cast<const char*>(p.u.rawdata),
                                              strnlen(reinterpret_cast<const char*>(p.u.rawdata), 16));
                break;
            case TS_PKT_INSTRUCTION:
                out.push_back("I:" + hex(p.address) + "@" + std::to_string(p.u.instr.timetag));
                break;
            case TS_PKT_DATA:
                out.push_back("D:" + hex(p.address) + "=" + hex(p.u.data.value));
                break;
            case TS_PKT_PID:
                out.push_back("P:" + hex(p.u.pid.tid) + "/" + hex(p.u.pid.aid));
                break;
            case TS_PKT_CHUNK_END_TASK:
                out.push_back("X:" + hex(p.u.pid.tid) + "/" + hex(p.u.pid.aid));
                break;
            case TS_PKT_RAW_TRACE: {
                const uint8_t s = p.u.raw_trace_packet.size;
                // The count comes from the bits under TS_RAW_COUNT_MASK, with f and F added for
                // the first and flag bits.
                std::string w = "R:" + std::to_string(s & TS_RAW_COUNT_MASK);
                if (s & TS_RAW_FIRST) w += "f";
                if (s & TS_RAW_FLAG) w += "F";
                out.push_back(w + "@" + std::to_string(p.u.raw_trace_packet.timetag));
                break;
            }
            case TS_PKT_CLOCK_SYNC:
                out.push_back("C:" + std::to_string(p.u.clock_sync.timetag));
                break;
            default:
                out.push_back("#" + std::to_string(p.type));
                break;
        }
    }
    return out;
}

}  // namespace core_test
