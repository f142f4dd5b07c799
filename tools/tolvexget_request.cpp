/*
 * Turns command-line text into request pieces: -F form parts, a -d body, a -G query, header
 * set/remove forms and a -T upload URL. Config files named by -K, and a default one, are spliced
 * into a flat argument list before options are parsed: ParseConfig reads lines, ConfigArgs keeps
 * only the values options take, and Expand recurses under depth and file-count limits. .netrc text
 * is tokenized and searched to fill in a login and password beside those in the URL. File contents
 * come only through the caller's FileReader, and bad input throws UsageError.
 */
#include "tolvexget_request.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <tolvex/tolvexcode.h>
#include <tolvex/tolvexutil.h>
#include "tolvexget_options.h"

namespace tolvexget {

namespace {

// The six characters isspace accepts in the C locale, without depending on the current locale.
bool IsBlank(char C) { return C == ' ' || C == '\t' || C == '\r' || C == '\n' || C == '\v' || C == '\f'; }

std::string Lower(std::string Text) {
  for (char& c : Text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return Text;
}

std::string StripLineBreaks(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (const char c : Text)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// Whichever of '=' or '@' comes first decides the form, so "x@y=z" reads the file "y=z"; a leading
// "=" leaves no name, and only the content is encoded, never the name.
std::string UrlEncodeItem(const std::string& Arg, const FileReader& Read) {
  const auto at = Arg.find_first_of("=@");
  if (at == std::string::npos) return tolvex::EncodeFormComponent(Arg);
  const std::string name = Arg.substr(0, at);
  const std::string content = Arg[at] == '@' ? Read(Arg.substr(at + 1)) : Arg.substr(at + 1);
  return (name.empty() ? "" : name + "=") + tolvex::EncodeFormComponent(content);
}

// A value up to the next ';', or one in double quotes with \" and \\ escaped.
std::string FormWord(const std::string& Text, size_t& At) {
  std::string out;
  if (At < Text.size() && Text[At] == '"') {
    for (++At; At < Text.size() && Text[At] != '"'; ++At) {
      if (Text[At] == '\\' && At + 1 < Text.size() && (Text[At + 1] == '"' || Text[At + 1] == '\\')) ++At;
      out += Text[At];
    }
    // With no closing quote the value runs to the end of the text.
    if (At < Text.size()) ++At;
    // Anything between the closing quote and the next ';' is dropped, as curl does.
    while (At < Text.size() && Text[At] != ';') ++At;
    return out;
  }
  // At is left on the ';' (or the end), which the caller's loop steps over.
  const size_t end = std::min(Text.find(';', At), Text.size());
  out = Text.substr(At, end - At);
  At = end;
  return out;
}

bool IsUnreserved(unsigned char C) { return std::isalnum(C) != 0 || C == '-' || C == '.' || C == '_' || C == '~'; }

}  // namespace

// Splits at the first '='; a literal part (--form-string) keeps the rest as it is. Otherwise "@"
// marks a file to upload and "<" a value read from a file, then ";type=" and ";filename=" are
// matched in any case and other attributes land in skipped. Example: "f=@a.txt;type=text/plain"
// gives name "f", kind File, value "a.txt", type "text/plain".
FormPart ParseFormArg(const std::string& Arg, bool Literal) {
  const size_t eq = Arg.find('=');
  if (eq == std::string::npos) throw UsageError{"-F: \"" + Arg + "\" is not NAME=CONTENT"};
  FormPart part;
  part.name = Arg.substr(0, eq);
  if (Literal) {
    part.value = Arg.substr(eq + 1);
    return part;
  }
  size_t at = eq + 1;
  if (at < Arg.size() && (Arg[at] == '@' || Arg[at] == '<')) {
    part.kind = Arg[at] == '@' ? FormPart::Kind::File : FormPart::Kind::ValueFromFile;
    ++at;
  }
  part.value = FormWord(Arg, at);
  while (at < Arg.size()) {
    ++at;  // the ';'
    while (at < Arg.size() && IsBlank(Arg[at])) ++at;
    // substr clamps at the end, so a short tail simply fails to match.
    const auto starts = [&](const char* Key) { return Lower(Arg.substr(at, std::strlen(Key))) == Key; };
    if (starts("type=")) {
      at += 5;
      part.type = FormWord(Arg, at);
    } else if (starts("filename=")) {
      at += 9;
      part.filename = FormWord(Arg, at);
    } else {
      part.skipped.push_back(FormWord(Arg, at));
    }
  }
  return part;
}

std::string UploadUrl(const std::string& URL, const std::string& File) {
  if (File == "-") return URL;
  const size_t scheme = URL.find("://");
  const size_t hostAt = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t pathAt = URL.find_first_of("/?#", hostAt);
  const size_t pathEnd = pathAt == std::string::npos ? URL.size() : URL.find_first_of("?#", pathAt);
  const size_t end = pathEnd == std::string::npos ? URL.size() : pathEnd;
  // A first delimiter of '?' or '#' also means there is no path, and "/" is inserted before it.
  const bool noPath = pathAt == std::string::npos || URL[pathAt] != '/';
  if (!noPath && URL[end - 1] != '/') return URL;
  const size_t slash = File.find_last_of('/');
  const std::string base = slash == std::string::npos ? File : File.substr(slash + 1);
  std::string encoded;
  static constexpr char cHex[] = "0123456789ABCDEF";
  for (const char ch : base) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      encoded += ch;
    } else {
      encoded += '%';
      encoded += cHex[c >> 4];
      encoded += cHex[c & 15];
    }
  }
  const size_t insertAt = noPath ? (pathAt == std::string::npos ? URL.size() : pathAt) : end;
  return URL.substr(0, insertAt) + (noPath ? "/" : "") + encoded + URL.substr(insertAt);
}

// Ascii items read from a file lose their CR and LF, Binary and Json keep every byte, and Raw
// never reads a file even after '@'. Example: -d a=1 -d @f with f holding "x\ny" gives "a=1&xy".
std::string JoinData(const std::vector<DataItem>& Items, const FileReader& Read) {
  std::string body;
  bool first = true;
  for (const auto& item : Items) {
    std::string part;
    const bool fromFile = !item.arg.empty() && item.arg[0] == '@';
    switch (item.kind) {
      case DataKind::Ascii:
        part = fromFile ? StripLineBreaks(Read(item.arg.substr(1))) : item.arg;
        break;
      case DataKind::Binary:
      case DataKind::Json:
        part = fromFile ? Read(item.arg.substr(1)) : item.arg;
        break;
      case DataKind::Raw:
        part = item.arg;
        break;
      case DataKind::UrlEncode:
        part = UrlEncodeItem(item.arg, Read);
        break;
    }
    // A Json item is appended to what precedes it with no '&' between.
    if (!first && item.kind != DataKind::Json) body += '&';
    body += part;
    first = false;
  }
  return body;
}

std::string AppendQuery(const std::string& URL, const std::string& Data) {
  const auto hash = URL.find('#');
  std::string base = URL.substr(0, hash);
  // A URL without a path gets one, or the query would join the host.
  const auto scheme = base.find("://");
  const auto authority = scheme == std::string::npos ? 0 : scheme + 3;
  if (base.find_first_of("/?", authority) == std::string::npos) base += '/';
  base += base.find('?') == std::string::npos ? '?' : '&';
  return base + Data;
}

// "Name: value" sets a header, "Name:" with nothing after the blanks sets remove, and "Name;"
// takes just the name. Trailing blanks in a value are kept; a name holding a space or tab is
// refused.
OwnerHeader ParseOwnerHeader(const std::string& Arg) {
  OwnerHeader h;
  const auto colon = Arg.find(':');
  if (colon == std::string::npos) {
    // "Name;" is the only form without a colon.
    if (Arg.size() < 2 || Arg.back() != ';' || Arg.find(';') != Arg.size() - 1)
      throw UsageError{"--header: expected \"Name: value\", \"Name:\" or \"Name;\", got '" + Arg + "'"};
    h.name = Arg.substr(0, Arg.size() - 1);
  } else {
    h.name = Arg.substr(0, colon);
    size_t v = colon + 1;
    while (v < Arg.size() && (Arg[v] == ' ' || Arg[v] == '\t')) ++v;
    h.value = Arg.substr(v);
    h.remove = h.value.empty();
  }
  if (h.name.empty() || h.name.find_first_of(" \t") != std::string::npos)
    throw UsageError{"--header: no header name in '" + Arg + "'"};
  return h;
}

std::vector<ConfigItem> ParseConfig(const std::string& Text) {
  std::vector<ConfigItem> items;
  size_t pos = 0;
  // Every line is counted, skipped ones too, so errors name the file's own line.
  for (int number = 1; pos < Text.size(); ++number) {
    auto eol = Text.find('\n', pos);
    if (eol == std::string::npos) eol = Text.size();
    const std::string line = Text.substr(pos, eol - pos);
    pos = eol + 1;
    size_t i = 0;
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size() || line[i] == '#') continue;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '=' && line[i] != ':') ++i;
    ConfigItem item;
    item.line = number;
    item.name = line.substr(start, i - start);
    // "-" and "--" would reach the parser as a URL and as the end of options.
    if (item.name.empty() || item.name == "-" || item.name == "--")
      throw UsageError{"config line " + std::to_string(number) + ": no option name"};
    // Names already starting with '-' stay as written, so "-o" stays short.
    if (item.name[0] != '-') item.name = "--" + item.name;
    while (i < line.size() && (IsBlank(line[i]) || line[i] == '=' || line[i] == ':')) ++i;
    if (i < line.size() && line[i] == '"') {
      std::string value;
      bool closed = false;
      for (++i; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"') {
          closed = true;
          break;
        }
        // \t, \n, \r and \v are translated; any other escaped character stands for itself, such as
        // \" or \\.
        if (c == '\\' && i + 1 < line.size()) {
          c = line[++i];
          switch (c) {
            case 't':
              c = '\t';
              break;
            case 'n':
              c = '\n';
              break;
            case 'r':
              c = '\r';
              break;
            case 'v':
              c = '\v';
              break;
            default:
              break;
          }
        }
        value += c;
      }
      if (!closed)
        throw UsageError{"config line " + std::to_string(number) + ": unclosed quote in the value of " + item.name};
      item.value = value;
    } else if (i < line.size()) {
      size_t end = i;
      while (end < line.size() && !IsBlank(line[end])) ++end;
      item.value = line.substr(i, end - i);
    }
    items.push_back(std::move(item));
  }
  return items;
}

// A value written after an option that takes none is dropped: "silent yes" gives only "--silent".
// -K and --config keep theirs whatever TakesValue says, so Expand can follow them.
std::vector<std::string> ConfigArgs(const std::vector<ConfigItem>& Items,
                                    const std::function<bool(const std::string& Name)>& TakesValue) {
  std::vector<std::string> args;
  for (const auto& item : Items) {
    args.push_back(item.name);
    // A config file naming another is read here, whatever the caller knows of -K.
    const bool config = item.name == "--config" || item.name == "-K";
    if (item.value && (config || TakesValue(item.name))) args.push_back(*item.value);
  }
  return args;
}

namespace {

constexpr int cMaxConfigDepth = 8;
// A file that names itself several times would otherwise grow as a power.
constexpr int cMaxConfigFiles = 64;

// -K FILE, -KFILE and --config=FILE are replaced in place by the arguments the file expands to,
// recursively. Files is shared across the whole expansion, so the cap counts every file read.
void Expand(const std::vector<std::string>& Args, int Depth, int& Files, std::vector<std::string>& Out,
            const std::function<bool(const std::string& Name)>& TakesValue, const FileReader& Read) {
  for (size_t i = 0; i < Args.size(); ++i) {
    const std::string& a = Args[i];
    std::string file;
    bool config = false;
    if ((a == "-K" || a == "--config") && i + 1 < Args.size()) {
      file = Args[++i];
      config = true;
    } else if (a.rfind("--config=", 0) == 0) {
      file = a.substr(9);
      config = true;
    } else if (a.size() > 2 && a.rfind("-K", 0) == 0) {
      file = a.substr(2);
      config = true;
    }
    if (!config) {
      Out.push_back(a);
      // A value is never an option, even when it looks like -K.
      if (a.size() >= 2 && a[0] == '-' && a.find('=') == std::string::npos && (a[1] == '-' || a.size() == 2) &&
          TakesValue(a) && i + 1 < Args.size())
        Out.push_back(Args[++i]);
      continue;
    }
    if (Depth >= cMaxConfigDepth) throw UsageError{"--config: '" + file + "' nests config files too deeply"};
    if (++Files > cMaxConfigFiles)
      throw UsageError{"--config: more than " + std::to_string(cMaxConfigFiles) + " config files read"};
    Expand(ConfigArgs(ParseConfig(Read(file)), TakesValue), Depth + 1, Files, Out, TakesValue, Read);
  }
}

}  // namespace

// The default file's arguments come ahead of the command line's, and it is skipped only when -q or
// --disable is the very first argument. It starts at depth 1 and does not count toward
// cMaxConfigFiles.
std::vector<std::string> ExpandConfigArgs(const std::vector<std::string>& Args, const std::string& DefaultConfig,
                                          const std::function<bool(const std::string& Name)>& TakesValue,
                                          const FileReader& Read) {
  std::vector<std::string> out;
  int files = 0;
  const bool skipDefault = !Args.empty() && (Args[0] == "-q" || Args[0] == "--disable");
  if (!skipDefault && !DefaultConfig.empty())
    Expand(ConfigArgs(ParseConfig(Read(DefaultConfig)), TakesValue), 1, files, out, TakesValue, Read);
  Expand(Args, 0, files, out, TakesValue, Read);
  return out;
}

namespace {

// The tokens of a .netrc: blank-separated words, or double-quoted with
// backslash escapes; "macdef" bodies (up to an empty line) skipped.
std::vector<std::string> NetrcTokens(const std::string& Text) {
  std::vector<std::string> tokens;
  size_t i = 0;
  while (i < Text.size()) {
    if (IsBlank(Text[i])) {
      ++i;
      continue;
    }
    if (Text[i] == '#') {
      while (i < Text.size() && Text[i] != '\n') ++i;
      continue;
    }
    std::string token;
    if (Text[i] == '"') {
      for (++i; i < Text.size() && Text[i] != '"'; ++i) {
        if (Text[i] == '\\' && i + 1 < Text.size()) ++i;
        token += Text[i];
      }
      // Steps over the closing quote; an unclosed quote takes the rest of the text.
      ++i;
    } else {
      while (i < Text.size() && !IsBlank(Text[i])) token += Text[i++];
    }
    if (token == "macdef") {
      // Only a truly empty line ends the body; a line of blanks does not.
      const auto end = Text.find("\n\n", i);
      i = end == std::string::npos ? Text.size() : end + 2;
      continue;
    }
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

// Returns the first entry in file order that matches, whether a "machine" with the host's name in
// any case or "default", and whose login equals Login when one is given. Keywords pair with the
// token after them, so unknown ones such as "account" are skipped along with their value.
std::optional<NetrcEntry> NetrcLookup(const std::string& Text, const std::string& Host, const std::string& Login) {
  const auto tokens = NetrcTokens(Text);
  const std::string host = Lower(Host);
  for (size_t i = 0; i < tokens.size(); ++i) {
    bool match = false;
    if (tokens[i] == "machine" && i + 1 < tokens.size()) {
      match = Lower(tokens[++i]) == host;
    } else if (tokens[i] == "default") {
      match = true;
    } else {
      continue;
    }
    NetrcEntry entry;
    size_t j = i + 1;
    for (; j + 1 < tokens.size() && tokens[j] != "machine" && tokens[j] != "default"; j += 2) {
      if (tokens[j] == "login") entry.login = tokens[j + 1];
      if (tokens[j] == "password") entry.password = tokens[j + 1];
    }
    // The loop's ++i then lands on the next "machine" or "default".
    i = j - 1;
    if (match && (Login.empty() || entry.login == Login)) return entry;
  }
  return std::nullopt;
}

NetrcEntry ChooseLogin(const std::optional<NetrcEntry>& Given, const std::string& URL, const std::string& Netrc,
                       bool Required) {
  if (Given) return *Given;
  std::string prot, user, pass, host, port, path, para;
  tolvex::ParseURL(URL, prot, user, pass, host, port, path, para);
  NetrcEntry login{tolvex::DecodeURL(user), tolvex::DecodeURL(pass)};
  if (Netrc.empty()) return login;
  if (login.login.empty()) {
    if (const auto entry = NetrcLookup(Netrc, UrlHost(URL))) return *entry;
    return login;
  }
  if (login.password.empty() || Required) {
    if (const auto entry = NetrcLookup(Netrc, UrlHost(URL), login.login)) login.password = entry->password;
  }
  return login;
}

std::string UrlHost(const std::string& URL) {
  auto start = URL.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  auto end = URL.find_first_of("/?#", start);
  std::string authority = URL.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const auto at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  if (!authority.empty() && authority[0] == '[') return authority.substr(1, authority.find(']') - 1);
  return authority.substr(0, authority.find(':'));
}

}  // namespace tolvexget
