// Internal: the one place the library meets the operating system. Library
// loading, the socket operation table, signals, clocks, pauses and memory
// advice all live in tolvexsock_posix.cpp; every other module asks here.
// Not installed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <tolvex/tolvexclasses.h>

namespace tolvex::platform {

// --- Shared libraries

// Loads a library by file name; null when it cannot be loaded (an empty
// name, or one with a zero byte, never names the program itself).
void* LoadLib(const std::string& FileName);
void FreeLib(void* Handle);
// The export Name of Handle; null when it has none (or Handle is null).
void* LibSymbol(void* Handle, const char* Name);
// The file the loader took Handle from, "" when it cannot tell.
std::string LibPath(void* Handle);

// --- The socket operation table

// Fills every table entry from Handle; an export the library lacks, or whose
// name is listed in Missing, leaves its entry empty.
void FillTable(void* Handle, const TStringList& Missing);
// Fills the three address-information entries again from Handle.
void FillAddrInfoEntries(void* Handle);
// getaddrinfo, freeaddrinfo and getnameinfo are all in the table.
bool HasAddrInfoEntries();

// --- Signals

// While alive, SIGPIPE is blocked in the calling thread, and one raised
// meanwhile (a write to a peer that has gone) is discarded when it ends, so
// the write fails with EPIPE instead of ending the process. A SIGPIPE that
// was already pending before stays pending.
class TSigPipeGuard {
public:
  TSigPipeGuard();
  ~TSigPipeGuard();
  TSigPipeGuard(const TSigPipeGuard&) = delete;
  TSigPipeGuard& operator=(const TSigPipeGuard&) = delete;

private:
  bool FWasBlocked = false;
  bool FWasPending = false;
};

// --- Time and pauses

// Milliseconds of the monotonic clock (unaffected by changes of the date).
int64_t MonotonicMs();
// Gives up the rest of the time slice.
void YieldThread();
// Sleeps the whole time even when signals arrive; 0 or less sleeps not at all.
void SleepMs(int32_t Milliseconds);

// --- Memory

// The size of a memory page, 0 when the system does not say.
size_t PageSize();
// Asks for huge pages for the whole pages inside [Buffer, Buffer + Size).
// Only advice: a system that declines changes nothing.
void AdviseHugePages(void* Buffer, size_t Size);

}  // namespace tolvex::platform
