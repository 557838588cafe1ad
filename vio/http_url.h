// TKqHttpParser: the lenient splitter of the HTTP client. It cuts an address
// into scheme, credentials, host, port, path, document, parameters, query and
// fragment, splits header lines and separated header values, edits the token
// list of a "Connection" header, reads the parameter list of an
// authentication challenge and URL-encodes form data (UTF-8).
// Invariants: nothing here raises for malformed input; a bracketed IPv6 host
// keeps its colons ("[::1]:80" gives host "::1", port ":80").
#pragma once

#include "base/secret_string.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tavrin {

struct TKqUrlParts {
  std::string Scheme;    // with its ":", e.g. "http:"
  std::string User;
  TSecretString Password;
  std::string Host;      // without brackets for an IPv6 literal
  std::string Port;      // with its leading ":"
  std::string Path;      // directory part, with the trailing "/"
  std::string Document;
  std::string Params;    // with the leading ";"
  std::string Query;     // with the leading "?"
  std::string Fragment;  // with the leading "#"
};

using TKqKeyValueList = std::vector<std::pair<std::string, std::string>>;

class TKqHttpParser {
 public:
  static TKqUrlParts ParseURL(const std::string& Address);
  static void ParseHeaderLine(const std::string& Line, std::string& Name, std::string& Value);
  static std::vector<std::string> ParseTokens(const std::string& Text, char Separator);
  static bool ContainsToken(const std::string& Token, const std::string& List);
  static std::string SetToken(const std::string& List, const std::string& Token, const std::string& Replacement);
  static TKqKeyValueList ParseParams(const std::string& Text);
  // Text is UTF-8; every byte that is not unreserved is written as %XX.
  static std::string UrlEncode(const std::string& Text);
  static std::string GetToken(const std::string& Text, char Separator, int32_t Index);
  static int32_t TokenCount(const std::string& Text, char Separator);
};

// The Base64 of "user:password" that a Basic (proxy) authorization carries;
// the joined text is wiped before it returns.
std::string BasicCredentials(std::string_view User, std::string_view Password);

}  // namespace tavrin
