// The main window, driven offscreen: layout, anchoring, Quit, the focus
// wiring, the fetch command against real servers on loopback, what the
// window does while a fetch blocks, and the memo.
#include "brantwell_u1.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <tolvex/httpsend.h>
#include <tolvex/tolvexclasses.h>
#include <tolvex/tolvexstartup.h>
#include "nginx_server.h"
#include "peer_process.h"
#include "scripted_server.h"
#include "test_pki.h"

using namespace std::string_literals;

namespace {

// The designed client area is 333 x 479. Widening by DW and heightening by
// DH moves or stretches the anchored controls by these amounts.
QRect Expected(const QString& Name, int DW, int DH) {
  if (Name == "buFetch") return {8, 8, 75, 25};
  if (Name == "buQuit") return {284 + DW, 8, 45, 25};
  if (Name == "eURL") return {8, 36, 321 + DW, 23};
  if (Name == "laTxtNoHTTPS") return {8, 61, 198, 15};
  if (Name == "laTxtNoHTTPS2") return {44, 78, 144, 15};
  if (Name == "laTxtNoHTTPS3") return {8, 95, 312, 15};
  if (Name == "laTxtErrorReport") return {8, 128, 91, 15};
  if (Name == "laErrorReport") return {102, 128, 69, 15};
  if (Name == "meDisplayPage") return {4, 152, 325 + DW, 323 + DH};
  return {};
}

const char* const kControls[] = {"buFetch",       "buQuit",           "eURL",          "laTxtNoHTTPS", "laTxtNoHTTPS2",
                                 "laTxtNoHTTPS3", "laTxtErrorReport", "laErrorReport", "meDisplayPage"};

// Peak resident memory of this process in kB, and a reset of that peak.
long PeakKb() {
  std::ifstream In("/proc/self/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("VmHWM:", 0) == 0) return std::stol(Line.substr(6));
  return 0;
}
long RssKb() {
  std::ifstream In("/proc/self/status");
  std::string Line;
  while (std::getline(In, Line))
    if (Line.rfind("VmRSS:", 0) == 0) return std::stol(Line.substr(6));
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A click as the window system delivers it: press and release, queued.
void PostClick(QWidget* W, std::vector<QEvent*>& Out) {
  const QPointF At = QRectF(W->rect()).center();
  Out.push_back(new QMouseEvent(QEvent::MouseButtonPress, At, W->mapToGlobal(At), Qt::LeftButton, Qt::LeftButton,
                                Qt::NoModifier));
  Out.push_back(new QMouseEvent(QEvent::MouseButtonRelease, At, W->mapToGlobal(At), Qt::LeftButton, Qt::NoButton,
                                Qt::NoModifier));
}

// Reaches the handler guard the controls' events go through.
class TGuardedForm : public Tbrantwell_f1 {
public:
  using Tbrantwell_f1::Handle;
};

}  // namespace

class TBrantwellWindowTest : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<Tbrantwell_f1> Form;
  std::unique_ptr<tolvextest::NginxServer> Nginx;

  // "127.0.0.1:<port>" and the path: no scheme, like the default address.
  QString Address(const std::string& Path = "") const {
    return QString::fromStdString("127.0.0.1:" + std::to_string(Nginx->Port()) + Path);
  }
  int Requests() const {
    const std::string Log = Nginx->AccessLog();
    return static_cast<int>(std::count(Log.begin(), Log.end(), '\n'));
  }
  // A successful fetch first, so a later failure has a document to keep.
  bool FetchIndex(Tbrantwell_f1* F) {
    F->eURL->setText(Address());
    F->DoFetchPageWErrCodes();
    return F->laErrorReport->text() == "Success" && F->meDisplayPage->toPlainText() == kIndexText;
  }

  static constexpr const char* kIndexBody = "<html>\r\n<body>Hello from nginx</body>\r\n</html>\r\n";
  static constexpr const char* kIndexText = "<html>\n<body>Hello from nginx</body>\n</html>";

  // A shown, active window, as the program has it after start-up.
  Tbrantwell_f1* Show(const QString& Address = QString()) {
    Form = std::make_unique<Tbrantwell_f1>(Address);
    Form->show();
    Form->activateWindow();
    if (!QTest::qWaitForWindowActive(Form.get())) return nullptr;
    return Form.get();
  }

private slots:
  void initTestCase() {
    tolvextest::NginxServer::Options Options;
    Options.ipv6 = false;
    Options.extra_server = "location /slow/ { limit_rate 16k; }";
    if (const tolvextest::TestPki* Pki = tolvextest::GetTestPki())
      Options.tls_sites.push_back({"localhost", Pki->unknown_cert, Pki->server_key});
    Nginx = std::make_unique<tolvextest::NginxServer>(Options);
    Nginx->WriteFile("index.html", kIndexBody);
    Nginx->WriteFile("empty.txt", "");
    Nginx->WriteFile("breaks.txt", "one\r\ntwo\nthree\rfour\n\nsix");
    // About two seconds of body at nginx's rate limit.
    Nginx->WriteFile("slow/page.txt", std::string(32 * 1024, 's'));
    // About four seconds: room for clicks from another process on a busy machine.
    Nginx->WriteFile("slow/slower.txt", std::string(64 * 1024, 's'));
    Nginx->WriteFile("bad-utf8.txt", "ok \xc3\xa9\nbad \xff\xfe end\ncut \xc3\nnul a\0b\n"s);
    QVERIFY2(Nginx->Start(), Nginx->Log().c_str());
  }
  void cleanupTestCase() { Nginx.reset(); }
  void cleanup() { Form.reset(); }

  void initialState() {
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    QCOMPARE(F->windowTitle(), QString("brantwell_f1"));
    QCOMPARE(F->laErrorReport->text(), QString("----"));
    QCOMPARE(F->meDisplayPage->toPlainText(), QString("meDisplayPage"));
    QCOMPARE(F->meDisplayPage->blockCount(), 1);
    QCOMPARE(F->eURL->text(), QString("example.com"));
    QVERIFY(!F->eURL->text().contains(':') && !F->eURL->text().contains('/'));
    QCOMPARE(F->buFetch->text(), QString("Fetch page"));
    QCOMPARE(F->buQuit->text(), QString("Quit"));
    QVERIFY(F->buQuit->isCheckable());
    QVERIFY(!F->buQuit->isChecked());
    QCOMPARE(F->laTxtNoHTTPS->text(), QString("N.B. This cannot fetch an HTTPS page"));
    QCOMPARE(F->laTxtNoHTTPS2->text(), QString("... but it should be possible."));
    QVERIFY(F->laTxtNoHTTPS3->text().startsWith("See http"));
    QCOMPARE(F->laTxtErrorReport->text(), QString("Fetch successful?"));
    QVERIFY(F->sTmp.empty());

    // A memo with scroll bars on demand; Tab leaves it, as the toolkit memo
    // does. It shows pages and lets them be copied, not edited.
    QVERIFY(F->meDisplayPage->isReadOnly());
    QCOMPARE(F->meDisplayPage->horizontalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QCOMPARE(F->meDisplayPage->verticalScrollBarPolicy(), Qt::ScrollBarAsNeeded);
    QVERIFY(F->meDisplayPage->tabChangesFocus());

    // The memo is first in the tab order and starts with the focus.
    QCOMPARE(QApplication::focusWidget(), F->meDisplayPage);
    const QList<QWidget*> Order = {F->buQuit, F->buFetch, F->eURL, F->meDisplayPage};
    for (QWidget* Next : Order) {
      QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
      QCOMPARE(QApplication::focusWidget(), Next);
    }
    // Labels never take the focus.
    for (QLabel* L : F->findChildren<QLabel*>()) QCOMPARE(L->focusPolicy(), Qt::NoFocus);
  }

  void textsShowWhole() {
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    const QFontMetrics Metrics = F->fontMetrics();
    for (QLabel* L : F->findChildren<QLabel*>()) {
      QVERIFY2(Metrics.horizontalAdvance(L->text()) <= L->width(), qPrintable(L->objectName()));
      QVERIFY2(Metrics.height() <= L->height(), qPrintable(L->objectName()));
    }
    for (const char* Outcome : {"Success", "Fetch failed"})
      QVERIFY2(Metrics.horizontalAdvance(Outcome) <= F->laErrorReport->width(), Outcome);
    for (QPushButton* B : {F->buFetch, F->buQuit}) QVERIFY(Metrics.horizontalAdvance(B->text()) < B->width());
  }

  void placeOnScreen() {
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    // The designed place, or as close to it as keeps the window on the screen.
    const QRect Area = F->screen()->availableGeometry();
    const int X = std::max(Area.left(), std::min(1104, Area.right() + 1 - 333));
    const int Y = std::max(Area.top(), std::min(111, Area.bottom() + 1 - 479));
    QCOMPARE(F->pos(), QPoint(X, Y));
  }

  void anchoring_data() {
    QTest::addColumn<int>("DW");
    QTest::addColumn<int>("DH");
    QTest::newRow("designed") << 0 << 0;
    QTest::newRow("wider") << 200 << 0;
    QTest::newRow("taller") << 0 << 150;
    QTest::newRow("both") << 120 << 90;
    QTest::newRow("narrowest and lower") << 324 - 333 << -80;
  }

  void anchoring() {
    QFETCH(int, DW);
    QFETCH(int, DH);
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    QCOMPARE(F->size(), QSize(333, 479));
    F->resize(333 + DW, 479 + DH);
    QTRY_COMPARE(F->size(), QSize(333 + DW, 479 + DH));
    for (const char* Name : kControls) {
      auto* W = F->findChild<QWidget*>(Name);
      QVERIFY2(W, Name);
      QCOMPARE(W->geometry(), Expected(Name, DW, DH));
    }
    // Back to the designed size: everything where it started.
    F->resize(333, 479);
    QTRY_COMPARE(F->size(), QSize(333, 479));
    for (const char* Name : kControls) QCOMPARE(F->findChild<QWidget*>(Name)->geometry(), Expected(Name, 0, 0));
  }

  void quitClosesOnEveryChange() {
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    QTest::mouseClick(F->buQuit, Qt::LeftButton);
    QVERIFY(F->buQuit->isChecked());
    QVERIFY(!F->isVisible());
    // Unchecking is a change too.
    F->show();
    QVERIFY(F->isVisible());
    F->buQuit->setChecked(false);
    QVERIFY(!F->isVisible());
    // The space key toggles it as well.
    F->show();
    F->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(F));
    F->buQuit->setFocus();
    QTest::keyClick(F->buQuit, Qt::Key_Space);
    QVERIFY(F->buQuit->isChecked());
    QVERIFY(!F->isVisible());
    QCOMPARE(F->laErrorReport->text(), QString("----"));
  }

  // The button and every way of leaving the address box for another control
  // run the fetch; the bare "host:port" goes the no-scheme way.
  void fetchShowsDocument_data() {
    QTest::addColumn<QString>("How");
    QTest::newRow("click Fetch page") << "click";
    QTest::newRow("Tab out of the address box") << "tab";
    QTest::newRow("Backtab out of the address box") << "backtab";
    QTest::newRow("click into the memo") << "memo";
  }

  void fetchShowsDocument() {
    QFETCH(QString, How);
    Tbrantwell_f1* F = Show(Address());
    QVERIFY(F);
    const int Before = Requests();
    if (How == "click") {
      QTest::mouseClick(F->buFetch, Qt::LeftButton);
    } else {
      F->eURL->setFocus();
      QCOMPARE(QApplication::focusWidget(), F->eURL);
      QCOMPARE(F->laErrorReport->text(), QString("----"));
      if (How == "tab") QTest::keyClick(F->eURL, Qt::Key_Tab);
      if (How == "backtab") QTest::keyClick(F->eURL, Qt::Key_Backtab);
      if (How == "memo") QTest::mouseClick(F->meDisplayPage->viewport(), Qt::LeftButton);
      QVERIFY(QApplication::focusWidget() != F->eURL);
    }
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    QCOMPARE(F->sTmp, std::string("Success"));
    QCOMPARE(F->meDisplayPage->toPlainText(), QString(kIndexText));
    QCOMPARE(Requests() - Before, 1);
    QVERIFY(Nginx->AccessLog().find("\"GET / HTTP/1.0\" 200") != std::string::npos);
  }

  // Fetch page clicked while the address box has the focus: the exit fetch
  // runs to its end, then the click's fetch.
  void leavingByFetchFetchesTwice() {
    Tbrantwell_f1* F = Show(Address("/index.html"));
    QVERIFY(F);
    F->eURL->setFocus();
    const int Before = Requests();
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    QCOMPARE(Requests() - Before, 2);
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    QCOMPARE(F->meDisplayPage->toPlainText(), QString(kIndexText));
  }

  // Quit while the address box has the focus: the exit fetch first, then close.
  void quitFromAddressBoxFetchesFirst() {
    Tbrantwell_f1* F = Show(Address());
    QVERIFY(F);
    F->eURL->setFocus();
    const int Before = Requests();
    QTest::mouseClick(F->buQuit, Qt::LeftButton);
    QCOMPARE(Requests() - Before, 1);
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    QVERIFY(!F->isVisible());
  }

  // What counts as success is the transport: the status code plays no part.
  void fetchOutcomes_data() {
    QTest::addColumn<QString>("Path");
    QTest::addColumn<QString>("Memo");
    QTest::newRow("404 with a body") << "/missing.html"
                                     << "404 Not Found";
    QTest::newRow("empty body empties the memo") << "/empty.txt"
                                                 << "";
    QTest::newRow("CR LF, LF and CR line breaks") << "/breaks.txt"
                                                  << "one\ntwo\nthree\nfour\n\nsix";
    QTest::newRow("invalid UTF-8") << "/bad-utf8.txt"
                                   << QString::fromUtf8(
                                          "ok \xc3\xa9\nbad \xef\xbf\xbd\xef\xbf\xbd end\ncut \xef\xbf\xbd\nnul a") +
                                          QChar(0) + "b";
  }

  void fetchOutcomes() {
    QFETCH(QString, Path);
    QFETCH(QString, Memo);
    Tbrantwell_f1* F = Show(Address(Path.toStdString()));
    QVERIFY(F);
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    if (Path.startsWith("/missing"))
      QVERIFY2(F->meDisplayPage->toPlainText().contains(Memo), qPrintable(F->meDisplayPage->toPlainText()));
    else
      QCOMPARE(F->meDisplayPage->toPlainText(), Memo);
  }

  // A failed fetch says so and keeps the memo, before and after a success.
  void fetchFailures_data() {
    QTest::addColumn<QByteArray>("Url");
    const std::string Port = std::to_string(Nginx->Port());
    const std::string Closed = std::to_string(tolvextest::RefusingPort());
    QTest::newRow("nothing listens") << QByteArray::fromStdString("127.0.0.1:" + Closed + "/");
    QTest::newRow("leading blank") << QByteArray::fromStdString(" 127.0.0.1:" + Port);
    QTest::newRow("trailing blank") << QByteArray::fromStdString("127.0.0.1 :" + Port);
    QTest::newRow("blanks around") << QByteArray::fromStdString(" 127.0.0.1:" + Port + "/index.html ");
    QTest::newRow("scheme only") << QByteArray("http://");
    QTest::newRow("port out of range") << QByteArray("127.0.0.1:99999/");
    QTest::newRow("unclosed IPv6 bracket") << QByteArray("http://[::1");
    QTest::newRow("control bytes") << QByteArray("\x01\x02\x7f");
    QTest::newRow("header injection in the host") << QByteArray::fromStdString("127.0.0.1\r\nX-Evil: 1:" + Port);
    QTest::newRow("very long host") << QByteArray(100000, 'a');
    QTest::newRow("not a name") << QByteArray("::::%%%%");
  }

  void fetchFailures() {
    QFETCH(QByteArray, Url);
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    F->meDisplayPage->setPlainText("meDisplayPage");
    F->eURL->setText(QString::fromUtf8(Url));
    F->DoFetchPageWErrCodes();
    QCOMPARE(F->laErrorReport->text(), QString("Fetch failed"));
    QCOMPARE(F->sTmp, std::string("Fetch failed"));
    QCOMPARE(F->meDisplayPage->toPlainText(), QString("meDisplayPage"));

    QVERIFY(FetchIndex(F));
    F->eURL->setText(QString::fromUtf8(Url));
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    QCOMPARE(F->laErrorReport->text(), QString("Fetch failed"));
    QCOMPARE(F->meDisplayPage->toPlainText(), QString(kIndexText));
  }

  void hugeDocument() {
    // 32 MiB in 64-byte lines.
    constexpr int kLines = 32 * 1024 * 1024 / 64;
    std::string Body;
    Body.reserve(static_cast<size_t>(kLines) * 64);
    for (int I = 0; I < kLines; ++I) {
      std::string Line = "line " + std::to_string(I) + " ";
      Line.resize(63, 'x');
      Body += Line;
      Body += '\n';
    }
    Nginx->WriteFile("huge.txt", Body);
    Tbrantwell_f1* F = Show(Address("/huge.txt"));
    QVERIFY(F);
    QElapsedTimer Timer;
    Timer.start();
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    qInfo("32 MiB page fetched and shown in %lld ms", static_cast<long long>(Timer.elapsed()));
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    QCOMPARE(F->meDisplayPage->blockCount(), kLines);
    QCOMPARE(F->meDisplayPage->LineText(kLines - 1), QString::fromStdString(Body.substr(Body.size() - 64, 63)));
    QCOMPARE(F->meDisplayPage->LineText(kLines / 2), QString::fromStdString(Body.substr(Body.size() / 2, 63)));
    // Scrolled to the end, the last line is painted.
    F->meDisplayPage->verticalScrollBar()->setValue(F->meDisplayPage->verticalScrollBar()->maximum());
    QVERIFY(F->meDisplayPage->FirstVisibleLine() > kLines - 100);
    (void)F->grab();
  }

  // The window holds a page in little more than its bytes: below three times
  // the body at the peak, from the download to the painted memo.
  void hugeDocumentMemory() {
    std::string Text;
    for (int I = 0; Text.size() < (40u << 20); ++I) Text += "row " + std::to_string(I) + " of a long page\n";
    Nginx->WriteFile("lines.txt", Text);
    Tbrantwell_f1* F = Show(Address("/lines.txt"));
    QVERIFY(F);
    QApplication::processEvents();
    const long Before = RssKb();
    ResetPeak();
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    (void)F->grab();
    const long Added = PeakKb() - Before;
    qInfo("40 MiB page: peak memory added %ld KiB", Added);
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    QVERIFY2(static_cast<double>(Added) * 1024.0 < 3.0 * static_cast<double>(Text.size()),
             qPrintable(QString::number(Added)));
    QCOMPARE(F->meDisplayPage->LineText(7), QString("row 7 of a long page"));
  }

  void exceptionInHandlerIsShown() {
    TGuardedForm F;
    F.show();
    QString Shown;
    QTimer::singleShot(0, [&Shown] {
      if (auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        Shown = Box->text();
        Box->accept();
      }
    });
    F.Handle([] { throw std::runtime_error("out of memory while fetching"); });
    QCOMPARE(Shown, QString("out of memory while fetching"));
    // The program goes on: the window is still there and unchanged.
    QVERIFY(F.isVisible());
    QCOMPARE(F.laErrorReport->text(), QString("----"));
    bool Ran = false;
    F.Handle([&Ran] { Ran = true; });
    QVERIFY(Ran);
  }

  // While a fetch blocks: a wait cursor, and clicks and keys that queue up
  // meanwhile are dropped, not replayed as more fetches afterwards.
  void inputDuringFetchIsDropped() {
    Tbrantwell_f1* F = Show(Address("/slow/page.txt"));
    QVERIFY(F);
    // The same queued click, while no fetch runs, fetches.
    {
      F->eURL->setText(Address("/index.html"));
      const int Before = Requests();
      for (int I = 0; I < 2; ++I) {
        std::vector<QEvent*> Click;
        PostClick(F->buFetch, Click);
        for (QEvent* E : Click) QCoreApplication::postEvent(F->buFetch, E);
        QApplication::processEvents();
      }
      QCOMPARE(Requests() - Before, 2);
      F->eURL->setText(Address("/slow/page.txt"));
    }
    std::vector<QEvent*> Queued;
    for (int I = 0; I < 3; ++I) PostClick(F->buFetch, Queued);
    Queued.push_back(new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r"));
    Queued.push_back(new QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier, "\r"));
    std::atomic<int> CursorShape{-1};
    std::thread User([&] {
      // Waits for the fetch to block the window's thread, then "clicks".
      for (int I = 0; I < 2000 && !F->Fetching(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!F->Fetching()) {
        for (QEvent* E : Queued) delete E;
        return;
      }
      if (const QCursor* C = QGuiApplication::overrideCursor()) CursorShape = C->shape();
      for (size_t I = 0; I < Queued.size(); ++I)
        QCoreApplication::postEvent(I + 2 < Queued.size() ? static_cast<QObject*>(F->buFetch) : F->eURL, Queued[I]);
    });
    const int Before = Requests();
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    User.join();
    QApplication::processEvents();
    QCOMPARE(CursorShape.load(), static_cast<int>(Qt::WaitCursor));
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    QCOMPARE(Requests() - Before, 1);
    QVERIFY(!F->Fetching());
    // The window takes input again.
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    QCOMPARE(Requests() - Before, 2);
  }

  // Leaving the address box by pressing "Fetch page": the exit fetch runs
  // inside the press. A release that came during it must still reach the
  // button after the press, completing the click (a second fetch) and not
  // leaving the button held down.
  void releaseDuringExitFetchCompletesTheClick() {
    Tbrantwell_f1* F = Show(Address("/slow/page.txt"));
    QVERIFY(F);
    F->eURL->setFocus();
    QCOMPARE(QApplication::focusWidget(), F->eURL);
    std::vector<QEvent*> Click;
    PostClick(F->buFetch, Click);
    delete Click[0];
    QEvent* Release = Click[1];
    std::thread User([&] {
      for (int I = 0; I < 2000 && !F->Fetching(); ++I) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (F->Fetching())
        QCoreApplication::postEvent(F->buFetch, Release);
      else
        delete Release;
    });
    const int Before = Requests();
    QTest::mousePress(F->buFetch, Qt::LeftButton);
    User.join();
    QTRY_COMPARE_WITH_TIMEOUT(Requests() - Before, 2, 30000);
    QTRY_VERIFY(!F->DroppingInput());
    QVERIFY(!F->buFetch->isDown());
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    // The posted release bypassed the test's own record of held buttons.
    QTest::mouseRelease(F->buFetch, Qt::LeftButton);
    QCOMPARE(Requests() - Before, 2);
  }

  void enterFetchesOnce_data() {
    QTest::addColumn<int>("Key");
    QTest::newRow("Return") << static_cast<int>(Qt::Key_Return);
    QTest::newRow("keypad Enter") << static_cast<int>(Qt::Key_Enter);
  }

  void enterFetchesOnce() {
    QFETCH(int, Key);
    Tbrantwell_f1* F = Show(Address("/index.html"));
    QVERIFY(F);
    F->eURL->setFocus();
    const int Before = Requests();
    QTest::keyClick(F->eURL, static_cast<Qt::Key>(Key));
    QApplication::processEvents();
    QCOMPARE(Requests() - Before, 1);
    QCOMPARE(F->laErrorReport->text(), QString("Success"));
    QCOMPARE(F->meDisplayPage->toPlainText(), QString(kIndexText));
    QCOMPARE(QApplication::focusWidget(), F->eURL);
  }

  // "Fetch failed" stays the label's text; its tool tip and the memo's
  // context menu say why, in the words of the layer that failed.
  void failureReasonIsShown_data() {
    QTest::addColumn<QString>("Url");
    QTest::addColumn<QString>("Reason");
    QTest::newRow("refused") << "127.0.0.1:{closed}/"
                             << "Connection refused (10061)";
    QTest::newRow("name not resolved") << "no-such-host.invalid"
                                       << "(1100";
    QTest::newRow("header injection refused") << "127.0.0.1/a\r\nX: y"
                                              << "CR";
    if (Nginx->TlsPort() != 0)
      QTest::newRow("untrusted certificate")
          << QString::fromStdString("https://localhost:" + std::to_string(Nginx->TlsPort()) + "/")
          << "certificate verify failed";
  }

  void failureReasonIsShown() {
    QFETCH(QString, Url);
    QFETCH(QString, Reason);
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    QVERIFY(FetchIndex(F));
    QVERIFY(F->laErrorReport->toolTip().isEmpty());
    // A port nobody listens on, taken as late as possible.
    F->eURL->setText(QString(Url).replace("{closed}", QString::number(tolvextest::RefusingPort())));
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    QCOMPARE(F->laErrorReport->text(), QString("Fetch failed"));
    const QString Tip = F->laErrorReport->toolTip();
    QVERIFY2(Tip.contains(Reason), qPrintable(Tip));
    QCOMPARE(F->meDisplayPage->StatusLine(), "Fetch failed: " + Tip);
    std::unique_ptr<QMenu> Menu(F->meDisplayPage->CreateContextMenu());
    const QAction* Status = Menu->actions().last();
    QCOMPARE(Status->text(), "Fetch failed: " + Tip);
    QVERIFY(!Status->isEnabled());
    // A success clears both.
    QVERIFY(FetchIndex(F));
    QVERIFY(F->laErrorReport->toolTip().isEmpty());
    QVERIFY(F->meDisplayPage->StatusLine().isEmpty());
  }

  // The window cannot be made so small that controls overlap, and at its
  // minimum every control shows whole.
  void minimumSizeKeepsControlsApart() {
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    QVERIFY(F->minimumWidth() <= 333 && F->minimumHeight() <= 479);
    F->resize(50, 50);
    QTRY_COMPARE(F->size(), F->minimumSize());
    qInfo("minimum size %d x %d", F->width(), F->height());
    QList<QWidget*> Controls;
    for (const char* Name : kControls) Controls << F->findChild<QWidget*>(Name);
    for (int I = 0; I < Controls.size(); ++I) {
      const QRect R = Controls[I]->geometry();
      QVERIFY2(F->rect().contains(R), Controls[I]->objectName().toUtf8());
      QVERIFY2(R.width() > 0 && R.height() > 0, Controls[I]->objectName().toUtf8());
      for (int J = I + 1; J < Controls.size(); ++J)
        QVERIFY2(!R.intersects(Controls[J]->geometry()),
                 qPrintable(Controls[I]->objectName() + " / " + Controls[J]->objectName()));
    }
  }

  // The same with real window-system input: the program under Xvfb, clicks
  // from xdotool. Three clicks during the slow fetch add nothing; a click
  // after it fetches again.
  void clicksDuringFetchOnARealDisplay() {
    for (const char* Tool : {"xvfb-run", "xdotool"})
      QVERIFY2(!tolvextest::FindProgram(Tool).empty(), Tool);  // scripts/deps.sh installs both
    const std::string Log = Nginx->Dir() + "/access.log";
    const std::string Script = R"SH(
      set -u
      slow() { grep -c 'GET /slow/slower.txt' "$LOG" 2>/dev/null || true; }
      wait_for() { for _ in $(seq 300); do [ "$(slow)" -ge "$1" ] && return 0; sleep 0.1; done; return 1; }
      "$PROGRAM" "$ADDRESS" &
      app=$!
      wid=$(timeout 30 xdotool search --sync --onlyvisible --name '^brantwell_f1$' | head -n1)
      [ -n "$wid" ] || { kill $app; exit 3; }
      sleep 0.5
      xdotool mousemove --window "$wid" 40 20 click 1
      sleep 0.3
      xdotool click 1; sleep 0.1; xdotool click 1; sleep 0.1; xdotool click 1
      wait_for 1 || { kill $app; exit 4; }
      # nginx logs a request when it ends: a replayed click would show by now.
      sleep 6
      after_first=$(slow)
      xdotool click 1
      wait_for 2 || { kill $app; exit 5; }
      sleep 1
      echo "requests: $after_first $(slow)"
      kill $app; wait $app 2>/dev/null
      exit 0
    )SH";
    QProcess Run;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) Env.remove(Name);
    Env.insert("LOG", QString::fromStdString(Log));
    Env.insert("PROGRAM", BRANTWELL_PATH);
    Env.insert("ADDRESS", Address("/slow/slower.txt"));
    Run.setProcessEnvironment(Env);
    Run.setProcessChannelMode(QProcess::MergedChannels);
    Run.start("xvfb-run", {"-a", "-s", "-screen 0 1600x900x24", "bash", "-c", QString::fromStdString(Script)});
    QVERIFY(Run.waitForFinished(120000));
    const QString Out = QString::fromLocal8Bit(Run.readAll());
    QVERIFY2(Run.exitCode() == 0, qPrintable(Out));
    QVERIFY2(Out.contains("requests: 1 2"), qPrintable(Out));
  }

  // Without a display the program explains itself and exits with 1.
  void startWithoutDisplay_data() {
    QTest::addColumn<QString>("DisplayName");
    QTest::newRow("none") << "";
    QTest::newRow("a display nobody serves") << ":4711";
  }

  void startWithoutDisplay() {
    QFETCH(QString, DisplayName);
    QProcess Program;
    QProcessEnvironment Env = QProcessEnvironment::systemEnvironment();
    for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) Env.remove(Name);
    if (!DisplayName.isEmpty()) Env.insert("DISPLAY", DisplayName);
    Program.setProcessEnvironment(Env);
    Program.start(BRANTWELL_PATH, {});
    QVERIFY(Program.waitForFinished(60000));
    const QString Err = QString::fromLocal8Bit(Program.readAllStandardError());
    QCOMPARE(Program.exitStatus(), QProcess::NormalExit);
    QCOMPARE(Program.exitCode(), 1);
    QVERIFY2(Err.contains("cannot open a display") && Err.contains("xvfb-run"), qPrintable(Err));
  }

  // Lines break at CR LF, LF and CR as the stack's line lists do, also past
  // the memo's index points (every 64th line).
  void memoLines_data() {
    QTest::addColumn<QByteArray>("Text");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("no final break") << QByteArray("a\nb");
    QTest::newRow("final break") << QByteArray("a\nb\n");
    QTest::newRow("only breaks") << QByteArray("\n\r\n\r\r\n\n");
    QTest::newRow("CR before LF far away") << QByteArray("a\rb\rc\nd\r") + QByteArray(300, 'e') + "\r\n";
    QByteArray Mixed;
    const char* const Breaks[] = {"\n", "\r\n", "\r", "\n\n", "\r\r\n"};
    for (int I = 0; I < 500; ++I) Mixed += QByteArray::number(I) + "\t|" + Breaks[I % 5];
    QTest::newRow("500 lines, mixed breaks and tabs") << Mixed;
  }

  void memoLines() {
    QFETCH(QByteArray, Text);
    TMemoView Memo;
    Memo.SetText(Text.toStdString());
    tolvex::TStringList Lines;
    tolvex::StringsSetText(Lines, Text.toStdString());
    QCOMPARE(Memo.LineCount(), std::max<int64_t>(1, static_cast<int64_t>(Lines.size())));
    QStringList Joined;
    for (size_t I = 0; I < Lines.size(); ++I) {
      QCOMPARE(Memo.LineText(static_cast<int64_t>(I)), QString::fromStdString(Lines[I]));
      Joined << QString::fromStdString(Lines[I]);
    }
    QCOMPARE(Memo.toPlainText(), Joined.join('\n'));
    Memo.SelectAll();
    QCOMPARE(Memo.SelectedText(), Joined.join('\n'));
  }

  // Dragging selects text, copying puts it on the clipboard; a long line
  // scrolls sideways instead of wrapping.
  void memoSelectsCopiesAndScrolls() {
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    TMemoView* M = F->meDisplayPage;
    const std::string Long(300000, 'w');
    M->SetText("first line\nsecond line\n" + Long + "\n");
    QCOMPARE(M->blockCount(), 3);
    QVERIFY(!M->HasSelection());
    const int Line = M->fontMetrics().lineSpacing();
    QWidget* View = M->viewport();
    QTest::mousePress(View, Qt::LeftButton, {}, QPoint(2, 4 + Line / 2));
    QTest::mouseMove(View, QPoint(View->width() / 2, 4 + Line + Line / 2));
    QTest::mouseRelease(View, Qt::LeftButton, {}, QPoint(View->width() / 2, 4 + Line + Line / 2));
    QVERIFY(M->HasSelection());
    QVERIFY2(M->SelectedText().startsWith("first line\nsecond"), qPrintable(M->SelectedText()));
    M->setFocus();
    QTest::keyClick(M, Qt::Key_C, Qt::ControlModifier);
    QCOMPARE(QGuiApplication::clipboard()->text(), M->SelectedText());
    QTest::keyClick(M, Qt::Key_A, Qt::ControlModifier);
    QCOMPARE(M->SelectedText().size(), qsizetype(10 + 1 + 11 + 1 + 300000));
    // The long line: a wide horizontal range; its far end paints.
    QScrollBar* H = M->horizontalScrollBar();
    QVERIFY(H->maximum() > 300000);
    H->setValue(H->maximum());
    (void)F->grab();
    QTest::keyClick(M, Qt::Key_End);
    QCOMPARE(M->verticalScrollBar()->value(), M->verticalScrollBar()->maximum());
  }

  // Scrolled fully right, the view ends at the line's last character, for
  // characters narrower and wider than the font's average and past 64 Ki.
  void memoLongLineReachesItsEnd_data() {
    QTest::addColumn<QString>("Unit");
    QTest::addColumn<int>("Count");
    QTest::newRow("narrow") << QString("i") << 5000000;
    QTest::newRow("wide") << QString("W") << 5000000;
    QTest::newRow("wide, not Latin") << QString::fromUtf8("\xe6\xbc\xa2") << 300000;
    QTest::newRow("tabs") << QString("\tx") << 100000;
  }

  void memoLongLineReachesItsEnd() {
    QFETCH(QString, Unit);
    QFETCH(int, Count);
    Tbrantwell_f1* F = Show();
    QVERIFY(F);
    TMemoView* M = F->meDisplayPage;
    const QString Line = Unit.repeated(Count) + "<END>";
    QElapsedTimer Timer;
    Timer.start();
    M->setPlainText("short\n" + Line + "\nshort");
    (void)F->grab();
    qInfo("%lld characters measured and shown in %lld ms", static_cast<long long>(Line.size()),
          static_cast<long long>(Timer.elapsed()));
    QScrollBar* H = M->horizontalScrollBar();
    H->setValue(H->maximum());
    QWidget* View = M->viewport();
    const int Y = 4 + M->fontMetrics().lineSpacing() * 3 / 2;
    QTest::mouseClick(View, Qt::LeftButton, {}, QPoint(1, Y));
    QTest::mouseClick(View, Qt::LeftButton, Qt::ShiftModifier, QPoint(View->width() - 1, Y));
    // The visible stretch holds the end and is not blank space.
    const QString Seen = M->SelectedText();
    QVERIFY2(Seen.endsWith("<END>"), qPrintable(Seen.right(40)));
    QVERIFY2(Seen.size() > 5, qPrintable(Seen));
    QVERIFY2(Seen.size() < View->width(), qPrintable(QString::number(Seen.size())));
  }

  // A body cut short by the server's close: the window says what the
  // library says, not a text of its own.
  void cutShortBodyShowsTheLibrarysReason() {
    tolvextest::ScriptedServer Server([](tolvextest::ScriptConn& C) {
      C.RecvUntil("\r\n\r\n");
      C.Send("HTTP/1.0 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(120, 'a'));
      C.Close();
    });
    const std::string Url = "127.0.0.1:" + Server.PortText() + "/cut";
    tolvex::THTTPSend Http;
    QVERIFY(!Http.HTTPMethod("GET", "http://" + Url));
    const std::string Library = Http.RequestError().empty() ? Http.Sock()->LastErrorDesc() : Http.RequestError();
    QVERIFY(!Library.empty());

    Tbrantwell_f1* F = Show(QString::fromStdString(Url));
    QVERIFY(F);
    QTest::mouseClick(F->buFetch, Qt::LeftButton);
    QCOMPARE(F->laErrorReport->text(), QString("Fetch failed"));
    const QString Tip = F->laErrorReport->toolTip();
    QVERIFY2(Tip.contains(QString::fromStdString(Library)), qPrintable(Tip + " / " + QString::fromStdString(Library)));
  }

  void prefilledAddress() {
    Tbrantwell_f1* F = Show("127.0.0.1:8080/x");
    QVERIFY(F);
    QCOMPARE(F->eURL->text(), QString("127.0.0.1:8080/x"));
  }
};

int main(int argc, char** argv) {
  // As in the program: the stack first, then the application.
  tolvex::TTolvexStartup Stack;
  QApplication App(argc, argv);
  TBrantwellWindowTest Test;
  return QTest::qExec(&Test, argc, argv);
}

#include "brantwell_u1_test.moc"
