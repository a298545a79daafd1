// Objects handed to the process for deletion at exit, in a chosen order.
#pragma once

// Base of objects that may be scheduled for deletion at exit.
class DeleteAble {
public:
    DeleteAble() = default;
    virtual ~DeleteAble() = default;
    DeleteAble(const DeleteAble&) = delete;
    DeleteAble& operator=(const DeleteAble&) = delete;
};

// Adds the object to the deletion registry under the order (lower orders are
// deleted first; equal orders in scheduling order). The first call registers
// zap_them with atexit. A scheduled object must not be deleted otherwise.
void scheduleDelete(DeleteAble* object, float order);

// Deletes every scheduled object in order and releases the registry,
// writing "zap_them: called" and "zap_them: returning" (or, without a
// registry, "zap_them: returning early") under the event-log category
// "deleteable". Runs at exit; callable directly.
void zap_them();
