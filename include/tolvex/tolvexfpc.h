// Operating-system services outside the socket library: the millisecond
// sleep the sockets use for pacing and polling, and memory advice.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvex {

// Suspends the calling thread for Milliseconds; 0 (or a negative value)
// only gives up the rest of the time slice.
void Sleep(int32_t Milliseconds);

// Asks the system to back a large buffer with huge pages where it can.
// Filling fresh memory costs one page fault per page; a body of hundreds of
// MiB otherwise spends most of its receive time there. Only advice: nothing
// happens when the system declines.
void AdviseLargeBuffer(void* Buffer, size_t Size);

}  // namespace tolvex
