// Configuration items: the list, its look-ups, adders, getters and setters,
// per-core forms, comparison, merge and difference, and descriptor tables.
// The JSON form and the event-log dump live in their own files.
#include "dbserv/trace/traceconfigitems.h"

#include <cstring>

#include "shared/gen_alloc.h"
#include "shared/gen_format.h"
#include "shared/gen_number.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"

namespace {

// Buffer for "0x%llx": at most 32 characters with the terminator.
constexpr uint64_t kNumTextSize = 32;

// Lowercase hex with a 0x prefix, e.g. 255 gives "0xff". The largest value needs 18 characters
// plus the terminator, which fits in 32.
void format_num(char (&buf)[kNumTextSize], uint64_t value)
{
    (void)gen_snprintf(buf, sizeof buf, "0x%llx", value);
}

// Names, choices and values compare ignoring ASCII case; two null strings
// are equal, a null string equals no text.
bool same_text(const char* a, const char* b)
{
    return gen_strequal(a, b) != 0;
}

// A text owned through the allocation hooks for the length of a scope.
class OwnedText {
public:
    // Takes ownership of the pointer passed in and frees it through gen_free_hook when the scope
    // ends; copying is deleted so it is freed only once.
    explicit OwnedText(char* text = nullptr) : text_(text) {}
    ~OwnedText() { gen_free_hook(text_); }
    OwnedText(const OwnedText&) = delete;
    OwnedText& operator=(const OwnedText&) = delete;
    char* get() const { return text_; }
    // Lets a callee store a new allocation straight into this holder, which then frees it at scope
    // end.
    char** slot() { return &text_; }

private:
    char* text_ = nullptr;
};

// Leaves the item with no choices, so calling it again does nothing more.
void free_choices(TraceConfigItem* item)
{
    if (item->choices) {
        for (int32_t i = 0; i < item->num_choices; ++i) gen_free_hook(item->choices[i]);
        gen_free_hook(item->choices);
    }
    item->choices = nullptr;
    item->num_choices = 0;
}

void free_choice_ints(TraceConfigItem* item)
{
    gen_free_hook(item->choice_ints);
    item->choice_ints = nullptr;
    item->num_choice_ints = 0;
}

// Replaces the choices with deep copies. n of 0 or less, or a null array, leaves the item with
// none; otherwise choices must hold at least n entries.
void copy_choices(TraceConfigItem* item, int32_t n, const char* const* choices)
{
    free_choices(item);
    if (n <= 0 || !choices) return;
    item->choices = static_cast<char**>(gen_alloc_hook(static_cast<uint64_t>(n), sizeof(char*)));
    for (int32_t i = 0; i < n; ++i) item->choices[i] = gen_strdup(choices[i]);
    item->num_choices = n;
}

// Replaces the int table with one copied block of n values; n of 0 or less, or null ints, leaves
// no table.
void copy_choice_ints(TraceConfigItem* item, int32_t n, const uint32_t* ints)
{
    free_choice_ints(item);
    if (n <= 0 || !ints) return;
    item->choice_ints = static_cast<uint32_t*>(gen_memdup(ints, static_cast<uint64_t>(n) * sizeof(uint32_t)));
    item->num_choice_ints = n;
}

// Index of the first choice equal to the text ignoring case, or -1.
int32_t choice_index(const TraceConfigItem* item, const char* text)
{
    for (int32_t i = 0; i < item->num_choices; ++i) {
        if (same_text(item->choices[i], text)) return i;
    }
    return -1;
}

// The name to show in messages: never a null argument to "%s".
const char* shown(const char* text)
{
    return text ? text : "";
}

// The choice int of the item's current value, with the warnings of
// getChoiceInt; 0 on any problem.
uint32_t current_choice_int(const TraceConfigItem* item)
{
    if (item->type != TRACE_CONFIG_CHOICE) {
        gen_warning("TraceConfigItems::getChoiceInt called on non-Choice item \"%s\".", shown(item->name));
        return 0;
    }
    const int32_t index = choice_index(item, item->value);
    if (index < 0) {
        gen_warning("TraceConfigItems::getChoiceInt '%s' has invalid value '%s'.", shown(item->name),
                    shown(item->value));
        return 0;
    }
    // Maps the index through the int table, e.g. choices {"Off","On"} with ints {0,8} and value
    // "on" give 8.
    return TraceConfigItem_choiceIntAt(item, index);
}

// hidden_temporary can only set both flags; passing false never clears them.
void set_value_text(TraceConfigItem* item, const char* text, bool hidden_temporary)
{
    gen_strreplace(&item->value, text);
    if (hidden_temporary) {
        item->hidden = 1;
        item->temporary = 1;
    }
}

}  // namespace

// ---- Items -------------------------------------------------------------------

uint32_t TraceConfigItem_choiceIntAt(const TraceConfigItem* item, int32_t index)
{
    // Falls back to the index when there is no table or the index is past its end, e.g. three
    // choices with two ints give 2 for index 2.
    if (item->choice_ints && index >= 0 && index < item->num_choice_ints) return item->choice_ints[index];
    return static_cast<uint32_t>(index);
}

// Resets the item to its defaults after freeing, so freeing it twice, or reusing it, finds no
// stale pointers.
void TraceConfigItem_free(TraceConfigItem* item)
{
    gen_free_and_null(&item->name);
    gen_free_and_null(&item->config_name);
    gen_free_and_null(&item->help_key);
    gen_free_and_null(&item->parent);
    gen_free_and_null(&item->requires_name);
    gen_free_and_null(&item->requires_value);
    gen_free_and_null(&item->default_value);
    gen_free_and_null(&item->value);
    free_choices(item);
    free_choice_ints(item);
    *item = TraceConfigItem{};
}

// dst is overwritten without being freed first, so it must not own anything yet. Every string and
// table is duplicated, so the two items share no memory.
void TraceConfigItem_copy(TraceConfigItem* dst, const TraceConfigItem* src)
{
    *dst = TraceConfigItem{};
    dst->type = src->type;
    dst->scope = src->scope;
    dst->hidden = src->hidden;
    dst->temporary = src->temporary;
    dst->disabled = src->disabled;
    dst->name = gen_strdup(src->name);
    dst->config_name = gen_strdup(src->config_name);
    dst->help_key = gen_strdup(src->help_key);
    dst->parent = gen_strdup(src->parent);
    dst->requires_name = gen_strdup(src->requires_name);
    dst->requires_value = gen_strdup(src->requires_value);
    dst->default_value = gen_strdup(src->default_value);
    dst->value = gen_strdup(src->value);
    copy_choices(dst, src->num_choices, src->choices);
    copy_choice_ints(dst, src->num_choice_ints, src->choice_ints);
    dst->mark = src->mark;
}

// The caller frees the result, e.g. ("Trace", 2) gives "Trace (Core 2)", and a null name gives "
// (Core 2)".
char* TraceConfigItems_coreName(const char* name, int32_t core)
{
    return gen_asprintf("%s (Core %d)", shown(name), core);
}

int32_t TraceConfigItems_coreNameInto(char* buffer, uint64_t size, const char* name, int32_t core)
{
    // Writes the same text as TraceConfigItems_coreName into the caller's buffer and returns
    // gen_snprintf's result.
    return gen_snprintf(buffer, size, "%s (%s %d)", shown(name), "Core", core);
}

// ---- The list ----------------------------------------------------------------

TraceConfigItems::TraceConfigItems(const TraceConfigItems& other)
{
    *this = other;
}

// Clears first, then deep-copies. Capacity equals the copied count exactly, so the next append
// grows the array.
TraceConfigItems& TraceConfigItems::operator=(const TraceConfigItems& other)
{
    if (this == &other) return *this;
    clear();
    if (other.num > 0) {
        items = static_cast<TraceConfigItem*>(
            gen_alloc_hook(static_cast<uint64_t>(other.num), sizeof(TraceConfigItem)));
        for (int32_t i = 0; i < other.num; ++i) TraceConfigItem_copy(&items[i], &other.items[i]);
        num = other.num;
        capacity_ = other.num;
    }
    gui_label = gen_strdup(other.gui_label);
    config_file_child_tree_name = gen_strdup(other.config_file_child_tree_name);
    help_key = gen_strdup(other.help_key);
    return *this;
}

TraceConfigItems::~TraceConfigItems()
{
    clear();
}

// Also frees the three list-level texts; the destructor and operator= both rely on this.
void TraceConfigItems::clear()
{
    for (int32_t i = 0; i < num; ++i) TraceConfigItem_free(&items[i]);
    gen_free_and_null(&items);
    num = 0;
    capacity_ = 0;
    gen_free_and_null(&gui_label);
    gen_free_and_null(&config_file_child_tree_name);
    gen_free_and_null(&help_key);
}

void TraceConfigItems::setGuiLabel(const char* text)
{
    gen_strreplace(&gui_label, text);
}

void TraceConfigItems::setConfigFileChildTreeName(const char* text)
{
    gen_strreplace(&config_file_child_tree_name, text);
}

void TraceConfigItems::setListHelpKey(const char* text)
{
    gen_strreplace(&help_key, text);
}

TraceConfigItem* TraceConfigItems::findItem(const char* name) const
{
    // A null name finds the first unnamed item.
    if (!name) {
        for (int32_t i = 0; i < num; ++i) {
            if (!items[i].name) return &items[i];
        }
        return nullptr;
    }
    // Names are compared without regard to ASCII case, which keeps their
    // length: only names of the same length are compared character by
    // character (many names share a long prefix, such as an option and its
    // per-core forms).
    const size_t length = strlen(name);
    for (int32_t i = 0; i < num; ++i) {
        const char* other = items[i].name;
        if (other && strlen(other) == length && same_text(other, name)) return &items[i];
    }
    return nullptr;
}

// Looks only for the per-core item, with no fallback to the plain name, unlike the get and set
// ForCore forms below.
TraceConfigItem* TraceConfigItems::findItemForCore(const char* name, int32_t core) const
{
    OwnedText core_name(TraceConfigItems_coreName(name, core));
    return findItem(core_name.get());
}

// The name a per-core operation acts on: the per-core name when that item
// exists (kept alive in *owned), otherwise the plain name.
const char* TraceConfigItems::coreTarget(const char* name, int32_t core, char** owned) const
{
    *owned = TraceConfigItems_coreName(name, core);
    // *owned is set even when the plain name is returned, so the caller's holder always has that
    // allocation to free.
    if (findItem(*owned)) return *owned;
    return name;
}

TraceConfigItem* TraceConfigItems::appendSlot()
{
    // A list holding items but with capacity 0 is treated as exactly full, so it grows before the
    // next write.
    if (capacity_ == 0 && num > 0) capacity_ = num;
    if (num == capacity_) {
        // Growth runs 20, 40, 80 and so on, and items may move, so a pointer returned earlier can
        // become stale after any add.
        const int32_t grown = capacity_ == 0 ? 20 : capacity_ * 2;
        items = static_cast<TraceConfigItem*>(
            gen_realloc_array(items, static_cast<uint64_t>(grown), sizeof(TraceConfigItem)));
        capacity_ = grown;
    }
    TraceConfigItem* slot = &items[num++];
    *slot = TraceConfigItem{};
    return slot;
}

TraceConfigItem* TraceConfigItems::addItem(uint32_t type, const char* name, const char* value,
                                           bool hidden_temporary)
{
    // Both checks only warn: the item is added anyway, and for a duplicate name findItem keeps
    // returning the earlier item.
    if (!allow_new_items) {
        gen_warning("TraceConfigItems::addItem: \"%s\" added when new items are not allowed.", shown(name));
    }
    if (findItem(name)) {
        gen_warning("TraceConfigItems::addItem: there is already an item named \"%s\".", shown(name));
    }
    TraceConfigItem* item = appendSlot();
    item->type = type;
    item->name = gen_strdup(name);
    item->value = gen_strdup(value);
    // Value and default start as separate copies of the same text.
    item->default_value = gen_strdup(value);
    if (hidden_temporary) {
        item->hidden = 1;
        item->temporary = 1;
    }
    return item;
}

TraceConfigItem* TraceConfigItems::addBool(const char* name, bool value, bool hidden_temporary)
{
    // Bools are stored as "On" or "Off", and only "On" (in any case) reads back as true.
    return addItem(TRACE_CONFIG_BOOL, name, value ? "On" : "Off", hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addString(const char* name, const char* text, bool hidden_temporary)
{
    return addItem(TRACE_CONFIG_STRING, name, text, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addNum(const char* name, uint64_t value, bool hidden_temporary)
{
    char buf[kNumTextSize];
    format_num(buf, value);
    return addItem(TRACE_CONFIG_NUM, name, buf, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addChoice(const char* name, int32_t n, const char* const* choices,
                                             const char* default_text, const uint32_t* choice_ints)
{
    // The default text is not checked against the choices. Without choice_ints, each choice's int
    // is its index.
    TraceConfigItem* item = addItem(TRACE_CONFIG_CHOICE, name, default_text, false);
    copy_choices(item, n, choices);
    if (choice_ints) copy_choice_ints(item, n, choice_ints);
    return item;
}

TraceConfigItem* TraceConfigItems::addCopy(const TraceConfigItem* source)
{
    if (!source) return nullptr;
    // Copied before the array may move: the source may be one of our items.
    TraceConfigItem copy;
    TraceConfigItem_copy(&copy, source);
    // addItem is used only for its checks and slot; the blank slot is freed and then takes over
    // the copy's owned pointers.
    TraceConfigItem* item = addItem(copy.type, copy.name, nullptr, false);
    TraceConfigItem_free(item);
    *item = copy;
    return item;
}

TraceConfigItem* TraceConfigItems::allocateItems(int32_t n)
{
    // Works only on an empty list, returning null when n is 0 or less or items already exist. The
    // caller fills in the n default items.
    if (n <= 0 || num != 0) return nullptr;
    gen_free_and_null(&items);
    items = static_cast<TraceConfigItem*>(gen_alloc_hook(static_cast<uint64_t>(n), sizeof(TraceConfigItem)));
    for (int32_t i = 0; i < n; ++i) items[i] = TraceConfigItem{};
    num = n;
    capacity_ = n;
    return items;
}

void TraceConfigItems::truncateItems(int32_t n)
{
    if (n < 0) n = 0;
    // Capacity is kept, so later appends reuse the freed slots; an n at or past the count changes
    // nothing.
    for (int32_t i = n; i < num; ++i) TraceConfigItem_free(&items[i]);
    if (n < num) num = n;
}

bool TraceConfigItems::removeItem(const char* name)
{
    // Only the first item with that name is removed.
    TraceConfigItem* item = findItem(name);
    if (!item) return false;
    const int32_t index = static_cast<int32_t>(item - items);
    TraceConfigItem_free(item);
    if (index + 1 < num) {
        // Later items are moved bitwise, taking their owned pointers with them, e.g. removing B
        // from A, B, C leaves A, C.
        memmove(&items[index], &items[index + 1],
                static_cast<size_t>(num - index - 1) * sizeof(TraceConfigItem));
    }
    --num;
    // Blanks the vacated slot so it holds no second copy of the moved pointers.
    items[num] = TraceConfigItem{};
    return true;
}

// ---- Reading -----------------------------------------------------------------

bool TraceConfigItems::getBool(const char* name) const
{
    const TraceConfigItem* item = findItem(name);
    // A missing item gives false silently, while a wrong type gives false with a warning.
    if (!item) return false;
    if (item->type != TRACE_CONFIG_BOOL) {
        gen_warning("TraceConfigItems::getBool called on non-Bool item \"%s\".", shown(item->name));
        return false;
    }
    return same_text(item->value, "On");
}

uint64_t TraceConfigItems::getNum(const char* name) const
{
    const TraceConfigItem* item = findItem(name);
    if (!item) return 0;
    if (item->type != TRACE_CONFIG_NUM) {
        gen_warning("TraceConfigItems::getNum called on non-Num item \"%s\".", shown(item->name));
        return 0;
    }
    // An item read from a message or JSON may have no value: it reads as 0.
    if (!item->value) return 0;
    return gen_strtoull_impl(item->value, nullptr, 0);
}

const char* TraceConfigItems::getString(const char* name) const
{
    const TraceConfigItem* item = findItem(name);
    if (!item) return nullptr;
    if (item->type != TRACE_CONFIG_STRING && item->type != TRACE_CONFIG_CHOICE) {
        gen_warning("TraceConfigItems::getString called on non-String non-Choice item \"%s\".",
                    shown(item->name));
        return nullptr;
    }
    // Returns the item's own text, which stays valid only until that value is replaced or the item
    // is freed.
    return item->value;
}

uint32_t TraceConfigItems::getChoiceInt(const char* name) const
{
    const TraceConfigItem* item = findItem(name);
    if (!item) return 0;
    return current_choice_int(item);
}

// ---- Setting -----------------------------------------------------------------

TraceConfigItem* TraceConfigItems::setBool(const char* name, bool value, bool hidden_temporary)
{
    TraceConfigItem* item = findItem(name);
    // A missing item is created. An existing item of another type is left unchanged and null is
    // returned, as in setNum and setString.
    if (!item) return addBool(name, value, hidden_temporary);
    if (item->type != TRACE_CONFIG_BOOL) return nullptr;
    set_value_text(item, value ? "On" : "Off", hidden_temporary);
    return item;
}

TraceConfigItem* TraceConfigItems::setNum(const char* name, uint64_t value, bool hidden_temporary)
{
    TraceConfigItem* item = findItem(name);
    if (!item) return addNum(name, value, hidden_temporary);
    if (item->type != TRACE_CONFIG_NUM) return nullptr;
    char buf[kNumTextSize];
    format_num(buf, value);
    set_value_text(item, buf, hidden_temporary);
    return item;
}

TraceConfigItem* TraceConfigItems::setString(const char* name, const char* text, bool hidden_temporary)
{
    TraceConfigItem* item = findItem(name);
    if (!item) return addString(name, text, hidden_temporary);
    if (item->type != TRACE_CONFIG_STRING && item->type != TRACE_CONFIG_CHOICE) return nullptr;
    set_value_text(item, text, hidden_temporary);
    return item;
}

TraceConfigItem* TraceConfigItems::setChoice(const char* name, const char* text, int32_t n,
                                             const char* const* choices, const uint32_t* choice_ints)
{
    TraceConfigItem* item = findItem(name);
    if (!item) {
        // A missing item is created only when a choice list is given. An existing item ignores n,
        // choices and ints, and accepts only text already among its choices.
        if (n == 0) return nullptr;
        return addChoice(name, n, choices, text, choice_ints);
    }
    if (item->type != TRACE_CONFIG_CHOICE) return nullptr;
    if (choice_index(item, text) < 0) {
        gen_warning("TraceConfigItems::setChoice '%s' is not a vaild value for '%s'.", shown(text),
                    shown(item->name));
        return nullptr;
    }
    gen_strreplace(&item->value, text);
    return item;
}

bool TraceConfigItems::setChoiceByInt(const char* name, int32_t value)
{
    TraceConfigItem* item = findItem(name);
    if (!item || item->type != TRACE_CONFIG_CHOICE) return false;
    int32_t index = -1;
    // With an int table the value is matched against the ints, and the first match wins; choices
    // beyond the table match their index. Without one the value is the index itself. For example,
    // ints {0,8} with value 8 pick choice 1.
    if (item->num_choice_ints > 0) {
        for (int32_t i = 0; i < item->num_choices; ++i) {
            if (TraceConfigItem_choiceIntAt(item, i) == static_cast<uint32_t>(value)) {
                index = i;
                break;
            }
        }
    } else if (value >= 0 && value < item->num_choices) {
        index = value;
    }
    if (index < 0) return false;
    gen_strreplace(&item->value, item->choices[index]);
    return true;
}

TraceConfigItem* TraceConfigItems::setChoiceList(const char* name, int32_t n, const char* const* choices,
                                                 const char* default_text, const uint32_t* choice_ints)
{
    // Works only on an existing Choice item. Both value and default become default_text, and
    // without choice_ints the old int table is kept.
    TraceConfigItem* item = findItem(name);
    if (!item || item->type != TRACE_CONFIG_CHOICE) return nullptr;
    // Copies first: the default text may be one of the item's own strings.
    char* new_value = gen_strdup(default_text);
    char* new_default = gen_strdup(default_text);
    TraceConfigItem fresh;
    // The new tables are built in a scratch item, and their pointers are then handed over to the
    // item.
    copy_choices(&fresh, n, choices);
    if (choice_ints) copy_choice_ints(&fresh, n, choice_ints);
    gen_free_hook(item->value);
    gen_free_hook(item->default_value);
    item->value = new_value;
    item->default_value = new_default;
    free_choices(item);
    item->choices = fresh.choices;
    item->num_choices = fresh.num_choices;
    if (choice_ints) {
        free_choice_ints(item);
        item->choice_ints = fresh.choice_ints;
        item->num_choice_ints = fresh.num_choice_ints;
    }
    (void)current_choice_int(item);
    return item;
}

TraceConfigItem* TraceConfigItems::setChoiceListMasked(const char* name, int32_t n,
                                                       const char* const* choices, const char* default_text,
                                                       const uint32_t* choice_ints, uint64_t mask)
{
    // Bits at or above the number of given choices select nothing.
    const char* selected[64];
    uint32_t selected_ints[64];
    int32_t count = 0;
    // Bit i keeps choice i, e.g. mask 0b101 over {A,B,C} keeps A and C with their ints. Only the
    // first 64 choices can be kept.
    for (int32_t i = 0; i < n && i < 64; ++i) {
        if ((mask >> i) & 1) {
            selected[count] = choices ? choices[i] : nullptr;
            if (choice_ints) selected_ints[count] = choice_ints[i];
            ++count;
        }
    }
    return setChoiceList(name, count, selected, default_text, choice_ints ? selected_ints : nullptr);
}

bool TraceConfigItems::isChoiceValid(const char* name, const char* text) const
{
    const TraceConfigItem* item = findItem(name);
    // A missing item accepts any text, so a setChoice that will create it is allowed; a non-Choice
    // item accepts none.
    if (!item) return true;
    if (item->type != TRACE_CONFIG_CHOICE) return false;
    return choice_index(item, text) >= 0;
}

TraceConfigItem* TraceConfigItems::setHidden(const char* name, bool value)
{
    // Like the setters after it, this changes only an existing item and returns null for a missing
    // name, never creating one.
    TraceConfigItem* item = findItem(name);
    if (item) item->hidden = value ? 1 : 0;
    return item;
}

TraceConfigItem* TraceConfigItems::setTemporary(const char* name, bool value)
{
    TraceConfigItem* item = findItem(name);
    if (item) item->temporary = value ? 1 : 0;
    return item;
}

TraceConfigItem* TraceConfigItems::setDisabled(const char* name, bool value)
{
    TraceConfigItem* item = findItem(name);
    if (item) item->disabled = value ? 1 : 0;
    return item;
}

TraceConfigItem* TraceConfigItems::applyDisabled(const char* name, bool value)
{
    TraceConfigItem* item = setDisabled(name, value);
    // When the list's "DVis" bool is on, disabling also hides the item and enabling shows it.
    if (getBool("DVis")) setHidden(name, value);
    return item;
}

TraceConfigItem* TraceConfigItems::setScope(const char* name, uint32_t scope)
{
    TraceConfigItem* item = findItem(name);
    if (item) item->scope = scope;
    return item;
}

TraceConfigItem* TraceConfigItems::setParent(const char* name, const char* parent)
{
    TraceConfigItem* item = findItem(name);
    if (item) gen_strreplace(&item->parent, parent);
    return item;
}

TraceConfigItem* TraceConfigItems::setHelpKey(const char* name, const char* key)
{
    TraceConfigItem* item = findItem(name);
    if (item) gen_strreplace(&item->help_key, key);
    return item;
}

TraceConfigItem* TraceConfigItems::setConfigName(const char* name, const char* config_name)
{
    TraceConfigItem* item = findItem(name);
    if (item) gen_strreplace(&item->config_name, config_name);
    return item;
}

void TraceConfigItems::setHelpKeys(const TraceConfigHelpKey* pairs, int32_t count)
{
    if (!pairs) return;
    // Pairs whose name has no item are skipped, since setHelpKey finds nothing to change.
    for (int32_t i = 0; i < count; ++i) setHelpKey(pairs[i].name, pairs[i].help_key);
}

// ---- Per-core forms ----------------------------------------------------------

TraceConfigItem* TraceConfigItems::addBoolForCore(const char* name, bool value, bool hidden_temporary,
                                                  int32_t core)
{
    // Add forms always create the per-core name, e.g. "Trace (Core 1)"; only the get and set forms
    // fall back to the plain name.
    OwnedText n(TraceConfigItems_coreName(name, core));
    return addBool(n.get(), value, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addStringForCore(const char* name, const char* text, bool hidden_temporary,
                                                    int32_t core)
{
    OwnedText n(TraceConfigItems_coreName(name, core));
    return addString(n.get(), text, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addNumForCore(const char* name, uint64_t value, bool hidden_temporary,
                                                 int32_t core)
{
    OwnedText n(TraceConfigItems_coreName(name, core));
    return addNum(n.get(), value, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::addChoiceForCore(const char* name, int32_t count,
                                                    const char* const* choices, const char* default_text,
                                                    const uint32_t* choice_ints, int32_t core)
{
    OwnedText n(TraceConfigItems_coreName(name, core));
    return addChoice(n.get(), count, choices, default_text, choice_ints);
}

bool TraceConfigItems::getBoolForCore(const char* name, int32_t core) const
{
    OwnedText owned;
    // owned must outlive the call, because the name passed on may be its text.
    return getBool(coreTarget(name, core, owned.slot()));
}

uint64_t TraceConfigItems::getNumForCore(const char* name, int32_t core) const
{
    OwnedText owned;
    return getNum(coreTarget(name, core, owned.slot()));
}

const char* TraceConfigItems::getStringForCore(const char* name, int32_t core) const
{
    OwnedText owned;
    return getString(coreTarget(name, core, owned.slot()));
}

uint32_t TraceConfigItems::getChoiceIntForCore(const char* name, int32_t core) const
{
    OwnedText owned;
    return getChoiceInt(coreTarget(name, core, owned.slot()));
}

TraceConfigItem* TraceConfigItems::setBoolForCore(const char* name, bool value, bool hidden_temporary,
                                                  int32_t core)
{
    OwnedText owned;
    // When no per-core item exists this sets, or creates, the plain-name item rather than a
    // per-core one.
    return setBool(coreTarget(name, core, owned.slot()), value, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::setNumForCore(const char* name, uint64_t value, bool hidden_temporary,
                                                 int32_t core)
{
    OwnedText owned;
    return setNum(coreTarget(name, core, owned.slot()), value, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::setStringForCore(const char* name, const char* text, bool hidden_temporary,
                                                    int32_t core)
{
    OwnedText owned;
    return setString(coreTarget(name, core, owned.slot()), text, hidden_temporary);
}

TraceConfigItem* TraceConfigItems::setChoiceForCore(const char* name, const char* text, int32_t n,
                                                    const char* const* choices, const uint32_t* choice_ints,
                                                    int32_t core)
{
    OwnedText owned;
    return setChoice(coreTarget(name, core, owned.slot()), text, n, choices, choice_ints);
}

TraceConfigItem* TraceConfigItems::setHiddenForCore(const char* name, bool value, int32_t core)
{
    OwnedText owned;
    return setHidden(coreTarget(name, core, owned.slot()), value);
}

TraceConfigItem* TraceConfigItems::setTemporaryForCore(const char* name, bool value, int32_t core)
{
    OwnedText owned;
    return setTemporary(coreTarget(name, core, owned.slot()), value);
}

TraceConfigItem* TraceConfigItems::setDisabledForCore(const char* name, bool value, int32_t core)
{
    OwnedText owned;
    return setDisabled(coreTarget(name, core, owned.slot()), value);
}

TraceConfigItem* TraceConfigItems::applyDisabledForCore(const char* name, bool value, int32_t core)
{
    OwnedText owned;
    return applyDisabled(coreTarget(name, core, owned.slot()), value);
}

TraceConfigItem* TraceConfigItems::setScopeForCore(const char* name, uint32_t scope, int32_t core)
{
    OwnedText owned;
    return setScope(coreTarget(name, core, owned.slot()), scope);
}

TraceConfigItem* TraceConfigItems::setParentForCore(const char* name, const char* parent, int32_t core)
{
    OwnedText owned;
    return setParent(coreTarget(name, core, owned.slot()), parent);
}

TraceConfigItem* TraceConfigItems::setHelpKeyForCore(const char* name, const char* key, int32_t core)
{
    OwnedText owned;
    return setHelpKey(coreTarget(name, core, owned.slot()), key);
}

TraceConfigItem* TraceConfigItems::setChoiceListForCore(const char* name, int32_t n,
                                                        const char* const* choices, const char* default_text,
                                                        const uint32_t* choice_ints, int32_t core)
{
    OwnedText owned;
    return setChoiceList(coreTarget(name, core, owned.slot()), n, choices, default_text, choice_ints);
}

TraceConfigItem* TraceConfigItems::setChoiceListMaskedForCore(const char* name, int32_t n,
                                                              const char* const* choices,
                                                              const char* default_text,
                                                              const uint32_t* choice_ints, uint64_t mask,
                                                              int32_t core)
{
    OwnedText owned;
    return setChoiceListMasked(coreTarget(name, core, owned.slot()), n, choices, default_text, choice_ints,
                               mask);
}

// ---- Requirements, visibility, marks -----------------------------------------

bool TraceConfigItems::isRequirementMet(const TraceConfigItem* item) const
{
    // A disabled item never meets its requirement, and an item with no requirement always does.
    // Otherwise the named item must exist and its value must equal requires_value, ignoring case.
    if (!item || item->disabled) return false;
    if (!item->requires_name) return true;
    const TraceConfigItem* required = findItem(item->requires_name);
    if (!required) return false;
    return same_text(required->value, item->requires_value);
}

bool TraceConfigItems::hasVisibleItems() const
{
    for (int32_t i = 0; i < num; ++i) {
        if (!items[i].hidden) return true;
    }
    return false;
}

void TraceConfigItems::clearMarks()
{
    for (int32_t i = 0; i < num; ++i) items[i].mark = 0;
}

// ---- Comparison, merge, difference -------------------------------------------

bool TraceConfigItems::itemsDiffer(const TraceConfigItem* a, const TraceConfigItem* b, bool ignore_flags)
{
    // Type, name, default, temporary and mark are never compared, and hidden and disabled are
    // compared only without ignore_flags. Choices and ints must match in order.
    if (!ignore_flags && (a->hidden != b->hidden || a->disabled != b->disabled)) return true;
    if (!same_text(a->value, b->value)) return true;
    if (a->num_choices != b->num_choices || a->num_choice_ints != b->num_choice_ints) return true;
    for (int32_t i = 0; i < a->num_choices; ++i) {
        if (!same_text(a->choices[i], b->choices[i])) return true;
    }
    for (int32_t i = 0; i < a->num_choice_ints; ++i) {
        if (a->choice_ints[i] != b->choice_ints[i]) return true;
    }
    return false;
}

bool TraceConfigItems::equals(const TraceConfigItems& other) const
{
    // Items are matched by type and name in any order, with the first match taken, so equal counts
    // plus a partner for each of ours is enough.
    if (num != other.num) return false;
    for (int32_t i = 0; i < num; ++i) {
        const TraceConfigItem* mine = &items[i];
        const TraceConfigItem* theirs = nullptr;
        for (int32_t j = 0; j < other.num; ++j) {
            if (other.items[j].type == mine->type && same_text(other.items[j].name, mine->name)) {
                theirs = &other.items[j];
                break;
            }
        }
        if (!theirs || itemsDiffer(mine, theirs, false)) return false;
    }
    return true;
}

void TraceConfigItems::merge(const TraceConfigItems& other)
{
    // Merging with itself would free items while copying them, so it is skipped.
    if (&other == this) return;
    for (int32_t i = 0; i < other.num; ++i) {
        TraceConfigItem* mine = findItem(other.items[i].name);
        // A same-named item is replaced wholesale by a deep copy, including its type and flags;
        // names we lack are appended in the other list's order.
        if (mine) {
            TraceConfigItem copy;
            TraceConfigItem_copy(&copy, &other.items[i]);
            TraceConfigItem_free(mine);
            *mine = copy;
        } else {
            addCopy(&other.items[i]);
        }
    }
}

TraceConfigItems* TraceConfigItems::diff(const TraceConfigItems& other, bool ignore_flags) const
{
    TraceConfigItems* result = nullptr;
    for (int32_t i = 0; i < other.num; ++i) {
        // Compares by position, not name: the other list's item i is reported when we have no item
        // i or it differs. For example, against our two items, an other list of three that agrees
        // on the first two gives a new list holding only its third. Returns null when nothing
        // differs; otherwise the caller owns the result.
        if (i < num && !itemsDiffer(&items[i], &other.items[i], ignore_flags)) continue;
        if (!result) result = new TraceConfigItems();
        result->addCopy(&other.items[i]);
    }
    return result;
}

// ---- numericText -------------------------------------------------------------

char* TraceConfigItems::numericText(const char* text)
{
    if (!text) return nullptr;
    // Only tab, newline and space count as blanks, so text ending in "\r" is refused.
    auto is_blank = [](char c) { return c == '\t' || c == '\n' || c == ' '; };
    while (is_blank(*text)) ++text;
    char* copy = gen_strdup(text);
    char* end = nullptr;
    (void)gen_strtoull_impl(copy, &end, 0);
    if (!end || end == copy) {
        gen_free_hook(copy);
        return nullptr;
    }
    // Anything but blanks after the number refuses the text, e.g. "  42\t" gives "42", but "42 x"
    // gives null.
    for (const char* p = end; *p; ++p) {
        if (!is_blank(*p)) {
            gen_free_hook(copy);
            return nullptr;
        }
    }
    *end = '\0';
    return copy;
}

// ---- Descriptor tables -------------------------------------------------------

bool TraceConfigItems_Populate(TraceConfigItems* items, const TraceConfigItemDescTable* table)
{
    if (!table || !items) return false;
    // Descriptors whose name is already in the list are skipped, so existing items keep their
    // values and flags.
    for (uint32_t i = 0; i < table->count; ++i) {
        const TraceConfigItemDesc& d = table->entries[i];
        if (items->findItem(d.name)) continue;
        TraceConfigItem* item = nullptr;
        switch (d.type) {
            case TRACE_CONFIG_BOOL:
                item = items->addBool(d.name, d.default_value != 0, false);
                break;
            case TRACE_CONFIG_STRING:
                // String items start with no value.
                item = items->addString(d.name, nullptr, false);
                break;
            case TRACE_CONFIG_NUM:
                item = items->addNum(d.name, d.default_value, false);
                break;
            case TRACE_CONFIG_CHOICE:
                GEN_ASSERT(d.default_value < d.num_choices,
                           "TraceConfigItems_Populate: default_value out of range.");
                if (d.default_value >= d.num_choices) return false;  // only when a replaced exit hook returns
                item = items->addChoice(d.name, static_cast<int32_t>(d.num_choices), d.choices,
                                        d.choices[d.default_value], d.choice_ints);
                break;
            case TRACE_CONFIG_GROUP:
                item = items->addItem(TRACE_CONFIG_GROUP, d.name, nullptr, false);
                break;
            default:
                GEN_ASSERT(false, "TraceConfigItems_Populate: unsupported type.");
                return false;
        }
        GEN_ASSERT(item != nullptr, "TraceConfigItems_Populate: failed to add item.");
        if (!item) return false;
        // Descriptors of struct 2, or marked hide, become hidden and temporary and get no config
        // name or parent; "Buffer Size" is hidden in every case.
        if (d.struct_id == 2 || d.hide) {
            item->hidden = 1;
            item->temporary = 1;
        } else {
            if (same_text(item->name, "Buffer Size")) item->hidden = 1;
            gen_strreplace(&item->config_name, d.config_name);
            gen_strreplace(&item->parent, d.parent);
        }
    }
    // List-level label, tree name and help key are filled in only where the list has none yet.
    if (!items->guiLabel()) items->setGuiLabel(table->gui_label);
    if (!items->configFileChildTreeName())
        items->setConfigFileChildTreeName(table->config_file_child_tree_name);
    if (!items->helpKey()) items->setListHelpKey(table->help_key);
    return true;
}

namespace {

// Descriptors whose option a plain record stores.
bool stored_in(const TraceConfigItemDesc& d, uint32_t struct_id)
{
    // Groups and zero-size descriptors have no field in the record.
    return d.struct_id == struct_id && d.type != TRACE_CONFIG_GROUP && d.size != 0;
}

}  // namespace

bool TraceConfigItems_FromStruct(TraceConfigItems* items, uint32_t struct_id, const void* structure,
                                 const TraceConfigItemDescTable* table)
{
    if (!items || !structure || !table) return false;
    const auto* base = static_cast<const uint8_t*>(structure);
    for (uint32_t i = 0; i < table->count; ++i) {
        const TraceConfigItemDesc& d = table->entries[i];
        if (!stored_in(d, struct_id)) continue;
        uint64_t value = 0;
        // Fields are read with memcpy at their byte offset in native byte order, so offsets need
        // no alignment.
        switch (d.size) {
            case 1: {
                uint8_t v;
                memcpy(&v, base + d.offset, 1);
                value = v;
                break;
            }
            case 2: {
                uint16_t v;
                memcpy(&v, base + d.offset, 2);
                value = v;
                break;
            }
            case 4: {
                uint32_t v;
                memcpy(&v, base + d.offset, 4);
                value = v;
                break;
            }
            case 8:
                memcpy(&value, base + d.offset, 8);
                break;
            default:
                GEN_ASSERT(false, "TraceConfigItems_FromStruct: unsupported size.");
                return false;
        }
        TraceConfigItem* item = nullptr;
        switch (d.type) {
            case TRACE_CONFIG_BOOL:
                item = items->setBool(d.name, value != 0, false);
                break;
            case TRACE_CONFIG_NUM:
                item = items->setNum(d.name, value, false);
                break;
            case TRACE_CONFIG_CHOICE: {
                int32_t found = -1;
                for (uint32_t c = 0; c < d.num_choices; ++c) {
                    // A descriptor without choice ints lets each choice stand for its index.
                    const uint32_t choice_int = d.choice_ints ? d.choice_ints[c] : c;
                    // Each choice int is sign-extended from 32 bits before comparing, so int
                    // 0xFFFFFFFF matches only a value of 64 one-bits, such as an 8-byte field of
                    // -1.
                    const auto extended =
                        static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(choice_int)));
                    if (extended == value) {
                        found = static_cast<int32_t>(c);
                        break;
                    }
                }
                // An unmatched value leaves item null, so after the warning the assertion below
                // fires and false is returned.
                if (found < 0) {
                    gen_warning("Illegal value for \"%s\"", shown(d.name));
                    break;
                }
                // When the item exists and its own list lacks this text, its value is left as it
                // was.
                if (items->isChoiceValid(d.name, d.choices[found])) {
                    item = items->setChoice(d.name, d.choices[found], static_cast<int32_t>(d.num_choices),
                                            d.choices, d.choice_ints);
                } else {
                    item = items->findItem(d.name);
                }
                break;
            }
            default:
                GEN_ASSERT(false, "TraceConfigItems_FromStruct: unsupported type.");
                return false;
        }
        GEN_ASSERT(item != nullptr, "TraceConfigItems_FromStruct: failed to add item.");
        if (!item) return false;
    }
    return true;
}

bool TraceConfigItems_ToStruct(const TraceConfigItems* items, uint32_t struct_id, void* structure,
                               const TraceConfigItemDescTable* table)
{
    if (!items || !structure || !table) return false;
    auto* base = static_cast<uint8_t*>(structure);
    for (uint32_t i = 0; i < table->count; ++i) {
        const TraceConfigItemDesc& d = table->entries[i];
        if (!stored_in(d, struct_id)) continue;
        // A missing item is warned about and skipped, leaving its field unchanged.
        if (!items->findItem(d.name)) {
            gen_warning("TraceConfigItems_ToStruct: No Config item with the name \"%s\"", shown(d.name));
            continue;
        }
        uint64_t value = 0;
        switch (d.type) {
            case TRACE_CONFIG_BOOL:
                value = items->getBool(d.name) ? 1 : 0;
                break;
            case TRACE_CONFIG_NUM:
                value = items->getNum(d.name);
                break;
            case TRACE_CONFIG_CHOICE:
                value = items->getChoiceInt(d.name);
                break;
            default:
                GEN_ASSERT(false, "TraceConfigItems_ToStruct: unsupported type.");
                return false;
        }
        // Values are cut to the field width, e.g. Num 0x1234 into a 1-byte field stores 0x34.
        switch (d.size) {
            case 1: {
                const auto v = static_cast<uint8_t>(value);
                memcpy(base + d.offset, &v, 1);
                break;
            }
            case 2: {
                const auto v = static_cast<uint16_t>(value);
                memcpy(base + d.offset, &v, 2);
                break;
            }
            case 4: {
                const auto v = static_cast<uint32_t>(value);
                memcpy(base + d.offset, &v, 4);
                break;
            }
            case 8:
                memcpy(base + d.offset, &value, 8);
                break;
            default:
                GEN_ASSERT(false, "TraceConfigItems_ToStruct: unsupported size.");
                return false;
        }
    }
    return true;
}
