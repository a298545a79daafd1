#include "tcserv/tcs_entity.h"

#include <map>

#include "shared/gen_alloc.h"
#include "shared/gen_strbuf.h"
#include "shared/genout.h"
#include "shared/stp_transport/byte_buffer.h"

namespace {

bool hostOnlyAllowed = false;
uint32_t nextUniquifier = 1;  // wraps instead of overflowing

std::map<uint32_t, uint64_t>& lastIdByType()
{
    static std::map<uint32_t, uint64_t> map;
    return map;
}

const char* const kTypeNames[] = {"INVALID",       "Debugger", "Remote", "Cluster",
                                  "Board",         "Memory",   "CPU",    "Application",
                                  "Address Space", "Thread",   "Group",  "MAX/INVALID"};

}  // namespace

const char* TCS_ENTITY_TYPE_name(uint32_t type)
{
    return kTypeNames[type < TCS_ENTITY_MAX ? type : TCS_ENTITY_MAX];
}

void TCS_ID::warnHostOnly()
{
    if (!hostOnlyAllowed) gen_warning("Attempting to create a host only TCS_ID.\n");
}

void TCS_ID::setHostOnly()
{
    GEN_ASSERT(isHostOnlyFlagAllowed(), "TCS_ID::isHostOnlyFlagAllowed()");
    hostOnly_ = true;
}

void TCS_ID::allowHostOnly()
{
    hostOnlyAllowed = true;
}

bool TCS_ID::isHostOnlyFlagAllowed()
{
    return hostOnlyAllowed;
}

bool operator==(const TCS_ID& a, const TCS_ID& b)
{
    if (a.type_ == TCS_ENTITY_INVALID && b.type_ == TCS_ENTITY_INVALID) return true;
    return a.id_ == b.id_ && a.type_ == b.type_ && a.uniquifier_ == b.uniquifier_ &&
           a.hostOnly_ == b.hostOnly_;
}

bool operator<(const TCS_ID& a, const TCS_ID& b)
{
    const auto ta = static_cast<int32_t>(a.type_);
    const auto tb = static_cast<int32_t>(b.type_);
    if (ta != tb) return ta < tb;
    if (a.id_ != b.id_) return a.id_ < b.id_;
    if (a.uniquifier_ != b.uniquifier_) return a.uniquifier_ < b.uniquifier_;
    return !a.hostOnly_ && b.hostOnly_;
}

void TCS_ID::readSTP(ByteBuffer& message)
{
    const uint64_t lo = message.getU32();
    const uint64_t hi = message.getU32();
    const uint32_t type = message.getU32();
    const uint32_t uniquifier = message.getU32();
    id_ = (hi << 32) | lo;
    if (type >= TCS_ENTITY_MAX) {
        gen_warning("Invalid TCS_ENTITY type %d received.\n", static_cast<int32_t>(type));
        type_ = TCS_ENTITY_INVALID;
    } else {
        type_ = type;
    }
    uniquifier_ = static_cast<int32_t>(uniquifier);
    hostOnly_ = false;
}

void TCS_ID::writeSTP(ByteBuffer& message) const
{
    if (hostOnly_) gen_error("Attempting to send a TCS_ID with the host flag set.\n");
    message.putU32(static_cast<uint32_t>(id_));
    message.putU32(static_cast<uint32_t>(id_ >> 32));
    message.putU32(type_);
    message.putU32(static_cast<uint32_t>(uniquifier_));
}

void TCS_ID::toString(StringBuffer& log) const
{
    if (*this == TCS_ID_Invalid) {
        log.appendString("(Root node/INVALID ENTITY)");
        return;
    }
    if (id_ < 0xFFFFFFFFULL)
        log.appendFormat("(0x%.8x", static_cast<uint32_t>(id_));
    else
        log.appendFormat("(0x%.8x_%8x", static_cast<uint32_t>(id_ >> 32), static_cast<uint32_t>(id_));
    if (type_ >= TCS_ENTITY_DEBUGGER && type_ < TCS_ENTITY_MAX)
        log.appendFormat(", %s", TCS_ENTITY_TYPE_name(type_));
    else
        log.appendString(", INVALID ENTITY TYPE");
    if (uniquifier_ != 0)
        log.appendFormat(", uniquifier: %d)", uniquifier_);
    else
        log.appendString(")");
}

TCS_ID TCS_ID::nextUniqueId(uint32_t type)
{
    uint64_t& last = lastIdByType()[type];
    ++last;
    return TCS_ID(last, type);
}

TCS_ID TCS_ID::withNextUniquifier(uint64_t id, uint32_t type, bool hostOnly)
{
    const auto u = static_cast<int32_t>(nextUniquifier++);
    return TCS_ID(id, type, u, hostOnly);
}

uint32_t TCS_ID::threadIdToPid(const TCS_ID& id)
{
    if (id.type_ != TCS_ENTITY_THREAD) {
        gen_warning("Attempting to convert a non-thread type TCS_ID into a PID.\n");
        return 0;
    }
    if (id.uniquifier_ != 0) {
        gen_warning("Attempting to convert a thread type TCS_ID with a non-0 uniquifier to a PID.\n");
        return 0;
    }
    return static_cast<uint32_t>(id.id_);
}

uint32_t TCS_ID::pidFromId(uint32_t pid, const TCS_ID& id)
{
    if (id.type_ == TCS_ENTITY_THREAD) return threadIdToPid(id);
    if (id == TCS_ID_Invalid) return pid;
    gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
    return 0;
}

uint32_t TCS_ID::pidFromIdAnyUniquifier(uint32_t pid, const TCS_ID& id)
{
    if (id.type_ == TCS_ENTITY_THREAD) return static_cast<uint32_t>(id.id_);
    if (id == TCS_ID_Invalid) return pid;
    gen_warning("Unable to convert non-thread TCS_ID to a pid.\n");
    return 0;
}

TCS_ID TCS_ID::threadIdFromPidOrId(uint32_t pid, const TCS_ID& id)
{
    if (id.type_ == TCS_ENTITY_THREAD) return id;
    if (id == TCS_ID_Invalid) return fromPid(pid);
    gen_warning("Unable to interchange a non-thread TCS_ID and a pid.\n");
    return TCS_ID_Invalid;
}

TCS_ID TCS_ID::toThreadId(const TCS_ID& id)
{
    if (id == TCS_ID_Invalid) return TCS_ID_ThreadZero;
    return TCS_ID(id.id_, TCS_ENTITY_THREAD);
}
