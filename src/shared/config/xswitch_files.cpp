// Switch files read at start-up and the WhiteBoard synchronisation of the
// product switch table.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "shared/config/attr_file.h"
#include "shared/config/indconfig.h"
#include "shared/config/simple_reader.h"
#include "shared/config/xswitch.h"
#include "shared/config/xswitch_services.h"
#include "shared/gen_alloc.h"
#include "shared/gen_filecontent.h"
#include "shared/gen_host.h"
#include "shared/gen_number.h"
#include "shared/gen_path.h"
#include "shared/gen_string.h"
#include "shared/gen_viewpath.h"
#include "shared/genout.h"
#include "shared/indgeninit.h"
#include "shared/libcxxutil/ut_list.h"

// A change made locally before the group was joined.
struct XSwitchPending {
    // A copy made with gen_strdup and freed with gen_free_hook when the entry is published or
    // cleared; it keeps the text the caller gave, which may be a number such as "488".
    char* name = nullptr;
    uint8_t value = 0;
};

namespace {

struct PendingNode : UTListNode {
    XSwitchPending* payload = nullptr;
};

}  // namespace

struct XSwitchGroup {
    WhiteBoardInterface* client = nullptr;
};

namespace {

const char* const kGroup = "XSwitch";

// Null until a join succeeds and again after leaving; while it is null, xswitch_set_by_name queues
// changes instead of publishing them.
XSwitchGroup* group_handle = nullptr;

// The queue of local changes made before the join.
struct PendingList {
    UTList list;
    PendingList() { list.init(); }
    ~PendingList() { clear(); }
    // Unlinks from the head until the list is empty, freeing each entry's name, payload and node;
    // the destructor of the static object runs it at exit.
    void clear()
    {
        while (list.head) {
            PendingNode* n = static_cast<PendingNode*>(list.head);
            list.unlink(n);
            gen_free_hook(n->payload->name);
            delete n->payload;
            delete n;
        }
    }
} xswitch_pending;

bool is_space(int c)
{
    return gen_isspace(c) || c == '\v';
}

bool names_user(AttrStrElem* names, const char* user)
{
    for (AttrStrElem* e = names; e; e = e->next)
        if (gen_strequal(e->text, user)) return true;
    return false;
}

}  // namespace

// ---- start-up load ---------------------------------------------------------------------------

void xswitch_load(void)
{
    // The groups database is applied first, so an entry in any .xsw file overrides it for the same
    // switch.
    xswitch_load_groups_db();
    const char* prog = gen_getprogname();
    char* file = gen_replace_extension(prog ? prog : "", ".xsw");
    // Every existing file is read in the order bin, site defaults, install config, user config; a
    // later file overwrites earlier values, so the user's file wins.
    const char* dirs[] = {gen_getbindir(), gen_getsitedefaultsdir(4), gen_getinstallconfigdir(4),
                          gen_getuserconfigdir(0, nullptr)};
    for (const char* dir : dirs) {
        if (!dir) continue;
        char* path = gen_path_join(dir, file);
        xswitch_read_xsw_file(path);
        gen_free_hook(path);
    }
    gen_free_hook(file);
}

void xswitch_load_groups_db(void)
{
    char* user = gen_getusername();
    const char* dirs[] = {gen_getuserconfigdir(0, nullptr), gen_getinstallconfigdir(4),
                          gen_getsitedefaultsdir(4)};
    // The search runs in the reverse order, user config first; only the first file that can be
    // read is used, and missing directories are skipped.
    for (const char* dir : dirs) {
        if (!dir) continue;
        char* path = gen_path_join(dir, "xswitch_groups.udb");
        bool done = xswitch_read_udb_file(path, user);
        gen_free_hook(path);
        if (done) break;
    }
    gen_free_hook(user);
}

bool xswitch_read_udb_file(const char* path, const char* user)
{
    simple_reader_hooks hooks;
    AttrFile* file = new AttrFile("xswitch groups", &hooks, false);
    // Only an unreadable file returns false and lets the search go on; a badly formed file draws a
    // warning but still ends the search.
    if (!file->read(path)) {
        delete file;
        return false;
    }
    AttrNode* groups = file->findChild("groups");
    AttrNode* switches = file->findChild("switches");
    if (!groups || !switches) {
        gen_warning("%s exists but is badly formed.\n", path);
    } else {
        for (AttrNode* sw = switches->firstChild(false); sw; sw = sw->nextSibling(false))
            xswitch_apply_udb_switch(sw, groups, user, path);
    }
    delete file;
    return true;
}

void xswitch_apply_udb_switch(AttrNode* sw, AttrNode* groups, const char* user, const char* path)
{
    if (!user) return;
    bool direct = names_user(sw->getOptStrList("names"), user);
    bool via_group = false;
    if (!direct) {
        // A user not named directly still matches when any listed group exists under "groups" and
        // names the user; the search stops at the first such group.
        for (AttrStrElem* g = sw->getOptStrList("groups"); g && !via_group; g = g->next) {
            AttrNode* group = groups->findChild(g->text);
            if (group && names_user(group->getStrList("names"), user)) via_group = true;
        }
        if (!via_group) return;
    }
    // A matching entry without "value" turns the switch off.
    bool value = sw->getBool("value", false);
    int32_t slot = xswitch_lookup(sw->getName());
    // An unknown switch draws a warning only when the user is named directly, not when the match
    // came through a group.
    if (slot >= 0)
        xswitch_table[slot] = value ? 1 : 0;
    else if (direct)
        gen_warning("Ignoring unknown option \"%s\" in \"%s\"", sw->getName(), path);
}

char* xswitch_read_line(FILE* stream)
{
    char* buf = nullptr;
    int32_t size = 0;
    // gen_getline fills buf, which is freed here, so the line is copied first and the caller owns
    // the returned copy.
    char* line = gen_getline(stream, &buf, &size);
    if (!line) {
        gen_free_hook(buf);
        return nullptr;
    }
    char* copy = gen_strdup(line);
    gen_free_hook(buf);
    return copy;
}

void xswitch_read_xsw_file(const char* path)
{
    FILE* f = V_fopen(path, "rt");
    if (!f) return;
    char* buf = nullptr;
    int32_t size = 0;
    while (char* line = gen_getline(f, &buf, &size)) {
        // Each line is expected as "<switch> <value>"; blank lines and lines whose first non-space
        // character is # are skipped.
        char* p = line;
        while (*p && is_space(static_cast<unsigned char>(*p))) ++p;
        if (!*p || *p == '#') continue;
        char* word = p;
        while (*p && !is_space(static_cast<unsigned char>(*p))) ++p;
        // The word is ended in place so that xswitch_lookup sees only it; a line holding just a
        // word has no value and is skipped.
        if (*p) *p++ = '\0';
        while (*p && is_space(static_cast<unsigned char>(*p))) ++p;
        if (!*p) continue;
        // Only whether the decimal value is zero matters; an overflow
        // saturates and so stays non-zero.
        bool on = gen_strtoll_impl(p, nullptr, 10) != 0;
        // Example: "TraceTSSmoothing 0" turns slot 488 off, and "488 5" turns it on.
        int32_t slot = xswitch_lookup(word);
        if (slot >= 0)
            xswitch_table[slot] = on ? 1 : 0;
        else
            gen_warning("Ignoring unknown option \"%s\" in \"%s\"", word, path);
    }
    gen_free_hook(buf);
    fclose(f);
}

// ---- WhiteBoard ------------------------------------------------------------------------------

XSwitchGroup* xswitch_join_group(void* /*retry_handler*/, bool register_flag, bool quiet)
{
    WhiteBoardInterface* client = whiteboard_get_hook ? whiteboard_get_hook() : nullptr;
    if (!client || !service_router_proxy) return nullptr;
    (void)client->addChangeCallback(kGroup, xswitch_on_remote_change, nullptr);
    // The change callback has already been added before registration; whether registration
    // requests and waits follows the router's explicit-connect state, and retry_handler is
    // ignored.
    bool wait = service_router_proxy->isExplicitConnect();
    // Null comes back without a client, without a router link, or when registration fails; the
    // caller owns the new group.
    if (!client->registerGroup(kGroup, register_flag, false, nullptr, wait, quiet)) return nullptr;
    XSwitchGroup* g = new XSwitchGroup();
    g->client = client;
    return g;
}

bool xswitch_join_whiteboard(void* retry_handler, bool register_flag, bool quiet)
{
    XSwitchGroup* g = xswitch_join_group(retry_handler, register_flag, quiet);
    if (!g) return false;
    delete group_handle;
    group_handle = g;
    // The queue is drained from the head, in the order the changes were made, so for a switch set
    // twice the later value is applied and published last.
    while (xswitch_pending.list.head) {
        PendingNode* n = static_cast<PendingNode*>(xswitch_pending.list.head);
        XSwitchPending* p = n->payload;
        int32_t slot = xswitch_lookup(p->name);
        // The value is applied to the table again and then published under the name it was set
        // with.
        if (slot >= 0) xswitch_table[slot] = p->value;
        xswitch_publish(group_handle, p->name, p->value);
        xswitch_pending.list.unlink(n);
        gen_free_hook(p->name);
        delete p;
        delete n;
    }
    return true;
}

void xswitch_on_remote_change(void* /*group_context*/, const char* name, uint8_t value)
{
    int32_t slot = xswitch_lookup(name);
    // Values from the network are normalised to the two values a slot holds.
    uint8_t v = value ? 1 : 0;
    // Unknown names and slot 0 are ignored, but the implications still run on every callback,
    // whether or not anything changed.
    if (slot >= 1 && slot < XSWITCH_COUNT && xswitch_table[slot] != v) xswitch_table[slot] = v;
    xswitch_apply_implications();
}

void xswitch_publish(XSwitchGroup* group, const char* name, uint8_t value)
{
    if (group && group->client) (void)group->client->setBoolValue(kGroup, name, value, true);
}

void xswitch_publish_slot(XSwitchGroup* group, int32_t slot, uint8_t value)
{
    const char* name = xswitch_name(slot);
    if (name) xswitch_publish(group, name, value);
}

bool xswitch_set_by_name(const char* name, uint8_t value)
{
    value = value ? 1 : 0;
    int32_t slot = xswitch_lookup(name);
    if (slot < 0) return false;
    // An unchanged value is neither queued nor published, yet still counts as success.
    if (xswitch_table[slot] == value) return true;
    xswitch_table[slot] = value;
    if (!group_handle) {
        // Before the join the change takes effect locally and is queued for
        // xswitch_join_whiteboard to publish.
        PendingNode* n = new PendingNode();
        n->payload = new XSwitchPending();
        n->payload->name = gen_strdup(name);
        n->payload->value = value;
        xswitch_pending.list.pushBack(n);
    } else {
        xswitch_publish(group_handle, name, value);
    }
    return true;
}

bool xswitch_set(int32_t slot, uint8_t value)
{
    // The slot goes through its name, so slot 0, unnamed slots and out-of-range slots return
    // false.
    const char* name = xswitch_name(slot);
    return name ? xswitch_set_by_name(name, value) : false;
}

void xswitch_leave_whiteboard(void)
{
    delete group_handle;
    group_handle = nullptr;
}

int32_t xswitch_pending_count(void)
{
    return static_cast<int32_t>(xswitch_pending.list.count);
}

void xswitch_reset_for_testing(void)
{
    xswitch_leave_whiteboard();
    xswitch_pending.clear();
}
