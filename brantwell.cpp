// brantwell: fetches one web page and shows it.
//
// Start-up order: the network stack's modules first (socket library, then
// OpenSSL), then the Qt application and the main window; the stack is
// finalised after the window and the application are gone.
#include <QApplication>
#include <QMessageBox>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>

#include "brantwell_u1.h"
#include "tolvexstartup.h"

namespace {

// Like the toolkit's default handling: an exception that escapes an event
// handler is shown and the message loop goes on.
class TBrantwellApplication : public QApplication {
public:
  using QApplication::QApplication;

  bool notify(QObject* Receiver, QEvent* Event) override {
    try {
      return QApplication::notify(Receiver, Event);
    } catch (const std::exception& E) {
      ShowError(QString::fromUtf8(E.what()));
    } catch (...) {
      ShowError(QStringLiteral("Unknown exception"));
    }
    return false;
  }

  static void ShowError(const QString& Message) {
    QMessageBox::critical(activeWindow(), QStringLiteral("brantwell"), Message);
  }
};

bool HaveDisplay() {
  for (const char* Name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* Value = std::getenv(Name);
    if (Value != nullptr && *Value != '\0') return true;
  }
  return false;
}

// The stack could not start: there is no window yet, so the message goes to
// stderr and, when a display exists, into a message box of its own.
int StartupFailed(int Argc, char** Argv, const std::exception& E) {
  std::fprintf(stderr, "brantwell: %s\n", E.what());
  if (HaveDisplay()) {
    QApplication App(Argc, Argv);
    QMessageBox::critical(nullptr, QStringLiteral("brantwell"), QString::fromUtf8(E.what()));
  }
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<tolvex::TTolvexStartup> Stack;
  try {
    Stack.emplace();
  } catch (const std::exception& E) {
    // ETolvexError when the socket library cannot be loaded.
    return StartupFailed(argc, argv, E);
  }

  // Qt 6 scales every window by its screen's DPI; the layout is in logical pixels.
  TBrantwellApplication App(argc, argv);
  const QStringList Arguments = App.arguments();
  // An optional argument prefills the address box.
  auto Window = std::make_unique<Tbrantwell_f1>(Arguments.size() > 1 ? Arguments.at(1) : QString());
  brantwell_f1 = Window.get();
  Window->show();
  const int Status = App.exec();
  Window.reset();
  return Status;
}
