#include "brantwell_u1.h"

#include "ui_brantwell_u1.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QResizeEvent>
#include <QScreen>
#include <QStyle>

#include <algorithm>
#include <exception>

#include "httpsend.h"
#include "tolvexclasses.h"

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

// The memo's lines as one text: the toolkit memo shows a line list, Qt a
// plain text with LF between the lines.
QString LinesToText(const tolvex::TStringList& Lines) {
  size_t Size = 0;
  for (const std::string& Line : Lines) Size += Line.size() + 1;
  std::string Text;
  Text.reserve(Size);
  for (size_t I = 0; I < Lines.size(); ++I) {
    if (I > 0) Text += '\n';
    Text += Lines[I];
  }
  // Invalid UTF-8 becomes U+FFFD; nothing is dropped or cut at a NUL.
  return QString::fromUtf8(Text.data(), static_cast<qsizetype>(Text.size()));
}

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
  FFocusConnection = connect(qApp, &QApplication::focusChanged, this,
                             [this](QWidget* Old, QWidget* Now) { FocusChanged(Old, Now); });

  Handle([this] { FormCreate(this); });
}

Tbrantwell_f1::~Tbrantwell_f1() {
  // The controls die after this body; their focus changes must not reach a
  // half-destroyed window.
  disconnect(FFocusConnection);
  if (brantwell_f1 == this) brantwell_f1 = nullptr;
}

void Tbrantwell_f1::FormCreate(QObject*) { laErrorReport->setText(QStringLiteral("----")); }

void Tbrantwell_f1::buQuitChange(QObject*) { close(); }

void Tbrantwell_f1::buFetchClick(QObject*) { DoFetchPageWErrCodes(); }

void Tbrantwell_f1::DoFetchPageWErrCodes() {
  const bool Fetched = FetchFillReturnErrorCode();
  sTmp = "Fetch failed";
  if (Fetched) sTmp = "Success";
  laErrorReport->setText(QString::fromStdString(sTmp));
}

bool Tbrantwell_f1::FetchFillReturnErrorCode() {
  const QByteArray Address = eURL->text().toUtf8();
  tolvex::TStringList Lines;
  const bool Fetched =
      tolvex::HttpGetText(std::string(Address.constData(), static_cast<size_t>(Address.size())), Lines);
  if (Fetched) meDisplayPage->setPlainText(LinesToText(Lines));
  return Fetched;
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
