// Start-up and finalisation of the blcksock module: binding and starting the
// socket library. Kept apart from the socket object so a program's start-up
// guard does not pull the whole socket class into every binary.
#include <tolvex/blcksock.h>

namespace tolvex {

namespace {

// Filled by the start-up call; nothing reads it afterwards.
TWSAData WsaDataOnce{};

}  // namespace

void BlckSockStartup() {
  if (!InitSocketInterface(DLLStackName)) {
    const std::string msg = "Error loading Socket interface (ws2_32.dll)!";
    throw ETolvexError(msg, 0, msg);
  }
  // Not examined: a refusal surfaces as the sockets' own errors later.
  WSAStartup(WinsockLevel, WsaDataOnce);
}

void BlckSockShutdown() {
  WSACleanup();
  DestroySocketInterface();
}

}  // namespace tolvex
