// Small stateless helpers on byte strings, streams, numbers and ticks, and the
// URL splitter. Used by every layer of the stack.
//
// Byte strings are std::string and may hold any byte, NUL included.
// Positions and indexes taken or returned here are 0-based; "not found" is
// -1. No function throws or reads outside its inputs: an unusable input
// gives the documented empty, zero or -1 result.
#pragma once

#include <cstdint>
#include <string>

#include <tolvex/tolvexclasses.h>

namespace tolvex {

// ---- Ticks ---------------------------------------------------------------

// Milliseconds of a monotonic clock, low 32 bits (wraps after ~49.7 days).
uint32_t GetTick();

// Milliseconds from TickOld to TickNew. A counter wrap (TickOld in the upper
// half, TickNew in the lower half) counts as elapsed time; any other step
// backwards counts as |TickNew - TickOld| rather than a huge wrapped value.
uint32_t TickDelta(uint32_t TickOld, uint32_t TickNew);

// Milliseconds of the same monotonic clock, 64 bits: never wraps, so
// deadlines are plain comparisons.
int64_t GetTick64();

// ---- Big-endian integers -------------------------------------------------

// Two bytes, high byte first.
std::string CodeInt(uint16_t Value);
// The two bytes at 0-based Index as a big-endian number; 0 when Index is
// negative or the string has no byte at Index + 1.
uint16_t DecodeInt(const std::string& Value, int32_t Index);
// Four bytes, most significant first (network order).
std::string CodeLongInt(int32_t Value);
// Value with its four bytes in reverse order.
int32_t SwapBytes(int32_t Value);

// ---- Trimming, splitting, replacing --------------------------------------

// Remove leading / trailing / both blanks (byte 32 only; tabs stay).
std::string TrimSPLeft(const std::string& S);
std::string TrimSPRight(const std::string& S);
std::string TrimSP(const std::string& S);

// Text before the first Delimiter; the whole Value when Delimiter does not
// occur. An empty Delimiter never occurs.
std::string SeparateLeft(const std::string& Value, const std::string& Delimiter);
// Text after the first Delimiter; the whole Value when Delimiter does not
// occur (callers compare the result with Value to tell). An empty Delimiter
// never occurs.
std::string SeparateRight(const std::string& Value, const std::string& Delimiter);

// Every non-overlapping occurrence of Search, left to right, replaced by
// Replace; replaced text is not searched again. Empty Value or Search:
// Value unchanged.
std::string ReplaceString(const std::string& Value, const std::string& Search, const std::string& Replace);

// Takes the next field off Value: returns the text before the first
// Delimiter and leaves the text after it in Value; without a Delimiter
// returns the whole Value and leaves Value empty.
std::string FetchBin(std::string& Value, const std::string& Delimiter);
// FetchBin, then blanks trimmed from both the field and the rest.
std::string Fetch(std::string& Value, const std::string& Delimiter);

// How many bytes of Value equal Chr.
int32_t CountOfChar(const std::string& Value, char Chr);

// ---- Line ends and headers -----------------------------------------------

// 0-based index of the first CR or LF in Value, or -1 when there is none.
// Terminator receives the line end found there: CR LF, LF CR, or the single
// byte ("" when none).
int32_t PosCRLF(const std::string& Value, std::string& Terminator);

// The logical header line starting at list line Index (0-based), with its
// continuation lines (starting with blank, tab, '"', ':' or '=') joined by
// one blank. Advances Index past every line used; the list's last line is
// never taken as a continuation. An Index outside the list gives "" and
// still advances by one, so a caller's loop always ends.
std::string NormalizeHeader(const TStringList& Value, int32_t& Index);

// ---- Streams and memory --------------------------------------------------

// Up to Len bytes from the stream's position; the result has the length
// actually read ("" for Len <= 0).
std::string ReadStrFromStream(TStream& Stream, int32_t Len);
// All bytes of Value at the stream's position.
void WriteStrToStream(TStream& Stream, const std::string& Value);

// The address Value bytes after P.
void* IncPoint(void* P, int32_t Value);
const void* IncPoint(const void* P, int32_t Value);

// ---- URLs ----------------------------------------------------------------

// Splits a URL as a user types it (full URL, bare host, host:port, [IPv6]).
// Nothing is decoded; User and Pass stay percent-encoded. A fragment ("#"
// on) is dropped first; the authority (credentials, host, port) ends at the
// first "/" or "?", so an "@" after it stays in the path or query.
// Defaults: Prot "http", Host "localhost", Port "443" for https, "21" for
// ftp, else "80" (scheme compared case-insensitively), Path "/", Para "".
// Returns the request target: "/" followed by path and parameters as written.
// Problem says why the URL cannot be fetched as written ("" when it can):
// a port given in it that is not decimal or not in 1-65535.
std::string ParseURL(const std::string& URL, std::string& Prot, std::string& User, std::string& Pass, std::string& Host,
                     std::string& Port, std::string& Path, std::string& Para, std::string& Problem);
// The same without the check.
std::string ParseURL(const std::string& URL, std::string& Prot, std::string& User, std::string& Pass, std::string& Host,
                     std::string& Port, std::string& Path, std::string& Para);

}  // namespace tolvex
