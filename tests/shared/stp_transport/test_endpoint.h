// A hand-made protocol endpoint for the endpoint and negotiation tests:
// tables given by the test, handlers that record what they saw, and a
// count of destroyed endpoints.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "shared/stp_transport/stp_bmsg.h"
#include "shared/stp_transport/stp_log.h"
#include "shared/stp_transport/stp_specclass.h"

namespace stp_test {

// The tables of one side of a protocol (all sorted by byte value).
struct Interface {
    const char* group = "TestService";
    const char* role = "plugin";
    const char* version = "1";
    std::vector<const char*> tags;
    std::vector<STPMessageDesc> receive;
    std::vector<STPMessageDesc> send;
};

class TestEndpoint : public STPSpecClass {
public:
    // Owns a copy of the tables for its lifetime.
    explicit TestEndpoint(const Interface& i) : iface_(i)
    {
        for (size_t k = 0; k < iface_.receive.size(); k++) iface_.receive[k].id = static_cast<uint32_t>(k);
        installInterface(iface_.group, iface_.role, iface_.version, iface_.tags.data(),
                         static_cast<int32_t>(iface_.tags.size()), iface_.receive.data(),
                         static_cast<int32_t>(iface_.receive.size()), iface_.send.data(),
                         static_cast<int32_t>(iface_.send.size()));
    }
    ~TestEndpoint() override { destroyed++; }

    // Installs the same tables again, as a protocol installed anew.
    void installAgain()
    {
        installInterface(iface_.group, iface_.role, iface_.version, iface_.tags.data(),
                         static_cast<int32_t>(iface_.tags.size()), iface_.receive.data(),
                         static_cast<int32_t>(iface_.receive.size()), iface_.send.data(),
                         static_cast<int32_t>(iface_.send.size()));
    }

    uint32_t defaultLocalRN() override { return 1; }
    uint32_t defaultRemoteRN() override { return 2; }
    void connectionDownHook() override { hookCalls++; }

    void receiveAsciiMessage(STPMessage* m, STPMessage* reply, int32_t id) override
    {
        seen.push_back({STP_KIND_ASCII, id});
        if (onMessage) onMessage(m, reply, id);
    }
    void receiveBinaryMessage(STPMessage* m, STPMessage* reply, int32_t id) override
    {
        seen.push_back({STP_KIND_BINARY, id});
        if (onMessage) onMessage(m, reply, id);
    }
    uint8_t receiveCommand(STPMessage* m, STPMessage* reply, int32_t id, int32_t action) override
    {
        seen.push_back({STP_KIND_COMMAND, id});
        lastAction = action;
        if (onMessage) onMessage(m, reply, id);
        return commandResult;
    }

    // Test access to what the endpoint keeps.
    STPMessageDesc* row(int32_t i) { return i >= 0 && i < sendCount ? &sendTable[i] : nullptr; }
    void setPeerFlags(uint32_t f) { peerFlags = f; }
    void setNegotiated() { markNegotiated(); }

    struct Seen {
        uint32_t kind;
        int32_t id;
    };
    std::vector<Seen> seen;
    std::function<void(STPMessage*, STPMessage*, int32_t)> onMessage;
    uint8_t commandResult = 0;
    int32_t lastAction = -1;
    int32_t hookCalls = 0;
    static inline int32_t destroyed = 0;

private:
    Interface iface_;
};

// A log that keeps every finished record.
class RecordingLog : public STPLog {
public:
    void write(const char* text) override { records.emplace_back(text); }
    std::vector<std::string> records;
};

}  // namespace stp_test
