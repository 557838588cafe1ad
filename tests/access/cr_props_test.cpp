// Property identifiers: the conversions on entry,
// the unknown-identifier error and the masking of secret values.
#include "access/cr_props.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavrin {
namespace {

// The message has a CRLF between its two sentences and prints the identifier signed. The class
// name is compared too, so a derived exception class would fail.
TEST(CRProps, InvalidPropMessage) {
  try {
    RaiseInvalidProp("TCRCommand.SetProp", 6);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Internal error in TCRCommand.SetProp.\r\nInvalid Prop: 6");
    EXPECT_STREQ(e.ClassInfo().Name, "Exception");
  }
  try {
    RaiseInvalidProp("TCRConnection.GetProp", -7);
    FAIL();
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Internal error in TCRConnection.GetProp.\r\nInvalid Prop: -7");
  }
}

TEST(CRProps, ConversionsOnEntry) {
  // An ordinal keeps only the low byte: 300 is 0x12C, which leaves 0x2C or 44, and -1 leaves 0xFF
  // or 255. Text is converted to a number first.
  EXPECT_EQ(PropToOrdinal(Variant(int32_t(300))), 44);
  EXPECT_EQ(PropToOrdinal(Variant(int32_t(-1))), 255);
  EXPECT_EQ(PropToOrdinal(Variant(int64_t(0x1234567890LL))), 0x90);
  EXPECT_EQ(PropToOrdinal(Variant("2")), 2);
  EXPECT_EQ(PropToInt(Variant("42")), 42);
  EXPECT_EQ(PropToInt(Variant(int16_t(-5))), -5);
  EXPECT_TRUE(PropToBool(Variant("true")));
  EXPECT_FALSE(PropToBool(Variant(int32_t(0))));
  EXPECT_EQ(PropToText(Variant(int32_t(12))), "12");
  // Wide text comes out as UTF-8, so the single character U+00E9 becomes two bytes.
  EXPECT_EQ(PropToText(Variant(WideString(u"\u00e9"))), "\xC3\xA9");
  // GetProp's answer kinds.
  EXPECT_EQ(Variant(PropToOrdinal(Variant(int32_t(3)))).VarType(), varByte);
}

TEST(CRProps, ConversionFailuresRaiseTheVariantErrors) {
  EXPECT_THROW(PropToInt(Variant("abc")), EConvertError);
  // Unlike PropToOrdinal, which cuts a 64-bit value down, PropToInt refuses one that does not fit
  // in 32 bits. Unreadable text raises EConvertError; range errors and nulls raise EVariantError.
  EXPECT_THROW(PropToInt(Variant(int64_t(1) << 40)), EVariantError);
  EXPECT_THROW(PropToBool(Variant("maybe")), EConvertError);
  EXPECT_THROW(PropToText(Variant::Null()), EVariantError);
  EXPECT_THROW(PropToOrdinal(Variant::Null()), EVariantError);
}

TEST(CRProps, SecretsNeverReachText) {
  const std::string secret = "S3cr3t!pw";
  for (int32_t id : {prPassword, prHttpPassword, prHttpToken, prProxyPassword, prSSLKeyPassword, prSSHPassword,
                     prSSHClientKeyPassword}) {
    EXPECT_TRUE(IsSecretProp(id)) << id;
    // The owner gets the value unchanged...
    EXPECT_EQ(PropToText(Variant(secret)), secret);
    // ...but text made for display does not carry it.
    EXPECT_EQ(PropValueText(id, Variant(secret)), "***");
    // An empty secret is shown as empty, so the mask also tells that a value is set.
    EXPECT_EQ(PropValueText(id, Variant("")), "");
    EXPECT_EQ(PropValueText(id, Variant::FromBytes(TBytes{1, 2})).find("\x01"), std::string::npos);
  }
  for (int32_t id : {prUsername, prServer, prHttpUsername, prSSLKey, prSSHClientKey, prConnectionTimeout})
    EXPECT_FALSE(IsSecretProp(id)) << id;
  EXPECT_EQ(PropValueText(prUsername, Variant("sa")), "sa");
  EXPECT_EQ(PropValueText(prUsername, Variant::Null()), "");
  // The unknown-id error names the id only.
  try {
    RaiseInvalidProp("TCRConnection.SetProp", prPassword);
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message().find(secret), std::string::npos);
    // The 2 is the number of prPassword, so this text changes if the identifiers are renumbered.
    EXPECT_EQ(e.Message(), "Internal error in TCRConnection.SetProp.\r\nInvalid Prop: 2");
  }
}

}  // namespace
}  // namespace tavrin
