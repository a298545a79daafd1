// The 32-bit and 64-bit forms of the ELF records field by field: one table
// per record pair names every field once, and widening (32 to 64 bits),
// the range check and narrowing (64 to 32 bits) all go through that table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <tuple>
#include <utility>

#include "exereader/genelf.h"
#include "exereader/genelf_internal.h"

namespace genelf_detail {

// One field that is the same value in both records, only wider in the
// 64-bit one: its member in the 32-bit record and in the 64-bit one.
template <class Narrow, class Wide, class N, class W>
struct ElfField {
    static_assert(sizeof(W) >= sizeof(N), "the 64-bit form of a field is at least as wide");
    N Narrow::*narrow;
    W Wide::*wide;

    // Signed fields are sign-extended.
    void to_wide(Wide& out, const Narrow& in) const { out.*wide = in.*narrow; }
    bool fits(const Wide& in) const { return std::in_range<N>(in.*wide); }
    // Cut to the narrow width (see fits).
    void to_narrow(Narrow& out, const Wide& in) const { out.*narrow = static_cast<N>(in.*wide); }
};

// One field whose two forms are packed differently: Rule converts it both
// ways (static widen and narrow) and tells which wide values have a narrow
// form (static fits). A rule used only for widening may leave out the other
// two.
template <class Narrow, class Wide, class N, class W, class Rule>
struct ElfRuleField {
    N Narrow::*narrow;
    W Wide::*wide;

    void to_wide(Wide& out, const Narrow& in) const { out.*wide = Rule::widen(in.*narrow); }
    bool fits(const Wide& in) const { return Rule::fits(in.*wide); }
    void to_narrow(Narrow& out, const Wide& in) const { out.*narrow = Rule::narrow(in.*wide); }
};

template <class Narrow, class Wide, class... Fields>
class ElfWidening {
public:
    constexpr explicit ElfWidening(Fields... fields) : fields_(fields...) {}

    // Every field of the 32-bit record into the 64-bit one.
    void widen(Wide& out, const Narrow& in) const
    {
        std::apply([&](const auto&... f) { (f.to_wide(out, in), ...); }, fields_);
    }
    void widen(Wide* out, const Narrow* in, uint64_t count) const
    {
        for (uint64_t i = 0; i < count; ++i) widen(out[i], in[i]);
    }
    // Whether every value of the 64-bit record fits its 32-bit field.
    bool fits(const Wide& in) const
    {
        return std::apply([&](const auto&... f) { return (f.fits(in) && ...); }, fields_);
    }
    // Every field of the 64-bit record into the 32-bit one, cut to its
    // width (see fits).
    void narrow(Narrow& out, const Wide& in) const
    {
        std::apply([&](const auto&... f) { (f.to_narrow(out, in), ...); }, fields_);
    }
    // The records narrowed into out (allocated when null), or null after
    // genelf_overflow, with nothing allocated, when a value of any record
    // does not fit. No records and no out: null.
    Narrow* narrow_checked(Narrow* out, const Wide* in, uint64_t count) const
    {
        for (uint64_t i = 0; i < count; ++i) {
            if (!fits(in[i])) {
                genelf_overflow();
                return nullptr;
            }
        }
        if (!out) out = static_cast<Narrow*>(alloc_array(count, sizeof(Narrow)));
        for (uint64_t i = 0; i < count; ++i) narrow(out[i], in[i]);
        return out;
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
// A field converted by a rule: rule_field<Rule>(&Narrow::a, &Wide::a).
template <class Rule, class Narrow, class Wide, class N, class W>
constexpr ElfRuleField<Narrow, Wide, N, W, Rule> rule_field(N Narrow::*narrow, W Wide::*wide)
{
    return {narrow, wide};
}
template <class Narrow, class Wide, class... Fields>
constexpr ElfWidening<Narrow, Wide, Fields...> widening(Fields... fields)
{
    return ElfWidening<Narrow, Wide, Fields...>(fields...);
}

#define GENELF_FIELD(narrow_type, wide_type, name) field(&narrow_type::name, &wide_type::name)

// r_info of a relocation: symbol index and type. The 32-bit form is
// symbol << 8 | type, the 64-bit form symbol << 32 | type; a 64-bit value
// has a 32-bit form when its symbol fits 24 bits and its type 8 bits.
struct RelocationInfoRule {
    static constexpr uint64_t widen(uint32_t info) { return (uint64_t{info >> 8} << 32) | (info & 0xFFu); }
    static constexpr bool fits(uint64_t info)
    {
        return (info >> 32) <= 0xFFFFFFu && (info & UINT32_MAX) <= 0xFFu;
    }
    static constexpr uint32_t narrow(uint64_t info)
    {
        return static_cast<uint32_t>((info >> 32) << 8 | (info & 0xFFu));
    }
};

// The relocation index of the reader widens a 32-bit r_info with the symbol
// index taken as a signed 24-bit number: symbol 0xFFFFFF becomes -1 (no
// symbol) in the high half. Widening only.
struct RelocationInfoSignedRule {
    static constexpr uint64_t widen(uint32_t info)
    {
        auto symbol = static_cast<uint32_t>(static_cast<int32_t>(info) >> 8);
        return (uint64_t{symbol} << 32) | (info & 0xFFu);
    }
};

// st_shndx of a symbol against the 32-bit index of genelf_wide_symbol:
// ordinary indices as they are, the reserved 0xFF00..0xFFFF as
// 0xFFFFFF00..0xFFFFFFFF. Any other wide index has no 16-bit form of its
// own: it narrows to SHN_XINDEX and the index goes into the SYMTAB_SHNDX
// word, which the caller writes (and, reading, an SHN_XINDEX read is
// resolved by the caller from that word).
struct SectionIndexRule {
    static uint32_t widen(uint16_t shndx) { return genelf_shndx_to_wide(shndx); }
    static constexpr bool fits(uint32_t wide) { return wide < GENELF_SHN_LORESERVE || wide >= 0xFFFFFF00u; }
    static uint16_t narrow(uint32_t wide)
    {
        return static_cast<uint16_t>(fits(wide) ? genelf_shndx_from_wide(wide) : GENELF_SHN_XINDEX);
    }
};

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

// A symbol of either class and its form with the 32-bit section index.
template <class Sym>
inline constexpr auto kWideSymbolFields = widening<Sym, genelf_wide_symbol>(
    GENELF_FIELD(Sym, genelf_wide_symbol, st_name), GENELF_FIELD(Sym, genelf_wide_symbol, st_info),
    GENELF_FIELD(Sym, genelf_wide_symbol, st_other),
    rule_field<SectionIndexRule>(&Sym::st_shndx, &genelf_wide_symbol::st_shndx),
    GENELF_FIELD(Sym, genelf_wide_symbol, st_value), GENELF_FIELD(Sym, genelf_wide_symbol, st_size));

inline constexpr auto kRelFields =
    widening<elf32_rel, elf64_rel>(GENELF_FIELD(elf32_rel, elf64_rel, r_offset),
                                   rule_field<RelocationInfoRule>(&elf32_rel::r_info, &elf64_rel::r_info));

inline constexpr auto kRelaFields =
    widening<elf32_rela, elf64_rela>(GENELF_FIELD(elf32_rela, elf64_rela, r_offset),
                                     rule_field<RelocationInfoRule>(&elf32_rela::r_info, &elf64_rela::r_info),
                                     GENELF_FIELD(elf32_rela, elf64_rela, r_addend));

// The reader's relocation index: a 32-bit entry (a REL one with addend 0).
inline constexpr auto kIndexRelaFields = widening<elf32_rela, elf64_rela>(
    GENELF_FIELD(elf32_rela, elf64_rela, r_offset),
    rule_field<RelocationInfoSignedRule>(&elf32_rela::r_info, &elf64_rela::r_info),
    GENELF_FIELD(elf32_rela, elf64_rela, r_addend));

#undef GENELF_FIELD

}  // namespace genelf_detail
