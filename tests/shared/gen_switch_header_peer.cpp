// Second object file including the header-declared switch.
#include "gen_switch_header.h"

GSwitch* headerSwitchFromPeer()
{
    return &gsw_HeaderDeclaredSwitch;
}
