// The installed tree and the .deb as their users meet them: `cmake --install`
// into a fresh prefix, a tiny consumer built against it with find_package and
// with pkg-config that fetches from a loopback server, and the package's
// control fields and contents (tolvexget, brantwell, libtolvex-dev and, for a
// shared build, libtolvex0; scripts/shared_check.sh checks the shared set with
// lintian).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "peer_process.h"
#include "scripted_server.h"

using tolvextest::FindProgram;
using tolvextest::RunCommand;
using tolvextest::ScriptConn;
using tolvextest::ScriptedServer;
using tolvextest::TempDir;

namespace {

// LIBDIR has to stay a macro because it is a string literal joined to its neighbours by
// adjacent-literal concatenation, as in LIBDIR "/libtolvex.a". A constexpr pointer could not be
// pasted that way.
#define LIBDIR TOLVEX_INSTALL_LIBDIR
// kShared chooses the expected set: the .so files and the libtolvex0 package for a shared build,
// or only libtolvex.a for a static one.
constexpr bool kShared = TOLVEX_SHARED_LIB;

// stat follows symlinks, so a dangling link counts as absent, while a working link counts as
// present.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The consumer prints each fetched line followed by "|" and exits with 1 when there is no argument
// or the fetch fails. Exit status 0 and the output "line one|line two|" together show that the
// installed headers and library really fetched.
constexpr const char* kConsumer = R"(#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>

#include <cstdio>

int main(int argc, char** argv) {
  tolvex::TTolvexStartup startup;
  tolvex::TStringList lines;
  if (argc < 2 || !tolvex::HttpGetText(argv[1], lines)) return 1;
  for (const auto& line : lines) std::printf("%s|", line.c_str());
  return 0;
}
)";

// find_package asks for at least version 0.1, which is checked against the installed
// tolvexConfigVersion.cmake. The program links the imported target tolvex::tolvex.
constexpr const char* kConsumerCMake = R"(cmake_minimum_required(VERSION 3.25)
project(consumer CXX)
find_package(tolvex 0.1 REQUIRED)
add_executable(consumer main.cpp)
target_link_libraries(consumer PRIVATE tolvex::tolvex)
)";

class InstalledTree : public ::testing::Test {
protected:
  // Installs once per suite into a prefix inside a fresh TempDir. The exit status and log are
  // kept, and SetUp asserts on them, so every test fails with the install log if the install
  // failed. TOLVEX_CMAKE_COMMAND and TOLVEX_BUILD_DIR are literal macros joined by concatenation.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    prefix_ = dir_->Path() + "/prefix";
    install_status_ = RunCommand(
        std::string(TOLVEX_CMAKE_COMMAND " --install " TOLVEX_BUILD_DIR " --prefix ") + prefix_, &install_log_);
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(install_status_, 0) << install_log_; }

  // Serves "line one\nline two\n" to every connection.
  static void Serve(ScriptConn& c) {
    // Reads the request head up to the blank line before answering. Content-Length 18 is the exact
    // body size: "line one\n" and "line two\n" are 9 bytes each.
    c.RecvUntil("\r\n\r\n");
    c.Send("HTTP/1.0 200 OK\r\nContent-Length: 18\r\n\r\nline one\nline two\n");
    c.Close();
  }

  static TempDir* dir_;
  static std::string prefix_;
  static int install_status_;
  static std::string install_log_;
};
TempDir* InstalledTree::dir_ = nullptr;
std::string InstalledTree::prefix_;
// Starts at -1, which is not 0, so SetUp fails if the install never ran.
int InstalledTree::install_status_ = -1;
std::string InstalledTree::install_log_;

TEST_F(InstalledTree, HoldsLibraryHeadersProgramsAndPackageFiles) {
  // A shared build must install three names: the unversioned link, the soname link and the fully
  // versioned file. readelf then confirms that the soname embedded in the real file is
  // libtolvex.so.0.
  if (kShared) {
    for (const std::string file : {LIBDIR "/libtolvex.so", LIBDIR "/libtolvex.so.0", LIBDIR "/libtolvex.so.0.1.0"})
      EXPECT_TRUE(Exists(prefix_ + "/" + file)) << file;
    std::string out;
    ASSERT_EQ(RunCommand("readelf -d " + prefix_ + "/" LIBDIR "/libtolvex.so.0.1.0", &out), 0) << out;
    EXPECT_NE(out.find("Library soname: [libtolvex.so.0]"), std::string::npos) << out;
  } else {
    EXPECT_TRUE(Exists(prefix_ + "/" LIBDIR "/libtolvex.a"));
  }
  // Checks the public headers, the program, the three CMake package files, the pkg-config file and
  // the gzipped man page.
  for (const std::string file :
       {"include/tolvex/httpsend.h", "include/tolvex/blcksock.h", "include/tolvex/tolvexstartup.h",
        "include/tolvex/tolvexclasses.h", "bin/tolvexget", LIBDIR "/cmake/tolvex/tolvexConfig.cmake",
        LIBDIR "/cmake/tolvex/tolvexConfigVersion.cmake", LIBDIR "/cmake/tolvex/tolvexTargets.cmake",
        LIBDIR "/pkgconfig/tolvex.pc", "share/man/man1/tolvexget.1.gz"})
    EXPECT_TRUE(Exists(prefix_ + "/" + file)) << file;
  // The socket platform header stays private.
  EXPECT_FALSE(Exists(prefix_ + "/include/tolvex/tolvexsock_platform.h"));
  std::string out;
  // The installed program has to run and exit with 0 on --help.
  EXPECT_EQ(RunCommand(prefix_ + "/bin/tolvexget --help", &out), 0) << out;
}

TEST_F(InstalledTree, ConsumerBuildsWithFindPackage) {
  TempDir src;
  src.Write("main.cpp", kConsumer);
  src.Write("CMakeLists.txt", kConsumerCMake);
  const std::string build = src.Path() + "/build";
  std::string out;
  // Putting the prefix on CMAKE_PREFIX_PATH lets find_package locate the installed
  // tolvexConfig.cmake. The consumer is built with the same compiler as the library.
  ASSERT_EQ(RunCommand(std::string(TOLVEX_CMAKE_COMMAND) + " -S " + src.Path() + " -B " + build +
                           " -DCMAKE_PREFIX_PATH=" + prefix_ + " -DCMAKE_CXX_COMPILER=" TOLVEX_CXX_COMPILER,
                       &out),
            0)
      << out;
  ASSERT_EQ(RunCommand(std::string(TOLVEX_CMAKE_COMMAND) + " --build " + build, &out), 0) << out;
  // The server answers each connection with Serve on a loopback port, and its port is passed to
  // the consumer in the URL.
  ScriptedServer server(Serve);
  ASSERT_EQ(RunCommand(build + "/consumer http://127.0.0.1:" + server.PortText() + "/", &out), 0) << out;
  EXPECT_EQ(out, "line one|line two|");
}

TEST_F(InstalledTree, ConsumerBuildsWithPkgConfig) {
  // A missing pkg-config fails this test instead of skipping it.
  ASSERT_FALSE(FindProgram("pkg-config").empty());
  TempDir src;
  const std::string main = src.Write("main.cpp", kConsumer);
  // pc is a command prefix carrying its own PKG_CONFIG_PATH assignment. It is reused for
  // --modversion and inside $(...) on the compile line, which relies on shell expansion.
  const std::string pc = "PKG_CONFIG_PATH=" + prefix_ + "/" LIBDIR "/pkgconfig pkg-config";
  std::string out;
  ASSERT_EQ(RunCommand(pc + " --modversion tolvex", &out), 0) << out;
  // --modversion prints the full three-part version followed by a newline.
  EXPECT_EQ(out, "0.1.0\n");
  const std::string exe = src.Path() + "/consumer";
  ASSERT_EQ(
      RunCommand(std::string(TOLVEX_CXX_COMPILER " ") + main + " -o " + exe + " $(" + pc + " --cflags --libs tolvex)",
                 &out),
      0)
      << out;
  ScriptedServer server(Serve);
  // pkg-config gives no run path: a shared library is found through the environment.
  const std::string env = "LD_LIBRARY_PATH=" + prefix_ + "/" LIBDIR " ";
  ASSERT_EQ(RunCommand(env + exe + " http://127.0.0.1:" + server.PortText() + "/", &out), 0) << out;
  EXPECT_EQ(out, "line one|line two|");
}

TEST_F(InstalledTree, DebPackagesDeclareTheirDependencies) {
  ASSERT_FALSE(FindProgram("dpkg-deb").empty());
  const std::string out_dir = dir_->Path() + "/deb";
  std::string out;
  // cpack builds every .deb from the build tree's CPackConfig.cmake into out_dir, inside the
  // suite's temporary directory.
  ASSERT_EQ(RunCommand(std::string(TOLVEX_CPACK_COMMAND " -G DEB -B ") + out_dir +
                           " --config " TOLVEX_BUILD_DIR "/CPackConfig.cmake",
                       &out),
            0)
      << out;
  // The underscore in the pattern anchors the package name. "libtolvex0_*.deb" cannot match
  // "libtolvex-dev_0.1.0_….deb", and "tolvexget_*" matches only the tolvexget package.
  const auto deb = [&](const std::string& package) { return "$(ls " + out_dir + "/" + package + "_*.deb)"; };
  // These lambdas return a value, so they use EXPECT rather than ASSERT, because gtest's ASSERT
  // macros only work in functions returning void.
  const auto fields = [&](const std::string& package) {
    std::string f;
    EXPECT_EQ(RunCommand("dpkg-deb -f " + deb(package) + " Package Depends Recommends", &f), 0) << f;
    return f;
  };
  const auto contents = [&](const std::string& package) {
    std::string c;
    EXPECT_EQ(RunCommand("dpkg-deb -c " + deb(package), &c), 0) << c;
    return c;
  };
  // An exact-version dependency on the shared library package. Comparing "found" with kShared
  // checks both directions: it must be present in a shared build and absent in a static one.
  const std::string same_lib = "libtolvex0 (= 0.1.0)";

  // The programs, one package each: the command-line tool without Qt.
  out = fields("tolvexget");
  EXPECT_NE(out.find("Package: tolvexget\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Recommends: libssl3"), std::string::npos) << out;
  EXPECT_NE(out.find("libstdc++6"), std::string::npos) << out;
  EXPECT_NE(out.find("zlib1g"), std::string::npos) << out;
  EXPECT_EQ(out.find("qt6"), std::string::npos) << out;
  EXPECT_EQ(out.find(same_lib) != std::string::npos, kShared) << out;
  out = contents("tolvexget");
  for (const std::string file : {"./usr/bin/tolvexget", "./usr/share/man/man1/tolvexget.1.gz",
                                 "./usr/share/doc/tolvexget/copyright", "./usr/share/doc/tolvexget/changelog.gz"})
    EXPECT_NE(out.find(file), std::string::npos) << file;
  // The tolvexget package must carry neither the GUI program nor any library file.
  EXPECT_EQ(out.find("brantwell"), std::string::npos) << out;
  EXPECT_EQ(out.find("libtolvex"), std::string::npos) << out;
  // The brantwell package is checked only when the build produced a brantwell binary.
  if (Exists(TOLVEX_BUILD_DIR "/brantwell")) {
    out = fields("brantwell");
    EXPECT_NE(out.find("libqt6widgets6"), std::string::npos) << out;
    EXPECT_NE(contents("brantwell").find("./usr/bin/brantwell"), std::string::npos);
  }

  // Headers, the library to link, the CMake and pkg-config files.
  out = fields("libtolvex-dev");
  EXPECT_NE(out.find("Package: libtolvex-dev\n"), std::string::npos) << out;
  // The static archive links what the library decodes and checks with.
  for (const std::string dep : {"libpsl-dev", "zlib1g-dev", "libbrotli-dev", "libzstd-dev"})
    EXPECT_NE(out.find(dep), std::string::npos) << out;
  EXPECT_EQ(out.find(same_lib) != std::string::npos, kShared) << out;
  out = contents("libtolvex-dev");
  for (const std::string file : {"./usr/include/tolvex/httpsend.h", "./usr/" LIBDIR "/pkgconfig/tolvex.pc",
                                 "./usr/" LIBDIR "/cmake/tolvex/tolvexConfig.cmake", "./usr/" LIBDIR "/libtolvex.a",
                                 "./usr/share/doc/libtolvex-dev/copyright"})
    EXPECT_NE(out.find(file), std::string::npos) << file << "\n" << out;
  // The soname file belongs only to libtolvex0. The unversioned development link belongs in -dev,
  // and only for a shared build.
  EXPECT_EQ(out.find("./usr/" LIBDIR "/libtolvex.so.0"), std::string::npos) << out;
  EXPECT_EQ(out.find("./usr/" LIBDIR "/libtolvex.so -> libtolvex.so.0") != std::string::npos, kShared) << out;
  EXPECT_EQ(out.find("bin/"), std::string::npos) << out;

  // The shared object, only where there is one.
  if (kShared) {
    out = fields("libtolvex0");
    EXPECT_NE(out.find("Package: libtolvex0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("libstdc++6"), std::string::npos) << out;
    EXPECT_NE(out.find("Recommends: libssl3"), std::string::npos) << out;
    out = contents("libtolvex0");
    EXPECT_NE(out.find("./usr/" LIBDIR "/libtolvex.so.0.1.0"), std::string::npos) << out;
    EXPECT_NE(out.find("./usr/" LIBDIR "/libtolvex.so.0 -> libtolvex.so.0.1.0"), std::string::npos) << out;
    EXPECT_NE(out.find("./usr/share/doc/libtolvex0/copyright"), std::string::npos) << out;
    // The trailing space matches the listing of the unversioned link, "libtolvex.so -> …", but not
    // "libtolvex.so.0…", so the development link must stay out of the runtime package.
    EXPECT_EQ(out.find("libtolvex.so "), std::string::npos) << out;
  } else {
    // A static build must produce no libtolvex0 .deb at all.
    ASSERT_EQ(RunCommand("ls " + out_dir, &out), 0);
    EXPECT_EQ(out.find("libtolvex0"), std::string::npos) << out;
  }
}

}  // namespace
