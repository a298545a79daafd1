// Byte layout of an event log: one header block followed by a ring of
// variable-length records. The same bytes live in process memory, in a
// thread's mapped log file and in a dump file. All multi-byte values are
// little-endian; addresses are 64-bit values of the writing process.
#pragma once

#include <cstdint>

namespace varne_fmt {

// ---- Header block ----------------------------------------------------------

inline constexpr uint32_t kHeaderSize = 5816;  // the ring follows at this offset

inline constexpr uint8_t kFormatByte0 = 18;
inline constexpr uint8_t kFormatByte1 = 2;
inline constexpr uint8_t kFormatByte2 = 0x44;

inline constexpr uint32_t kOffFormat = 0;         // 3 bytes: 18, 2, 0x44
inline constexpr uint32_t kOffWritePos = 16;      // u64 address of the next record
inline constexpr uint32_t kOffBusy = 24;          // u8, 1 while a record is written
inline constexpr uint32_t kOffRingStart = 32;     // u64 address of the first ring byte
inline constexpr uint32_t kOffWrapLimit = 40;     // u64 ring start + ring size - kWrapReserve
inline constexpr uint32_t kOffTscHigh = 48;       // u32 counter high word of the newest record
inline constexpr uint32_t kOffThreadId = 52;      // u32 owning thread
inline constexpr uint32_t kOffPrevLapEnd = 56;    // u64 address where the last lap stopped; 0 never wrapped
inline constexpr uint32_t kOffInUse = 64;         // u8, 1
inline constexpr uint32_t kOffDumping = 72;       // u8, 1 while (and in) a dump
inline constexpr uint32_t kOffHooksUsed = 73;     // u8, function hook records may be present
inline constexpr uint32_t kOffStartNs = 80;       // u64 ns since 1970 at library set-up
inline constexpr uint32_t kOffDumpNs = 88;        // u64 ns since 1970 at the latest dump, else 0
inline constexpr uint32_t kOffStartTsc = 96;      // u64 counter at the same moment as start ns
inline constexpr uint32_t kOffDumpTsc = 104;      // u64 counter at the latest dump, else 0
inline constexpr uint32_t kOffReserved = 112;     // u32 0
inline constexpr uint32_t kOffProgramPath = 120;  // 4096 bytes, NUL padded
inline constexpr uint32_t kProgramPathSize = 4096;
inline constexpr uint32_t kOffHeaderTail = 4216;  // 1600 zero bytes up to kHeaderSize

// Offset of FILETIME (100 ns since 1601) to the Unix epoch, in 100 ns units.
inline constexpr uint64_t kFiletimeUnixEpoch = 116444736000000000ull;

// ---- Records -----------------------------------------------------------------
// Every record is a whole number of 4-byte words and ends with its type word.
// Every record but type 3 starts with ts_lo, the counter's low 32 bits.

inline constexpr uint32_t kTypeFuncEnter = 1;  // ts_lo, addr lo, addr hi, type: 16 bytes
inline constexpr uint32_t kTypeFuncExit = 2;
inline constexpr uint32_t kTypeTscHigh = 3;  // previous high word, type: 8 bytes
inline constexpr uint32_t kTypeString = 4;   // ts_lo, cat(N), text(M), M<<16|N, type: N+M+12
inline constexpr uint32_t kTypeStringAlt = 5;
inline constexpr uint32_t kTypeU32 = 6;  // ts_lo, cat(N), 4 value bytes, N, type: N+16
inline constexpr uint32_t kTypeU32Alt = 7;
inline constexpr uint32_t kTypeU32B = 8;
inline constexpr uint32_t kTypeU32BAlt = 9;
inline constexpr uint32_t kTypeFloat = 10;
inline constexpr uint32_t kTypeFloatAlt = 11;
inline constexpr uint32_t kTypeU64 = 12;  // ts_lo, cat(N), 8 value bytes, N, type: N+20
inline constexpr uint32_t kTypeU64Alt = 13;
inline constexpr uint32_t kTypeU64B = 14;
inline constexpr uint32_t kTypeU64BAlt = 15;
inline constexpr uint32_t kTypeDouble = 16;
inline constexpr uint32_t kTypeDoubleAlt = 17;
inline constexpr uint32_t kTypeScopeEnter = 18;  // ts_lo, cat(N), text(M), M<<16|N, depth, type: N+M+16
inline constexpr uint32_t kTypeScopeLeave = 19;
inline constexpr uint32_t kTypeMarkerSet = 20;  // ts_lo, value, type: 12 bytes
inline constexpr uint32_t kTypeMarkerClear = 21;
inline constexpr uint32_t kTypeLast = 21;  // 0 and 22 upward are never written

// String runs: words holding the bytes and the NUL; the 4th byte of the
// last word is always 0.
inline constexpr uint32_t kMaxCategoryRun = 256;  // 255 characters at most
inline constexpr uint32_t kMaxTextRun = 16384;    // 16383 characters at most

inline constexpr uint32_t kFuncRecordSize = 16;
inline constexpr uint32_t kTscHighRecordSize = 8;
inline constexpr uint32_t kMarkerRecordSize = 12;
// Longest record: a scope record with both runs at their maximum.
inline constexpr uint32_t kLongestRecord = kMaxCategoryRun + kMaxTextRun + 16;  // 16656
// Room kept in front of every record start: longest record plus a type 3.
inline constexpr uint32_t kWrapReserve = kLongestRecord + kTscHighRecordSize;  // 16664

// Smallest ring size accepted from a caller or the environment.
inline constexpr uint32_t kMinRingSize = kLongestRecord;           // 16656
inline constexpr uint32_t kDefaultRingSize = 10u * 1024u * 1024u;  // 10485760

// ---- Files -------------------------------------------------------------------

// Live mapped log of a thread: "<pid>_<tid>_map.rne" in the dump directory.
inline constexpr const char* kMapFileSuffix = "_map.rne";
// Dump of a thread's log: directory, process id, thread id.
inline constexpr const char* kDumpFileFormat = "%s/%d_%d.rne";

}  // namespace varne_fmt
