/*
 * Decodes formatter frames 16 bytes at a time. readFrames walks positions 0-14 of each frame,
 * resolves ID changes and the auxiliary bit of each even position, and hands each data byte to
 * take. take groups the bytes into runs and per-ID streams and counts padding and bytes with no
 * ID. The ID in force carries from frame to frame, while a delayed change lasts only within its
 * frame. readOutputFile loads a file and either runs readFrames on it or files all its bytes under
 * one ID.
 */
#include "capture/frame_reader.h"

#include "shared/gen_alloc.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_format.h"

namespace stm_test {

namespace {

// Marks that no ID is in force. It lies outside 0-127, so it can never equal a decoded ID.
constexpr int kNone = -1;

std::string at(size_t offset, const char* what)
{
    char buf[160];
    gen_snprintf(buf, sizeof buf, "offset %llu: %s", static_cast<unsigned long long>(offset), what);
    return buf;
}

// IDs 1-124 feed streams, ID 0 counts as padding that must be 0, and IDs from 0x7D up appear only
// in runs.
void take(FrameReadResult& r, int id, uint8_t b, size_t offset)
{
    if (id == kNone) {
        r.unownedBytes++;
        return;
    }
    const uint8_t u = static_cast<uint8_t>(id);
    // A new run starts whenever the ID differs from that of the last run, so two runs of one ID
    // with another between them stay apart.
    if (r.runs.empty() || r.runs.back().id != u) r.runs.push_back(FrameRun{u, {}});
    r.runs.back().bytes.push_back(b);
    if (u == 0) {
        r.paddingBytes++;
        if (b != 0) r.problems.push_back(at(offset, "padding byte is not 0"));
    } else if (u < 0x7D) {
        r.streams[u].push_back(b);
    }
}

}  // namespace

FrameReadResult readFrames(const uint8_t* data, size_t size)
{
    FrameReadResult r;
    int id = kNone;
    // Only whole frames are decoded; leftover bytes are reported after the loop.
    const size_t whole = size / 16;
    for (size_t f = 0; f < whole; f++) {
        const uint8_t* frame = data + 16 * f;
        const uint8_t aux = frame[15];
        // A delayed change waits here until its position is reached.
        int waiting = kNone;
        size_t waitingAt = 0;
        for (size_t pos = 0; pos < 15; pos++) {
            // A delayed change is applied at pos + 2, so the single byte at pos + 1 still goes to
            // the old ID.
            if (waiting != kNone && waitingAt == pos) {
                id = waiting;
                waiting = kNone;
            }
            const uint8_t b = frame[pos];
            // Bit pos/2 of the auxiliary byte belongs to even position pos; for example, position
            // 6 uses bit 3.
            const bool auxBit = (aux >> (pos / 2)) & 1;
            if (pos % 2 == 1) {
                take(r, id, b, 16 * f + pos);
                continue;
            }
            if ((b & 1) == 0) {
                // Example: 0x0A with its aux bit set becomes data byte 0x0B.
                take(r, id, static_cast<uint8_t>(b | (auxBit ? 1 : 0)), 16 * f + pos);
                continue;
            }
            const int next = b >> 1;
            if (next == 0x7D) r.triggers++;
            // If a change is still waiting, the comparison is against that change rather than the
            // ID in force.
            if (next == (waiting != kNone ? waiting : id)) r.redundantChanges++;
            if (!auxBit || pos == 14) {
                // At the last position no byte of the frame follows: a
                // change that asks to wait a byte holds from the next frame
                // on all the same. (The writer never puts one there.)
                if (auxBit)
                    r.problems.push_back(
                        at(16 * f + pos, "delayed ID change at the last position of a frame"));
                id = next;
                waiting = kNone;
            } else {
                // Example: a change at position 4 with aux bit 2 set leaves the byte at 5 on the
                // old ID and takes effect at 6.
                waiting = next;
                waitingAt = pos + 2;
            }
        }
        r.frames++;
    }
    if (size % 16 != 0) r.problems.push_back(at(16 * whole, "partial frame at the end"));
    return r;
}

FrameReadResult readOutputFile(const std::string& path, OutputForm form, uint8_t rawId)
{
    char* buf = nullptr;
    int32_t size = 0;
    // On failure the result holds only this problem, so valid() is false.
    if (gen_read_file(path.c_str(), &buf, &size) != 0) {
        FrameReadResult r;
        r.problems.push_back("cannot read " + path);
        return r;
    }
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(buf);
    FrameReadResult r;
    if (form == OutputForm::Frames) {
        r = readFrames(bytes, static_cast<size_t>(size));
    } else if (size > 0) {
        r.runs.push_back(FrameRun{rawId, std::vector<uint8_t>(bytes, bytes + size)});
        // Unlike the frame form, rawId is filed in streams whatever its value.
        r.streams[rawId] = r.runs.back().bytes;
    }
    gen_free_hook(buf);
    return r;
}

}  // namespace stm_test
