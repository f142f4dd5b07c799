#include <tolvex/tolvexfpc.h>

#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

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

void AdviseLargeBuffer(void* Buffer, size_t Size) {
  const long page = ::sysconf(_SC_PAGESIZE);
  if (Buffer == nullptr || page <= 0) return;
  const auto p = static_cast<size_t>(page);
  const auto start = reinterpret_cast<uintptr_t>(Buffer);
  const uintptr_t first = (start + p - 1) / p * p;
  const uintptr_t last = (start + Size) / p * p;
  if (last <= first) return;
  ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace tolvex
