// The stack's start-up guard and the socket module's start-up step.
#include <tolvex/tolvexstartup.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <tolvex/blcksock.h>
#include <tolvex/tolvexsock.h>

using namespace tolvex;

namespace {

TEST(BlckSockStartup, UnloadableLibraryRaisesTheStartupError) {
  ASSERT_EQ(TolvexSockCount(), 1) << "main's guard started the binding once";
  const std::string Saved = DLLStackName;
  BlckSockShutdown();
  ASSERT_EQ(TolvexSockCount(), 0);
  DLLStackName = "libtolvex-no-such-library.so.0";
  bool Thrown = false;
  try {
    BlckSockStartup();
  } catch (const ETolvexError& E) {
    Thrown = true;
    EXPECT_EQ(E.ErrorCode(), 0);
    EXPECT_EQ(E.ErrorMessage(), "Error loading Socket interface (ws2_32.dll)!");
    EXPECT_STREQ(E.what(), "Error loading Socket interface (ws2_32.dll)!");
  }
  DLLStackName = Saved;
  EXPECT_TRUE(Thrown);
  EXPECT_EQ(TolvexSockCount(), 0);
  BlckSockStartup();
  EXPECT_EQ(TolvexSockCount(), 1);
  EXPECT_TRUE(SockLibraryLoaded());
}

std::vector<std::string> StepLog;
void StartA() { StepLog.push_back("+A"); }
void StopA() { StepLog.push_back("-A"); }
void StartB() { StepLog.push_back("+B"); }
void StopB() { StepLog.push_back("-B"); }
void StartC() { StepLog.push_back("+C"); }
void StopC() { StepLog.push_back("-C"); }
void StartFails() {
  StepLog.push_back("+X");
  throw ETolvexError("Error loading Socket interface (ws2_32.dll)!");
}

TEST(TolvexStartup, RunsStepsInOrderAndFinalisesInReverse) {
  StepLog.clear();
  {
    TTolvexStartup Guard({{"a", &StartA, &StopA}, {"b", &StartB, nullptr}, {"c", &StartC, &StopC}});
    EXPECT_EQ(StepLog, (std::vector<std::string>{"+A", "+B", "+C"}));
  }
  EXPECT_EQ(StepLog, (std::vector<std::string>{"+A", "+B", "+C", "-C", "-A"}));
}

TEST(TolvexStartup, FailingStepFinalisesTheStepsAlreadyRun) {
  StepLog.clear();
  EXPECT_THROW(TTolvexStartup({{"a", &StartA, &StopA}, {"b", &StartB, &StopB}, {"x", &StartFails, &StopC}}),
               ETolvexError);
  EXPECT_EQ(StepLog, (std::vector<std::string>{"+A", "+B", "+X", "-B", "-A"}));
}

TEST(TolvexStartup, ModuleOrderAndNestedGuards) {
  std::vector<std::string> Names;
  for (const TStartupStep& S : TolvexStartupSteps()) Names.push_back(S.Name);
  ASSERT_GE(Names.size(), 2u);
  EXPECT_EQ(Names[0], "tolvexsock");
  EXPECT_EQ(Names[1], "blcksock");

  // main holds a guard already: another one neither restarts nor stops anything.
  ASSERT_EQ(TolvexSockCount(), 1);
  {
    TTolvexStartup Inner;
    EXPECT_EQ(TolvexSockCount(), 1);
  }
  EXPECT_EQ(TolvexSockCount(), 1);
  EXPECT_TRUE(SockLibraryLoaded());
}

}  // namespace
