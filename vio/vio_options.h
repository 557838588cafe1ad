// The option objects that describe a connection's transport: the HTTP tunnel
// (THttpOptions), an HTTP or SOCKS proxy (TProxyOptions, with the lookup of
// the system's proxy environment variables), TLS (TSSLOptions) and the SSH
// tunnel (TSSHOptions). They are plain data owned by one connection; copies
// are made with Assign, and the connection pool compares them with Equals.
// Invariants: passwords, key passwords and tokens are wiped when an object
// is freed (and in the destination before Assign overwrites them), and no
// operation here puts them into text meant to be shown.
#pragma once

#include <cstdint>
#include <string>

#include "base/secret_string.h"
#include "base/rtl_classes.h"
#include "base/secure_wipe.h"

namespace tavrin {

enum TCRSocksVersion : int { svNoSocks = 0, svSocks4 = 1, svSocks5 = 2 };
enum TCRProxyType : int { ptAll = 0, ptHttp = 1, ptHttps = 2, ptFtp = 3, ptSocks = 4 };
enum THttpAuthenticationType : int { atBasic = 0, atBearerToken = 1 };

// Chooses which environment entry GetSystemProxy uses.
using TOnSelectProxyTypeEvent = TMethod<void(TCRProxyType& AType)>;

// The name of a proxy kind in the environment ("all", "http", ...).
const char* ProxyTypeName(TCRProxyType Type) noexcept;

// What a proxy URL of the environment holds: host (without brackets), port
// (0 when absent or not a number) and the percent-decoded user name and
// password of its userinfo. The path is dropped.
struct TSystemProxy {
  std::string Host;
  int32_t Port = 0;
  std::string Username;
  TSecretString Password;
};
// Parses one proxy value ("[scheme://][user[:password]@]host[:port][/path]",
// hosts in brackets for IPv6); false when it names no host.
bool ParseProxyValue(const std::string& Value, TSystemProxy& Result);

class TProxyOptions : public TPersistent {
  TAVRIN_CLASS(TProxyOptions, TPersistent)

 public:
  TProxyOptions() = default;
  TProxyOptions(const TProxyOptions&) = delete;
  TProxyOptions& operator=(const TProxyOptions&) = delete;
  ~TProxyOptions() override;

  // False for null; compares host, port, user name, password, SOCKS version,
  // HttpProxyByCaller and UseSystemSettings (not ResolveDNS, not the event).
  bool Equals(const TProxyOptions* Other) const;

  // Looks the proxy up in the environment (see the source); sets
  // SystemProxyFound and returns it. The second form also answers the
  // credentials of the URL's userinfo (empty when it has none).
  bool GetSystemProxy(std::string& Host, int32_t& Port);
  bool GetSystemProxy(TSystemProxy& Proxy);

  std::string Hostname;
  int32_t Port = 0;
  std::string Username;
  TSecretString Password;
  TCRSocksVersion SocksVersion = svNoSocks;
  bool ResolveDNS = true;
  bool HttpProxyByCaller = false;
  bool UseSystemSettings = false;
  bool SystemProxyFound = false;
  TOnSelectProxyTypeEvent OnSelectProxyType;

 protected:
  // Copies every field but SystemProxyFound (the event included).
  void AssignTo(TPersistent& Dest) const override;
};

class THttpOptions : public TPersistent {
  TAVRIN_CLASS(THttpOptions, TPersistent)

 public:
  THttpOptions() = default;
  THttpOptions(const THttpOptions&) = delete;
  THttpOptions& operator=(const THttpOptions&) = delete;
  ~THttpOptions() override;

  // Compares Url, Username, Password, Token, AuthenticationType and
  // TrustServerCertificate (not Enabled, not ProxyOptions).
  bool Equals(const THttpOptions* Other) const;

  // The proxy of the tunnel's requests; ArgumentException "ProxyOptions"
  // when none is set.
  TProxyOptions& GetProxyOptions() const;
  void SetProxyOptions(TProxyOptions* Value) noexcept { ProxyOptions = Value; }
  bool HasProxyOptions() const noexcept { return ProxyOptions != nullptr; }

  // Reads one of the older stored property names
  // ("HttpOptions.ProxyOptions.Hostname", ...Port, ...Username, ...Password)
  // into ProxyOptions when it is set; true when Name is one of them.
  // Nothing is ever written under those names.
  bool ReadStoredProperty(const std::string& Name, const std::string& Value);

  bool Enabled = false;
  std::string Url;
  std::string Username;
  TSecretString Password;
  TSecretString Token;
  THttpAuthenticationType AuthenticationType = atBasic;
  bool TrustServerCertificate = false;

 protected:
  void AssignTo(TPersistent& Dest) const override;

 private:
  TProxyOptions* ProxyOptions = nullptr;  // not owned
};

class TSSLOptions : public TPersistent {
  TAVRIN_CLASS(TSSLOptions, TPersistent)

 public:
  TSSLOptions() = default;
  TSSLOptions(const TSSLOptions&) = delete;
  TSSLOptions& operator=(const TSSLOptions&) = delete;
  ~TSSLOptions() override;

  // Compares every field.
  bool Equals(const TSSLOptions* Other) const;

  bool Enabled = false;
  std::string CA;
  std::string Cert;
  std::string Key;
  TSecretString KeyPassword;
  std::string Cipher;
  bool IgnoreServerCertificateValidity = false;
  bool IgnoreServerCertificateConstraints = false;
  bool IgnoreServerCertificateInsecurity = false;
  bool TrustServerCertificate = false;
  bool TrustSelfSignedCertificate = false;
  std::string WalletPath;
  std::string ServerCertDN;
  // The host name sent in server_name and checked against the server's
  // certificate; empty means the host connected to. An https request sets
  // it to its URL's host, since the transport may connect to a proxy.
  std::string ServerName;
  std::string TlsOptionText;

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

class TSSHOptions : public TPersistent {
  TAVRIN_CLASS(TSSHOptions, TPersistent)

 public:
  TSSHOptions() = default;
  TSSHOptions(const TSSHOptions&) = delete;
  TSSHOptions& operator=(const TSSHOptions&) = delete;
  ~TSSHOptions() override;

  // Compares every field.
  bool Equals(const TSSHOptions* Other) const;

  bool Enabled = false;
  std::string Hostname;
  int32_t Port = 0;  // 0: the SSH client's default port 22
  std::string Username;
  TSecretString Password;
  std::string ClientKey;
  TSecretString ClientKeyPassword;
  std::string ServerKey;
  std::string Path;

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

}  // namespace tavrin
