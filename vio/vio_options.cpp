// Transport option objects: assignment, comparison and the system proxy
// lookup. A proxy value of the environment is read as a URL: an optional
// scheme, optional userinfo (the proxy's credentials), the host (IPv6 in
// brackets), an optional port, and a path that is dropped.
#include "vio/vio_options.h"

#include <cstdlib>
#include <cstring>
#include <string.h>

#include "base/ascii.h"
#include "base/clr_exceptions.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

// Copies and compares the transport option objects and reads proxy settings from the environment.
// GetSystemProxy turns a proxy kind into a variable name through ProxyTypeName, fetches the value,
// and has ParseProxyValue split it into host, port and credentials. The AssignTo methods copy
// field by field into an object of the same class and leave other destinations to TPersistent.
// Passwords, tokens and key passwords are copied with AssignSecret and wiped in the destructors. A
// THttpOptions only borrows its TProxyOptions, so assignment copies settings between two proxy
// objects and leaves the pointers alone.
const char* ProxyTypeName(TCRProxyType Type) noexcept {
  switch (Type) {
    case ptAll: return "all";
    case ptHttp: return "http";
    case ptHttps: return "https";
    case ptFtp: return "ftp";
    case ptSocks: return "socks";
  }
  return "";
}

namespace {

// Answers -1 for a character that is no hex digit, so PercentDecode can tell it from the valid
// digit value 0.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// %XX sequences decoded; a malformed one is kept as it stands.
std::string PercentDecode(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Two characters must follow the sign, so "%4" at the end of the text stays as it is. For
    // "%41", hi is 4 and lo is 1, giving 65, the letter A. Decoded output is not scanned again:
    // "%2541" becomes "%41".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Empty, non-numeric and out-of-range text all give 0, the value that also stands for an absent
// port; "70000" therefore yields 0 and the host is still accepted.
int32_t PortValue(const std::string& s) {
  int32_t port = 0;
  if (s.empty() || !TryStrToInt(s, port) || port < 0 || port > 65535) return 0;
  return port;
}

// An unset variable and an empty one both come back as an empty string, which the fallback from
// name to name in GetSystemProxy relies on. The null test is needed because a std::string must not
// be built from a null pointer.
std::string EnvValue(const std::string& Name) {
  const char* v = std::getenv(Name.c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace

// Worked example: "u:p%3Aq@px:81/x" has no scheme, so start is 0 and the authority is
// "u:p%3Aq@px:81". Cutting at '@' leaves "px:81", and the result is user "u", password "p:q", host
// "px" and port 81.
bool ParseProxyValue(const std::string& Value, TSystemProxy& Result) {
  // All fields are reset first, so nothing of an earlier parse survives in a reused Result.
  Result.Host.clear();
  Result.Port = 0;
  Result.Username.clear();
  WipeString(Result.Password);
  const std::string v = Trim(Value);
  size_t start = 0;
  size_t scheme = v.find("://");
  if (scheme != std::string::npos) start = scheme + 3;
  // The authority ends at the path, query or fragment.
  size_t end = v.find_first_of("/?#", start);
  if (end == std::string::npos) end = v.size();
  // The authority is cut out before '@' is looked for, so a '/', '?' or '#' within the credentials
  // has to be written percent-encoded.
  std::string authority = v.substr(start, end - start);
  // The last '@' separates the credentials, so an unencoded one in a password stays there:
  // "u:a@b@px" gives password "a@b" and host "px".
  size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    // The first colon ends the user name, and later ones belong to the password. The split comes
    // before decoding, so a %3A in the user name does not count as the separator.
    size_t colon = userinfo.find(':');
    if (colon == std::string::npos) {
      Result.Username = PercentDecode(userinfo);
    } else {
      Result.Username = PercentDecode(userinfo.substr(0, colon));
      std::string pw = userinfo.substr(colon + 1);
      Result.Password = PercentDecode(pw);
      WipeString(pw);
    }
    WipeString(userinfo);
  }
  // Brackets have to be handled first, because the colons inside an IPv6 host would otherwise be
  // taken for the port separator.
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string::npos) {
      // Without a closing bracket the whole rest is the host and the port stays 0: "[ab:81" gives
      // host "ab:81".
      Result.Host = authority.substr(1);
    } else {
      Result.Host = authority.substr(1, close - 1);
      if (close + 1 < authority.size() && authority[close + 1] == ':')
        Result.Port = PortValue(authority.substr(close + 2));
    }
  } else {
    size_t colon = authority.find(':');
    if (colon == std::string::npos) {
      Result.Host = authority;
    } else {
      Result.Host = authority.substr(0, colon);
      Result.Port = PortValue(authority.substr(colon + 1));
    }
  }
  // On false the other fields may still be filled: "u:p@" sets user name and password but leaves
  // the host empty.
  return !Result.Host.empty();
}

// ---------------------------------------------------------------------------
// TProxyOptions

TProxyOptions::~TProxyOptions() { WipeString(Password); }

// The class check has to precede the static_cast. SystemProxyFound is left out since it records
// the outcome of a lookup made by the object itself.
void TProxyOptions::AssignTo(TPersistent& Dest) const {
  if (!Dest.InheritsFrom(TProxyOptions::StaticClassInfo())) return TPersistent::AssignTo(Dest);
  auto& d = static_cast<TProxyOptions&>(Dest);
  d.Hostname = Hostname;
  d.Port = Port;
  d.Username = Username;
  AssignSecret(d.Password, Password);
  d.SocksVersion = SocksVersion;
  d.ResolveDNS = ResolveDNS;
  d.HttpProxyByCaller = HttpProxyByCaller;
  d.UseSystemSettings = UseSystemSettings;
  d.OnSelectProxyType = OnSelectProxyType;
}

bool TProxyOptions::Equals(const TProxyOptions* Other) const {
  if (!Other) return false;
  return Hostname == Other->Hostname && Port == Other->Port && Username == Other->Username &&
         Password == Other->Password && SocksVersion == Other->SocksVersion &&
         HttpProxyByCaller == Other->HttpProxyByCaller && UseSystemSettings == Other->UseSystemSettings;
}

// Runs the full lookup and passes on only host and port. When nothing is found they come back as
// an empty string and 0, because the other form resets its result.
bool TProxyOptions::GetSystemProxy(std::string& Host, int32_t& Port) {
  TSystemProxy p;
  bool found = GetSystemProxy(p);
  Host = p.Host;
  Port = p.Port;
  return found;
}

bool TProxyOptions::GetSystemProxy(TSystemProxy& Proxy) {
  Proxy = TSystemProxy();
  // SOCKS is the default kind; the event receives it by reference and may replace it. With the
  // default, the order is socks_proxy, SOCKS_PROXY, all_proxy, ALL_PROXY.
  TCRProxyType wanted = ptSocks;
  if (OnSelectProxyType) OnSelectProxyType(wanted);
  // Lower-case names first, the upper-case ones only when those are empty.
  auto lookup = [](TCRProxyType t) {
    const std::string name = std::string(ProxyTypeName(t)) + "_proxy";
    std::string v = EnvValue(name);
    if (v.empty()) v = EnvValue(UpperCaseAscii(name));
    return v;
  };
  std::string value = lookup(wanted);
  // The general entry is a fallback for an empty value only. A value that is present but names no
  // host ends the search without trying it.
  if (value.empty() && wanted != ptAll) value = lookup(ptAll);
  bool found = !value.empty() && ParseProxyValue(value, Proxy);
  WipeString(value);
  // Drops the user name, password or port that a failed parse may have left, so a false result
  // comes with an empty Proxy.
  if (!found) Proxy = TSystemProxy();
  SystemProxyFound = found;
  return found;
}

// ---------------------------------------------------------------------------
// THttpOptions

THttpOptions::~THttpOptions() {
  // ProxyOptions is not freed here because the object does not own it.
  WipeString(Password);
  WipeString(Token);
}

TProxyOptions& THttpOptions::GetProxyOptions() const {
  if (!ProxyOptions) throw ArgumentException("ProxyOptions");
  return *ProxyOptions;
}

void THttpOptions::AssignTo(TPersistent& Dest) const {
  if (!Dest.InheritsFrom(THttpOptions::StaticClassInfo())) return TPersistent::AssignTo(Dest);
  auto& d = static_cast<THttpOptions&>(Dest);
  d.Enabled = Enabled;
  d.Url = Url;
  d.Username = Username;
  AssignSecret(d.Password, Password);
  AssignSecret(d.Token, Token);
  d.AuthenticationType = AuthenticationType;
  d.TrustServerCertificate = TrustServerCertificate;
  // Settings are copied into the proxy object the destination already has. If either side has
  // none, the proxy part is skipped; if both share one object, there is nothing to copy.
  if (ProxyOptions && d.ProxyOptions && ProxyOptions != d.ProxyOptions) d.ProxyOptions->Assign(ProxyOptions);
}

bool THttpOptions::Equals(const THttpOptions* Other) const {
  if (!Other) return false;
  return Url == Other->Url && Username == Other->Username && Password == Other->Password &&
         Token == Other->Token && AuthenticationType == Other->AuthenticationType &&
         TrustServerCertificate == Other->TrustServerCertificate;
}

bool THttpOptions::ReadStoredProperty(const std::string& Name, const std::string& Value) {
  static const char* const kPrefix = "HttpOptions.ProxyOptions.";
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  // "HttpOptions.ProxyOptions.Port" leaves "Port" as the field.
  if (Name.rfind(kPrefix, 0) != 0) return false;
  const std::string field = Name.substr(std::strlen(kPrefix));
  // Names are checked before the pointer, so the answer tells whether the name is known,
  // regardless of whether a proxy object is set.
  if (field != "Hostname" && field != "Port" && field != "Username" && field != "Password") return false;
  if (!ProxyOptions) return true;  // read and dropped
  if (field == "Hostname")
    ProxyOptions->Hostname = Value;
  else if (field == "Port")
    ProxyOptions->Port = StrToInt(Value);
  else if (field == "Username")
    ProxyOptions->Username = Value;
  else
    AssignSecret(ProxyOptions->Password, Value);
  return true;
}

// ---------------------------------------------------------------------------
// TSSLOptions

TSSLOptions::~TSSLOptions() { WipeString(KeyPassword); }

// Fields are listed one by one here and in Equals, so a new field has to be added to both; one
// left out of Equals would let two different TLS setups count as the same.
void TSSLOptions::AssignTo(TPersistent& Dest) const {
  if (!Dest.InheritsFrom(TSSLOptions::StaticClassInfo())) return TPersistent::AssignTo(Dest);
  auto& d = static_cast<TSSLOptions&>(Dest);
  d.Enabled = Enabled;
  d.CA = CA;
  d.Cert = Cert;
  d.Key = Key;
  AssignSecret(d.KeyPassword, KeyPassword);
  d.Cipher = Cipher;
  d.IgnoreServerCertificateValidity = IgnoreServerCertificateValidity;
  d.IgnoreServerCertificateConstraints = IgnoreServerCertificateConstraints;
  d.IgnoreServerCertificateInsecurity = IgnoreServerCertificateInsecurity;
  d.TrustServerCertificate = TrustServerCertificate;
  d.TrustSelfSignedCertificate = TrustSelfSignedCertificate;
  d.WalletPath = WalletPath;
  d.ServerCertDN = ServerCertDN;
  d.ServerName = ServerName;
  d.TlsOptionText = TlsOptionText;
}

bool TSSLOptions::Equals(const TSSLOptions* Other) const {
  if (!Other) return false;
  return Enabled == Other->Enabled && CA == Other->CA && Cert == Other->Cert && Key == Other->Key &&
         KeyPassword == Other->KeyPassword && Cipher == Other->Cipher &&
         IgnoreServerCertificateValidity == Other->IgnoreServerCertificateValidity &&
         IgnoreServerCertificateConstraints == Other->IgnoreServerCertificateConstraints &&
         IgnoreServerCertificateInsecurity == Other->IgnoreServerCertificateInsecurity &&
         TrustServerCertificate == Other->TrustServerCertificate &&
         TrustSelfSignedCertificate == Other->TrustSelfSignedCertificate && WalletPath == Other->WalletPath &&
         ServerCertDN == Other->ServerCertDN && ServerName == Other->ServerName &&
         TlsOptionText == Other->TlsOptionText;
}

// ---------------------------------------------------------------------------
// TSSHOptions

TSSHOptions::~TSSHOptions() {
  WipeString(Password);
  WipeString(ClientKeyPassword);
}

void TSSHOptions::AssignTo(TPersistent& Dest) const {
  if (!Dest.InheritsFrom(TSSHOptions::StaticClassInfo())) return TPersistent::AssignTo(Dest);
  auto& d = static_cast<TSSHOptions&>(Dest);
  d.Enabled = Enabled;
  d.Hostname = Hostname;
  d.Port = Port;
  d.Username = Username;
  AssignSecret(d.Password, Password);
  d.ClientKey = ClientKey;
  AssignSecret(d.ClientKeyPassword, ClientKeyPassword);
  d.ServerKey = ServerKey;
  d.Path = Path;
}

// Compares the stored values as they are, so Port 0 and Port 22 differ even though 0 stands for
// the default 22.
bool TSSHOptions::Equals(const TSSHOptions* Other) const {
  if (!Other) return false;
  return Enabled == Other->Enabled && Hostname == Other->Hostname && Port == Other->Port &&
         Username == Other->Username && Password == Other->Password && ClientKey == Other->ClientKey &&
         ClientKeyPassword == Other->ClientKeyPassword && ServerKey == Other->ServerKey && Path == Other->Path;
}

}  // namespace tavrin
