// TKqHttpParser (see http_url.h). Positions are 0-based here.
#include "vio/http_url.h"
#include "base/ascii.h"
#include "base/base64.h"

#include <cctype>

namespace tavrin {

namespace {

// These are the characters a URI scheme may hold. ParseURL scans with this test, so the first
// other character, normally the ':', ends the scheme candidate.
bool IsSchemeChar(char c) noexcept {
  return c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

bool IsBlank(char c) noexcept { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// Trims every byte up to and including the space, so control characters go too. The unsigned cast
// matters: where char is signed, UTF-8 bytes from 0x80 up would compare as negative and be cut off
// as blanks.
std::string TrimText(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

// Takes at most one quote from each end, independently. The second emptiness test is needed
// because a lone quote leaves an empty string, on which back() is undefined.
std::string StripQuotes(std::string s) {
  if (!s.empty() && s.front() == '"') s.erase(0, 1);
  if (!s.empty() && s.back() == '"') s.pop_back();
  return s;
}

}  // namespace

TKqUrlParts TKqHttpParser::ParseURL(const std::string& Address) {
  TKqUrlParts r;
  std::string s = Address;
  if (s.size() >= 3) {
    size_t i = 0;
    while (i < s.size() - 2 && IsSchemeChar(s[i])) ++i;
    // The '/' after the colon tells a scheme from a port: "localhost:8080/x" has '8' there, so it
    // keeps its text as host and port. Stopping the scan two short of the end keeps s[i + 1] in
    // range.
    if (i > 0 && s[i] == ':' && s[i + 1] == '/') {
      r.Scheme = s.substr(0, i + 1);
      s.erase(0, i + 1);
    }
  }
  // The fragment goes before the query, so a '?' behind the '#' stays part of the fragment.
  size_t p = s.find('#');
  if (p != std::string::npos) {
    r.Fragment = s.substr(p);
    s.erase(p);
  }
  p = s.find('?');
  if (p != std::string::npos) {
    r.Query = s.substr(p);
    s.erase(p);
  }
  std::string authority;
  if (s.compare(0, 2, "//") == 0) {
    p = s.find('/', 2);
    if (p == std::string::npos) p = s.size();
    authority = s.substr(2, p - 2);
    s.erase(0, p);
  } else {
    // Without "//" the text before the first '/' is taken as the authority, so "host/a" works as
    // an address. A leading '/' gives p == 0 and leaves the host empty.
    p = s.find('/');
    if (p == std::string::npos) {
      authority = s;
      s.clear();
    } else if (p >= 1) {
      authority = s.substr(0, p);
      s.erase(0, p);
    }
  }
  p = s.find(';');
  if (p != std::string::npos) {
    r.Params = s.substr(p);
    s.erase(p);
  }
  // A dot is what marks a document: "/a/b.html" splits into "/a/" and "b.html", while "/a/b" stays
  // whole in Path.
  if (s.find('.') != std::string::npos) {
    p = s.rfind('/');
    if (p != std::string::npos) {
      r.Document = s.substr(p + 1);
      s.erase(p + 1);
    }
  }
  r.Path = s.empty() ? "/" : s;
  if (!authority.empty()) {
    // Credentials come off before the port is looked for, since the ':' between user and password
    // would otherwise be taken for the port's.
    p = authority.find('@');
    if (p != std::string::npos) {
      std::string info = authority.substr(0, p);
      authority.erase(0, p + 1);
      size_t c = info.find(':');
      if (c != std::string::npos) {
        r.Password = info.substr(c + 1);
        info.erase(c);
      }
      r.User = info;
    }
    // A bracketed IPv6 literal is the host as a whole; the port follows "]:".
    if (!authority.empty() && authority[0] == '[' && authority.find(']') != std::string::npos) {
      size_t close = authority.find(']');
      r.Host = authority.substr(1, close - 1);
      std::string rest = authority.substr(close + 1);
      if (!rest.empty() && rest[0] == ':') r.Port = rest;
    } else {
      p = authority.find(':');
      if (p != std::string::npos) {
        r.Port = authority.substr(p);
        authority.erase(p);
      }
      r.Host = authority;
    }
  }
  return r;
}

void TKqHttpParser::ParseHeaderLine(const std::string& Line, std::string& Name, std::string& Value) {
  size_t p = Line.find(':');
  if (p == std::string::npos) {
    Name = Line;
    Value.clear();
    return;
  }
  Name = Line.substr(0, p);
  Value = TrimText(Line.substr(p + 1));
}

// Tokens are trimmed and empty ones between separators are kept, but a trailing separator adds
// none: "a,,b" gives three tokens, "a," gives one and empty text gives none.
std::vector<std::string> TKqHttpParser::ParseTokens(const std::string& Text, char Separator) {
  std::vector<std::string> r;
  size_t start = 0;
  while (start < Text.size()) {
    size_t p = Text.find(Separator, start);
    if (p == std::string::npos) {
      r.push_back(TrimText(Text.substr(start)));
      break;
    }
    r.push_back(TrimText(Text.substr(start, p - start)));
    start = p + 1;
  }
  return r;
}

bool TKqHttpParser::ContainsToken(const std::string& Token, const std::string& List) {
  for (const std::string& t : ParseTokens(List, ','))
    if (SameTextAscii(t, Token)) return true;
  return false;
}

// Replaces the first matching token, removes it when Replacement is empty, or appends Replacement
// when nothing matches. The rest of the list keeps its spacing and order.
std::string TKqHttpParser::SetToken(const std::string& List, const std::string& Token, const std::string& Replacement) {
  size_t start = 0;
  while (start <= List.size()) {
    size_t comma = List.find(',', start);
    size_t end = comma == std::string::npos ? List.size() : comma;
    if (SameTextAscii(TrimText(List.substr(start, end - start)), Token)) {
      bool first = start == 0;
      // start - 1 is the preceding comma when not first.
      if (comma != std::string::npos) {
        if (Replacement.empty()) {
          // The comma behind the token goes with it: removing "b" from "a, b, c" joins "a," and "
          // c". At the front, the blank left over is trimmed as well.
          std::string rest = List.substr(comma + 1);
          if (first) rest = TrimText(rest);
          return List.substr(0, start) + rest;
        }
        if (first) return Replacement + List.substr(comma);
        return List.substr(0, start) + " " + Replacement + List.substr(comma);
      }
      if (first) return Replacement;
      if (!Replacement.empty()) return List.substr(0, start) + " " + Replacement;
      // The last token takes the comma before it along: removing "close" from "Keep-Alive, close"
      // has start 11 and keeps the first 10 characters.
      return List.substr(0, start - 1);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (List.empty()) return Replacement;
  if (!Replacement.empty()) return List + ", " + Replacement;
  return List;
}

// Reads comma-separated pairs, with or without enclosing braces, and accepts '=' or ':' between
// key and value. The text realm="a,b", qop=auth gives two pairs, because a comma inside quotes
// does not end an item.
TKqKeyValueList TKqHttpParser::ParseParams(const std::string& Text) {
  TKqKeyValueList r;
  size_t b = 0, e = Text.size();
  while (b < e && IsBlank(Text[b])) ++b;
  while (e > b && IsBlank(Text[e - 1])) --e;
  if (e - b >= 2 && Text[b] == '{' && Text[e - 1] == '}') {
    ++b;
    --e;
    while (b < e && IsBlank(Text[b])) ++b;
    while (e > b && IsBlank(Text[e - 1])) --e;
  }
  size_t i = b;
  while (i < e) {
    size_t itemStart = i;
    size_t keyEnd = std::string::npos, valueStart = std::string::npos;
    bool quoted = false;
    while (i < e && (quoted || Text[i] != ',')) {
      char c = Text[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '=' || c == ':')) {
        keyEnd = i;
        size_t v = i + 1;
        while (v < e && IsBlank(Text[v])) ++v;
        valueStart = v;
      }
      ++i;
    }
    size_t itemEnd = i;
    std::string key, value;
    if (keyEnd == std::string::npos) {
      key = Text.substr(itemStart, itemEnd - itemStart);
    } else {
      key = Text.substr(itemStart, keyEnd - itemStart);
      // For "a=" valueStart equals itemEnd, and the value stays empty.
      if (valueStart < itemEnd) value = Text.substr(valueStart, itemEnd - valueStart);
    }
    key = StripQuotes(key);
    value = StripQuotes(value);
    if (!key.empty()) r.emplace_back(std::move(key), std::move(value));
    if (i < e) ++i;  // the comma
    while (i < e && IsBlank(Text[i])) ++i;
  }
  return r;
}

// Form encoding: a space becomes '+', and each byte of a multi-byte character is escaped by
// itself, so the bytes C3 A9 become "%C3%A9". The loop variable must be unsigned, or c >> 4 could
// index Hex with a negative number.
std::string TKqHttpParser::UrlEncode(const std::string& Text) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string r;
  r.reserve(Text.size() * 3);
  for (unsigned char c : Text) {
    if (c == ' ') {
      r += '+';
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
               c == '.' || c == '_') {
      r += static_cast<char>(c);
    } else {
      r += '%';
      r += Hex[c >> 4];
      r += Hex[c & 15];
    }
  }
  return r;
}

// Index counts from 1, and an index outside the text gives an empty string. Unlike ParseTokens, it
// leaves blanks around the token.
std::string TKqHttpParser::GetToken(const std::string& Text, char Separator, int32_t Index) {
  if (Index < 1) return {};
  size_t start = 0;
  for (int32_t n = 1;; ++n) {
    size_t p = Text.find(Separator, start);
    if (n == Index) return Text.substr(start, p == std::string::npos ? std::string::npos : p - start);
    if (p == std::string::npos) return {};
    start = p + 1;
  }
}

// Counts separators plus one, so "a," has two tokens here, the second empty, which agrees with
// GetToken but not with ParseTokens.
int32_t TKqHttpParser::TokenCount(const std::string& Text, char Separator) {
  if (Text.empty()) return 0;
  int32_t n = 1;
  for (char c : Text)
    if (c == Separator) ++n;
  return n;
}

std::string BasicCredentials(std::string_view User, std::string_view Password) {
  std::string joined;
  TWipeOnExit wipe(joined);
  // Reserving the full length first keeps the appends from reallocating; a reallocation would free
  // a buffer still holding part of the password, which the wipe of the final buffer does not
  // reach.
  joined.reserve(User.size() + 1 + Password.size());
  joined.append(User).append(1, ':').append(Password);
  return TBase64::EncodeText(joined);
}

}  // namespace tavrin
