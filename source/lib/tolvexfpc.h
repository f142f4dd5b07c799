// The millisecond sleep the sockets use for pacing and polling.
#pragma once

#include <cstdint>

namespace tolvex {

// Suspends the calling thread for Milliseconds; 0 (or a negative value)
// only gives up the rest of the time slice.
void Sleep(int32_t Milliseconds);

}  // namespace tolvex
