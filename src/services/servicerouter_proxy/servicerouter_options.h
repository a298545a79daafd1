// The router proxy's command-line settings: the options that name or
// choose a service router, log its traffic, select a zone and ask for
// debugging. parseOptions reads them and removes each, with its value, from
// the argument vector, so that the rest of the program never sees them.
#pragma once

#include <cstdint>
#include <cstdio>

class STPLog;

class ServiceRouter_ProxySettings {
public:
    ServiceRouter_ProxySettings() = default;
    virtual ~ServiceRouter_ProxySettings();
    ServiceRouter_ProxySettings(const ServiceRouter_ProxySettings&) = delete;
    ServiceRouter_ProxySettings& operator=(const ServiceRouter_ProxySettings&) = delete;

    // Whether one of argv[0] .. argv[argc-2] is -connect_servicerouter,
    // -sr_connect_servicerouter_host or -sr_connect_servicerouter_port.
    static bool hasRouterOptions(int argc, char** argv);
    // Whether argv[index] is one of the options (with the same follower
    // rules), and how many arguments it takes.
    static bool isRouterOption(int argc, char** argv, int index, int* count);

    // Reads and removes the options; the result of validateDebugOptions.
    bool parseOptions(int* argc, char** argv);
    // Warns about inconsistent debugging options; false when it warned.
    bool validateDebugOptions();
    // Starts the start-up debugger on this process when asked for.
    void debugStartupIfRequested();

    // The proxy's traffic log (owned); the previous one is destroyed.
    virtual void setLog(STPLog* newLog);
    STPLog* getLog() const { return log; }

    // ---- settings (texts are owned copies) ----
    bool explicitConnect = false;
    int32_t routerPort = 0;
    char* routerPortText = nullptr;  // the port option's value as given (for messages)
    char* routerHost = nullptr;
    STPLog* log = nullptr;
    FILE* logFile = nullptr;
    char* routerLogFile = nullptr;
    char* routerInternalLogFile = nullptr;
    bool logFullMessage = false;
    char* zone = nullptr;
    uint32_t clientStartCookie = 0;
    bool clientStartCookieGiven = false;
    bool privateRouter = false;
    bool newRouter = false;
    char* debugPluginName = nullptr;
    bool stopDebug = false;
    char* debugger = nullptr;
    char* debuggerOptions = nullptr;
    int32_t debugFormatCount = 0;
    char** debugFormat = nullptr;
    bool debugAtStartup = false;
    char* startupDebugger = nullptr;
    char* startupDebuggerOptions = nullptr;
    char* directory = nullptr;

protected:
    // Releases every owned setting (the log and its file included).
    void freeSettings();

private:
    bool loggingChosen_ = false;
    void applyOption(int which, const char* value);
    void openProxyLog(const char* value);
};
