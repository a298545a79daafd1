/*
 * Keeps objects scheduled for deletion in a multimap keyed by order, created on first use, and
 * deletes them lowest order first, either from an atexit hook registered on the first scheduling
 * or when zap_them is called directly.
 */
#include "shared/libcxxutil/ut_deleteable.h"

#include <cstdlib>
#include <map>

#include "shared/varne.h"

namespace {

// Ascending by order; a multimap keeps equal orders in insertion order.
using DeleteRegistry = std::multimap<float, DeleteAble*>;

DeleteRegistry* registry = nullptr;
bool exitRegistered = false;

void zapAtExit()
{
    zap_them();
}

}  // namespace

void scheduleDelete(DeleteAble* object, float order)
{
    if (!exitRegistered) {
        atexit(zapAtExit);
        exitRegistered = true;
    }
    if (!registry) registry = new DeleteRegistry;
    registry->emplace(order, object);
}

void zap_them()
{
    VARNE_LogString("deleteable", "zap_them: called");
    if (!registry) {
        VARNE_LogString("deleteable", "zap_them: returning early");
        return;
    }
    DeleteRegistry* r = registry;
    // Detached before deleting, so a second call (the atexit one after a direct call) returns
    // early.
    registry = nullptr;
    for (auto& entry : *r) delete entry.second;
    delete r;
    VARNE_LogString("deleteable", "zap_them: returning");
}
