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
constexpr int cDesignedWidth = 333;
constexpr int cDesignedHeight = 479;
constexpr int cRightGap = 4;
constexpr int cBottomGap = 4;
// Below this a smaller font stops being readable.
constexpr int cMinPixelSize = 7;

const char* const cOutcomeTexts[] = {"----", "Success", "Fetch failed"};

// The memo's inner margin, as Qt's text editors have it.
constexpr int cMargin = 4;
constexpr int64_t cCheckpointEvery = 64;
// Long lines are measured and drawn in pieces of this many UTF-16 units, so
// only the visible part of a very long line costs anything.
constexpr qsizetype cPiece = 256;
// Wider lines are not measured whole; their width is estimated.
constexpr qsizetype cMeasureLimit = 1 << 16;
constexpr int cTabColumns = 8;

// Tabs become blanks up to the next multiple of eight columns.
QString ExpandTabs(const QString& Raw) {
  if (!Raw.contains(QLatin1Char('\t'))) return Raw;
  QString out;
  out.reserve(Raw.size() + 8);
  for (QChar c : Raw) {
    if (c != QLatin1Char('\t')) {
      out += c;
      continue;
    }
    do out += QLatin1Char(' ');
    while (out.size() % cTabColumns != 0);
  }
  return out;
}

// The column in Raw of a column in ExpandTabs(Raw).
qsizetype RawColumn(const QString& Raw, qsizetype Shown) {
  qsizetype column = 0;
  for (qsizetype i = 0; i < Raw.size(); ++i) {
    if (column >= Shown) return i;
    column = Raw.at(i) == QLatin1Char('\t') ? (column / cTabColumns + 1) * cTabColumns : column + 1;
  }
  return Raw.size();
}

// Ends a piece of a line so that it does not split a surrogate pair.
qsizetype PieceLength(const QString& Text, qsizetype From) {
  qsizetype n = std::min(cPiece, Text.size() - From);
  if (From + n < Text.size() && Text.at(From + n - 1).isHighSurrogate()) ++n;
  return n;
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
  const QByteArray utf8 = Text.toUtf8();
  SetText(std::string(utf8.constData(), static_cast<size_t>(utf8.size())));
}

size_t TMemoView::NextLine(size_t From, size_t& BreakAt) const {
  const char* base = FText.data();
  const size_t size = FText.size();
  const void* lf = std::memchr(base + From, '\n', size - From);
  const size_t lfAt = lf ? static_cast<size_t>(static_cast<const char*>(lf) - base) : size;
  // A CR only matters before the next LF.
  const void* cr = FHasCR ? std::memchr(base + From, '\r', lfAt - From) : nullptr;
  if (cr == nullptr) {
    BreakAt = lfAt;
    return lfAt < size ? lfAt + 1 : size;
  }
  BreakAt = static_cast<size_t>(static_cast<const char*>(cr) - base);
  return BreakAt + 1 < size && base[BreakAt + 1] == '\n' ? BreakAt + 2 : BreakAt + 1;
}

void TMemoView::BuildIndex() {
  FHasCR = !FText.empty() && std::memchr(FText.data(), '\r', FText.size()) != nullptr;
  FCheckpoints.clear();
  FLineCount = 0;
  int64_t longest = 0;
  size_t longestBytes = 0;
  // A final line break does not start another line.
  for (size_t pos = 0; pos < FText.size();) {
    if (FLineCount % cCheckpointEvery == 0) FCheckpoints.push_back(pos);
    size_t breakAt = 0;
    const size_t next = NextLine(pos, breakAt);
    if (breakAt - pos > longestBytes) {
      longestBytes = breakAt - pos;
      longest = FLineCount;
    }
    ++FLineCount;
    pos = next;
  }
  FCheckpoints.shrink_to_fit();

  // The widest line is most likely the longest one; lines painted later widen
  // the range if they need more.
  FContentWidth = 0;
  const QFontMetricsF metrics(font());
  if (longestBytes <= static_cast<size_t>(cMeasureLimit))
    FContentWidth = static_cast<int>(metrics.horizontalAdvance(ExpandTabs(LineText(longest)))) + 2 * cMargin + 1;
  else
    FContentWidth =
        static_cast<int>(std::min<double>(INT_MAX / 2, static_cast<double>(longestBytes) * metrics.averageCharWidth()));
  UpdateScrollBars();
}

std::pair<size_t, size_t> TMemoView::LineSpan(int64_t Line) const {
  if (Line < 0 || Line >= FLineCount) return {FText.size(), 0};
  size_t pos = FCheckpoints[static_cast<size_t>(Line / cCheckpointEvery)];
  size_t breakAt = 0;
  for (int64_t i = Line % cCheckpointEvery; i > 0; --i) pos = NextLine(pos, breakAt);
  NextLine(pos, breakAt);
  return {pos, breakAt - pos};
}

QString TMemoView::LineText(int64_t Line) const {
  const auto [Start, Length] = LineSpan(Line);
  // Invalid UTF-8 becomes U+FFFD; nothing is dropped or cut at a NUL.
  return QString::fromUtf8(FText.data() + Start, static_cast<qsizetype>(Length));
}

QString TMemoView::toPlainText() const {
  std::string joined;
  joined.reserve(FText.size());
  size_t pos = 0;
  for (int64_t line = 0; line < FLineCount; ++line) {
    size_t breakAt = 0;
    const size_t next = NextLine(pos, breakAt);
    if (line > 0) joined += '\n';
    joined.append(FText, pos, breakAt - pos);
    pos = next;
  }
  return QString::fromUtf8(joined.data(), static_cast<qsizetype>(joined.size()));
}

QString TMemoView::SelectedText() const {
  const TPlace from = std::min(FAnchor, FCursor);
  const TPlace to = std::max(FAnchor, FCursor);
  QString out;
  size_t pos = LineSpan(from.Line).first;
  for (int64_t line = from.Line; line <= to.Line && line < FLineCount; ++line) {
    size_t breakAt = 0;
    const size_t next = NextLine(pos, breakAt);
    const QString raw = QString::fromUtf8(FText.data() + pos, static_cast<qsizetype>(breakAt - pos));
    const qsizetype begin = line == from.Line ? RawColumn(raw, from.Column) : 0;
    if (line < to.Line) {
      out += raw.mid(begin);
      out += QLatin1Char('\n');
    } else {
      out += raw.mid(begin, RawColumn(raw, to.Column) - begin);
    }
    pos = next;
  }
  return out;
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
  auto* menu = new QMenu(this);
  QAction* copyAction = menu->addAction(tr("&Copy"), this, &TMemoView::Copy);
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setEnabled(HasSelection());
  menu->addAction(tr("Select All"), QKeySequence::SelectAll, this, &TMemoView::SelectAll);
  if (!FStatusLine.isEmpty()) {
    menu->addSeparator();
    QAction* status = menu->addAction(FStatusLine);
    status->setObjectName(QStringLiteral("statusLine"));
    status->setEnabled(false);
  }
  return menu;
}

int TMemoView::LineHeight() const { return std::max(1, fontMetrics().lineSpacing()); }

int TMemoView::VisibleLines() const { return std::max(1, (viewport()->height() - 2 * cMargin) / LineHeight()); }

int64_t TMemoView::FirstVisibleLine() const { return verticalScrollBar()->value(); }

void TMemoView::UpdateScrollBars() {
  const int visible = VisibleLines();
  verticalScrollBar()->setPageStep(visible);
  verticalScrollBar()->setSingleStep(1);
  verticalScrollBar()->setRange(0, static_cast<int>(std::clamp<int64_t>(LineCount() - visible, 0, INT_MAX)));
  const int width = viewport()->width();
  horizontalScrollBar()->setPageStep(std::max(1, width));
  horizontalScrollBar()->setSingleStep(std::max(1, fontMetrics().averageCharWidth() * 2));
  horizontalScrollBar()->setRange(0, std::max(0, FContentWidth - width));
}

void TMemoView::WidenTo(int Width) {
  if (Width <= FContentWidth) return;
  FContentWidth = Width;
  UpdateScrollBars();
}

void TMemoView::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const QFontMetricsF metrics(font());
  const QPalette& pal = palette();
  const int height = LineHeight();
  const qreal right = viewport()->width();
  const qreal left = cMargin - horizontalScrollBar()->value();
  const TPlace from = std::min(FAnchor, FCursor);
  const TPlace to = std::max(FAnchor, FCursor);
  int widest = 0;

  int y = cMargin;
  for (int64_t line = FirstVisibleLine(); line < LineCount() && y < viewport()->height(); ++line, y += height) {
    const QString text = ExpandTabs(LineText(line));
    // Selected columns of this line; the line break counts as one more.
    qsizetype selBegin = 0;
    qsizetype selEnd = 0;
    if (HasSelection() && line >= from.Line && line <= to.Line) {
      selBegin = line == from.Line ? from.Column : 0;
      selEnd = line == to.Line ? to.Column : text.size() + 1;
    }
    qreal x = left;
    for (qsizetype i = 0; i < text.size() && x < right;) {
      const qsizetype n = PieceLength(text, i);
      const QString piece = text.mid(i, n);
      const qreal w = metrics.horizontalAdvance(piece);
      if (x + w >= 0) {
        p.setPen(pal.color(QPalette::Text));
        p.drawText(QPointF(x, y + metrics.ascent()), piece);
        const qsizetype a = std::clamp<qsizetype>(selBegin - i, 0, n);
        const qsizetype b = std::clamp<qsizetype>(selEnd - i, 0, n);
        if (a < b) {
          const qreal xa = x + metrics.horizontalAdvance(piece.left(a));
          const qreal xb = x + metrics.horizontalAdvance(piece.left(b));
          const QRectF band(xa, y, xb - xa, height);
          p.fillRect(band, pal.brush(QPalette::Highlight));
          p.save();
          p.setClipRect(band);
          p.setPen(pal.color(QPalette::HighlightedText));
          p.drawText(QPointF(x, y + metrics.ascent()), piece);
          p.restore();
        }
      }
      x += w;
      i += n;
    }
    if (selEnd > text.size() && x < right)
      p.fillRect(QRectF(x, y, metrics.horizontalAdvance(QLatin1Char(' ')), height), pal.brush(QPalette::Highlight));
    if (text.size() <= cMeasureLimit) widest = std::max(widest, static_cast<int>(x - left) + 2 * cMargin + 1);
  }
  p.end();
  WidenTo(widest);
}

TMemoView::TPlace TMemoView::PlaceAt(const QPoint& Point) const {
  const int64_t line =
      std::clamp<int64_t>(FirstVisibleLine() + (Point.y() - cMargin) / LineHeight(), 0, LineCount() - 1);
  const QString text = ExpandTabs(LineText(line));
  const QFontMetricsF metrics(font());
  qreal x = cMargin - horizontalScrollBar()->value();
  for (qsizetype i = 0; i < text.size();) {
    const qsizetype n = PieceLength(text, i);
    const QString piece = text.mid(i, n);
    const qreal w = metrics.horizontalAdvance(piece);
    if (Point.x() < x + w) {
      // The last column whose left edge is at or before the point, then the nearer edge.
      qsizetype low = 0;
      qsizetype high = n;
      while (low < high) {
        const qsizetype mid = (low + high + 1) / 2;
        if (x + metrics.horizontalAdvance(piece.left(mid)) <= Point.x())
          low = mid;
        else
          high = mid - 1;
      }
      const qreal leftEdge = x + metrics.horizontalAdvance(piece.left(low));
      const qreal rightEdge = x + metrics.horizontalAdvance(piece.left(std::min(n, low + 1)));
      if (low < n && Point.x() - leftEdge > rightEdge - Point.x()) ++low;
      return {line, i + low};
    }
    x += w;
    i += n;
  }
  return {line, text.size()};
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
  std::unique_ptr<QMenu> menu(CreateContextMenu());
  menu->exec(Event->globalPos());
}

// ---- Tbrantwell_f1 --------------------------------------------------------

namespace {

// Why an exchange failed, in the client's own sentence.
std::string FailureReason(const tolvex::THTTPSend& Http) {
  if (!Http.ErrorText().empty()) return Http.ErrorText();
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
  QPoint place(1104, 111);
  if (const QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    place.setX(std::max(area.left(), std::min(place.x(), area.right() + 1 - cDesignedWidth)));
    place.setY(std::max(area.top(), std::min(place.y(), area.bottom() + 1 - cDesignedHeight)));
  }
  move(place);
  // The control first in the tab order starts with the focus.
  meDisplayPage->setFocus(Qt::OtherFocusReason);

  connect(buFetch, &QPushButton::clicked, this, [this] { Handle([this] { buFetchClick(buFetch); }); });
  connect(buQuit, &QPushButton::toggled, this, [this] { Handle([this] { buQuitChange(buQuit); }); });
  // Enter fetches; the focus stays in the box, so no exit fetch follows.
  connect(eURL, &QLineEdit::returnPressed, this, [this] { Handle([this] { buFetchClick(eURL); }); });
  FFocusConnection =
      connect(qApp, &QApplication::focusChanged, this, [this](QWidget* Old, QWidget* Now) { FocusChanged(Old, Now); });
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
  bool fetched = false;
  {
    TBusy busy(FFetching);
    // Lets the cursor and the pressed button show before the thread blocks.
    // Input from the window system waits in the queue; input posted by other
    // code is dropped, as it would be after the fetch.
    FDroppingInput = true;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
    FDroppingInput = false;
    busy.Blocking();
    fetched = FetchFillReturnErrorCode();
  }
  sTmp = "Fetch failed";
  if (fetched) sTmp = "Success";
  laErrorReport->setText(QString::fromStdString(sTmp));
  const QString reason = QString::fromStdString(FFailure);
  laErrorReport->setToolTip(reason);
  meDisplayPage->SetStatusLine(fetched ? QString() : QStringLiteral("Fetch failed: ") + reason);
  DropQueuedInput();
}

bool Tbrantwell_f1::FetchFillReturnErrorCode() {
  const QByteArray address = eURL->text().toUtf8();
  // What the one-shot fetch does, keeping the body's bytes for the memo
  // instead of a list of lines.
  tolvex::THTTPSend http;
  const bool fetched = http.HTTPMethod("GET", std::string(address.constData(), static_cast<size_t>(address.size())));
  if (fetched) {
    FFailure.clear();
    meDisplayPage->SetText(std::move(http.Document().Data()));
  } else {
    FFailure = FailureReason(http);
  }
  return fetched;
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
  QElapsedTimer spell;
  spell.start();
  for (int quiet = 0; quiet < 3 && spell.elapsed() < 500;) {
    const int64_t before = FDroppedInput;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    quiet = FDroppedInput == before ? quiet + 1 : 0;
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
  const int width = Event->size().width();
  const int height = Event->size().height();
  // Quit keeps its gap to the right edge; the address box and the memo
  // stretch; the memo alone takes the height.
  buQuit->move(width - cRightGap - buQuit->width(), buQuit->y());
  eURL->resize(std::max(0, width - cRightGap - eURL->x()), eURL->height());
  meDisplayPage->resize(std::max(0, width - cRightGap - meDisplayPage->x()),
                        std::max(0, height - cBottomGap - meDisplayPage->y()));
}

void Tbrantwell_f1::SetMinimumFromLayout() {
  // Quit must stay right of Fetch page; the controls that do not move must
  // show whole; the memo keeps room for its frame, scroll bars and a line.
  int width = buFetch->geometry().right() + 1 + cRightGap + buQuit->width() + cRightGap;
  for (const QWidget* fixed : {static_cast<QWidget*>(buFetch), static_cast<QWidget*>(laTxtNoHTTPS),
                               static_cast<QWidget*>(laTxtNoHTTPS2), static_cast<QWidget*>(laTxtNoHTTPS3),
                               static_cast<QWidget*>(laTxtErrorReport), static_cast<QWidget*>(laErrorReport)})
    width = std::max(width, fixed->geometry().right() + 1 + cRightGap);
  const QSize memo = meDisplayPage->minimumSizeHint();
  width = std::max(width, meDisplayPage->x() + memo.width() + cRightGap);
  const int height = meDisplayPage->y() + memo.height() + cBottomGap;
  setMinimumSize(width, height);
}

bool Tbrantwell_f1::TextsFit(const QFont& Font) const {
  const QFontMetrics metrics(Font);
  for (const QLabel* label : {laTxtNoHTTPS, laTxtNoHTTPS2, laTxtNoHTTPS3, laTxtErrorReport, laErrorReport}) {
    if (metrics.height() > label->height() || metrics.horizontalAdvance(label->text()) > label->width()) return false;
  }
  for (const char* text : cOutcomeTexts) {
    if (metrics.horizontalAdvance(QString::fromLatin1(text)) > laErrorReport->width()) return false;
  }
  for (const QPushButton* button : {buFetch, buQuit}) {
    const int margins = 2 * (style()->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) +
                             style()->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button));
    if (metrics.horizontalAdvance(button->text()) + margins > button->width()) return false;
  }
  return true;
}

void Tbrantwell_f1::FitFont() {
  // The layout's sizes were made for a small dialog font; a larger desktop
  // default would cut the labels off, so the font shrinks until they fit.
  QFont fitted = font();
  int pixelSize = QFontInfo(fitted).pixelSize();
  for (; pixelSize > cMinPixelSize; --pixelSize) {
    fitted.setPixelSize(pixelSize);
    if (TextsFit(fitted)) break;
  }
  fitted.setPixelSize(pixelSize);
  setFont(fitted);
}

void Tbrantwell_f1::FocusChanged(QWidget* Old, QWidget* Now) {
  // Leaving the address box for another control of this window is its exit
  // event; a deactivated window or a popup is not.
  if (Old != eURL || Now == nullptr || Now->window() != this) return;
  Handle([this] { buFetchClick(eURL); });
}

void Tbrantwell_f1::Handle(const std::function<void()>& Handler) {
  QString message;
  try {
    Handler();
    return;
  } catch (const std::exception& e) {
    message = QString::fromUtf8(e.what());
  } catch (...) {
    message = QStringLiteral("Unknown exception");
  }
  QMessageBox::critical(this, windowTitle(), message);
}
