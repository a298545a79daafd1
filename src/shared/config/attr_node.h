// Attribute trees: named nodes, each with an ordered list of typed, named
// attributes, and the typed accessors with their defaults and warnings.
//
// A node owns its name, its records, its children and its child index;
// destroying a node destroys its whole subtree. Texts handed to setters are
// copied; texts returned by getters belong to the tree unless documented as
// new (freed through gen_free_hook).
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>

#include "shared/libcxxutil/ut_string.h"

// Elements of list attributes.
struct AttrStrElem {
    AttrStrElem* next = nullptr;
    char* text = nullptr;
};
struct AttrInt32Elem {
    AttrInt32Elem* next = nullptr;
    int32_t value = 0;
};

enum AttrType : uint8_t {
    ATTR_STR = 0,
    ATTR_INT32 = 1,
    ATTR_STR_LIST = 2,
    ATTR_INT32_LIST = 3,
    ATTR_INT64 = 4,
};

// One attribute record.
struct AttrValue {
    uint8_t type = ATTR_STR;
    char* name = nullptr;
    union {
        char* str;
        int32_t i32;
        int64_t i64;
        AttrStrElem* strList;
        AttrInt32Elem* intList;
    } value = {nullptr};
    void* last = nullptr;  // lists: the tail element

    // "str", "int32", "str_list", "int32_list", "int64"; "" for other codes.
    static const char* typeName(int type);
};

class AttrNode;
// Child name to the child added last under that name; empty names are not
// entered.
using AttrChildIndex = std::map<UTString, AttrNode*>;

class AttrNode {
public:
    static constexpr uint8_t kFileRoot = 0x80;
    static constexpr uint8_t kOpenBlock = 0x40;
    static constexpr uint8_t kMissingReported = 0x20;
    static constexpr uint8_t kHidden = 0x04;

    explicit AttrNode(const char* name = nullptr);
    virtual ~AttrNode();
    AttrNode(const AttrNode&) = delete;
    AttrNode& operator=(const AttrNode&) = delete;

    const char* getName() const { return name_; }
    AttrNode* getParent() const { return parent_; }
    uint8_t flags() const { return flags_; }
    void setFlags(uint8_t f) { flags_ = f; }
    // New text: the dotted path from the root (see the source for the rules).
    char* fullName(bool with_file) const;
    // The files read into the root, when the root is a file; NULL otherwise.
    virtual const class UTStringList* rootFiles() const { return nullptr; }

    // ---- children ----
    AttrNode* findChild(const char* name) const;
    AttrNode* findChild2(const char* a, const char* b) const;
    AttrNode* findChild3(const char* a, const char* b, const char* c) const;
    AttrNode* addChild(const char* name);
    AttrNode* findOrAddChild(const char* name);
    AttrNode* removeChild(AttrNode* child, bool destroy);
    AttrNode* removeChildByName(const char* name, bool destroy);
    AttrNode* replaceChild(const char* name);
    int32_t countChildren(bool skip_hidden) const;
    AttrNode* firstChild(bool skip_hidden) const;
    AttrNode* nextSibling(bool skip_hidden) const;
    void sortChildren(const char* key1, const char* key2, bool ignore_case, bool fall_back);
    void sortChildrenByName();
    void moveChildrenToFront(const char* name);
    AttrNode* clone() const;
    AttrNode* copyChild(const AttrNode* source, bool deep, const char* new_name);
    void mergeAttrs(const AttrNode* source, bool replace);

    // ---- records ----
    AttrValue* newAttr(uint8_t type);
    AttrValue* findAttr(const char* name) const;
    bool hasAttr(const char* name) const { return findAttr(name) != nullptr; }
    AttrValue* requireAttr(const char* name, uint8_t type);
    [[nodiscard]] bool removeAttr(const char* name);
    uint32_t attrCount() const { return count_; }
    AttrValue* firstAttr() const { return count_ ? &attrs_[0] : nullptr; }
    AttrValue* nextAttr(const AttrValue* a) const;
    static uint8_t attrType(const AttrValue* a) { return a->type; }
    static const char* attrName(const AttrValue* a) { return a->name; }
    static const char* attrString(const AttrValue* a);
    static int32_t attrInt32(const AttrValue* a);
    static int64_t attrInt64(const AttrValue* a);
    static AttrInt32Elem* attrInt32List(const AttrValue* a);
    static bool attrBool(const AttrValue* a);
    // New NULL-ended array (free the array, and the texts when copied).
    static char** attrStringVector(bool copy, int32_t* count, const AttrValue* a);

    // ---- typed getters ----
    const char* getString(const char* name, const char* dflt);
    const char* getOptString(const char* name, const char* dflt) const;
    char* getStringQuoted(const char* name, const char* dflt);
    char* getStringEscaped(const char* name, const char* dflt);
    const char* getFilename(const char* name, const char* dflt);
    const char* getOptFilename(const char* name, const char* dflt) const;
    int32_t getInt32(const char* name, int32_t dflt);
    int32_t getOptInt32(const char* name, int32_t dflt) const;
    int32_t getInt32Lenient(const char* name, int32_t dflt);
    int32_t getOptInt32Lenient(const char* name, int32_t dflt) const;
    int64_t getInt64(const char* name, int64_t dflt, bool is_unsigned = false);
    int64_t getOptInt64(const char* name, int64_t dflt, bool is_unsigned = false) const;
    int64_t getInt64Lenient(const char* name, int64_t dflt);
    int64_t getOptInt64Lenient(const char* name, int64_t dflt) const;
    bool getBool(const char* name, bool dflt);
    bool getOptIntBool(const char* name, bool dflt) const;
    AttrStrElem* getStrList(const char* name);
    AttrStrElem* getOptStrList(const char* name) const;
    AttrInt32Elem* getInt32List(const char* name);
    AttrInt32Elem* getOptInt32List(const char* name) const;

    const char* getChildString(const char* child, const char* name, const char* dflt);
    const char* getChildOptString(const char* child, const char* name, const char* dflt) const;
    int32_t getChildInt32(const char* child, const char* name, int32_t dflt);
    int32_t getChildOptInt32(const char* child, const char* name, int32_t dflt) const;
    int64_t getChildInt64(const char* child, const char* name, int64_t dflt);
    int64_t getChildOptInt64(const char* child, const char* name, int64_t dflt) const;
    bool getChildOptIntBool(const char* child, const char* name, bool dflt) const;
    const char* getChild2String(const char* a, const char* b, const char* name, const char* dflt);
    int32_t getChild2Int32(const char* a, const char* b, const char* name, int32_t dflt);
    int64_t getChild2Int64(const char* a, const char* b, const char* name, int64_t dflt);

    // ---- setters: true when a record of the name existed before ----
    bool addString(const char* name, const char* value);
    bool addInt32(const char* name, int32_t value);
    bool addInt64(const char* name, int64_t value);
    bool setString(const char* name, const char* value);
    bool setInt32(const char* name, int32_t value);
    bool setInt64(const char* name, int64_t value);
    bool appendString(const char* name, const char* value);
    bool addStrList(const char* name, const char* value);
    bool addInt32List(const char* name, int32_t value);
    bool setStrList(const char* name, const char* value);
    bool setInt32List(const char* name, int32_t value);
    bool appendStrList(const char* name, const char* value);
    bool appendInt32List(const char* name, int32_t value);
    bool setStrListFrom(const char* name, const AttrStrElem* list);
    bool setInt32ListFrom(const char* name, const AttrInt32Elem* list);

    // Writes this node and its subtree: blocks with indentation (indent NULL
    // for a root without a header) or, with flat, dotted lines (indent is
    // then the path prefix). Calls the hooks' onWriteNode before each node.
    void writeTree(FILE* stream, const char* indent, bool flat,
                   const struct simple_reader_hooks* hooks) const;

    // Warns when a value looks like a drive path whose separator was lost.
    static void checkFilename(const char* name, const char* value);
    // New text: the name as is when it holds only letters, digits and '_',
    // else C-escaped between double quotes.
    static char* quoteName(const char* name);

protected:
    char* name_ = nullptr;
    AttrNode* parent_ = nullptr;
    AttrNode* next_ = nullptr;
    AttrNode* first_ = nullptr;
    AttrNode* lastChild_ = nullptr;
    uint8_t flags_ = 0;
    uint32_t count_ = 0;
    AttrValue* attrs_ = nullptr;
    AttrChildIndex index_;

private:
    void destroyChildren();
    void missing(const char* name, uint8_t type);
    AttrValue* lookupTyped(const char* name, uint8_t type, bool warn);
    const AttrValue* lookupQuiet(const char* name, uint8_t type) const;
    static void clearValue(AttrValue* a);
    AttrValue* slotFor(const char* name, bool* existed);
    void linkChild(AttrNode* child);
};
