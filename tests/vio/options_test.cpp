// Transport options (assignment, comparison, the system proxy lookup) and the
// handler seam (the handler Vio over a scripted handler, the base handler's
// refusals, the registry of secure handlers).
#include "vio/vio_options.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/clr_exceptions.h"
#include "base/net_exceptions.h"
#include "vio/io_handler.h"

namespace tavrin {
namespace {

// ---------------------------------------------------------------------------
// Equals / AssignTo

// A field of an option class: how to change it, how to see the change, and
// whether Equals looks at it. Assign copies every field in these tables.
template <class T>
struct FieldCase {
  const char* name;
  std::function<void(T&)> change;
  std::function<bool(const T&)> changed;
  bool compared;
};

#define FIELD(T, expr, check, compared) \
  FieldCase<T> { #expr, [](T& o) { expr; }, [](const T& o) { return check; }, compared }

template <class T>
void CheckFieldTable(const std::vector<FieldCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    T a, b;
    EXPECT_TRUE(a.Equals(&b));
    EXPECT_FALSE(c.changed(a));
    c.change(a);
    EXPECT_EQ(a.Equals(&b), !c.compared);
    EXPECT_EQ(b.Equals(&a), !c.compared);
    T copy;
    copy.Assign(&a);
    EXPECT_TRUE(c.changed(copy)) << "copied by Assign";
    EXPECT_TRUE(copy.Equals(&a));
  }
  T a;
  EXPECT_FALSE(a.Equals(nullptr));
}

struct SelectorHolder {
  void Select(TCRProxyType& t) { t = ptHttps; }
};

TEST(TProxyOptions, EqualsAndAssignTable) {
  SelectorHolder holder;
  CheckFieldTable<TProxyOptions>({
      FIELD(TProxyOptions, o.Hostname = "proxy", o.Hostname == "proxy", true),
      FIELD(TProxyOptions, o.Port = 3128, o.Port == 3128, true),
      FIELD(TProxyOptions, o.Username = "u", o.Username == "u", true),
      FIELD(TProxyOptions, o.Password = "p", o.Password == "p", true),
      FIELD(TProxyOptions, o.SocksVersion = svSocks5, o.SocksVersion == svSocks5, true),
      FIELD(TProxyOptions, o.HttpProxyByCaller = true, o.HttpProxyByCaller == true, true),
      FIELD(TProxyOptions, o.UseSystemSettings = true, o.UseSystemSettings == true, true),
      FIELD(TProxyOptions, o.ResolveDNS = false, o.ResolveDNS == false, false),
  });
  TProxyOptions a;
  EXPECT_EQ(a.Port, 0);
  EXPECT_TRUE(a.ResolveDNS);
  EXPECT_EQ(a.SocksVersion, svNoSocks);
  a.ResolveDNS = false;
  a.SystemProxyFound = true;
  a.OnSelectProxyType = TOnSelectProxyTypeEvent::Bind<&SelectorHolder::Select>(&holder);
  TProxyOptions b;
  b.Assign(&a);
  EXPECT_FALSE(b.ResolveDNS);
  EXPECT_FALSE(b.SystemProxyFound) << "SystemProxyFound is not copied";
  EXPECT_TRUE(b.OnSelectProxyType == a.OnSelectProxyType) << "the event is copied";
}

TEST(THttpOptions, EqualsAndAssignTable) {
  CheckFieldTable<THttpOptions>({
      FIELD(THttpOptions, o.Url = "http://x/t.php", o.Url == "http://x/t.php", true),
      FIELD(THttpOptions, o.Username = "u", o.Username == "u", true),
      FIELD(THttpOptions, o.Password = "p", o.Password == "p", true),
      FIELD(THttpOptions, o.Token = "t", o.Token == "t", true),
      FIELD(THttpOptions, o.AuthenticationType = atBearerToken, o.AuthenticationType == atBearerToken, true),
      FIELD(THttpOptions, o.TrustServerCertificate = true, o.TrustServerCertificate == true, true),
      FIELD(THttpOptions, o.Enabled = true, o.Enabled == true, false),
  });
}

TEST(THttpOptions, ProxyOptionsAreAssignedOnlyWhenBothHaveThem) {
  TProxyOptions srcProxy, dstProxy;
  srcProxy.Hostname = "proxy";
  srcProxy.Port = 8080;
  THttpOptions src;
  src.Url = "http://tunnel/";
  src.SetProxyOptions(&srcProxy);

  THttpOptions bare;  // no proxy options: tunnel settings copied, proxy left alone
  bare.Assign(&src);
  EXPECT_EQ(bare.Url, "http://tunnel/");
  EXPECT_FALSE(bare.HasProxyOptions());
  try {
    bare.GetProxyOptions();
    FAIL() << "no proxy options";
  } catch (const ArgumentException& e) {
    EXPECT_STREQ(e.what(), "ProxyOptions");
  }

  THttpOptions withProxy;
  withProxy.SetProxyOptions(&dstProxy);
  withProxy.Assign(&src);
  EXPECT_EQ(&withProxy.GetProxyOptions(), &dstProxy) << "the reference stays; the values are copied";
  EXPECT_EQ(dstProxy.Hostname, "proxy");
  EXPECT_EQ(dstProxy.Port, 8080);
  EXPECT_TRUE(src.Equals(&withProxy)) << "ProxyOptions are not compared";
}

TEST(THttpOptions, OlderStoredProxyPropertiesAreRead) {
  TProxyOptions proxy;
  THttpOptions o;
  EXPECT_TRUE(o.ReadStoredProperty("HttpOptions.ProxyOptions.Hostname", "dropped")) << "read without a target";
  o.SetProxyOptions(&proxy);
  EXPECT_TRUE(o.ReadStoredProperty("HttpOptions.ProxyOptions.Hostname", "p1"));
  EXPECT_TRUE(o.ReadStoredProperty("HttpOptions.ProxyOptions.Port", "3128"));
  EXPECT_TRUE(o.ReadStoredProperty("HttpOptions.ProxyOptions.Username", "u"));
  EXPECT_TRUE(o.ReadStoredProperty("HttpOptions.ProxyOptions.Password", "pw"));
  EXPECT_FALSE(o.ReadStoredProperty("HttpOptions.ProxyOptions.SocksVersion", "2"));
  EXPECT_FALSE(o.ReadStoredProperty("Url", "x"));
  EXPECT_EQ(proxy.Hostname, "p1");
  EXPECT_EQ(proxy.Port, 3128);
  EXPECT_EQ(proxy.Username, "u");
  EXPECT_EQ(proxy.Password, "pw");
}

TEST(TSSLOptions, EqualsAndAssignTable) {
  CheckFieldTable<TSSLOptions>({
      FIELD(TSSLOptions, o.Enabled = true, o.Enabled == true, true),
      FIELD(TSSLOptions, o.CA = "ca.pem", o.CA == "ca.pem", true),
      FIELD(TSSLOptions, o.Cert = "c.pem", o.Cert == "c.pem", true),
      FIELD(TSSLOptions, o.Key = "k.pem", o.Key == "k.pem", true),
      FIELD(TSSLOptions, o.KeyPassword = "kp", o.KeyPassword == "kp", true),
      FIELD(TSSLOptions, o.Cipher = "AES", o.Cipher == "AES", true),
      FIELD(TSSLOptions, o.IgnoreServerCertificateValidity = true, o.IgnoreServerCertificateValidity == true, true),
      FIELD(TSSLOptions, o.IgnoreServerCertificateConstraints = true, o.IgnoreServerCertificateConstraints == true, true),
      FIELD(TSSLOptions, o.IgnoreServerCertificateInsecurity = true, o.IgnoreServerCertificateInsecurity == true, true),
      FIELD(TSSLOptions, o.TrustServerCertificate = true, o.TrustServerCertificate == true, true),
      FIELD(TSSLOptions, o.TrustSelfSignedCertificate = true, o.TrustSelfSignedCertificate == true, true),
      FIELD(TSSLOptions, o.WalletPath = "/w", o.WalletPath == "/w", true),
      FIELD(TSSLOptions, o.ServerCertDN = "CN=x", o.ServerCertDN == "CN=x", true),
      FIELD(TSSLOptions, o.TlsOptionText = "t", o.TlsOptionText == "t", true),
  });
}

TEST(TSSHOptions, EqualsAndAssignTable) {
  CheckFieldTable<TSSHOptions>({
      FIELD(TSSHOptions, o.Enabled = true, o.Enabled == true, true),
      FIELD(TSSHOptions, o.Hostname = "h", o.Hostname == "h", true),
      FIELD(TSSHOptions, o.Port = 22, o.Port == 22, true),
      FIELD(TSSHOptions, o.Username = "u", o.Username == "u", true),
      FIELD(TSSHOptions, o.Password = "p", o.Password == "p", true),
      FIELD(TSSHOptions, o.ClientKey = "k", o.ClientKey == "k", true),
      FIELD(TSSHOptions, o.ClientKeyPassword = "kp", o.ClientKeyPassword == "kp", true),
      FIELD(TSSHOptions, o.ServerKey = "s", o.ServerKey == "s", true),
      FIELD(TSSHOptions, o.Path = "/keys", o.Path == "/keys", true),
  });
}

TEST(OptionClasses, AssigningAcrossClassesRaises) {
  TProxyOptions proxy;
  TSSLOptions ssl;
  TSSHOptions ssh;
  THttpOptions http;
  const TPersistent* sources[] = {&proxy, &ssl, &ssh, &http};
  TPersistent* dests[] = {&proxy, &ssl, &ssh, &http};
  for (const TPersistent* s : sources)
    for (TPersistent* d : dests) {
      if (static_cast<const void*>(s) == static_cast<void*>(d)) continue;
      SCOPED_TRACE(std::string(s->ClassName()) + " -> " + d->ClassName());
      try {
        d->Assign(s);
        ADD_FAILURE() << "assigned";
      } catch (const EConvertError& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Cannot assign a ") + s->ClassName() + " to a " + d->ClassName());
      }
    }
}

// ---------------------------------------------------------------------------
// GetSystemProxy

// Sets and restores the proxy variables of the environment.
class ProxyEnvironment {
 public:
  ProxyEnvironment() {
    for (const char* kind : {"all", "http", "https", "ftp", "socks"}) {
      for (bool upper : {false, true}) {
        std::string name = std::string(kind) + "_proxy";
        if (upper)
          for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        const char* v = std::getenv(name.c_str());
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
        unsetenv(name.c_str());
      }
    }
  }
  ~ProxyEnvironment() {
    for (auto& [name, v] : saved_) {
      if (v)
        setenv(name.c_str(), v->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
  }
  void Set(const std::map<std::string, std::string>& vars) {
    for (auto& [name, _] : saved_) unsetenv(name.c_str());
    for (auto& [name, value] : vars) setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

struct SelectHolder {
  TCRProxyType kind;
  void Select(TCRProxyType& t) { t = kind; }
};

TEST(TProxyOptions, GetSystemProxyTable) {
  ProxyEnvironment env;
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<TCRProxyType> select;  // none: the default (socks)
    const char* host;                    // "" = not found
    int32_t port;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {{{"http_proxy", "10.0.0.5:3128"}}, ptHttp, "10.0.0.5", 3128, "", ""},
      {{{"all_proxy", "10.0.0.9:1080"}}, std::nullopt, "10.0.0.9", 1080, "", ""},  // socks unset: all
      {{{"socks_proxy", "s:1"}, {"all_proxy", "a:2"}}, std::nullopt, "s", 1, "", ""},
      {{{"http_proxy", "http://10.1.1.1:8080"}}, ptHttp, "10.1.1.1", 8080, "", ""},
      {{{"http_proxy", "proxy.local"}}, ptHttp, "proxy.local", 0, "", ""},
      {{{"http_proxy", "lower:1"}, {"HTTP_PROXY", "upper:2"}}, ptHttp, "lower", 1, "", ""},  // lower first
      {{{"HTTP_PROXY", "upper:2"}}, ptHttp, "upper", 2, "", ""},
      {{{"http_proxy", ""}, {"HTTP_PROXY", "upper:2"}}, ptHttp, "upper", 2, "", ""},  // empty lower
      // userinfo: the proxy's credentials, never the host
      {{{"http_proxy", "http://u:p@proxy:3128"}}, ptHttp, "proxy", 3128, "u", "p"},
      {{{"http_proxy", "http://user%40corp:p%3Ass@proxy:3128/"}}, ptHttp, "proxy", 3128, "user@corp", "p:ss"},
      {{{"http_proxy", "http://only@proxy"}}, ptHttp, "proxy", 0, "only", ""},
      // the path is dropped
      {{{"http_proxy", "http://proxy:3128/some/path"}}, ptHttp, "proxy", 3128, "", ""},
      {{{"http_proxy", "proxy:3128/"}}, ptHttp, "proxy", 3128, "", ""},
      // brackets
      {{{"socks_proxy", "[::1]:1080"}}, std::nullopt, "::1", 1080, "", ""},
      {{{"socks_proxy", "socks5://u:p@[fe80::1]:1080"}}, std::nullopt, "fe80::1", 1080, "u", "p"},
      {{{"socks_proxy", "[::1]"}}, std::nullopt, "::1", 0, "", ""},
      {{{"http_proxy", "proxy:notaport"}}, ptHttp, "proxy", 0, "", ""},
      {{{"http_proxy", "proxy:99999"}}, ptHttp, "proxy", 0, "", ""},
      {{{"https_proxy", "h:1"}}, ptHttp, "", 0, "", ""},  // another kind only
      {{}, std::nullopt, "", 0, "", ""},
      {{{"http_proxy", "http://"}}, ptHttp, "", 0, "", ""},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (auto& [k, v] : c.vars) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    env.Set(c.vars);
    TProxyOptions o;
    SelectHolder holder{c.select.value_or(ptSocks)};
    if (c.select) o.OnSelectProxyType = TOnSelectProxyTypeEvent::Bind<&SelectHolder::Select>(&holder);
    std::string host = "stale";
    int32_t port = -1;
    const bool found = o.GetSystemProxy(host, port);
    EXPECT_EQ(found, std::string(c.host) != "");
    EXPECT_EQ(o.SystemProxyFound, found);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    TSystemProxy p;
    EXPECT_EQ(o.GetSystemProxy(p), found);
    EXPECT_EQ(p.Username, c.user);
    EXPECT_EQ(p.Password, c.password);
  }
}

// ---------------------------------------------------------------------------
// Handlers

struct THandle : TObject {
  int32_t timeout = 0;
  bool connected = true;
  bool secure = false;
  std::string incoming;
  std::string written;
};

class TScriptedHandler : public TCRIOHandler {
 public:
  std::string GetHandlerName() const override { return "scripted"; }
  std::unique_ptr<TObject> Connect(const std::string& Hostname, int32_t Port, const THttpOptions*,
                                   const TProxyOptions* ProxyOptions, const TSSLOptions* SSLOptions,
                                   const TSSHOptions*, TIPVersion) override {
    ++connects;
    lastHost = Hostname;
    lastPort = Port;
    lastProxyHost = ProxyOptions->Hostname;
    lastSSLEnabled = SSLOptions->Enabled;
    auto h = std::make_unique<THandle>();
    h->incoming = script;
    return h;
  }
  void Disconnect(TObject* Handle) override { static_cast<THandle*>(Handle)->connected = false; ++disconnects; }
  int32_t ReadNoWait(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    auto* h = static_cast<THandle*>(Handle);
    int32_t n = std::min<int32_t>(Count, static_cast<int32_t>(h->incoming.size()));
    std::memcpy(Buffer + Offset, h->incoming.data(), static_cast<size_t>(n));
    h->incoming.erase(0, static_cast<size_t>(n));
    ++reads;
    return n;
  }
  int32_t Write(TObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    static_cast<THandle*>(Handle)->written.append(reinterpret_cast<const char*>(Buffer + Offset),
                                                  static_cast<size_t>(Count));
    return Count;
  }
  bool WaitForData(TObject* Handle, int32_t) override { return !static_cast<THandle*>(Handle)->incoming.empty(); }
  int32_t GetTimeout(TObject* Handle) override { return static_cast<THandle*>(Handle)->timeout; }
  void SetTimeout(TObject* Handle, int32_t Value) override { static_cast<THandle*>(Handle)->timeout = Value; }
  void SetIsSecure(TObject* Handle, bool Value) override { static_cast<THandle*>(Handle)->secure = Value; }
  bool GetIsSecure(TObject* Handle) override { return static_cast<THandle*>(Handle)->secure; }

  std::string script = "hello world";
  int connects = 0, disconnects = 0, reads = 0;
  std::string lastHost, lastProxyHost;
  int32_t lastPort = 0;
  bool lastSSLEnabled = false;
};

TEST(TCRVioHandler, ForwardsToTheHandlerAndItsHandle) {
  TScriptedHandler handler;
  TProxyOptions proxy;
  proxy.Hostname = "proxyhost";
  TSSLOptions ssl;
  ssl.Enabled = true;
  TCRVioHandler vio("db", 1433, &handler, nullptr, &proxy, &ssl, nullptr, ivIPv4);
  proxy.Hostname = "changed later";  // the Vio holds its own copy
  EXPECT_EQ(vio.GetProxyOptions().Hostname, "proxyhost");

  // Before Connect: no handle, nothing read, the time-out is kept.
  uint8_t buf[64] = {};
  EXPECT_EQ(vio.Read(buf, 0, 5), 0);
  EXPECT_EQ(vio.ReadNoWait(buf, 0, 5), 0);
  EXPECT_FALSE(vio.WaitForData(0));
  EXPECT_FALSE(vio.GetIsSecure());
  EXPECT_EQ(handler.reads, 0);
  vio.SetTimeout(15);
  EXPECT_EQ(vio.GetTimeout(), 15);

  vio.Connect();
  ASSERT_NE(vio.GetHandle(), nullptr);
  EXPECT_EQ(handler.lastHost, "db");
  EXPECT_EQ(handler.lastPort, 1433);
  EXPECT_EQ(handler.lastProxyHost, "proxyhost");
  EXPECT_TRUE(handler.lastSSLEnabled);
  EXPECT_EQ(static_cast<THandle*>(vio.GetHandle())->timeout, 15) << "Connect passes the kept time-out on";
  vio.SetTimeout(20);
  EXPECT_EQ(vio.GetTimeout(), 20);
  EXPECT_EQ(vio.GetReceiveTimeout(), 20);

  // Small reads go through the read-ahead buffer: one handler read.
  EXPECT_TRUE(vio.WaitForData(0));
  EXPECT_EQ(vio.Read(buf, 0, 5), 5);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), "hello");
  EXPECT_EQ(vio.Read(buf, 0, 6), 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 6), " world");
  EXPECT_EQ(handler.reads, 1);

  const uint8_t out[] = {'a', 'b', 'c'};
  EXPECT_EQ(vio.Write(out, 1, 2), 2);
  EXPECT_EQ(static_cast<THandle*>(vio.GetHandle())->written, "bc");

  vio.SetIsSecure(true);
  EXPECT_TRUE(vio.GetIsSecure());

  int fired = 0;
  struct Counter {
    int* n;
    void OnClose(TObject*) { ++*n; }
  } counter{&fired};
  vio.SetOnClose(TNotifyEvent::Bind<&Counter::OnClose>(&counter));
  vio.Close();
  EXPECT_EQ(handler.disconnects, 1);
  ASSERT_NE(vio.GetHandle(), nullptr) << "the handle lives on until the next Connect";
  EXPECT_FALSE(static_cast<THandle*>(vio.GetHandle())->connected);
  EXPECT_EQ(fired, 0) << "the handler Vio fires no OnClose";

  vio.Connect();  // a fresh handle
  EXPECT_EQ(handler.connects, 2);
  EXPECT_TRUE(static_cast<THandle*>(vio.GetHandle())->connected);
}

TEST(TCRVioHandler, HasNoAsynchronousReads) {
  TScriptedHandler handler;
  TCRVioHandler vio("h", 1, &handler, nullptr, nullptr, nullptr, nullptr, ivIPv4);
  TBytes buf(8);
  auto cb = TAsyncCallback();
  EXPECT_THROW(
      {
        try {
          vio.BeginRead(buf, 0, 8, nullptr, cb);
        } catch (const Exception& e) {
          EXPECT_STREQ(e.what(), "Input/Output error");
          throw;
        }
      },
      Exception);
  EXPECT_THROW(vio.EndRead(nullptr), Exception);
}

// A handler that provides only Connect: every other operation refuses.
class TBareHandler : public TCRIOHandler {
 public:
  std::unique_ptr<TObject> Connect(const std::string&, int32_t, const THttpOptions*, const TProxyOptions*,
                                   const TSSLOptions*, const TSSHOptions*, TIPVersion) override {
    return std::make_unique<TObject>();
  }
};

TEST(TCRIOHandler, BaseOperationsRaiseMustBeOverriden) {
  TBareHandler h;
  TObject handle;
  uint8_t b[1];
  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const Case cases[] = {
      {[&] { h.ReadNoWait(&handle, b, 0, 1); }, "The TCRIOHandler.ReadNoWait function must be overriden"},
      {[&] { h.Read(&handle, b, 0, 1); }, "The TCRIOHandler.Read function must be overriden"},
      {[&] { h.Write(&handle, b, 0, 1); }, "The TCRIOHandler.Write function must be overriden"},
      {[&] { h.WaitForData(&handle, 0); }, "The TCRIOHandler.WaitForData function must be overriden"},
      {[&] { h.GetTimeout(&handle); }, "The TCRIOHandler.GetTimeout function must be overriden"},
      {[&] { h.SetTimeout(&handle, 1); }, "The TCRIOHandler.SetTimeout procedure must be overriden"},
      {[&] { h.Disconnect(&handle); }, "The TCRIOHandler.Disconnect procedure must be overriden"},
      {[&] { h.Renegotiate(&handle); }, "The TCRIOHandler.Renegotiate procedure must be overriden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  EXPECT_FALSE(h.GetIsSecure(&handle));
  EXPECT_NO_THROW(h.SetIsSecure(&handle, true));
  EXPECT_EQ(h.GetHandlerName(), "");
}

TEST(TCRIOHandlerUtils, RegistersClientsAndSecureHandlers) {
  TBareHandler h;
  TObject a, b;
  TCRIOHandlerUtils::RegisterVio(h, &a);
  TCRIOHandlerUtils::RegisterVio(h, &b);
  EXPECT_EQ(h.GetClients(), (std::vector<TObject*>{&a, &b}));
  TCRIOHandlerUtils::UnregisterVio(h, &a);
  TCRIOHandlerUtils::UnregisterVio(h, &a);  // twice is harmless
  EXPECT_EQ(h.GetClients(), (std::vector<TObject*>{&b}));

  // No TLS engine plugged in: a plain refusal.
  EXPECT_FALSE(TCRIOHandlerUtils::HandlerAvailable("ssl"));
  try {
    TCRIOHandlerUtils::CreateHandler("ssl");
    FAIL() << "created";
  } catch (const SocketException& e) {
    EXPECT_STREQ(e.what(), "Secure connection is not available");
    EXPECT_EQ(e.ErrorCode, 0);
  }
  TCRIOHandlerUtils::RegisterHandlerFactory(
      "ssl", [](TObject*) -> std::unique_ptr<TCRIOHandler> { return std::make_unique<TScriptedHandler>(); });
  auto handler = TCRIOHandlerUtils::CreateHandler("ssl");
  EXPECT_EQ(handler->GetHandlerName(), "scripted");
  TCRIOHandlerUtils::RegisterHandlerFactory("ssl", nullptr);
  EXPECT_FALSE(TCRIOHandlerUtils::HandlerAvailable("ssl"));
}

}  // namespace
}  // namespace tavrin
