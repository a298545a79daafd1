#include "exereader/genelf_widening.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

using namespace genelf_detail;

TEST(GenelfWidening, EveryFieldOfARecordWidensAndNarrowsBack)
{
    elf32_secheader s;
    s.sh_name = 1;
    s.sh_type = 2;
    s.sh_flags = 3;
    s.sh_addr = 0xFFFFFFF4u;
    s.sh_offset = 5;
    s.sh_size = 6;
    s.sh_link = 7;
    s.sh_info = 8;
    s.sh_addralign = 9;
    s.sh_entsize = 10;
    elf64_secheader w;
    kSecheaderFields.widen(w, s);
    EXPECT_EQ(w.sh_addr, 0xFFFFFFF4u);
    EXPECT_EQ(w.sh_entsize, 10u);
    EXPECT_EQ(w.sh_link, 7u);
    ASSERT_TRUE(kSecheaderFields.fits(w));
    elf32_secheader back;
    kSecheaderFields.narrow(back, w);
    EXPECT_EQ(std::memcmp(&back, &s, sizeof s), 0);

    elf32_dyn d;
    d.d_tag = -2;  // signed fields keep their sign
    d.d_val = 0x80000000u;
    elf64_dyn wd;
    kDynFields.widen(wd, d);
    EXPECT_EQ(wd.d_tag, -2);
    EXPECT_EQ(wd.d_val, 0x80000000u);
}

TEST(GenelfWidening, AValueAbove32BitsInAnyWideFieldDoesNotFit)
{
    struct Case {
        const char* name;
        void (*set)(elf64_progheader&);
    };
    const Case cases[] = {
        {"offset", [](elf64_progheader& p) { p.p_offset = 1ULL << 32; }},
        {"vaddr", [](elf64_progheader& p) { p.p_vaddr = 1ULL << 32; }},
        {"paddr", [](elf64_progheader& p) { p.p_paddr = 1ULL << 32; }},
        {"filesz", [](elf64_progheader& p) { p.p_filesz = 1ULL << 32; }},
        {"memsz", [](elf64_progheader& p) { p.p_memsz = 1ULL << 32; }},
        {"align", [](elf64_progheader& p) { p.p_align = 1ULL << 32; }},
    };
    elf64_progheader top;
    top.p_offset = top.p_vaddr = top.p_paddr = top.p_filesz = top.p_memsz = top.p_align = UINT32_MAX;
    EXPECT_TRUE(kProgheaderFields.fits(top));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        elf64_progheader p;
        c.set(p);
        EXPECT_FALSE(kProgheaderFields.fits(p));
    }
    elf64_header h;
    h.e_entry = 1ULL << 32;
    EXPECT_FALSE(kHeaderFields.fits(h));
}
