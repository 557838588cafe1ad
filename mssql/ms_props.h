// Property identifiers of the SQL Server connection (from 1000 on; the base
// ids 4, 24, 25, 35, 46 and 83 it also handles are in access/cr_props.h), the
// enumerations its properties take (TMSProvider is in ms_types.h), and the defaults its constructor gives.
// Ids that are only stored (so that Assign carries them) are named by number.
#pragma once

#include <cstdint>

#include "access/cr_props.h"
#include "access/cr_transaction.h"
#include "mssql/ms_types.h"  // TMSProvider
#include "vio/cr_vio.h"

namespace tavrin {

enum TApplicationIntent : uint8_t { aiReadWrite = 0, aiReadOnly = 1 };
// The compact edition's open mode (its connection-string key only).
enum TMSInitMode : uint8_t { imReadOnly = 0, imReadWrite = 1, imExclusive = 2, imShareRead = 3 };

// ---- handled by TMSSQLConnection ----
inline constexpr int32_t prAuthentication = 1002;
inline constexpr int32_t prQuotedIdentifier = 1016;
inline constexpr int32_t prEncrypt = 1018;
inline constexpr int32_t prPacketSize = 1020;
inline constexpr int32_t prApplicationName = 1024;
inline constexpr int32_t prAutoTranslate = 1026;
inline constexpr int32_t prProvider = 1028;
inline constexpr int32_t prMultipleActiveResultSets = 1032;
inline constexpr int32_t prTrustServerCertificate = 1045;
inline constexpr int32_t prDefaultLockTimeout = 1053;
inline constexpr int32_t prWideMemos = 1061;
inline constexpr int32_t prSetLockTimeout = 1064;
inline constexpr int32_t prLocaleIdentifier = 1077;
inline constexpr int32_t prApplicationIntent = 1080;
inline constexpr int32_t prTrustSelfSignedCertificate = 1084;
inline constexpr int32_t prHostNameInCertificate = 1085;
inline constexpr int32_t prServerCertificate = 1086;
inline constexpr int32_t prCharset = 1087;
inline constexpr int32_t prUseNoBrowseTable = 1089;

// ---- stored only (readable) ----
inline constexpr int32_t prMSText1017 = 1017;
inline constexpr int32_t prMSText1019 = 1019;
inline constexpr int32_t prMSText1025 = 1025;
inline constexpr int32_t prMSFlag1030 = 1030;
inline constexpr int32_t prMSText1031 = 1031;
inline constexpr int32_t prMSValue1041 = 1041;  // compact edition: max database size
inline constexpr int32_t prMSText1042 = 1042;
inline constexpr int32_t prMSFlag1079 = 1079;
inline constexpr int32_t prMSFlag1081 = 1081;
inline constexpr int32_t prMSText1083 = 1083;
inline constexpr int32_t prMSOrdinal1088 = 1088;
// ---- stored only (write only) ----
inline constexpr int32_t prMSValue1021 = 1021;
inline constexpr int32_t prMSValue1022 = 1022;
inline constexpr int32_t prMSText1040 = 1040;
inline constexpr int32_t prMSText1050 = 1050;   // compact edition: temp file directory
inline constexpr int32_t prMSValue1051 = 1051;  // compact edition: temp file max size
inline constexpr int32_t prMSValue1052 = 1052;  // compact edition: default lock escalation
inline constexpr int32_t prMSValue1054 = 1054;  // compact edition: autoshrink threshold
inline constexpr int32_t prMSValue1055 = 1055;  // compact edition: max buffer size
inline constexpr int32_t prMSValue1056 = 1056;  // compact edition: flush interval
inline constexpr int32_t prMSOrdinal1057 = 1057;
inline constexpr int32_t prMSValue1058 = 1058;
inline constexpr int32_t prMSValue1059 = 1059;
inline constexpr int32_t prMSOrdinal1060 = 1060;  // compact edition: init mode (TMSInitMode)
inline constexpr int32_t prMSOrdinal1062 = 1062;
inline constexpr int32_t prMSOrdinal1065 = 1065;
inline constexpr int32_t prMSOrdinal1082 = 1082;

// ---- defaults of a new connection ----
inline constexpr int32_t MSDefaultConnectionTimeout = 15;
inline constexpr int32_t MSDefaultPort = 1433;
inline constexpr int32_t MSDefaultPacketSize = 4096;
inline constexpr int32_t MSMaxPacketSize = 16384;
inline constexpr int32_t MSDefaultLockTimeout = 2000;
inline constexpr int32_t MSDefaultLocaleIdentifier = 1033;
inline constexpr uint8_t MSDefaultAuthentication = 1;  // SQL Server authentication; 0 is Windows
inline constexpr int32_t MSBrowserPort = 1434;

// Message texts of the connection and connector.
inline constexpr const char* SChangingDatabaseToDefault = "Changing database name to default value is not allowed";
inline constexpr const char* SOnlyDirectModeSupported = "Only Direct mode is supported";
inline constexpr const char* SUnsupportedIsolationLevel = "Unsupported transaction isolation level";
inline constexpr const char* SWindowsAuthNotSupported =
    "Windows Authentication is not supported under non Windows enviroinment";
// A "Server Certificate" file that cannot be read; %s is the file name.
inline constexpr const char* SServerCertificateUnreadable = "Server certificate file \"%s\" cannot be read";
// A login the server never answered (the socket's wait ran out); %d is the
// Connection Timeout in seconds.
inline constexpr const char* SLoginTimeout =
    "Login timed out: the server did not answer within the Connection Timeout of %d s";

}  // namespace tavrin
