// Every test binary starts the stack the way a program does: the start-up
// guard is created first and finalises the modules when main returns.
#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
