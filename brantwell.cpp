// brantwell: fetches one web page and shows it.
//
// Start-up order: the network stack's modules first (socket library, then
// OpenSSL), then the Qt application and the main window; the stack is
// finalised after the window and the application are gone.
#include <QApplication>
#include <QMessageBox>
#include <QtGlobal>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include <tolvex/tolvexstartup.h>
#include "brantwell_u1.h"

namespace {

// Like the toolkit's default handling: an exception that escapes an event
// handler is shown and the message loop goes on.
class TBrantwellApplication : public QApplication {
public:
  using QApplication::QApplication;

  bool notify(QObject* Receiver, QEvent* Event) override {
    try {
      return QApplication::notify(Receiver, Event);
    } catch (const std::exception& e) {
      ShowError(QString::fromUtf8(e.what()));
    } catch (...) {
      ShowError(QStringLiteral("Unknown exception"));
    }
    return false;
  }

  static void ShowError(const QString& Message) {
    QMessageBox::critical(activeWindow(), QStringLiteral("brantwell"), Message);
  }
};

bool IsSet(const char* Name) {
  const char* value = std::getenv(Name);
  return value != nullptr && *value != '\0';
}

bool HaveDisplay() { return IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY"); }

constexpr const char* cNoDisplay =
    "brantwell: cannot open a display. Set DISPLAY (X11) or WAYLAND_DISPLAY, "
    "or run it under a virtual display: xvfb-run -a brantwell";

// Qt ends the process with abort() when no platform plugin can start (a
// DISPLAY that names no server, say). Until the application exists, a fatal
// message ends it with the explanation and status 1 instead.
void StartupMessages(QtMsgType Type, const QMessageLogContext&, const QString& Message) {
  if (Type != QtFatalMsg) {
    std::fprintf(stderr, "%s\n", qPrintable(Message));
    return;
  }
  std::fprintf(stderr, "%s\n(Qt: %s)\n", cNoDisplay, qPrintable(Message.section(QLatin1Char('\n'), 0, 0).trimmed()));
  std::fflush(stderr);
  std::_Exit(EXIT_FAILURE);
}

// The stack could not start: there is no window yet, so the message goes to
// stderr and, when a display exists, into a message box of its own.
int StartupFailed(int Argc, char** Argv, const std::exception& E) {
  std::fprintf(stderr, "brantwell: %s\n", E.what());
  if (HaveDisplay()) {
    QApplication app(Argc, Argv);
    QMessageBox::critical(nullptr, QStringLiteral("brantwell"), QString::fromUtf8(E.what()));
  }
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<tolvex::TTolvexStartup> stack;
  try {
    stack.emplace();
  } catch (const std::exception& e) {
    // ETolvexError when the socket library cannot be loaded.
    return StartupFailed(argc, argv, e);
  }

  // A chosen platform plugin (offscreen, vnc, ...) needs no display.
  if (!HaveDisplay() && !IsSet("QT_QPA_PLATFORM")) {
    std::fprintf(stderr, "%s\n", cNoDisplay);
    return EXIT_FAILURE;
  }
  // Qt 6 scales every window by its screen's DPI; the layout is in logical pixels.
  const QtMessageHandler previous = qInstallMessageHandler(StartupMessages);
  TBrantwellApplication app(argc, argv);
  qInstallMessageHandler(previous);
  const QStringList arguments = app.arguments();
  // An optional argument prefills the address box.
  auto window = std::make_unique<Tbrantwell_f1>(arguments.size() > 1 ? arguments.at(1) : QString());
  brantwell_f1 = window.get();
  window->show();
  const int status = app.exec();
  window.reset();
  return status;
}
