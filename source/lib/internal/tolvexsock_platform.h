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

// --- Moving bytes between handles inside the kernel (splice)

// What a handle leads to, as far as Splice cares (the null device counts as
// a file).
enum class THandleKind { hkOther, hkFile, hkPipe };
THandleKind HandleKind(int32_t Handle);
// A pipe whose ends are close-on-exec, asked to hold Size bytes (it keeps
// the system's default when refused). False when none can be made.
bool PipeCreate(int32_t& ReadEnd, int32_t& WriteEnd, int32_t Size);
// The bytes a pipe holds at most.
int32_t PipeSize(int32_t Handle);
void HandleClose(int32_t Handle);
// The result of Splice when the pair of handles cannot be spliced (a file
// system or descriptor without support, a file opened for appending): no
// byte has moved.
inline constexpr int64_t cSpliceUnsupported = -2;
// The result of Splice when Out is a pipe nobody reads any more.
inline constexpr int64_t cSpliceBrokenPipe = -3;
// Moves up to Len bytes from In to Out inside the kernel; one of them must be
// a pipe, the other may be a socket handle. The count moved, 0 at the end of
// In, -1 with the error in WSAGetLastError, cSpliceUnsupported or
// cSpliceBrokenPipe.
int64_t Splice(int32_t In, int32_t Out, int64_t Len);
// Reads up to Len bytes from a handle (a pipe): the count, -1 on an error.
int32_t HandleRead(int32_t Handle, void* Buffer, int32_t Len);
// The system's text for the last error of the calling thread's Splice or
// HandleRead.
std::string LastHandleError();

}  // namespace tolvex::platform
