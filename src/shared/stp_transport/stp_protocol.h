// Support for protocol endpoints defined once and used on both sides.
//
// A protocol is a service (group) name, the role of each side, a version
// stamp and two interface tables of STPMessageDesc rows sorted by message
// name (a row's id is its position). A row's format lists its fields, each
// "name:type " with the types
//   %u1% %u2% %u4% %u8%   unsigned integers (u1 also booleans)
//   %str% %fn%            string, file name (sent as its full path)
//   %num%                 number of a text body
//   {members}             record: a struct field holding its members
//   {}                    opaque record: a struct of plain words
//   %dar%(n, %u4%)        counted number array, n the count member
//   *(n)[%str%]           array of strings: u4 field 22 with the length,
//   *(n)[{members}]       then one field 23 per element
//   [%str%]               list of strings of a text body
// and a request with a reply continues with "| " and the reply fields.
//
// Binary bodies tag each field with its position in the field dictionary:
// every field name of both tables, sorted by byte value. Readers look the
// peer's id up in the tag map that negotiation fills.
//
// Records are described once as a visit function over a visitor (see the
// four visitors below): the same description encodes, decodes, prints the
// transcript form and writes the format text, which tests compare with the
// interface table. The decoder never allocates more elements than the bytes
// of the body can hold, and a count member is never left above the number
// of elements actually decoded.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "shared/gen_alloc.h"
#include "shared/gen_host.h"
#include "shared/gen_strbuf.h"
#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_message_desc.h"

// The header flags of a sent packet: the declared flags with "deliverable at
// any time" (0x10) moved to the header's 0x20.
constexpr uint32_t stpPacketFlags(uint32_t declared)
{
    return (declared & ~uint32_t{0x10}) | ((declared & 0x10) ? uint32_t{0x20} : 0);
}

// Calls fn(name, length) for every field name of a format, in order (record
// members included; the reply part too).
template <class Fn>
void stpForEachSpecName(const char* format, Fn&& fn)
{
    if (!format) return;
    const char* p = format;
    while (*p) {
        const char* start = p;
        while ((*p >= 'A' && *p <= 'Z') || (*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_')
            ++p;
        if (p > start && *p == ':') fn(start, static_cast<size_t>(p - start));
        if (p == start) ++p;
    }
}

// The field dictionary of a binary protocol: every field name of both
// tables once, sorted by byte value; a name's id is its position.
class STPFieldDictionary {
public:
    STPFieldDictionary(const STPMessageDesc* tableA, int32_t countA, const STPMessageDesc* tableB,
                       int32_t countB);
    ~STPFieldDictionary();
    STPFieldDictionary(const STPFieldDictionary&) = delete;
    STPFieldDictionary& operator=(const STPFieldDictionary&) = delete;

    int32_t size() const { return count_; }
    // The sorted names (static for the life of the dictionary).
    const char* const* names() const { return names_; }
    const char* name(int32_t id) const { return id >= 0 && id < count_ ? names_[id] : nullptr; }
    // The id of the name, -1 when the dictionary lacks it.
    int32_t indexOf(const char* name) const;
    // A new tag map (gen_alloc_hook) mapping every name to itself: the map
    // of a peer that has the same dictionary.
    int32_t* newIdentityTagMap() const;

private:
    char* storage_ = nullptr;
    const char** names_ = nullptr;
    int32_t count_ = 0;
};

// The number of elements a record array may have when its count comes from
// the body: every element field takes at least a tag and a length word, so
// no more can be present than the bytes left in the scope allow.
inline uint32_t stpElementsThatFit(const STPMessage& msg, uint32_t announced)
{
    const int64_t left = static_cast<int64_t>(msg.scopeEnd) - msg.readOffset();
    const uint64_t fit = left > 0 ? static_cast<uint64_t>(left) / 8 : 0;
    return announced < fit ? announced : static_cast<uint32_t>(fit);
}

// ---------------------------------------------------------------------------
// Visitors. A visit function calls, for each member in definition order:
//   u1 (bool or raw byte), u2, u4 (unsigned, signed, or a bool sent as 0/1),
//   u8, str, fn, record(name, members), opaque(name, write, read, print),
//   strArray, recordArray, numArray.
// Array operations take the count member's value: encoding writes that many
// elements; decoding reads the count member before the array (the visit
// function does that) and lowers it to the number of elements decoded. A
// record array's elements are read up to the first one missing (its
// literal length only bounds the allocation).

namespace stp_detail {
template <class C>
uint32_t countValue(const C& count)
{
    if constexpr (std::is_signed_v<C>)
        return count > 0 ? static_cast<uint32_t>(count) : 0;
    else
        return static_cast<uint32_t>(count);
}
}  // namespace stp_detail

// Writes fields into a binary body with the sender's own dictionary ids.
class STPFieldEncoder {
public:
    static constexpr bool kDecoding = false;
    STPFieldEncoder(STPMessage& msg, const STPFieldDictionary& dict) : msg_(msg), dict_(dict) {}

    void u1(const char* name, const bool& v) { msg_.binPutU1(id(name), v ? 1 : 0); }
    void u1(const char* name, const uint8_t& v) { msg_.binPutU1(id(name), v); }
    void u2(const char* name, const uint16_t& v) { msg_.binPutU2(id(name), v); }
    void u4(const char* name, const uint32_t& v) { msg_.binPutU4(id(name), v); }
    void u4(const char* name, const int32_t& v) { msg_.binPutU4(id(name), static_cast<uint32_t>(v)); }
    void u4(const char* name, const bool& v) { msg_.binPutU4(id(name), v ? 1 : 0); }
    void u8(const char* name, const uint64_t& v) { msg_.binPutU8(id(name), v); }
    void str(const char* name, char* const& v) { msg_.binPutStr(id(name), v); }
    // A file name goes out as its full path; null stays null.
    void fn(const char* name, char* const& v)
    {
        char* full = v ? gen_fullpath(v) : nullptr;
        msg_.binPutStr(id(name), full);
        gen_free_hook(full);
    }
    template <class F>
    void record(const char* name, F&& members)
    {
        const int32_t at = msg_.binBeginStruct(id(name));
        members();
        msg_.binEndStruct(at);
    }
    template <class W, class R, class P>
    void opaque(const char* name, W&& write, R&&, P&&)
    {
        const int32_t at = msg_.binBeginStruct(id(name));
        write(static_cast<ByteBuffer&>(msg_));
        msg_.binEndStruct(at);
    }
    template <class C>
    void strArray(const char*, const char*, C& count, char** const& data)
    {
        const uint32_t n = data ? stp_detail::countValue(count) : 0;
        msg_.binPutU4(STP_ARRAY_COUNT_ID, n);
        for (uint32_t i = 0; i < n; ++i) msg_.binPutStr(STP_ARRAY_ELEMENT_ID, data[i]);
    }
    template <class C, class T, class Alloc, class Elem>
    void recordArray(const char*, const char*, C& count, T* const& data, Alloc&&, Elem&& elem)
    {
        const uint32_t n = data ? stp_detail::countValue(count) : 0;
        msg_.binPutU4(STP_ARRAY_COUNT_ID, n);
        for (uint32_t i = 0; i < n; ++i) {
            const int32_t at = msg_.binBeginStruct(STP_ARRAY_ELEMENT_ID);
            elem(data[i]);
            msg_.binEndStruct(at);
        }
    }
    template <class C, class T>
    void numArray(const char* name, const char*, const char*, C& count, T* const& data)
    {
        const uint32_t n = data ? stp_detail::countValue(count) : 0;
        msg_.binPutCountedArray(id(name), data, static_cast<int32_t>(n), static_cast<int32_t>(sizeof(T)));
    }

    int32_t id(const char* name) const { return dict_.indexOf(name); }

private:
    STPMessage& msg_;
    const STPFieldDictionary& dict_;
};

// Reads fields of a received binary body through the tag map (the peer's id
// of each own dictionary id; -1 or no map: absent). Absent fields read as
// zero, false, null or empty.
class STPFieldDecoder {
public:
    static constexpr bool kDecoding = true;
    STPFieldDecoder(STPMessage& msg, const STPFieldDictionary& dict, const int32_t* tagMap)
        : msg_(msg), dict_(dict), tagMap_(tagMap)
    {
    }

    void u1(const char* name, bool& v) { v = msg_.binGetU1(peer(name)) != 0; }
    void u1(const char* name, uint8_t& v) { v = msg_.binGetU1(peer(name)); }
    void u2(const char* name, uint16_t& v) { v = msg_.binGetU2(peer(name)); }
    void u4(const char* name, uint32_t& v) { v = msg_.binGetU4(peer(name)); }
    void u4(const char* name, int32_t& v) { v = static_cast<int32_t>(msg_.binGetU4(peer(name))); }
    void u4(const char* name, bool& v) { v = msg_.binGetU4(peer(name)) != 0; }
    void u8(const char* name, uint64_t& v) { v = msg_.binGetU8(peer(name)); }
    void str(const char* name, char*& v)
    {
        char* s = msg_.binGetStr(peer(name));
        gen_free_hook(v);
        v = s;
    }
    void fn(const char* name, char*& v) { str(name, v); }
    template <class F>
    void record(const char* name, F&& members)
    {
        STPScope saved;
        (void)msg_.binEnterScope(&saved, peer(name));
        members();
        msg_.binLeaveScope(&saved);
    }
    // The plain words of an opaque struct are read within the struct only:
    // a short struct reads zeros, an absent one reads as an empty buffer.
    template <class W, class R, class P>
    void opaque(const char* name, W&&, R&& read, P&&)
    {
        STPScope saved;
        (void)msg_.binEnterScope(&saved, peer(name));
        if (msg_.scopeEnd > msg_.cursor) {
            read(static_cast<ByteBuffer&>(msg_));
        } else {
            ByteBuffer empty;
            read(empty);
        }
        msg_.binLeaveScope(&saved);
    }
    template <class C>
    void strArray(const char*, const char*, C& count, char**& data)
    {
        const uint32_t n = stpElementsThatFit(msg_, msg_.binGetU4(STP_ARRAY_COUNT_ID));
        data = n ? static_cast<char**>(gen_alloc_hook(n, sizeof(char*))) : nullptr;
        if (!data) {
            count = 0;
            return;
        }
        uint32_t got = 0;
        for (uint32_t i = 0; i < n; ++i) data[i] = nullptr;
        while (got < n && msg_.findTag(STP_ARRAY_ELEMENT_ID)) data[got++] = msg_.getString();
        const uint32_t keep = keepCount(count, got);
        for (uint32_t i = keep; i < got; ++i) gen_free_and_null(&data[i]);
    }
    // alloc(n) returns an array of n constructed elements (or null).
    template <class C, class T, class Alloc, class Elem>
    void recordArray(const char*, const char*, C& count, T*& data, Alloc&& alloc, Elem&& elem)
    {
        const uint32_t n = stpElementsThatFit(msg_, msg_.binGetU4(STP_ARRAY_COUNT_ID));
        data = n ? alloc(n) : nullptr;
        if (!data) {
            count = 0;
            return;
        }
        uint32_t got = 0;
        while (got < n) {
            STPScope saved;
            (void)msg_.binEnterScope(&saved, STP_ARRAY_ELEMENT_ID);
            const bool present = msg_.scopeEnd > msg_.cursor;
            if (present) elem(data[got++]);
            msg_.binLeaveScope(&saved);
            if (!present) break;
        }
        (void)keepCount(count, got);
    }
    // The array comes from gen_alloc_hook (free it with gen_free_hook).
    template <class C, class T>
    void numArray(const char* name, const char*, const char*, C& count, T*& data)
    {
        uint32_t n = 0;
        gen_free_hook(data);
        data = static_cast<T*>(msg_.binGetArray(peer(name), &n, static_cast<int32_t>(sizeof(T))));
        (void)keepCount(count, data ? n : 0);
    }

    int32_t peer(const char* name) const
    {
        const int32_t own = dict_.indexOf(name);
        return own >= 0 && tagMap_ ? tagMap_[own] : -1;
    }

private:
    // Lowers the count member to the elements decoded (a negative count
    // becomes 0) and returns it.
    template <class C>
    static uint32_t keepCount(C& count, uint32_t decoded)
    {
        const uint32_t sent = stp_detail::countValue(count);
        const uint32_t keep = sent < decoded ? sent : decoded;
        count = static_cast<C>(keep);
        return keep;
    }

    STPMessage& msg_;
    const STPFieldDictionary& dict_;
    const int32_t* tagMap_;
};

// Appends the transcript form of fields to a log: "name:value" separated by
// ", " at the top and by one blank inside records; numbers "0x" and
// lower-case hexadecimal digits, strings between double quotes (null as
// two of them), records "{...}", arrays each element followed by ", ".
class STPFieldPrinter {
public:
    static constexpr bool kDecoding = false;
    explicit STPFieldPrinter(STPLog& log) : log_(log) {}

    void u1(const char* name, const bool& v) { number(name, v ? 1 : 0); }
    void u1(const char* name, const uint8_t& v) { number(name, v); }
    void u2(const char* name, const uint16_t& v) { number(name, v); }
    void u4(const char* name, const uint32_t& v) { number(name, v); }
    void u4(const char* name, const int32_t& v) { number(name, static_cast<uint32_t>(v)); }
    void u4(const char* name, const bool& v) { number(name, v ? 1 : 0); }
    void u8(const char* name, const uint64_t& v)
    {
        field(name);
        log_.appendHex64(v, false);
    }
    void str(const char* name, char* const& v)
    {
        field(name);
        quoted(v);
    }
    void fn(const char* name, char* const& v) { str(name, v); }
    template <class F>
    void record(const char* name, F&& members)
    {
        field(name);
        nested(members);
    }
    // Text-body forms: %num% and a [%str%] list.
    template <class V>
    void num(const char* name, const V& v)
    {
        number(name, static_cast<uint32_t>(v));
    }
    template <class Get, class Add>
    void strList(const char* name, uint32_t n, Get&& get, Add&&)
    {
        field(name);
        log_.append("[ ");
        for (uint32_t i = 0; i < n; ++i) {
            quoted(get(i));
            log_.append(" ");
        }
        log_.append(" ]");
    }
    template <class W, class R, class P>
    void opaque(const char* name, W&&, R&&, P&& print)
    {
        field(name);
        StringBuffer text;
        print(text);
        log_.append(text.text());
    }
    template <class C>
    void strArray(const char* name, const char*, C& count, char** const& data)
    {
        field(name);
        const uint32_t n = data ? stp_detail::countValue(count) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            quoted(data[i]);
            log_.append(", ");
        }
    }
    template <class C, class T, class Alloc, class Elem>
    void recordArray(const char* name, const char*, C& count, T* const& data, Alloc&&, Elem&& elem)
    {
        field(name);
        const uint32_t n = data ? stp_detail::countValue(count) : 0;
        for (uint32_t i = 0; i < n; ++i) {
            nested([&] { elem(data[i]); });
            log_.append(", ");
        }
    }
    template <class C, class T>
    void numArray(const char* name, const char*, const char*, C& count, T* const& data)
    {
        field(name);
        const uint32_t n = data ? stp_detail::countValue(count) : 0;
        for (uint32_t i = 0; i < n; ++i) log_.appendHex64(static_cast<uint64_t>(data[i]), true);
    }

private:
    void field(const char* name)
    {
        if (!first_) log_.append(depth_ ? " " : ", ");
        first_ = false;
        log_.append(name);
        log_.append(":");
    }
    void number(const char* name, uint32_t v)
    {
        field(name);
        log_.appendHex32(v, false);
    }
    void quoted(const char* s)
    {
        log_.append("\"");
        if (s) log_.append(s);
        log_.append("\"");
    }
    template <class F>
    void nested(F&& members)
    {
        const bool wasFirst = first_;
        log_.append("{");
        ++depth_;
        first_ = true;
        members();
        --depth_;
        first_ = wasFirst;
        log_.append("}");
    }

    STPLog& log_;
    int32_t depth_ = 0;
    bool first_ = true;
};

// Writes the format text of fields ("name:type " each), for comparing a visit
// function with its interface table. Array elements are described through
// one default-constructed element.
class STPSpecWriter {
public:
    static constexpr bool kDecoding = false;
    std::string text;

    template <class V>
    void u1(const char* name, const V&)
    {
        entry(name, "%u1%");
    }
    void u2(const char* name, const uint16_t&) { entry(name, "%u2%"); }
    template <class V>
    void u4(const char* name, const V&)
    {
        entry(name, "%u4%");
    }
    void u8(const char* name, const uint64_t&) { entry(name, "%u8%"); }
    template <class V>
    void num(const char* name, const V&)
    {
        entry(name, "%num%");
    }
    template <class Get, class Add>
    void strList(const char* name, uint32_t, Get&&, Add&&)
    {
        entry(name, "[%str%]");
    }
    void str(const char* name, char* const&) { entry(name, "%str%"); }
    void fn(const char* name, char* const&) { entry(name, "%fn%"); }
    template <class F>
    void record(const char* name, F&& members)
    {
        text += name;
        text += ":{";
        members();
        text += "} ";
    }
    template <class W, class R, class P>
    void opaque(const char* name, W&&, R&&, P&&)
    {
        entry(name, "{}");
    }
    template <class C>
    void strArray(const char* name, const char* countName, C&, char** const&)
    {
        text += name;
        text += ":*(";
        text += countName;
        text += ")[%str%] ";
    }
    template <class C, class T, class Alloc, class Elem>
    void recordArray(const char* name, const char* countName, C&, T* const&, Alloc&&, Elem&& elem)
    {
        text += name;
        text += ":*(";
        text += countName;
        text += ")[{";
        T one{};
        elem(one);
        text += "}] ";
    }
    template <class C, class T>
    void numArray(const char* name, const char* countName, const char* type, C&, T* const&)
    {
        text += name;
        text += ":%dar%(";
        text += countName;
        text += ", ";
        text += type;
        text += ") ";
    }
    // Separates the request fields from the reply fields.
    void reply() { text += "| "; }

private:
    void entry(const char* name, const char* type)
    {
        text += name;
        text += ":";
        text += type;
        text += " ";
    }
};

// ---------------------------------------------------------------------------
// Text bodies: every field travels under its name ("name:value "), records
// as named structs "name:{ ... } ", arrays as "name:(n)[ ... ] " with one
// struct per element, string lists as arrays of quoted strings. The message
// name comes first as a token (the endpoint writes it).

class STPAsciiEncoder {
public:
    static constexpr bool kDecoding = false;
    explicit STPAsciiEncoder(STPMessage& msg) : msg_(msg) {}

    template <class V>
    void num(const char* name, const V& v)
    {
        if constexpr (std::is_same_v<V, bool>)
            msg_.asciiPutU4(name, v ? 1 : 0);
        else
            msg_.asciiPutU4(name, static_cast<uint32_t>(v));
    }
    void str(const char* name, char* const& v) { msg_.asciiPutStr(name, v); }
    template <class F>
    void record(const char* name, F&& members)
    {
        msg_.asciiBeginNamedStruct(name);
        members();
        msg_.asciiEndStruct();
    }
    template <class C, class T, class Alloc, class Elem>
    void recordArray(const char* name, const char*, C& count, T* const& data, Alloc&&, Elem&& elem)
    {
        const uint32_t n = data ? stp_detail::countValue(count) : 0;
        msg_.asciiBeginArray(name, static_cast<int32_t>(n));
        for (uint32_t i = 0; i < n; ++i) {
            msg_.asciiBeginStruct();
            elem(data[i]);
            msg_.asciiEndStruct();
        }
        msg_.asciiEndArray();
    }
    template <class Get, class Add>
    void strList(const char* name, uint32_t n, Get&& get, Add&&)
    {
        msg_.asciiBeginArray(name, static_cast<int32_t>(n));
        for (uint32_t i = 0; i < n; ++i) msg_.asciiPutQuoted(get(i));
        msg_.asciiEndArray();
    }

private:
    STPMessage& msg_;
};

// Reads fields of a text body by name within the current scope; absent
// fields read as 0, null or empty. Array elements are read up to the first
// one missing, and the count member is lowered to them.
class STPAsciiDecoder {
public:
    static constexpr bool kDecoding = true;
    explicit STPAsciiDecoder(STPMessage& msg) : msg_(msg) {}

    template <class V>
    void num(const char* name, V& v)
    {
        const uint32_t n = msg_.asciiGetU4(name);
        if constexpr (std::is_same_v<V, bool>)
            v = n != 0;
        else
            v = static_cast<V>(n);
    }
    void str(const char* name, char*& v)
    {
        char* s = msg_.asciiGetStr(name);
        gen_free_hook(v);
        v = s;
    }
    template <class F>
    void record(const char* name, F&& members)
    {
        uint8_t* saved = nullptr;
        msg_.asciiBeginNamedStructRead(&saved, name);
        members();
        msg_.asciiEndStructRead(saved);
    }
    template <class C, class T, class Alloc, class Elem>
    void recordArray(const char* name, const char*, C& count, T*& data, Alloc&& alloc, Elem&& elem)
    {
        uint8_t* saved = nullptr;
        const uint32_t n = msg_.asciiBeginArrayRead(&saved, name);
        data = n ? alloc(n) : nullptr;
        uint32_t got = 0;
        while (data && got < n && next() == '{') {
            uint8_t* inner = nullptr;
            msg_.asciiBeginStructRead(&inner);
            elem(data[got++]);
            msg_.asciiEndStructRead(inner);
        }
        msg_.asciiEndArrayRead(saved);
        const uint32_t sent = stp_detail::countValue(count);
        count = static_cast<C>(sent < got ? sent : got);
    }
    // add(text) takes each element (a new string or null) in order.
    template <class Get, class Add>
    void strList(const char* name, uint32_t, Get&&, Add&& add)
    {
        uint8_t* saved = nullptr;
        const uint32_t n = msg_.asciiBeginArrayRead(&saved, name);
        for (uint32_t i = 0; i < n; ++i) {
            const uint8_t c = next();
            if (c != '"' && c != 'n') break;
            add(msg_.asciiParseString());
        }
        msg_.asciiEndArrayRead(saved);
    }

private:
    // The next character to read after blanks (0 at the end of the body).
    uint8_t next() const
    {
        const uint8_t* p = msg_.asciiSkipBlanks(msg_.read);
        return p >= msg_.base && p < msg_.write ? *p : 0;
    }

    STPMessage& msg_;
};
