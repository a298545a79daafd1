// The entity text form: one line per entity, written for logs and read back
// from hand-written descriptions.
#include <cstdint>
#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"
#include "shared/genout.h"
#include "tcserv/tcs_entity.h"

namespace {

struct IdPrefix {
    const char* text;
    uint32_t type;
};
// In the order the reader tries them.
const IdPrefix kIdPrefixes[] = {
    {"Thr:", TCS_ENTITY_THREAD}, {"Adr:", TCS_ENTITY_ADDRESS_SPACE}, {"Rmt:", TCS_ENTITY_REMOTE},
    {"CPU:", TCS_ENTITY_CPU},    {"App:", TCS_ENTITY_APPLICATION},   {"Grp:", TCS_ENTITY_GROUP},
};

const char* idPrefix(uint32_t type)
{
    for (const IdPrefix& p : kIdPrefixes)
        if (p.type == type) return p.text;
    return nullptr;
}

// Words of the text that introduce its parts; item names may not begin with
// them, or a written entity would read back differently.
const char* const kMarkers[] = {"[full]", "[death]", "Parent_"};

// "Thr:0x2a", with "(0x3)" for a uniquifier; false (and a warning) for a
// type that has no prefix, leaving the text as it was.
bool appendId(UTString& out, const TCS_ID& id)
{
    const char* prefix = idPrefix(id.getType());
    if (!prefix) {
        gen_warning("Unknown group type %d\n", static_cast<int32_t>(id.getType()));
        return false;
    }
    out.appendf("%s0x%I64x", prefix, id.getId());
    if (id.getUniquifier() != 0) out.appendf("(0x%x)", static_cast<uint32_t>(id.getUniquifier()));
    return true;
}

void appendItems(UTString& out, const TCS_ENTITY& e)
{
    const auto& bools = e.boolItems();
    for (uint32_t i = 0; i < bools.count(); ++i)
        out.appendf("%s=%s, ", bools[i].name.c_str(), bools[i].value ? "true" : "false");
    const auto& u32s = e.uint32Items();
    for (uint32_t i = 0; i < u32s.count(); ++i)
        out.appendf("%s=u32:0x%x, ", u32s[i].name.c_str(), u32s[i].value);
    const auto& u64s = e.uint64Items();
    for (uint32_t i = 0; i < u64s.count(); ++i)
        out.appendf("%s=0x%I64x, ", u64s[i].name.c_str(), u64s[i].value);
    const auto& texts = e.stringItems();
    for (uint32_t i = 0; i < texts.count(); ++i) {
        char* quoted = gen_quote(texts[i].value.c_str());  // a null value reads as ""
        out.appendf("%s=%s, ", texts[i].name.c_str(), quoted);
        gen_free_hook(quoted);
    }
}

// ---- Reading ----------------------------------------------------------------

const char kMissingBrace[] = "Invalid TCS_ENTITY string, missing leading '{'.";
const char kIdNotReadable[] = "Invalid TCS_ENTITY string, TCS_ID not readable.";
const char kNumberNotRecognized[] = "Invalid TCS_ENTITY string, number not recognized.";
const char kUniquifierNotRecognized[] = "Invalid TCS_ENTITY string, uniquifier not recognized.";
const char kUniquifierNotTerminated[] = "Invalid TCS_ENTITY string, uniquifier termination not seen.";
const char kNoValueForName[] = "Invalid TCS_ENTITY string, no value for name.";
const char kNullValue[] = "Invalid TCS_ENTITY string, NULL value.";
const char kWrongString[] = "Invalid TCS_ENTITY string, wrong string format.";
const char kWrongU64[] = "Invalid TCS_ENTITY string, wrong u64 format.";
const char kWrongU32[] = "Invalid TCS_ENTITY string, wrong u32 format.";
const char kWrongBool[] = "Invalid TCS_ENTITY string, wrong bool type.";
const char kUnknownValueType[] = "Invalid TCS_ENTITY string, unknown value type.";

int hexDigit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A cursor over a NUL-terminated text. Nothing looks past the terminator:
// every step tests the character it moves over.
struct TextCursor {
    const char* p;

    void skipSpace()
    {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f') ++p;
    }

    bool startsWith(const char* word) const { return std::strncmp(p, word, std::strlen(word)) == 0; }

    bool take(const char* word)
    {
        if (!startsWith(word)) return false;
        p += std::strlen(word);
        return true;
    }

    // Hexadecimal digits, "0x" or "0X" allowed before them. False, leaving
    // the cursor, when there is no digit or the number exceeds max.
    bool readHex(uint64_t max, uint64_t* value)
    {
        const char* q = p;
        if (q[0] == '0' && (q[1] == 'x' || q[1] == 'X')) q += 2;
        uint64_t v = 0;
        const char* digits = q;
        for (int d; (d = hexDigit(*q)) >= 0; ++q) {
            const auto digit = static_cast<uint64_t>(d);
            if (v > (max - digit) / 16) return false;
            v = v * 16 + digit;
        }
        if (q == digits) return false;
        p = q;
        *value = v;
        return true;
    }

    // A prefixed identifier; null, or the error text.
    const char* readId(TCS_ID* id)
    {
        uint32_t type = TCS_ENTITY_INVALID;
        for (const IdPrefix& prefix : kIdPrefixes) {
            if (take(prefix.text)) {
                type = prefix.type;
                break;
            }
        }
        if (type == TCS_ENTITY_INVALID) return kIdNotReadable;
        uint64_t number = 0;
        if (!readHex(UINT64_MAX, &number)) return kNumberNotRecognized;
        uint64_t uniquifier = 0;
        if (*p == '(') {
            ++p;
            if (!readHex(UINT32_MAX, &uniquifier)) return kUniquifierNotRecognized;
            if (*p != ')') return kUniquifierNotTerminated;
            ++p;
        }
        *id = TCS_ID(number, type, static_cast<int32_t>(static_cast<uint32_t>(uniquifier)));
        return nullptr;
    }

    // One "name=value" item into the entity; null, or the error text. The
    // cursor is left on the character after the value.
    const char* readItem(TCS_ENTITY& entity)
    {
        const char* name = p;
        const char* equals = std::strchr(name, '=');
        if (!equals) return kNoValueForName;
        for (const char* marker : kMarkers)
            if (startsWith(marker)) return kNoValueForName;
        const auto nameLength = static_cast<uint64_t>(equals - name);
        if (nameLength > INT32_MAX) return kNoValueForName;
        const UTString itemName(name, static_cast<int32_t>(nameLength));
        const char* n = itemName.c_str();
        p = equals + 1;
        switch (*p) {
            case '\0':
                return kNullValue;
            case '"':
                return readString(entity, n);
            case '0': {
                uint64_t v = 0;
                if (!readHex(UINT64_MAX, &v)) return kWrongU64;
                entity.setUint64(n, v);
                return nullptr;
            }
            case 't':
            case 'f': {
                const bool value = *p == 't';
                if (!take(value ? "true" : "false")) return kWrongBool;
                entity.setBool(n, value);
                return nullptr;
            }
            case 'u': {
                uint64_t v = 0;
                if (!take("u32:") || !readHex(UINT32_MAX, &v)) return kWrongU32;
                entity.setUint32(n, static_cast<uint32_t>(v));
                return nullptr;
            }
            default:
                return kUnknownValueType;
        }
    }

    // A double-quoted text up to the first double quote no backslash
    // escapes, which a comma must follow; the escapes are decoded. The
    // cursor is left on the comma.
    const char* readString(TCS_ENTITY& entity, const char* name)
    {
        const char* open = p;
        const char* q = open + 1;
        while (*q && *q != '"') {
            if (*q == '\\' && *++q == '\0') break;
            ++q;
        }
        if (*q != '"' || q[1] != ',') return kWrongString;
        const auto quotedLength = static_cast<uint64_t>(q + 1 - open);
        if (quotedLength > INT32_MAX) return kWrongString;
        const UTString quoted(open, static_cast<int32_t>(quotedLength));
        char* value = gen_unquote(quoted.c_str());
        entity.setString(name, value);
        gen_free_hook(value);
        p = q + 1;
        return nullptr;
    }
};

bool refuse(const char* error)
{
    gen_error("%s", error);
    return false;
}

}  // namespace

UTString entitiesToText(const TCS_ENTITY_ARRAY& entities)
{
    UTString out("");
    for (uint32_t i = 0; i < entities.count(); ++i) {
        const TCS_ENTITY& e = entities[i];
        out.append("{");
        if (!appendId(out, e.getId())) continue;
        if (e.isDeath())
            out.append(" [death]");
        else if (!e.isPartial())
            out.append(" [full]");
        if (e.getParent() != TCS_ID_Invalid) {
            // A parent whose type has no prefix is left out (after the
            // warning), so that the rest of the line still reads back.
            UTString parent;
            if (appendId(parent, e.getParent())) {
                out.append(" Parent_");
                out.append(parent);
            }
        }
        out.append(" ");
        appendItems(out, e);
        out.append("}\n");
    }
    return out;
}

bool entitiesFromText(const char* text, TCS_ENTITY_ARRAY& entities)
{
    TextCursor in{text ? text : ""};
    for (;;) {
        in.skipSpace();
        if (*in.p == '\0') return true;
        if (*in.p != '{') return refuse(kMissingBrace);
        ++in.p;
        in.skipSpace();
        TCS_ID id;
        if (const char* error = in.readId(&id)) return refuse(error);
        in.skipSpace();
        bool full = false;
        bool death = false;
        if (in.take("[full]")) {
            full = true;
        } else if (in.take("[death]")) {
            full = true;
            death = true;
        }
        in.skipSpace();
        TCS_ID parent;
        if (in.take("Parent_")) {
            if (const char* error = in.readId(&parent)) return refuse(error);
        }
        TCS_ENTITY entity(id, parent, !full, death);
        for (;;) {
            in.skipSpace();
            if (*in.p == '}') {
                ++in.p;
                break;
            }
            if (const char* error = in.readItem(entity)) return refuse(error);
            if (*in.p != '\0') ++in.p;  // the comma after the value
        }
        entities.add(entity);
    }
}
