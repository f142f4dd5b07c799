/*
 * Thin wrappers that pass a sleep, a yield or a large-buffer page hint to platform calls.
 */
#include <tolvex/tolvexfpc.h>

#include "internal/tolvexsock_platform.h"

namespace tolvex {

void Sleep(int32_t Milliseconds) {
  if (Milliseconds <= 0) {
    platform::YieldThread();
    return;
  }
  platform::SleepMs(Milliseconds);
}

void AdviseLargeBuffer(void* Buffer, size_t Size) { platform::AdviseHugePages(Buffer, Size); }

}  // namespace tolvex
