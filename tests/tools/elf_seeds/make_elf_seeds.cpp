// Writes the generated seeds of the ELF reader's fuzz target into a
// directory: executables and relocatable files of both classes and byte
// orders, one without symbols, extended section numbering, a symbol that
// needs an extended section index, overlapping allocated sections,
// relocation sections (REL and RELA) and loadable program headers.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "elf_builder.h"
#include "elf_images.h"
#include "shared/gen_file.h"

using namespace elftest;

namespace {

std::vector<std::pair<std::string, std::string>> seeds()
{
    std::vector<std::pair<std::string, std::string>> out;
    out.emplace_back("elf32_be_exec", makeImage({32, true}).img);
    out.emplace_back("elf64_le_exec", makeImage({64, false}).img);
    out.emplace_back("elf32_le_m118", makeImage({32, false, 118}).img);
    out.emplace_back("elf64_be_rel", makeImage({64, true, 62, 1}).img);
    ImageOptions nosyms;
    nosyms.symbols = false;
    out.emplace_back("elf64_le_nosyms", makeImage(nosyms).img);

    Image ext = makeImage({64, true});  // extended section numbering
    ext.b.patch(ext.img, 60, 0, 2);
    ext.b.patch(ext.img, 62, 0xFFFF, 2);
    ext.b.patch(ext.img, ext.b.shoff + shSizeOff(64), 9, 8);
    ext.b.patch(ext.img, ext.b.shoff + shLinkOff(64), ext.b.shstrndx, 4);
    out.emplace_back("elf64_be_extnum", ext.img);

    Image xindex = makeImage({32, false});  // a symbol needing SYMTAB_SHNDX
    xindex.b.patch(xindex.img, xindex.b.sectionOffsets[5] + 16 + 14, 0xFFFF, 2);
    out.emplace_back("elf32_le_xindex", xindex.img);

    ElfBuilder ov(32, true);  // overlapping allocated sections
    for (const char* name : {".a", ".b", ".c"}) {
        Section s;
        s.name = name;
        s.flags = 3;
        s.addr = 0x400;
        s.data = std::string(12, 'o');
        ov.addSection(s);
    }
    out.emplace_back("elf32_be_overlap", ov.build());

    out.emplace_back("elf32_be_rel_relocs", makeSymImage(32, true, 1, false).img);
    out.emplace_back("elf64_le_rela_relocs", makeSymImage(64, false, 1, true).img);
    out.emplace_back("elf32_le_exec_relocs", makeSymImage(32, false, 2, true).img);

    out.emplace_back("elf32_be_phdrs", makeHImage(true).img);
    return out;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_elf_seeds <directory>\n");
        return 2;
    }
    const std::string dir = argv[1];
    const auto all = seeds();
    for (const auto& s : all) {
        const std::string path = dir + "/" + s.first;
        FILE* f = gen_safe_fopen(path.c_str(), "seed file", "wb");
        if (!f) return 1;
        const int64_t size = static_cast<int64_t>(s.second.size());
        const bool written = gen_safe_fwrite64(path.c_str(), s.second.data(), 1, size, f) == size;
        if (gen_safe_fclose(path.c_str(), "seed file", f) != 0 || !written) return 1;
    }
    printf("%zu seeds written into %s\n", all.size(), dir.c_str());
    return 0;
}
