// One row of an endpoint's interface table: a message that the endpoint
// receives or sends, with its field format and flags.
#pragma once

#include <cstdint>

// Flags of an interface-table row.
enum : uint32_t {
    STP_MSG_REQUEST = 0x1,         // a request with a reply (format: request "| " reply)
    STP_MSG_ONE_WAY = 0x2,         // a one-way message
    STP_MSG_IN_TRANSACTION = 0x4,  // deliverable only inside the current transaction
    STP_MSG_ANY_TIME = 0x10,       // deliverable at any time
    STP_MSG_FOREGROUND = 0x80,     // bring to the foreground
    STP_MSG_NOT_LOGGED = 0x100,    // no log record
};

struct STPMessageDesc {
    const char* name;
    const char* format;  // field format (see stp_protocol.h)
    uint32_t id;
    uint32_t flags;
};
