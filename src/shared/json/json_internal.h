// Helpers shared by the JSON library's own files.
#pragma once

#include <cstddef>

// A block of the platform allocator (malloc); failure ends the program with
// exit code 3. Released with free().
void* json_platform_alloc(size_t size);
// A copy of a non-null text from the platform allocator.
char* json_platform_strdup(const char* text);
