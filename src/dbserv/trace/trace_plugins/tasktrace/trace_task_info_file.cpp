// Writing and reading the task-information file.
#include "dbserv/trace/trace_plugins/tasktrace/trace_task_info_file.h"

#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <vector>

#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/ts_types.h"
#include "shared/gen_alloc.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

// ---- Streams ---------------------------------------------------------------------

bool TaskInfoReadStream::redirectRange(const char*, char**, uint64_t*)
{
    // The base stream never redirects, so readMemRange keeps each range's name and offset.
    return false;
}

size_t TaskInfoFileWriter::write(const void* bytes, size_t count)
{
    // A null file writes 0 bytes, which Writer::flush counts as an error.
    return file_ ? fwrite(bytes, 1, count, file_) : 0;
}

TaskInfoFileReader::TaskInfoFileReader(FILE* file) : file_(file)
{
    struct stat st = {};
    // size_ is set only when fstat succeeds with a positive size; remaining measures against it.
    if (file_ && fstat(fileno(file_), &st) == 0 && st.st_size > 0) size_ = static_cast<uint64_t>(st.st_size);
}

size_t TaskInfoFileReader::read(void* bytes, size_t count)
{
    return file_ ? fread(bytes, 1, count, file_) : 0;
}

bool TaskInfoFileReader::seekRelative(int64_t delta)
{
    return file_ && fseeko(file_, static_cast<off_t>(delta), SEEK_CUR) == 0;
}

// Gives the bytes from the current position to the end, or 0 when the position is unknown or at or
// past the end. Reader::count uses this to bound record counts.
uint64_t TaskInfoFileReader::remaining() const
{
    if (!file_) return 0;
    const off_t pos = ftello(file_);
    if (pos < 0 || static_cast<uint64_t>(pos) >= size_) return 0;
    return size_ - static_cast<uint64_t>(pos);
}

size_t TaskInfoMemoryWriter::write(const void* bytes, size_t count)
{
    // Appends every byte and always reports the full count.
    data.append(static_cast<const char*>(bytes), count);
    return count;
}

size_t TaskInfoMemoryReader::read(void* bytes, size_t count)
{
    // Clamps the read to what is left. At the end it returns 0, which makes Reader fail.
    const size_t n = count <= size_ - pos_ ? count : size_ - pos_;
    if (n) memcpy(bytes, bytes_ + pos_, n);
    pos_ += n;
    return n;
}

bool TaskInfoMemoryReader::seekRelative(int64_t delta)
{
    // Refuses a move before the start or past the end. Each side is compared without signed
    // overflow before pos_ changes.
    if (delta < 0 ? static_cast<uint64_t>(-delta) > pos_ : static_cast<uint64_t>(delta) > size_ - pos_)
        return false;
    pos_ = static_cast<size_t>(static_cast<int64_t>(pos_) + delta);
    return true;
}

namespace {

// ---- Writing --------------------------------------------------------------------

class Writer {
public:
    explicit Writer(TaskInfoWriteStream* stream) : stream_(stream) {}

    // Copies into the fixed buffer and flushes each time it fills. The stream therefore sees
    // writes of TASK_INFO_WRITE_BUFFER bytes, with only the last one shorter.
    void bytes(const void* p, size_t n)
    {
        const auto* b = static_cast<const uint8_t*>(p);
        while (n > 0) {
            const size_t take = n <= TASK_INFO_WRITE_BUFFER - used_ ? n : TASK_INFO_WRITE_BUFFER - used_;
            memcpy(buf_ + used_, b, take);
            used_ += take;
            b += take;
            n -= take;
            if (used_ == TASK_INFO_WRITE_BUFFER) flush();
        }
    }
    void u8(uint8_t v) { bytes(&v, 1); }
    void u16(uint16_t v) { little(v, 2); }
    void u32(uint32_t v) { little(v, 4); }
    void u64(uint64_t v) { little(v, 8); }
    // A u16 length and the characters; a missing (or empty) text is length
    // 0. A longer text is cut to what the length can say.
    void str(const char* s)
    {
        const size_t n = s ? strlen(s) : 0;
        // For example, a 70000-character text is written as length 65535 followed by its first
        // 65535 characters.
        const uint16_t len = n > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(n);
        u16(len);
        bytes(s ? s : "", len);
    }
    void flush()
    {
        // A short write sets error, but the buffer is still emptied, so writing continues and the
        // final result is false.
        if (used_ && stream_->write(buf_, used_) != used_) error = true;
        used_ = 0;
    }

    bool error = false;

private:
    // Writes little-endian: 0x0102 as u16 is written as 02 01.
    void little(uint64_t v, int n)
    {
        uint8_t b[8];
        for (int i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
        bytes(b, static_cast<size_t>(n));
    }

    TaskInfoWriteStream* stream_;
    uint8_t buf_[TASK_INFO_WRITE_BUFFER];
    size_t used_ = 0;
};

uint32_t count32(int32_t n)
{
    // A negative in-memory count is written as 0. The loops over that count then run no times, so
    // the file stays consistent.
    return n > 0 ? static_cast<uint32_t>(n) : 0;
}

// ---- Reading --------------------------------------------------------------------

class Reader {
public:
    Reader(TaskInfoReadStream* stream, bool swap) : stream_(stream), swap_(swap) {}

    bool bytes(void* p, size_t n)
    {
        // ok is sticky: after the first short read, every later read returns 0 or null without
        // touching the stream.
        if (!ok) return false;
        if (stream_->read(p, n) != n) ok = false;
        return ok;
    }
    uint8_t u8()
    {
        uint8_t v = 0;
        (void)bytes(&v, 1);
        return v;
    }
    uint16_t u16() { return static_cast<uint16_t>(number(2)); }
    uint32_t u32() { return static_cast<uint32_t>(number(4)); }
    uint64_t u64() { return number(8); }
    // A new text, or null for length 0.
    char* str()
    {
        const uint16_t n = u16();
        // Length 0 and a failed length read both give null, so an empty text reads back as
        // missing.
        if (!ok || n == 0) return nullptr;
        // One extra byte holds the terminator.
        auto* s = static_cast<char*>(gen_alloc_hook(1, static_cast<uint64_t>(n) + 1));
        if (!bytes(s, n)) {
            gen_free_hook(s);
            return nullptr;
        }
        s[n] = '\0';
        return s;
    }
    // A count from the file, refused when its records (each at least
    // min_size bytes) cannot all be in what is left.
    bool count(uint32_t n, uint64_t min_size, int32_t* out)
    {
        if (!ok) return false;
        // A count above INT32_MAX is refused. So is a count whose records could not fit in the
        // rest of the stream: for example, 1000 records of at least 30 bytes need 30000 bytes
        // left. A refused count yields 0 and fails the reader.
        if (n > 0x7FFFFFFF || static_cast<uint64_t>(n) * min_size > stream_->remaining()) ok = false;
        *out = ok ? static_cast<int32_t>(n) : 0;
        return ok;
    }
    bool seekBack(int64_t n)
    {
        // Used to step back over a u32 that turned out to belong to the record.
        if (ok && !stream_->seekRelative(-n)) ok = false;
        return ok;
    }
    TaskInfoReadStream* stream() { return stream_; }

    bool ok = true;

private:
    // Without swap the bytes are little-endian; with swap they are taken as big-endian. For
    // example, bytes 01 02 give 0x0201 without swap and 0x0102 with it.
    uint64_t number(int n)
    {
        uint8_t b[8] = {};
        if (!bytes(b, static_cast<size_t>(n))) return 0;
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            const int at = swap_ ? n - 1 - i : i;
            v |= static_cast<uint64_t>(b[at]) << (8 * i);
        }
        return v;
    }

    TaskInfoReadStream* stream_;
    bool swap_;
};

bool readTask(Reader& r, uint32_t version, TraceTaskInfo* task)
{
    uint64_t aid = 0;
    uint64_t tid = 0;
    uint32_t life = 0;
    uint32_t dead = 0;
    char* name = nullptr;
    // Files before version 2 have no record version and store the TID before the AID, both as u32.
    if (version < 2) {
        tid = r.u32();
        aid = r.u32();
        name = r.str();
    } else {
        const uint16_t rv = r.u16();
        if (!r.ok) return false;
        // Record version 1001 has no dead count, while 1002 adds one. Both store 32-bit IDs in
        // AID, TID order.
        if (rv == 1001 || rv == 1002) {
            aid = r.u32();
            tid = r.u32();
            life = r.u32();
            if (rv == 1002) dead = r.u32();
        } else if (rv == TASK_INFO_TASK_RECORD_VERSION) {
            aid = r.u64();
            tid = r.u64();
            life = r.u32();
            dead = r.u32();
        } else {
            gen_warning("Bad task info file version");
            r.ok = false;
            return false;
        }
        name = r.str();
    }
    // On failure the name just read is freed and the task is not touched.
    if (!r.ok) {
        gen_free_hook(name);
        return false;
    }
    // The record keeps the name as read (a missing one stays missing).
    task->_aid_tcs_id = TCS_ID(aid, TCS_ENTITY_ADDRESS_SPACE);
    task->_tid_tcs_id = TCS_ID(tid, TCS_ENTITY_THREAD);
    task->lifeCycle = life;
    task->deadInLifeCycle = dead;
    // Frees any name the task already held before taking the new one.
    gen_free_hook(task->name);
    task->name = name;
    return true;
}

bool readMemRange(Reader& r, uint16_t rv, TraceMemRange* m)
{
    m->addr = r.u64();
    m->size = r.u64();
    m->flags = r.u32();
    // Range records before 1004 have a 32-bit file offset, which is copied into the 64-bit field.
    if (rv < 1004) {
        m->file_offset = r.u32();
        m->file_offset_64 = m->file_offset;
    } else {
        m->file_offset_64 = r.u64();
        m->file_offset = static_cast<uint32_t>(m->file_offset_64);
    }
    gen_free_hook(m->host_exec_name);
    m->host_exec_name = r.str();
    if (!r.ok) return false;
    // Ranges from before 1003 carry no code flag of their own, so every such range is marked as
    // code.
    if (rv < 1003) m->flags |= TRACE_MEM_RANGE_CODE;
    if (m->flags & TASK_INFO_RANGE_REDIRECT) {
        char* name = nullptr;
        uint64_t add = 0;
        // When the stream redirects the range, its name is replaced and the offset moves by the
        // returned amount. When it does not, both stay as read.
        if (r.stream()->redirectRange(m->host_exec_name, &name, &add)) {
            gen_free_hook(m->host_exec_name);
            m->host_exec_name = name;
            m->file_offset_64 += add;
            m->file_offset = static_cast<uint32_t>(m->file_offset_64);
        }
    }
    return true;
}

bool readSpace(Reader& r, uint16_t old_record_version, TraceAddressSpaceInfo* as)
{
    uint16_t rv = old_record_version;
    const uint32_t first = r.u32();
    if (!r.ok) return false;
    // The magic marks a record that carries its own version, and a version above the current one
    // fails. Without the magic, the record uses old_record_version, and the 4 bytes are read again
    // as the start of the AID.
    if (first == TASK_INFO_SPACE_MAGIC) {
        rv = r.u16();
        if (!r.ok || rv > TASK_INFO_SPACE_RECORD_VERSION) return r.ok = false;
    } else if (!r.seekBack(4)) {
        return false;
    }
    as->_aid_tcs_id = TCS_ID(r.u64(), TCS_ENTITY_ADDRESS_SPACE);
    as->hw_pid = r.u32();
    as->is_virtual = r.u8() != 0;
    const uint32_t ranges = r.u32();
    as->name = r.str();
    as->host_exec_name = r.str();
    int32_t n = 0;
    // A memory range takes at least 30 bytes (u32 offsets, an empty name).
    if (!r.count(ranges, 30, &n)) return false;
    if (n > 0) {
        as->mem_range_info = new TraceMemRange[static_cast<size_t>(n)];
        as->mem_range_capacity = n;
        for (int32_t i = 0; i < n; ++i) {
            if (!readMemRange(r, rv, &as->mem_range_info[i])) return false;
            // num_mem_ranges counts only ranges read completely, so a failure mid-list leaves the
            // count at the finished ones.
            as->num_mem_ranges = i + 1;
        }
    }
    // Each hidden range is two u64 values, 16 bytes.
    if (!r.count(r.u32(), 16, &n)) return false;
    if (n > 0) {
        as->hidden_ranges = new TraceHiddenRange[static_cast<size_t>(n)];
        as->num_hidden_ranges = n;
        for (int32_t i = 0; i < n; ++i) {
            as->hidden_ranges[i].start = r.u64();
            as->hidden_ranges[i].end = r.u64();
        }
    }
    // Event addresses exist from record version 1001: a u64 address and two u16 fields, 12 bytes
    // each.
    if (rv >= 1001) {
        if (!r.count(r.u32(), 12, &n)) return false;
        if (n > 0) {
            as->event_addrs = new TraceEventAddr[static_cast<size_t>(n)];
            as->num_event_addrs = n;
            for (int32_t i = 0; i < n; ++i) {
                as->event_addrs[i].address = r.u64();
                as->event_addrs[i].event.type = r.u16();
                as->event_addrs[i].event.subtype = r.u16();
            }
        }
    }
    // Relocation info exists from 1002. Each address is one u64 with its high half in the upper 32
    // bits, as writeTaskInfoFile packs it.
    if (rv >= 1002) {
        as->has_reloc_info = r.u8() != 0;
        gadr* addrs[] = {&as->reloc_info.text, &as->reloc_info.data, &as->reloc_info.bss,
                         &as->reloc_info.rodata, &as->reloc_info.extra};
        for (gadr* a : addrs) {
            const uint64_t v = r.u64();
            a->low = static_cast<uint32_t>(v);
            a->high = static_cast<uint32_t>(v >> 32);
        }
    } else {
        as->has_reloc_info = false;
    }
    // Flags exist from 1003; older records get 0.
    as->flags = rv >= 1003 ? static_cast<int32_t>(r.u32()) : 0;
    return r.ok;
}

// A read that fails leaves an empty object.
bool clearFailed(TraceAppInfo* info)
{
    info->clear();
    return false;
}

}  // namespace

// Always writes the current file, task and space versions. The header holds two u64 addresses, the
// map and task counts, the version word and the space count. Maps, tasks and spaces follow, then
// exceptions, the instrumentation flag, OSA commands, registers and the first kernel address. The
// Writer is heap-allocated, so its buffer does not sit on the stack.
bool TraceAppInfo::writeTaskInfoFile(TaskInfoWriteStream* stream) const
{
    if (!stream) return false;
    auto w = std::make_unique<Writer>(stream);
    w->u64(aid_write_address);
    w->u64(tid_write_address);
    w->u32(count32(num_map_items));
    w->u32(count32(num_tasks));
    // The flag tells the reader that this word is a version. In files without the flag, this word
    // is the address-space count.
    w->u32(TASK_INFO_VERSION_FLAG | TASK_INFO_FILE_VERSION);
    w->u32(count32(num_address_spaces));
    for (int32_t i = 0; i < num_map_items; ++i) {
        const TracePvMapItem& m = pv_map[i];
        w->u64(m._aid_tcs_id.getId());
        w->u32(m.region_size);
        w->u64(m.phys_start);
        w->u64(m.virt_start);
        w->u32(m.page_size);
        // A map item is 33 bytes: 8 + 4 + 8 + 8 + 4 + 1. This matches the reader's minimum for
        // version 4 and later.
        w->u8(m.is_reverse);
    }
    for (int32_t i = 0; i < num_tasks; ++i) {
        const TraceTaskInfo& t = task_info[i];
        // Each task record starts with its own version, so readTask can tell its forms apart.
        w->u16(TASK_INFO_TASK_RECORD_VERSION);
        w->u64(t._aid_tcs_id.getId());
        w->u64(t._tid_tcs_id.getId());
        w->u32(t.lifeCycle);
        w->u32(t.deadInLifeCycle);
        w->str(t.name);
    }
    for (int32_t i = 0; i < num_address_spaces; ++i) {
        const TraceAddressSpaceInfo& as = as_info[i];
        w->u32(TASK_INFO_SPACE_MAGIC);
        w->u16(TASK_INFO_SPACE_RECORD_VERSION);
        w->u64(as._aid_tcs_id.getId());
        w->u32(as.hw_pid);
        w->u8(as.is_virtual ? 1 : 0);
        // The range count comes before the two names, and the ranges come after them. The reader
        // uses the same order.
        w->u32(count32(as.num_mem_ranges));
        w->str(as.name);
        w->str(as.host_exec_name);
        for (int32_t j = 0; j < as.num_mem_ranges; ++j) {
            const TraceMemRange& m = as.mem_range_info[j];
            w->u64(m.addr);
            w->u64(m.size);
            w->u32(m.flags);
            w->u64(m.file_offset_64);
            w->str(m.host_exec_name);
        }
        w->u32(count32(as.num_hidden_ranges));
        for (int32_t j = 0; j < as.num_hidden_ranges; ++j) {
            w->u64(as.hidden_ranges[j].start);
            w->u64(as.hidden_ranges[j].end);
        }
        w->u32(count32(as.num_event_addrs));
        for (int32_t j = 0; j < as.num_event_addrs; ++j) {
            w->u64(as.event_addrs[j].address);
            w->u16(as.event_addrs[j].event.type);
            w->u16(as.event_addrs[j].event.subtype);
        }
        w->u8(as.has_reloc_info ? 1 : 0);
        const gadr* addrs[] = {&as.reloc_info.text, &as.reloc_info.data, &as.reloc_info.bss,
                               &as.reloc_info.rodata, &as.reloc_info.extra};
        for (const gadr* a : addrs) w->u64(static_cast<uint64_t>(a->high) << 32 | a->low);
        w->u32(static_cast<uint32_t>(as.flags));
    }
    w->u32(count32(num_exceptions));
    for (int32_t i = 0; i < num_exceptions; ++i) {
        w->u64(exceptions[i].address);
        w->u32(static_cast<uint32_t>(exceptions[i].event));
    }
    w->u8(trace_taskcontext_instrumentation ? 1 : 0);
    w->u32(count32(num_osa_commands));
    for (int32_t i = 0; i < num_osa_commands; ++i) {
        w->str(osa_commands[i].command);
        w->str(osa_commands[i].response);
    }
    w->u32(count32(num_registers));
    for (int32_t i = 0; i < num_registers; ++i) {
        w->u32(static_cast<uint32_t>(registers[i].regnum));
        w->u32(registers[i].value);
    }
    w->u64(first_kernel_address);
    // Writes the bytes still buffered. error covers every short write made during the whole call.
    w->flush();
    return !w->error;
}

bool TraceAppInfo::readTaskInfoFile(TaskInfoReadStream* stream, bool swap, uint16_t old_record_version)
{
    // Starts from an empty object. swap selects the byte order, and old_record_version is the
    // format assumed for space records without the magic.
    clear();
    if (!stream) return false;
    Reader r(stream, swap);
    aid_write_address = r.u64();
    tid_write_address = r.u64();
    const uint32_t maps = r.u32();
    const uint32_t tasks = r.u32();
    const uint32_t word = r.u32();
    uint32_t version = 0;
    uint32_t spaces = word;
    // For example, a word of TASK_INFO_VERSION_FLAG | 5 means version 5, with the space count in
    // the next u32. A word without the flag is version 0, and the word itself is the count.
    if (word & TASK_INFO_VERSION_FLAG) {
        version = word & ~TASK_INFO_VERSION_FLAG;
        spaces = r.u32();
    }
    if (!r.ok || version > TASK_INFO_FILE_VERSION) return false;

    int32_t n = 0;
    // Before version 4 the map AID is a u32, so an item is 29 bytes instead of 33.
    const uint64_t mapSize = version < 4 ? 29 : 33;
    if (!r.count(maps, mapSize, &n)) return clearFailed(this);
    if (n > 0) {
        pv_map = new TracePvMapItem[static_cast<size_t>(n)];
        num_map_items = n;
        for (int32_t i = 0; i < n; ++i) {
            TracePvMapItem& m = pv_map[i];
            m._aid_tcs_id = TCS_ID(version < 4 ? r.u32() : r.u64(), TCS_ENTITY_ADDRESS_SPACE);
            m.region_size = r.u32();
            m.phys_start = r.u64();
            m.virt_start = r.u64();
            m.page_size = r.u32();
            m.is_reverse = r.u8();
        }
    }
    // The minimum task record is 10 bytes before version 2 (two u32 values and a length) and 12
    // bytes from version 2.
    if (!r.count(tasks, version < 2 ? 10 : 12, &n)) return clearFailed(this);
    if (n > 0) {
        task_info = new TraceTaskInfo[static_cast<size_t>(n)];
        num_tasks = n;
        for (int32_t i = 0; i < n; ++i)
            if (!readTask(r, version, &task_info[i])) return clearFailed(this);
    }
    // An address-space record takes at least 25 bytes (the oldest form).
    if (!r.count(spaces, 25, &n)) return clearFailed(this);
    if (n > 0) {
        as_info = new TraceAddressSpaceInfo[static_cast<size_t>(n)];
        num_address_spaces = n;
        for (int32_t i = 0; i < n; ++i)
            if (!readSpace(r, old_record_version, &as_info[i])) return clearFailed(this);
    }
    // From version 1 the file has an exception list of 12-byte entries (u64 address, u32 event)
    // and the instrumentation flag.
    if (version >= 1) {
        if (!r.count(r.u32(), 12, &n)) return clearFailed(this);
        if (n > 0) {
            exceptions = new TraceExceptionInfo[static_cast<size_t>(n)];
            num_exceptions = n;
            for (int32_t i = 0; i < n; ++i) {
                exceptions[i].address = r.u64();
                exceptions[i].event = static_cast<int32_t>(r.u32());
            }
        }
        trace_taskcontext_instrumentation = r.u8() != 0;
    } else if (num_tasks > 0) {
        bool system = false;
        for (int32_t i = 0; i < num_tasks; ++i)
            if (task_info[i]._tid_tcs_id.getId() == TS_TID_KERNEL) system = true;
        if (!system) {
            TraceTaskInfo t;
            t.set(0, TS_TID_KERNEL, 0, "System", 0);
            appendTask(t);
        }
    }
    if (version >= 3) {
        // OSA commands exist from version 3. Each is at least two empty texts, 4 bytes.
        if (!r.count(r.u32(), 4, &n)) return clearFailed(this);
        if (n > 0) {
            osa_commands = new TraceOSACommand[static_cast<size_t>(n)];
            num_osa_commands = n;
            for (int32_t i = 0; i < n; ++i) {
                osa_commands[i].command = r.str();
                osa_commands[i].response = r.str();
            }
        }
    }
    if (version >= 5) {
        // Registers exist from version 5, 8 bytes each.
        if (!r.count(r.u32(), 8, &n)) return clearFailed(this);
        if (n > 0) {
            registers = new TraceRegisterValue[static_cast<size_t>(n)];
            num_registers = n;
            for (int32_t i = 0; i < n; ++i) {
                registers[i].regnum = static_cast<int32_t>(r.u32());
                registers[i].value = r.u32();
            }
        }
    }
    if (version >= 6) first_kernel_address = r.u64();
    // A short read in any of the trailing fields clears everything read so far.
    if (!r.ok) return clearFailed(this);
    return true;
}
