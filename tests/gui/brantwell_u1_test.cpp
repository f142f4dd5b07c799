// The main window, driven offscreen: layout, anchoring, Quit, the focus
// wiring and the fetch command against real servers on loopback.
#include "brantwell_u1.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTextBlock>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "nginx_server.h"
#include "peer_process.h"
#include "tolvexstartup.h"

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

const char* const kControls[] = {"buFetch",          "buQuit",        "eURL",
                                 "laTxtNoHTTPS",     "laTxtNoHTTPS2", "laTxtNoHTTPS3",
                                 "laTxtErrorReport", "laErrorReport", "meDisplayPage"};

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
    Nginx = std::make_unique<tolvextest::NginxServer>(Options);
    Nginx->WriteFile("index.html", kIndexBody);
    Nginx->WriteFile("empty.txt", "");
    Nginx->WriteFile("breaks.txt", "one\r\ntwo\nthree\rfour\n\nsix");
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

    // A read-write memo with scroll bars on demand and no wrapping; Tab
    // leaves it, as the toolkit memo does.
    QVERIFY(!F->meDisplayPage->isReadOnly());
    QCOMPARE(F->meDisplayPage->lineWrapMode(), QPlainTextEdit::NoWrap);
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
    QTest::newRow("narrower and lower") << -60 << -80;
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
    QTest::newRow("404 with a body") << "/missing.html" << "404 Not Found";
    QTest::newRow("empty body empties the memo") << "/empty.txt" << "";
    QTest::newRow("CR LF, LF and CR line breaks") << "/breaks.txt" << "one\ntwo\nthree\nfour\n\nsix";
    QTest::newRow("invalid UTF-8")
        << "/bad-utf8.txt"
        << QString::fromUtf8("ok \xc3\xa9\nbad \xef\xbf\xbd\xef\xbf\xbd end\ncut \xef\xbf\xbd\nnul a") + QChar(0) + "b";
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
    const std::string Closed = std::to_string(tolvextest::FreePort());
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
    QCOMPARE(F->meDisplayPage->document()->findBlockByNumber(kLines - 1).text(),
             QString::fromStdString(Body.substr(Body.size() - 64, 63)));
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
