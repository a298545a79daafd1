// Images of the executable reader's tests and of the fuzz seeds written
// from them (tests/tools/elf_seeds), built with the test ELF writer.
#pragma once

#include <cstdint>
#include <string>

#include "elf_builder.h"

namespace elftest {

struct ImageOptions {
    int cls = 64;
    bool big = false;
    uint16_t machine = 62;
    uint16_t type = 2;
    bool symbols = true;
};

// Sections: 1 .text (code at 0x1000, 0x40 bytes), 2 .bss (NOBITS at
// 0x3000), 3 .data (0x2000, 8 bytes), 4 .text again (not allocated),
// 5 .symtab, 6 .strtab, 7 .dynsym (with symbols).
struct Image {
    ElfBuilder b{64, false};
    std::string img;
};

Image makeImage(const ImageOptions& o);

struct SymImage {
    ElfBuilder b{32, true};
    std::string img;
};

// 1 .text (0x120 bytes at 0x1000), 2 .data (8 bytes at 0x2000), 3 .symtab,
// 4 .strtab, 5 .rel.text or .rela.text for .text. Symbols: 1 lo (.text
// 0x100, global), 2 hi (.text 0x110, global), 3 loc (.text 0x104, local),
// 4 d (.data 4, global), 5 w (.text 0, weak), 6 lo again (.data 0, global).
// Relocations at .text 0 (symbol 4, type 2), 4 (symbol 1, PC-relative type
// 3), 8 (symbol 99, type 3), 12 (symbol 4, type 5, addend 0x20 for RELA).
SymImage makeSymImage(int cls, bool big, uint16_t type, bool rela, bool symbols = true);

// ELF32: 1 .text (0x80 bytes 00..7f at 0x1000), 2 .data (at 0x2000), three
// program headers: .text loaded at 0x8001000, .data at 0x9002000, and one
// without file contents (ignored).
struct HImage {
    ElfBuilder b{32, true};
    std::string img;
};

HImage makeHImage(bool big, uint16_t type = 2);

// Offsets of sh_size and sh_link in a section header of the class.
uint64_t shSizeOff(int cls);
uint64_t shLinkOff(int cls);

}  // namespace elftest
