// Numeric property identifiers of the data-access classes, the conversions
// a value goes through when it is set, and the error for an identifier that
// no class of a chain handles.
// The same number may mean different things on different classes (21 is
// quoted names on a command and on a loader; 22 the isolation level on a
// connection and on a transaction). The provider adds ids from 1000 on, the
// Python module 50002 to 50004.
// Secrets: GetProp answers the passwords and the token to their owners, but
// no message or text made from property values carries them. The unknown-id
// error takes only the id; text built for display goes through
// PropValueText, which masks them.
#pragma once

#include <cstdint>
#include <string>

#include "base/rtl_variant.h"

namespace tavrin {

// ---- connection (TCRConnection) ----
inline constexpr int32_t prUsername = 1;
inline constexpr int32_t prPassword = 2;
inline constexpr int32_t prServer = 3;
inline constexpr int32_t prConnectionTimeout = 4;
inline constexpr int32_t prConnectionFlag5 = 5;
inline constexpr int32_t prConnectionFlag16 = 16;
inline constexpr int32_t prDisconnectedMode = 19;
inline constexpr int32_t prIsolationLevel = 22;  // also TCRTransaction
inline constexpr int32_t prDatabase = 24;
inline constexpr int32_t prPort = 25;
inline constexpr int32_t prConnectionValue26 = 26;
inline constexpr int32_t prNumericAsBCD = 27;     // also TCRCommand
inline constexpr int32_t prNumericAsFMTBCD = 28;  // also TCRCommand
inline constexpr int32_t prRecordFlag34 = 34;
inline constexpr int32_t prLastInsertId = 35;
inline constexpr int32_t prMultipleConnections = 46;  // handled by the provider
inline constexpr int32_t prGuidWithBraces = 47;
inline constexpr int32_t prIPVersion = 83;  // handled by the provider
inline constexpr int32_t prTimeKind = 101;

// ---- connection option objects (also TCRConnectionParameters) ----
inline constexpr int32_t prUseHttp = 50;
inline constexpr int32_t prHttpUrl = 51;
inline constexpr int32_t prHttpUsername = 52;
inline constexpr int32_t prHttpPassword = 53;
inline constexpr int32_t prHttpToken = 54;
inline constexpr int32_t prHttpAuthenticationType = 55;
inline constexpr int32_t prHttpTrustServerCertificate = 56;
inline constexpr int32_t prProxyHostname = 57;
inline constexpr int32_t prProxyPort = 58;
inline constexpr int32_t prProxyUsername = 59;
inline constexpr int32_t prProxyPassword = 60;
inline constexpr int32_t prProxySocksVersion = 61;
inline constexpr int32_t prProxyResolveDNS = 62;
inline constexpr int32_t prProxyUseSystemSettings = 63;
inline constexpr int32_t prUseSSL = 64;
inline constexpr int32_t prSSLCA = 65;
inline constexpr int32_t prSSLCert = 66;
inline constexpr int32_t prSSLKey = 67;
inline constexpr int32_t prSSLCipher = 68;
inline constexpr int32_t prSSLIgnoreServerCertificateValidity = 69;
inline constexpr int32_t prSSLIgnoreServerCertificateConstraints = 70;
inline constexpr int32_t prSSLTrustServerCertificate = 71;
inline constexpr int32_t prSSLIgnoreServerCertificateInsecurity = 72;
inline constexpr int32_t prSSLKeyPassword = 73;
inline constexpr int32_t prUseSSH = 74;
inline constexpr int32_t prSSHHostname = 75;
inline constexpr int32_t prSSHPort = 76;
inline constexpr int32_t prSSHUsername = 77;
inline constexpr int32_t prSSHPassword = 78;
inline constexpr int32_t prSSHClientKey = 79;
inline constexpr int32_t prSSHServerKey = 80;
inline constexpr int32_t prSSHStoragePath = 81;
inline constexpr int32_t prSSHClientKeyPassword = 82;

// ---- command (TCRCommand) ----
inline constexpr int32_t prCommandFlag5 = 5;
inline constexpr int32_t prCreateParams = 7;
inline constexpr int32_t prDisableParamScan = 20;
inline constexpr int32_t prQuoteNames = 21;  // also TCRLoader
inline constexpr int32_t prCommandValue29 = 29;
inline constexpr int32_t prCommandFlag31 = 31;
inline constexpr int32_t prCommandValue32 = 32;
inline constexpr int32_t prCommandValue40 = 40;
inline constexpr int32_t prCommandValue49 = 49;
inline constexpr int32_t prRowsProcessed = 91;
inline constexpr int32_t prCommandValue92 = 92;
inline constexpr int32_t prCommandValue95 = 95;
inline constexpr int32_t prBatchIters = 96;
inline constexpr int32_t prBatchOffset = 97;

// ---- record set (TCRRecordSet) ----
inline constexpr int32_t prUniDirectional = 10;
inline constexpr int32_t prFetchRows = 11;
inline constexpr int32_t prFetchAll = 12;
inline constexpr int32_t prRecordSetFlag14 = 14;
inline constexpr int32_t prStringsInRecord = 15;
inline constexpr int32_t prIndexFieldNames = 17;
inline constexpr int32_t prRecordSetFlag30 = 30;
inline constexpr int32_t prFetchAllLocked = 33;
inline constexpr int32_t prRecordSetFlag37 = 37;
inline constexpr int32_t prRecordSetFlag38 = 38;
inline constexpr int32_t prRecordSetValue39 = 39;
inline constexpr int32_t prRecordSetValue41 = 41;
inline constexpr int32_t prRecordSetNames42 = 42;
inline constexpr int32_t prRecordSetFlag84 = 84;
inline constexpr int32_t prRecordSetFlag85 = 85;
inline constexpr int32_t prKeyFields = 86;
inline constexpr int32_t prUpdatingTable = 87;
inline constexpr int32_t prPrefetchedFields = 89;
inline constexpr int32_t prLiveBlock = 90;
inline constexpr int32_t prRecordSetFlag94 = 94;

// ---- other owners ----
inline constexpr int32_t prTransactionFlag23 = 23;     // TCRTransaction
inline constexpr int32_t prResetParamsAfterRow = 98;   // TCRLoader
inline constexpr int32_t prAlerterValue5 = 5;          // TCRAlerter

// ---- conversions on entry ----
// Each raises the variant conversion error (EVariantError, or the text
// parser's EConvertError) for a value of the wrong kind; call it before
// storing anything. GetProp answers Variant(std::string), Variant(bool),
// Variant(int32_t) and Variant(uint8_t) (a byte variant) respectively.
std::string PropToText(const Variant& Value);
bool PropToBool(const Variant& Value);
int32_t PropToInt(const Variant& Value);
// The value as a 64-bit integer of which only the low 8 bits are kept
// (enumerations, small numbers): 300 gives 44.
uint8_t PropToOrdinal(const Variant& Value);

// Raises Exception "Internal error in <Where>.\r\nInvalid Prop: <Prop>";
// Where is the class and operation ("TCRCommand.SetProp"). Never a value.
[[noreturn]] void RaiseInvalidProp(const std::string& Where, int32_t Prop);

// True for the connection-family ids whose values are secrets: the
// passwords 2, 53, 60, 73, 78, 82 and the token 54.
bool IsSecretProp(int32_t Prop) noexcept;
// The value as text for messages and displays: "***" for a non-empty secret,
// the plain text (empty for null) otherwise. Never raises.
std::string PropValueText(int32_t Prop, const Variant& Value);

}  // namespace tavrin
