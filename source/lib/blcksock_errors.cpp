// The fixed English texts of the socket error codes.

#include <tolvex/blcksock.h>

namespace tolvex {

namespace {

// Pairs one socket error code with its fixed English text; GetErrorDesc searches an array of these
// entries by code.
struct TErrorText {
  // Matched by plain equality against the code passed to GetErrorDesc; code 0 has its own entry,
  // so it never reaches the fallback text.
  int32_t Code;
  // Points to a string literal with static storage, so entries stay valid for the whole program;
  // GetErrorDesc returns a std::string copy of it.
  const char* Text;
};

// The texts are part of the interface (status hook, exception message):
// keep their capitals and punctuation.
constexpr TErrorText cErrorTexts[] = {
    {0, ""},
    {WSAEINTR, "Interrupted system call"},
    {WSAEBADF, "Bad file number"},
    {WSAEACCES, "Permission denied"},
    {WSAEFAULT, "Bad address"},
    {WSAEINVAL, "Invalid argument"},
    {WSAEMFILE, "Too many open files"},
    {WSAEWOULDBLOCK, "Operation would block"},
    {WSAEINPROGRESS, "Operation now in progress"},
    {WSAEALREADY, "Operation already in progress"},
    {WSAENOTSOCK, "Socket operation on nonsocket"},
    {WSAEDESTADDRREQ, "Destination address required"},
    {WSAEMSGSIZE, "Message too long"},
    {WSAEPROTOTYPE, "Protocol wrong type for Socket"},
    {WSAENOPROTOOPT, "Protocol not available"},
    {WSAEPROTONOSUPPORT, "Protocol not supported"},
    {WSAESOCKTNOSUPPORT, "Socket not supported"},
    {WSAEOPNOTSUPP, "Operation not supported on Socket"},
    {WSAEPFNOSUPPORT, "Protocol family not supported"},
    {WSAEAFNOSUPPORT, "Address family not supported"},
    {WSAEADDRINUSE, "Address already in use"},
    {WSAEADDRNOTAVAIL, "Can't assign requested address"},
    {WSAENETDOWN, "Network is down"},
    {WSAENETUNREACH, "Network is unreachable"},
    {WSAENETRESET, "Network dropped connection on reset"},
    {WSAECONNABORTED, "Software caused connection abort"},
    {WSAECONNRESET, "Connection reset by peer"},
    {WSAENOBUFS, "No Buffer space available"},
    {WSAEISCONN, "Socket is already connected"},
    {WSAENOTCONN, "Socket is not connected"},
    {WSAESHUTDOWN, "Can't send after Socket shutdown"},
    {WSAETOOMANYREFS, "Too many references:can't splice"},
    {WSAETIMEDOUT, "Connection timed out"},
    {WSAECONNREFUSED, "Connection refused"},
    {WSAELOOP, "Too many levels of symbolic links"},
    {WSAENAMETOOLONG, "File name is too long"},
    {WSAEHOSTDOWN, "Host is down"},
    {WSAEHOSTUNREACH, "No route to host"},
    {WSAENOTEMPTY, "Directory is not empty"},
    {WSAEPROCLIM, "Too many processes"},
    {WSAEUSERS, "Too many users"},
    {WSAEDQUOT, "Disk quota exceeded"},
    {WSAESTALE, "Stale NFS file handle"},
    {WSAEREMOTE, "Too many levels of remote in path"},
    {WSASYSNOTREADY, "Network subsystem is unusable"},
    {WSAVERNOTSUPPORTED, "Winsock DLL cannot support this application"},
    {WSANOTINITIALISED, "Winsock not initialized"},
    {WSAEDISCON, "Disconnect"},
    {WSAHOST_NOT_FOUND, "Host not found"},
    {WSATRY_AGAIN, "Non authoritative - host not found"},
    {WSANO_RECOVERY, "Non recoverable error"},
    {WSANO_DATA, "Valid name, no data record of requested type"},
};

}  // namespace

// Maps a code to its text with a linear scan of cErrorTexts, returning the text of the first entry
// whose code matches. Any code not in the table gets a generated text instead, so the result is
// never a lookup failure.
std::string TBlockSocket::GetErrorDesc(int32_t ErrorCode) {
  // The first match wins, so if two entries ever carried the same code, the later entry's text
  // would never be returned.
  for (const TErrorText& e : cErrorTexts)
    if (e.Code == ErrorCode) return e.Text;
  // The fallback text carries the decimal code. For example, 12345 gives "Other Winsock error
  // (12345)" and -1 gives "Other Winsock error (-1)".
  return "Other Winsock error (" + std::to_string(ErrorCode) + ")";
}

}  // namespace tolvex
