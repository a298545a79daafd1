// A small ELF image writer for the tests, written from the published file
// layout: ELF32 or ELF64, either byte order, sections with contents or
// without (NOBITS), program headers, symbol and string tables. It lays out
// the header, the program headers, the section contents, the section-name
// table and the section-header table in that order, and records where each
// went so that tests can patch single fields afterwards.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "exereader/genelf.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"

namespace elftest {

struct Section {
    std::string name;
    uint32_t type = 1;  // PROGBITS
    uint64_t flags = 0;
    uint64_t addr = 0;
    std::string data;         // contents (ignored for NOBITS)
    uint64_t nobitsSize = 0;  // sh_size of a NOBITS section
    uint32_t link = 0;
    uint32_t info = 0;
    uint64_t entsize = 0;
    uint64_t align = 1;
};

struct ProgramHeader {
    uint32_t type = 1;
    uint32_t flags = 5;
    uint64_t offset = 0;
    uint64_t vaddr = 0;
    uint64_t filesz = 0;
    uint64_t memsz = 0;
    uint64_t align = 1;
};

// A string table under construction; starts with its empty name.
class StrTab {
public:
    uint32_t add(const std::string& s);
    const std::string& data() const { return data_; }

private:
    std::string data_ = std::string(1, '\0');
};

class ElfBuilder {
public:
    ElfBuilder(int cls, bool bigEndian);

    uint16_t type = 2;  // executable
    uint16_t machine = 62;
    uint64_t entry = 0;
    // Entry sizes written into the header; 0 means the record's own size.
    // A larger size pads every entry with 0xEE bytes.
    uint16_t shentsize = 0;
    uint16_t phentsize = 0;

    // Index of the new section (section 0 is the null section).
    uint32_t addSection(const Section& s);
    void addProgramHeader(const ProgramHeader& p) { phdrs_.push_back(p); }

    std::string build();

    // Where build() put things.
    uint64_t shoff = 0;
    uint64_t phoff = 0;
    uint32_t shstrndx = 0;
    std::vector<uint64_t> sectionOffsets;  // per section index
    uint64_t sectionHeaderOffset(uint32_t index) const;

    // Field encoders in the image's byte order.
    std::string u8(uint8_t v) const { return std::string(1, static_cast<char>(v)); }
    std::string u16(uint64_t v) const { return enc(v, 2); }
    std::string u32(uint64_t v) const { return enc(v, 4); }
    std::string u64(uint64_t v) const { return enc(v, 8); }
    std::string word(uint64_t v) const { return enc(v, cls_ == 32 ? 4 : 8); }
    // One symbol record of the image's class.
    std::string sym(uint32_t name, uint64_t value, uint64_t size, uint8_t info, uint8_t other,
                    uint16_t shndx) const;

    // Overwrites a field of a built image in the image's byte order.
    void patch(std::string& img, uint64_t off, uint64_t v, int width) const;

    int cls() const { return cls_; }
    bool bigEndian() const { return big_; }

private:
    std::string enc(uint64_t v, int width) const;

    int cls_;
    bool big_;
    std::vector<Section> sections_;
    std::vector<ProgramHeader> phdrs_;
};

// A file-backed stream over the bytes (removed when closed). Returns null
// on failure.
FILE* memStream(const std::string& bytes);

// Sets gen_exit_hook to a recorder that returns, for the life of the
// object, so that fatal paths can be observed in-process.
class ExitRecorder {
public:
    ExitRecorder();
    ~ExitRecorder();
    ExitRecorder(const ExitRecorder&) = delete;
    ExitRecorder& operator=(const ExitRecorder&) = delete;
    const std::vector<int32_t>& codes() const;
    void clear();

private:
    gen_exit_fn saved_ = nullptr;
};

// Registers an error flag with the ELF library for the life of the object.
class ErrorFlag {
public:
    ErrorFlag();
    ~ErrorFlag();
    ErrorFlag(const ErrorFlag&) = delete;
    ErrorFlag& operator=(const ErrorFlag&) = delete;
    int32_t value() const { return flag_; }
    void reset() { flag_ = 0; }

private:
    int32_t flag_ = 0;
    int32_t* saved_ = nullptr;
};

// Counts what goes through the allocation hooks for the life of the
// object: blocks handed out and freed, and the largest request.
class AllocCounter {
public:
    AllocCounter();
    ~AllocCounter();
    AllocCounter(const AllocCounter&) = delete;
    AllocCounter& operator=(const AllocCounter&) = delete;
    uint64_t allocations() const;
    uint64_t frees() const;
    uint64_t largest() const;

private:
    gen_alloc_fn savedAlloc_ = nullptr;
    gen_free_fn savedFree_ = nullptr;
    gen_realloc_fn savedRealloc_ = nullptr;
};

// Restores the process-wide byte order for the life of the object.
class ByteOrderGuard {
public:
    ByteOrderGuard() : saved_(genelf_byte_order()) {}
    ~ByteOrderGuard() { genelf_set_byte_order(saved_); }
    ByteOrderGuard(const ByteOrderGuard&) = delete;
    ByteOrderGuard& operator=(const ByteOrderGuard&) = delete;

private:
    uint32_t saved_;
};

}  // namespace elftest
