// Attribute trees.
#include "shared/config/attr_node.h"

#include <cstring>
#include <string>
#include <vector>

#include "shared/gen_alloc.h"
#include "shared/gen_number.h"
#include "shared/gen_sort.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/libcxxutil/ut_list.h"

namespace {

// Frees the names, texts and record arrays held by nodes, through the same hook that the setters'
// copies are meant to be released with.
void hfree(void* p)
{
    gen_free_hook(p);
}

// Decides whether quoteName may leave a name bare: a name made only of these characters needs no
// quotes.
bool is_name_char(int c)
{
    return gen_isalnum(c) || c == '_';
}

}  // namespace

// Supplies the type word in the missing-attribute warning.
const char* AttrValue::typeName(int type)
{
    switch (type) {
        case ATTR_STR:
            return "str";
        case ATTR_INT32:
            return "int32";
        case ATTR_STR_LIST:
            return "str_list";
        case ATTR_INT32_LIST:
            return "int32_list";
        case ATTR_INT64:
            return "int64";
        default:
            return "";
    }
}

// A null name is stored as an empty copy, so name_ is never null and the name_[0] tests in
// linkChild and removeChild are always valid.
AttrNode::AttrNode(const char* name) : name_(gen_strdup(name ? name : "")) {}

// Order matters: the subtree goes first, then each record's value and name are released before the
// record array that holds them, and the node's own name last.
AttrNode::~AttrNode()
{
    destroyChildren();
    for (uint32_t i = 0; i < count_; ++i) {
        clearValue(&attrs_[i]);
        hfree(attrs_[i].name);
    }
    hfree(attrs_);
    hfree(name_);
}

void AttrNode::destroyChildren()
{
    // Iteratively, so that a deep tree cannot exhaust the stack: children of
    // a node being destroyed are first moved into this node's own list.
    index_.clear();
    // Each pass pops the head; if it has children they are spliced in ahead of the remaining
    // siblings, so the popped node is deleted childless. Example: children B(B1,B2),C: pop B, list
    // becomes B1,B2,C, delete B; then B1, B2 and C are each popped in turn.
    while (first_) {
        AttrNode* c = first_;
        first_ = c->next_;
        if (c->first_) {
            c->lastChild_->next_ = first_;
            first_ = c->first_;
            c->first_ = c->lastChild_ = nullptr;
            c->index_.clear();
        }
        c->next_ = nullptr;
        delete c;
    }
    // The list is now empty, so the tail pointer must not keep pointing at a deleted node.
    lastChild_ = nullptr;
}

char* AttrNode::fullName(bool with_file) const
{
    // The chain runs from this node up to the root, so chain.back() is the top of the tree.
    std::vector<const AttrNode*> chain;
    for (const AttrNode* n = this; n; n = n->parent_) chain.push_back(n);
    std::string out;
    const AttrNode* top = chain.back();
    // A file prefix is only added when the top node carries kFileRoot and exactly one file was
    // read into it; with several files the prefix would be ambiguous and is left out.
    if (with_file && (top->flags_ & kFileRoot)) {
        const UTStringList* files = top->rootFiles();
        if (files && files->count == 1) {
            out += files->head->value.c_str();
            out += ':';
        }
    }
    // Walks from the root down, skipping file-root nodes and putting a dot only after a node that
    // is not a file root. Example: a file root holding "a.cfg", child x, grandchild y gives
    // "a.cfg:x.y" with with_file, and "x.y" without it.
    for (size_t i = chain.size(); i-- > 0;) {
        const AttrNode* n = chain[i];
        if (n->flags_ & kFileRoot) continue;
        if (i + 1 < chain.size() && !(chain[i + 1]->flags_ & kFileRoot)) out += '.';
        out += n->name_;
    }
    // The caller owns the returned copy; missing() frees it with hfree.
    return gen_strndup(out.data(), static_cast<int64_t>(out.size()));
}

// ---- children ----------------------------------------------------------------------

AttrNode* AttrNode::findChild(const char* name) const
{
    // Empty and null names never match, because linkChild does not enter empty names in the index.
    if (!name || !*name) return nullptr;
    // The index maps each name to the child added last under it, so an earlier child of the same
    // name is reachable only by walking the sibling list.
    auto it = index_.find(UTString(name));
    return it == index_.end() ? nullptr : it->second;
}

// Stops at the first missing level and returns null; findChild3 builds on this in the same way.
AttrNode* AttrNode::findChild2(const char* a, const char* b) const
{
    AttrNode* n = findChild(a);
    return n ? n->findChild(b) : nullptr;
}

AttrNode* AttrNode::findChild3(const char* a, const char* b, const char* c) const
{
    AttrNode* n = findChild2(a, b);
    return n ? n->findChild(c) : nullptr;
}

// Appending through lastChild_ keeps the list in insertion order without a walk; the writer and
// the iterators rely on that order.
void AttrNode::linkChild(AttrNode* child)
{
    child->parent_ = this;
    child->next_ = nullptr;
    if (lastChild_)
        lastChild_->next_ = child;
    else
        first_ = child;
    lastChild_ = child;
    // Overwrites any earlier entry of the same name, so the newest child wins lookups.
    if (child->name_[0]) index_[UTString(child->name_)] = child;
}

// Never checks for duplicates; findOrAddChild is the call that keeps names unique.
AttrNode* AttrNode::addChild(const char* name)
{
    AttrNode* child = new AttrNode(name);
    linkChild(child);
    return child;
}

AttrNode* AttrNode::findOrAddChild(const char* name)
{
    AttrNode* c = findChild(name);
    return c ? c : addChild(name);
}

// Linear search of this node's own list: a child that belongs to another parent is found nowhere
// here.
AttrNode* AttrNode::removeChild(AttrNode* child, bool destroy)
{
    if (!child) return nullptr;
    AttrNode* prev = nullptr;
    AttrNode* n = first_;
    while (n && n != child) {
        prev = n;
        n = n->next_;
    }
    // A child not in this list is handed back untouched and is not deleted, even when destroy is
    // set.
    if (!n) return child;
    if (prev)
        prev->next_ = child->next_;
    else
        first_ = child->next_;
    // When the last child is removed, the tail moves back to its predecessor, which is null if the
    // list is now empty.
    if (lastChild_ == child) lastChild_ = prev;
    child->next_ = nullptr;
    child->parent_ = nullptr;
    if (child->name_[0]) {
        UTString key(child->name_);
        index_.erase(key);
        // Another child of the same name stays reachable: the last one added
        // (the last in the list) takes the entry again.
        AttrNode* again = nullptr;
        for (AttrNode* c = first_; c; c = c->next_)
            if (gen_streq(c->name_, child->name_)) again = c;
        if (again) index_[key] = again;
    }
    // Returns null after deleting, so the caller is not left holding the freed pointer.
    if (destroy) {
        delete child;
        return nullptr;
    }
    return child;
}

// Only the indexed child, which is the last one added under the name, is removed; earlier
// same-name children stay.
AttrNode* AttrNode::removeChildByName(const char* name, bool destroy)
{
    AttrNode* c = findChild(name);
    return c ? removeChild(c, destroy) : nullptr;
}

// Example: children a1, a2, both named "a". a2 is destroyed, a1 takes the index entry, then the
// new child a3 is appended and takes it back, so a1 survives next to a3.
AttrNode* AttrNode::replaceChild(const char* name)
{
    if (AttrNode* c = findChild(name)) (void)removeChild(c, true);
    return addChild(name);
}

// Hidden means the kHidden flag bit is set.
int32_t AttrNode::countChildren(bool skip_hidden) const
{
    int32_t n = 0;
    for (AttrNode* c = first_; c; c = c->next_)
        if (!skip_hidden || !(c->flags_ & kHidden)) ++n;
    return n;
}

// With skip_hidden the walk moves past hidden nodes, so the result is the first visible child or
// null.
AttrNode* AttrNode::firstChild(bool skip_hidden) const
{
    AttrNode* c = first_;
    while (c && skip_hidden && (c->flags_ & kHidden)) c = c->next_;
    return c;
}

// Follows this node's own next_ pointer; it is used together with firstChild to iterate siblings.
AttrNode* AttrNode::nextSibling(bool skip_hidden) const
{
    AttrNode* c = next_;
    while (c && skip_hidden && (c->flags_ & kHidden)) c = c->next_;
    return c;
}

namespace {

// Holds up to three sort keys; unused slots stay null.
struct SortEntry {
    AttrNode* node = nullptr;
    const char* key[3] = {nullptr, nullptr, nullptr};
};

// Keys are compared slot by slot; a null key sorts after any text, and two nulls tie and move on
// to the next slot. Example: keys ("b", name "x") come before (null, name "a").
int32_t compare_entries(void* ctx, const void* a, const void* b)
{
    bool ignore_case = *static_cast<bool*>(ctx);
    const SortEntry* x = static_cast<const SortEntry*>(a);
    const SortEntry* y = static_cast<const SortEntry*>(b);
    for (int i = 0; i < 3; ++i) {
        const char* p = x->key[i];
        const char* q = y->key[i];
        if (!p && !q) continue;
        if (!p) return 1;
        if (!q) return -1;
        int32_t r = ignore_case ? gen_strcasecmp(p, q) : gen_strcmp(p, q);
        if (r) return r;
    }
    return 0;
}

}  // namespace

// With two keys the sort key is key1's value, then key2's value, then the name; with key1 alone it
// is key1's value, then the name; with none it is the name. Key values come from string attributes
// only, so a missing or non-string attribute gives a null key.
void AttrNode::sortChildren(const char* key1, const char* key2, bool ignore_case, bool fall_back)
{
    // Zero or one child needs no work, and this return also guarantees that entries is not empty
    // for front() and back() below.
    if (!first_ || !first_->next_) return;
    std::vector<SortEntry> entries;
    for (AttrNode* c = first_; c; c = c->next_) {
        SortEntry e;
        e.node = c;
        if (key1 && key2) {
            e.key[0] = c->getOptString(key1, nullptr);
            e.key[1] = c->getOptString(key2, nullptr);
            e.key[2] = c->name_;
        } else if (key1) {
            e.key[0] = c->getOptString(key1, nullptr);
            e.key[1] = c->name_;
        } else {
            e.key[0] = c->name_;
        }
        // fall_back moves the second key up when the first is missing. With one key a child that
        // lacks key1 sorts by its name among the others instead of sinking to the end.
        if (fall_back && !e.key[0]) e.key[0] = e.key[1];
        entries.push_back(e);
    }
    // The key pointers stay valid during the sort because nothing in the children changes.
    gen_qsort_ctx(&ignore_case, entries.data(), entries.size(), sizeof(SortEntry), compare_entries, nullptr);
    // Only the sibling links are rewritten; names are unchanged, so the index needs no update.
    first_ = entries.front().node;
    for (size_t i = 0; i + 1 < entries.size(); ++i) entries[i].node->next_ = entries[i + 1].node;
    lastChild_ = entries.back().node;
    lastChild_->next_ = nullptr;
}

void AttrNode::sortChildrenByName()
{
    sortChildren(nullptr, nullptr, false, false);
}

// Each match found after the head is unlinked and pushed to the front, so the matches end up in
// reverse order. Example: x,a1,y,a2 becomes a2,a1,x,y.
void AttrNode::moveChildrenToFront(const char* name)
{
    AttrNode* c = first_;
    AttrNode* prev = nullptr;
    while (c) {
        AttrNode* next = c->next_;
        // The head is never moved, because it has no predecessor to unlink it from.
        if (prev && gen_streq(c->name_, name)) {
            prev->next_ = next;
            if (lastChild_ == c) lastChild_ = prev;
            c->next_ = first_;
            first_ = c;
        } else {
            prev = c;
        }
        c = next;
    }
}

// The copy has no parent and no siblings, and it keeps every flag except kOpenBlock.
AttrNode* AttrNode::clone() const
{
    AttrNode* n = new AttrNode(name_);
    n->flags_ = flags_ & static_cast<uint8_t>(~kOpenBlock);
    n->mergeAttrs(this, true);
    // Children are copied through copyChild, which creates nodes with zero flags, so the
    // children's flags are not carried over.
    for (AttrNode* c = first_; c; c = c->next_) n->copyChild(c, true, nullptr);
    return n;
}

// Appends the copy under this node. Without deep only the records are copied; with deep the
// recursion follows the source tree's depth.
AttrNode* AttrNode::copyChild(const AttrNode* source, bool deep, const char* new_name)
{
    AttrNode* n = addChild(new_name ? new_name : source->name_);
    n->mergeAttrs(source, true);
    if (deep)
        for (AttrNode* c = source->first_; c; c = c->next_) n->copyChild(c, true, nullptr);
    return n;
}

// Because the setters reuse the first record of a name, duplicate source records collapse into
// one. With replace the later value wins; without replace the first one written is kept, since the
// second then finds it and is skipped.
void AttrNode::mergeAttrs(const AttrNode* source, bool replace)
{
    for (uint32_t i = 0; i < source->count_; ++i) {
        const AttrValue* a = &source->attrs_[i];
        if (!replace && findAttr(a->name)) continue;
        switch (a->type) {
            case ATTR_STR:
                (void)setString(a->name, a->value.str);
                break;
            case ATTR_INT32:
                (void)setInt32(a->name, a->value.i32);
                break;
            case ATTR_INT64:
                (void)setInt64(a->name, a->value.i64);
                break;
            case ATTR_STR_LIST:
                (void)setStrListFrom(a->name, a->value.strList);
                break;
            case ATTR_INT32_LIST:
                (void)setInt32ListFrom(a->name, a->value.intList);
                break;
            default:
                break;
        }
    }
}

// ---- records ---------------------------------------------------------------------------

AttrValue* AttrNode::newAttr(uint8_t type)
{
    // The array grows by one record per call and may move, so any AttrValue pointer taken before a
    // new record is added must not be used afterwards.
    attrs_ = static_cast<AttrValue*>(gen_realloc_array(attrs_, count_ + 1ull, sizeof(AttrValue)));
    AttrValue* a = &attrs_[count_++];
    *a = AttrValue();
    a->type = type;
    return a;
}

// Linear search that returns the first record of the name; duplicates made by the add* setters are
// never seen here.
AttrValue* AttrNode::findAttr(const char* name) const
{
    if (!name || !*name) return nullptr;
    for (uint32_t i = 0; i < count_; ++i)
        if (gen_streq(attrs_[i].name, name)) return &attrs_[i];
    return nullptr;
}

// Sets kMissingReported on this node and names it by its full path, file prefix included.
void AttrNode::missing(const char* name, uint8_t type)
{
    flags_ |= kMissingReported;
    char* full = fullName(true);
    gen_warning("\"%s\": is missing required %s attribute \"%s\"", full ? full : "",
                AttrValue::typeName(type), name ? name : "");
    hfree(full);
}

// A request for int64 also accepts an int32 record. A record of the wrong type gets the same
// warning as an absent one.
AttrValue* AttrNode::requireAttr(const char* name, uint8_t type)
{
    AttrValue* a = findAttr(name);
    if (a && (a->type == type || (type == ATTR_INT64 && a->type == ATTR_INT32))) return a;
    missing(name, type);
    return nullptr;
}

// Only the first record of the name is removed; later records slide down one slot, and the array
// is freed once it is empty.
bool AttrNode::removeAttr(const char* name)
{
    AttrValue* a = findAttr(name);
    if (!a) return false;
    clearValue(a);
    hfree(a->name);
    uint32_t i = static_cast<uint32_t>(a - attrs_);
    // For the last record the byte count is zero, so nothing is moved.
    memmove(&attrs_[i], &attrs_[i + 1], (count_ - i - 1) * sizeof(AttrValue));
    if (--count_ == 0) gen_free_and_null(&attrs_);
    return true;
}

// a must point into this node's own array, because the index is taken from pointer arithmetic on
// attrs_.
AttrValue* AttrNode::nextAttr(const AttrValue* a) const
{
    if (!a) return nullptr;
    uint32_t i = static_cast<uint32_t>(a - attrs_) + 1;
    return i < count_ ? &attrs_[i] : nullptr;
}

const char* AttrNode::attrString(const AttrValue* a)
{
    return a && a->type == ATTR_STR ? a->value.str : nullptr;
}

// -1 is returned both for a wrong type and for a stored -1; the two cannot be told apart here.
int32_t AttrNode::attrInt32(const AttrValue* a)
{
    return a && a->type == ATTR_INT32 ? a->value.i32 : -1;
}

// An int32 record is sign-extended.
int64_t AttrNode::attrInt64(const AttrValue* a)
{
    if (a && a->type == ATTR_INT64) return a->value.i64;
    if (a && a->type == ATTR_INT32) return a->value.i32;
    return -1;
}

AttrInt32Elem* AttrNode::attrInt32List(const AttrValue* a)
{
    return a && a->type == ATTR_INT32_LIST ? a->value.intList : nullptr;
}

// An int32 counts as true when it is nonzero. Text counts as true when, after leading spaces, it
// reads yes, on, 1 or true; trailing spaces are not trimmed.
bool AttrNode::attrBool(const AttrValue* a)
{
    if (!a) return false;
    if (a->type == ATTR_INT32) return a->value.i32 != 0;
    if (a->type != ATTR_STR || !a->value.str) return false;
    const char* p = a->value.str;
    while (gen_isspace(static_cast<unsigned char>(*p))) ++p;
    return gen_strequal(p, "yes") || gen_strequal(p, "on") || gen_strequal(p, "1") || gen_strequal(p, "true");
}

// A single string gives a one-entry array. Without copy the entries point into the record and die
// with it. Any other type, or an empty list, returns null with *count set to 0.
char** AttrNode::attrStringVector(bool copy, int32_t* count, const AttrValue* a)
{
    if (count) *count = 0;
    std::vector<const char*> texts;
    if (a && a->type == ATTR_STR)
        texts.push_back(a->value.str);
    else if (a && a->type == ATTR_STR_LIST)
        for (AttrStrElem* e = a->value.strList; e; e = e->next) texts.push_back(e->text);
    if (texts.empty()) return nullptr;
    char** out = static_cast<char**>(gen_alloc_hook(texts.size() + 1, sizeof(char*)));
    for (size_t i = 0; i < texts.size(); ++i)
        out[i] = copy ? gen_strdup(texts[i]) : const_cast<char*>(texts[i]);
    if (count) *count = static_cast<int32_t>(texts.size());
    return out;
}

// ---- getters -----------------------------------------------------------------------------

AttrValue* AttrNode::lookupTyped(const char* name, uint8_t type, bool warn)
{
    // warn chooses between the reporting lookup and the silent one; the type rule is the same in
    // both.
    if (warn) return requireAttr(name, type);
    return const_cast<AttrValue*>(lookupQuiet(name, type));
}

const AttrValue* AttrNode::lookupQuiet(const char* name, uint8_t type) const
{
    const AttrValue* a = findAttr(name);
    if (a && (a->type == type || (type == ATTR_INT64 && a->type == ATTR_INT32))) return a;
    return nullptr;
}

// Returns dflt as given, unchanged, when the record is absent or has the wrong type, after a
// warning.
const char* AttrNode::getString(const char* name, const char* dflt)
{
    AttrValue* a = lookupTyped(name, ATTR_STR, true);
    return a ? a->value.str : dflt;
}

const char* AttrNode::getOptString(const char* name, const char* dflt) const
{
    const AttrValue* a = lookupQuiet(name, ATTR_STR);
    return a ? a->value.str : dflt;
}

// Works on whatever getString returns, the default included, and the result is new text.
char* AttrNode::getStringQuoted(const char* name, const char* dflt)
{
    return gen_quote(getString(name, dflt));
}

char* AttrNode::getStringEscaped(const char* name, const char* dflt)
{
    return gen_escape(getString(name, dflt));
}

// Example: "C:dir" warns, while "C:/dir", "C:\dir" and "dir" do not. value[2] is read only after
// value[1] was found to be ':', so a short text is never read past its end.
void AttrNode::checkFilename(const char* name, const char* value)
{
    if (!value) return;
    unsigned char c = static_cast<unsigned char>(value[0]);
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter && value[1] == ':' && value[2] != '/' && value[2] != '\\')
        gen_warning("filename attribute \"%s\" appears to not have been backslashed \"%s\"", name ? name : "",
                    value);
}

const char* AttrNode::getFilename(const char* name, const char* dflt)
{
    const char* v = getString(name, dflt);
    checkFilename(name, v);
    return v;
}

const char* AttrNode::getOptFilename(const char* name, const char* dflt) const
{
    const char* v = getOptString(name, dflt);
    checkFilename(name, v);
    return v;
}

// Strict: an int64 or a string record counts as the wrong type and triggers the warning.
int32_t AttrNode::getInt32(const char* name, int32_t dflt)
{
    AttrValue* a = lookupTyped(name, ATTR_INT32, true);
    return a ? a->value.i32 : dflt;
}

int32_t AttrNode::getOptInt32(const char* name, int32_t dflt) const
{
    const AttrValue* a = lookupQuiet(name, ATTR_INT32);
    return a ? a->value.i32 : dflt;
}

namespace {

// An unsigned 32-bit whole number of base 0 filling the whole text, as the
// 32-bit conversion reads it (saturating); the default for all ones.
int32_t lenient32(const char* text, int32_t dflt)
{
    if (!text) return dflt;
    char* end = nullptr;
    uint32_t v = gen_strtoul(text, &end, 0);
    // Examples: "0x10" gives 16, while "12abc", "" and "4294967295" each give dflt.
    if (v == 0xFFFFFFFFu || !end || *end || end == text) return dflt;
    return static_cast<int32_t>(v);
}

// The 64-bit twin of lenient32; an all-ones result gives dflt.
int64_t lenient64(const char* text, int64_t dflt)
{
    if (!text) return dflt;
    char* end = nullptr;
    uint64_t v = gen_strtoull_impl(text, &end, 0);
    if (v == UINT64_MAX || !end || *end || end == text) return dflt;
    return static_cast<int64_t>(v);
}

}  // namespace

// An int32 record is used directly and a string is parsed. A string that fails to parse gives dflt
// silently; only an absent record or another type warns.
int32_t AttrNode::getInt32Lenient(const char* name, int32_t dflt)
{
    const AttrValue* a = findAttr(name);
    if (a && a->type == ATTR_INT32) return a->value.i32;
    if (a && a->type == ATTR_STR) return lenient32(a->value.str, dflt);
    missing(name, ATTR_INT32);
    return dflt;
}

int32_t AttrNode::getOptInt32Lenient(const char* name, int32_t dflt) const
{
    const AttrValue* a = findAttr(name);
    if (a && a->type == ATTR_INT32) return a->value.i32;
    if (a && a->type == ATTR_STR) return lenient32(a->value.str, dflt);
    return dflt;
}

namespace {

// The unsigned form zero-extends an int32. Example: a stored -1 gives 4294967295 unsigned and -1
// signed.
int64_t widen(const AttrValue* a, int64_t dflt, bool is_unsigned)
{
    if (!a) return dflt;
    if (a->type == ATTR_INT64) return a->value.i64;
    if (a->type == ATTR_INT32)
        return is_unsigned ? static_cast<int64_t>(static_cast<uint32_t>(a->value.i32)) : a->value.i32;
    return dflt;
}

}  // namespace

int64_t AttrNode::getInt64(const char* name, int64_t dflt, bool is_unsigned)
{
    return widen(lookupTyped(name, ATTR_INT64, true), dflt, is_unsigned);
}

int64_t AttrNode::getOptInt64(const char* name, int64_t dflt, bool is_unsigned) const
{
    return widen(lookupQuiet(name, ATTR_INT64), dflt, is_unsigned);
}

// Unlike getInt64, an int32 record here is always sign-extended.
int64_t AttrNode::getInt64Lenient(const char* name, int64_t dflt)
{
    const AttrValue* a = findAttr(name);
    if (a && (a->type == ATTR_INT64 || a->type == ATTR_INT32)) return widen(a, dflt, false);
    if (a && a->type == ATTR_STR) return lenient64(a->value.str, dflt);
    missing(name, ATTR_INT64);
    return dflt;
}

int64_t AttrNode::getOptInt64Lenient(const char* name, int64_t dflt) const
{
    const AttrValue* a = findAttr(name);
    if (a && (a->type == ATTR_INT64 || a->type == ATTR_INT32)) return widen(a, dflt, false);
    if (a && a->type == ATTR_STR) return lenient64(a->value.str, dflt);
    return dflt;
}

// Only int32 records are accepted; a string such as "yes" is reported as missing. attrBool is the
// reader that accepts text.
bool AttrNode::getBool(const char* name, bool dflt)
{
    AttrValue* a = lookupTyped(name, ATTR_INT32, true);
    return a ? a->value.i32 != 0 : dflt;
}

bool AttrNode::getOptIntBool(const char* name, bool dflt) const
{
    const AttrValue* a = lookupQuiet(name, ATTR_INT32);
    return a ? a->value.i32 != 0 : dflt;
}

// The list stays owned by its record, so the caller must not free it.
AttrStrElem* AttrNode::getStrList(const char* name)
{
    AttrValue* a = lookupTyped(name, ATTR_STR_LIST, true);
    return a ? a->value.strList : nullptr;
}

AttrStrElem* AttrNode::getOptStrList(const char* name) const
{
    const AttrValue* a = lookupQuiet(name, ATTR_STR_LIST);
    return a ? a->value.strList : nullptr;
}

AttrInt32Elem* AttrNode::getInt32List(const char* name)
{
    AttrValue* a = lookupTyped(name, ATTR_INT32_LIST, true);
    return a ? a->value.intList : nullptr;
}

AttrInt32Elem* AttrNode::getOptInt32List(const char* name) const
{
    const AttrValue* a = lookupQuiet(name, ATTR_INT32_LIST);
    return a ? a->value.intList : nullptr;
}

// A missing child gives dflt without a warning; a missing attribute inside a child that exists
// does warn.
const char* AttrNode::getChildString(const char* child, const char* name, const char* dflt)
{
    AttrNode* c = findChild(child);
    return c ? c->getString(name, dflt) : dflt;
}

const char* AttrNode::getChildOptString(const char* child, const char* name, const char* dflt) const
{
    AttrNode* c = findChild(child);
    return c ? c->getOptString(name, dflt) : dflt;
}

int32_t AttrNode::getChildInt32(const char* child, const char* name, int32_t dflt)
{
    AttrNode* c = findChild(child);
    return c ? c->getInt32(name, dflt) : dflt;
}

int32_t AttrNode::getChildOptInt32(const char* child, const char* name, int32_t dflt) const
{
    AttrNode* c = findChild(child);
    return c ? c->getOptInt32(name, dflt) : dflt;
}

// Widening is signed here.
int64_t AttrNode::getChildInt64(const char* child, const char* name, int64_t dflt)
{
    AttrNode* c = findChild(child);
    return c ? c->getInt64(name, dflt, false) : dflt;
}

int64_t AttrNode::getChildOptInt64(const char* child, const char* name, int64_t dflt) const
{
    AttrNode* c = findChild(child);
    return c ? c->getOptInt64(name, dflt, false) : dflt;
}

bool AttrNode::getChildOptIntBool(const char* child, const char* name, bool dflt) const
{
    AttrNode* c = findChild(child);
    return c ? c->getOptIntBool(name, dflt) : dflt;
}

const char* AttrNode::getChild2String(const char* a, const char* b, const char* name, const char* dflt)
{
    AttrNode* c = findChild2(a, b);
    return c ? c->getString(name, dflt) : dflt;
}

int32_t AttrNode::getChild2Int32(const char* a, const char* b, const char* name, int32_t dflt)
{
    AttrNode* c = findChild2(a, b);
    return c ? c->getInt32(name, dflt) : dflt;
}

int64_t AttrNode::getChild2Int64(const char* a, const char* b, const char* name, int64_t dflt)
{
    AttrNode* c = findChild2(a, b);
    return c ? c->getInt64(name, dflt, false) : dflt;
}

// ---- setters ---------------------------------------------------------------------------------

void AttrNode::clearValue(AttrValue* a)
{
    switch (a->type) {
        case ATTR_STR:
            hfree(a->value.str);
            break;
        case ATTR_STR_LIST:
            for (AttrStrElem* e = a->value.strList; e;) {
                AttrStrElem* next = e->next;
                hfree(e->text);
                delete e;
                e = next;
            }
            break;
        case ATTR_INT32_LIST:
            for (AttrInt32Elem* e = a->value.intList; e;) {
                AttrInt32Elem* next = e->next;
                delete e;
                e = next;
            }
            break;
        default:
            break;
    }
    // The 64-bit write clears the whole width of the union, after the pointer write.
    a->value.str = nullptr;
    a->value.i64 = 0;
    a->last = nullptr;
}

// Reuses the first record of the name in place, so it keeps its position in the order. A new
// record goes at the end as a string placeholder, and the caller sets the real type.
AttrValue* AttrNode::slotFor(const char* name, bool* existed)
{
    AttrValue* a = findAttr(name);
    *existed = a != nullptr;
    if (a) {
        clearValue(a);
        return a;
    }
    a = newAttr(ATTR_STR);
    a->name = gen_strdup(name ? name : "");
    return a;
}

namespace {

// Always adds a new record, even when one of the name exists, so the add* setters can create
// duplicates that findAttr and the getters never reach.
AttrValue* append_new(AttrNode* n, uint8_t type, const char* name)
{
    AttrValue* a = n->newAttr(type);
    a->name = gen_strdup(name ? name : "");
    return a;
}

// The tail pointer in a->last makes the append O(1); the text is copied.
void push_str(AttrValue* a, const char* text)
{
    AttrStrElem* e = new AttrStrElem();
    e->text = gen_strdup(text);
    if (a->last)
        static_cast<AttrStrElem*>(a->last)->next = e;
    else
        a->value.strList = e;
    a->last = e;
}

void push_int(AttrValue* a, int32_t v)
{
    AttrInt32Elem* e = new AttrInt32Elem();
    e->value = v;
    if (a->last)
        static_cast<AttrInt32Elem*>(a->last)->next = e;
    else
        a->value.intList = e;
    a->last = e;
}

}  // namespace

// Returns whether the name was already taken, but appends a duplicate record anyway.
bool AttrNode::addString(const char* name, const char* value)
{
    bool existed = findAttr(name) != nullptr;
    append_new(this, ATTR_STR, name)->value.str = gen_strdup(value);
    return existed;
}

bool AttrNode::addInt32(const char* name, int32_t value)
{
    bool existed = findAttr(name) != nullptr;
    append_new(this, ATTR_INT32, name)->value.i32 = value;
    return existed;
}

bool AttrNode::addInt64(const char* name, int64_t value)
{
    bool existed = findAttr(name) != nullptr;
    append_new(this, ATTR_INT64, name)->value.i64 = value;
    return existed;
}

bool AttrNode::setString(const char* name, const char* value)
{
    bool existed = false;
    char* copy = gen_strdup(value);  // value may be this record's own text
    // slotFor frees the old text, so a value taken from this same record, as in setString("a",
    // getOptString("a", 0)), survives only because the copy was made first.
    AttrValue* a = slotFor(name, &existed);
    a->type = ATTR_STR;
    a->value.str = copy;
    return existed;
}

bool AttrNode::setInt32(const char* name, int32_t value)
{
    bool existed = false;
    AttrValue* a = slotFor(name, &existed);
    a->type = ATTR_INT32;
    a->value.i32 = value;
    return existed;
}

bool AttrNode::setInt64(const char* name, int64_t value)
{
    bool existed = false;
    AttrValue* a = slotFor(name, &existed);
    a->type = ATTR_INT64;
    a->value.i64 = value;
    return existed;
}

// Concatenates only when the first record of the name is a string. Example: "foo" plus "bar" gives
// "foobar". A record of any other type is replaced by the plain value.
bool AttrNode::appendString(const char* name, const char* value)
{
    AttrValue* a = findAttr(name);
    if (a && a->type == ATTR_STR) {
        char* joined = gen_strcat2(a->value.str, value);
        hfree(a->value.str);
        a->value.str = joined;
        return true;
    }
    return setString(name, value);
}

// Makes a new one-element list record even when a list of the name already exists.
bool AttrNode::addStrList(const char* name, const char* value)
{
    bool existed = findAttr(name) != nullptr;
    push_str(append_new(this, ATTR_STR_LIST, name), value);
    return existed;
}

bool AttrNode::addInt32List(const char* name, int32_t value)
{
    bool existed = findAttr(name) != nullptr;
    push_int(append_new(this, ATTR_INT32_LIST, name), value);
    return existed;
}

bool AttrNode::setStrList(const char* name, const char* value)
{
    bool existed = false;
    // The value may lie inside the list that slotFor is about to free, so it is copied first;
    // push_str copies it again, which is why this copy is then released.
    char* copy = gen_strdup(value);
    AttrValue* a = slotFor(name, &existed);
    a->type = ATTR_STR_LIST;
    push_str(a, copy);
    hfree(copy);
    return existed;
}

bool AttrNode::setInt32List(const char* name, int32_t value)
{
    bool existed = false;
    AttrValue* a = slotFor(name, &existed);
    a->type = ATTR_INT32_LIST;
    push_int(a, value);
    return existed;
}

// Extends the first record when it is a string list; otherwise that record is replaced by a
// one-element list.
bool AttrNode::appendStrList(const char* name, const char* value)
{
    AttrValue* a = findAttr(name);
    if (a && a->type == ATTR_STR_LIST) {
        push_str(a, value);
        return true;
    }
    return setStrList(name, value);
}

bool AttrNode::appendInt32List(const char* name, int32_t value)
{
    AttrValue* a = findAttr(name);
    if (a && a->type == ATTR_INT32_LIST) {
        push_int(a, value);
        return true;
    }
    return setInt32List(name, value);
}

bool AttrNode::setStrListFrom(const char* name, const AttrStrElem* list)
{
    // Copy first: the list may belong to this node's own record.
    std::vector<std::string> texts;
    // Null element texts become empty strings.
    for (const AttrStrElem* e = list; e; e = e->next) texts.push_back(e->text ? e->text : "");
    AttrValue* a = findAttr(name);
    bool existed = a != nullptr;
    if (a) clearValue(a);
    // Appending refills the cleared record in place when it was a string list; otherwise
    // setStrList retypes it. With an empty source list nothing is appended, so no record is
    // created when none existed.
    for (const std::string& t : texts) (void)appendStrList(name, t.c_str());
    return existed;
}

bool AttrNode::setInt32ListFrom(const char* name, const AttrInt32Elem* list)
{
    std::vector<int32_t> values;
    // Values are copied out first because the source list may be this node's own record, which is
    // cleared next.
    for (const AttrInt32Elem* e = list; e; e = e->next) values.push_back(e->value);
    AttrValue* a = findAttr(name);
    bool existed = a != nullptr;
    if (a) clearValue(a);
    for (int32_t v : values) (void)appendInt32List(name, v);
    return existed;
}

// Example: "max_size" stays bare, while "a.b" is quoted because '.' is not a name character. An
// empty or null name comes back as an empty bare copy.
char* AttrNode::quoteName(const char* name)
{
    const char* p = name ? name : "";
    for (const char* q = p; *q; ++q)
        if (!is_name_char(static_cast<unsigned char>(*q))) return gen_quote(p);
    return gen_strdup(p);
}
