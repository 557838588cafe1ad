// The SQL Server connection-string keys (ms_connection_string.h), in their
// registration order, and the character check of unquoted values.
#include "mssql/ms_connection_string.h"

#include <cctype>

#include "access/cr_props.h"
#include "base/ascii.h"
#include "base/cr_functions.h"
#include "base/rtl_sysutils.h"
#include "mssql/ms_props.h"
#include "vio/vio_options.h"

namespace tavrin {

namespace {

// Registers the keys a SQL Server connection string may hold, each with its synonyms, property id,
// value type and default, and adapts how some values are checked or converted. Each InitParams
// runs its parent's first, so the two common keys come before those of the full or the compact
// builder. In the full builder one predicate, AllowedUnquoted, decides both which unquoted
// characters are refused on reading and which characters are added to the quoting set. The compact
// builder overrides the pair of conversions between value and text for a single key and leaves the
// other keys to the base code.
const TEnumTypeInfo kIPVersion{"TIPVersion", {"ivIPv4", "ivIPv6", "ivIPBoth"}};
const TEnumTypeInfo kApplicationIntent{"TApplicationIntent", {"aiReadWrite", "aiReadOnly"}};
const TEnumTypeInfo kHttpAuthenticationType{"THttpAuthenticationType", {"atBasic", "atBearerToken"}};
const TEnumTypeInfo kMSProvider{"TMSProvider",
                                {"prAuto", "prSQL", "prNativeClient", "prCompact", "prDirect", "prMSOLEDB"}};
// Entries run parallel to kInitModeTexts: index 2 is imExclusive here and "Exclusive" there. A new
// mode needs an entry in both lists, and the range limits in the two conversions below, which stop
// at imShareRead, must move with it.
const TEnumTypeInfo kMSInitMode{"TMSInitMode", {"imReadOnly", "imReadWrite", "imExclusive", "imShareRead"}};

// The texts of "ssce: mode", by TMSInitMode value.
const char* const kInitModeTexts[] = {"Read Only", "Read Write", "Exclusive", "Shared Read"};

constexpr int32_t kGroup = 0;

// These helpers give a default the same Variant type as its key, so a string key starts as an
// empty string and not as an empty Variant.
Variant Str() { return Variant(std::string()); }
Variant Int(int32_t v) { return Variant(v); }
Variant Bool(bool v) { return Variant(v); }

// Characters an unquoted value may hold: the blank to the colon, "@" to
// "Z", the backslash, the underscore, "a" to "z" and the vertical bar.
bool AllowedUnquoted(unsigned char c) noexcept {
  // The gaps refuse control characters, the signs ; < = > ? and [ ] ^ ` { } ~, and each byte from
  // 0x80 up, so a non-ASCII letter needs quotes. Both quote marks (0x22 and 0x27) lie inside the
  // first range and pass.
  return (c >= 0x20 && c <= 0x3A) || (c >= 0x40 && c <= 0x5A) || c == 0x5C || c == 0x5F ||
         (c >= 0x61 && c <= 0x7A) || c == 0x7C;
}

// The whole UTF-8 sequence that starts at Pos (one byte when it is not a
// well-formed lead byte followed by its continuation bytes).
std::string CharacterAt(const std::string& Text, size_t Pos) {
  const unsigned char lead = static_cast<unsigned char>(Text[Pos]);
  size_t n = 1;
  // Lead bytes 0xC0, 0xC1 and those above 0xF4 never start valid UTF-8 and keep length 1. For C3
  // A9 the length is 2 and both bytes are returned, so the message shows a whole letter.
  if (lead >= 0xC2 && lead <= 0xDF) n = 2;
  else if (lead >= 0xE0 && lead <= 0xEF) n = 3;
  else if (lead >= 0xF0 && lead <= 0xF4) n = 4;
  // A sequence cut off by the end of the text falls back to its first byte, which also keeps the
  // loop below inside the string.
  if (Pos + n > Text.size()) n = 1;
  // Setting n to 1 on a bad continuation byte both shortens the result and ends the loop.
  for (size_t i = 1; i < n; ++i)
    if ((static_cast<unsigned char>(Text[Pos + i]) & 0xC0) != 0x80) n = 1;
  return Text.substr(Pos, n);
}

}  // namespace

// ---------------------------------------------------------------------------

void TCustomMSConnectionStringBuilder::InitParams() {
  TCRConnectionStringBuilder::InitParams();
  AddParam(kGroup, "Data Source", {"Host", "Server", "Address", "Addr", "Network Address"}, prServer, varString, Str());
  AddParam(kGroup, "Initial Catalog", {"Database"}, prDatabase, varString, Str());
}

void TMSConnectionStringBuilder::InitParams() {
  TCustomMSConnectionStringBuilder::InitParams();
  // Port 0 means the default port as well: it is not written back.
  AddRangeParam(kGroup, "Port", {}, prPort, varInteger, Int(MSDefaultPort), {Int(0)});
  AddParam(kGroup, "User ID", {"UserID", "UID", "User", "User Name", "UserName"}, prUsername, varString, Str());
  // CheckValueChars exempts this key by its literal names "Password" and "PWD"; another synonym
  // added here would be subject to the check until it is named there too.
  AddParam(kGroup, "Password", {"PWD"}, prPassword, varString, Str());
  AddParam(kGroup, "Connection Timeout", {"ConnectionTimeout", "Connect Timeout", "ConnectTimeout"},
           prConnectionTimeout, varInteger, Int(MSDefaultConnectionTimeout));
  AddParam(kGroup, "IP Version", {"IPVersion"}, prIPVersion, varEnum, Int(ivIPv4), &kIPVersion, "iv");
  AddParam(kGroup, "Application Intent", {"ApplicationIntent"}, prApplicationIntent, varEnum, Int(aiReadWrite),
           &kApplicationIntent, "ai");
  AddParam(kGroup, "Auto Translate", {"AutoTranslate"}, prAutoTranslate, varBoolean, Bool(true));
  AddParam(kGroup, "MultipleConnections", {"Multiple Connections"}, prMultipleConnections, varBoolean, Bool(false));
  AddParam(kGroup, "Application Name", {"ApplicationName", "AppName", "App"}, prApplicationName, varString, Str());
  AddParam(kGroup, "Packet Size", {"PacketSize"}, prPacketSize, varInteger, Int(MSDefaultPacketSize));
  // "MARS Connectionion" is the system's own synonym, spelled so.
  AddParam(kGroup, "MultipleActiveResultSets", {"Multiple Active Result Sets", "MARS Connectionion", "MARS"},
           prMultipleActiveResultSets, varBoolean, Bool(false));
  AddParam(kGroup, "Charset", {}, prCharset, varString, Str());
  AddParam(kGroup, "Use Http", {"UseHttp"}, prUseHttp, varBoolean, Bool(false));
  AddParam(kGroup, "Http Url", {"HttpUrl"}, prHttpUrl, varString, Str());
  AddParam(kGroup, "Http User Name", {"Http Username", "HttpUsername"}, prHttpUsername, varString, Str());
  // Not covered by the exemption for "Password" and "PWD": an unquoted value such as a?b is
  // refused at the question mark.
  AddParam(kGroup, "Http Password", {"HttpPassword"}, prHttpPassword, varString, Str());
  AddParam(kGroup, "Http Token", {"HttpToken"}, prHttpToken, varString, Str());
  AddParam(kGroup, "Http Authentication Type", {"HttpAuthenticationType"}, prHttpAuthenticationType, varEnum,
           Int(atBasic), &kHttpAuthenticationType, "at");
  AddParam(kGroup, "Http Trust Server Certificate", {"HttpTrustServerCertificate"}, prHttpTrustServerCertificate,
           varBoolean, Bool(false));
  AddParam(kGroup, "Proxy Host Name", {"Proxy Hostname", "ProxyHostname"}, prProxyHostname, varString, Str());
  AddParam(kGroup, "Proxy Port", {"ProxyPort"}, prProxyPort, varInteger, Int(0));
  AddParam(kGroup, "Proxy User Name", {"Proxy Username", "ProxyUsername"}, prProxyUsername, varString, Str());
  AddParam(kGroup, "Proxy Password", {"ProxyPassword"}, prProxyPassword, varString, Str());
  AddParam(kGroup, "Use SSH", {"UseSSH"}, prUseSSH, varBoolean, Bool(false));
  AddParam(kGroup, "SSH Host Name", {"SSH Hostname", "SSHHostname"}, prSSHHostname, varString, Str());
  AddParam(kGroup, "SSH Port", {"SSHPort"}, prSSHPort, varInteger, Int(22));
  AddParam(kGroup, "SSH User Name", {"SSH Username", "SSHUsername"}, prSSHUsername, varString, Str());
  AddParam(kGroup, "SSH Password", {"SSHPassword"}, prSSHPassword, varString, Str());
  AddParam(kGroup, "SSH Client Key", {"SSH ClientKey", "SSHClientKey"}, prSSHClientKey, varString, Str());
  AddParam(kGroup, "SSH Client Key Password", {"SSH ClientKeyPassword", "SSHClientKeyPassword"},
           prSSHClientKeyPassword, varString, Str());
  AddParam(kGroup, "SSH Server Key", {"SSH ServerKey", "SSHServerKey"}, prSSHServerKey, varString, Str());
  AddParam(kGroup, "SSH Storage Path", {"SSH StoragePath", "SSHStoragePath"}, prSSHStoragePath, varString, Str());
  AddParam(kGroup, "Trust Server Certificate", {"TrustServerCertificate"}, prTrustServerCertificate, varBoolean,
           Bool(false));
  AddParam(kGroup, "Trust Self Signed Certificate", {"TrustSelfSignedCertificate"}, prTrustSelfSignedCertificate,
           varBoolean, Bool(false));
  AddParam(kGroup, "Host Name In Certificate", {"HostNameInCertificate"}, prHostNameInCertificate, varString, Str());
  AddParam(kGroup, "Server Certificate", {"ServerCertificate"}, prServerCertificate, varString, Str());
  // The compact builder takes this same name as a synonym of "ssce: encrypt database"; both end at
  // prEncrypt.
  AddParam(kGroup, "Use Encryption for Data", {"Encryption", "Encrypt"}, prEncrypt, varBoolean, Bool(false));
  AddParam(kGroup, "Use No Browse Table", {"UseNoBrowseTable"}, prUseNoBrowseTable, varBoolean, Bool(true));
}

void TMSConnectionStringBuilder::CheckValueChars(const std::string& Name, const std::string& Value, bool Quoted,
                                                 bool Secret) {
  if (Quoted || SameTextAscii(Name, "Password") || SameTextAscii(Name, "PWD")) return;
  for (size_t i = 0; i < Value.size(); ++i) {
    // The first refused byte ends the check. For abc?d the letters pass and "?" (0x3F) raises the
    // exception, with "?" in the message, or "***" when Secret is set.
    if (AllowedUnquoted(static_cast<unsigned char>(Value[i]))) continue;
    // A secret's characters stay out of the message.
    const std::string shown = Secret ? std::string("***") : CharacterAt(Value, i);
    throw Exception(Format(SInvalidCharInNonQuotedValue, shown.c_str()));
  }
}

std::string TMSConnectionStringBuilder::GetQuoteChars() const { return QuoteChars(); }

const std::string& TMSConnectionStringBuilder::QuoteChars() {
  // Built once, on the first call, and shared by all builders of this class; later calls return
  // the same string.
  static const std::string chars = [] {
    std::string out = kQuoteChars;  // the base builder's
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end. The find call keeps characters the base list already has from being added twice.
    for (int c = 1; c < 256; ++c)
      if (!AllowedUnquoted(static_cast<unsigned char>(c)) && out.find(static_cast<char>(c)) == std::string::npos)
        out.push_back(static_cast<char>(c));
    return out;
  }();
  return chars;
}

void TMSConnectionStringBuilder::CheckParamValue(const std::string& Name, const std::string& Value, bool Quoted) {
  // A name that matches no registered key counts as not secret, so its refused character is shown.
  const TConnectionStringParam* param = FindParam(Name);
  CheckValueChars(Name, Value, Quoted, param != nullptr && param->Secret);
}

// ---------------------------------------------------------------------------

void TMSCompactConnectionStringBuilder::InitParams() {
  TCustomMSConnectionStringBuilder::InitParams();
  AddParam(kGroup, "Provider", {"OLEDBProvider"}, prProvider, varEnum, Int(prCompact), &kMSProvider, "pr");
  // The plain names "Password" and "PWD" are synonyms here, so they reach prPassword in this
  // builder as they do in the full one.
  AddParam(kGroup, "ssce: database password", {"Password", "PWD"}, prPassword, varString, Str());
  AddParam(kGroup, "ssce: encrypt database", {"Use Encryption for Data", "Encryption", "Encrypt"}, prEncrypt,
           varBoolean, Bool(false));
  AddParam(kGroup, "ssce: max buffer size", {}, prMSValue1055, varInteger, Int(640));
  AddParam(kGroup, "ssce: max database size", {}, prMSValue1041, varInteger, Int(128));
  // Registered without a name prefix, unlike "Provider" above: the texts of this key come from
  // kInitModeTexts through the two overrides below.
  AddParam(kGroup, "ssce: mode", {}, prMSOrdinal1060, varEnum, Int(imReadWrite), &kMSInitMode);
  AddParam(kGroup, "ssce: locale identifier", {}, prLocaleIdentifier, varString, Str());
  AddParam(kGroup, "ssce: default lock timeout", {}, prDefaultLockTimeout, varInteger, Int(MSDefaultLockTimeout));
  AddParam(kGroup, "ssce: default lock escalation", {}, prMSValue1052, varInteger, Int(100));
  AddParam(kGroup, "ssce: flush interval", {}, prMSValue1056, varInteger, Int(10));
  AddParam(kGroup, "ssce: autoshrink threshold", {}, prMSValue1054, varInteger, Int(60));
  AddParam(kGroup, "ssce: temp file directory", {}, prMSText1050, varString, Str());
  AddParam(kGroup, "ssce: temp file max size", {}, prMSValue1051, varInteger, Int(128));
}

std::string TMSCompactConnectionStringBuilder::GetParamTextValue(const TConnectionStringParam& Param,
                                                                 const Variant& Value) {
  // A value that is already text skips the table, as there is no ordinal to look up.
  if (Param.Code != prMSOrdinal1060 || VarIsStr(Value))
    return TCustomMSConnectionStringBuilder::GetParamTextValue(Param, Value);
  // A Boolean is refused explicitly, so that true or false cannot pass as mode 1 or 0.
  if (!VarIsOrdinal(Value) || Value.VarType() == varBoolean) throw Exception("Could not convert into enumeration");
  const int64_t mode = Value.AsInt64();
  // Guards the table index: 0 to 3 are valid, and 2 gives "Exclusive".
  if (mode < 0 || mode > imShareRead) throw Exception("Could not convert into enumeration");
  std::string text = kInitModeTexts[mode];
  // The hook receives the text twice, as the result it may change and as the original, so a hook
  // that does nothing leaves the standard text.
  if (ComposeTextHook) {
    std::string out = text;
    ComposeTextHook(out, Param.Code, text);
    return out;
  }
  return text;
}

Variant TMSCompactConnectionStringBuilder::SetParamTextValue(const TConnectionStringParam& Param,
                                                             const std::string& Text) {
  if (Param.Code != prMSOrdinal1060) return TCustomMSConnectionStringBuilder::SetParamTextValue(Param, Text);
  std::string text = Text;
  // The hook runs before the lookup and may turn a text of its own into one the table knows.
  if (ParseTextHook) ParseTextHook(text, Param.Code, Text);
  // The comparison ignores ASCII case, so "shared read" gives 3, the ordinal that
  // GetParamTextValue writes as "Shared Read".
  for (int32_t mode = imReadOnly; mode <= imShareRead; ++mode) {
    if (SameTextAscii(text, kInitModeTexts[mode])) return Variant(mode);
  }
  // Reports the text as the caller gave it, not as the hook may have changed it.
  throw EConnectionStringError(Format(SInvalidConnectParamValue, Param.Name.c_str(), Text.c_str()));
}

}  // namespace tavrin
