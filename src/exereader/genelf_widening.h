// The 32-bit and 64-bit forms of the ELF records field by field: one table
// per record pair names every field once, and widening (32 to 64 bits),
// the range check and narrowing (64 to 32 bits) all go through that table.
#pragma once

#include <cstddef>
#include <tuple>
#include <utility>

#include "exereader/genelf.h"

namespace genelf_detail {

// One field: its member in the 32-bit record and in the 64-bit one.
template <class Narrow, class Wide, class N, class W>
struct ElfField {
    static_assert(sizeof(W) >= sizeof(N), "the 64-bit form of a field is at least as wide");
    N Narrow::*narrow;
    W Wide::*wide;
};

template <class Narrow, class Wide, class... Fields>
class ElfWidening {
public:
    constexpr explicit ElfWidening(Fields... fields) : fields_(fields...) {}

    // Every field of the 32-bit record into the 64-bit one (signed fields
    // sign-extended).
    void widen(Wide& out, const Narrow& in) const
    {
        std::apply([&](const auto&... f) { ((out.*(f.wide) = in.*(f.narrow)), ...); }, fields_);
    }
    void widen(Wide* out, const Narrow* in, uint64_t count) const
    {
        for (uint64_t i = 0; i < count; ++i) widen(out[i], in[i]);
    }
    // Whether every value of the 64-bit record fits its 32-bit field.
    bool fits(const Wide& in) const
    {
        return std::apply(
            [&](const auto&... f) {
                return (std::in_range<std::remove_cvref_t<decltype(std::declval<Narrow&>().*(f.narrow))>>(
                            in.*(f.wide)) &&
                        ...);
            },
            fields_);
    }
    // Every field of the 64-bit record into the 32-bit one, cut to its
    // width (see fits).
    void narrow(Narrow& out, const Wide& in) const
    {
        std::apply(
            [&](const auto&... f) {
                ((out.*(f.narrow) =
                      static_cast<std::remove_cvref_t<decltype(out.*(f.narrow))>>(in.*(f.wide))),
                 ...);
            },
            fields_);
    }

private:
    std::tuple<Fields...> fields_;
};

// The table of a record pair: widening<Narrow, Wide>(field(&Narrow::a, &Wide::a), ...).
template <class Narrow, class Wide, class N, class W>
constexpr ElfField<Narrow, Wide, N, W> field(N Narrow::*narrow, W Wide::*wide)
{
    return {narrow, wide};
}
template <class Narrow, class Wide, class... Fields>
constexpr ElfWidening<Narrow, Wide, Fields...> widening(Fields... fields)
{
    return ElfWidening<Narrow, Wide, Fields...>(fields...);
}

#define GENELF_FIELD(narrow_type, wide_type, name) field(&narrow_type::name, &wide_type::name)

// The header (e_ident is copied as bytes besides the table).
inline constexpr auto kHeaderFields = widening<elf32_header, elf64_header>(
    GENELF_FIELD(elf32_header, elf64_header, e_type), GENELF_FIELD(elf32_header, elf64_header, e_machine),
    GENELF_FIELD(elf32_header, elf64_header, e_version), GENELF_FIELD(elf32_header, elf64_header, e_entry),
    GENELF_FIELD(elf32_header, elf64_header, e_phoff), GENELF_FIELD(elf32_header, elf64_header, e_shoff),
    GENELF_FIELD(elf32_header, elf64_header, e_flags), GENELF_FIELD(elf32_header, elf64_header, e_ehsize),
    GENELF_FIELD(elf32_header, elf64_header, e_phentsize), GENELF_FIELD(elf32_header, elf64_header, e_phnum),
    GENELF_FIELD(elf32_header, elf64_header, e_shentsize), GENELF_FIELD(elf32_header, elf64_header, e_shnum),
    GENELF_FIELD(elf32_header, elf64_header, e_shstrndx));

inline constexpr auto kSecheaderFields =
    widening<elf32_secheader, elf64_secheader>(GENELF_FIELD(elf32_secheader, elf64_secheader, sh_name),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_type),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_flags),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_addr),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_offset),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_size),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_link),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_info),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_addralign),
                                               GENELF_FIELD(elf32_secheader, elf64_secheader, sh_entsize));

inline constexpr auto kProgheaderFields =
    widening<elf32_progheader, elf64_progheader>(GENELF_FIELD(elf32_progheader, elf64_progheader, p_type),
                                                 GENELF_FIELD(elf32_progheader, elf64_progheader, p_flags),
                                                 GENELF_FIELD(elf32_progheader, elf64_progheader, p_offset),
                                                 GENELF_FIELD(elf32_progheader, elf64_progheader, p_vaddr),
                                                 GENELF_FIELD(elf32_progheader, elf64_progheader, p_paddr),
                                                 GENELF_FIELD(elf32_progheader, elf64_progheader, p_filesz),
                                                 GENELF_FIELD(elf32_progheader, elf64_progheader, p_memsz),
                                                 GENELF_FIELD(elf32_progheader, elf64_progheader, p_align));

inline constexpr auto kSymbolFields = widening<elf32_symbol, elf64_symbol>(
    GENELF_FIELD(elf32_symbol, elf64_symbol, st_name), GENELF_FIELD(elf32_symbol, elf64_symbol, st_info),
    GENELF_FIELD(elf32_symbol, elf64_symbol, st_other), GENELF_FIELD(elf32_symbol, elf64_symbol, st_shndx),
    GENELF_FIELD(elf32_symbol, elf64_symbol, st_value), GENELF_FIELD(elf32_symbol, elf64_symbol, st_size));

inline constexpr auto kDynFields = widening<elf32_dyn, elf64_dyn>(GENELF_FIELD(elf32_dyn, elf64_dyn, d_tag),
                                                                  GENELF_FIELD(elf32_dyn, elf64_dyn, d_val));

inline constexpr auto kRecord5Fields =
    widening<elf32_record5, elf64_record5>(GENELF_FIELD(elf32_record5, elf64_record5, r5_word0),
                                           GENELF_FIELD(elf32_record5, elf64_record5, r5_addr1),
                                           GENELF_FIELD(elf32_record5, elf64_record5, r5_addr2),
                                           GENELF_FIELD(elf32_record5, elf64_record5, r5_addr3),
                                           GENELF_FIELD(elf32_record5, elf64_record5, r5_word4));

#undef GENELF_FIELD

}  // namespace genelf_detail
