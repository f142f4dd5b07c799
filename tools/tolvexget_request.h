// The request side of tolvexget's command line, read as curl reads it: the
// body options joined into one body, the owner's header lines, the config
// file syntax of -K and ~/.curlrc, and .netrc look-ups. Pure functions;
// files come through a reader so tests need no files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvexget {

// A file that could not be read for the request (exit status 26).
struct ReadError {
  std::string message;
};

enum class DataKind { Ascii, Binary, Raw, UrlEncode, Json };

// One -d, --data-binary, --data-raw, --data-urlencode or --json, in the
// order given.
struct DataItem {
  DataKind kind;
  std::string arg;
};

// Reads a whole file ("-": standard input); throws ReadError.
using FileReader = std::function<std::string(const std::string& Path)>;

// The body the items make together: "@file" read (-d strips CR and LF,
// --data-binary keeps every byte), --data-urlencode encoded, items joined
// with "&" except before a --json item.
std::string JoinData(const std::vector<DataItem>& Items, const FileReader& Read);

// One -F (Literal false) or --form-string (Literal true), in the order given.
struct FormItem {
  std::string arg;
  bool literal = false;
};

// A part of the multipart body as curl reads its argument: "name=value",
// "name=@file" (a file part), "name=<file" (the value read from a file),
// a value or file name in double quotes (\" and \\ escaped), then
// ";type=TYPE" and ";filename=NAME"; --form-string takes the value as it is.
struct FormPart {
  enum class Kind { Value, File, ValueFromFile };
  Kind kind = Kind::Value;
  std::string name;
  std::string value;  // the text, or the file's path ("-": standard input)
  std::string type, filename;
  std::vector<std::string> skipped;  // ";..." parameters not understood
};
// Throws UsageError for an argument without "=".
FormPart ParseFormArg(const std::string& Arg, bool Literal);

// Where -T FILE puts the file: a URL whose path ends in "/", or that has no
// path, gets FILE's base name (percent-encoded) appended; "-" changes nothing.
std::string UploadUrl(const std::string& URL, const std::string& File);

// URL with Data added to its query (-G): after "?" or "&", before any fragment.
std::string AppendQuery(const std::string& URL, const std::string& Data);

// One -H argument: "Name: value" sends the line, "Name:" removes a
// generated line of that name, "Name;" sends the name with an empty value.
struct OwnerHeader {
  std::string name, value;
  bool remove = false;
  // The line as it goes to the client, which reads "Name;" as curl does.
  std::string Line() const { return value.empty() ? name + (remove ? ":" : ";") : name + ": " + value; }
};
// Throws UsageError for a line without a name or without ':' or ';'.
OwnerHeader ParseOwnerHeader(const std::string& Arg);

// One option of a config file: its name as written ("-d", "--data", or a
// bare long name given its dashes) and the value, if the line has one.
struct ConfigItem {
  std::string name;
  std::optional<std::string> value;
  int line = 0;
};
// Lines of "--opt value", "opt = value", "opt: value" or "opt"; values may
// be double-quoted with \\ \" \t \n \r \v escapes; lines starting with '#'
// are comments. Throws UsageError for an unclosed quote.
std::vector<ConfigItem> ParseConfig(const std::string& Text);

// The command-line words the items stand for: "--name value", or "--name"
// alone for an option that takes no value (a value there is dropped).
std::vector<std::string> ConfigArgs(const std::vector<ConfigItem>& Items,
                                    const std::function<bool(const std::string& Name)>& TakesValue);

// Args with every -K FILE / --config FILE replaced by the file's options
// (nested up to a few levels) and, unless the first one is -q, the options
// of DefaultConfig ("" for none) in front. Read gives a file's text.
std::vector<std::string> ExpandConfigArgs(const std::vector<std::string>& Args, const std::string& DefaultConfig,
                                          const std::function<bool(const std::string& Name)>& TakesValue,
                                          const FileReader& Read);

// The login and password .netrc gives for Host (the first matching
// "machine", else "default"); nullopt when it names neither. Login, when
// not empty, must match too.
struct NetrcEntry {
  std::string login, password;
};
std::optional<NetrcEntry> NetrcLookup(const std::string& Text, const std::string& Host, const std::string& Login = "");

// The login and password a request to URL goes out with. Given (-u) wins
// outright. Otherwise the URL's own login counts, and .netrc (Netrc, its
// text) gives the password of that login's entry: when the URL has none,
// and with Required (--netrc, --netrc-file) in place of the URL's. A URL
// without a login takes the host's entry whole. A .netrc password never
// goes out under a login its entry does not name.
NetrcEntry ChooseLogin(const std::optional<NetrcEntry>& Given, const std::string& URL, const std::string& Netrc,
                       bool Required);

// The host of an http or https URL, without brackets, port or credentials.
std::string UrlHost(const std::string& URL);

}  // namespace tolvexget
