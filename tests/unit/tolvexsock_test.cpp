#include <tolvex/tolvexsock.h>

#include <gtest/gtest.h>

#include <cstddef>

using namespace tolvex;

namespace {

// Takes the binding back to unbound for one test and restores the start count
// and the writable settings afterwards, so the test sees a first start.
class BindingTest : public testing::Test {
protected:
  void SetUp() override {
    saved_count_ = TolvexSockCount();
    saved_wship6_ = DLLwship6;
    while (TolvexSockCount() > 0) DestroySocketInterface();
  }
  void TearDown() override {
    while (TolvexSockCount() > 0) DestroySocketInterface();
    SockMissingExports.clear();
    DLLwship6 = saved_wship6_;
    for (int32_t i = 0; i < saved_count_; ++i) ASSERT_TRUE(InitSocketInterface(""));
  }
  int32_t saved_count_ = 0;
  std::string saved_wship6_;
};

}  // namespace

TEST(TVarSinLayout, MatchesTheRecordTheLibraryExpects) {
  EXPECT_EQ(sizeof(TVarSin), 28u);
  EXPECT_EQ(offsetof(TVarSin, sin_port), 2u);
  EXPECT_EQ(offsetof(TVarSin, sin_addr), 4u);
  EXPECT_EQ(offsetof(TVarSin, sin6_flowinfo), 4u);
  // sin6_addr starts where sin_zero starts.
  EXPECT_EQ(offsetof(TVarSin, sin6_addr), offsetof(TVarSin, sin_zero));
  EXPECT_EQ(offsetof(TVarSin, sin6_scope_id), 24u);
}

TEST(SizeOfVarSin, FollowsTheFamily) {
  TVarSin s{};
  EXPECT_EQ(SizeOfVarSin(s), 0);
  s.sin_family = cAF_INET;
  EXPECT_EQ(SizeOfVarSin(s), 16);
  s.sin_family = cAF_INET6;
  EXPECT_EQ(SizeOfVarSin(s), 28);
  s.sin_family = 23;  // the Windows number of AF_INET6 means nothing here
  EXPECT_EQ(SizeOfVarSin(s), 0);
}

TEST(FDSetOps, AppendsUpToCapacityAndKeepsDuplicates) {
  TFDSet set;
  set.fd_count = 99;  // garbage before FDZero
  FDZero(set);
  EXPECT_EQ(set.fd_count, 0u);
  FDSet(7, set);
  FDSet(7, set);
  EXPECT_EQ(set.fd_count, 2u);
  EXPECT_EQ(set.fd_array[1], 7u);
  EXPECT_TRUE(FDIsSet(7, set));
  EXPECT_FALSE(FDIsSet(8, set));
  for (TSocket s = 100; set.fd_count < cFD_SETSIZE; ++s) FDSet(s, set);
  FDSet(5000, set);
  EXPECT_EQ(set.fd_count, cFD_SETSIZE);
  EXPECT_FALSE(FDIsSet(5000, set));
}

TEST(ByteOrder, SwapsToNetworkOrder) {
  EXPECT_EQ(Htons(0x1234), 0x3412);
  EXPECT_EQ(Ntohs(0x3412), 0x1234);
  EXPECT_EQ(Htonl(0x01020304u), 0x04030201u);
  EXPECT_EQ(Ntohl(0x04030201u), 0x01020304u);
}

TEST_F(BindingTest, EmptyStackNameBindsTheDefaultLibrary) {
  EXPECT_EQ(TolvexSockCount(), 0);
  EXPECT_FALSE(SockLibraryLoaded());
  ASSERT_TRUE(InitSocketInterface(""));
  EXPECT_TRUE(SockLibraryLoaded());
  EXPECT_TRUE(SockEnhancedApi);
  EXPECT_FALSE(SockWship6Api);
  for (int32_t f : {cAF_UNSPEC, cAF_INET, cAF_INET6}) EXPECT_TRUE(IsNewApi(f)) << f;
  TWSAData data;
  EXPECT_EQ(WSAStartup(WinsockLevel, data), 0);
  EXPECT_EQ(data.wVersion, WinsockLevel);
  EXPECT_EQ(WSACleanup(), 0);
}

TEST_F(BindingTest, StartsAreCountedAndTheLastStopUnloads) {
  ASSERT_TRUE(InitSocketInterface(""));
  ASSERT_TRUE(InitSocketInterface(""));
  EXPECT_EQ(TolvexSockCount(), 2);
  EXPECT_TRUE(DestroySocketInterface());
  EXPECT_EQ(TolvexSockCount(), 1);
  EXPECT_TRUE(SockLibraryLoaded());
  EXPECT_TRUE(DestroySocketInterface());
  EXPECT_EQ(TolvexSockCount(), 0);
  EXPECT_FALSE(SockLibraryLoaded());
  // More stops than starts: still true, count stays at zero.
  EXPECT_TRUE(DestroySocketInterface());
  EXPECT_EQ(TolvexSockCount(), 0);
}

TEST_F(BindingTest, ALibraryThatCannotLoadFailsTheStartAndChangesNothing) {
  for (const char* name : {"libtolvex-no-such-library.so.9", "/nonexistent/libc.so.6"}) {
    EXPECT_FALSE(InitSocketInterface(name)) << name;
    EXPECT_EQ(TolvexSockCount(), 0);
    EXPECT_FALSE(SockLibraryLoaded());
  }
  // A later start with a library that does load works.
  EXPECT_TRUE(InitSocketInterface(""));
  EXPECT_EQ(TolvexSockCount(), 1);
}

TEST_F(BindingTest, FurtherStartsLoadNothing) {
  ASSERT_TRUE(InitSocketInterface(""));
  // The name of a second start does not matter: it only counts.
  EXPECT_TRUE(InitSocketInterface("libtolvex-no-such-library.so.9"));
  EXPECT_EQ(TolvexSockCount(), 2);
  EXPECT_TRUE(SockEnhancedApi);
}

TEST_F(BindingTest, SecondLibrarySuppliesAddressInformationForIPv6Only) {
  SockMissingExports = {"getnameinfo"};
  DLLwship6 = DLLStackName;
  ASSERT_TRUE(InitSocketInterface(""));
  EXPECT_FALSE(SockEnhancedApi);
  EXPECT_TRUE(SockWship6Api);
  EXPECT_TRUE(IsNewApi(cAF_INET6));
  EXPECT_FALSE(IsNewApi(cAF_INET));
  EXPECT_FALSE(IsNewApi(cAF_UNSPEC));
}

TEST_F(BindingTest, WithoutAnySourceOfAddressInformationAllWorkIsOldStyle) {
  SockMissingExports = {"getaddrinfo"};
  DLLwship6 = "libtolvex-no-such-library.so.9";
  ASSERT_TRUE(InitSocketInterface(""));
  EXPECT_FALSE(SockEnhancedApi);
  EXPECT_FALSE(SockWship6Api);
  for (int32_t f : {cAF_UNSPEC, cAF_INET, cAF_INET6}) EXPECT_FALSE(IsNewApi(f)) << f;
}

TEST_F(BindingTest, MissingEntriesFailCleanly) {
  SockMissingExports = {"gethostname", "socket", "getaddrinfo", "gethostbyname"};
  DLLwship6 = "libtolvex-no-such-library.so.9";
  ASSERT_TRUE(InitSocketInterface(""));
  EXPECT_EQ(GetHostName(), "");
  EXPECT_EQ(Socket(cAF_INET, cSOCK_STREAM, cIPPROTO_TCP), INVALID_SOCKET);
  EXPECT_EQ(WSAGetLastError(), WSASYSCALLFAILURE);
  std::vector<TAddrInfo> res;
  std::string host = "localhost";
  EXPECT_NE(GetAddrInfo(&host, nullptr, TAddrInfo{}, res), 0);
  THostEnt he;
  EXPECT_FALSE(GetHostByName("localhost", he));
  // Resolution falls to the old path, whose host lookup is missing too.
  TStringList list;
  ResolveNameToIP("localhost", cAF_INET, cIPPROTO_TCP, cSOCK_STREAM, list);
  EXPECT_EQ(list, TStringList{"0.0.0.0"});
}

TEST_F(BindingTest, StartupAndShutdownResetTheModule) {
  ASSERT_TRUE(InitSocketInterface(""));
  ASSERT_TRUE(InitSocketInterface(""));
  // Shutdown releases what unmatched starts left behind.
  TolvexSockShutdown();
  EXPECT_EQ(TolvexSockCount(), 0);
  EXPECT_FALSE(SockLibraryLoaded());
  ASSERT_TRUE(InitSocketInterface(""));
  TolvexSockStartup();
  EXPECT_EQ(TolvexSockCount(), 0);
  EXPECT_FALSE(SockLibraryLoaded());
  EXPECT_FALSE(SockEnhancedApi);
}

TEST(GetHostName, GivesTheLocalName) {
  if (TolvexSockCount() == 0) {
    ASSERT_TRUE(InitSocketInterface(""));
  }
  std::string name = GetHostName();
  EXPECT_FALSE(name.empty());
  EXPECT_EQ(name.find('\0'), std::string::npos);
}
