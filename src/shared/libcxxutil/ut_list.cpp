/*
 * Implements two doubly linked lists. UTList links nodes that the caller allocates and reads a
 * 64-bit payload placed right after each node's links. UTStringList allocates its own nodes, each
 * holding a UTString. Both go through link_node_before and unlink_node, so every insert and
 * removal keeps head, tail and count in step. Sorting copies node pointers or strings into a
 * temporary array, sorts it with the gen_sort routines, then relinks the nodes or writes the
 * values back in order. Loops that erase while walking continue from the node that erase returns.
 */
#include "shared/libcxxutil/ut_list.h"

#include <cstring>
#include <new>

#include "shared/gen_alloc.h"

namespace {

// The link work both lists share: a list has head, tail and count, its
// nodes next and prev.

// Links node before `before`; at the tail when before is null.
template <class List, class Node>
void link_node_before(List& list, Node* before, Node* node)
{
    // Appending: the old tail becomes the node's prev, and an empty list (tail null) also gets the
    // node as its head.
    if (!before) {
        node->next = nullptr;
        node->prev = list.tail;
        if (list.tail)
            list.tail->next = node;
        else
            list.head = node;
        list.tail = node;
    } else {
        // Inserting before a linked node: when before was the head (no prev), the new node becomes
        // the head. The count goes up without checking, so the node must not already be linked.
        node->next = before;
        node->prev = before->prev;
        if (before->prev)
            before->prev->next = node;
        else
            list.head = node;
        before->prev = node;
    }
    ++list.count;
}

// Takes node out of the list and clears its links.
template <class List, class Node>
void unlink_node(List& list, Node* node)
{
    // Each end is handled on its own. Unlinking the sole node leaves both head and tail null.
    if (node->prev)
        node->prev->next = node->next;
    else
        list.head = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        list.tail = node->prev;
    // Cleared so the detached node no longer points into the list it left.
    node->next = node->prev = nullptr;
    --list.count;
}

}  // namespace

// ---- UTList ------------------------------------------------------------------------

uint64_t UTList::payloadOf(const UTListNode* node)
{
    uint64_t v;
    // Copies the eight bytes after the links instead of casting, so no alignment or type of the
    // caller's record is assumed. For UTListPayloadNode this is its payload field.
    memcpy(&v, reinterpret_cast<const char*>(node) + sizeof(UTListNode), sizeof v);
    return v;
}

void UTList::init()
{
    // Forgets the nodes without freeing them. clear frees them first; splice has handed them to
    // another list.
    head = tail = nullptr;
    count = 0;
}

UTListNode* UTList::pushBack(UTListNode* node)
{
    return insertBefore(nullptr, node);
}

UTListNode* UTList::pushFront(UTListNode* node)
{
    // On an empty list head is null, so this appends.
    return insertBefore(head, node);
}

UTListNode* UTList::insertBefore(UTListNode* before, UTListNode* node)
{
    link_node_before(*this, before, node);
    return node;
}

void UTList::unlink(UTListNode* node)
{
    unlink_node(*this, node);
}

UTListNode* UTList::erase(UTListNode* node)
{
    // Read before unlink clears the node's links. The global delete frees the memory without
    // running any destructor of the caller's record.
    UTListNode* next = node->next;
    unlink(node);
    ::operator delete(static_cast<void*>(node));
    return next;
}

// Stops at last or at the end of the list. A last that does not follow first therefore erases to
// the end.
void UTList::eraseRange(UTListNode* first, UTListNode* last)
{
    while (first && first != last) first = erase(first);
}

void UTList::clear()
{
    for (UTListNode* n = head; n;) {
        UTListNode* next = n->next;
        ::operator delete(static_cast<void*>(n));
        n = next;
    }
    init();
}

void UTList::reverse()
{
    // Zero or one node is already its own reverse.
    if (count < 2) return;
    for (UTListNode* n = head; n;) {
        UTListNode* next = n->next;
        // Swaps each node's links. For A-B-C, A ends with next null and prev B; head and tail are
        // then exchanged, giving C-B-A.
        n->next = n->prev;
        n->prev = next;
        n = next;
    }
    UTListNode* t = head;
    head = tail;
    tail = t;
}

void UTList::sort(bool index_sort, void* ctx, gen_sort_compare_fn cmp)
{
    if (count < 2) return;
    // The array holds node pointers, so cmp receives pointers to UTListNode* entries, as
    // comparePayloads expects.
    auto** a = static_cast<UTListNode**>(gen_alloc_hook(count, sizeof(UTListNode*)));
    uint32_t k = 0;
    for (UTListNode* n = head; n; n = n->next) a[k++] = n;
    if (index_sort)
        gen_sort_index(ctx, a, k, sizeof *a, cmp, nullptr);
    else
        gen_qsort_ctx(ctx, a, k, sizeof *a, cmp, nullptr);
    for (uint32_t i = 0; i < k; ++i) {
        // Rebuilds every link from the sorted order. With k = 3, a[0] gets prev null and a[2] gets
        // next null. count is unchanged.
        a[i]->prev = i ? a[i - 1] : nullptr;
        a[i]->next = i + 1 < k ? a[i + 1] : nullptr;
    }
    head = a[0];
    tail = a[k - 1];
    gen_free_hook(a);
}

void UTList::splice(UTListNode* before, UTList* other)
{
    // Nothing to move when other is null, is this list, or is empty.
    if (!other || other == this || !other->head) return;
    // An empty target takes over other's whole chain; before is ignored.
    if (!head) {
        head = other->head;
        tail = other->tail;
    } else if (!before) {
        tail->next = other->head;
        other->head->prev = tail;
        tail = other->tail;
    } else {
        // Places other's chain between before->prev and before, making it the new head when before
        // was the head.
        other->head->prev = before->prev;
        if (before->prev)
            before->prev->next = other->head;
        else
            head = other->head;
        other->tail->next = before;
        before->prev = other->tail;
    }
    count += other->count;
    // other forgets its nodes without freeing them, since they now belong to this list.
    other->init();
}

UTListNode* UTList::find(void* ctx, Predicate pred) const
{
    for (UTListNode* n = head; n; n = n->next)
        if (pred(n, ctx)) return n;
    return nullptr;
}

UTListNode* UTList::findValue(uint64_t value) const
{
    // Returns the first node whose payload equals value, compared as unsigned 64-bit words.
    for (UTListNode* n = head; n; n = n->next)
        if (payloadOf(n) == value) return n;
    return nullptr;
}

void UTList::removeValue(uint64_t value)
{
    // erase returns the next node, so the walk continues past the freed one.
    for (UTListNode* n = head; n;) n = payloadOf(n) == value ? erase(n) : n->next;
}

void UTList::unique()
{
    // Applies to any list, two-node lists included.
    if (count < 2) return;
    // kept is the last node retained, so only neighbouring equal payloads go: payloads 1,1,2,1
    // become 1,2,1.
    UTListNode* kept = head;
    for (UTListNode* n = head->next; n;) {
        if (payloadOf(n) == payloadOf(kept)) {
            n = erase(n);
        } else {
            kept = n;
            n = n->next;
        }
    }
}

void UTList::appendCopies(const UTList* other)
{
    if (!other) return;
    // Walk a fixed number of nodes, so appending a list to itself ends.
    const UTListNode* n = other->head;
    for (uint32_t left = other->count; n && left; --left, n = n->next) {
        // Each copy is a three-word UTListPayloadNode holding only the payload; caller data beyond
        // the payload is not copied.
        auto* copy = new UTListPayloadNode;
        copy->payload = payloadOf(n);
        pushBack(copy);
    }
}

void UTList::assignCopies(const UTList* other)
{
    // Copying from itself would clear the source before reading it.
    if (other == this) return;
    clear();
    appendCopies(other);
}

int32_t UTList::comparePayloads(void*, const void* a, const void* b)
{
    // sort passes pointers to its array entries, which are UTListNode pointers.
    const uint64_t x = payloadOf(*static_cast<UTListNode* const*>(a));
    const uint64_t y = payloadOf(*static_cast<UTListNode* const*>(b));
    // Compared rather than subtracted, since the difference of two unsigned 64-bit values does not
    // fit the int32_t result.
    return x < y ? -1 : (x > y ? 1 : 0);
}

// ---- UTStringList ------------------------------------------------------------------

UTStringList::UTStringList(const UTStringList& other)
{
    // Starts from the empty default members and appends a copy of each string.
    appendAll(&other);
}

UTStringList::~UTStringList()
{
    clear();
}

UTStringList& UTStringList::operator=(const UTStringList& other)
{
    // Without this check clear would empty the source before it is copied.
    if (this == &other) return *this;
    clear();
    appendAll(&other);
    return *this;
}

void UTStringList::clear()
{
    // delete runs each node's UTString destructor.
    for (UTStringListNode* n = head; n;) {
        UTStringListNode* next = n->next;
        delete n;
        n = next;
    }
    head = tail = nullptr;
    count = 0;
}

UTStringListNode* UTStringList::newNode(const UTString& s)
{
    auto* n = new UTStringListNode;
    n->value = s;
    return n;
}

void UTStringList::linkBefore(UTStringListNode* before, UTStringListNode* node)
{
    link_node_before(*this, before, node);
}

void UTStringList::linkBack(UTStringListNode* node)
{
    linkBefore(nullptr, node);
}

void UTStringList::linkFront(UTStringListNode* node)
{
    linkBefore(head, node);
}

UTStringListNode* UTStringList::insertBefore(UTStringListNode* before, const UTString& s)
{
    UTStringListNode* n = newNode(s);
    linkBefore(before, n);
    return n;
}

UTStringListNode* UTStringList::insertBefore(UTStringListNode* before, const char* text)
{
    // The const char* forms build a temporary UTString and go through the UTString overload.
    return insertBefore(before, UTString(text));
}

UTStringListNode* UTStringList::append(const UTString& s)
{
    return insertBefore(nullptr, s);
}
UTStringListNode* UTStringList::append(const char* text)
{
    return insertBefore(nullptr, UTString(text));
}
UTStringListNode* UTStringList::prepend(const UTString& s)
{
    // On an empty list head is null, so prepend appends.
    return insertBefore(head, s);
}
UTStringListNode* UTStringList::prepend(const char* text)
{
    return insertBefore(head, UTString(text));
}

UTStringListNode* UTStringList::appendConcat(const char* a, const char* b, const char* c)
{
    UTString s;
    // c defaults to null in the header, so two-part concatenations use the same path.
    s.assignConcat(a, b, c);
    return insertBefore(nullptr, s);
}

UTStringListNode* UTStringList::prependConcat(const char* a, const char* b, const char* c)
{
    UTString s;
    s.assignConcat(a, b, c);
    return insertBefore(head, s);
}

UTStringListNode* UTStringList::erase(UTStringListNode* node)
{
    UTStringListNode* next = node->next;
    unlink_node(*this, node);
    delete node;
    return next;
}

void UTStringList::removeLast()
{
    // Does nothing on an empty list.
    if (tail) erase(tail);
}

UTStringListNode* UTStringList::find(const char* text) const
{
    for (UTStringListNode* n = head; n; n = n->next)
        if (n->value == text) return n;
    return nullptr;
}

UTStringListNode* UTStringList::find(const UTString& s) const
{
    // Compares by text through the const char* overload.
    return find(s.c_str());
}

void UTStringList::removeAll(const char* text)
{
    // A text inside one of the nodes stays alive while nodes are erased.
    UTString keep(text);
    // A copy keeps the text readable when it points into a node that gets erased, for example
    // removeAll(head->value.c_str()). A null text stays null, so the null matching of the
    // comparison still applies.
    const char* t = text ? keep.c_str() : nullptr;
    for (UTStringListNode* n = head; n;) n = (n->value == t) ? erase(n) : n->next;
}

void UTStringList::removeAll(const UTString& s)
{
    // Copied for the same reason: s may be the value of a node this loop erases.
    UTString keep(s);
    for (UTStringListNode* n = head; n;) n = (n->value == keep.c_str()) ? erase(n) : n->next;
}

void UTStringList::removeAllOf(const UTStringList* other)
{
    if (!other) return;
    // Against itself every node matches. Clearing directly also avoids searching a list while
    // erasing from it.
    if (other == this) {
        clear();
        return;
    }
    // Each node is searched for in other, so the cost is the product of the two lengths.
    for (UTStringListNode* n = head; n;) n = other->find(n->value) ? erase(n) : n->next;
}

bool UTStringList::operator==(const UTStringList& other) const
{
    // Lists of different lengths differ; otherwise the strings are compared pairwise in order.
    if (count != other.count) return false;
    for (UTStringListNode *a = head, *b = other.head; a && b; a = a->next, b = b->next)
        if (!(a->value == b->value)) return false;
    return true;
}

void UTStringList::appendAll(const UTStringList* other)
{
    if (!other) return;
    const UTStringListNode* n = other->head;
    // Bounded by the source count, so appending a list to itself stops after one copy of each
    // node.
    for (uint32_t left = other->count; n && left; --left, n = n->next) append(n->value);
}

UTStringList* UTStringList::clone(const UTStringList* list)
{
    // A null list clones to null.
    if (!list) return nullptr;
    return new UTStringList(*list);
}

int32_t UTStringList::compareStrings(void*, const void* a, const void* b)
{
    // The entries are UTString objects in sort's array, not node pointers.
    return strcmp(static_cast<const UTString*>(a)->c_str(), static_cast<const UTString*>(b)->c_str());
}

void UTStringList::sort(bool index_sort, bool unique, gen_sort_compare_fn cmp)
{
    if (count < 2) return;
    if (!cmp) cmp = compareStrings;
    // An array of shared copies, sorted by value and written back in order.
    auto* a = static_cast<UTString*>(gen_alloc_hook(count, sizeof(UTString)));
    uint32_t k = 0;
    // Placement copy into raw memory from gen_alloc_hook; each copy is destroyed explicitly below.
    for (UTStringListNode* n = head; n; n = n->next) new (&a[k++]) UTString(n->value);
    // The default swap exchanges the single text pointers, which keeps every
    // reference count as it is.
    if (index_sort)
        gen_sort_index(nullptr, a, k, sizeof(UTString), cmp, nullptr);
    else
        gen_qsort_ctx(nullptr, a, k, sizeof(UTString), cmp, nullptr);
    uint32_t kept = k;
    if (unique) {
        // Compacts in place, comparing each string with the last one kept. Sorted a,a,b,b,c gives
        // a,b,c with kept = 3.
        kept = 1;
        for (uint32_t i = 1; i < k; ++i)
            if (cmp(nullptr, &a[kept - 1], &a[i]) != 0) a[kept++] = a[i];
    }
    UTStringListNode* n = head;
    // Writes the kept values into the first kept nodes in list order; the nodes themselves stay
    // where they are.
    for (uint32_t i = 0; i < kept; ++i, n = n->next) n->value = a[i];
    // Removes the surplus nodes from the tail: k = 5 and kept = 3 removes two.
    for (uint32_t dropped = k - kept; dropped; --dropped) removeLast();
    // All k entries are still live objects, including those past kept, so each is destroyed.
    for (uint32_t i = 0; i < k; ++i) a[i].~UTString();
    gen_free_hook(a);
}

void UTStringList::join(const char* sep, UTString* target) const
{
    if (!head || !target) return;
    const bool target_empty = target->length() == 0;
    const uint64_t sep_len = sep ? strlen(sep) : 0;
    // Separators go between strings, plus one before the first when the target already has text.
    // Three strings joined with ", " need 4 separator bytes into an empty target and 6 into a
    // non-empty one.
    const uint64_t nsep = target_empty ? count - 1 : count;
    uint64_t total = nsep * sep_len;
    for (const UTStringListNode* n = head; n; n = n->next) total += static_cast<uint64_t>(n->value.length());
    // Leaves the target unchanged when the total does not fit the int32_t size that appendSpace
    // takes.
    if (total > INT32_MAX) return;
    // Strings that share the target's block stay readable: the room is made
    // on a separate block when the target's is shared.
    char* at = target->appendSpace(static_cast<int32_t>(total));
    if (!at) return;  // no room (only when a replaced exit hook returned)
    bool first = true;
    for (const UTStringListNode* n = head; n; n = n->next) {
        // Writes the separator before every string except the first when the target was empty.
        if (!first || !target_empty) {
            if (sep_len) memcpy(at, sep, sep_len);
            at += sep_len;
        }
        first = false;
        const int32_t l = n->value.length();
        memcpy(at, n->value.c_str(), static_cast<size_t>(l));
        at += l;
    }
}

void UTStringList::split(const UTString& seps, const UTString& text)
{
    const int32_t len = text.length();
    // Empty text appends nothing.
    if (len == 0) return;
    const int32_t ns = seps.length();
    // Without separator bytes the whole text is one piece.
    if (ns == 0) {
        append(text);
        return;
    }
    UTString keep(text);  // the text may be one of this list's strings
    const char* t = keep.c_str();
    const char* s = seps.c_str();
    int32_t start = 0;
    // Each byte is looked up in seps with memchr. Neighbouring separators give empty pieces, which
    // are skipped: seps "," and text "a,,b," give "a" and "b".
    for (int32_t i = 0; i < len; ++i) {
        if (memchr(s, t[i], static_cast<size_t>(ns))) {
            if (i > start) append(UTString(t + start, i - start));
            start = i + 1;
        }
    }
    // Appends the piece after the last separator, if any.
    if (len > start) append(UTString(t + start, len - start));
}
