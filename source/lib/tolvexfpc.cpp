#include "tolvexfpc.h"

#include <sched.h>

#include <cerrno>
#include <ctime>

namespace tolvex {

void Sleep(int32_t Milliseconds) {
  if (Milliseconds <= 0) {
    sched_yield();
    return;
  }
  timespec req{};
  req.tv_sec = Milliseconds / 1000;
  req.tv_nsec = static_cast<long>(Milliseconds % 1000) * 1000000L;
  timespec rem{};
  // A signal must not cut the pause short.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace tolvex
