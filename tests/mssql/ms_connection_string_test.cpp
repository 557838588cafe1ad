// SQL Server connection-string keys: every key name and synonym reaches its
// property id, the defaults a string starts from and leaves out when
// composed, the character check of unquoted values, and the compact
// edition's mode texts. The owner is a property store like a connection's.
#include "mssql/ms_connection_string.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "access/cr_props.h"
#include "mssql/ms_props.h"

namespace tavrin {
namespace {

// Parses SQL Server connection strings with the two builders and compares the outcome with what
// lands in a property map standing in for a connection. A string goes in through
// SetConnectionString, the builder writes each value through the bound SetProp, and Text reads it
// back as text. In the other direction GetConnectionString reads the map through GetProp and
// composes the keys that differ from their defaults. The map keeps its contents between strings,
// so tests that reuse one store depend on the builder writing defaults for keys a new string does
// not name.
class TPropStore {
 public:
  void GetProp(int32_t Prop, Variant& Value) {
    // An id that was never set reads as Null and is not inserted by the lookup. Text shows it as
    // "<null>", which keeps a property nobody wrote apart from one set to an empty string.
    auto it = props.find(Prop);
    Value = it == props.end() ? Variant::Null() : it->second;
  }
  void SetProp(int32_t Prop, const Variant& Value) { props[Prop] = Value; }
  std::string Text(int32_t Prop) {
    Variant v;
    GetProp(Prop, v);
    return v.IsNull() ? "<null>" : v.AsString();
  }

  template <class T>
  std::unique_ptr<T> Builder() {
    // Both callbacks are bound to this object, so the store has to outlive the builder. The tests
    // declare the store first, which makes the builder go away before it.
    return TConnectionStringBuilder::Create<T>(TGetPropMethod::Bind<&TPropStore::GetProp>(this),
                                               TSetPropMethod::Bind<&TPropStore::SetProp>(this));
  }

  std::map<int32_t, Variant> props;
};

// Empty items between separators are kept, but an empty text gives an empty vector and a trailing
// separator adds no last item: "a||b" gives "a", "", "b" and "a|" gives just "a". Callers that
// read item 0 need a non-empty text.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, sep);) out.push_back(item);
  return out;
}

// An empty result means nothing was raised, which lets accepted and refused strings share one
// table with "" as the expected error. Errors not derived from Exception pass through and fail the
// test.
std::string MessageOf(TConnectionStringBuilder& b, const std::string& text) {
  try {
    b.SetConnectionString(text);
  } catch (const Exception& e) {
    return e.Message();
  }
  return "";
}

TEST(MSConnectionString, EveryNameAndSynonymSetsItsProperty) {
  struct Key {
    int32_t id;
    const char* names;  // the name, then its synonyms, separated by "|"
    const char* value;
    // Differs from the value given where the property is not text: "true" is stored as a boolean
    // that reads "True", and "IPv6" as the ordinal 1.
    const char* stored;  // the property's value as text
  };
  // Values have to lie away from the defaults, because a key at its default is left out of the
  // composed string and the search below would miss it. That is why Auto Translate and Use No
  // Browse Table, which default to true, are given false here.
  const Key keys[] = {
      {prServer, "Data Source|Host|Server|Address|Addr|Network Address", "db1", "db1"},
      {prDatabase, "Initial Catalog|Database", "sales", "sales"},
      {prPort, "Port", "1500", "1500"},
      {prUsername, "User ID|UserID|UID|User|User Name|UserName", "sa", "sa"},
      {prPassword, "Password|PWD", "pw", "pw"},
      {prConnectionTimeout, "Connection Timeout|ConnectionTimeout|Connect Timeout|ConnectTimeout", "7", "7"},
      {prIPVersion, "IP Version|IPVersion", "IPv6", "1"},
      {prApplicationIntent, "Application Intent|ApplicationIntent", "aiReadOnly", "1"},
      {prAutoTranslate, "Auto Translate|AutoTranslate", "false", "False"},
      {prMultipleConnections, "MultipleConnections|Multiple Connections", "true", "True"},
      {prApplicationName, "Application Name|ApplicationName|AppName|App", "batch job", "batch job"},
      {prPacketSize, "Packet Size|PacketSize", "8192", "8192"},
      {prMultipleActiveResultSets,
       "MultipleActiveResultSets|Multiple Active Result Sets|MARS Connectionion|mars connectionion|MARS", "true",
       "True"},
      {prCharset, "Charset", "utf8", "utf8"},
      {prUseHttp, "Use Http|UseHttp", "true", "True"},
      {prHttpUrl, "Http Url|HttpUrl", "http://gw/tunnel.php", "http://gw/tunnel.php"},
      {prHttpUsername, "Http User Name|Http Username|HttpUsername", "hu", "hu"},
      {prHttpPassword, "Http Password|HttpPassword", "hp", "hp"},
      {prHttpToken, "Http Token|HttpToken", "tok", "tok"},
      {prHttpAuthenticationType, "Http Authentication Type|HttpAuthenticationType", "BearerToken", "1"},
      {prHttpTrustServerCertificate, "Http Trust Server Certificate|HttpTrustServerCertificate", "true", "True"},
      {prProxyHostname, "Proxy Host Name|Proxy Hostname|ProxyHostname", "px", "px"},
      {prProxyPort, "Proxy Port|ProxyPort", "3128", "3128"},
      {prProxyUsername, "Proxy User Name|Proxy Username|ProxyUsername", "pu", "pu"},
      {prProxyPassword, "Proxy Password|ProxyPassword", "pp", "pp"},
      {prUseSSH, "Use SSH|UseSSH", "true", "True"},
      {prSSHHostname, "SSH Host Name|SSH Hostname|SSHHostname", "jump", "jump"},
      {prSSHPort, "SSH Port|SSHPort", "2222", "2222"},
      {prSSHUsername, "SSH User Name|SSH Username|SSHUsername", "su", "su"},
      {prSSHPassword, "SSH Password|SSHPassword", "sp", "sp"},
      {prSSHClientKey, "SSH Client Key|SSH ClientKey|SSHClientKey", "id_ed25519", "id_ed25519"},
      {prSSHClientKeyPassword, "SSH Client Key Password|SSH ClientKeyPassword|SSHClientKeyPassword", "kp", "kp"},
      {prSSHServerKey, "SSH Server Key|SSH ServerKey|SSHServerKey", "host.pub", "host.pub"},
      {prSSHStoragePath, "SSH Storage Path|SSH StoragePath|SSHStoragePath", "/var/lib/keys", "/var/lib/keys"},
      {prTrustServerCertificate, "Trust Server Certificate|TrustServerCertificate", "true", "True"},
      {prTrustSelfSignedCertificate, "Trust Self Signed Certificate|TrustSelfSignedCertificate", "true", "True"},
      {prHostNameInCertificate, "Host Name In Certificate|HostNameInCertificate", "db.example", "db.example"},
      {prServerCertificate, "Server Certificate|ServerCertificate", "/etc/db.pem", "/etc/db.pem"},
      {prEncrypt, "Use Encryption for Data|Encryption|Encrypt", "true", "True"},
      {prUseNoBrowseTable, "Use No Browse Table|UseNoBrowseTable", "false", "False"},
  };
  TPropStore owner;
  auto b = owner.Builder<TMSConnectionStringBuilder>();
  // Equals the number of rows above, so a key added to the builder fails here until it gets its
  // own row.
  EXPECT_EQ(b->GetParamCount(), 40);
  for (const Key& k : keys) {
    const std::vector<std::string> names = Split(k.names, '|');
    // Must stop the test on null, since the next line dereferences the same result.
    ASSERT_NE(b->FindParamById(k.id), nullptr) << k.names;
    EXPECT_EQ(b->FindParamById(k.id)->Name, names[0]);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      // Without this reset a synonym that was accepted but set nothing would still pass, because
      // the store would hold the value written under the previous name.
      b->SetConnectionString("Server=other");  // every key back to its default
      b->SetConnectionString(name + "=" + k.value);
      EXPECT_EQ(owner.Text(k.id), k.stored);
      // Composing writes the key's own name.
      const std::string composed = b->GetConnectionString();
      if (k.id != prServer) {
        EXPECT_NE(composed.find(names[0] + "="), std::string::npos) << composed;
      }
    }
  }
}

// Keys missing from the string are still written to the owner. The password shows it: it reads as
// "", not as "<null>".
TEST(MSConnectionString, DefaultsAreSetAndNotComposed) {
  TPropStore owner;
  auto b = owner.Builder<TMSConnectionStringBuilder>();
  b->SetConnectionString("Server=db1;Port=0");
  struct Default {
    int32_t id;
    const char* value;
  };
  // Enumerated properties are compared by ordinal, so IP Version and the others read "0" here
  // although they are composed as words.
  const Default defaults[] = {
      {prPort, "0"},  // as given: 0 stands for the default port
      {prConnectionTimeout, "15"}, {prPacketSize, "4096"},    {prAutoTranslate, "True"},
      {prUseNoBrowseTable, "True"}, {prSSHPort, "22"},        {prProxyPort, "0"},
      {prIPVersion, "0"},           {prApplicationIntent, "0"}, {prHttpAuthenticationType, "0"},
      {prEncrypt, "False"},         {prMultipleActiveResultSets, "False"}, {prPassword, ""},
  };
  for (const Default& d : defaults) EXPECT_EQ(owner.Text(d.id), d.value) << d.id;
  EXPECT_EQ(b->GetConnectionString(), "Data Source=db1");

  // Naming a key does not force it into the output; the comparison is by value. Port 1433 is left
  // out here just as port 0 was above.
  b->SetConnectionString("Server=db1;Port=1433;Packet Size=4096;Use No Browse Table=true");
  EXPECT_EQ(b->GetConnectionString(), "Data Source=db1");
  // The enumerator's name with its prefix is accepted on input, but the composed text drops the
  // prefix: ivIPBoth comes back as IPBoth.
  b->SetConnectionString("Server=db1;Port=1500;IP Version=ivIPBoth;Use No Browse Table=false");
  EXPECT_EQ(b->GetConnectionString(), "Data Source=db1;Port=1500;IP Version=IPBoth;Use No Browse Table=False");
}

TEST(MSConnectionString, ValuesWithSeparatorsComposeQuotedAndReadBack) {
  TPropStore owner;
  auto b = owner.Builder<TMSConnectionStringBuilder>();
  // Values with separators, and values the unquoted check would refuse.
  b->SetConnectionString(
      "Server=db1;Password=\"a;b=c\"\"d\";Database=\"x[y]\";Application Name=\"caf\xc3\xa9 <1>\";"
      "SSH Password=\"p{w}\"");
  const std::string composed = b->GetConnectionString();
  // A fresh store, so whatever it holds afterwards can have come only from the composed string or
  // the defaults.
  TPropStore other;
  auto b2 = other.Builder<TMSConnectionStringBuilder>();
  b2->SetConnectionString(composed);
  // The first store proves the parsing and the second proves that composing is its inverse. Inside
  // quotes a doubled quote stands for one, so "a;b=c""d" is stored as a;b=c"d, with the semicolon
  // and equals sign as plain text.
  for (TPropStore* store : {&owner, &other}) {
    EXPECT_EQ(store->Text(prPassword), "a;b=c\"d");
    EXPECT_EQ(store->Text(prDatabase), "x[y]");
    EXPECT_EQ(store->Text(prApplicationName), "caf\xc3\xa9 <1>");
    EXPECT_EQ(store->Text(prSSHPassword), "p{w}");
  }
  // Plain values stay unquoted.
  EXPECT_EQ(composed.rfind("Data Source=db1;", 0), 0u) << composed;
}

TEST(MSConnectionString, UnquotedValuesHoldOnlyPlainCharacters) {
  struct Case {
    const char* text;
    const char* error;  // "" when accepted
  };
  // The main password is exempt from the check under both its names, while an SSH password is
  // checked and its offending character is shown as *** to keep part of a secret out of the
  // message. For the two-byte letter the message carries the whole UTF-8 sequence, not its first
  // byte. In "a=b" the first equals sign after the key ends the name, so the second one belongs to
  // the value and is refused.
  const Case cases[] = {
      {"Server=tcp:db1,1500", ""},
      {"Server=127.0.0.1\\SQLEXPRESS", ""},
      {"Application Name=a|b_c@d/e!f#g$h%i&j'k(l)m*n+o-p.q", ""},
      {"Database=x[y]", "Invalid character '[' in non-quoted connection parameter value"},
      {"Database=\"x[y]\"", ""},
      {"Password=a<b>c", ""},
      {"pwd=a{b}~", ""},
      {"SSH Password=a<b", "Invalid character '***' in non-quoted connection parameter value"},
      {"Http Password=\"a<b\"", ""},
      {"Database=caf\xc3\xa9", "Invalid character '\xc3\xa9' in non-quoted connection parameter value"},
      {"Database=\"caf\xc3\xa9\"", ""},
      {"Application Name=a=b", "Invalid character '=' in non-quoted connection parameter value"},
      {"Application Name=a?b", "Invalid character '?' in non-quoted connection parameter value"},
      {"Server=db1;Initial Catalog=a`b", "Invalid character '`' in non-quoted connection parameter value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TPropStore owner;
    auto b = owner.Builder<TMSConnectionStringBuilder>();
    b->SetConnectionString("Server=before");
    EXPECT_EQ(MessageOf(*b, c.text), c.error);
    // A refused string changes nothing.
    if (*c.error) {
      // The last case matters most here: its Server=db1 is valid and comes before the bad value,
      // yet the server stays "before". The whole string is therefore checked before any property
      // is set.
      EXPECT_EQ(owner.Text(prServer), "before");
    }
  }
}

TEST(MSConnectionString, EveryCharacterOutsideThePlainSetIsRefused) {
  const std::string refusedPunctuation = "<>?[]^`{}~=";
  // Starts at 1 and runs over byte values as int, because a char may be signed and bytes from 0x80
  // up would then compare as negative.
  for (int ch = 1; ch < 256; ++ch) {
    // ";" ends the value and the double quote starts a quoted one.
    if (ch == ';' || ch == '"') continue;
    const char c = static_cast<char>(ch);
    // Letters, digits, space and the punctuation not listed above are allowed; control characters,
    // 0x7F and bytes from 0x80 up are not. The range test comes first so that isalnum sees ASCII
    // alone.
    const bool allowed =
        ch >= 0x20 && ch < 0x7F && std::isalnum(ch) ? true
        : ch >= 0x20 && ch < 0x7F                   ? refusedPunctuation.find(c) == std::string::npos
                                                    : false;
    SCOPED_TRACE(ch);
    // With the third argument true the value counts as quoted and the same characters all pass.
    // The character sits between two letters, so it is neither first nor last in the value.
    EXPECT_NO_THROW(TMSConnectionStringBuilder::CheckValueChars("Application Name", std::string("a") + c + "b",
                                                                true, false));
    try {
      TMSConnectionStringBuilder::CheckValueChars("Application Name", std::string("a") + c + "b", false, false);
      EXPECT_TRUE(allowed);
    } catch (const Exception& e) {
      EXPECT_FALSE(allowed);
      // A lone high byte followed by "b" is not a complete UTF-8 sequence, so the message is
      // expected to hold just that one byte.
      EXPECT_EQ(e.Message(), std::string("Invalid character '") + c + "' in non-quoted connection parameter value");
    }
  }
}

TEST(MSConnectionString, UnknownNamesAndBadValuesFail) {
  TPropStore owner;
  auto b = owner.Builder<TMSConnectionStringBuilder>();
  EXPECT_EQ(MessageOf(*b, "Server=a;Colour=blue"), "Connection parameter name is unknown: Colour");
  const std::string invalid = "Invalid connection parameter or value:\r\n  ";
  // A position of 0 from rfind means the message begins with this text; what follows it is left
  // unchecked.
  EXPECT_EQ(MessageOf(*b, "Server=a;IP Version=IPv5").rfind(invalid + "IP Version=IPv5", 0), 0u);
  // The message gives the key's main name, Connection Timeout, although the string used the
  // synonym Connect Timeout.
  EXPECT_EQ(MessageOf(*b, "Connect Timeout=soon").rfind(invalid + "Connection Timeout=soon", 0), 0u);
}

TEST(MSCompactConnectionString, ModeIsReadAndWrittenAsItsText) {
  TPropStore owner;
  auto b = owner.Builder<TMSCompactConnectionStringBuilder>();
  b->SetConnectionString("Data Source=/data/app.sdf");
  // Mode 1 is the read-write default. The provider, the lock time-out and the other value are also
  // written although the string names just the data source.
  EXPECT_EQ(owner.Text(prMSOrdinal1060), "1");
  EXPECT_EQ(owner.Text(prProvider), "3");
  EXPECT_EQ(owner.Text(prDefaultLockTimeout), "2000");
  EXPECT_EQ(owner.Text(prMSValue1055), "640");
  EXPECT_EQ(b->GetConnectionString(), "Data Source=/data/app.sdf");

  // A null in the last column means the mode is the default and is left out when composed. Mode
  // texts match without regard to case: "EXCLUSIVE" is stored as 2 and written as "Exclusive".
  const struct {
    const char* text;
    int mode;
    const char* written;
  } modes[] = {{"Read Only", 0, "Read Only"}, {"read write", 1, nullptr}, {"EXCLUSIVE", 2, "Exclusive"},
               {"Shared Read", 3, "Shared Read"}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.text);
    b->SetConnectionString(std::string("Data Source=x;ssce: mode=") + m.text);
    EXPECT_EQ(owner.Text(prMSOrdinal1060), std::to_string(m.mode));
    EXPECT_EQ(b->GetConnectionString(),
              m.written ? std::string("Data Source=x;ssce: mode=") + m.written : std::string("Data Source=x"));
  }
  // The compact mode takes its texts alone; an enumerator-style name is refused here, unlike
  // aiReadOnly and ivIPBoth with the other builder.
  EXPECT_EQ(MessageOf(*b, "ssce: mode=imReadOnly"),
            "Invalid connection parameter or value:\r\n  ssce: mode=imReadOnly");

  // Shared keys and synonyms such as PWD and Encrypt work in the compact builder next to its own
  // "ssce:" keys.
  b->SetConnectionString("PWD=secret;Encrypt=true;ssce: temp file max size=256");
  EXPECT_EQ(owner.Text(prPassword), "secret");
  EXPECT_EQ(owner.Text(prEncrypt), "True");
  EXPECT_EQ(owner.Text(prMSValue1051), "256");
}

}  // namespace
}  // namespace tavrin
