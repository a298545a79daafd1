// The task-information file: the writer's bytes, round trips, the older
// versions the reader accepts, and cut-off and hostile files.
#include "dbserv/trace/trace_plugins/tasktrace/trace_task_info_file.h"

#include <gtest/gtest.h>

#include <string>

#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/ts_types.h"
#include "shared/gen_string.h"
#include "support/message_capture.h"
#include "support/test_support.h"

namespace {

// File bytes written by hand, little-endian unless swapped.
class Bytes {
public:
    explicit Bytes(bool big = false) : big_(big) {}
    // Each of these appends the low 1, 2, 4 or 8 bytes of v and drops any higher bits, so
    // u8(0x1FF) writes one byte 0xFF.
    Bytes& u8(uint64_t v) { return put(v, 1); }
    Bytes& u16(uint64_t v) { return put(v, 2); }
    Bytes& u32(uint64_t v) { return put(v, 4); }
    Bytes& u64(uint64_t v) { return put(v, 8); }
    // A string is a 16-bit length followed by its raw bytes, with no terminator. str("app") gives
    // a length of 3 and then three bytes.
    Bytes& str(const std::string& s)
    {
        u16(s.size());
        data += s;
        return *this;
    }
    std::string data;

private:
    // Byte i takes shift 8*i in little-endian order, or 8*(n-1-i) when big_ is set. put(0x1234, 2)
    // gives 0x34 0x12, or 0x12 0x34 when swapped.
    Bytes& put(uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i) data.push_back(static_cast<char>(v >> (8 * (big_ ? n - 1 - i : i))));
        return *this;
    }
    bool big_;
};

// Builds app info with exactly one item in every counted section, so each part of the file is
// exercised. Every value here reappears field by field in sampleBytes.
TraceAppInfo sample()
{
    TraceAppInfo info;
    info.aid_write_address = 0x1111;
    info.tid_write_address = 0x2222;
    info.pv_map = new TracePvMapItem[1];
    info.num_map_items = 1;
    // In the file the AID, which is the last initialiser here, is written first as a u64, followed
    // by the other five fields in this order.
    info.pv_map[0] = {0x1000, 0x80000000, 0x4000, 0x1000, 1, TCS_ID(3, TCS_ENTITY_ADDRESS_SPACE)};
    TraceTaskInfo t;
    // Written as a task record of record version 1003: the TCS id 3, TID 0x42, the values 2 and 1,
    // and then the name.
    t.set(3, 0x42, 2, "worker", 1);
    info.appendTask(t);
    info.as_info = new TraceAddressSpaceInfo[1];
    info.num_address_spaces = 1;
    TraceAddressSpaceInfo& as = info.as_info[0];
    as._aid_tcs_id = TCS_ID(3, TCS_ENTITY_ADDRESS_SPACE);
    as.hw_pid = 9;
    as.is_virtual = true;
    as.name = gen_strdup("app");
    as.host_exec_name = gen_strdup("/x/app.elf");
    TraceMemRange r;
    r.addr = 0x4000;
    r.size = 0x100;
    r.flags = 5;
    r.file_offset_64 = 0x123456789;
    r.host_exec_name = gen_strdup("/x/app.elf");
    EXPECT_TRUE(as.addMemRanges(&r, 1));
    as.hidden_ranges = new TraceHiddenRange[1];
    as.num_hidden_ranges = 1;
    as.hidden_ranges[0] = {0x10, 0x20};
    as.event_addrs = new TraceEventAddr[1];
    as.num_event_addrs = 1;
    as.event_addrs[0].address = 0x30;
    as.event_addrs[0].event.type = 7;
    as.event_addrs[0].event.subtype = 8;
    as.has_reloc_info = true;
    as.reloc_info.text = {0x100, 0};
    // Written as the u32 0xFFFFFFFE and read back as -2, as the round trip checks.
    as.flags = -2;
    info.exceptions = new TraceExceptionInfo[1];
    info.num_exceptions = 1;
    info.exceptions[0] = {0x18, 10};
    info.trace_taskcontext_instrumentation = true;
    info.osa_commands = new TraceOSACommand[1];
    info.num_osa_commands = 1;
    info.osa_commands[0].command = gen_strdup("get_task_table");
    info.osa_commands[0].response = gen_strdup("{}");
    info.registers = new TraceRegisterValue[1];
    info.num_registers = 1;
    info.registers[0] = {13, 0xCAFE};
    info.first_kernel_address = 0xC0000000;
    return info;
}

// The sample as version 6 bytes, written from the layout.
std::string sampleBytes(bool big = false)
{
    Bytes b(big);
    // Header: the two write addresses, then the map item count, then the task count. Next comes
    // the version word, with the high bit set and version 6 in the low bits, then the address
    // space count.
    b.u64(0x1111).u64(0x2222).u32(1).u32(1).u32(0x80000006).u32(1);
    b.u64(3).u32(0x1000).u64(0x80000000).u64(0x4000).u32(0x1000).u8(1);
    // Each task record begins with its u16 record version.
    b.u16(1003).u64(3).u64(0x42).u32(2).u32(1).str("worker");
    // An address space record begins with the u32 magic and record version 1005. Then come the
    // AID, hw_pid, the virtual flag, the range count, the name and the executable.
    b.u32(0xAB0CD0EF).u16(1005).u64(3).u32(9).u8(1).u32(1).str("app").str("/x/app.elf");
    // One memory range: address, size, flags, a 64-bit file offset, and its own executable name.
    b.u64(0x4000).u64(0x100).u32(5).u64(0x123456789).str("/x/app.elf");
    b.u32(1).u64(0x10).u64(0x20);
    // Hidden ranges follow as a count and start/end pairs. Then event addresses follow: the
    // address, then type and subtype as u16 each.
    b.u32(1).u64(0x30).u16(7).u16(8);
    // The relocation flag and five u64 relocation words, then the space's flags, where -2 is
    // written as 0xFFFFFFFE.
    b.u8(1).u64(0x100).u64(~0ULL).u64(~0ULL).u64(~0ULL).u64(~0ULL).u32(0xFFFFFFFE);
    // The exception count and one {0x18, 10} entry, then the u8 task-context instrumentation flag.
    b.u32(1).u64(0x18).u32(10).u8(1);
    b.u32(1).str("get_task_table").str("{}");
    // The register count and one register number/value pair, each a u32.
    b.u32(1).u32(13).u32(0xCAFE);
    // The first kernel address, which comes last in a version 6 file.
    b.u64(0xC0000000);
    return b.data;
}

// Wraps the string in a memory reader. old_rv is the record version the reader assumes for address
// space records that lack the magic.
bool readBytes(const std::string& bytes, TraceAppInfo* info, bool swap = false, uint16_t old_rv = 1004)
{
    TaskInfoMemoryReader r(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    return info->readTaskInfoFile(&r, swap, old_rv);
}

// Checks a read-back object by writing it again and comparing the whole byte layout with
// sampleBytes, rather than field by field.
void expectSample(const TraceAppInfo& info)
{
    TaskInfoMemoryWriter w;
    ASSERT_TRUE(info.writeTaskInfoFile(&w));
    EXPECT_EQ(w.data, sampleBytes());
}

TEST(TaskInfoFile, WriterBytesAndRoundTrip)
{
    const TraceAppInfo info = sample();
    TaskInfoMemoryWriter w;
    ASSERT_TRUE(info.writeTaskInfoFile(&w));
    EXPECT_EQ(w.data, sampleBytes());

    TraceAppInfo back;
    ASSERT_TRUE(readBytes(w.data, &back));
    expectSample(back);
    EXPECT_EQ(back.task_info[0], info.task_info[0]);
    EXPECT_EQ(back.as_info[0].mem_range_info[0].file_offset_64, 0x123456789u);
    EXPECT_EQ(back.as_info[0].flags, -2);

    // The other byte order, swapped on reading.
    TraceAppInfo swapped;
    // Big-endian bytes read with swap set must write back as the same little-endian bytes.
    ASSERT_TRUE(readBytes(sampleBytes(true), &swapped, true));
    expectSample(swapped);

    // Through a file, with a write buffer filled many times over.
    kvt_test::TempDirEnv env;
    TraceAppInfo big = sample();
    // 3000 extra tasks plus the sample's one give the 3001 checked after reading.
    for (int i = 0; i < 3000; ++i) {
        TraceTaskInfo t;
        t.set(3, static_cast<uint64_t>(i), 0, "a task with a name of some length", 0);
        big.appendTask(t);
    }
    const std::string path = env.file("tasks.bin");
    FILE* f = fopen(path.c_str(), "wb");
    TaskInfoFileWriter fw(f);
    // Goes through the buffered file writer rather than the memory writer.
    ASSERT_TRUE(big.writeTaskInfoFile(&fw));
    fclose(f);
    f = fopen(path.c_str(), "rb");
    TaskInfoFileReader fr(f);
    TraceAppInfo again;
    ASSERT_TRUE(again.readTaskInfoFile(&fr, false, 1004));
    fclose(f);
    ASSERT_EQ(again.num_tasks, 3001);
    EXPECT_EQ(again.task_info[3000], big.task_info[3000]);
}

TEST(TaskInfoFile, OlderVersions)
{
    struct Case {
        const char* name;
        std::string bytes;
        int32_t tasks;
        uint64_t lastTid;
        const char* lastName;
        int32_t osa;
        int32_t registers;
        uint64_t firstKernel;
    };
    auto head = [](uint32_t version, uint32_t tasks, uint32_t spaces) {
        Bytes b;
        b.u64(1).u64(2).u32(1).u32(tasks);
        if (version == 0)
            b.u32(spaces);
        else
            b.u32(0x80000000u | version).u32(spaces);
        // One map item: a u32 AID below version 4.
        if (version < 4)
            b.u32(3);
        else
            b.u64(3);
        b.u32(0x100).u64(0x9000).u64(0x1000).u32(0x1000).u8(0);
        return b;
    };
    const Case cases[] = {
        {"version 0: old tasks, no exceptions, the System task added",
         head(0, 1, 0).u32(7).u32(3).str("seven").data, 2, TS_TID_KERNEL, "System", 0, 0, 0},
        {"version 1: old tasks, exceptions", head(1, 1, 0).u32(7).u32(3).str("seven").u32(0).u8(0).data, 1, 7,
         "seven", 0, 0, 0},
        {"version 2: record 1001 and 1002 tasks, no commands",
         head(2, 2, 0)
             .u16(1001)
             .u32(3)
             .u32(7)
             .u32(1)
             .str("a")
             .u16(1002)
             .u32(3)
             .u32(8)
             .u32(1)
             .u32(1)
             .str("b")
             .u32(0)
             .u8(0)
             .data,
         2, 8, "b", 0, 0, 0},
        {"version 4: commands, no registers", head(4, 0, 0).u32(0).u8(0).u32(1).str("c").str("r").data, 0, 0,
         nullptr, 1, 0, 0},
        {"version 5: registers, no first kernel address",
         head(5, 0, 0).u32(0).u8(0).u32(0).u32(1).u32(1).u32(2).data, 0, 0, nullptr, 0, 1, 0},
        {"version 6", head(6, 0, 0).u32(0).u8(0).u32(0).u32(0).u64(0xC000).data, 0, 0, nullptr, 0, 0, 0xC000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TraceAppInfo info;
        ASSERT_TRUE(readBytes(c.bytes, &info));
        EXPECT_EQ(info.num_map_items, 1);
        EXPECT_EQ(info.pv_map[0]._aid_tcs_id.getId(), 3u);
        EXPECT_EQ(info.pv_map[0].phys_start, 0x9000u);
        ASSERT_EQ(info.num_tasks, c.tasks);
        if (c.tasks) {
            EXPECT_EQ(info.task_info[c.tasks - 1]._tid_tcs_id.getId(), c.lastTid);
            EXPECT_STREQ(info.task_info[c.tasks - 1].name, c.lastName);
        }
        EXPECT_EQ(info.num_osa_commands, c.osa);
        EXPECT_EQ(info.num_registers, c.registers);
        EXPECT_EQ(info.first_kernel_address, c.firstKernel);
    }
}

TEST(TaskInfoFile, OldAddressSpaceRecords)
{
    auto file = [](const Bytes& space) {
        Bytes b;
        // Wraps one address space record in a version 6 header with no tasks and one space. After
        // it come empty trailing sections: exceptions, the instrumentation flag, commands,
        // registers and the first kernel address.
        b.u64(0).u64(0).u32(0).u32(0).u32(0x80000006).u32(1);
        b.data += space.data;
        b.u32(0).u8(0).u32(0).u32(0).u64(0);
        return b.data;
    };
    // Without the magic: the record version given to the reader (1002:
    // relocation block, no flags, 32-bit offsets, code flag added).
    Bytes old;
    // An old record: AID 4, hw_pid 1, not virtual, one range, then the name and executable.
    old.u64(4).u32(1).u8(0).u32(1).str("k").str("/k.elf");
    // The file offset is only a u32 here, and the reader ORs TRACE_MEM_RANGE_CODE into flags 1.
    old.u64(0x100).u64(0x10).u32(1).u32(0x40).str("/k.elf");
    // No hidden ranges or event addresses, then the relocation flag and five words, of which the
    // fifth becomes extra.low. There is no flags word, so flags reads as 0.
    old.u32(0).u32(0).u8(1).u64(1).u64(2).u64(3).u64(4).u64(5);
    TraceAppInfo info;
    ASSERT_TRUE(readBytes(file(old), &info, false, 1002));
    const TraceAddressSpaceInfo& as = info.as_info[0];
    EXPECT_EQ(as._aid_tcs_id.getId(), 4u);
    EXPECT_EQ(as.mem_range_info[0].flags, 1u | TRACE_MEM_RANGE_CODE);
    EXPECT_EQ(as.mem_range_info[0].file_offset_64, 0x40u);
    EXPECT_TRUE(as.has_reloc_info);
    EXPECT_EQ(as.reloc_info.extra.low, 5u);
    EXPECT_EQ(as.flags, 0);

    // A record version above 1005 fails the read.
    Bytes newer;
    // The same old record behind the magic and record version 1006.
    newer.u32(0xAB0CD0EF).u16(1006);
    newer.data += old.data;
    EXPECT_FALSE(readBytes(file(newer), &info));
    // The failed read leaves no address spaces behind.
    EXPECT_EQ(info.num_address_spaces, 0);
}

TEST(TaskInfoFile, RefusedFiles)
{
    // A task record of version 1004.
    Bytes bad;
    // A single task record carrying record version 1004, which the reader refuses with the one
    // captured message.
    bad.u64(0).u64(0).u32(0).u32(1).u32(0x80000006).u32(0).u16(1004).u64(1).u64(2).u32(0).u32(0).str("x");
    bad.u32(0).u8(0).u32(0).u32(0).u64(0);
    TraceAppInfo info;
    {
        kvt_test::MessageCapture capture;
        EXPECT_FALSE(readBytes(bad.data, &info));
        EXPECT_EQ(capture.texts(), std::vector<std::string>({"Bad task info file version"}));
    }
    // Counts larger than the bytes left.
    Bytes hostile;
    // Claims 0x7FFFFFFF tasks with no bytes behind the header.
    hostile.u64(0).u64(0).u32(0).u32(0x7FFFFFFF).u32(0x80000006).u32(0);
    EXPECT_FALSE(readBytes(hostile.data, &info));
    Bytes hostile2;
    // Claims 0xFFFFFFFF map items.
    hostile2.u64(0).u64(0).u32(0xFFFFFFFF).u32(0).u32(0x80000006).u32(0);
    EXPECT_FALSE(readBytes(hostile2.data, &info));
    // A version from the future.
    Bytes future;
    // Version 7, with every trailing section present, so only the version causes the refusal.
    future.u64(0).u64(0).u32(0).u32(0).u32(0x80000007).u32(0).u32(0).u8(0).u32(0).u32(0).u64(0);
    EXPECT_FALSE(readBytes(future.data, &info));

    // Every cut-off prefix of a valid file is refused and leaves nothing.
    const std::string whole = sampleBytes();
    // Covers every proper prefix, from empty to one byte short. Each starts from a filled sample,
    // so a failed read must also clear the tasks and spaces it held.
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        TraceAppInfo part = sample();
        kvt_test::MessageCapture quiet;
        EXPECT_FALSE(readBytes(whole.substr(0, n), &part));
        EXPECT_EQ(part.num_tasks, 0);
        EXPECT_EQ(part.num_address_spaces, 0);
    }
}

TEST(TaskInfoFile, ShortWriteIsAnError)
{
    class Full : public TaskInfoWriteStream {
    public:
        // Reports only half of each write, which writeTaskInfoFile has to treat as a failure.
        size_t write(const void*, size_t count) override { return count / 2; }
    };
    Full full;
    const TraceAppInfo info = sample();
    EXPECT_FALSE(info.writeTaskInfoFile(&full));
}

}  // namespace
