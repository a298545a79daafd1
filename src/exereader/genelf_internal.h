// Helpers shared by the units of the ELF library and the reader.
#pragma once

#include <cstdint>
#include <cstdio>

#include "exereader/genelf.h"

namespace genelf_detail {

// An error that the documented policy ends with gen_fatal_exit (code 1, no
// system text). With an error flag registered it sets the flag instead and
// returns, like genelf_error.
void fatal(const char* fmt, ...);

// Positions the stream at a file offset taken from a file. An offset that
// no stream can reach (above the signed 64-bit range) is an error, false.
[[nodiscard]] bool seek(FILE* stream, uint64_t offset, const char* name);

// offset + base, or false (an error through genelf_error) on overflow.
[[nodiscard]] bool add_offset(uint64_t base, uint64_t offset, uint64_t* out);

// Skips n bytes of the stream byte by byte, stopping at the end of file.
void skip(FILE* stream, uint64_t n);

// Allocates count records of size bytes, none for a count of 0.
void* alloc_array(uint64_t count, uint64_t size);

}  // namespace genelf_detail
