#include "shared/varne.h"

void VARNE_LogString(const char* /*category*/, const char* /*text*/) {}
