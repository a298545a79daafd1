// Program start-up and shutdown of the host library.
//
// Minimal version: only the program name is kept here for now, as a plain
// global that nothing sets but gen_setprogname. Start-up and shutdown are
// still to come.
#pragma once

// The stored program name (not a copy); null until one is set.
const char* gen_getprogname();
// Releases the stored name and stores a copy of name (null gives null).
void gen_setprogname(const char* name);
