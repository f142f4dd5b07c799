// The stack's start-up guard. C++ gives no order between the modules' static
// initialisers, so each module has an explicit start-up and finalisation
// step, and one guard runs them in a fixed order. Every program and test
// binary creates a TTolvexStartup first in main and keeps it until main
// returns:
//
//   int main() {
//     tolvex::TTolvexStartup Startup;  // may throw ETolvexError
//     ...
//   }
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tolvex {

// One module's start-up step and its finalisation (either may be empty).
struct TStartupStep {
  std::string Name;
  void (*Startup)() = nullptr;
  void (*Shutdown)() = nullptr;
};

// The modules' steps in start-up order: the socket binding's lock, the
// socket library, then the TLS library and plugin.
std::vector<TStartupStep> TolvexStartupSteps();

class TTolvexStartup {
public:
  // Runs the modules' steps. Guards may nest (a test can make its own while
  // main holds one): only the outermost runs and finalises the steps.
  // When a step throws, the steps already run are finalised in reverse
  // order before the exception leaves.
  TTolvexStartup();
  // Runs the given steps, independent of any other guard.
  explicit TTolvexStartup(std::vector<TStartupStep> Steps);
  // Finalises the steps in reverse order.
  ~TTolvexStartup();
  TTolvexStartup(const TTolvexStartup&) = delete;
  TTolvexStartup& operator=(const TTolvexStartup&) = delete;

private:
  void Run();
  void Finalise(std::size_t Count) noexcept;

  std::vector<TStartupStep> FSteps;
  bool FShared = false;
};

}  // namespace tolvex
