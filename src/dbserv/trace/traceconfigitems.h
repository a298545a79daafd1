// Configuration items: the typed option list through which the trace server
// and a decoder agree on trace options.
//
// The decoder publishes the items it understands (type, default, allowed
// values, labels, visibility); the trace server shows and stores them and
// sends them back with the user's values; the decoder reads the values by
// name. Item names, choices, the Bool value "On" and requirement values are
// compared ignoring ASCII case. A Bool holds "On" or "Off", a Num a number
// written "0x%llx" (read back in any base the number reader accepts), a
// String any text, a Choice one of its choices.
//
// Targets with several cores use per-core variants of an item, named
// "<name> (Core <n>)", with a fall-back to the plain item.
//
// The list owns its items and every string and array in them; strings
// passed in are copied (through the allocation hooks) and strings returned
// belong to the list, valid until the item changes or the list is destroyed.
// Pointers to items are invalidated when the list grows.
#pragma once

#include <cstdint>

struct JsValue;

// Item types.
enum TraceConfigItemType : uint32_t {
    TRACE_CONFIG_BOOL = 0,
    TRACE_CONFIG_STRING = 1,
    TRACE_CONFIG_NUM = 2,
    TRACE_CONFIG_CHOICE = 3,
    TRACE_CONFIG_GROUP = 4,  // a heading other items name as parent; no value
};

// One option. Fields in the order the message form carries them (scope
// travels last there).
struct TraceConfigItem {
    uint32_t type = TRACE_CONFIG_BOOL;
    uint32_t scope = 0;     // the trace server's; carried unchanged
    uint8_t hidden = 0;     // not shown to the user
    uint8_t temporary = 0;  // not stored between sessions
    uint8_t disabled = 0;   // shown but not editable; never meets a requirement
    char* name = nullptr;   // identity within the list
    char* config_name = nullptr;
    char* help_key = nullptr;
    char* parent = nullptr;  // name of the group item shown above it
    char* requires_name = nullptr;
    char* requires_value = nullptr;
    char* default_value = nullptr;
    char* value = nullptr;
    int32_t num_choices = 0;
    char** choices = nullptr;
    // Either empty or one integer per choice; when empty a choice stands for
    // its index. An item read from outside may have fewer ints than
    // choices: a choice without an int then stands for its index.
    int32_t num_choice_ints = 0;
    uint32_t* choice_ints = nullptr;
    uint8_t mark = 0;  // per-item flag carried in no form
};

// One (item name, help key) pair for TraceConfigItems::setHelpKeys.
struct TraceConfigHelpKey {
    const char* name;
    const char* help_key;
};

// The integer a choice at the given index stands for: its choice int when
// the item has one at that index, otherwise the index.
uint32_t TraceConfigItem_choiceIntAt(const TraceConfigItem* item, int32_t index);

class TraceConfigItems {
public:
    TraceConfigItems() = default;
    TraceConfigItems(const TraceConfigItems& other);
    TraceConfigItems& operator=(const TraceConfigItems& other);
    ~TraceConfigItems();

    // ---- The list ----------------------------------------------------------

    // Frees every item and the three labels; count and capacity 0. The
    // allow-new-items flag is kept.
    void clear();
    int32_t count() const { return num; }
    int32_t capacity() const { return capacity_; }
    TraceConfigItem* item(int32_t index) { return index >= 0 && index < num ? &items[index] : nullptr; }
    const TraceConfigItem* item(int32_t index) const
    {
        return index >= 0 && index < num ? &items[index] : nullptr;
    }
    bool allowNewItems() const { return allow_new_items != 0; }
    void setAllowNewItems(bool allow) { allow_new_items = allow ? 1 : 0; }
    const char* guiLabel() const { return gui_label; }
    const char* configFileChildTreeName() const { return config_file_child_tree_name; }
    const char* helpKey() const { return help_key; }
    void setGuiLabel(const char* text);
    void setConfigFileChildTreeName(const char* text);
    void setListHelpKey(const char* text);

    // ---- Look-up -----------------------------------------------------------

    // First item whose name equals the argument ignoring ASCII case.
    TraceConfigItem* findItem(const char* name) const;
    // The item named "<name> (Core <core>)"; no fall-back.
    TraceConfigItem* findItemForCore(const char* name, int32_t core) const;

    // ---- Adding (each warns for a closed list or a duplicate name and
    // adds all the same) -----------------------------------------------------

    TraceConfigItem* addItem(uint32_t type, const char* name, const char* value, bool hidden_temporary);
    TraceConfigItem* addBool(const char* name, bool value, bool hidden_temporary);
    TraceConfigItem* addString(const char* name, const char* text, bool hidden_temporary);
    TraceConfigItem* addNum(const char* name, uint64_t value, bool hidden_temporary);
    TraceConfigItem* addChoice(const char* name, int32_t n, const char* const* choices,
                               const char* default_text, const uint32_t* choice_ints);
    TraceConfigItem* addCopy(const TraceConfigItem* item);
    // For readers of the message and JSON forms: makes an empty list hold n
    // empty items (count and capacity n) and returns the first; null for an
    // n of 0 or below or a list that is not empty.
    TraceConfigItem* allocateItems(int32_t n);
    // Keeps the first n items and frees the rest (the capacity stays); for
    // readers whose count turned out lower than the items they allocated.
    void truncateItems(int32_t n);
    [[nodiscard]] bool removeItem(const char* name);

    // ---- Reading (an absent item reads as false, 0 or null silently) -----

    bool getBool(const char* name) const;
    uint64_t getNum(const char* name) const;
    const char* getString(const char* name) const;
    uint32_t getChoiceInt(const char* name) const;

    // ---- Setting (a wrong-type item gives null) ----------------------------

    TraceConfigItem* setBool(const char* name, bool value, bool hidden_temporary);
    TraceConfigItem* setNum(const char* name, uint64_t value, bool hidden_temporary);
    TraceConfigItem* setString(const char* name, const char* text, bool hidden_temporary);
    TraceConfigItem* setChoice(const char* name, const char* text, int32_t n, const char* const* choices,
                               const uint32_t* choice_ints);
    [[nodiscard]] bool setChoiceByInt(const char* name, int32_t value);
    TraceConfigItem* setChoiceList(const char* name, int32_t n, const char* const* choices,
                                   const char* default_text, const uint32_t* choice_ints);
    // setChoiceList with entry i of the given choices (and ints) for every set
    // bit i of the mask below n, in increasing order.
    TraceConfigItem* setChoiceListMasked(const char* name, int32_t n, const char* const* choices,
                                         const char* default_text, const uint32_t* choice_ints,
                                         uint64_t mask);
    bool isChoiceValid(const char* name, const char* text) const;
    TraceConfigItem* setHidden(const char* name, bool value);
    TraceConfigItem* setTemporary(const char* name, bool value);
    TraceConfigItem* setDisabled(const char* name, bool value);
    // setDisabled; while the Bool item "DVis" is On also setHidden.
    TraceConfigItem* applyDisabled(const char* name, bool value);
    TraceConfigItem* setScope(const char* name, uint32_t scope);
    TraceConfigItem* setParent(const char* name, const char* parent);
    TraceConfigItem* setHelpKey(const char* name, const char* key);
    TraceConfigItem* setConfigName(const char* name, const char* config_name);
    void setHelpKeys(const TraceConfigHelpKey* pairs, int32_t count);

    // ---- Per-core forms: the per-core item when it exists, else the plain
    // item (which a setter may add); adders add under the per-core name ----

    TraceConfigItem* addBoolForCore(const char* name, bool value, bool hidden_temporary, int32_t core);
    TraceConfigItem* addStringForCore(const char* name, const char* text, bool hidden_temporary,
                                      int32_t core);
    TraceConfigItem* addNumForCore(const char* name, uint64_t value, bool hidden_temporary, int32_t core);
    TraceConfigItem* addChoiceForCore(const char* name, int32_t n, const char* const* choices,
                                      const char* default_text, const uint32_t* choice_ints, int32_t core);
    bool getBoolForCore(const char* name, int32_t core) const;
    uint64_t getNumForCore(const char* name, int32_t core) const;
    const char* getStringForCore(const char* name, int32_t core) const;
    uint32_t getChoiceIntForCore(const char* name, int32_t core) const;
    TraceConfigItem* setBoolForCore(const char* name, bool value, bool hidden_temporary, int32_t core);
    TraceConfigItem* setNumForCore(const char* name, uint64_t value, bool hidden_temporary, int32_t core);
    TraceConfigItem* setStringForCore(const char* name, const char* text, bool hidden_temporary,
                                      int32_t core);
    TraceConfigItem* setChoiceForCore(const char* name, const char* text, int32_t n,
                                      const char* const* choices, const uint32_t* choice_ints, int32_t core);
    TraceConfigItem* setHiddenForCore(const char* name, bool value, int32_t core);
    TraceConfigItem* setTemporaryForCore(const char* name, bool value, int32_t core);
    TraceConfigItem* setDisabledForCore(const char* name, bool value, int32_t core);
    TraceConfigItem* applyDisabledForCore(const char* name, bool value, int32_t core);
    TraceConfigItem* setScopeForCore(const char* name, uint32_t scope, int32_t core);
    TraceConfigItem* setParentForCore(const char* name, const char* parent, int32_t core);
    TraceConfigItem* setHelpKeyForCore(const char* name, const char* key, int32_t core);
    TraceConfigItem* setChoiceListForCore(const char* name, int32_t n, const char* const* choices,
                                          const char* default_text, const uint32_t* choice_ints,
                                          int32_t core);
    TraceConfigItem* setChoiceListMaskedForCore(const char* name, int32_t n, const char* const* choices,
                                                const char* default_text, const uint32_t* choice_ints,
                                                uint64_t mask, int32_t core);

    // ---- Requirements, visibility, marks -----------------------------------

    bool isRequirementMet(const TraceConfigItem* item) const;
    bool hasVisibleItems() const;
    void clearMarks();

    // ---- Comparison, merge, difference -------------------------------------

    static bool itemsDiffer(const TraceConfigItem* a, const TraceConfigItem* b, bool ignore_flags);
    bool equals(const TraceConfigItems& other) const;
    void merge(const TraceConfigItems& other);
    // The items of `other` that differ by position from this list's, in a new
    // list the caller owns (delete); null when nothing differs.
    TraceConfigItems* diff(const TraceConfigItems& other, bool ignore_flags) const;

    // ---- Forms ---------------------------------------------------------------

    // A new JSON object (owned by the caller).
    JsValue* toJSON() const;
    // Reads an object into this (empty) list; false when a needed member is
    // missing or malformed (reading goes on, keeping what was read).
    [[nodiscard]] bool fromJSON(const JsValue* value);
    // The JSON form printed on one line; a new text (free it through the free
    // hook).
    char* toJSONText() const;
    [[nodiscard]] bool fromJSONText(const char* text);
    // One event-log string record per item when VARNELogTraceConfigItems is on.
    void dump() const;

    // A copy of the text without surrounding blanks when the whole text is
    // one number; otherwise null. Free the copy through the free hook.
    static char* numericText(const char* text);

private:
    TraceConfigItem* appendSlot();
    const char* coreTarget(const char* name, int32_t core, char** owned) const;

    int32_t num = 0;
    int32_t capacity_ = 0;
    TraceConfigItem* items = nullptr;
    char* gui_label = nullptr;
    char* config_file_child_tree_name = nullptr;
    char* help_key = nullptr;
    uint8_t allow_new_items = 1;
};

// The per-core name "<name> (Core <core>)" in a new text (free it through the
// free hook).
char* TraceConfigItems_coreName(const char* name, int32_t core);
// The same name written into a caller's buffer of the given size, by the
// pattern "%s (%s %d)" with the word "Core"; the result is that of
// gen_snprintf.
int32_t TraceConfigItems_coreNameInto(char* buffer, uint64_t size, const char* name, int32_t core);

// Deep copy of an item into an empty slot; frees an item's contents.
void TraceConfigItem_copy(TraceConfigItem* dst, const TraceConfigItem* src);
void TraceConfigItem_free(TraceConfigItem* item);

// ---- Descriptor tables: static declarations of option sets ----------------

struct TraceConfigItemDesc {
    const char* name;
    const char* config_name;  // null: none
    uint32_t type;            // TraceConfigItemType
    uint32_t struct_id;       // record holding the option; 2 = hidden and temporary
    int32_t offset;           // of the field in that record
    uint32_t size;            // 1, 2, 4 or 8; 0 when not stored
    uint32_t default_value;   // Bool value, Num value, or index of the default choice
    uint32_t num_choices;
    const char* const* choices;
    const uint32_t* choice_ints;  // null: a choice stands for its index
    const char* parent;           // null: none
    uint8_t hide;                 // hidden and temporary
};

struct TraceConfigItemDescTable {
    const char* gui_label;
    const char* config_file_child_tree_name;
    const char* help_key;
    const TraceConfigItemDesc* entries;
    uint32_t count;
};

// Adds the table's options not yet in the list; false for a null table.
[[nodiscard]] bool TraceConfigItems_Populate(TraceConfigItems* items, const TraceConfigItemDescTable* table);
// Sets items from the fields of a plain record whose struct id matches.
bool TraceConfigItems_FromStruct(TraceConfigItems* items, uint32_t struct_id, const void* structure,
                                 const TraceConfigItemDescTable* table);
// Stores item values into the fields of a plain record whose struct id
// matches, truncated to each field's size.
bool TraceConfigItems_ToStruct(const TraceConfigItems* items, uint32_t struct_id, void* structure,
                               const TraceConfigItemDescTable* table);
