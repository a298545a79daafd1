// The configuration items as the STM decoder reads them, and the warnings a
// configuration draws where the decoder reads an item other than its user
// meant: a Bool item whose value is neither On nor Off (read as Off), and
// an item that nothing reads although its name lies close to one the
// decoder reads (a misspelt name, which has no effect).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TraceConfigItems;

struct STMItemRead {
    const char* name;
    uint32_t type;  // TRACE_CONFIG_BOOL, _NUM, _STRING or _CHOICE
};

// Every item name the decoder reads (also as "<name> (Core <n>)").
const std::vector<STMItemRead>& stm_items_read();

// The warnings of the items, one per item at fault, in the list's order:
// a Bool item the decoder reads whose value is not "On" or "Off" (either
// case; an item without a value reads as Off like an absent one and draws
// none), and an item whose name (without a "(Core <n>)" suffix) neither the
// decoder nor any other part of a trace session reads but lies within a
// few letters of one the decoder reads, with the nearest such name. Groups
// draw none.
std::vector<std::string> stm_item_warnings(const TraceConfigItems& items);
