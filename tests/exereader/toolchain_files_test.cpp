// Files of real-world shape made by the system toolchain: objects from the
// C compiler (both classes when the compiler can make 32-bit code),
// big-endian objects made by the object copier, and an installed
// executable cross-checked against the system's ELF lister. A test whose
// tool is missing is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <sstream>

#include "elf_builder.h"
#include "exereader/elf_reader.h"
#include "support/test_support.h"

using namespace elftest;

namespace {

// Searches the directories of PATH in order and returns the first entry the process may execute.
// An empty entry means the current directory, and "/usr/bin:/bin" is used when PATH is unset. It
// returns an empty string when nothing is found, which the tests treat as a reason to skip.
std::string findTool(const char* name)
{
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        std::string full = (dir.empty() ? "." : dir) + "/" + name;
        if (access(full.c_str(), X_OK) == 0) return full;
    }
    return {};
}

// Counts as success only when the program exits normally with code 0. A signal or a nonzero code
// both give false.
bool run(const std::string& tool, const std::vector<std::string>& args)
{
    auto r = kvt_test::runProgram(tool, args);
    return r.exited && r.exitCode == 0;
}

// local_one is static but stored in kvt_keep, so it stays as a local symbol. kvt_external stays
// undefined, which gives .text a relocation against it.
const char* kSource =
    "extern int kvt_external(int);\n"
    "int kvt_probe_data = 5;\n"
    "int kvt_probe_function(int x) { return kvt_external(x) + kvt_probe_data; }\n"
    "static int local_one(void) { return 1; }\n"
    "int (*kvt_keep)(void) = local_one;\n";

// Owns one reader and destroys it when the scope ends. Copying is deleted so that no reader is
// destroyed twice.
struct ReaderPtr {
    elf_reader* r = nullptr;
    explicit ReaderPtr(elf_reader* reader) : r(reader) {}
    ~ReaderPtr() { elf_reader_destroy(r, 3); }
    ReaderPtr(const ReaderPtr&) = delete;
    ReaderPtr& operator=(const ReaderPtr&) = delete;
    elf_reader* operator->() const { return r; }
};

// A file that cannot be opened gives an empty set. The call returns a count and fills offsets into
// a single name buffer. Both arrays are released with gen_free_hook.
std::set<std::string> globalNames(const std::string& path)
{
    std::set<std::string> out;
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint64_t* offs = nullptr;
    char* names = nullptr;
    uint64_t size = 0;
    uint64_t n = elf_read_symbol_names(f, &offs, &names, &size, 0, nullptr);
    for (uint64_t i = 0; i < n; ++i) out.insert(names + offs[i]);
    gen_free_hook(offs);
    gen_free_hook(names);
    fclose(f);
    return out;
}

// Whether one of the relocations refers to the named symbol.
template <class Rel>
bool refersTo(const Rel* rr, uint64_t n, const elf_symbol_tables* t, const std::string& name)
{
    for (uint64_t i = 0; i < n; ++i) {
        // The records hold r_info in its 64-bit form for either class, so the symbol index is the
        // upper 32 bits. An index past symtab_count is skipped rather than read.
        uint64_t sym = rr[i].r_info >> 32;
        if (sym < t->symtab_count && t->symtab_strings + t->symtab[sym].st_name == name) return true;
    }
    return false;
}

}  // namespace

TEST(ToolchainFiles, CompilerObjectsOfBothClasses)
{
    std::string gcc = findTool("gcc");
    if (gcc.empty()) GTEST_SKIP() << "no C compiler";
    kvt_test::TempDirEnv env;
    std::string src = env.file("probe.c");
    kvt_test::writeFile(src, kSource);
    int tried = 0;
    for (int cls : {64, 32}) {
        std::string obj = env.file("probe" + std::to_string(cls) + ".o");
        // -m32 may fail when the compiler cannot make 32-bit code. That class is then skipped, and
        // tried only counts objects actually made.
        if (!run(gcc, {"-c", cls == 32 ? "-m32" : "-m64", "-O1", "-o", obj, src})) continue;
        ++tried;
        SCOPED_TRACE(cls);
        EXPECT_EQ(elf_file_class(nullptr, 0, obj.c_str()), cls);
        uint32_t code = 0;
        ReaderPtr r(elf_reader_open(obj.c_str(), &code));
        ASSERT_NE(r.r, nullptr);
        EXPECT_TRUE(r->relocatable);
        EXPECT_FALSE(r->big_endian);
        int32_t textIdx = -1;
        ASSERT_NE(elf_reader_find_section(r.r, &textIdx, ".text"), nullptr);

        // The global names: defined globals only.
        std::set<std::string> names = globalNames(obj);
        EXPECT_TRUE(names.count("kvt_probe_function"));
        EXPECT_TRUE(names.count("kvt_probe_data"));
        EXPECT_TRUE(names.count("kvt_keep"));
        EXPECT_FALSE(names.count("local_one"));
        EXPECT_FALSE(names.count("kvt_external"));

        // A relocation of .text refers to the undefined external.
        const elf_symbol_tables* t = r->symbols;
        ASSERT_GT(t->symtab_count, 0u);
        int32_t relIdx = -1;
        // The expected names follow the x86 ABIs: the 64-bit one uses RELA and the 32-bit one uses
        // REL.
        genelf_secheader* rel = elf_reader_find_section(r.r, &relIdx, cls == 64 ? ".rela.text" : ".rel.text");
        ASSERT_NE(rel, nullptr);
        bool seen = false;
        if (cls == 64) {
            // Elf64_Rela records are 24 bytes and Elf32_Rel records are 8, so a 48-byte section
            // holds 2 or 6 records.
            uint64_t n = rel->sh_size / 24;
            genelf_rela* rr = genelf_readXrela(r->stream, nullptr, n, rel->sh_offset, 64);
            ASSERT_NE(rr, nullptr);
            seen = refersTo(rr, n, t, "kvt_external");
            gen_free_hook(rr);
        } else {
            uint64_t n = rel->sh_size / 8;
            genelf_rel* rr = genelf_readXrel(r->stream, nullptr, n, rel->sh_offset, 32);
            ASSERT_NE(rr, nullptr);
            seen = refersTo(rr, n, t, "kvt_external");
            gen_free_hook(rr);
        }
        EXPECT_TRUE(seen);
    }
    if (tried == 0) GTEST_SKIP() << "the compiler made no object";
}

TEST(ToolchainFiles, BigEndianObjectsFromTheObjectCopier)
{
    std::string objcopy = findTool("objcopy");
    if (objcopy.empty()) GTEST_SKIP() << "no object copier";
    kvt_test::TempDirEnv env;
    std::string blob = env.file("blob.bin");
    kvt_test::writeFile(blob, "seed bytes of the probe");
    for (const char* target : {"elf32-big", "elf64-big"}) {
        SCOPED_TRACE(target);
        std::string obj = env.file(std::string(target) + ".o");
        // The object copier wraps the raw file into a .data section of an object. The class is
        // then taken from whether the target name contains "32".
        if (!run(objcopy, {"-I", "binary", "-O", target, blob, obj})) continue;
        int cls = std::string(target).find("32") != std::string::npos ? 32 : 64;
        EXPECT_EQ(elf_file_class(nullptr, 0, obj.c_str()), cls);
        ReaderPtr r(elf_reader_open(obj.c_str(), nullptr));
        ASSERT_NE(r.r, nullptr);
        EXPECT_TRUE(r->big_endian);
        int32_t idx = -1;
        genelf_secheader* data = elf_reader_find_section(r.r, &idx, ".data");
        ASSERT_NE(data, nullptr);
        // "seed bytes of the probe" is 23 characters, so .data holds exactly the file's contents.
        ASSERT_EQ(data->sh_size, 23u);
        // Positions the reader at byte 0 of .data before the raw read.
        ASSERT_TRUE(r->seek_to_position(idx, 0));
        char buf[23] = {};
        EXPECT_EQ(elf_reader_read_bytes(r.r, sizeof buf, buf), 23);
        EXPECT_EQ(std::string(buf, sizeof buf), "seed bytes of the probe");
        // The size symbol is absolute: its wide index is the mapped SHN_ABS.
        const elf_symbol_tables* t = r->symbols;
        bool sizeSeen = false;
        for (uint32_t i = 0; i < t->symtab_count; ++i) {
            std::string name = t->symtab_strings + t->symtab[i].st_name;
            if (name.size() > 5 && name.substr(name.size() - 5) == "_size") {
                sizeSeen = true;
                // 0xFFF1 is SHN_ABS. The reader widens it to 0xFFFFFFF1 rather than treating it as
                // a plain index, and the size symbol's value is the 23-byte length.
                EXPECT_EQ(t->symtab[i].st_shndx, 0xFFFFFFF1u);
                EXPECT_EQ(t->symtab[i].st_value, 23u);
            }
        }
        EXPECT_TRUE(sizeSeen);
    }
}

TEST(ToolchainFiles, InstalledExecutableMatchesTheSystemLister)
{
    std::string readelf = findTool("readelf");
    std::string program = findTool("true");
    if (readelf.empty() || program.empty()) GTEST_SKIP() << "no lister or no program";
    auto listing = kvt_test::runProgram(readelf, {"-S", "-W", program});
    if (!listing.exited || listing.exitCode != 0) GTEST_SKIP() << "the lister failed";
    ReaderPtr r(elf_reader_open(program.c_str(), nullptr));
    ASSERT_NE(r.r, nullptr);
    // A position-independent program has e_type 3 (ET_DYN), so either kind is accepted.
    EXPECT_TRUE(elf_reader_is_executable(r.r) || r->header->e_type == 3);

    // Lines "  [Nr] Name Type Address Off Size ...".
    std::stringstream lines(listing.out);
    std::string line;
    uint32_t compared = 0;
    while (std::getline(lines, line)) {
        size_t open = line.find('[');
        size_t close = line.find(']');
        if (open == std::string::npos || close == std::string::npos || close < open) continue;
        std::string nr = line.substr(open + 1, close - open - 1);
        // Skips the "[Nr]" header line and any bracket text that is not a number. Leading spaces,
        // as in "[ 1]", are allowed.
        if (nr.find_first_not_of(" 0123456789") != std::string::npos ||
            nr.find_first_of("0123456789") == nr.npos)
            continue;
        uint32_t index = static_cast<uint32_t>(std::stoul(nr));
        std::stringstream fields(line.substr(close + 1));
        std::string name, type, addr, off, size;
        // Section 0 has an empty name, so its row has no name column and name stays empty. That
        // empty name is then compared with the reader's name for it.
        if (index == 0) {
            fields >> type >> addr >> off >> size;
        } else {
            fields >> name >> type >> addr >> off >> size;
        }
        ASSERT_LT(index, r->header->e_shnum);
        const genelf_secheader& s = r->section_headers[index];
        EXPECT_EQ(genelf_name_at(r->section_names, r->section_names_size, s.sh_name), name) << index;
        EXPECT_EQ(s.sh_addr, std::stoull(addr, nullptr, 16)) << index;
        EXPECT_EQ(s.sh_offset, std::stoull(off, nullptr, 16)) << index;
        EXPECT_EQ(s.sh_size, std::stoull(size, nullptr, 16)) << index;
        ++compared;
    }
    // Every section row is compared once, so the count must equal the number of sections.
    EXPECT_EQ(compared, r->header->e_shnum);

    // Every allocated section with contents is found by its own address.
    for (uint32_t i = 1; i < r->header->e_shnum; ++i) {
        const genelf_secheader& s = r->section_headers[i];
        if (!(s.sh_flags & GENELF_SHF_ALLOC) || s.sh_size == 0) continue;
        elf_position p;
        ASSERT_TRUE(elf_reader_locate_address(r.r, &p, s.sh_addr, -1)) << i;
        // Addresses are compared rather than indices, so any section starting at that address
        // counts as found.
        EXPECT_EQ(r->section_headers[p.section].sh_addr, s.sh_addr);
        EXPECT_EQ(p.offset, 0u);
    }
}
