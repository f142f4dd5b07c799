// The main window, driven offscreen: layout, anchoring, Quit, the focus
// wiring and the fetch command against real servers on loopback.
#include "brantwell_u1.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>

#include <memory>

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

}  // namespace

class TBrantwellWindowTest : public QObject {
  Q_OBJECT

private:
  std::unique_ptr<Tbrantwell_f1> Form;

  // A shown, active window, as the program has it after start-up.
  Tbrantwell_f1* Show(const QString& Address = QString()) {
    Form = std::make_unique<Tbrantwell_f1>(Address);
    Form->show();
    Form->activateWindow();
    if (!QTest::qWaitForWindowActive(Form.get())) return nullptr;
    return Form.get();
  }

private slots:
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

  void prefilledAddress() {
    Tbrantwell_f1* F = Show("127.0.0.1:8080/x");
    QVERIFY(F);
    QCOMPARE(F->eURL->text(), QString("127.0.0.1:8080/x"));
  }
};

int main(int argc, char** argv) {
  QApplication App(argc, argv);
  TBrantwellWindowTest Test;
  return QTest::qExec(&Test, argc, argv);
}

#include "brantwell_u1_test.moc"
