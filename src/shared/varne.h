// In-house event log.
//
// Minimal version: recording does nothing yet.
#pragma once

// Records a string event (text may be null) under a category name.
void VARNE_LogString(const char* category, const char* text);
