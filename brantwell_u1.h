// The main window of brantwell: an address box, "Fetch page", "Quit", the
// result label and a memo that shows the fetched document.
#pragma once

#include <QAbstractScrollArea>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tolvex/tolvexclasses.h>

QT_BEGIN_NAMESPACE
namespace Ui {
class Tbrantwell_f1;
}
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QFont;
class QResizeEvent;
QT_END_NAMESPACE

// The memo: shows a text of any size, line by line, without wrapping, with
// scroll bars as needed. It keeps the bytes as received and an index of
// every 64th line start, so a 100 MiB page costs little more than its bytes
// and shows at once; only the visible lines and the longest one are
// converted (UTF-8, invalid sequences as U+FFFD) and measured, so every
// character of a line of any length can be scrolled to. Lines break at
// CR LF, LF and CR. The
// text can be selected and copied, not edited.
class TMemoView : public QAbstractScrollArea {
  Q_OBJECT
  Q_PROPERTY(QString plainText READ toPlainText WRITE setPlainText)

public:
  explicit TMemoView(QWidget* Parent = nullptr);

  // Replaces the text; a fetched document's bytes are taken over without a
  // copy, other text is copied once.
  void SetText(tolvex::TByteBuffer Bytes);
  void SetText(const std::string& Bytes) { SetText(tolvex::TByteBuffer(Bytes.data(), Bytes.size())); }
  void setPlainText(const QString& Text);
  // The whole text, lines joined with LF (a copy: for small texts and tests).
  QString toPlainText() const;

  // Lines in the text; an empty text counts as one empty line.
  int64_t LineCount() const { return std::max<int64_t>(FLineCount, 1); }
  int blockCount() const { return static_cast<int>(LineCount()); }
  QString LineText(int64_t Line) const;
  int64_t FirstVisibleLine() const;

  bool isReadOnly() const { return true; }
  bool tabChangesFocus() const { return true; }

  bool HasSelection() const { return FAnchor != FCursor; }
  QString SelectedText() const;
  void SelectAll();
  void Copy() const;

  // The last line of the context menu: what the last fetch gave.
  const QString& StatusLine() const { return FStatusLine; }
  void SetStatusLine(const QString& Text) { FStatusLine = Text; }
  // The context menu as shown on a right click; the caller owns it.
  QMenu* CreateContextMenu();

protected:
  void paintEvent(QPaintEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;
  void keyPressEvent(QKeyEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void contextMenuEvent(QContextMenuEvent* Event) override;
  void changeEvent(QEvent* Event) override;
  void scrollContentsBy(int Dx, int Dy) override;

private:
  // A place in the text: a line and a column in UTF-16 units of that line.
  struct TPlace {
    int64_t Line = 0;
    int64_t Column = 0;
    auto operator<=>(const TPlace&) const = default;
  };

  void BuildIndex();
  // Offset of the line's first byte and its length in bytes.
  std::pair<size_t, size_t> LineSpan(int64_t Line) const;
  // The offset just past the line break that ends at or after From
  // (FText.size() when none); sets BreakAt to where the break begins.
  size_t NextLine(size_t From, size_t& BreakAt) const;
  int LineHeight() const;
  int VisibleLines() const;
  void UpdateScrollBars();
  void WidenTo(int64_t Width);
  // Pixels the view is scrolled sideways.
  int64_t HorizontalOffset() const;
  TPlace PlaceAt(const QPoint& Point) const;

  // A line as shown (tabs expanded), cut into pieces with the x of each
  // piece's start from the line's start; the last entries are the line's
  // size and width. Long lines are measured once, not at every paint.
  struct TLineLayout {
    int64_t Line = -1;
    QString Text;
    std::vector<qsizetype> Starts;
    std::vector<double> Lefts;
  };
  std::shared_ptr<const TLineLayout> Layout(int64_t Line) const;
  // The piece that holds x (from the line's start), or the last one.
  static size_t PieceAt(const TLineLayout& Layout, double X);

  tolvex::TByteBuffer FText;
  bool FHasCR = false;
  int64_t FLineCount = 0;
  std::vector<size_t> FCheckpoints;  // start of lines 0, 64, 128, ...
  int64_t FContentWidth = 0;
  // A line wider than the scroll bar's int range scrolls this many pixels
  // for each step of its value.
  int64_t FHorizontalScale = 1;
  mutable std::vector<std::shared_ptr<const TLineLayout>> FLayouts;
  // Advances of the characters measured one by one; -1 until measured.
  mutable std::vector<double> FAdvances;
  QFont TextFont() const;
  TPlace FAnchor;
  TPlace FCursor;
  QString FStatusLine;
};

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
  // "Fetch failed" into laErrorReport (and sTmp). The label's tool tip and
  // the memo's status line say why a fetch failed.
  void DoFetchPageWErrCodes();
  // Fetches eURL's text, exactly as typed, into the memo; true on success.
  // On failure the memo keeps what it showed.
  bool FetchFillReturnErrorCode();

  // True while a fetch blocks the window's thread; safe to read from any thread.
  bool Fetching() const { return FFetching.load(std::memory_order_acquire); }
  // True while input that queued up during the last fetch is being dropped.
  bool DroppingInput() const { return FDroppingInput; }

  // The controls live in the Ui object; these point at them.
  QPushButton* buFetch = nullptr;
  QLineEdit* eURL = nullptr;
  QLabel* laTxtNoHTTPS2 = nullptr;
  QLabel* laTxtNoHTTPS = nullptr;
  QLabel* laTxtErrorReport = nullptr;
  QLabel* laErrorReport = nullptr;
  QLabel* laTxtNoHTTPS3 = nullptr;
  TMemoView* meDisplayPage = nullptr;
  QPushButton* buQuit = nullptr;
  std::string sTmp;

protected:
  void resizeEvent(QResizeEvent* Event) override;
  bool eventFilter(QObject* Watched, QEvent* Event) override;
  // Runs one event handler. An exception it throws is shown in a message
  // box and the program goes on, as with the toolkit's default handling.
  void Handle(const std::function<void()>& Handler);

private:
  void FocusChanged(QWidget* Old, QWidget* Now);
  // Picks the largest font, up to the desktop's, that shows every text whole.
  void FitFont();
  bool TextsFit(const QFont& Font) const;
  // The smallest size at which no control overlaps another.
  void SetMinimumFromLayout();
  // Delivers and drops the input that queued up while the window was blocked.
  void DropQueuedInput();

  std::unique_ptr<Ui::Tbrantwell_f1> ui;
  QMetaObject::Connection FFocusConnection;
  std::atomic<bool> FFetching{false};
  bool FDroppingInput = false;
  int64_t FDroppedInput = 0;
  bool FHoldRelease = false;
  std::unique_ptr<QMouseEvent> FHeldRelease;
  QPointer<QObject> FHeldReceiver;
  // Why the last fetch failed ("" after a success).
  std::string FFailure;
};

// The one main window; set while it exists.
extern Tbrantwell_f1* brantwell_f1;
