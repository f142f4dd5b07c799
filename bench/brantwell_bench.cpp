// How fast the window shows a large page, and what it costs in memory.
//
//   brantwell_bench [MiB ...]        (default: 1 100)
//
// Serves a text of the given size (lines of 20 to 120 bytes) from nginx on
// loopback, measures the bare download with THTTPSend, then clicks "Fetch
// page" in an offscreen window and measures until the memo has been painted.
// Prints the time after arrival (whole time minus the bare download) and the
// peak resident memory the fetch added, over the body's size.
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QTest>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include <tolvex/httpsend.h>
#include <tolvex/tolvexstartup.h>
#include "brantwell_u1.h"
#include "nginx_server.h"

namespace {

// kB from /proc/self/status ("VmRSS" or "VmHWM").
long StatusKb(const char* Field) {
  std::ifstream In("/proc/self/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind(Field, 0) == 0) return std::atol(Line.c_str() + std::string(Field).size() + 1);
  return 0;
}

void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string MakeText(int64_t Size) {
  std::string Text;
  Text.reserve(static_cast<size_t>(Size));
  uint32_t Seed = 12345;
  int64_t Line = 0;
  while (static_cast<int64_t>(Text.size()) < Size) {
    Seed = Seed * 1103515245u + 12345u;
    std::string L = "line " + std::to_string(Line++) + " ";
    L.resize(20 + (Seed >> 16) % 100, 'x');
    Text += L;
    Text += '\n';
  }
  Text.resize(static_cast<size_t>(Size));
  return Text;
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  tolvex::TTolvexStartup Stack;
  QApplication App(argc, argv);
  std::vector<int> Sizes;
  for (int I = 1; I < argc; ++I) Sizes.push_back(std::atoi(argv[I]));
  if (Sizes.empty()) Sizes = {1, 100};

  tolvextest::NginxServer::Options Options;
  Options.ipv6 = false;
  tolvextest::NginxServer Nginx(Options);
  if (!Nginx.Start()) {
    std::fprintf(stderr, "nginx: %s\n", Nginx.Log().c_str());
    return 1;
  }
  for (int MiB : Sizes) {
    const int64_t Size = int64_t{MiB} << 20;
    const std::string Name = "page" + std::to_string(MiB) + ".txt";
    Nginx.WriteFile(Name, MakeText(Size));
    const std::string Url = "127.0.0.1:" + std::to_string(Nginx.Port()) + "/" + Name;

    auto Form = std::make_unique<Tbrantwell_f1>(QString::fromStdString(Url));
    Form->show();
    if (!QTest::qWaitForWindowExposed(Form.get())) return 1;
    QApplication::processEvents();
    const long Base = StatusKb("VmRSS");
    ResetPeak();
    QElapsedTimer Timer;
    Timer.start();
    QTest::mouseClick(Form->buFetch, Qt::LeftButton);
    QApplication::processEvents();
    (void)Form->grab();
    const qint64 Whole = Timer.elapsed();
    const long Peak = StatusKb("VmHWM");
    const QString Outcome = Form->laErrorReport->text();
    Form.reset();
    // The bare download of the same page, for the time the window adds.
    Timer.restart();
    {
      tolvex::THTTPSend Http;
      Http.HTTPMethod("GET", Url);
    }
    const qint64 Download = Timer.elapsed();
    std::printf(
        "%4d MiB: %s, download %lld ms, shown %lld ms after arrival (%lld ms in all); "
        "peak memory added %.0f MiB = %.2f x body\n",
        MiB, qPrintable(Outcome), static_cast<long long>(Download), static_cast<long long>(Whole - Download),
        static_cast<long long>(Whole), static_cast<double>(Peak - Base) / 1024.0,
        static_cast<double>(Peak - Base) * 1024.0 / static_cast<double>(Size));
    std::fflush(stdout);
  }
  return 0;
}
