// The configuration items as the STM decoder reads them, and the warnings a
// configuration draws where the decoder reads an item other than its user
// meant: an item of another type than the decoder reads (read as Off, 0,
// no text or the choice integer 0), a Bool item whose value is neither On
// nor Off (read as Off), an item that nothing reads although its name lies
// close to one the decoder reads (a misspelt name, which has no effect), a
// core number on an item the decoder reads for every core (no effect), and
// an output file item that names no file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class TraceConfigItems;
class TracePluginSTMSupport;

struct STMItemRead {
    const char* name;
    uint32_t type;  // TRACE_CONFIG_BOOL, _NUM, _STRING or _CHOICE
    // Read for a core (or a trace sink) as "<name> (Core <n>)" first, then
    // as <name>; the others are read as <name> only.
    bool per_core;
};

// Every item name the decoder reads.
const std::vector<STMItemRead>& stm_items_read();

// What the configuration's output set-up took from its items.
struct STMOutputsInUse {
    // The ID item that named the streams set up (empty: none): its own
    // warning (stm_id_item_problem) tells its type.
    std::string ids_item;
    // The item that named the output file (empty: no output set up), and
    // whether the name the writer took is empty.
    std::string file_item;
    bool file_unnamed = false;
};

// The items of the support's outputs as set up.
STMOutputsInUse stm_outputs_in_use(const TracePluginSTMSupport& support);

// The warnings of the items, one per item at fault, in the list's order
// (only the first item of a name is read):
// - an item the decoder reads, of another type than it reads (a String
//   item is also read from a Choice item), with what it reads instead;
//   not the ID item in use, which has its own warning;
// - a Bool item the decoder reads whose value is not "On" or "Off" (either
//   case; an item without a value reads as Off like an absent one and draws
//   none);
// - the output file item in use when the writer took an empty name;
// - an item with a "(Core <n>)" suffix whose name without it the decoder
//   reads for every core, not per core;
// - an item whose name (without a "(Core <n>)" suffix) neither the decoder
//   nor any other part of a trace session reads but lies within a few
//   letters of one the decoder reads, with the nearest such name.
// Groups draw only the first.
std::vector<std::string> stm_item_warnings(const TraceConfigItems& items, const STMOutputsInUse& in_use = {});
