// TKqHttpWebRequest: properties and their rules, the pre-send checks, the
// request head and body, the GetResponse loop (tunnel, retries, redirects,
// 401 handling) and the Digest answer (MD5, SHA-256, SHA-512/256).
#include "vio/http_request.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <thread>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/clr_exceptions.h"
#include "base/cr_functions_time.h"
#include "base/net_exceptions.h"
#include "base/rtl_sysutils.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/random/kq_random.h"
#include "crypto/sys_random.h"

namespace tavrin {

namespace {

// Writes the high nibble first and in lower case, so byte 0x0A becomes "0a". The digest strings
// are hashed again in this form, so a change of case would change each response.
std::string Hex(const TBytes& b) {
  static const char* d = "0123456789abcdef";
  std::string r;
  for (uint8_t x : b) {
    r += d[x >> 4];
    r += d[x & 15];
  }
  return r;
}

enum class DigestAlgorithm { MD5, SHA256, SHA512_256 };

// Hashes a copy of Text and overwrites that copy afterwards, because the text may hold the
// password. The digest is cut to 32 bytes, so the hex result has at most 64 characters; MD5's 16
// bytes give 32.
std::string DigestH(DigestAlgorithm A, const std::string& Text) {
  TBytes in(Text.begin(), Text.end());
  TBytes out;
  switch (A) {
    case DigestAlgorithm::MD5: out = MakeIntf<THash_MD5>()->ComputeHash(in); break;
    case DigestAlgorithm::SHA256: out = MakeIntf<THash_SHA2_256>()->ComputeHash(in); break;
    case DigestAlgorithm::SHA512_256: out = MakeIntf<THash_SHA2_512_256>()->ComputeHash(in); break;
  }
  std::fill(in.begin(), in.end(), 0);
  if (out.size() > 32) out.resize(32);
  return Hex(out);
}

// Entries without special characters pass unchanged. Otherwise the whole entry is put in quotes
// and each inner quote is doubled: a"b becomes "a""b".
std::string QuoteCookie(const std::string& Entry) {
  bool quote = false;
  // The bytes are taken as unsigned, so those from 0x80 up are not mistaken for control characters
  // below 0x20.
  for (unsigned char c : Entry)
    if (c == ' ' || c < 0x20 || c == 0x7f || c == '"' || c == ';') quote = true;
  if (!quote) return Entry;
  std::string r = "\"";
  for (char c : Entry) {
    if (c == '"') r += '"';
    r += c;
  }
  return r + "\"";
}

void Line(std::string& Head, const std::string& Name, const std::string& Value) {
  // The check comes before the first append, so if it throws, Head holds no half-written line.
  CheckHeaderText(Name, Value);
  Head += Name;
  Head += ": ";
  Head += Value;
  Head += "\r\n";
}

// Decides both whether the content headers are written and whether a body is sent, so the two
// cannot disagree. CONNECT is not listed, so the tunnel request carries neither.
bool HasBody(TKqRequestMethod M) {
  return M == rmOPTIONS || M == rmPOST || M == rmPUT || M == rmDELETE || M == rmTRACE || M == rmPATCH;
}

// Schemes keep their trailing colon throughout, as in "https:"; a URL without one counts as
// "http:".
std::string Scheme(const TKqUrlParts& P) { return P.Scheme.empty() ? std::string("http:") : P.Scheme; }

}  // namespace

// Copies the level only into another cache policy; any other destination is left to the base
// class.
void TKqRequestCachePolicy::AssignTo(TPersistent& Dest) const {
  if (auto* d = dynamic_cast<TKqRequestCachePolicy*>(&Dest)) {
    d->Level = Level;
    return;
  }
  TPersistent::AssignTo(Dest);
}

// With an owning request the text is the full header block, not just the entries stored here.
// GetHeaderBlock reads those entries by index and not through GetText, so the two do not recurse.
// Building the block can also update the request's Connection and Transfer-Encoding values.
std::string TKqWebRequestHeaderCollection::GetText() const {
  return Request ? Request->GetHeaderBlock() : TKqWebHeaderCollection::GetText();
}

// Every sub-object is created here, so the other methods dereference them without a null test.
TKqHttpWebRequest::TKqHttpWebRequest()
    : FCachePolicy(std::make_unique<TKqRequestCachePolicy>()),
      FCookies(std::make_unique<TStringList>()),
      FCredentials(std::make_unique<TKqNetworkCredential>()),
      FHeaders(std::make_unique<TKqWebRequestHeaderCollection>(this)),
      FProtocolVersion(std::make_unique<TKqVersion>(1, 1)),
      FProxy(std::make_unique<TKqWebProxy>()),
      FSSLOptions(std::make_unique<TSSLOptions>()) {}

TKqHttpWebRequest::TKqHttpWebRequest(const std::string& AUrl) : TKqHttpWebRequest() {
  // Both fields start equal. Redirects then move CurrentUri alone, and FRequestUri keeps what the
  // caller asked for.
  FRequestUri = Trim(AUrl);
  CurrentUri = FRequestUri;
  FAsyncMode = true;
}

TKqHttpWebRequest::~TKqHttpWebRequest() {
  // An exception leaving a destructor would end the program, so a failing release is swallowed and
  // the content is still wiped.
  try {
    ReleaseExchange();
  } catch (...) {
  }
  std::fill(Content.begin(), Content.end(), 0);
}

// A held ExchangeConnection marks the request as busy. It stays held after GetResponse has
// returned a response, so the setters keep throwing until the connection is released, for example
// by Disconnect.
void TKqHttpWebRequest::CheckInactive() const {
  std::lock_guard<std::mutex> g(Lock);
  if (ExchangeConnection) throw HttpException(kqhttp::SRequestExecuted);
}

// The flag is read under Lock because Abort may set it from another thread. GetResponse does not
// clear it, so a request aborted before the call fails at its first check.
void TKqHttpWebRequest::CheckAborted() {
  std::lock_guard<std::mutex> g(Lock);
  if (Aborted) throw OperationCanceledException(kqhttp::SOperationCanceled);
}

void TKqHttpWebRequest::Abort() {
  std::lock_guard<std::mutex> g(Lock);
  Aborted = true;
  // Shutting the socket down wakes a blocked read or write at once; the
  // thread that runs the exchange closes it (closing it here would race with
  // that thread's use of the descriptor).
  if (ExchangeConnection) {
    // Lock is still held here. ReleaseExchange and Disconnect clear the pointer under the same
    // lock before they release the connection, so the request's reference keeps it alive during
    // this call.
    if (TCRVio* v = ExchangeConnection->GetTransport()) v->ShutdownIO();
  }
}

// Takes the pointer out under Lock and releases it outside, so a second call finds null and does
// nothing. Only the request's own reference is dropped; the response holds another.
void TKqHttpWebRequest::ReleaseExchange() {
  TKqSecureConnection* c;
  {
    std::lock_guard<std::mutex> g(Lock);
    c = ExchangeConnection;
    ExchangeConnection = nullptr;
  }
  if (c) c->Release();
}

// Unlike ReleaseExchange, this also closes the connection and wipes the body. Content must be
// written again before the request can send one.
void TKqHttpWebRequest::Disconnect() {
  TKqSecureConnection* c;
  {
    std::lock_guard<std::mutex> g(Lock);
    c = ExchangeConnection;
    ExchangeConnection = nullptr;
  }
  if (c) {
    c->Close();
    c->Release();
  }
  std::fill(Content.begin(), Content.end(), 0);
  Content.clear();
}

// ---- properties ----

void TKqHttpWebRequest::SetConnection(const std::string& Value) {
  CheckInactive();
  FConnection = Value;
}

// Blanks the opposite token before setting the wanted one, so that FConnection follows FKeepAlive
// whatever text SetConnection stored.
void TKqHttpWebRequest::ApplyKeepAliveRule() {
  if (FKeepAlive) {
    FConnection = TKqHttpParser::SetToken(FConnection, "close", "");
    FConnection = TKqHttpParser::SetToken(FConnection, "keep-alive", "keep-alive");
  } else {
    FConnection = TKqHttpParser::SetToken(FConnection, "keep-alive", "");
    FConnection = TKqHttpParser::SetToken(FConnection, "close", "close");
  }
}

void TKqHttpWebRequest::SetKeepAlive(bool Value) {
  CheckInactive();
  FKeepAlive = Value;
  ApplyKeepAliveRule();
}

void TKqHttpWebRequest::SetReadWriteTimeout(int32_t Value) {
  CheckInactive();
  FReadWriteTimeout = Value;
}

void TKqHttpWebRequest::SetRequestUri(const std::string& Value) {
  CheckInactive();
  FRequestUri = Value;
  CurrentUri = Value;
}

void TKqHttpWebRequest::SetTransferEncoding(const std::string& Value) {
  CheckInactive();
  // Together with SetSendChunked this keeps "binary" and chunked sending apart: here the new value
  // is refused, there the old one is replaced.
  if (FSendChunked && LowerCaseAscii(Value) == "binary")
    throw ArgumentException(kqhttp::SBinaryTransferEncodingAndSendChunked);
  FTransferEncoding = Value;
}

void TKqHttpWebRequest::SetSendChunked(bool Value) {
  CheckInactive();
  FSendChunked = Value;
  if (Value && LowerCaseAscii(FTransferEncoding) == "binary") FTransferEncoding = "chunked";
}

void TKqHttpWebRequest::SetRequestStream(TStream* Value) {
  CheckInactive();
  // The stream is neither copied nor deleted by this class's destructor, so the caller must keep
  // it alive until GetResponse has sent the body.
  FRequestStream = Value;
}

// ---- content buffer ----

void TKqHttpWebRequest::CheckWritable() const {
  // A chunked body comes from the stream or the callback. Buffered bytes would only make
  // CheckBeforeSend refuse the request later.
  if (FSendChunked) throw HttpException(kqhttp::SCannotWriteDataWhenSendChunked);
}

void TKqHttpWebRequest::WriteBuffer(const TBytes& Bytes, int32_t Offset, int32_t Count) {
  CheckWritable();
  if (Count < 1) return;
  // Both values are widened before the addition, so a large Offset plus Count cannot overflow
  // int32_t. With 10 bytes, Offset 8 and Count 3 give 11 and are refused.
  if (Offset < 0 || static_cast<size_t>(Offset) + static_cast<size_t>(Count) > Bytes.size())
    throw ArgumentException(kqsecureconnection::SInvalidInputArgs);
  Content.insert(Content.end(), Bytes.begin() + Offset, Bytes.begin() + Offset + Count);
}

// Replaces the content, where the array overload appends. It takes the bytes from the stream's
// position to its end; a position at or past the end leaves the content empty. If reading throws,
// the old content is still in place.
void TKqHttpWebRequest::WriteBuffer(TStream& Stream) {
  CheckWritable();
  int64_t n = Stream.GetSize() - Stream.GetPosition();
  TBytes b(static_cast<size_t>(std::max<int64_t>(n, 0)));
  if (!b.empty()) Stream.ReadBuffer(b.data(), static_cast<int64_t>(b.size()));
  Content = std::move(b);
}

void TKqHttpWebRequest::WriteFormData(const TStringList& List) {
  CheckWritable();
  std::string text;
  for (int i = 0; i < List.Count(); ++i) {
    if (i > 0) text += '&';
    const std::string& e = List.Strings(i);
    // Only the first '=' separates name from value; later ones belong to the value and are encoded
    // with it. For "a=b=c" the name is "a" and the value "b=c".
    size_t eq = e.find('=');
    if (eq == std::string::npos) text += TKqHttpParser::UrlEncode(e);
    else text += TKqHttpParser::UrlEncode(e.substr(0, eq)) + "=" + TKqHttpParser::UrlEncode(e.substr(eq + 1));
  }
  Content.insert(Content.end(), text.begin(), text.end());
}

// Reports its outcome through Written and returns 0 in every case; a Count below 1 appends
// nothing.
int32_t TKqHttpWebRequest::Write(const void* Buffer, int32_t Count, int32_t& Written) {
  CheckWritable();
  Written = 0;
  if (Count < 1) return 0;
  const auto* p = static_cast<const uint8_t*>(Buffer);
  Content.insert(Content.end(), p, p + Count);
  Written = Count;
  return 0;
}

// Copies from the start of the content on each call and consumes nothing. The amount is the
// smallest of Count, the content size and a set FContentLength: 80 wanted, 100 held and a length
// of 60 give 60.
int32_t TKqHttpWebRequest::Read(void* Buffer, int32_t Count, int32_t& ReadCount) {
  int64_t n = std::min<int64_t>(Count, static_cast<int64_t>(Content.size()));
  if (FContentLength >= 0) n = std::min(n, FContentLength);
  n = std::max<int64_t>(n, 0);
  if (n > 0) std::copy(Content.begin(), Content.begin() + n, static_cast<uint8_t*>(Buffer));
  ReadCount = static_cast<int32_t>(n);
  return 0;
}

TBytes TKqHttpWebRequest::GetContentBuffer() const {
  TBytes r = Content;
  // A length of -1 means not set and returns everything. A set length cuts the copy to the part
  // that would be sent.
  if (FContentLength >= 0 && static_cast<int64_t>(r.size()) > FContentLength) r.resize(static_cast<size_t>(FContentLength));
  return r;
}

bool TKqHttpWebRequest::GetIsSecure() {
  std::lock_guard<std::mutex> g(Lock);
  return ExchangeConnection && ExchangeConnection->GetIsSecure();
}

// ---- checks and head ----

void TKqHttpWebRequest::CheckBeforeSend() {
  // -1 is the unset length, so even an explicit 0 is refused for GET and HEAD.
  if ((FMethod == rmGET || FMethod == rmHEAD) && (FContentLength >= 0 || FSendChunked))
    throw HttpException(Format(kqhttp::SCannotSendContent, RequestMethodName(FMethod)));
  // An empty POST or PUT is possible, but the caller has to say so with a length of 0.
  if ((FMethod == rmPOST || FMethod == rmPUT) && FContentLength == -1 && !FSendChunked)
    throw HttpException(kqhttp::SContentLengthNotSet);
  if (FSendChunked) {
    // WriteHeadAndBody calls OnGetNextChunkData without testing it when there is no stream, so one
    // of the two sources must exist.
    if (!FRequestStream && !OnGetNextChunkData) throw HttpException(kqhttp::SRequestStreamIsNotAssigned);
    if (!Content.empty()) throw HttpException(kqhttp::SBufferedDataIsWrote);
    return;
  }
  if (FRequestStream) throw HttpException(kqhttp::SRequestStreamIsAssigned);
  // WriteHeadAndBody reads FContentLength bytes straight from Content, so a shorter buffer would
  // be read past its end. A longer one is allowed, and its surplus is not sent.
  if (FContentLength > 0 && static_cast<int64_t>(Content.size()) < FContentLength)
    throw HttpException(kqhttp::SInvalidContentBuffer);
  // Without FSendChunked the body is written with no chunk framing, so the header must not
  // announce chunks.
  if (FTransferEncoding == "chunked") throw HttpException(kqhttp::SSendChunkedAndTransferEncoding);
}

// True for a proxy that is spoken to in HTTP, which RunExchange asks for a tunnel. SOCKS proxies
// are excluded because their settings go to the transport. SystemProxyUsed counts even while
// Address is empty.
bool TKqHttpWebRequest::HttpProxyInUse() const {
  return (!FProxy->Address.empty() || FProxy->SystemProxyUsed) && FProxy->SocksVersion == svNoSocks;
}

int32_t TKqHttpWebRequest::DefaultPort(const std::string& S) {
  static const std::pair<const char*, int32_t> kPorts[] = {
      {"http:", 80},    {"https:", 443}, {"ws:", 80},     {"wss:", 443},     {"ftp:", 21},    {"telnet:", 23},
      {"smtp:", 25},    {"whois:", 43},  {"whois++:", 63}, {"gopher:", 70},  {"pop3:", 110}, {"nntp:", 119},
      {"news:", 119},   {"imap2:", 143}, {"irc:", 194}};
  // The match ignores case, and an unknown scheme falls back to 80: "HTTPS:" gives 443, "foo:"
  // gives 80.
  std::string l = LowerCaseAscii(S);
  for (auto& p : kPorts)
    if (l == p.first) return p.second;
  return 80;
}

std::string TKqHttpWebRequest::RequestTarget() const {
  // CONNECT names only host and port, such as example.com:443; the path belongs to the request
  // sent through the tunnel.
  if (FMethod == rmCONNECT) return Url.Host + ":" + std::to_string(PortNumber);
  std::string t = Url.Path + Url.Document + Url.Params + Url.Query;
  std::string r;
  // A raw space or line break would end the target or the request line early, so these three
  // characters are escaped. The rest passes as it is, which keeps existing escapes from being
  // encoded twice.
  for (char c : t) {
    if (c == ' ') r += "%20";
    else if (c == '\r' || c == '\n') r += c == '\r' ? "%0D" : "%0A";
    else r += c;
  }
  return r;
}

std::string TKqHttpWebRequest::GetHeaderBlock() {
  if (FSendChunked && FTransferEncoding.empty()) FTransferEncoding = "chunked";
  std::string h;
  // A host containing ':' is an IPv6 address and needs brackets. Url.Port carries its own colon,
  // so "::1" and ":8080" give "[::1]:8080". A set FHost replaces the whole value, port included.
  Line(h, "Host", !FHost.empty() ? FHost : (Url.Host.find(':') != std::string::npos ? "[" + Url.Host + "]" : Url.Host) + Url.Port);
  // Tells the CONNECT that RunExchange issues for a proxy from one the caller asked for.
  // RunExchange keeps the real method in CallerMethod while FMethod is switched.
  bool tunnel = FMethod == rmCONNECT && CallerMethod != rmCONNECT;
  if (HttpProxyInUse()) {
    if (FKeepAlive) Line(h, "Proxy-Connection", "keep-alive");
    Line(h, "Port", std::to_string(PortNumber));
    // The proxy's password is for the proxy: the request inside the tunnel
    // goes to the target server and never carries it.
    const TKqNetworkCredential& pc = FProxy->Credentials;
    if (tunnel && !pc.UserName.empty() && !pc.Password.empty())
      Line(h, "Proxy-Authorization", "Basic " + BasicCredentials(pc.UserName, pc.Password));
  }
  // The tunnel request is read by the proxy, so the target's credentials, cookies and custom
  // headers are kept out of it.
  if (!tunnel) {
    if (FCachePolicy->Level == clNoCacheNoStore) {
      Line(h, "Cache-Control", "no-store,no-cache");
      Line(h, "Pragma", "no-cache");
    } else if (FCachePolicy->Level == clReload) {
      Line(h, "Cache-Control", "no-cache");
      Line(h, "Pragma", "no-cache");
    }
    // Set after a redirect to another origin. A Digest answer is not written here: DigestStep
    // stores it in FHeaders, and the loop over FHeaders below sends it.
    if (!CredentialsDropped) {
      if (FCredentials->AuthenticationType == watBasic && !FCredentials->UserName.empty() &&
          !FCredentials->Password.empty())
        Line(h, "Authorization", "Basic " + BasicCredentials(FCredentials->UserName, FCredentials->Password));
      if (FCredentials->AuthenticationType == watBearerToken && !FCredentials->Token.empty())
        Line(h, "Authorization", "Bearer " + FCredentials->Token.str());
    }
    if (!FUpgrade.empty()) Line(h, "Upgrade", FUpgrade);
    // Applied again because SetConnection may have stored a text that contradicts FKeepAlive.
    ApplyKeepAliveRule();
    Line(h, "Connection", FConnection);
    if (FDate != 0) Line(h, "Date", DateTimeToHttpDate(FDate));
    if (!FTransferEncoding.empty()) Line(h, "Transfer-Encoding", FTransferEncoding);
    if (!FAccept.empty()) Line(h, "Accept", FAccept);
    if (!FExpect.empty()) Line(h, "Expect", FExpect);
    if (!FFrom.empty()) Line(h, "From", FFrom);
    if (FIfModifiedSince != 0) Line(h, "If-Modified-Since", DateTimeToHttpDate(FIfModifiedSince));
    if (!FRange.empty()) Line(h, "Range", FRange);
    if (!FReferer.empty()) Line(h, "Referer", FReferer);
    if (FCookies->Count() > 0) {
      std::string c;
      for (int i = 0; i < FCookies->Count(); ++i) {
        if (i > 0) c += ';';
        c += QuoteCookie(FCookies->Strings(i));
      }
      Line(h, "Cookie", c);
    }
    if (HasBody(FMethod)) {
      if (!FContentType.empty()) Line(h, "Content-Type", FContentType);
      // A chunked body marks its own end, so no Content-Length goes beside it, even when
      // FContentLength is set as a limit.
      if (FContentLength >= 0 && !FSendChunked) Line(h, "Content-Length", std::to_string(FContentLength));
    }
    for (int i = 0; i < FHeaders->GetCount(); ++i) Line(h, FHeaders->GetKey(i), FHeaders->GetValueAt(i));
  }
  if (!FUserAgent.empty()) Line(h, "User-Agent", FUserAgent);
  return h;
}

// Follows the current FMethod, so the same code builds the tunnel's CONNECT while RunExchange has
// the method switched. The closing empty line ends the head.
std::string TKqHttpWebRequest::BuildRequestHead() {
  if (FSendChunked && FTransferEncoding.empty()) FTransferEncoding = "chunked";
  std::string head = std::string(RequestMethodName(FMethod)) + " " + RequestTarget() + " HTTP/" +
                     FProtocolVersion->ToString() + "\r\n";
  head += GetHeaderBlock();
  head += "\r\n";
  return head;
}

// ---- sending ----

void TKqHttpWebRequest::SendPiece(const uint8_t* Data, int32_t Count, TKqCancellationToken* Token) {
  if (BeforeSendData) {
    bool cancel = false;
    // The handler sees the bytes sent before this piece. Cancelling throws in the middle of the
    // body, and GetResponse then disconnects, since the connection cannot carry another request in
    // that state.
    BeforeSendData(this, SentCount, FContentLength, cancel);
    if (cancel) throw OperationCanceledException(kqhttp::SDataSendingCanceled);
  }
  ExchangeConnection->WriteBuffered(Data, 0, Count);
  SentCount += Count;
  // The token is looked at once per piece, so a smaller FSendBlockSize makes cancellation take
  // effect sooner.
  if (Token) Token->ThrowIfCancellationRequested();
}

void TKqHttpWebRequest::WriteHeadAndBody(TKqCancellationToken* Token) {
  TKqSecureConnection* c = ExchangeConnection;
  std::string head = BuildRequestHead();
  // Head and body go through one write buffer, so a small body need not travel separately from its
  // head. The flush at the end sends what is left.
  c->BeginWriteBuffering();
  c->WriteBuffered(reinterpret_cast<const uint8_t*>(head.data()), 0, static_cast<int32_t>(head.size()));
  // Each attempt sends the body from its start, so the count begins again.
  SentCount = 0;
  if (HasBody(FMethod)) {
    if (!FSendChunked) {
      int32_t block = FSendBlockSize > 0 ? FSendBlockSize : INT32_MAX;
      while (SentCount < FContentLength) {
        // The last piece is whatever remains: a length of 100000 with blocks of 40000 goes out as
        // 40000, 40000 and 20000. Without a block size the pieces are limited only by INT32_MAX.
        int32_t n = static_cast<int32_t>(std::min<int64_t>(FContentLength - SentCount, block));
        SendPiece(Content.data() + SentCount, n, Token);
      }
    } else {
      int32_t size = FSendBlockSize > 0 ? FSendBlockSize : (FContentLength >= 1 ? static_cast<int32_t>(std::min<int64_t>(FContentLength, INT32_MAX)) : 16384);
      // Only the stream needs a buffer here; the callback hands over a pointer to its own bytes.
      TBytes buf(FRequestStream ? static_cast<size_t>(size) : 0);
      // With no length set the loop runs until the source has nothing more. With one set it also
      // stops once that many bytes are sent.
      while (FContentLength == -1 || SentCount < FContentLength) {
        const uint8_t* piece = nullptr;
        int32_t count = 0;
        if (FRequestStream) {
          int64_t want = size;
          if (FContentLength >= 0) want = std::min<int64_t>(want, FContentLength - SentCount);
          count = static_cast<int32_t>(FRequestStream->Read(buf.data(), want));
          piece = buf.data();
        } else {
          OnGetNextChunkData(this, piece, count);
        }
        // An empty piece must not be written as a chunk, because a chunk of size zero marks the
        // end of the body.
        if (count <= 0 || !piece) break;
        char sz[24];
        // The size is in hexadecimal and leaves out the framing: 16384 bytes are announced as
        // "4000".
        int len = std::snprintf(sz, sizeof sz, "%X\r\n", static_cast<unsigned>(count));
        c->WriteBuffered(reinterpret_cast<const uint8_t*>(sz), 0, len);
        SendPiece(piece, count, Token);
        c->WriteBuffered(reinterpret_cast<const uint8_t*>("\r\n"), 0, 2);
      }
      // The zero-size chunk and the empty line after it end the body, also when no data was sent
      // at all.
      c->WriteBuffered(reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 0, 5);
    }
  }
  c->FlushWriteBuffer();
}

// ---- redirects ----

bool TKqHttpWebRequest::SameOrigin(const std::string& A, const std::string& B) {
  TKqUrlParts a = TKqHttpParser::ParseURL(A), b = TKqHttpParser::ParseURL(B);
  auto port = [](const TKqUrlParts& p) {
    int32_t v = 0;
    if (p.Port.size() > 1 && TryStrToInt(p.Port.substr(1), v)) return v;
    return DefaultPort(Scheme(p));
  };
  return LowerCaseAscii(Scheme(a)) == LowerCaseAscii(Scheme(b)) && LowerCaseAscii(a.Host) == LowerCaseAscii(b.Host) && port(a) == port(b);
}

std::string TKqHttpWebRequest::RedirectTarget(const std::string& Current, const std::string& Location,
                                              int32_t Status) {
  std::string target = Location;
  if (!Location.empty() && Location[0] == '/' && Location.find("//") == std::string::npos) {
    TKqUrlParts p = TKqHttpParser::ParseURL(Current);
    std::string host = p.Host.find(':') != std::string::npos ? "[" + p.Host + "]" : p.Host;
    target = Scheme(p) + "//" + host + p.Port + Location;
  }
  TKqUrlParts from = TKqHttpParser::ParseURL(Current), to = TKqHttpParser::ParseURL(target);
  // A target without a scheme of its own keeps the current one.
  std::string fs = LowerCaseAscii(Scheme(from)), ts = LowerCaseAscii(to.Scheme.empty() ? from.Scheme : to.Scheme);
  // Going from an encrypted scheme to a plain one is refused, as the request would then travel
  // readable. The opposite direction is allowed.
  if ((fs == "https:" || fs == "wss:") && ts != "https:" && ts != "wss:")
    throw HttpException(kqhttp::SInsecureRedirect, Status);
  return target;
}

// ---- Digest ----

std::string TKqHttpWebRequest::DigestHash(const std::string& Algorithm, const std::string& Text) {
  // The name is matched without regard to case. An unknown one throws here, whereas DigestStep
  // returns false for it.
  std::string a = UpperCaseAscii(Algorithm);
  if (a == "MD5") return DigestH(DigestAlgorithm::MD5, Text);
  if (a == "SHA-256") return DigestH(DigestAlgorithm::SHA256, Text);
  if (a == "SHA-512-256") return DigestH(DigestAlgorithm::SHA512_256, Text);
  throw HttpException(Format("Unknown digest algorithm '%s'", Algorithm.c_str()));
}

// Builds the Authorization header that answers a Digest challenge. When it returns false, headers
// and credentials are unchanged, so RunExchange can still turn to OnAuthenticationNeeded.
bool TKqHttpWebRequest::DigestStep(const std::string& Challenge) {
  std::string c = Trim(Challenge);
  size_t sp = c.find(' ');
  if (sp == std::string::npos || LowerCaseAscii(c.substr(0, sp)) != "digest") return false;
  std::string rest = Trim(c.substr(sp + 1));
  if (rest.empty()) return false;
  TKqKeyValueList params = TKqHttpParser::ParseParams(rest);
  // Returns the first parameter of that name, ignoring case. The flag tells an absent parameter
  // from an empty one.
  auto get = [&](const char* name, bool& found) {
    for (auto& kv : params)
      if (LowerCaseAscii(kv.first) == name) {
        found = true;
        return kv.second;
      }
    found = false;
    return std::string();
  };
  bool f;
  std::string qop = Trim(TKqHttpParser::GetToken(get("qop", f), ',', 1));
  // The hash ha2 covers the method and the target but not the body, so only "auth" can be
  // answered.
  if (LowerCaseAscii(qop) != "auth") return false;
  bool hasAlgorithm;
  std::string algText = get("algorithm", hasAlgorithm);
  std::string alg = UpperCaseAscii(algText);
  DigestAlgorithm a;
  // A missing or empty algorithm means MD5, the default of the scheme; an unknown name gives up
  // without an answer.
  if (alg == "SHA-256") a = DigestAlgorithm::SHA256;
  else if (alg == "SHA-512-256") a = DigestAlgorithm::SHA512_256;
  else if (alg == "MD5" || !hasAlgorithm || alg.empty()) a = DigestAlgorithm::MD5;
  else return false;
  std::string realm = get("realm", f), nonce = get("nonce", f), opaque = get("opaque", f);
  bool userhash = LowerCaseAscii(get("userhash", f)) == "true";
  const std::string& user = FCredentials->UserName;
  // With userhash the server receives a hash of "user:realm" in place of the name. The a1 text
  // below still uses the plain name.
  std::string sentUser = userhash ? DigestH(a, user + ":" + realm) : user;
  std::string a1 = user + ":" + realm + ":";
  // The guard stands before the password is appended, so leaving through an exception in DigestH
  // is covered too.
  TWipeOnExit wipeA1(a1);
  a1.append(FCredentials->Password.View());
  std::string ha1 = DigestH(a, a1);
  // The server repeats this hash over the target it received, so it must come from the same
  // function that fills the request line.
  std::string uri = RequestTarget();
  if (uri.empty()) uri = "/";
  std::string ha2 = DigestH(a, std::string(RequestMethodName(FMethod)) + ":" + uri);
  // The client nonce must differ for each answer. Its 16 bytes come from the configured generator,
  // or from the system when there is none.
  TBytes rnd(16);
  auto gen = RandomGenerator();
  if (gen) gen->Random(rnd.data(), 16);
  else SystemRandomBytes(rnd.data(), rnd.size());
  std::string cnonce = DigestH(a, Hex(rnd));
  // This counts the uses of the server's nonce. Each answer is made for a new challenge, so it is
  // the first use.
  const std::string nc = "00000001";
  std::string response = DigestH(a, ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":" + qop + ":" + ha2);
  // For this realm ha1 is as good as the password, so it is wiped once the response is computed.
  std::fill(ha1.begin(), ha1.end(), 0);
  std::string v = "Digest username=\"" + sentUser + "\", realm=\"" + realm + "\", uri=\"" + uri + "\", nonce=\"" +
                  nonce + "\", qop=auth, nc=" + nc + ", cnonce=\"" + cnonce + "\", response=\"" + response +
                  "\", opaque=\"" + opaque + "\"";
  // The server must learn which hash the answer used.
  if (hasAlgorithm && !algText.empty()) v += ", algorithm=" + algText;
  if (userhash) v += ", userhash=true";
  CheckHeaderText("Authorization", v);
  FHeaders->SetValue("Authorization", v);
  // The new type keeps GetHeaderBlock from writing a Basic or Bearer line beside the Digest one.
  FCredentials->AuthenticationType = watDigest;
  return true;
}

// ---- the exchange ----

void TKqHttpWebRequest::RunExchange(TKqHttpWebResponse& Response, TKqCancellationToken* Token, bool& Gateway,
                                    std::string& ServerMessage) {
  int32_t reconnections = 0, redirections = 0;
  bool digestTried = false;
  int32_t authRounds = 0;
  // One pass is one complete attempt on its own connection handle. It ends in a return, an
  // exception or a repeat; the counters above live across passes, so they limit the whole call.
  for (;;) {
    if (BeforeSendRequest) BeforeSendRequest(this);
    Url = TKqHttpParser::ParseURL(CurrentUri);
    if (Url.Scheme.empty()) Url.Scheme = "http:";
    // Credentials inside the URL replace those set on the request, also when only one of the two
    // parts is given.
    if (!Url.User.empty() || !Url.Password.empty()) {
      FCredentials->UserName = Url.User;
      FCredentials->Password = Url.Password;
    }
    int32_t port = 0;
    PortNumber = Url.Port.size() > 1 && TryStrToInt(Url.Port.substr(1), port) ? port : DefaultPort(Url.Scheme);
    std::string scheme = LowerCaseAscii(Url.Scheme);
    bool secure = scheme == "https:" || scheme == "wss:";

    TKqSecureConnectionParameters p;
    p.ConnectionGroupName = FConnectionGroupName;
    bool viaHttpProxy = !FProxy->Address.empty() && FProxy->SocksVersion == svNoSocks;
    p.Hostname = viaHttpProxy ? FProxy->Address : Url.Host;
    p.Port = viaHttpProxy ? FProxy->Port : PortNumber;
    p.IPVersion = FIPVersion;
    p.Timeout = FReadWriteTimeout;
    p.IsSecure = secure;
    p.SSLOptions.Assign(FSSLOptions.get());
    // Through an HTTP proxy the transport connects to the proxy, but the
    // certificate must name the URL's host.
    if (secure && p.SSLOptions.ServerName.empty()) p.SSLOptions.ServerName = Url.Host;
    p.AsyncMode = FAsyncMode;
    p.IOHandler = GetIOHandler();
    // The transport receives the address only when it has to do the proxy work itself. An HTTP
    // proxy is handled below with CONNECT.
    if (!viaHttpProxy) {
      p.ProxyOptions.Hostname = FProxy->Address;
      p.ProxyOptions.Port = FProxy->Port;
      p.ProxyOptions.Username = FProxy->Credentials.UserName;
      p.ProxyOptions.Password = FProxy->Credentials.Password;
      p.ProxyOptions.SocksVersion = FProxy->SocksVersion;
    }
    p.ProxyOptions.UseSystemSettings = FProxy->UseSystemSettings;
    p.ProxyOptions.HttpProxyByCaller = true;

    CheckAborted();
    // A named group with keep-alive reuses an idle connection of its pool
    // (the pool keeps its own reference); any other attempt gets a
    // connection of its own, whose creator's reference is the request's.
    const bool pooled = !FConnectionGroupName.empty() && FKeepAlive;
    TKqSecureConnection* conn;
    if (pooled) {
      conn = TKqConnectionPoolManager::GetConnection(p);
      conn->AddRef();
    } else {
      conn = new TKqSecureConnection;
      try {
        conn->Init(p);
      } catch (...) {
        // The connection is not yet stored in ExchangeConnection, so no later cleanup would
        // release it.
        conn->Release();
        throw;
      }
    }
    {
      // From here on Abort reaches the connection.
      std::lock_guard<std::mutex> g(Lock);
      ExchangeConnection = conn;
    }
    // The response gets a reference of its own, so that the request can drop its one
    // independently.
    conn->AddRef();
    Response.SetConnection(conn);
    Response.SetStatusCode(0);
    if (Token) Token->ThrowIfCancellationRequested();
    // An Abort that came before ExchangeConnection was set found no socket to shut down; this
    // check catches it.
    CheckAborted();

    if (!conn->HasConnected()) conn->Connect(Token);
    conn->SetTimeout(FReadWriteTimeout);
    if (HttpProxyInUse() && FMethod != rmCONNECT) {
      // The method is switched so that the head builder produces the CONNECT. It is put back on
      // failure too, or the caller would find its request changed.
      TKqRequestMethod saved = FMethod;
      CallerMethod = saved;
      FMethod = rmCONNECT;
      try {
        CheckAborted();
        std::string head = BuildRequestHead();
        conn->WriteBytes(TBytes(head.begin(), head.end()));
        CheckAborted();
        Response.Method = rmCONNECT;
        Response.RetrieveHeaders(Token);
      } catch (...) {
        FMethod = saved;
        throw;
      }
      FMethod = saved;
    }

    int32_t status = Response.GetStatusCodeValue();
    // 0 means that no tunnel was asked for, 200 that the proxy opened it. Any other status is
    // handled below like a server's answer, and the request itself is not sent.
    if (status == 0 || status == 200) {
      // Clears the proxy's 200, so that it cannot pass for the server's answer if sending fails.
      Response.SetStatusCode(0);
      try {
        if (secure) {
          CheckAborted();
          // Encryption starts only once the tunnel stands, because the proxy has to read the
          // CONNECT in plain text.
          conn->SetIsSecure(true);
        }
        // Making both methods equal turns off the tunnel form of the header block, even for a
        // caller's own CONNECT.
        CallerMethod = FMethod;
        CheckAborted();
        WriteHeadAndBody(Token);
        if (AfterSendRequest) AfterSendRequest(this);
        if (OnConnected) OnConnected(this);
        CheckAborted();
        Response.Method = FMethod;
        Response.RetrieveHeaders(Token);
        if (AfterRetrieveHeaders) AfterRetrieveHeaders(this);
      } catch (SocketException&) {
        // A fresh connection that fails ends the exchange; a reused one may
        // just have been dropped by the server while idle, so the attempt
        // counts as a gateway failure and is repeated on another.
        if (!pooled) throw;
        Gateway = true;
        Response.SetStatusCode(504);
      }
      status = Response.GetStatusCodeValue();
    }

    bool repeat = false;
    const std::string& text = Response.GetStatusDescription();
    if (status == 502 || status == 503 || status == 504) {
      ++reconnections;
      // With a maximum of 3, the third failure is still repeated and the fourth throws.
      if (reconnections > FMaximumAutomaticReconnections) {
        // The 504 was set locally after a socket failure, so the connection's own read error is
        // raised first.
        if (Gateway) conn->RaiseReadError();
        throw HttpException(text, status);
      }
      int32_t wait;
      if (status == 503) {
        int32_t ra = Response.GetRetryAfter();
        // A missing wait time, or one longer than the read/write time-out, ends the exchange at
        // once.
        if (ra < 1 || ra > FReadWriteTimeout) throw HttpException(text, status);
        wait = ra;
      } else {
        // Without a time from the server the pause grows with each failure: 1, 2, then 3 seconds.
        wait = reconnections;
      }
      // Sleeps in slices so that Abort is seen soon.
      for (int i = 0; i < wait * 10; ++i) {
        CheckAborted();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      repeat = true;
    } else if (status >= 300 && status <= 308) {
      ++redirections;
      if (status == 305) throw HttpException(kqhttp::SUseProxyRefused, status);
      const std::string& loc = Response.GetLocation();
      // A 304 normally has no location, so it throws here, and GetResponse returns it if the
      // caller allowed that code.
      if (redirections > FMaximumAutomaticRedirections || loc.empty() || loc == CurrentUri)
        throw HttpException(text, status);
      std::string target = RedirectTarget(CurrentUri, loc, status);
      // Compared again after completion, because a location such as "/a" may turn out to be the
      // current URL.
      if (target == CurrentUri) throw HttpException(text, status);
      bool sameOrigin = SameOrigin(CurrentUri, target);
      if (!sameOrigin) {
        // Credentials and cookies belong to the origin that was asked.
        CredentialsDropped = true;
        // Removes a stored Digest answer as well. CredentialsDropped stays set for the rest of the
        // call, even if a later redirect leads back.
        FHeaders->Remove("Authorization");
        FCookies->Clear();
      } else if (Response.GetCookies().Count() > 0) {
        // The cookies of the redirecting answer replace the old set; they are not merged with it.
        FCookies->Clear();
        FCookies->AddStrings(Response.GetCookies());
      }
      if (FMethod == rmCONNECT) FMethod = rmGET;
      CurrentUri = target;
      repeat = true;
    } else if (status >= 400) {
      CheckAborted();
      bool allowed = FAllowedStatusCodes.Contains(StatusCodeIndex(status));
      // The body of a refused status is read now as the error text. For an allowed status it stays
      // unread for the caller.
      if ((Response.GetContentLength() > 0 || Response.GetChunked()) && !allowed) ServerMessage = Response.ReadAsString();
      if (status == 401 && !allowed) {
        // Digest is tried once per call. A second 401 means the answer was refused, so only the
        // callback, with its limited rounds, is left.
        if (!digestTried && !CredentialsDropped && DigestStep(Response.GetAuthenticate())) {
          digestTried = true;
          repeat = true;
        } else if (OnAuthenticationNeeded && authRounds < MaxAuthenticationRounds) {
          ++authRounds;
          OnAuthenticationNeeded(this);
          repeat = true;
        }
      }
      // This throws for allowed codes too; GetResponse catches the exception and hands the
      // response over.
      if (!repeat) throw HttpException(text, status, ServerMessage);
    }
    if (!repeat) return;
    ServerMessage.clear();
    // The next pass does not continue on this connection, where part of the old answer may still
    // be unread.
    conn->Close();
    Response.SetConnection(nullptr);
    ReleaseExchange();
    Gateway = false;
    CheckAborted();
  }
}

std::unique_ptr<TKqHttpWebResponse> TKqHttpWebRequest::GetResponse(TKqCancellationToken* Token) {
  CheckAborted();
  CheckInactive();
  CheckBeforeSend();
  LastStatusCode = 0;
  LastStatusText.clear();
  CredentialsDropped = false;
  auto response = std::make_unique<TCRHttpWebResponse>();
  bool gateway = false;
  std::string serverMessage;
  try {
    RunExchange(*response, Token, gateway, serverMessage);
  } catch (Exception& e) {
    if (OnConnected) OnConnected(this);
    int32_t status = response->GetStatusCodeValue();
    // The exception's own status wins, since the response may hold 0 or an earlier value.
    if (auto* he = dynamic_cast<HttpException*>(&e); he && he->StatusCode != 0) status = he->StatusCode;
    LastStatusCode = status;
    LastStatusText = response->GetStatusDescription().empty() ? e.Message() : response->GetStatusDescription();
    bool aborted;
    {
      std::lock_guard<std::mutex> g(Lock);
      aborted = Aborted;
    }
    // The connection stays held here, so that the caller can read the body of the allowed error.
    if (!aborted && status != 0 && FAllowedStatusCodes.Contains(StatusCodeIndex(status))) return response;
    response->NotReusableOnError();
    response.reset();
    Disconnect();
    // Abort shows up as a failed read or write, so the flag decides that the caller sees a
    // cancellation.
    if (aborted) throw OperationCanceledException(kqhttp::SOperationCanceled);
    // Another kind of error after a server status becomes an HttpException with that status.
    // Gateway failures and existing HttpExceptions are rethrown unchanged.
    if (!gateway && status != 0 && status != 200 && !dynamic_cast<HttpException*>(&e))
      throw HttpException(LastStatusText, status, serverMessage);
    throw;
  }
  if (OnConnected) OnConnected(this);
  // After redirects this is the address that actually answered.
  response->ResponseUri = CurrentUri;
  return response;
}

}  // namespace tavrin
