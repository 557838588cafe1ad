// The pool key: which requests share a pool, the option properties it takes,
// copying, and its texts (never the password).
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "access/cr_connection_pool.h"
#include "access/cr_props.h"
#include "vio/vio_options.h"

namespace tavrin {
namespace {

// Gives two keys the same user, server, password and connection string, so that the one change a
// test makes afterwards is the only difference between them. The server literal holds a single
// backslash: Host\Inst.
void Fill(TCRConnectionParameters& P) {
  P.Username = "User";
  P.Server = "Host\\Inst";
  P.SetPassword("Secret");
  P.ConnectionString = "Data Source=Host";
}

// One change applied to the second of two equal keys, and whether the two must still compare equal
// after it.
struct KeyCase {
  const char* Name;
  std::function<void(TCRConnectionParameters&)> Change;
  bool SamePool;
};

// GoogleTest finds this overload by the argument's namespace and then shows the case name in a
// failure message instead of the raw bytes of the struct.
void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.Name; }

class PoolKeyTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PoolKeyTest, SharesPoolOnlyForEqualKeys) {
  TCRConnectionParameters a, b;
  Fill(a);
  Fill(b);
  // Only b is changed; a keeps the values of Fill as the reference.
  GetParam().Change(b);
  // Both directions are asked, because a comparison that starts from one side's members could miss
  // something only the other side has, such as the options in the OptionsOnOneSide case.
  EXPECT_EQ(a.Equals(&b), GetParam().SamePool);
  EXPECT_EQ(b.Equals(&a), GetParam().SamePool);
}

// A non-null address with no object behind it. It may be stored, copied and compared, but a key
// that dereferenced its handler while comparing or copying would have undefined behaviour here.
TCRIOHandler* FakeHandler() { return reinterpret_cast<TCRIOHandler*>(static_cast<uintptr_t>(0x1000)); }

// Server and user name ignore case, so "HOST\inst" matches "Host\Inst", while the password and the
// connection string must match exactly. Owner context and connection timeout may differ within one
// pool. The case names become part of the test names, so they must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    PoolKeys, PoolKeyTest,
    ::testing::Values(
        KeyCase{"Same", [](TCRConnectionParameters&) {}, true},
        KeyCase{"ServerCase", [](TCRConnectionParameters& p) { p.Server = "HOST\\inst"; }, true},
        KeyCase{"UsernameCase", [](TCRConnectionParameters& p) { p.Username = "USER"; }, true},
        KeyCase{"PasswordCase", [](TCRConnectionParameters& p) { p.SetPassword("secret"); }, false},
        KeyCase{"ConnectionStringCase", [](TCRConnectionParameters& p) { p.ConnectionString = "data source=Host"; },
                false},
        KeyCase{"Server", [](TCRConnectionParameters& p) { p.Server = "Other"; }, false},
        KeyCase{"PoolId", [](TCRConnectionParameters& p) { p.PoolId = 1; }, false},
        KeyCase{"MinPoolSize", [](TCRConnectionParameters& p) { p.MinPoolSize = 1; }, false},
        KeyCase{"MaxPoolSize", [](TCRConnectionParameters& p) { p.MaxPoolSize = 5; }, false},
        KeyCase{"Lifetime", [](TCRConnectionParameters& p) { p.ConnectionLifetime = 1000; }, false},
        KeyCase{"Validate", [](TCRConnectionParameters& p) { p.Validate = true; }, false},
        KeyCase{"IOHandler", [](TCRConnectionParameters& p) { p.IOHandler = FakeHandler(); }, false},
        KeyCase{"OptionsOnOneSide", [](TCRConnectionParameters& p) { p.CreateOptions(); }, false},
        KeyCase{"OwnerContextIgnored", [](TCRConnectionParameters& p) { p.OwnerContext[0] = &p; }, true},
        KeyCase{"WaitIgnored", [](TCRConnectionParameters& p) { p.ConnectionTimeout = 3; }, true}),
    [](const auto& info) { return std::string(info.param.Name); });

// The two keys hold separate option objects with equal contents, so equality has to come from the
// values and not from the object addresses.
TEST(PoolKey, OptionValuesTakePartInTheKey) {
  TCRConnectionParameters a, b;
  a.SetProp(prSSLCA, Variant("ca.pem"));
  b.SetProp(prSSLCA, Variant("ca.pem"));
  EXPECT_TRUE(a.Equals(&b));
  // The first SetProp already gave both keys their proxy options, so this difference lies in the
  // stored value and not in one side lacking the object.
  b.SetProp(prProxyPassword, Variant("pw"));
  EXPECT_FALSE(a.Equals(&b));
  EXPECT_FALSE(a.Equals(nullptr));
}

// A property id, the value written through SetProp, and a predicate that reads the matching option
// field back.
struct PropCase {
  int32_t Prop;
  Variant Value;
  std::function<bool(const TCRConnectionParameters&)> Stored;
};

void PrintTo(const PropCase& c, std::ostream* os) { *os << "property " << c.Prop; }

class PoolKeyPropTest : public ::testing::TestWithParam<PropCase> {};

// Writing any one of the listed properties must bring all three option objects into being, also
// those the property does not belong to.
TEST_P(PoolKeyPropTest, WritesOptionObjectsCreatingThemFirst) {
  TCRConnectionParameters p;
  ASSERT_EQ(p.GetSSLOptions(), nullptr);
  EXPECT_TRUE(p.SetProp(GetParam().Prop, GetParam().Value));
  // These are ASSERT checks because the Stored predicates dereference the pointers; a null one has
  // to end the test before they run.
  ASSERT_NE(p.GetSSLOptions(), nullptr);
  ASSERT_NE(p.GetHttpOptions(), nullptr);
  ASSERT_NE(p.GetProxyOptions(), nullptr);
  EXPECT_TRUE(GetParam().Stored(p)) << GetParam().Prop;
}

// Enum properties are passed as integers and read back as enum values: 257 is stored as
// atBearerToken and 2 as svSocks5.
INSTANTIATE_TEST_SUITE_P(
    PoolKeyProps, PoolKeyPropTest,
    ::testing::Values(
        PropCase{prUseHttp, Variant(true), [](const auto& p) { return p.GetHttpOptions()->Enabled; }},
        PropCase{prHttpUrl, Variant("https://h/t"), [](const auto& p) { return p.GetHttpOptions()->Url == "https://h/t"; }},
        PropCase{prHttpUsername, Variant("hu"), [](const auto& p) { return p.GetHttpOptions()->Username == "hu"; }},
        PropCase{prHttpPassword, Variant("hp"), [](const auto& p) { return p.GetHttpOptions()->Password == "hp"; }},
        PropCase{prHttpToken, Variant("tok"), [](const auto& p) { return p.GetHttpOptions()->Token == "tok"; }},
        PropCase{prHttpAuthenticationType, Variant(int32_t{257}),
                 [](const auto& p) { return p.GetHttpOptions()->AuthenticationType == atBearerToken; }},
        PropCase{prHttpTrustServerCertificate, Variant(true),
                 [](const auto& p) { return p.GetHttpOptions()->TrustServerCertificate; }},
        PropCase{prProxyHostname, Variant("px"), [](const auto& p) { return p.GetProxyOptions()->Hostname == "px"; }},
        PropCase{prProxyPort, Variant(int32_t{3128}), [](const auto& p) { return p.GetProxyOptions()->Port == 3128; }},
        PropCase{prProxyUsername, Variant("pu"), [](const auto& p) { return p.GetProxyOptions()->Username == "pu"; }},
        PropCase{prProxyPassword, Variant("pp"), [](const auto& p) { return p.GetProxyOptions()->Password == "pp"; }},
        PropCase{prProxySocksVersion, Variant(int32_t{2}),
                 [](const auto& p) { return p.GetProxyOptions()->SocksVersion == svSocks5; }},
        PropCase{prProxyResolveDNS, Variant(false), [](const auto& p) { return !p.GetProxyOptions()->ResolveDNS; }},
        PropCase{prProxyUseSystemSettings, Variant(true),
                 [](const auto& p) { return p.GetProxyOptions()->UseSystemSettings; }},
        PropCase{prSSLCA, Variant("ca"), [](const auto& p) { return p.GetSSLOptions()->CA == "ca"; }},
        PropCase{prSSLCert, Variant("cert"), [](const auto& p) { return p.GetSSLOptions()->Cert == "cert"; }},
        PropCase{prSSLKey, Variant("key"), [](const auto& p) { return p.GetSSLOptions()->Key == "key"; }},
        PropCase{prSSLCipher, Variant("AES"), [](const auto& p) { return p.GetSSLOptions()->Cipher == "AES"; }},
        PropCase{prSSLKeyPassword, Variant("kp"), [](const auto& p) { return p.GetSSLOptions()->KeyPassword == "kp"; }}));

// Each id gets a new key, so the null check after the catch speaks for that id alone and cannot be
// disturbed by an earlier one.
TEST(PoolKey, OtherPropsRaiseTheInternalError) {
  for (int32_t prop : {0, 1, 49, 64, 69, 70, 71, 72, 74, 101}) {
    TCRConnectionParameters p;
    try {
      p.SetProp(prop, Variant(true));
      // Reached only when SetProp returns without throwing. ADD_FAILURE does not leave the loop,
      // so the remaining ids are still tried.
      ADD_FAILURE() << prop;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Internal error in TCRConnectionParameters.SetProp.\r\nInvalid Prop: " + std::to_string(prop));
    }
    EXPECT_EQ(p.GetSSLOptions(), nullptr) << "a refused id must not create the options";
  }
}

// The conversion of the value has to fail before the field is written: the port set first, 8080,
// must still be there after the throw.
TEST(PoolKey, BadValueLeavesKeyUntouched) {
  TCRConnectionParameters p;
  p.SetProp(prProxyPort, Variant(int32_t{8080}));
  EXPECT_ANY_THROW(p.SetProp(prProxyPort, Variant("not a number")));
  EXPECT_EQ(p.GetProxyOptions()->Port, 8080);
}

// Every entry of the text ends in a bare carriage return, the last one too, and the entries come
// in a fixed order. Option values do not appear in it.
TEST(PoolKey, InfoTextIsExactAndHasNoPassword) {
  TCRConnectionParameters p;
  p.Username = "u";
  p.Server = "s";
  p.SetPassword("TopSecret");
  p.SetProp(prProxyPassword, Variant("ProxySecret"));
  p.PoolId = 3;
  p.MinPoolSize = 1;
  p.MaxPoolSize = 7;
  p.ConnectionLifetime = 1500;
  EXPECT_EQ(p.InfoText(),
            "Username=u\rServer=s\rPoolId=3\rMinPoolSize=1\rMaxPoolSize=7\rConnectionLifeTime=1500\rValidate=False\r");
  // Switching the flag after the first text shows that the texts are built from the current fields
  // on each call.
  p.Validate = true;
  EXPECT_EQ(p.PoolInfoText(), "PoolId=3\rMinPoolSize=1\rMaxPoolSize=7\rConnectionLifeTime=1500\rValidate=True\r");
  EXPECT_EQ(p.ConnectionInfoText(), "Username=u\rServer=s\r");
  // "Secret" is part of both "TopSecret" and "ProxySecret", so one search covers the login
  // password and the proxy password.
  EXPECT_EQ(p.InfoText().find("Secret"), std::string::npos);
}

// Pins the defaults: a new key allows 100 connections, while the other numbers are 0, the names
// are empty and validation is off.
TEST(PoolKey, InfoTextOfNewKey) {
  TCRConnectionParameters p;
  EXPECT_EQ(p.InfoText(),
            "Username=\rServer=\rPoolId=0\rMinPoolSize=0\rMaxPoolSize=100\rConnectionLifeTime=0\rValidate=False\r");
}

TEST(PoolKey, AssignCopiesKeyAndMirrorsOptions) {
  TCRConnectionParameters src;
  Fill(src);
  src.PoolId = 4;
  src.MinPoolSize = 2;
  src.MaxPoolSize = 9;
  src.ConnectionLifetime = 77;
  src.Validate = true;
  src.IOHandler = FakeHandler();
  src.OwnerContext[1] = &src;
  src.SetProp(prSSLCipher, Variant("X"));
  // Not a real pool, just a non-null pointer, so that the check on the copy can tell a cleared
  // reference from a copied one. It must never be dereferenced.
  src.PoolRef = reinterpret_cast<TCRConnectionPool*>(&src);
  src.PoolVersionRef = 5;

  TCRConnectionParameters dst;
  dst.Assign(&src);
  EXPECT_TRUE(dst.Equals(&src));
  EXPECT_EQ(dst.GetPassword(), "Secret");
  // Checked on its own because Equals ignores the owner context and would not notice if it were
  // lost.
  EXPECT_EQ(dst.OwnerContext[1], &src);
  ASSERT_NE(dst.GetSSLOptions(), nullptr);
  // The copy needs option objects of its own; a shared one would let a change to one key alter the
  // other.
  EXPECT_NE(dst.GetSSLOptions(), src.GetSSLOptions());
  EXPECT_EQ(dst.GetSSLOptions()->Cipher, "X");
  // The link to a pool and its version belongs to the source key alone, so the copy starts with
  // neither although the source has both set.
  EXPECT_EQ(dst.PoolRef, nullptr);
  EXPECT_EQ(dst.PoolVersionRef, 0);

  // A source without options leaves none in the copy.
  TCRConnectionParameters bare;
  Fill(bare);
  // dst still holds options from the first Assign. They have to be removed, since options on one
  // side only would make the keys unequal.
  dst.Assign(&bare);
  EXPECT_EQ(dst.GetSSLOptions(), nullptr);
  EXPECT_TRUE(dst.Equals(&bare));

  // Shows that CreateInstance called on a key yields an object of the same class; EXPECT_STREQ
  // compares the characters, not the pointers.
  auto copy = src.CreateInstance();
  EXPECT_STREQ(copy->ClassName(), "TCRConnectionParameters");
}

}  // namespace
}  // namespace tavrin
