// Building the direct front end and its decoder from an init file.
#include <memory>

#include "dbserv/trace/trace_plugins/core/trace_plugin.h"
#include "dbserv/trace/trace_plugins/frontends/trace_decoder_setup.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_direct.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_hook.h"
#include "dbserv/trace/trace_plugins/frontends/trace_plugin_init_file.h"
#include "dbserv/trace/trace_plugins/stm/trace_stm_common.h"
#include "dbserv/trace/trace_plugins/tasktrace/trace_app_info.h"
#include "dbserv/trace/traceconfigitems.h"
#include "shared/config/xswitch.h"
#include "shared/gen_alloc.h"
#include "shared/genout.h"

// The helper objects are locals, so every pointer the record and the decoder take to them lives
// only for this call; each early return below leaves nothing owned behind except the front end's
// decoder, which dies with the front end.
TracePluginDirect* TracePluginDirect::createFromInitFile(const char* path)
{
    TracePluginInitData init_data;
    TraceConfigItems items;
    TraceAppInfo app_info;
    TracePluginInit record;
    // The record fills these three locals through the pointers while it loads: init_data goes to
    // the decoder's set-up, items reach configure through record.config, and app_info is handed
    // over at the end.
    record.initData = &init_data;
    record.appInfo = &app_info;
    record.config.items = &items;
    if (!record.load(path)) return nullptr;

    if (record.numSwitches > 0) {
        // A name that xswitch_lookup does not know (-1) is skipped without a word; the
        // implications are applied once, after every known value is stored.
        for (uint32_t i = 0; i < record.numSwitches; ++i) {
            const int32_t slot = xswitch_lookup(record.switchNames[i]);
            if (slot != -1) xswitch_table[slot] = record.switchValues[i];
        }
        record.freeSwitches();
        xswitch_apply_implications();
    }

    auto front = std::make_unique<TracePluginDirect>();
    // setPlugin takes whatever the set-up returns, null included; the null case is checked just
    // below, after ownership has already moved.
    front->setPlugin(tracePluginSetUpDecoder(front.get(), init_data, front->rawSource(), record.execName));
    // The record no longer holds the name once it has gone to the set-up.
    record.execName = nullptr;
    TracePlugin* decoder = front->getDecoder();
    if (!decoder) {
        // The message depends on whether the file gave "arch" at all or gave a wrong number.
        if (!record.hasArch)
            gen_error(
                "Init file %s: \"init_data\" has no number \"arch\"; it must be %u (STM, the only "
                "decoder of this program)",
                path, kTraceArchitectureSTM);
        else
            gen_error(
                "Init file %s: \"init_data\" \"arch\" is %d; it must be %u (STM, the only decoder of "
                "this program)",
                path, init_data.arch, kTraceArchitectureSTM);
        return nullptr;
    }
    // A refused set-up ends the front end, which destroys its decoder; the
    // reason goes to standard error, as every reason of an init file that
    // cannot be used does (the decoder no longer reports to the front end).
    auto refuse = [&](const char* fmt, auto... args) -> TracePluginDirect* {
        // The decoder stops being the process's current one before the returned null lets the
        // front end, and with it the decoder, be destroyed.
        tracePluginClearCurrent(decoder);
        if (fmt) gen_error(fmt, args...);
        return nullptr;
    };

    // A failed initialize passes no format, so nothing more is printed here.
    if (!decoder->initialize()) return refuse(nullptr);
    if (record.numSymbols > 0) {
        // A count the decoder did not ask for would end the program: the
        // file is refused instead.
        uint32_t wanted = 0;
        char** names = decoder->getSymbolsToLookup(&wanted);
        // Only the count is used: the names are freed at once.
        for (uint32_t i = 0; names && i < wanted; ++i) gen_free_hook(names[i]);
        gen_free_hook(names);
        if (wanted == 0)
            return refuse(
                "Init file %s: \"symbol_start_addrs\" and \"symbol_end_addrs\" give %u address "
                "pairs, but the decoder asks for no symbols: leave both arrays empty (the STM decoder "
                "asks for symbols only for the task markers of the operating system that "
                "\"init_data\" \"os\" names)",
                path, record.numSymbols);
        // For example, a file with 3 address pairs for a decoder that asks for 2 is refused here.
        if (wanted != record.numSymbols)
            return refuse(
                "Init file %s: \"symbol_start_addrs\" and \"symbol_end_addrs\" give %u address "
                "pairs, but the decoder asks for %u symbols",
                path, record.numSymbols, wanted);
        decoder->putSymbolAddresses(record.numSymbols, record.symbolStarts, record.symbolEnds);
        record.freeSymbols();
    }
    front->configure(&record.config);
    decoder->updateAppInfo(app_info);
    decoder->appInfoUpdated();
    return front.release();
}
