// Looking up the answer's header lines in THTTPSend's Headers() list.
#include <tolvex/httpsend.h>

#include <string_view>

#include "internal/tolvextext.h"

namespace tolvex {

namespace {

bool SameName(std::string_view A, std::string_view B);

// "HTTP/" in any case opens a status line.
bool IsStatusLine(const std::string& Line) {
  return Line.size() >= 5 && SameName(std::string_view(Line).substr(0, 5), "HTTP/");
}

bool SameName(std::string_view A, std::string_view B) {
  if (A.size() != B.size()) return false;
  for (size_t i = 0; i < A.size(); ++i) {
    const auto a = static_cast<unsigned char>(A[i]);
    const auto b = static_cast<unsigned char>(B[i]);
    if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != (b >= 'A' && b <= 'Z' ? b + 32 : b)) return false;
  }
  return true;
}

}  // namespace

TStringList THTTPSend::ResponseHeaders() const {
  TStringList result;
  // The request's lines (when kept) come first and never start with
  // "HTTP/"; interim answers leave their status lines only, so the last
  // status line of the first run is the final answer's.
  size_t i = 0;
  while (i < FHeaders.size() && !IsStatusLine(FHeaders[i])) ++i;
  while (i < FHeaders.size() && IsStatusLine(FHeaders[i])) ++i;
  if (i == 0 || !IsStatusLine(FHeaders[i - 1])) return result;
  for (; i < FHeaders.size() && !FHeaders[i].empty(); ++i) result.push_back(FHeaders[i]);
  return result;
}

std::string THTTPSend::ResponseHeader(const std::string& Name) const {
  std::string value;
  bool found = false;
  for (const std::string& line : ResponseHeaders()) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (!SameName(text::Trim(std::string_view(line).substr(0, colon), text::TBlank::SpaceTab), Name)) continue;
    const std::string_view v = text::Trim(std::string_view(line).substr(colon + 1), text::TBlank::SpaceTab);
    if (found) value += ", ";
    value += v;
    found = true;
  }
  return value;
}

bool THTTPSend::HasResponseHeader(const std::string& Name) const {
  for (const std::string& line : ResponseHeaders()) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos &&
        SameName(text::Trim(std::string_view(line).substr(0, colon), text::TBlank::SpaceTab), Name))
      return true;
  }
  return false;
}

}  // namespace tolvex
