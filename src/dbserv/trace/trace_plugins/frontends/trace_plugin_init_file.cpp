/*
 * Loads and saves the direct-mode init file. load reads the whole file under a size cap and parses
 * it as one JSON object. It then fills the owned executable name, symbol-address pairs and switch
 * pairs, and hands the three required objects to converters that write into the caller-supplied
 * initData, config and appInfo. A failing step clears ok, every later step gated on ok is skipped,
 * and the parsed tree is freed on every path after a successful parse. save builds the same
 * members from the record and writes them as indented JSON.
 */
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_init_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_init_json.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/gen_alloc.h"
#include "shared/gen_file.h"
#include "shared/gen_strbuf.h"
#include "shared/gen_string.h"
#include "shared/genout.h"
#include "shared/json/js_value.h"
#include "shared/json/json_parse.h"

namespace {

using init_json::addStr;
using init_json::objectMember;
using init_json::readStr;

// Null both when the member is absent and when it holds anything other than an array, so load
// treats a mistyped pair member like a missing one.
const JsValue* arrayMember(const JsValue* obj, const char* key)
{
    JsValue* v = nullptr;
    return JsValue_ObjGet(obj, key, &v) && v->kind == JS_ARRAY ? v : nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// TracePluginInit

TracePluginInit::~TracePluginInit()
{
    gen_free_and_null(&execName);
    freeSymbols();
    freeSwitches();
}

void TracePluginInit::freeSymbols()
{
    gen_free_and_null(&symbolStarts);
    gen_free_and_null(&symbolEnds);
    numSymbols = 0;
}

void TracePluginInit::freeSwitches()
{
    // The names are freed one by one up to numSwitches before the array itself; the null check
    // covers a zero count with no array.
    for (uint32_t i = 0; switchNames && i < numSwitches; ++i) gen_free_hook(switchNames[i]);
    gen_free_and_null(&switchNames);
    gen_free_and_null(&switchValues);
    numSwitches = 0;
}

namespace {

// Reads the whole file into a new terminated text; null, with a message
// that names the file and the reason, when it cannot be read, is no regular
// file (a FIFO is refused without waiting for a writer) or is larger than
// an init file can be.
char* readWholeFile(const char* path)
{
    const char* kind = nullptr;
    // A set kind means the path exists but is not a regular file; a null kind means the open
    // failed and errno holds the reason.
    const int fd = gen_open_regular_read(path, &kind);
    if (fd < 0) {
        if (kind)
            gen_error("Init file %s cannot be read: not a regular file (%s)", path, kind);
        else
            gen_syserror("Init file %s cannot be read", path);
        return nullptr;
    }
    gen_stat_record st;
    if (gen_fstat64(fd, &st) != 0) {
        gen_syserror("Init file %s cannot be read", path);
        (void)close(fd);
        return nullptr;
    }
    // The size is checked before allocating, so an oversized file costs no memory: exactly
    // 67108864 bytes passes, one byte more is refused.
    if (st.size > kTracePluginInitMaxFileSize) {
        gen_error("Init file %s holds %I64d bytes, more than an init file may (%I64d)", path, st.size,
                  static_cast<int64_t>(kTracePluginInitMaxFileSize));
        (void)close(fd);
        return nullptr;
    }
    const uint64_t size = static_cast<uint64_t>(st.size);
    // One extra byte for the terminator written after the read loop.
    char* text = static_cast<char*>(gen_alloc_hook(1, size + 1));
    uint64_t got = 0;
    int64_t n = 0;
    // An interrupted read is retried; a read of 0 before size bytes (the file shrank after fstat)
    // ends the loop, and the shorter text is kept.
    while (got < size) {
        n = gen_read(fd, text + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<uint64_t>(n);
    }
    // Only a negative read result is an error; a short file is accepted with got bytes.
    if (n < 0) {
        gen_syserror("Init file %s cannot be read", path);
        (void)close(fd);
        gen_free_hook(text);
        return nullptr;
    }
    (void)close(fd);
    text[got] = '\0';
    return text;
}

// Integers of an array member; false when an element is not an integer.
bool readAddresses(const JsValue* arr, uint64_t* out, uint32_t n)
{
    // The caller passes n no larger than the array's count, so every index is in range.
    for (uint32_t i = 0; i < n; ++i) {
        const JsValue* e = arr->value.elements[i];
        if (!e || e->kind != JS_INT) return false;
        // A negative integer wraps when cast, for example -1 becomes 0xFFFFFFFFFFFFFFFF.
        out[i] = static_cast<uint64_t>(e->value.integer);
    }
    return true;
}

}  // namespace

bool TracePluginInit::load(const char* path)
{
    char* text = readWholeFile(path);
    if (!text) return false;
    UTString error;
    JsParseErrorPlace place;
    JsValue* root = JsParse(text, error, &place);
    gen_free_hook(text);
    // One line with the first error and its place: the parser's whole error
    // text quotes the rest of the file once for every enclosing object.
    if (!root) {
        // Only the parser's first error place is reported, as the comment above explains.
        gen_error("Init file %s is not valid JSON: line %u, column %u: %s", path, place.line, place.column,
                  place.message.c_str());
        return false;
    }
    if (root->kind != JS_OBJECT) {
        gen_error("Init file %s: not a JSON object", path);
        JsValue_Free(root);
        return false;
    }

    bool ok = true;
    // Freed first, so an absent or non-string exec_name leaves execName null rather than keeping
    // an earlier value.
    gen_free_and_null(&execName);
    readStr(root, "exec_name", &execName);

    // Symbol address pairs: the count never exceeds the shorter array.
    freeSymbols();
    const JsValue* starts = arrayMember(root, "symbol_start_addrs");
    const JsValue* ends = arrayMember(root, "symbol_end_addrs");
    if (starts && ends) {
        // Worked case: 5 starts and 3 ends give n = 3, a warning, and only the first three of each
        // array are read.
        const uint32_t n = starts->count < ends->count ? starts->count : ends->count;
        if (starts->count != ends->count)
            gen_warning("Init file %s: %u symbol start and %u end addresses; %u pairs used", path,
                        starts->count, ends->count, n);
        if (n > 0) {
            symbolStarts = static_cast<uint64_t*>(gen_alloc_hook(n, sizeof(uint64_t)));
            symbolEnds = static_cast<uint64_t*>(gen_alloc_hook(n, sizeof(uint64_t)));
            numSymbols = n;
            // Any non-integer clears ok, which skips the switch pairs and every conversion below;
            // numSymbols stays n, so the destructor still frees both arrays.
            if (!readAddresses(starts, symbolStarts, n) || !readAddresses(ends, symbolEnds, n)) {
                gen_error("Init file %s: symbol addresses must be integers", path);
                ok = false;
            }
        }
    }

    // Switch pairs, cut the same way.
    freeSwitches();
    const JsValue* names = arrayMember(root, "xswitch_names");
    const JsValue* values = arrayMember(root, "xswitch_values");
    // Switches are read only while ok holds; freeSwitches above already ran, so after a symbol
    // error they stay empty.
    if (ok && names && values) {
        const uint32_t n = names->count < values->count ? names->count : values->count;
        if (names->count != values->count)
            gen_warning("Init file %s: %u switch names and %u values; %u pairs used", path, names->count,
                        values->count, n);
        if (n > 0) {
            switchNames = static_cast<char**>(gen_alloc_hook(n, sizeof(char*)));
            switchValues = static_cast<uint8_t*>(gen_alloc_hook(n, 1));
            numSwitches = n;
            // Reading stops at the first bad pair; because numSwitches is already n, the names
            // duplicated so far are released later by freeSwitches.
            for (uint32_t i = 0; i < n && ok; ++i) {
                const JsValue* name = names->value.elements[i];
                const JsValue* value = values->value.elements[i];
                if (!name || name->kind != JS_STRING || !name->value.text || !value ||
                    value->kind != JS_BOOL) {
                    gen_error("Init file %s: switch %u needs a name and true or false", path, i);
                    ok = false;
                    break;
                }
                switchNames[i] = gen_strdup(name->value.text);
                // Any nonzero bits value is stored as 1, so switchValues holds only 0 or 1.
                switchValues[i] = value->value.bits != 0 ? 1 : 0;
            }
        }
    }

    const JsValue* init = objectMember(root, "init_data");
    const JsValue* config_data = objectMember(root, "config_data");
    const JsValue* app = objectMember(root, "app_info");
    // The three objects are looked up even after an earlier failure, because hasArch below needs
    // init whatever ok is.
    if (ok && (!init || !config_data || !app)) {
        gen_error("Init file %s: \"init_data\", \"config_data\" and \"app_info\" objects are needed", path);
        ok = false;
    }
    JsValue* arch = nullptr;
    hasArch = init && JsValue_ObjGet(init, "arch", &arch) && arch->kind == JS_INT;
    // A caller that left initData null gets the same conversion error as bad JSON content.
    if (ok && (!initData || !TracePluginInitData_FromJSON(init, initData))) {
        gen_error("Init file %s: \"init_data\" does not convert", path);
        ok = false;
    }
    if (ok && !config.fromJSON(config_data)) {
        gen_error("Init file %s: \"config_data\" lacks convertible \"tgt_options\"", path);
        ok = false;
    }
    if (ok && (!appInfo || !TraceAppInfo_FromJSON(app, appInfo))) {
        gen_error("Init file %s: \"app_info\" does not convert", path);
        ok = false;
    }
    // The tree is freed only after every converter has run, since the converters read from it.
    JsValue_Free(root);
    return ok;
}

bool TracePluginInit::save(const char* path) const
{
    JsValue* root = JsValue_NewObject();
    addStr(root, "exec_name", execName);
    JsValue* arr = JsValue_NewArray();
    // All four arrays are added even when empty, so a saved file always has them; on load, empty
    // arrays give n = 0 and no allocation.
    if (numSymbols) (void)JsValue_ArrAddUint64s(arr, symbolStarts, numSymbols);
    if (!JsValue_ObjAdd(root, "symbol_start_addrs", arr)) JsValue_Free(arr);
    arr = JsValue_NewArray();
    if (numSymbols) (void)JsValue_ArrAddUint64s(arr, symbolEnds, numSymbols);
    if (!JsValue_ObjAdd(root, "symbol_end_addrs", arr)) JsValue_Free(arr);
    arr = JsValue_NewArray();
    if (numSwitches) (void)JsValue_ArrAddStrs(arr, switchNames, numSwitches);
    if (!JsValue_ObjAdd(root, "xswitch_names", arr)) JsValue_Free(arr);
    arr = JsValue_NewArray();
    if (numSwitches) (void)JsValue_ArrAddBools(arr, switchValues, numSwitches);
    if (!JsValue_ObjAdd(root, "xswitch_values", arr)) JsValue_Free(arr);

    // A missing initData or appInfo aborts before anything is written; the root is freed together
    // with any members already added to it.
    JsValue* init = initData ? TracePluginInitData_ToJSON(initData) : nullptr;
    if (!init) {
        gen_error("TracePluginInit::save js_init_data NULL");
        JsValue_Free(root);
        return false;
    }
    if (!JsValue_ObjAdd(root, "init_data", init)) {
        gen_error("TracePluginInit::save failed to add init_data");
        JsValue_Free(init);
    }
    JsValue* config_data = config.toJSON();
    if (!JsValue_ObjAdd(root, "config_data", config_data)) {
        gen_error("TracePluginInit::save failed to add config_data");
        JsValue_Free(config_data);
    }
    JsValue* app = appInfo ? TraceAppInfo_ToJSON(appInfo) : nullptr;
    if (!app) {
        gen_error("TracePluginInit::save js_app_info NULL");
        JsValue_Free(root);
        return false;
    }
    if (!JsValue_ObjAdd(root, "app_info", app)) {
        gen_error("TracePluginInit::save failed to add app_info");
        JsValue_Free(app);
    }

    StringBuffer sb;
    JsValue_PrettyPrint(&sb, root, 2, 0);
    JsValue_Free(root);
    // "wb" truncates an existing file, so a write that fails later leaves it partly written.
    FILE* f = gen_fopen(path, "wb");
    if (!f) {
        gen_perror("TracePluginInit::save fopen failed");
        return false;
    }
    const size_t n = static_cast<size_t>(sb.length());
    // A short write returns false with the file still open until fclose.
    if (fwrite(sb.text(), 1, n, f) != n) {
        gen_perror("TracePluginInit::save fwrite failed");
        fclose(f);
        return false;
    }
    // Buffered output may only be flushed at close, so a close failure also means the file is
    // incomplete.
    if (fclose(f) != 0) {
        gen_perror("TracePluginInit::save fwrite failed");
        return false;
    }
    return true;
}
