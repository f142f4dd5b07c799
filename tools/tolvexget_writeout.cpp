/*
 * Expands a -w format string against one TransferInfo. The sorted Variables table maps each name
 * to a getter that wraps a field in a Value, and its Kind decides how Plain renders it for -w text
 * and how Json renders it for %{json}. FormatWriteOut scans the format once, appending literal
 * text, escapes and values to the last WriteOutPiece. It starts a new piece whenever %{stdout} or
 * %{stderr} switches the stream. Every string taken from the transfer passes through Printable
 * first.
 */
#include "tolvexget_writeout.h"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <functional>

namespace tolvexget {

namespace {

// A value as -w prints it and as JSON carries it.
struct Value {
  // Code is a status number: it prints as three digits in -w text and bare in JSON.
  enum class Kind { Number, Time, Text, Code } kind = Kind::Number;
  int64_t number = 0;
  double time = 0;
  std::optional<std::string> text;
};

Value Number(int64_t N) { return {Value::Kind::Number, N, 0, std::nullopt}; }
Value Code(int64_t N) { return {Value::Kind::Code, N, 0, std::nullopt}; }
Value Time(double T) { return {Value::Kind::Time, 0, T, std::nullopt}; }
Value Text(std::optional<std::string> S) { return {Value::Kind::Text, 0, 0, std::move(S)}; }

struct Variable {
  const char* name;
  std::function<Value(const TransferInfo&)> get;
};

// Sorted by name: the JSON object lists them in this order.
const std::vector<Variable>& Variables() {
  static const std::vector<Variable> cTable = {
      {"content_type", [](const TransferInfo& I) { return Text(I.content_type); }},
      {"errormsg", [](const TransferInfo& I) { return Text(I.errormsg); }},
      {"exitcode", [](const TransferInfo& I) { return Number(I.exitcode); }},
      {"filename_effective", [](const TransferInfo& I) { return Text(I.filename_effective); }},
      {"http_code", [](const TransferInfo& I) { return Code(I.http_code); }},
      {"http_version", [](const TransferInfo& I) { return Text(I.http_version); }},
      {"local_ip", [](const TransferInfo& I) { return Text(I.local_ip); }},
      {"local_port", [](const TransferInfo& I) { return Number(I.local_port); }},
      {"method", [](const TransferInfo& I) { return Text(I.method); }},
      {"num_connects", [](const TransferInfo& I) { return Number(I.num_connects); }},
      {"num_headers", [](const TransferInfo& I) { return Number(I.num_headers); }},
      {"num_redirects", [](const TransferInfo& I) { return Number(I.num_redirects); }},
      {"redirect_url", [](const TransferInfo& I) { return Text(I.redirect_url); }},
      {"remote_ip", [](const TransferInfo& I) { return Text(I.remote_ip); }},
      {"remote_port", [](const TransferInfo& I) { return Number(I.remote_port); }},
      {"response_code", [](const TransferInfo& I) { return Code(I.http_code); }},
      {"scheme", [](const TransferInfo& I) { return Text(I.scheme); }},
      {"size_download", [](const TransferInfo& I) { return Number(I.size_download); }},
      {"size_header", [](const TransferInfo& I) { return Number(I.size_header); }},
      {"size_request", [](const TransferInfo& I) { return Number(I.size_request); }},
      {"size_upload", [](const TransferInfo& I) { return Number(I.size_upload); }},
      {"speed_download",
       [](const TransferInfo& I) {
         // Bytes per second, truncated; a total time of zero gives 0. Example: 1000 bytes in 0.4 s
         // give 2500.
         return Number(I.time_total > 0 ? static_cast<int64_t>(static_cast<double>(I.size_download) / I.time_total)
                                        : 0);
       }},
      {"speed_upload",
       [](const TransferInfo& I) {
         return Number(I.time_total > 0 ? static_cast<int64_t>(static_cast<double>(I.size_upload) / I.time_total) : 0);
       }},
      {"ssl_verify_result", [](const TransferInfo& I) { return Number(I.ssl_verify_result); }},
      {"time_appconnect", [](const TransferInfo& I) { return Time(I.time_appconnect); }},
      {"time_connect", [](const TransferInfo& I) { return Time(I.time_connect); }},
      {"time_namelookup", [](const TransferInfo& I) { return Time(I.time_namelookup); }},
      {"time_pretransfer", [](const TransferInfo& I) { return Time(I.time_pretransfer); }},
      {"time_redirect", [](const TransferInfo& I) { return Time(I.time_redirect); }},
      {"time_starttransfer", [](const TransferInfo& I) { return Time(I.time_starttransfer); }},
      {"time_total", [](const TransferInfo& I) { return Time(I.time_total); }},
      {"url", [](const TransferInfo& I) { return Text(I.url); }},
      {"url_effective", [](const TransferInfo& I) { return Text(I.url_effective); }},
      {"urlnum", [](const TransferInfo& I) { return Number(I.urlnum); }},
  };
  return cTable;
}

// A linear scan with exact, case-sensitive names.
const Variable* Find(const std::string& Name) {
  for (const auto& v : Variables())
    if (Name == v.name) return &v;
  return nullptr;
}

// A server's text must not drive the terminal.
std::string Printable(std::string Text) {
  // Bytes below 0x20 and DEL become '?'; bytes from 0x80 up pass through, so UTF-8 text stays
  // intact.
  for (char& c : Text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  return Text;
}

std::string Plain(const Value& V) {
  char buf[64];
  switch (V.kind) {
    case Value::Kind::Number:
      std::snprintf(buf, sizeof(buf), "%lld", static_cast<long long>(V.number));
      return buf;
    case Value::Kind::Code:
      // Zero-padded to three digits: 0 prints "000" and 7 prints "007".
      std::snprintf(buf, sizeof(buf), "%03lld", static_cast<long long>(V.number));
      return buf;
    case Value::Kind::Time:
      // Six decimals; a negative time prints as 0.
      std::snprintf(buf, sizeof(buf), "%.6f", V.time < 0 ? 0.0 : V.time);
      return buf;
    case Value::Kind::Text:
      return V.text ? Printable(*V.text) : std::string();
  }
  return {};
}

std::string JsonString(const std::string& Text) {
  std::string out = "\"";
  // Printable has already replaced every control byte, so only the quote and the backslash need
  // escaping.
  for (const char c : Printable(Text)) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Json(const Value& V) {
  switch (V.kind) {
    case Value::Kind::Code: {
      // Unpadded here, because a number with a leading zero, such as "000", is not valid JSON.
      return std::to_string(V.number);
    }
    case Value::Kind::Text:
      return V.text ? JsonString(*V.text) : "null";
    default:
      return Plain(V);
  }
}

// The value of the first header line named Name, without case.
std::string HeaderValue(const std::vector<std::string>& Headers, const std::string& Name) {
  for (const auto& line : Headers) {
    const auto colon = line.find(':');
    // The colon must sit exactly at Name's length, so "etag" does not match "etag-x: 1"; the name
    // comparison ignores case.
    if (colon != Name.size() || strncasecmp(line.c_str(), Name.c_str(), colon) != 0) continue;
    const auto first = line.find_first_not_of(" \t", colon + 1);
    if (first == std::string::npos) return {};
    // Spaces and tabs on both sides are trimmed; a value made only of blanks gives "".
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
  }
  return {};
}

}  // namespace

std::string WriteOutJson(const TransferInfo& Info) {
  std::string out = "{";
  for (const auto& v : Variables()) {
    if (out.size() > 1) out += ',';
    out += JsonString(v.name) + ":" + Json(v.get(Info));
  }
  return out + "}";
}

std::vector<WriteOutPiece> FormatWriteOut(const std::string& Format, const TransferInfo& Info,
                                          std::vector<std::string>* Warnings) {
  // Starts with one stdout piece, so output with no switch goes to stdout.
  std::vector<WriteOutPiece> pieces(1);
  const auto put = [&](const std::string& Text) { pieces.back().text += Text; };
  // A switch reuses the current piece while it is still empty, so "%{stderr}%{stdout}x" leaves a
  // single stdout piece.
  const auto to = [&](bool Stderr) {
    if (pieces.back().to_stderr == Stderr) return;
    if (pieces.back().text.empty())
      pieces.back().to_stderr = Stderr;
    else
      pieces.push_back({Stderr, ""});
  };
  const size_t n = Format.size();
  for (size_t i = 0; i < n;) {
    const char c = Format[i];
    if (c == '%' && i + 1 < n) {
      const char next = Format[i + 1];
      if (next == '%') {
        put("%");
        i += 2;
      } else if (next == '{') {
        const auto end = Format.find('}', i + 2);
        // An unclosed "%{" is kept as text, and scanning resumes right after it.
        if (end == std::string::npos) {
          put("%{");
          i += 2;
          continue;
        }
        const std::string name = Format.substr(i + 2, end - i - 2);
        i = end + 1;
        if (name == "stdout") {
          to(false);
        } else if (name == "stderr") {
          to(true);
        } else if (name == "json") {
          put(WriteOutJson(Info));
        } else if (const Variable* v = Find(name)) {
          put(Plain(v->get(Info)));
        } else if (Warnings) {
          Warnings->push_back("unknown --write-out variable: '" + Printable(name) + "'");
        }
      } else if (Format.compare(i + 1, 7, "header{") == 0) {
        const auto end = Format.find('}', i + 8);
        if (end == std::string::npos) {
          put("%header{");
          i += 8;
          continue;
        }
        put(Printable(HeaderValue(Info.headers, Format.substr(i + 8, end - i - 8))));
        i = end + 1;
      } else {
        // Any other '%' pair is copied as it stands; a lone '%' at the very end falls through to
        // the plain copy below.
        put(std::string(1, c) + next);
        i += 2;
      }
    } else if (c == '\\' && i + 1 < n) {
      const char next = Format[i + 1];
      // Only \n, \t and \r are escapes; any other backslash pair is kept as both characters.
      if (next == 'n')
        put("\n");
      else if (next == 't')
        put("\t");
      else if (next == 'r')
        put("\r");
      else
        put(std::string(1, c) + next);
      i += 2;
    } else {
      put(std::string(1, c));
      ++i;
    }
  }
  // Drops the empty piece that a final stream switch leaves behind, but never the only piece, so
  // at least one is always returned.
  if (pieces.size() > 1 && pieces.back().text.empty()) pieces.pop_back();
  return pieces;
}

}  // namespace tolvexget
