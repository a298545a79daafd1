// A switch declared in a header: every object file that includes this gets
// its own record of it, and start-up merges them into one switch.
#pragma once

#include "shared/gen_switch.h"

GSWITCH_DEFINE_STATIC(gsw_HeaderDeclaredSwitch, "HeaderDeclaredSwitch", 1);

// The record of the peer object file (gen_switch_header_peer.cpp).
GSwitch* headerSwitchFromPeer();
