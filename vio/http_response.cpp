// The header collections and TKqHttpWebResponse: reading the response head
// and the body (plain, chunked, or delimited by the peer's close) from the
// buffered connection the response shares with its request.
#include "vio/http_response.h"

#include <algorithm>
#include <cctype>
#include <climits>

#include "base/ascii.h"
#include "base/clr_exceptions.h"
#include "base/cr_functions_time.h"
#include "base/net_exceptions.h"
#include "base/rtl_sysutils.h"
#include "vio/http_url.h"

namespace tavrin {

namespace {

// Indexed by the numeric value of TKqRequestMethod, so the order here must follow that enum. A
// method added after rmPATCH also needs the upper bound in RequestMethodName raised, or it is sent
// as "GET".
const char* const kMethodNames[] = {"GET", "HEAD", "OPTIONS", "POST", "PUT", "DELETE", "TRACE", "CONNECT", "PATCH"};

// Names that CheckNewEntry refuses in a request's header collection. They are compared without
// regard to case, so "host" is refused as well as "Host".
const char* const kProtectedHeaders[] = {
    "Accept", "Cache-Control", "Connection", "Content-Length", "Content-Type", "Cookie", "Date",
    "Expect", "From", "Host", "If-Modified-Since", "Port", "Pragma", "Proxy-Connection",
    "Range", "Referer", "Transfer-Encoding", "Upgrade", "User-Agent"};

// Returns false for blank or non-numeric text; callers use Value only after a true result.
bool ParseInt64(const std::string& Text, int64_t& Value) {
  std::string t = Trim(Text);
  if (t.empty()) return false;
  return TryStrToInt64(t, Value);
}

// Strict parser for chunk sizes: no sign, prefix or inner space gets through. Fifteen digits are
// 60 bits, so the sum cannot overflow int64_t. Example: "1A" gives 1, then 1 * 16 + 10 = 26.
int64_t ParseHex(const std::string& Text) {
  if (Text.empty() || Text.size() > 15) throw EConvertError(Format("'%s' is not a valid integer value", Text.c_str()));
  int64_t v = 0;
  for (char c : Text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else throw EConvertError(Format("'%s' is not a valid integer value", Text.c_str()));
    v = v * 16 + d;
  }
  return v;
}

}  // namespace

// A value outside the enum's range falls back to "GET" rather than reading past the table.
const char* RequestMethodName(TKqRequestMethod Method) noexcept {
  int i = static_cast<int>(Method);
  return i >= 0 && i <= static_cast<int>(rmPATCH) ? kMethodNames[i] : "GET";
}

// A CR or LF inside a name or value would end the line early and start another header, so both are
// refused. A bad name is shown as "?" to keep the line break out of the message too.
void CheckHeaderText(const std::string& Name, const std::string& Value) {
  auto bad = [](const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; };
  if (bad(Name) || bad(Value)) throw HttpException(Format(kqhttp::SInvalidHeaderValue, bad(Name) ? "?" : Name.c_str()));
}

// ---- header collections ----

std::string TKqWebHeaderCollection::ToText(const std::string& Separator) const {
  std::string r;
  r.reserve(1024);
  for (int i = 0; i < GetCount(); ++i) {
    r += GetKey(i);
    r += Separator;
    r += GetValueAt(i);
    r += "\r\n";
  }
  return r;
}

// Replaces the whole collection from lines of the form name=value, which ToText produces when its
// separator is "=". Lines may end in LF or CRLF, and empty ones are skipped.
void TKqWebHeaderCollection::SetText(const std::string& Text) {
  Clear();
  size_t start = 0;
  while (start < Text.size()) {
    size_t end = Text.find('\n', start);
    if (end == std::string::npos) end = Text.size();
    std::string line = Text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    start = end + 1;
    if (line.empty()) continue;
    // Only the first "=" splits: "A=b=c" becomes name "A" with value "b=c". A line without "=" is
    // added with an empty value.
    size_t eq = line.find('=');
    if (eq == std::string::npos) Add(line, std::string());
    else Add(line.substr(0, eq), line.substr(eq + 1));
  }
}

// A handler in OnCheckNewStrValue takes the place of CheckNewEntry instead of running in addition
// to it; either one refuses an entry by raising.
void TKqWebHeaderCollection::BeforeInsert(const std::string& Key, const std::string& Value) {
  if (OnCheckNewStrValue) {
    OnCheckNewStrValue(Key, Value);
    return;
  }
  CheckNewEntry(Key, Value);
}

bool TKqWebRequestHeaderCollection::IsProtectedHeader(const std::string& Name) {
  for (const char* p : kProtectedHeaders)
    if (SameTextAscii(Name, p)) return true;
  return false;
}

void TKqWebRequestHeaderCollection::CheckNewEntry(const std::string& Key, const std::string& Value) {
  if (IsProtectedHeader(Key)) throw Exception(Format(kqhttp::SSetProtectedHeader, Key.c_str()));
  CheckHeaderText(Key, Value);
}

// ---- response ----

TKqHttpWebResponse::TKqHttpWebResponse()
    : Cookies(std::make_unique<TStringList>()),
      Headers(std::make_unique<TKqWebResponseHeaderCollection>(this)),
      ProtocolVersion(std::make_unique<TKqVersion>(0, 0)) {}

// The unread rest of the body is consumed first, because a pooled connection must be left at the
// start of the next response. Both steps swallow exceptions, since none may leave a destructor.
TKqHttpWebResponse::~TKqHttpWebResponse() {
  if (Connection) {
    try {
      SkipBody();
    } catch (...) {
      // the body's rest is of no use any more; a broken one only ends reuse
      NotReusable = true;
    }
    try {
      ReleaseConnection();
    } catch (...) {
    }
  }
}

// Takes over one reference from the caller. A different connection first sends the old one through
// ReleaseConnection, which still needs the old NotReusable, so the flag is cleared only
// afterwards.
void TKqHttpWebResponse::SetConnection(TKqSecureConnection* AConnection) {
  if (Connection == AConnection) {
    if (AConnection) AConnection->Release();  // the caller's extra reference
    return;
  }
  ReleaseConnection();
  Connection = AConnection;
  NotReusable = false;
}

void TKqHttpWebResponse::ReleaseConnection() {
  TKqSecureConnection* c = Connection;
  if (!c) return;
  // Cleared before the calls below, so a repeated call finds nothing to do and the reference is
  // not given back twice.
  Connection = nullptr;
  // A connection whose body ran to the peer's close, or broke, is spent.
  // A pooled one goes back to its pool either way: a spent one is freed
  // there and its place given up.
  if (NotReusable || ReadToClose) c->Abort();
  c->ReturnToPool();
  c->Release();
}

// Does not return. A recorded transport error is passed on with its code; without one the failure
// is reported as a closed connection with code 0.
void TKqHttpWebResponse::RaiseTransportError() {
  TCRVio* v = Connection ? Connection->GetTransport() : nullptr;
  NotReusable = true;
  if (v && v->GetLastErrorCode() != 0) throw SocketException(v->GetLastError(), v->GetLastErrorCode());
  throw SocketException(kqsecureconnection::SConnectionClosed, 0);
}

// Bytes and Lines are running totals that the caller keeps over one head or trailer, so the limits
// apply to the whole block and not to a single line. Without a connection the line comes back
// empty, which RetrieveHeaders then rejects as an unknown protocol.
void TKqHttpWebResponse::ReadHeadLine(std::string& Line, const TKqCancellationToken* Token, int32_t& Bytes,
                                      int32_t& Lines) {
  if (!Connection) {
    Line.clear();
    return;
  }
  Connection->ReadLine(Line, Token);
  // The 2 stands for the line end that ReadLine has removed; the clamp keeps the cast within
  // int32_t.
  Bytes += static_cast<int32_t>(std::min<size_t>(Line.size() + 2, INT32_MAX / 2));
  ++Lines;
  if (Bytes > MaxHeadBytes || Lines > MaxHeadLines) {
    NotReusable = true;
    throw HttpException(kqhttp::SResponseTooLarge);
  }
}

// Resets everything learned from an earlier answer, so it can run again for the next answer on the
// same connection. NotReusable is left alone: once set, it holds until SetConnection takes another
// connection. The body fields set here decide how ReadBuffer finds the end of the body.
void TKqHttpWebResponse::RetrieveHeaders(const TKqCancellationToken* Token) {
  if (Connection) Connection->InitReadBuffer();
  StatusCode = 0;
  StatusDescription.clear();
  RetryAfter = 0;
  ContentLength = -1;
  BytesRead = 0;
  Chunked = false;
  ReadToClose = false;
  Headers->Clear();
  Cookies->Clear();
  Location.clear();
  Authenticate.clear();

  int32_t bytes = 0, lines = 0;
  std::string line;
  ReadHeadLine(line, Token, bytes, lines);
  const std::string head = UpperCaseAscii(line.substr(0, 5));
  if (head != "HTTP/") {
    NotReusable = true;
    throw HttpException(kqhttp::SUnknownProtocol);
  }
  // Example: "HTTP/1.1 404 Not Found" has spaces at 8 and 12, giving version "1.1", code "404" and
  // description "Not Found". A code that is not a number leaves StatusCode at 0.
  size_t sp = line.find(' ', 5);
  std::string version = Trim(line.substr(5, sp == std::string::npos ? std::string::npos : sp - 5));
  *ProtocolVersion = TKqVersion::Parse(version);
  if (sp != std::string::npos) {
    size_t sp2 = line.find(' ', sp + 1);
    std::string code = line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
    int32_t v = 0;
    StatusCode = TryStrToInt(code, v) ? v : 0;
    if (sp2 != std::string::npos) StatusDescription = line.substr(sp2 + 1);
  }

  for (;;) {
    ReadHeadLine(line, Token, bytes, lines);
    line = Trim(line);
    if (line.empty()) break;
    std::string name, value;
    TKqHttpParser::ParseHeaderLine(line, name, value);
    Headers->Add(name, value);
  }

  // Only the cookie itself: attributes (Path, Domain, Expires, ...) are the
  // server's instructions about it, not cookies.
  std::string setCookie;
  if (Headers->TryGetValue("Set-Cookie", setCookie)) {
    // Example: "sid=1; Path=/" leaves "sid=1".
    std::string first = Trim(setCookie.substr(0, setCookie.find(';')));
    if (!first.empty()) Cookies->Add(first);
  }
  Location = Headers->GetValue("Location");
  Authenticate = Headers->GetValue("WWW-Authenticate");
  int64_t n = 0;
  // Only a count of seconds is taken; a date, a negative number or one beyond int32_t gives 0.
  RetryAfter = ParseInt64(Headers->GetValue("Retry-After"), n) && n >= 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;

  std::string te;
  // Transfer-Encoding wins over Content-Length, which is then not looked at. For a chunked body
  // ContentLength starts at 0 and grows with each chunk announced. With another encoding it stays
  // -1, so the body runs to the peer's close.
  if (Headers->TryGetValue("Transfer-Encoding", te)) {
    if (TKqHttpParser::ContainsToken("chunked", te)) {
      Chunked = true;
      ContentLength = 0;
    }
  } else {
    std::string cl;
    if (Headers->TryGetValue("Content-Length", cl)) ContentLength = ParseInt64(cl, n) && n >= 0 ? n : 0;
  }
  // These answers never carry a body, whatever their headers say.
  if (Method == rmHEAD || (Method == rmCONNECT && StatusCode / 100 == 2) || StatusCode / 100 == 1 ||
      StatusCode == 204 || StatusCode == 304) {
    Chunked = false;
    ContentLength = 0;
  }
  if (!Chunked && ContentLength < 0) ReadToClose = true;
  // The server ends the connection after this answer: it must not go back
  // to a pool. HTTP/1.0 closes unless it says keep-alive.
  std::string connection;
  Headers->TryGetValue("Connection", connection);
  const bool http10 = ProtocolVersion->Major == 1 && ProtocolVersion->Minor == 0;
  if (TKqHttpParser::ContainsToken("close", connection) ||
      (http10 && !TKqHttpParser::ContainsToken("keep-alive", connection)))
    NotReusable = true;
}

// Reads body bytes without chunk framing and leaves BytesRead to ReadBuffer. With a known length
// it fills the request or raises; with a length of -1 it may return fewer bytes, and 0 means the
// end.
int32_t TKqHttpWebResponse::ReadPlain(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (!Connection || !Connection->IsConnected() || Count < 1) return 0;
  if (ContentLength >= 0) {
    if (BytesRead >= ContentLength) return 0;
    // Keeps the read from running into whatever follows the body: with ContentLength 10, BytesRead
    // 8 and Count 100, only 2 bytes are asked for.
    Count = static_cast<int32_t>(std::min<int64_t>(Count, ContentLength - BytesRead));
  }
  // Reading the head may already have pulled body bytes into the buffer, so these must be
  // delivered before reading on.
  int32_t got = Connection->ReadFromBuffer(Buffer, Offset, Count);
  while (got < Count) {
    int32_t n = Connection->Read(Buffer, Offset + got, Count - got);
    if (n <= 0) {
      TCRVio* v = Connection->GetTransport();
      if (v && v->GetLastErrorCode() != 0) RaiseTransportError();  // a time-out or a reset
      if (ContentLength >= 0) {
        NotReusable = true;
        throw HttpException(kqhttp::SInvalidMessageLength);
      }
      break;  // the peer closed: the end of a close-delimited body
    }
    got += n;
    if (ContentLength < 0) break;  // deliver what came; the next call reads on
  }
  return got;
}

// Fields after the last chunk join Headers, under fresh limits of their own. Reading through the
// empty line leaves the connection at the next response.
void TKqHttpWebResponse::ReadTrailer() {
  int32_t bytes = 0, lines = 0;
  std::string line;
  for (;;) {
    ReadHeadLine(line, nullptr, bytes, lines);
    line = Trim(line);
    if (line.empty()) break;
    std::string name, value;
    TKqHttpParser::ParseHeaderLine(line, name, value);
    Headers->Add(name, value);
  }
}

// Returns at most Count bytes and 0 at the end of the body. A chunked read stops at the chunk's
// end, so callers must loop until 0 rather than take a short result as the end.
int32_t TKqHttpWebResponse::ReadBuffer(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  int32_t got = 0;
  if (Chunked) {
    if (Count < 1 || !Connection) return 0;
    // For a chunked body ContentLength is the total of the sizes announced so far, so equality
    // means the current chunk is used up. Example: chunks of 5 and 3 move it from 0 to 5, then to
    // 8 once BytesRead has reached 5.
    if (BytesRead == ContentLength) {
      std::string line;
      if (Connection->IsConnected()) {
        int32_t bytes = 0, lines = 0;
        ReadHeadLine(line, nullptr, bytes, lines);
      }
      // A chunk extension after ";" is dropped: "1a;x=y" is read as "1a", or 26 bytes.
      std::string sizeText = Trim(line.substr(0, line.find(';')));
      int64_t size = sizeText.empty() ? 0 : ParseHex(sizeText);
      if (size == 0) {
        // Marks the end of the body. Later calls take the plain path, where BytesRead equals
        // ContentLength and 0 is returned again.
        Chunked = false;
        if (Connection->IsConnected() && !sizeText.empty()) ReadTrailer();
        return 0;
      }
      ContentLength += size;
    }
    int32_t want = static_cast<int32_t>(std::min<int64_t>(Count, ContentLength - BytesRead));
    int64_t savedLength = ContentLength;
    got = ReadPlain(Buffer, Offset, want);
    ContentLength = savedLength;
    if (got < want) {
      NotReusable = true;
      throw HttpException(kqhttp::SInvalidMessageLength);
    }
    // The CRLF that closes a chunk is not part of its data. It is consumed together with the
    // chunk's last byte, so that the next call starts right at a size line.
    if (BytesRead + got == ContentLength) {
      uint8_t crlf[2] = {0, 0};
      int32_t have = Connection->ReadFromBuffer(crlf, 0, 2);
      while (have < 2) {
        int32_t n = Connection->Read(crlf, have, 2 - have);
        if (n <= 0) break;
        have += n;
      }
      if (have < 2 || crlf[0] != '\r' || crlf[1] != '\n') {
        Chunked = false;
        NotReusable = true;
        throw HttpException(kqhttp::SInvalidMessage);
      }
    }
  } else {
    got = ReadPlain(Buffer, Offset, Count);
  }
  BytesRead += got;
  // The handler sees the total announced so far for a chunked body and -1 for one that ends with
  // the connection. Cancelling leaves unread bytes behind, hence the connection cannot be reused.
  if (OnProgress) {
    bool cancel = false;
    OnProgress(this, ContentLength, BytesRead, cancel);
    if (cancel) {
      NotReusable = true;
      throw OperationCanceledException(kqhttp::SDataReadingCanceled);
    }
  }
  return got;
}

// The result is a status, 0 for success; the byte count goes to ReadCount, where 0 means the end
// of the body. Failures arrive as exceptions.
int32_t TKqHttpWebResponse::Read(void* Buffer, int32_t Count, int32_t& ReadCount) {
  ReadCount = ReadBuffer(static_cast<uint8_t*>(Buffer), 0, Count);
  return 0;
}

// A response is read-only as a stream: nothing is written and the status is non-zero.
int32_t TKqHttpWebResponse::Write(const void*, int32_t, int32_t& Written) {
  Written = 0;
  return 1;
}

// Collects what is left of the body in ReadBufferBytes, which keeps its size for later calls, then
// copies the used part out.
void TKqHttpWebResponse::ReadAsBytes(TBytes& Bytes) {
  TBytes& buf = ReadBufferBytes;
  size_t used = 0;
  for (;;) {
    // Grows by 32 KB whenever less than 1 KB is free, so ReadBuffer is not called with a tiny or
    // zero Count; a zero Count would look like the end of the body.
    if (buf.size() - used < 1024) buf.resize(buf.size() + 32768);
    int32_t n = ReadBuffer(buf.data(), static_cast<int32_t>(used),
                           static_cast<int32_t>(std::min<size_t>(buf.size() - used, INT32_MAX)));
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  Bytes.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(used));
}

// The bytes are taken as they came, with no character set conversion.
std::string TKqHttpWebResponse::ReadAsString() {
  TBytes b;
  ReadAsBytes(b);
  return std::string(b.begin(), b.end());
}

// Returns the bytes copied by this call, which is less than the body's length if part of it was
// read before.
int64_t TKqHttpWebResponse::ReadToStream(TStream& Stream) {
  if (ReadBufferBytes.size() < 32768) ReadBufferBytes.resize(32768);
  int64_t total = 0;
  for (;;) {
    int32_t n = ReadBuffer(ReadBufferBytes.data(), 0, static_cast<int32_t>(ReadBufferBytes.size()));
    if (n <= 0) break;
    Stream.WriteBuffer(ReadBufferBytes.data(), n);
    total += n;
  }
  return total;
}

// Only a body without a known length may wait, for up to Timeout. A chunked body reports true
// until its closing chunk has been read, so the next read can still return 0.
bool TKqHttpWebResponse::HasData(int32_t Timeout) {
  if (Chunked) return true;
  if (!Connection) return false;
  if (Connection->BufferedCount() > 0) return true;
  if (ContentLength >= 0) return BytesRead < ContentLength;
  return Connection->CheckForData(Timeout);
}

// Reads a delimited body to its end so that the connection can serve another request. This goes
// through ReadBuffer, so OnProgress fires here too and may cancel.
void TKqHttpWebResponse::SkipBody() {
  if (!Connection) return;
  if (!Chunked && ContentLength < 0) {
    // The rest of a close-delimited body is not waited for; the connection
    // is spent either way.
    Connection->ReadFromBuffer(nullptr, 0, Connection->BufferedCount());
    NotReusable = true;
    return;
  }
  TBytes scratch(32768);
  for (;;) {
    int32_t n = ReadBuffer(scratch.data(), 0, static_cast<int32_t>(scratch.size()));
    // The closing chunk clears Chunked before ReadBuffer returns 0, so both kinds of body leave
    // the loop here.
    if (n <= 0 && !Chunked) break;
  }
}

// Keeps the reference to the connection; ReleaseConnection gives it back later.
void TKqHttpWebResponse::Abort() {
  if (Connection) Connection->Abort();
}

// Raises for an absent header, so an empty result means the header was present without a value.
std::string TKqHttpWebResponse::GetResponseHeader(const std::string& Name) const {
  std::string v;
  if (!Headers->TryGetValue(Name, v)) throw Exception(Format(kqhttp::SHeaderFieldNotFound, Name.c_str()));
  return v;
}

// Returns 0 when the server sent no Last-Modified.
TDateTime TKqHttpWebResponse::GetLastModified() const {
  std::string v;
  if (!Headers->TryGetValue("Last-Modified", v)) return 0;
  return HttpDateToDateTime(v);
}

bool TKqHttpWebResponse::GetIsSecure() { return Connection && Connection->GetIsSecure(); }

}  // namespace tavrin
