#include "brantwell_u1.h"

// uic names setupUi's parameter after the form, which is also the name of
// the global window pointer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#include "ui_brantwell_u1.h"
#pragma GCC diagnostic pop

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QResizeEvent>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>

#include <tolvex/httpsend.h>

Tbrantwell_f1* brantwell_f1 = nullptr;

namespace {

// The designed client area and the distances the anchors keep (pixels).
constexpr int kDesignedWidth = 333;
constexpr int kDesignedHeight = 479;
constexpr int kRightGap = 4;
constexpr int kBottomGap = 4;
// Below this a smaller font stops being readable.
constexpr int kMinPixelSize = 7;

const char* const kOutcomeTexts[] = {"----", "Success", "Fetch failed"};

// The memo's inner margin, as Qt's text editors have it.
constexpr int kMargin = 4;
constexpr int64_t kCheckpointEvery = 64;
// Long lines are measured and drawn in pieces of this many UTF-16 units, so
// only the visible part of a very long line costs anything.
constexpr qsizetype kPiece = 256;
// Wider lines are not measured whole; their width is estimated.
constexpr qsizetype kMeasureLimit = 1 << 16;
constexpr int kTabColumns = 8;

// Tabs become blanks up to the next multiple of eight columns.
QString ExpandTabs(const QString& Raw) {
  if (!Raw.contains(QLatin1Char('\t'))) return Raw;
  QString Out;
  Out.reserve(Raw.size() + 8);
  for (QChar C : Raw) {
    if (C != QLatin1Char('\t')) {
      Out += C;
      continue;
    }
    do Out += QLatin1Char(' ');
    while (Out.size() % kTabColumns != 0);
  }
  return Out;
}

// The column in Raw of a column in ExpandTabs(Raw).
qsizetype RawColumn(const QString& Raw, qsizetype Shown) {
  qsizetype Column = 0;
  for (qsizetype I = 0; I < Raw.size(); ++I) {
    if (Column >= Shown) return I;
    Column = Raw.at(I) == QLatin1Char('\t') ? (Column / kTabColumns + 1) * kTabColumns : Column + 1;
  }
  return Raw.size();
}

// Ends a piece of a line so that it does not split a surrogate pair.
qsizetype PieceLength(const QString& Text, qsizetype From) {
  qsizetype N = std::min(kPiece, Text.size() - From);
  if (From + N < Text.size() && Text.at(From + N - 1).isHighSurrogate()) ++N;
  return N;
}

}  // namespace

// ---- TMemoView ------------------------------------------------------------

TMemoView::TMemoView(QWidget* Parent) : QAbstractScrollArea(Parent) {
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setCursor(Qt::IBeamCursor);
  BuildIndex();
}

void TMemoView::SetText(std::string Bytes) {
  FText = std::move(Bytes);
  FAnchor = FCursor = TPlace{};
  BuildIndex();
  verticalScrollBar()->setValue(0);
  horizontalScrollBar()->setValue(0);
  viewport()->update();
}

void TMemoView::setPlainText(const QString& Text) {
  const QByteArray Utf8 = Text.toUtf8();
  SetText(std::string(Utf8.constData(), static_cast<size_t>(Utf8.size())));
}

size_t TMemoView::NextLine(size_t From, size_t& BreakAt) const {
  const char* Base = FText.data();
  const size_t Size = FText.size();
  const void* Lf = std::memchr(Base + From, '\n', Size - From);
  const size_t LfAt = Lf ? static_cast<size_t>(static_cast<const char*>(Lf) - Base) : Size;
  // A CR only matters before the next LF.
  const void* Cr = FHasCR ? std::memchr(Base + From, '\r', LfAt - From) : nullptr;
  if (Cr == nullptr) {
    BreakAt = LfAt;
    return LfAt < Size ? LfAt + 1 : Size;
  }
  BreakAt = static_cast<size_t>(static_cast<const char*>(Cr) - Base);
  return BreakAt + 1 < Size && Base[BreakAt + 1] == '\n' ? BreakAt + 2 : BreakAt + 1;
}

void TMemoView::BuildIndex() {
  FHasCR = !FText.empty() && std::memchr(FText.data(), '\r', FText.size()) != nullptr;
  FCheckpoints.clear();
  FLineCount = 0;
  int64_t Longest = 0;
  size_t LongestBytes = 0;
  // A final line break does not start another line.
  for (size_t Pos = 0; Pos < FText.size();) {
    if (FLineCount % kCheckpointEvery == 0) FCheckpoints.push_back(Pos);
    size_t BreakAt = 0;
    const size_t Next = NextLine(Pos, BreakAt);
    if (BreakAt - Pos > LongestBytes) {
      LongestBytes = BreakAt - Pos;
      Longest = FLineCount;
    }
    ++FLineCount;
    Pos = Next;
  }
  FCheckpoints.shrink_to_fit();

  // The widest line is most likely the longest one; lines painted later widen
  // the range if they need more.
  FContentWidth = 0;
  const QFontMetricsF Metrics(font());
  if (LongestBytes <= static_cast<size_t>(kMeasureLimit))
    FContentWidth = static_cast<int>(Metrics.horizontalAdvance(ExpandTabs(LineText(Longest)))) + 2 * kMargin + 1;
  else
    FContentWidth = static_cast<int>(std::min<double>(INT_MAX / 2, static_cast<double>(LongestBytes) * Metrics.averageCharWidth()));
  UpdateScrollBars();
}

std::pair<size_t, size_t> TMemoView::LineSpan(int64_t Line) const {
  if (Line < 0 || Line >= FLineCount) return {FText.size(), 0};
  size_t Pos = FCheckpoints[static_cast<size_t>(Line / kCheckpointEvery)];
  size_t BreakAt = 0;
  for (int64_t I = Line % kCheckpointEvery; I > 0; --I) Pos = NextLine(Pos, BreakAt);
  NextLine(Pos, BreakAt);
  return {Pos, BreakAt - Pos};
}

QString TMemoView::LineText(int64_t Line) const {
  const auto [Start, Length] = LineSpan(Line);
  // Invalid UTF-8 becomes U+FFFD; nothing is dropped or cut at a NUL.
  return QString::fromUtf8(FText.data() + Start, static_cast<qsizetype>(Length));
}

QString TMemoView::toPlainText() const {
  std::string Joined;
  Joined.reserve(FText.size());
  size_t Pos = 0;
  for (int64_t Line = 0; Line < FLineCount; ++Line) {
    size_t BreakAt = 0;
    const size_t Next = NextLine(Pos, BreakAt);
    if (Line > 0) Joined += '\n';
    Joined.append(FText, Pos, BreakAt - Pos);
    Pos = Next;
  }
  return QString::fromUtf8(Joined.data(), static_cast<qsizetype>(Joined.size()));
}

QString TMemoView::SelectedText() const {
  const TPlace From = std::min(FAnchor, FCursor);
  const TPlace To = std::max(FAnchor, FCursor);
  QString Out;
  size_t Pos = LineSpan(From.Line).first;
  for (int64_t Line = From.Line; Line <= To.Line && Line < FLineCount; ++Line) {
    size_t BreakAt = 0;
    const size_t Next = NextLine(Pos, BreakAt);
    const QString Raw = QString::fromUtf8(FText.data() + Pos, static_cast<qsizetype>(BreakAt - Pos));
    const qsizetype Begin = Line == From.Line ? RawColumn(Raw, From.Column) : 0;
    if (Line < To.Line) {
      Out += Raw.mid(Begin);
      Out += QLatin1Char('\n');
    } else {
      Out += Raw.mid(Begin, RawColumn(Raw, To.Column) - Begin);
    }
    Pos = Next;
  }
  return Out;
}

void TMemoView::SelectAll() {
  FAnchor = TPlace{};
  FCursor = TPlace{LineCount() - 1, ExpandTabs(LineText(LineCount() - 1)).size()};
  viewport()->update();
}

void TMemoView::Copy() const {
  if (HasSelection()) QGuiApplication::clipboard()->setText(SelectedText());
}

QMenu* TMemoView::CreateContextMenu() {
  auto* Menu = new QMenu(this);
  QAction* CopyAction = Menu->addAction(tr("&Copy"), this, &TMemoView::Copy);
  CopyAction->setShortcut(QKeySequence::Copy);
  CopyAction->setEnabled(HasSelection());
  Menu->addAction(tr("Select All"), QKeySequence::SelectAll, this, &TMemoView::SelectAll);
  if (!FStatusLine.isEmpty()) {
    Menu->addSeparator();
    QAction* Status = Menu->addAction(FStatusLine);
    Status->setObjectName(QStringLiteral("statusLine"));
    Status->setEnabled(false);
  }
  return Menu;
}

int TMemoView::LineHeight() const { return std::max(1, fontMetrics().lineSpacing()); }

int TMemoView::VisibleLines() const {
  return std::max(1, (viewport()->height() - 2 * kMargin) / LineHeight());
}

int64_t TMemoView::FirstVisibleLine() const { return verticalScrollBar()->value(); }

void TMemoView::UpdateScrollBars() {
  const int Visible = VisibleLines();
  verticalScrollBar()->setPageStep(Visible);
  verticalScrollBar()->setSingleStep(1);
  verticalScrollBar()->setRange(0, static_cast<int>(std::clamp<int64_t>(LineCount() - Visible, 0, INT_MAX)));
  const int Width = viewport()->width();
  horizontalScrollBar()->setPageStep(std::max(1, Width));
  horizontalScrollBar()->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
  horizontalScrollBar()->setRange(0, std::max(0, FContentWidth - Width));
}

void TMemoView::WidenTo(int Width) {
  if (Width <= FContentWidth) return;
  FContentWidth = Width;
  UpdateScrollBars();
}

void TMemoView::paintEvent(QPaintEvent*) {
  QPainter P(viewport());
  const QFontMetricsF Metrics(font());
  const QPalette& Pal = palette();
  const int Height = LineHeight();
  const qreal Right = viewport()->width();
  const qreal Left = kMargin - horizontalScrollBar()->value();
  const TPlace From = std::min(FAnchor, FCursor);
  const TPlace To = std::max(FAnchor, FCursor);
  int Widest = 0;

  int Y = kMargin;
  for (int64_t Line = FirstVisibleLine(); Line < LineCount() && Y < viewport()->height(); ++Line, Y += Height) {
    const QString Text = ExpandTabs(LineText(Line));
    // Selected columns of this line; the line break counts as one more.
    qsizetype SelBegin = 0;
    qsizetype SelEnd = 0;
    if (HasSelection() && Line >= From.Line && Line <= To.Line) {
      SelBegin = Line == From.Line ? From.Column : 0;
      SelEnd = Line == To.Line ? To.Column : Text.size() + 1;
    }
    qreal X = Left;
    for (qsizetype I = 0; I < Text.size() && X < Right;) {
      const qsizetype N = PieceLength(Text, I);
      const QString Piece = Text.mid(I, N);
      const qreal W = Metrics.horizontalAdvance(Piece);
      if (X + W >= 0) {
        P.setPen(Pal.color(QPalette::Text));
        P.drawText(QPointF(X, Y + Metrics.ascent()), Piece);
        const qsizetype A = std::clamp<qsizetype>(SelBegin - I, 0, N);
        const qsizetype B = std::clamp<qsizetype>(SelEnd - I, 0, N);
        if (A < B) {
          const qreal XA = X + Metrics.horizontalAdvance(Piece.left(A));
          const qreal XB = X + Metrics.horizontalAdvance(Piece.left(B));
          const QRectF Band(XA, Y, XB - XA, Height);
          P.fillRect(Band, Pal.brush(QPalette::Highlight));
          P.save();
          P.setClipRect(Band);
          P.setPen(Pal.color(QPalette::HighlightedText));
          P.drawText(QPointF(X, Y + Metrics.ascent()), Piece);
          P.restore();
        }
      }
      X += W;
      I += N;
    }
    if (SelEnd > Text.size() && X < Right)
      P.fillRect(QRectF(X, Y, Metrics.horizontalAdvance(QLatin1Char(' ')), Height), Pal.brush(QPalette::Highlight));
    if (Text.size() <= kMeasureLimit) Widest = std::max(Widest, static_cast<int>(X - Left) + 2 * kMargin + 1);
  }
  P.end();
  WidenTo(Widest);
}

TMemoView::TPlace TMemoView::PlaceAt(const QPoint& Point) const {
  const int64_t Line = std::clamp<int64_t>(FirstVisibleLine() + (Point.y() - kMargin) / LineHeight(), 0,
                                           LineCount() - 1);
  const QString Text = ExpandTabs(LineText(Line));
  const QFontMetricsF Metrics(font());
  qreal X = kMargin - horizontalScrollBar()->value();
  for (qsizetype I = 0; I < Text.size();) {
    const qsizetype N = PieceLength(Text, I);
    const QString Piece = Text.mid(I, N);
    const qreal W = Metrics.horizontalAdvance(Piece);
    if (Point.x() < X + W) {
      // The last column whose left edge is at or before the point, then the nearer edge.
      qsizetype Low = 0;
      qsizetype High = N;
      while (Low < High) {
        const qsizetype Mid = (Low + High + 1) / 2;
        if (X + Metrics.horizontalAdvance(Piece.left(Mid)) <= Point.x()) Low = Mid;
        else High = Mid - 1;
      }
      const qreal LeftEdge = X + Metrics.horizontalAdvance(Piece.left(Low));
      const qreal RightEdge = X + Metrics.horizontalAdvance(Piece.left(std::min(N, Low + 1)));
      if (Low < N && Point.x() - LeftEdge > RightEdge - Point.x()) ++Low;
      return {Line, I + Low};
    }
    X += W;
    I += N;
  }
  return {Line, Text.size()};
}

void TMemoView::resizeEvent(QResizeEvent* Event) {
  QAbstractScrollArea::resizeEvent(Event);
  UpdateScrollBars();
}

void TMemoView::changeEvent(QEvent* Event) {
  QAbstractScrollArea::changeEvent(Event);
  if (Event->type() == QEvent::FontChange) BuildIndex();
}

void TMemoView::scrollContentsBy(int, int) { viewport()->update(); }

void TMemoView::keyPressEvent(QKeyEvent* Event) {
  if (Event == QKeySequence::SelectAll) return SelectAll();
  if (Event == QKeySequence::Copy) return Copy();
  if (Event == QKeySequence::MoveToStartOfDocument || Event->key() == Qt::Key_Home)
    return verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMinimum);
  if (Event == QKeySequence::MoveToEndOfDocument || Event->key() == Qt::Key_End)
    return verticalScrollBar()->triggerAction(QAbstractSlider::SliderToMaximum);
  QAbstractScrollArea::keyPressEvent(Event);
}

void TMemoView::mousePressEvent(QMouseEvent* Event) {
  if (Event->button() != Qt::LeftButton) return QAbstractScrollArea::mousePressEvent(Event);
  FCursor = PlaceAt(Event->position().toPoint());
  if (!(Event->modifiers() & Qt::ShiftModifier)) FAnchor = FCursor;
  viewport()->update();
}

void TMemoView::mouseMoveEvent(QMouseEvent* Event) {
  if (!(Event->buttons() & Qt::LeftButton)) return QAbstractScrollArea::mouseMoveEvent(Event);
  FCursor = PlaceAt(Event->position().toPoint());
  viewport()->update();
}

void TMemoView::contextMenuEvent(QContextMenuEvent* Event) {
  std::unique_ptr<QMenu> Menu(CreateContextMenu());
  Menu->exec(Event->globalPos());
}

// ---- Tbrantwell_f1 --------------------------------------------------------

namespace {

// Why an exchange failed, in the words of the layer that failed.
std::string FailureReason(tolvex::THTTPSend& Http) {
  if (!Http.RequestError().empty()) return Http.RequestError();
  const tolvex::TTCPBlockSocket* Sock = Http.Sock();
  if (Sock->LastError() != 0) {
    std::string Text = Sock->LastErrorDesc();
    if (Text.empty()) Text = tolvex::TBlockSocket::GetErrorDesc(Sock->LastError());
    return Text + " (" + std::to_string(Sock->LastError()) + ")";
  }
  if (Http.ResultCode() == 0) return "no HTTP status line came back";
  return "the exchange did not complete";
}

// The wait cursor and the Fetching() flag for the fetch's scope, also when
// an exception leaves it.
class TBusy {
public:
  explicit TBusy(std::atomic<bool>& Flag) : FFlag(Flag) { QGuiApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TBusy() {
    FFlag.store(false, std::memory_order_release);
    QGuiApplication::restoreOverrideCursor();
  }
  TBusy(const TBusy&) = delete;
  TBusy& operator=(const TBusy&) = delete;
  void Blocking() { FFlag.store(true, std::memory_order_release); }

private:
  std::atomic<bool>& FFlag;
};

}  // namespace

Tbrantwell_f1::Tbrantwell_f1(const QString& Address, QWidget* Parent)
    : QWidget(Parent), ui(std::make_unique<Ui::Tbrantwell_f1>()) {
  ui->setupUi(this);
  buFetch = ui->buFetch;
  eURL = ui->eURL;
  laTxtNoHTTPS2 = ui->laTxtNoHTTPS2;
  laTxtNoHTTPS = ui->laTxtNoHTTPS;
  laTxtErrorReport = ui->laTxtErrorReport;
  laErrorReport = ui->laErrorReport;
  laTxtNoHTTPS3 = ui->laTxtNoHTTPS3;
  meDisplayPage = ui->meDisplayPage;
  buQuit = ui->buQuit;

  if (!Address.isEmpty()) eURL->setText(Address);
  FitFont();
  SetMinimumFromLayout();

  // The designed place, moved only as far as needed to keep the whole window
  // on a smaller screen.
  QPoint Place(1104, 111);
  if (const QScreen* Screen = QGuiApplication::primaryScreen()) {
    const QRect Area = Screen->availableGeometry();
    Place.setX(std::max(Area.left(), std::min(Place.x(), Area.right() + 1 - kDesignedWidth)));
    Place.setY(std::max(Area.top(), std::min(Place.y(), Area.bottom() + 1 - kDesignedHeight)));
  }
  move(Place);
  // The control first in the tab order starts with the focus.
  meDisplayPage->setFocus(Qt::OtherFocusReason);

  connect(buFetch, &QPushButton::clicked, this, [this] { Handle([this] { buFetchClick(buFetch); }); });
  connect(buQuit, &QPushButton::toggled, this, [this] { Handle([this] { buQuitChange(buQuit); }); });
  // Enter fetches; the focus stays in the box, so no exit fetch follows.
  connect(eURL, &QLineEdit::returnPressed, this, [this] { Handle([this] { buFetchClick(eURL); }); });
  FFocusConnection = connect(qApp, &QApplication::focusChanged, this,
                             [this](QWidget* Old, QWidget* Now) { FocusChanged(Old, Now); });
  qApp->installEventFilter(this);

  Handle([this] { FormCreate(this); });
}

Tbrantwell_f1::~Tbrantwell_f1() {
  // The controls die after this body; their focus changes must not reach a
  // half-destroyed window.
  disconnect(FFocusConnection);
  qApp->removeEventFilter(this);
  if (brantwell_f1 == this) brantwell_f1 = nullptr;
}

void Tbrantwell_f1::FormCreate(QObject*) { laErrorReport->setText(QStringLiteral("----")); }

void Tbrantwell_f1::buQuitChange(QObject*) { close(); }

void Tbrantwell_f1::buFetchClick(QObject*) { DoFetchPageWErrCodes(); }

void Tbrantwell_f1::DoFetchPageWErrCodes() {
  bool Fetched = false;
  {
    TBusy Busy(FFetching);
    // Lets the cursor and the pressed button show before the thread blocks.
    // Input from the window system waits in the queue; input posted by other
    // code is dropped, as it would be after the fetch.
    FDroppingInput = true;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    FDroppingInput = false;
    Busy.Blocking();
    Fetched = FetchFillReturnErrorCode();
  }
  sTmp = "Fetch failed";
  if (Fetched) sTmp = "Success";
  laErrorReport->setText(QString::fromStdString(sTmp));
  const QString Reason = QString::fromStdString(FFailure);
  laErrorReport->setToolTip(Reason);
  meDisplayPage->SetStatusLine(Fetched ? QString() : QStringLiteral("Fetch failed: ") + Reason);
  DropQueuedInput();
}

bool Tbrantwell_f1::FetchFillReturnErrorCode() {
  const QByteArray Address = eURL->text().toUtf8();
  // What the one-shot fetch does, keeping the body's bytes for the memo
  // instead of a list of lines.
  tolvex::THTTPSend Http;
  const bool Fetched = Http.HTTPMethod("GET", std::string(Address.constData(), static_cast<size_t>(Address.size())));
  if (Fetched) {
    FFailure.clear();
    meDisplayPage->SetText(std::move(Http.Document().Data()));
  } else {
    FFailure = FailureReason(Http);
  }
  return Fetched;
}

void Tbrantwell_f1::DropQueuedInput() {
  // Window-system input reaches the widgets over more than one dispatcher
  // pass (the X connection's reader, then Qt's own queue), so one pass is
  // not enough: keep dropping until three passes in a row found nothing.
  // When the fetch ran inside a press (leaving the address box by a click on
  // another control), that press has yet to reach its control: its release
  // is held back and delivered after it, so the click still completes.
  FHoldRelease = QGuiApplication::mouseButtons() != Qt::NoButton;
  FDroppingInput = true;
  QElapsedTimer Spell;
  Spell.start();
  for (int Quiet = 0; Quiet < 3 && Spell.elapsed() < 500;) {
    const int64_t Before = FDroppedInput;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    Quiet = FDroppedInput == Before ? Quiet + 1 : 0;
  }
  FDroppingInput = false;
  FHoldRelease = false;
  if (FHeldRelease && FHeldReceiver) QCoreApplication::postEvent(FHeldReceiver, FHeldRelease.release());
  FHeldRelease.reset();
}

bool Tbrantwell_f1::eventFilter(QObject* Watched, QEvent* Event) {
  if (FDroppingInput) {
    // Presses start actions; their releases alone do nothing, and a release
    // of a press made before the fetch still completes that click.
    switch (Event->type()) {
      case QEvent::MouseButtonRelease:
        if (!FHoldRelease || FHeldRelease) break;
        FHeldRelease.reset(static_cast<QMouseEvent*>(Event)->clone());
        FHeldReceiver = Watched;
        return true;
      case QEvent::MouseButtonPress:
      case QEvent::MouseButtonDblClick:
      case QEvent::KeyPress:
      case QEvent::ShortcutOverride:
      case QEvent::Shortcut:
      case QEvent::Wheel:
      case QEvent::ContextMenu:
        ++FDroppedInput;
        return true;
      default:
        break;
    }
  }
  return QWidget::eventFilter(Watched, Event);
}

void Tbrantwell_f1::resizeEvent(QResizeEvent* Event) {
  QWidget::resizeEvent(Event);
  const int Width = Event->size().width();
  const int Height = Event->size().height();
  // Quit keeps its gap to the right edge; the address box and the memo
  // stretch; the memo alone takes the height.
  buQuit->move(Width - kRightGap - buQuit->width(), buQuit->y());
  eURL->resize(std::max(0, Width - kRightGap - eURL->x()), eURL->height());
  meDisplayPage->resize(std::max(0, Width - kRightGap - meDisplayPage->x()),
                        std::max(0, Height - kBottomGap - meDisplayPage->y()));
}

void Tbrantwell_f1::SetMinimumFromLayout() {
  // Quit must stay right of Fetch page; the controls that do not move must
  // show whole; the memo keeps room for its frame, scroll bars and a line.
  int Width = buFetch->geometry().right() + 1 + kRightGap + buQuit->width() + kRightGap;
  for (const QWidget* Fixed : {static_cast<QWidget*>(buFetch), static_cast<QWidget*>(laTxtNoHTTPS),
                               static_cast<QWidget*>(laTxtNoHTTPS2), static_cast<QWidget*>(laTxtNoHTTPS3),
                               static_cast<QWidget*>(laTxtErrorReport), static_cast<QWidget*>(laErrorReport)})
    Width = std::max(Width, Fixed->geometry().right() + 1 + kRightGap);
  const QSize Memo = meDisplayPage->minimumSizeHint();
  Width = std::max(Width, meDisplayPage->x() + Memo.width() + kRightGap);
  const int Height = meDisplayPage->y() + Memo.height() + kBottomGap;
  setMinimumSize(Width, Height);
}

bool Tbrantwell_f1::TextsFit(const QFont& Font) const {
  const QFontMetrics Metrics(Font);
  for (const QLabel* Label : {laTxtNoHTTPS, laTxtNoHTTPS2, laTxtNoHTTPS3, laTxtErrorReport, laErrorReport}) {
    if (Metrics.height() > Label->height() || Metrics.horizontalAdvance(Label->text()) > Label->width()) return false;
  }
  for (const char* Text : kOutcomeTexts) {
    if (Metrics.horizontalAdvance(QString::fromLatin1(Text)) > laErrorReport->width()) return false;
  }
  for (const QPushButton* Button : {buFetch, buQuit}) {
    const int Margins = 2 * (style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, Button) +
                             style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, Button));
    if (Metrics.horizontalAdvance(Button->text()) + Margins > Button->width()) return false;
  }
  return true;
}

void Tbrantwell_f1::FitFont() {
  // The layout's sizes were made for a small dialog font; a larger desktop
  // default would cut the labels off, so the font shrinks until they fit.
  QFont Font = font();
  int PixelSize = QFontInfo(Font).pixelSize();
  for (; PixelSize > kMinPixelSize; --PixelSize) {
    Font.setPixelSize(PixelSize);
    if (TextsFit(Font)) break;
  }
  Font.setPixelSize(PixelSize);
  setFont(Font);
}

void Tbrantwell_f1::FocusChanged(QWidget* Old, QWidget* Now) {
  // Leaving the address box for another control of this window is its exit
  // event; a deactivated window or a popup is not.
  if (Old != eURL || Now == nullptr || Now->window() != this) return;
  Handle([this] { buFetchClick(eURL); });
}

void Tbrantwell_f1::Handle(const std::function<void()>& Handler) {
  QString Message;
  try {
    Handler();
    return;
  } catch (const std::exception& E) {
    Message = QString::fromUtf8(E.what());
  } catch (...) {
    Message = QStringLiteral("Unknown exception");
  }
  QMessageBox::critical(this, windowTitle(), Message);
}
