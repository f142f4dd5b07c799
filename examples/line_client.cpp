// line_client HOST PORT: sends each line of stdin to a line-based TCP
// server and prints the one-line answer to each. Exit status 1 on a
// socket error.
#include <tolvex/blcksock.h>
#include <tolvex/tolvexstartup.h>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  tolvex::TTolvexStartup startup;
  tolvex::TTCPBlockSocket sock;
  sock.Connect(argv[1], argv[2]);
  for (std::string line; sock.LastError() == 0 && std::getline(std::cin, line);) {
    sock.SendString(line + "\r\n");
    const std::string answer = sock.RecvString(5000);  // one line without its CR LF, 5 s at most
    if (sock.LastError() == 0) std::cout << answer << '\n';
  }
  if (sock.LastError() != 0) std::cerr << "error: " << sock.LastErrorDesc() << '\n';
  return sock.LastError() == 0 ? 0 : 1;
}
