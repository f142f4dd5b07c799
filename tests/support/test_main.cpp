// Every test binary starts the stack the way a program does: the start-up
// guard is created first and finalises the modules when main returns.
#include <gtest/gtest.h>

#include <cstdio>
#include <exception>
#include <memory>

#include <tolvex/tolvexstartup.h>

int main(int argc, char** argv) {
  std::unique_ptr<tolvex::TTolvexStartup> Startup;
  try {
    Startup = std::make_unique<tolvex::TTolvexStartup>();
  } catch (const std::exception& E) {
    std::fprintf(stderr, "%s\n", E.what());
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
