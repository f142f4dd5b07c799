// The main window of brantwell: an address box, "Fetch page", "Quit", the
// result label and a memo that shows the fetched document.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <string>

QT_BEGIN_NAMESPACE
namespace Ui {
class Tbrantwell_f1;
}
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QFont;
class QResizeEvent;
QT_END_NAMESPACE

class Tbrantwell_f1 : public QWidget {
  Q_OBJECT

public:
  // Builds the window from brantwell_u1.ui at its designed place and fires
  // FormCreate. A non-empty Address replaces the default host name.
  explicit Tbrantwell_f1(const QString& Address = QString(), QWidget* Parent = nullptr);
  ~Tbrantwell_f1() override;

  // Handlers; Sender is the control that raised the event.
  void FormCreate(QObject* Sender);
  void buQuitChange(QObject* Sender);
  void buFetchClick(QObject* Sender);

  // The fetch command: runs FetchFillReturnErrorCode and writes "Success" or
  // "Fetch failed" into laErrorReport (and sTmp).
  void DoFetchPageWErrCodes();
  // Fetches eURL's text, exactly as typed, into the memo; true on success.
  // On failure the memo keeps what it showed.
  bool FetchFillReturnErrorCode();

  // The controls live in the Ui object; these point at them.
  QPushButton* buFetch = nullptr;
  QLineEdit* eURL = nullptr;
  QLabel* laTxtNoHTTPS2 = nullptr;
  QLabel* laTxtNoHTTPS = nullptr;
  QLabel* laTxtErrorReport = nullptr;
  QLabel* laErrorReport = nullptr;
  QLabel* laTxtNoHTTPS3 = nullptr;
  QPlainTextEdit* meDisplayPage = nullptr;
  QPushButton* buQuit = nullptr;
  std::string sTmp;

protected:
  void resizeEvent(QResizeEvent* Event) override;
  // Runs one event handler. An exception it throws is shown in a message
  // box and the program goes on, as with the toolkit's default handling.
  void Handle(const std::function<void()>& Handler);

private:
  void FocusChanged(QWidget* Old, QWidget* Now);
  // Picks the largest font, up to the desktop's, that shows every text whole.
  void FitFont();
  bool TextsFit(const QFont& Font) const;

  std::unique_ptr<Ui::Tbrantwell_f1> ui;
  QMetaObject::Connection FFocusConnection;
};

// The one main window; set while it exists.
extern Tbrantwell_f1* brantwell_f1;
