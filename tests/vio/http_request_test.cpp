// The HTTP client against a capturing loopback server: request heads, the
// pre-send checks, body framings of responses, redirects, retries,
// authentication headers and Abort from another thread.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/clr_exceptions.h"
#include "base/rtl_streams.h"
#include "base/net_exceptions.h"
#include "tcp_test_util.h"
#include "vio/http_request.h"

namespace tavrin {
namespace {

using tcp_test::Listen;
using tcp_test::SendAll;

// Serves each connection once: reads one request (head and framed body),
// records it and writes what Handler answers, then closes.
class CaptureServer {
 public:
  using Handler = std::function<std::string(const std::string& Request, int Index)>;
  explicit CaptureServer(Handler h) : handler_(std::move(h)) {
    auto [fd, port] = Listen();
    fd_ = fd;
    port_ = port;
    thread_ = std::thread([this] { Run(); });
  }
  ~CaptureServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  int Port() const { return port_; }
  std::string Url(const std::string& path = "/") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::vector<std::string> Requests() {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
  }

 private:
  static std::string ReadRequest(int c) {
    std::string r;
    char buf[4096];
    auto more = [&]() {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 3000) <= 0) return false;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return false;
      r.append(buf, static_cast<size_t>(n));
      return true;
    };
    while (r.find("\r\n\r\n") == std::string::npos)
      if (!more()) return r;
    size_t headEnd = r.find("\r\n\r\n") + 4;
    std::string head = r.substr(0, headEnd);
    if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
      while (r.find("\r\n0\r\n\r\n", headEnd - 2) == std::string::npos)
        if (!more()) break;
    } else if (size_t p = head.find("Content-Length: "); p != std::string::npos) {
      size_t len = std::stoul(head.substr(p + 16));
      while (r.size() < headEnd + len)
        if (!more()) break;
    }
    return r;
  }
  void Run() {
    int index = 0;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req = ReadRequest(c);
      {
        std::lock_guard<std::mutex> g(m_);
        requests_.push_back(req);
      }
      std::string answer = handler_(req, index++);
      SendAll(c, answer);
      shutdown(c, SHUT_WR);
      close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex m_;
  std::vector<std::string> requests_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

std::string Head(const std::string& req) { return req.substr(0, req.find("\r\n\r\n") + 4); }

TEST(HttpStatusTest, IndexTakesFirstNamedEntry) {
  const std::pair<int, TKqHttpStatusCode> cases[] = {{302, scFound},       {303, scRedirectMethod},
                                                     {307, scRedirectKeepVerb}, {200, scOK},
                                                     {506, scVariantAlsoNegotiates}, {299, scUnknown}, {0, scUnknown}};
  for (auto [code, value] : cases) EXPECT_EQ(StatusCodeIndex(code), value) << code;
  EXPECT_EQ(HttpStatusCodeValue(scUnknown), 0);
  EXPECT_EQ(HttpException::CreateEnum(scNotModified, "x").StatusCode, 304);
  EXPECT_EQ(HttpException::CreateCode(404, "x").GetStatusCode(), scNotFound);
}

TEST(HttpRequestTest, PreSendChecksRaiseTheirTexts) {
  struct Case {
    const char* name;
    std::function<void(TKqHttpWebRequest&)> setup;
    const char* message;
  };
  TMemoryStream stream;
  const Case cases[] = {
      {"get body", [](auto& r) { r.SetContentLength(0); }, "Cannot send a content-body with the GET verb-type"},
      {"head chunked", [&](auto& r) { r.SetMethod(rmHEAD); r.SetSendChunked(true); },
       "Cannot send a content-body with the HEAD verb-type"},
      {"post no length", [](auto& r) { r.SetMethod(rmPOST); }, "ContentLength must be set for POST or PUT requests"},
      {"chunked no stream", [](auto& r) { r.SetMethod(rmPUT); r.SetSendChunked(true); },
       "RequestStream must be assigned when SendChunked is set"},
      {"stream not chunked", [&](auto& r) { r.SetMethod(rmPOST); r.SetContentLength(0); r.SetRequestStream(&stream); },
       "RequestStream should not be assigned when SendChunked is set"},
      {"short buffer", [](auto& r) { r.SetMethod(rmPOST); r.SetContentLength(5); r.WriteBuffer(TBytes{1, 2}); },
       "You must write ContentLength bytes to the request buffer before calling GetResponse"},
      {"te chunked", [](auto& r) { r.SetTransferEncoding("chunked"); },
       "SendChunked must be set when TransferEncoding is set"},
  };
  for (const auto& c : cases) {
    TKqHttpWebRequest r("http://127.0.0.1:9/");
    c.setup(r);
    try {
      r.GetResponse();
      ADD_FAILURE() << c.name;
    } catch (const HttpException& e) {
      EXPECT_EQ(e.Message(), c.message) << c.name;
    }
  }
  TKqHttpWebRequest r;
  r.SetSendChunked(true);
  EXPECT_THROW(r.SetTransferEncoding("BINARY"), ArgumentException);
  EXPECT_THROW(r.WriteBuffer(TBytes{1}), HttpException);
  EXPECT_THROW(r.Headers().Add("Accept", "x"), Exception);
  EXPECT_THROW(r.Headers().Add("X-Evil", "a\r\nInjected: 1"), HttpException);
  r.Headers().SetText("X-Test=1");
  EXPECT_EQ(r.Headers().GetValue("x-test"), "1");
}

TEST(HttpRequestTest, GoldenHeads) {
  CaptureServer s([](const std::string&, int) { return kOk; });
  {
    TKqHttpWebRequest r(s.Url("/a dir/b.php;p?x=1#frag"));
    r.SetAccept("*/*");
    r.SetUserAgent("tavrin");
    r.Cookies().Add("a=1");
    r.Cookies().Add("b=two words");
    r.Headers().Add("X-One", "1");
    auto resp = r.GetResponse();
    EXPECT_EQ(resp->ReadAsString(), "ok");
  }
  {
    TKqHttpWebRequest r(s.Url("/post"));
    r.SetMethod(rmPOST);
    r.SetContentType("text/plain");
    r.SetContentLength(5);
    r.WriteBuffer(TBytes{'h', 'e', 'l', 'l', 'o'});
    r.SetKeepAlive(false);
    r.GetResponse();
  }
  std::string body(40000, 'z');
  {
    TMemoryStream ms;
    ms.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    ms.SetPosition(0);
    TKqHttpWebRequest r(s.Url("/put"));
    r.SetMethod(rmPUT);
    r.SetSendChunked(true);
    r.SetRequestStream(&ms);
    r.SetSendBlockSize(30000);
    r.GetResponse();
  }
  {
    TKqHttpWebRequest r(s.Url("/opt"));
    r.SetMethod(rmOPTIONS);
    r.CachePolicy().Level = clReload;
    r.GetResponse();
  }
  auto req = s.Requests();
  ASSERT_EQ(req.size(), 4u);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s.Port()) + "\r\n";
  EXPECT_EQ(req[0], "GET /a%20dir/b.php;p?x=1 HTTP/1.1\r\n" + host +
                        "Connection: keep-alive\r\nAccept: */*\r\nCookie: a=1;\"b=two words\"\r\nX-One: 1\r\n"
                        "User-Agent: tavrin\r\n\r\n");
  EXPECT_EQ(req[1], "POST /post HTTP/1.1\r\n" + host +
                        "Connection: close\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(Head(req[2]), "PUT /put HTTP/1.1\r\n" + host + "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n");
  EXPECT_EQ(req[2].substr(Head(req[2]).size()),
            "7530\r\n" + body.substr(0, 30000) + "\r\n2710\r\n" + body.substr(30000) + "\r\n0\r\n\r\n");
  EXPECT_EQ(req[3], "OPTIONS /opt HTTP/1.1\r\n" + host +
                        "Cache-Control: no-cache\r\nPragma: no-cache\r\nConnection: keep-alive\r\n\r\n");
}

TEST(HttpRequestTest, AuthorizationHeaders) {
  CaptureServer s([](const std::string&, int) { return kOk; });
  {
    TKqHttpWebRequest r(s.Url("/"));
    r.Credentials().UserName = "Aladdin";
    r.Credentials().Password = "open sesame";
    r.GetResponse();
  }
  {
    TKqHttpWebRequest r(s.Url("/"));
    r.Credentials().AuthenticationType = watBearerToken;
    r.Credentials().Token = "tok.en";
    r.GetResponse();
  }
  auto req = s.Requests();
  ASSERT_EQ(req.size(), 2u);
  EXPECT_NE(req[0].find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"), std::string::npos);
  EXPECT_NE(req[1].find("\r\nAuthorization: Bearer tok.en\r\n"), std::string::npos);
}

struct BodyCase {
  const char* name;
  std::string response;
  std::string body;        // expected body when no error
  const char* error;       // expected message, or null
};

TEST(HttpResponseTest, BodyFramings) {
  const BodyCase cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello", nullptr},
      {"chunked ext trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n0\r\nX-Trail: t\r\n\r\n",
       "hello world", nullptr},
      {"both, chunked wins",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
       "0123456789", nullptr},
      {"close delimited", "HTTP/1.0 200 OK\r\n\r\nuntil close", "until close", nullptr},
      {"not http", "FTP/1.1 200 OK\r\n\r\n", "", "Unknown protocol"},
      {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", "",
       "Protocol error: message length is invalid"},
      {"chunk without crlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n", "",
       "Protocol error: message is invalid"},
      {"short length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", "",
       "Protocol error: message length is invalid"},
      {"too many lines", "HTTP/1.1 200 OK\r\n" + [] {
         std::string h;
         for (int i = 0; i < 600; ++i) h += "X-" + std::to_string(i) + ": v\r\n";
         return h;
       }() + "\r\n",
       "", "HTTP response is too large"},
  };
  for (const auto& c : cases) {
    CaptureServer s([&](const std::string&, int) { return c.response; });
    TKqHttpWebRequest r(s.Url("/"));
    try {
      auto resp = r.GetResponse();
      std::string got = resp->ReadAsString();
      if (c.error) {
        ADD_FAILURE() << c.name << " read " << got;
      } else {
        EXPECT_EQ(got, c.body) << c.name;
      }
      if (std::string(c.name) == "chunked ext trailer") {
        EXPECT_EQ(resp->GetResponseHeader("X-Trail"), "t");
      }
    } catch (const Exception& e) {
      if (!c.error) {
        ADD_FAILURE() << c.name << ": " << e.Message();
      } else {
        EXPECT_EQ(e.Message(), c.error) << c.name;
      }
    }
  }
}

TEST(HttpResponseTest, CloseDelimitedBodyWithPausesIsWhole) {
  std::string big(1 << 20, 'q');
  for (size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  auto [fd, port] = Listen();
  std::thread server([&, fd = fd] {
    int c = accept(fd, nullptr, nullptr);
    tcp_test::RecvUntilQuiet(c, 200);
    SendAll(c, "HTTP/1.1 200 OK\r\nSet-Cookie: sid=42; Path=/; HttpOnly\r\nSet-Cookie: other=1\r\n\r\n");
    for (size_t off = 0; off < big.size(); off += 262144) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      SendAll(c, big.substr(off, 262144));
    }
    close(c);
  });
  TKqHttpWebRequest r("http://127.0.0.1:" + std::to_string(port) + "/");
  auto resp = r.GetResponse();
  EXPECT_EQ(resp->ReadAsString(), big);
  ASSERT_EQ(resp->GetCookies().Count(), 1);
  EXPECT_EQ(resp->GetCookies().Strings(0), "sid=42");
  server.join();
  close(fd);
}

TEST(HttpRequestTest, Redirects) {
  CaptureServer other([](const std::string&, int) { return kOk; });
  CaptureServer s([&](const std::string& req, int) -> std::string {
    if (req.rfind("GET /start ", 0) == 0)
      return "HTTP/1.1 302 Found\r\nLocation: /next\r\nSet-Cookie: s=1; Path=/\r\nContent-Length: 0\r\n\r\n";
    if (req.rfind("GET /next ", 0) == 0) return kOk;
    if (req.rfind("GET /self ", 0) == 0)
      return "HTTP/1.1 301 Moved\r\nLocation: " + std::string("http://127.0.0.1:") + "PORT/self\r\n\r\n";
    if (req.rfind("GET /loop", 0) == 0) {
      static std::atomic<int> n{0};
      return "HTTP/1.1 307 Again\r\nLocation: /loop" + std::to_string(++n) + "\r\nContent-Length: 0\r\n\r\n";
    }
    if (req.rfind("GET /away ", 0) == 0)
      return "HTTP/1.1 302 Found\r\nLocation: " + other.Url("/there") + "\r\nContent-Length: 0\r\n\r\n";
    if (req.rfind("GET /proxy ", 0) == 0) return "HTTP/1.1 305 Use Proxy\r\nLocation: http://127.0.0.1:1/\r\n\r\n";
    return "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  });
  {
    TKqHttpWebRequest r(s.Url("/start"));
    auto resp = r.GetResponse();
    EXPECT_EQ(resp->ResponseUri, s.Url("/next"));
    auto req = s.Requests();
    EXPECT_NE(req.back().find("\r\nCookie: s=1\r\n"), std::string::npos);
  }
  {
    TKqHttpWebRequest r(s.Url("/loop"));
    try {
      r.GetResponse();
      ADD_FAILURE();
    } catch (const HttpException& e) {
      EXPECT_EQ(e.StatusCode, 307);
    }
    EXPECT_EQ(r.GetLastStatusCode(), scRedirectKeepVerb);
    auto req = s.Requests();
    EXPECT_EQ(std::count_if(req.begin(), req.end(), [](const std::string& x) { return x.rfind("GET /loop", 0) == 0; }),
              51);
  }
  {
    TKqHttpWebRequest r(s.Url("/away"));
    r.Credentials().UserName = "u";
    r.Credentials().Password = "p";
    r.Cookies().Add("c=1");
    r.GetResponse();
    auto req = s.Requests();
    EXPECT_NE(req.back().find("Authorization: Basic"), std::string::npos);
    auto there = other.Requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].find("Authorization"), std::string::npos);
    EXPECT_EQ(there[0].find("Cookie"), std::string::npos);
  }
  {
    TKqHttpWebRequest r(s.Url("/proxy"));
    try {
      r.GetResponse();
      ADD_FAILURE();
    } catch (const HttpException& e) {
      EXPECT_EQ(e.StatusCode, 305);
    }
  }
  EXPECT_EQ(TKqHttpWebRequest::RedirectTarget("https://h/a", "/next", 302), "https://h/next");
  EXPECT_EQ(TKqHttpWebRequest::RedirectTarget("https://h/a", "/a//b", 302), "/a//b");
  EXPECT_THROW(TKqHttpWebRequest::RedirectTarget("https://h/a", "http://h/b", 302), HttpException);
  EXPECT_FALSE(TKqHttpWebRequest::SameOrigin("http://h:80/a", "http://h:81/a"));
  EXPECT_TRUE(TKqHttpWebRequest::SameOrigin("http://h/a", "http://H:80/b"));
}

TEST(HttpRequestTest, RedirectToSameAddressRaises) {
  std::string url;
  CaptureServer s([&](const std::string&, int) {
    return "HTTP/1.1 301 Moved\r\nLocation: " + url + "\r\nContent-Length: 0\r\n\r\n";
  });
  url = s.Url("/same");
  TKqHttpWebRequest r(url);
  try {
    r.GetResponse();
    ADD_FAILURE();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode, 301);
  }
  EXPECT_EQ(s.Requests().size(), 1u);
}

TEST(HttpRequestTest, RetriesAndStatuses) {
  CaptureServer s([](const std::string& req, int) -> std::string {
    if (req.rfind("GET /ra0 ", 0) == 0) return "HTTP/1.1 503 Busy\r\nRetry-After: 0\r\nContent-Length: 0\r\n\r\n";
    if (req.rfind("GET /ra2 ", 0) == 0) return "HTTP/1.1 503 Busy\r\nRetry-After: 2\r\nContent-Length: 0\r\n\r\n";
    if (req.rfind("GET /bad ", 0) == 0) return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n";
    if (req.rfind("GET /304 ", 0) == 0) return "HTTP/1.1 304 Not Modified\r\n\r\n";
    return "HTTP/1.1 401 Unauthorized\r\nContent-Length: 6\r\n\r\nno way";
  });
  struct Case {
    const char* path;
    int32_t maxReconnect;
    int32_t status;
    size_t attempts;
    int64_t minMs;  // the waits before the retries
  };
  const Case cases[] = {
      {"/ra0", 10, 503, 1, 0}, {"/ra2", 1, 503, 2, 1900}, {"/bad", 2, 502, 3, 2900}, {"/304", 10, 304, 1, 0}};
  size_t before = 0;
  for (const auto& c : cases) {
    TKqHttpWebRequest r(s.Url(c.path));
    r.SetMaximumAutomaticReconnections(c.maxReconnect);
    auto t0 = std::chrono::steady_clock::now();
    try {
      r.GetResponse();
      ADD_FAILURE() << c.path;
    } catch (const HttpException& e) {
      EXPECT_EQ(e.StatusCode, c.status) << c.path;
    }
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    size_t now = s.Requests().size();
    EXPECT_EQ(now - before, c.attempts) << c.path;
    EXPECT_GE(ms, c.minMs) << c.path;
    before = now;
  }
  TKqHttpWebRequest allowed(s.Url("/304"));
  allowed.SetAllowedStatusCodes({scNotModified});
  EXPECT_EQ(allowed.GetResponse()->GetStatusCode(), scNotModified);

  TKqHttpWebRequest denied(s.Url("/secret"));
  try {
    denied.GetResponse();
    ADD_FAILURE();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode, 401);
    EXPECT_EQ(e.ServerMessage, "no way");
  }
}

TEST(HttpRequestTest, AbortFromAnotherThread) {
  auto [fd, port] = Listen();
  std::thread server([fd = fd] {
    int c = accept(fd, nullptr, nullptr);
    tcp_test::RecvUntilQuiet(c, 2500);  // never answers
    close(c);
  });
  TKqHttpWebRequest r("http://127.0.0.1:" + std::to_string(port) + "/");
  std::thread aborter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    r.Abort();
  });
  try {
    r.GetResponse();
    ADD_FAILURE();
  } catch (const OperationCanceledException& e) {
    EXPECT_EQ(e.Message(), "Operation canceled");
  }
  aborter.join();
  server.join();
  close(fd);
}

// A python http.server that answers Digest (MD5 or SHA-256 by path prefix)
// and checks the client's answer, "algorithm" included; checked with curl.
const char* kDigestServer = R"PY(import hashlib, http.server, re, sys
REALM, NONCE, USER, PASS = "tavrin", "n0nce-7", "alice", "s3cret"
ALGS = {"MD5": hashlib.md5, "SHA-256": hashlib.sha256}
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def send(self, code, body, headers=()):
        self.send_response(code)
        for k, v in headers: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body))); self.end_headers(); self.wfile.write(body)
    def do_GET(self):
        alg = "SHA-256" if self.path.startswith("/sha256") else "MD5"
        h = lambda s: ALGS[alg](s.encode()).hexdigest()
        auth = self.headers.get("Authorization", "")
        if auth.startswith("Digest "):
            f = {m.group(1): (m.group(3) if m.group(3) is not None else m.group(2)) for m in re.finditer(r'(\w+)=("([^"]*)"|[^,\s]*)', auth[7:])}
            ha1 = h(f"{f.get('username')}:{REALM}:{PASS}"); ha2 = h(f"GET:{f.get('uri')}")
            want = h(f"{ha1}:{f.get('nonce')}:{f.get('nc')}:{f.get('cnonce')}:{f.get('qop')}:{ha2}")
            if f.get("nonce") == NONCE and f.get("uri") == self.path and f.get("response") == want and f.get("algorithm", "MD5") == alg:
                return self.send(200, ("digest-ok " + alg).encode())
        self.send(401, b"denied", [("WWW-Authenticate", f'Digest realm="{REALM}", qop="auth", nonce="{NONCE}", opaque="op", algorithm={alg}')])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)PY";

std::string RunText(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  pclose(p);
  return out;
}

TEST(HttpRequestTest, DigestHashMatchesOpenssl) {
  TAVRIN_REQUIRE_PEER("openssl");
  tcp_test::TempDir dir;
  const std::string texts[] = {"", "abc", std::string(300, 'x') + "\xc3\xa9"};
  const std::pair<const char*, const char*> algs[] = {{"MD5", "-md5"}, {"sha-256", "-sha256"}, {"SHA-512-256", "-sha512-256"}};
  for (const auto& t : texts) {
    dir.Write("in", t);
    for (auto [name, opt] : algs) {
      std::string out = RunText(std::string("openssl dgst -r ") + opt + " '" + dir.File("in") + "'");
      EXPECT_EQ(TKqHttpWebRequest::DigestHash(name, t), out.substr(0, out.find(' '))) << name << " " << t.size();
    }
  }
  EXPECT_THROW(TKqHttpWebRequest::DigestHash("SHA-1", "x"), HttpException);
}

TEST(HttpRequestTest, DigestAgainstPythonServer) {
  TAVRIN_REQUIRE_PEER("/usr/bin/python3");
  tcp_test::TempDir dir;
  dir.Write("digest.py", kDigestServer);
  const int port = tcp_test::FreePort();
  tcp_test::Process proc({"/usr/bin/python3", dir.File("digest.py"), std::to_string(port)}, dir.File("py.log"));
  ASSERT_TRUE(proc.WaitListening(port)) << dir.Read("py.log");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  for (const char* path : {"/md5/a b?x=1", "/sha256/doc"}) {
    TKqHttpWebRequest r(base + path);
    r.Credentials().UserName = "alice";
    r.Credentials().Password = "s3cret";
    auto resp = r.GetResponse();
    EXPECT_EQ(resp->ReadAsString().substr(0, 9), "digest-ok") << path;
    EXPECT_EQ(r.Credentials().AuthenticationType, watDigest);
  }
  TKqHttpWebRequest bad(base + "/sha256/doc");
  bad.Credentials().UserName = "alice";
  bad.Credentials().Password = "wrong";
  try {
    bad.GetResponse();
    ADD_FAILURE();
  } catch (const HttpException& e) {
    EXPECT_EQ(e.StatusCode, 401);
    EXPECT_EQ(e.ServerMessage, "denied");
  }
}

// The server's address as seen through a proxy tunnel: CONNECT first, then
// the request itself inside the tunnel.
void ExpectThroughProxy(int proxyPort, CaptureServer& target, const std::string& user = "",
                        const std::string& password = "") {
  TKqHttpWebRequest r(target.Url("/via"));
  r.Proxy().Address = "127.0.0.1";
  r.Proxy().Port = proxyPort;
  r.Proxy().Credentials.UserName = user;
  r.Proxy().Credentials.Password = password;
  r.SetUserAgent("tavrin-test");
  auto resp = r.GetResponse();
  EXPECT_EQ(resp->ReadAsString(), "ok");
  auto req = target.Requests();
  ASSERT_FALSE(req.empty());
  EXPECT_EQ(req.back().rfind("GET /via HTTP/1.1\r\n", 0), 0u) << req.back();
  EXPECT_EQ(req.back().find("Proxy-Authorization"), std::string::npos) << req.back();
}

TEST(HttpRequestTest, TunnelThroughTinyproxy) {
  TAVRIN_REQUIRE_PEER("tinyproxy");
  CaptureServer target([](const std::string&, int) { return kOk; });
  for (bool auth : {false, true}) {
    SCOPED_TRACE(auth ? "BasicAuth" : "open");
    tcp_test::TempDir dir;
    const int port = tcp_test::FreePort();
    dir.Write("tinyproxy.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(port) +
                                    "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\nAllow 127.0.0.1\n"
                                    "ConnectPort " + std::to_string(target.Port()) + "\n" +
                                    (auth ? "BasicAuth tuser tpass\n" : ""));
    chmod(dir.Path().c_str(), 0755);
    tcp_test::Process proc({"tinyproxy", "-d", "-c", dir.File("tinyproxy.conf")}, dir.File("tp.log"));
    ASSERT_TRUE(proc.WaitListening(port)) << dir.Read("tp.log");
    ExpectThroughProxy(port, target, auth ? "tuser" : "", auth ? "tpass" : "");
    if (auth) {
      TKqHttpWebRequest r(target.Url("/via"));
      r.Proxy().Address = "127.0.0.1";
      r.Proxy().Port = port;
      try {
        r.GetResponse();
        ADD_FAILURE();
      } catch (const HttpException& e) {
        EXPECT_EQ(e.StatusCode, 407);
      }
    }
  }
}

TEST(HttpRequestTest, TunnelThroughSquid) {
  TAVRIN_REQUIRE_PEER("squid");
  CaptureServer target([](const std::string&, int) { return kOk; });
  tcp_test::TempDir dir;
  const int port = tcp_test::FreePort();
  const std::string d = dir.Path();
  dir.Write("squid.conf", "http_port 127.0.0.1:" + std::to_string(port) + "\nvisible_hostname tavrin-test\npid_filename " +
                              d + "/squid.pid\ncache_log " + d + "/cache.log\naccess_log stdio:" + d +
                              "/access.log\ncache_store_log none\ncoredump_dir " + d +
                              "\ncache deny all\nshutdown_lifetime 0 seconds\npinger_enable off\n"
                              "dns_nameservers 127.0.0.1\nacl loopback src 127.0.0.0/8\nacl loopdst dst 127.0.0.0/8\n"
                              "acl SSL_ports port 1-65535\nhttp_access deny !loopback\nhttp_access deny !loopdst\n"
                              "http_access allow all\n");
  ASSERT_EQ(std::system(("chown -R proxy:proxy '" + d + "'").c_str()), 0);
  tcp_test::Process proc({"squid", "-N", "-f", dir.File("squid.conf")}, dir.File("squid.out"));
  ASSERT_TRUE(proc.WaitListening(port, std::chrono::seconds(60))) << dir.Read("squid.out") << dir.Read("cache.log");
  ExpectThroughProxy(port, target);
}

TEST(HttpRequestTest, AuthenticationHandlerMendsCredentials) {
  CaptureServer s([](const std::string& req, int) -> std::string {
    if (req.find("Authorization: Basic dTpnb29k\r\n") != std::string::npos) return kOk;
    return "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\nContent-Length: 0\r\n\r\n";
  });
  for (bool mend : {true, false}) {
    TKqHttpWebRequest r(s.Url("/"));
    int asked = 0;
    r.OnAuthenticationNeeded = [&](TObject*) {
      ++asked;
      if (mend) {
        r.Credentials().UserName = "u";
        r.Credentials().Password = "good";
      }
    };
    if (mend) {
      EXPECT_EQ(r.GetResponse()->ReadAsString(), "ok");
      EXPECT_EQ(asked, 1);
    } else {
      // A handler that changes nothing does not make the request loop forever.
      EXPECT_THROW(r.GetResponse(), HttpException);
      EXPECT_EQ(asked, TKqHttpWebRequest::MaxAuthenticationRounds);
    }
  }
}

// nginx serves a 1 MB file with Content-Length and, gzipped, chunked; the
// bytes must equal what curl receives from the same URLs.
TEST(HttpResponseTest, NginxBodiesMatchCurl) {
  TAVRIN_REQUIRE_PEER("nginx");
  TAVRIN_REQUIRE_PEER("curl");
  tcp_test::TempDir dir;
  const std::string d = dir.Path();
  const int port = tcp_test::FreePort();
  ASSERT_EQ(std::system(("mkdir -p '" + d + "/www'").c_str()), 0);
  std::string big;
  for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + " of the test file\n";
  dir.Write("www/big.txt", big);
  dir.Write("nginx.conf", "daemon off; master_process off; worker_processes 1;\npid " + d + "/nginx.pid; error_log " + d +
                              "/error.log info;\nevents { worker_connections 64; }\nhttp {\n  access_log " + d +
                              "/access.log;\n  client_body_temp_path " + d + "/tb; proxy_temp_path " + d +
                              "/tp; fastcgi_temp_path " + d + "/tf; uwsgi_temp_path " + d + "/tu; scgi_temp_path " + d +
                              "/ts;\n  types { text/plain txt; }\n  server {\n    listen 127.0.0.1:" + std::to_string(port) +
                              ";\n    root " + d + "/www;\n    location /gz/ { gzip on; gzip_types text/plain; "
                              "gzip_min_length 1; alias " + d + "/www/; }\n  }\n}\n");
  ASSERT_EQ(std::system(("chmod -R a+rX '" + d + "'").c_str()), 0);
  tcp_test::Process proc({"nginx", "-c", dir.File("nginx.conf")}, dir.File("nginx.out"));
  ASSERT_TRUE(proc.WaitListening(port)) << dir.Read("nginx.out") << dir.Read("error.log");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    TKqHttpWebRequest r(base + "/big.txt");
    auto resp = r.GetResponse();
    EXPECT_EQ(resp->GetContentLength(), static_cast<int64_t>(big.size()));
    EXPECT_EQ(resp->ReadAsString(), big);
  }
  {
    TKqHttpWebRequest r(base + "/gz/big.txt");
    r.Headers().Add("Accept-Encoding", "gzip");
    auto resp = r.GetResponse();
    EXPECT_TRUE(resp->GetChunked());
    EXPECT_EQ(resp->GetContentEncoding(), "gzip");
    std::string got = resp->ReadAsString();
    ASSERT_EQ(std::system(("curl -s -o '" + d + "/curl.gz' -H 'Accept-Encoding: gzip' " + base + "/gz/big.txt").c_str()), 0);
    EXPECT_EQ(got, dir.Read("curl.gz"));
    EXPECT_FALSE(resp->GetChunked());
  }
}

TEST(HttpResponseTest, BodilessAnswersIgnoreTheirLength) {
  CaptureServer s([](const std::string&, int) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"); });
  TKqHttpWebRequest r(s.Url("/"));
  r.SetMethod(rmHEAD);
  auto resp = r.GetResponse();
  EXPECT_EQ(resp->GetContentLength(), 0);
  EXPECT_EQ(resp->ReadAsString(), "");
  EXPECT_EQ(resp->GetResponseHeader("content-length"), "1000");
  EXPECT_THROW(resp->GetResponseHeader("X-None"), Exception);
}

}  // namespace
}  // namespace tavrin
