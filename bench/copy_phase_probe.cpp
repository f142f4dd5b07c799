// How fast this CPU copies memory depending on where the destination lies
// relative to the source within a page. On some cores a destination 1 to 31
// bytes ahead of the source (modulo 4096) copies about three times slower;
// the kernel's copy into a receive buffer meets exactly that when the buffer
// is not in phase with the page cache it copies from. Print this beside any
// throughput figure so the figure can be read against the CPU it came from.
//
//   copy_phase_probe [MiB per figure [MiB of source]]   (default 1024, 16)
//
// One line per distance: "dst-src N: memcpy X GB/s, rep movsb Y GB/s".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr size_t kPage = 4096;
constexpr size_t kCopy = 256 * 1024;  // one receive buffer's worth
// The source runs through this much memory (as a server's page cache
// does); the destination is one receive buffer, used again and again.
size_t kSource = 16u << 20;

void RepMovsb(char* Dst, const char* Src, size_t N) {
#if defined(__x86_64__)
  asm volatile("rep movsb" : "+D"(Dst), "+S"(Src), "+c"(N) : : "memory");
#else
  std::memcpy(Dst, Src, N);
#endif
}

template <class Copy>
double Rate(Copy&& F, char* Dst, const char* Src, size_t Total) {
  const size_t rounds = Total / kCopy;
  F(Dst, Src, kCopy);  // warm the destination
  const auto t0 = std::chrono::steady_clock::now();
  for (size_t i = 0; i < rounds; ++i) {
    F(Dst, Src + (i * kCopy) % kSource, kCopy);
    asm volatile("" : : "r"(Dst) : "memory");
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return static_cast<double>(rounds * kCopy) / s / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
  const long mib = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1024;
  if (mib <= 0) {
    std::fprintf(stderr, "usage: copy_phase_probe [MiB per figure [MiB of source]]\n");
    return 2;
  }
  const size_t total = static_cast<size_t>(mib) << 20;
  if (argc > 2) kSource = std::max<size_t>(1, std::strtoul(argv[2], nullptr, 10)) << 20;
  auto* src = static_cast<char*>(::operator new (kSource, std::align_val_t{kPage}));
  auto* dst = static_cast<char*>(::operator new (kCopy + 2 * kPage, std::align_val_t{kPage}));
  std::memset(src, 'x', kSource);
  std::memset(dst, 0, kCopy + 2 * kPage);
  static const size_t offsets[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,  17,
                                   18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 64, 2048};
  for (const size_t off : offsets) {
    const double m = Rate([](char* d, const char* s, size_t n) { std::memcpy(d, s, n); }, dst + off, src, total);
    const double r = Rate(RepMovsb, dst + off, src, total);
    std::printf("dst-src %4zu: memcpy %6.1f GB/s, rep movsb %6.1f GB/s\n", off, m, r);
    std::fflush(stdout);
  }
  ::operator delete (src, std::align_val_t{kPage});
  ::operator delete (dst, std::align_val_t{kPage});
  return 0;
}
