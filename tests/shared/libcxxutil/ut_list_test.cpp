// Intrusive lists and string lists.
#include "shared/libcxxutil/ut_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Nodes made like the list's own payload nodes, so the list may free them.
UTListNode* node(uint64_t v)
{
    auto* n = new UTListPayloadNode;
    n->payload = v;
    return n;
}

// Payloads head to tail, checking the back links, tail and count on the way.
std::vector<uint64_t> values(const UTList& l)
{
    std::vector<uint64_t> out;
    const UTListNode* prev = nullptr;
    for (const UTListNode* n = l.head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.push_back(UTList::payloadOf(n));
        prev = n;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(l.count, out.size());
    return out;
}

UTList listOf(std::initializer_list<uint64_t> vs)
{
    UTList l;
    for (uint64_t v : vs) l.pushBack(node(v));
    return l;
}

std::vector<std::string> strings(const UTStringList& l)
{
    std::vector<std::string> out;
    const UTStringListNode* prev = nullptr;
    for (const UTStringListNode* n = l.head; n; n = n->next) {
        EXPECT_EQ(n->prev, prev);
        out.emplace_back(n->value.c_str());
        prev = n;
    }
    EXPECT_EQ(l.tail, prev);
    EXPECT_EQ(l.count, out.size());
    return out;
}

using V = std::vector<uint64_t>;

TEST(UTList, LinkingAndErasing)
{
    UTList l = listOf({1, 2, 3});
    l.pushFront(node(0));
    // The list is 0, 1, 2, 3 here, so head->next->next is the node holding 2 and 9 lands between 1
    // and 2.
    l.insertBefore(l.head->next->next, node(9));
    // A null position inserts at the end, so 4 follows the old tail 3.
    l.insertBefore(nullptr, node(4));
    EXPECT_EQ(values(l), (V{0, 1, 9, 2, 3, 4}));

    // Erasing the tail returns null and moves the tail back.
    EXPECT_EQ(l.erase(l.tail), nullptr);
    EXPECT_EQ(UTList::payloadOf(l.tail), 3u);
    // erase returns the node that followed the erased one: erasing the head 0 yields the node
    // holding 1, which is now the head.
    EXPECT_EQ(UTList::payloadOf(l.erase(l.head)), 1u);
    EXPECT_EQ(values(l), (V{1, 9, 2, 3}));

    UTListNode* mid = l.head->next;
    // unlink only detaches the node and leaves it allocated, so the test frees it through the
    // payload type it was made with.
    l.unlink(mid);
    EXPECT_EQ(values(l), (V{1, 2, 3}));
    delete static_cast<UTListPayloadNode*>(mid);

    // The end node is kept: erasing from the node holding 2 up to the tail 3 of {1, 2, 3} leaves
    // {1, 3}.
    l.eraseRange(l.head->next, l.tail);
    EXPECT_EQ(values(l), (V{1, 3}));
    // A null end erases through the tail, which empties the list.
    l.eraseRange(l.head, nullptr);
    EXPECT_EQ(values(l), V{});
    // clear on an already empty list must be harmless.
    l.clear();
}

TEST(UTList, ReverseSortUniqueAndValues)
{
    UTList l = listOf({5, 1, 4, 1, 3});
    l.reverse();
    EXPECT_EQ(values(l), (V{3, 1, 4, 1, 5}));
    // Both sort modes must give the same order for plain payloads, including the duplicate 1.
    for (bool stable : {false, true}) {
        UTList s = listOf({5, 1, 4, 1, 3, 9, 2, 6});
        // The null argument is passed through to sort along with the comparison; no comparison
        // here needs it.
        s.sort(stable, nullptr, UTList::comparePayloads);
        EXPECT_EQ(values(s), (V{1, 1, 2, 3, 4, 5, 6, 9}));
        s.clear();
    }
    l.sort(true, nullptr, UTList::comparePayloads);
    // unique drops adjacent duplicates only, so it runs on the sorted list: {1, 1, 3, 4, 5}
    // becomes {1, 3, 4, 5}.
    l.unique();
    EXPECT_EQ(values(l), (V{1, 3, 4, 5}));

    UTList two = listOf({7, 7});
    two.unique();  // two-node lists are reduced as well
    EXPECT_EQ(values(two), V{7});
    two.clear();

    EXPECT_EQ(UTList::payloadOf(l.findValue(4)), 4u);
    EXPECT_EQ(l.findValue(42), nullptr);
    uint64_t want = 5;
    // find hands every node together with the context pointer to the predicate; the sorted list
    // ends in 5, so the hit must be the tail.
    UTListNode* hit = l.find(
        &want, [](UTListNode* n, void* ctx) { return UTList::payloadOf(n) == *static_cast<uint64_t*>(ctx); });
    ASSERT_NE(hit, nullptr);
    EXPECT_EQ(hit, l.tail);

    UTList r = listOf({2, 8, 2, 2, 3});
    // Every match goes, including the head and two neighbours in a row: {2, 8, 2, 2, 3} becomes
    // {8, 3}.
    r.removeValue(2);
    EXPECT_EQ(values(r), (V{8, 3}));
    r.clear();
    l.clear();
}

TEST(UTList, SpliceAndCopies)
{
    UTList empty;
    UTList other = listOf({1, 2});
    UTListNode* h = other.head;
    UTListNode* t = other.tail;
    // Splicing into an empty list moves the nodes themselves, so head and tail are the same
    // pointers and the source is left empty.
    empty.splice(nullptr, &other);
    EXPECT_EQ(empty.head, h);
    EXPECT_EQ(empty.tail, t);
    EXPECT_EQ(empty.count, 2u);
    EXPECT_EQ(values(other), V{});

    UTList a = listOf({1, 5});
    UTList b = listOf({2, 3, 4});
    // Spliced nodes go before the given position: before the tail 5 of {1, 5}, giving {1, 2, 3, 4,
    // 5}.
    a.splice(a.tail, &b);
    EXPECT_EQ(values(a), (V{1, 2, 3, 4, 5}));
    UTList c = listOf({0});
    a.splice(a.head, &c);
    UTList d = listOf({6});
    // A null position appends the spliced nodes after the tail.
    a.splice(nullptr, &d);
    EXPECT_EQ(values(a), (V{0, 1, 2, 3, 4, 5, 6}));

    UTList copy;
    // empty now holds {1, 2} from the first splice; appendCopies makes new nodes with the same
    // payloads.
    copy.appendCopies(&empty);
    copy.appendCopies(nullptr);
    // Only the nodes present when the call starts are copied, so {1, 2} becomes {1, 2, 1, 2}
    // instead of growing without end.
    copy.appendCopies(&copy);  // copies of itself end after one pass
    EXPECT_EQ(values(copy), (V{1, 2, 1, 2}));
    // assignCopies replaces the old contents; the separate head below shows the nodes are new.
    copy.assignCopies(&a);
    EXPECT_EQ(values(copy), values(a));
    EXPECT_NE(copy.head, a.head);
    // Each list that still owns nodes is cleared, so nodes made by node() are freed by the list.
    copy.clear();
    a.clear();
    empty.clear();
}

TEST(UTStringList, AppendFindEraseCompare)
{
    UTStringList l;
    l.append("b");
    l.prepend("a");
    l.append(UTString("c"));
    l.appendConcat("d", "e");
    // A null piece is skipped, so the concatenation is "0!".
    l.prependConcat(nullptr, "0", "!");
    l.insertBefore(l.find("c"), "bb");
    l.append("");
    EXPECT_EQ(strings(l), (std::vector<std::string>{"0!", "a", "b", "bb", "c", "de", ""}));

    // A null argument matches the empty string, which sits at the tail.
    EXPECT_EQ(l.find(static_cast<const char*>(nullptr)), l.tail);  // NULL finds the first empty string
    EXPECT_EQ(l.find("zz"), nullptr);
    EXPECT_EQ(static_cast<void*>(l.head), static_cast<void*>(&l.head->value));  // the string comes first

    // erase returns the node after the erased one, here "bb".
    UTStringListNode* next = l.erase(l.find("b"));
    EXPECT_STREQ(next->value.c_str(), "bb");
    // removeLast takes off the trailing empty string, leaving six minus one, that is five,
    // strings.
    l.removeLast();
    EXPECT_EQ(l.count, 5u);
    // Erasing the tail "de" returns null because nothing follows it.
    EXPECT_EQ(l.erase(l.tail), nullptr);

    // == compares the strings in order, not node identity.
    UTStringList copy(l);
    EXPECT_TRUE(copy == l);
    copy.append("x");
    EXPECT_FALSE(copy == l);
    copy.removeAll("x");
    EXPECT_TRUE(copy == l);
    UTStringList other;
    other.append("a");
    other.append("c");
    // Every string that also occurs in other is removed: "a" and "c" go, leaving {"0!", "bb"}.
    copy.removeAllOf(&other);
    EXPECT_EQ(strings(copy), (std::vector<std::string>{"0!", "bb"}));
    copy.appendAll(&other);
    copy.appendAll(nullptr);
    EXPECT_EQ(strings(copy), (std::vector<std::string>{"0!", "bb", "a", "c"}));

    // clone returns a new heap list that the caller deletes; a null source yields null.
    UTStringList* cl = UTStringList::clone(&copy);
    ASSERT_NE(cl, nullptr);
    EXPECT_TRUE(*cl == copy);
    delete cl;
    EXPECT_EQ(UTStringList::clone(nullptr), nullptr);

    UTStringList assigned;
    assigned.append("old");
    // Assignment discards the old "old" entry instead of appending to it.
    assigned = other;
    EXPECT_EQ(strings(assigned), (std::vector<std::string>{"a", "c"}));
    // Copies share the characters.
    EXPECT_EQ(assigned.head->value.c_str(), other.head->value.c_str());

    // A node made by the test and handed to the list with linkFront.
    UTStringListNode* own = new UTStringListNode;
    own->value = "linked";
    assigned.linkFront(own);
    EXPECT_EQ(assigned.head, own);
    // The argument refers to a string that is removed during the call, so the removal must still
    // match the right node and keep "a" and "c".
    assigned.removeAll(own->value);  // a string of the list itself
    EXPECT_EQ(strings(assigned), (std::vector<std::string>{"a", "c"}));
}

TEST(UTStringList, SortTable)
{
    struct Case {
        std::vector<std::string> in;
        bool indexSort, unique;
        std::vector<std::string> want;
    };
    // The mixed-case row shows a plain byte order: uppercase sorts before lowercase, "file10"
    // sorts before "file2", and the byte above 0x7F sorts last.
    const Case cases[] = {
        {{"b", "a", "b", "c"}, false, true, {"a", "b", "c"}},
        {{"b", "a", "b", "c"}, true, true, {"a", "b", "c"}},
        {{"b", "a", "b", "c"}, true, false, {"a", "b", "b", "c"}},
        {{"file10", "File2", "file2", "\xE9t\xE9", "a"},
         false,
         false,
         {"File2", "a", "file10", "file2", "\xE9t\xE9"}},
        {{"x", "x", "x"}, false, true, {"x"}},
        {{"only"}, false, true, {"only"}},
    };
    for (const auto& c : cases) {
        UTStringList l;
        for (const auto& s : c.in) l.append(s.c_str());
        l.sort(c.indexSort, c.unique, UTStringList::compareStrings);
        EXPECT_EQ(strings(l), c.want);
    }
}

TEST(UTStringList, JoinAndSplit)
{
    auto split = [](const char* seps, const char* text) {
        UTStringList l;
        l.split(UTString(seps), UTString(text));
        return strings(l);
    };
    using S = std::vector<std::string>;
    // Empty fields are dropped, so separators at the ends or in a row add no empty strings.
    EXPECT_EQ(split(",", "a,,b,"), (S{"a", "b"}));
    // With no separator characters the whole text stays one string.
    EXPECT_EQ(split("", "abc"), (S{"abc"}));
    // Each character of the separator text splits on its own.
    EXPECT_EQ(split(",;", ";a;b,c,"), (S{"a", "b", "c"}));
    EXPECT_EQ(split(",", ""), S{});
    EXPECT_EQ(split(",", ",,,"), S{});

    UTStringList l;
    l.append("a");
    l.append("b");
    l.append("c");
    UTString target;
    // An empty target gets no leading separator.
    l.join(", ", &target);
    EXPECT_STREQ(target.c_str(), "a, b, c");
    UTString x("x");
    // A non-empty target gets the separator before the first item as well: "x" becomes "x, a, b,
    // c".
    l.join(", ", &x);
    EXPECT_STREQ(x.c_str(), "x, a, b, c");
    UTString nosep;
    // A null separator joins the items with nothing between them.
    l.join(nullptr, &nosep);
    EXPECT_STREQ(nosep.c_str(), "abc");

    UTStringList empty;
    UTString keep("keep");
    // An empty list leaves the target as it was.
    empty.join(", ", &keep);
    EXPECT_STREQ(keep.c_str(), "keep");
    // A null target is accepted and changes nothing.
    l.join(", ", nullptr);

    // The target may share its characters with a string of the list.
    UTString shared = l.head->value;
    l.join("+", &shared);
    EXPECT_STREQ(shared.c_str(), "a+a+b+c");
    EXPECT_STREQ(l.head->value.c_str(), "a");
}

}  // namespace
