// Error codes of the secure-transport library and EKqError, the one exception
// class it raises. The message of an EKqError is not written at the raise site:
// it is the table text of its code (kq_messages.cpp), which can be replaced at
// run time (translation) and is then used by every later raise.
// Invariants: codes are 0..301 in a fixed order (the numbers are part of the
// interface: callers test ErrorCode); code 0 has the empty text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "base/rtl_exception.h"

namespace tavrin {

enum TKqErrorCode : uint16_t {
  seSuccess = 0,
  seInternalError = 1,
  seInvalidInputArgs = 2,
  seInvalidInputArg = 3,
  seNotOverriddenMethod = 4,
  seInvalidObjectClass = 5,
  seAssignError = 6,
  seInvalidEncData = 7,
  seClientOpened = 8,
  seServerOpened = 9,
  seClientClosed = 10,
  seServerClosed = 11,
  seInvalidCipherAlgorithm = 12,
  seInvalidHashAlgorithm = 13,
  seInvalidCompressionAlgorithm = 14,
  seInvalidPublicKeyAlgorithm = 15,
  seInvalidKeyExchangeAlgorithm = 16,
  seInvalidSignatureAlgorithm = 17,
  seUnknownHashAlgorithm = 18,
  seUnknownSignatureAlgorithm = 19,
  seCompressionNotSupported = 20,
  seCompressorNotAssigned = 21,
  seAcceptTimedOut = 22,
  seConnectionNotSecure = 23,
  seSourceConnectionNotSecure = 24,
  seInvalidReplyCode = 25,
  seEventHandlerNotDefined = 26,
  seConnectionNotDefined = 27,
  seChannelNotDefined = 28,
  seConnectionTimeout = 29,
  seCannotSendData = 30,
  seCannotSendClientData = 31,
  seCannotListenPF = 32,
  seHostKeysNotFound = 33,
  seHostKeyNotVerifed = 34,
  seUnexpectedEOP = 35,
  seNoPacketReceived = 36,
  seAuthenticationFailed = 37,
  seTimeoutSession = 38,
  seVerifyKeyExAlgFailed = 39,
  seVerifyHostKeyFailed = 40,
  seVerifyEncAlgFailed = 41,
  seVerifyCompressAlgFailed = 42,
  seVerifyMacAlgFailed = 43,
  seInvalidServerVersion = 44,
  seNotCompatibleServerVersion = 45,
  seInvalidPacketSize = 46,
  seInvalidPaddingSize = 47,
  seEmptyUsername = 48,
  seClientNotDefined = 49,
  seOpenChannelError = 50,
  seBadKeyAlgorithm = 51,
  seNotDirectChannel = 52,
  sePrivateKeyNotFound = 53,
  seNotEnoughData = 54,
  seUnsupportedSessionType = 55,
  seUnsupportedRequestType = 56,
  seServerNotSupportShell = 57,
  seClientE_OutOfRange = 58,
  seServerF_OutOfRange = 59,
  seRemoteAndDirectSet = 60,
  seDynamicAndDirectSet = 61,
  seRemoteAndDynamicSet = 62,
  seChannelFailedAdministrativelyProhibited = 63,
  sePasswdNotSupported = 64,
  seUnknownReplyExtensionType = 65,
  seUnknownFileType = 66,
  seUnknownTextHintValue = 67,
  seUnsupportedAttribute = 68,
  seUnsupportedBlockMode = 69,
  seUnsupportedExtensionName = 70,
  seUnsupportedFileAttrData = 71,
  seServerNotSupportSFTP = 72,
  seUnsupportedSFTPOperation = 73,
  seUnknownSFTPClientVersion = 74,
  seUnknownSFTPServerVersion = 75,
  seSFTPClientActive = 76,
  seInvalidFileHandle = 77,
  seStreamReadError = 78,
  seSFTPServerError = 79,
  sePathNotAllowed = 80,
  seImpersonationLogonUserFail = 81,
  seImpersonateUserFail = 82,
  seSFTPInitializationFail = 83,
  seOperationNotAllowedWhenNonBlocking = 84,
  seFileDownloadInterrupted = 85,
  seFileUploadInterrupted = 86,
  seUnexpectedPacketType = 87,
  seUnknownMessageType = 88,
  seUnexpectedPacket = 89,
  seInvalidMessage = 90,
  seInvalidMessageLength = 91,
  seCorruptMessage = 92,
  seSocketClosed = 93,
  seConnectionClosed = 94,
  seConnectionClosedWithMessage = 95,
  seWrongHostname = 96,
  seWrongPort = 97,
  seHashVerificationNotCorrespond = 98,
  seCannotWriteSocketData = 99,
  seSocketNotConnected = 100,
  seInvalidEllipticCurveName = 101,
  seUnknownProtocolVersion = 102,
  seIllegalRandomParameter = 103,
  seIllegalSessionIDParameter = 104,
  seIllegalKeyShareParameters = 105,
  seErrorServerKeyExchangeNonExportable = 106,
  seErrorServerKeyExchangePublicKey = 107,
  sePeerCertificateNotReceived = 108,
  seServerCertificateNotReceived = 109,
  seECurveDomainTypeNotSupported = 110,
  seErrorHandshakeProcedure = 111,
  seErrorPublicKeyLength = 112,
  seErrorDiffieHelmanKeyLength = 113,
  seFailureAlert = 114,
  seNotAgreeOnProtocol = 115,
  seMissingExtension = 116,
  seNormalConnectionIsNotSupported = 117,
  seServerCertificateNotSpecified = 118,
  seCertificateMustBePrivate = 119,
  seSsl3PseudoRandomError = 120,
  seInvalidOperation = 121,
  seWrongExtensionData = 122,
  seInvalidRenegotiationInfo = 123,
  seRenegotiationDenied = 124,
  seUnknownExtensionClass = 125,
  seUnsupportedExtension = 126,
  seReceivedExtensionDuplicated = 127,
  seDataSentAfterShutdown = 128,
  seSessionTicketDenied = 129,
  seSourceSessionTicketAbsent = 130,
  seExtensionClassDuplicated = 131,
  seCertificateNotCorrespondToCertificateRequest = 132,
  seCertificateNotCorrespondToRequiredSignatureAlgorithms = 133,
  seInvalidSignatureSchemeAlgorithm = 134,
  seCookiesInInitialClientHello = 135,
  seSSLNegotiationCommandFailed = 136,
  seExtendedMasterSecretModeRequired = 137,
  seDuplicateKExNamedGroup = 138,
  seSesionTicketTimeExpired = 139,
  seCryptoAPIStorageNotSupportUsers = 140,
  seCryptoAPIStorageNotSupportCRLs = 141,
  seObjNotReady = 142,
  seKeyNotReady = 143,
  seBrokenKey = 144,
  seStorageNoSet = 145,
  seIPCorruptData = 146,
  seHashChangedAfterWrite = 147,
  sePositiveOverflow = 148,
  seNegativeUnderflow = 149,
  seValueHasNoInverse = 150,
  seInvalidBigIntegerRadix = 151,
  seBitCountMultiple = 152,
  seUseGenerateECMethod = 153,
  seNotPositiveExponents = 154,
  seCSPError = 155,
  seNotCompatibleFormatWithPublicKeyOnly = 156,
  seNotCompatibleFormatWithECKey = 157,
  seNotCompatibleFormatWithPassphrase = 158,
  seNotCompatibleFormatWithComment = 159,
  seNullName = 160,
  seCannotSignData = 161,
  seCannotDecryptData = 162,
  seDSACannotEncrypt = 163,
  seECCannotEncrypt = 164,
  seCipherNotSupported = 165,
  seKeyAuthNotSupported = 166,
  seWrongDataFormat = 167,
  seObjectNotFound = 168,
  seKeyPathNotFound = 169,
  seObjectAlreadyExists = 170,
  seKeyNotPrivate = 171,
  seObjNameMissing = 172,
  seDuplicateObjName = 173,
  seUserNameMissing = 174,
  seDuplicateUserName = 175,
  seCertificateNameMissing = 176,
  seDuplicateCertificateName = 177,
  seCertificateNotExists = 178,
  seCertificateNotReady = 179,
  seCRLNotReady = 180,
  seLargeExpLength = 181,
  seCertificateNotValid = 182,
  seCertNotValidityPeriod = 183,
  seCertCANotValid = 184,
  seCertKeyUsageNotValid = 185,
  seIssuerNotEqualSubject = 186,
  seInvalidSubjectName = 187,
  seCertNotTrusted = 188,
  seCertSignatureNotValid = 189,
  seInsecureSignature = 190,
  seForbiddenSignature = 191,
  seInvalidPolicies = 192,
  seUnknownCriticalExtension = 193,
  seCRLNotFound = 194,
  seCRLIsNotValid = 195,
  seCertificateIsRevoked = 196,
  seNonCertificate = 197,
  seEmptyStorageName = 198,
  seErrorRequestingIssuer = 199,
  seErrorRequestingSubject = 200,
  seCannotFindCertificate = 201,
  seBadKeyData = 202,
  seErrorSigningData = 203,
  seErrorVerifyingData = 204,
  seErrorEncryptingData = 205,
  seUnableFindCertChain = 206,
  seUnableVerifyCert = 207,
  seDistinguishedNameNotFound = 208,
  seCertStorageCannotBeChanged = 209,
  seWrongCertContext = 210,
  seWrongCRLContext = 211,
  seCertKeyCannotBeChanged = 212,
  seCannotOpenRegistry = 213,
  seCannotFindProviderName = 214,
  seChangingReadOnlyStorage = 215,
  seUnknownAlgorithm = 216,
  seUnknownMGFId = 217,
  seImproperPaddingMode = 218,
  seChangingReadOnlyObject = 219,
  sewNAFError = 220,
  sePointInfinitive = 221,
  seUnknownECParametersFormat = 222,
  seUnsupportedECParameters = 223,
  seUnknownEllipticCurveId = 224,
  seECCryptographyNotInitialized = 225,
  seWrongECPointFormat = 226,
  seWrongEllipticCurvesParameters = 227,
  sePreHashTypeNotSupported = 228,
  seWrongPKCS12Context = 229,
  sePKCS12DataBroken = 230,
  seCertificateSignNotSet = 231,
  seCertificateEncNotSet = 232,
  sePasswordNotSpecified = 233,
  seUnsupportedKeyEncryption = 234,
  seUnsupportedBCryptParameters = 235,
  seUnexpectedEndStorageContent = 236,
  seEmptyFileExtension = 237,
  seCannotConvert = 238,
  seChoiceLexemNotDefined = 239,
  seDataTypeIsSet = 240,
  seLexemNotFound = 241,
  seCertificateNotCorrespondToRecipient = 242,
  seNullSubjectKeyIdentifier = 243,
  seStorageAndCertNoSet = 244,
  seCertificateNotDefined = 245,
  seUnknownCertFormat = 246,
  seContentDataNotFound = 247,
  seSignatureNotFound = 248,
  seInvalidIdentifierType = 249,
  seInvalidRecipientInfo = 250,
  seRecipientInfoNotSupported = 251,
  seEncryptionAlgorithmReadOnly = 252,
  seDataNotEncrypted = 253,
  seDataNotSigned = 254,
  seSmallCertificateKeyLength = 255,
  seRecipientInfoNotFound = 256,
  seInvalidSignature = 257,
  seMessageDigestNotExists = 258,
  seInvalidMessageDigest = 259,
  seAttributeCannotBeIncluded = 260,
  seNotSignedData = 261,
  seNotEnvelopedData = 262,
  seFTPClientActive = 263,
  seFTPClientNotConnected = 264,
  seFTPServerError = 265,
  seFTPInvalidPortFormat = 266,
  seFTPOperationCancelled = 267,
  seFTPSetNoPassiveModeWithUseNATFastConnection = 268,
  seFTPSetUseExtendedDataAddressWithIPv6 = 269,
  seFTPSetUseExtendedDataAddressWithUseNATFastConnection = 270,
  seFTPSetUseClearingControlChannelWithNoTLS = 271,
  seFTPSetEncryptDataChannelWithNoTLS = 272,
  seFTPSetEncryptDataChannelAfterCCC = 273,
  seFTPEncryptionNoCompatibility = 274,
  seFTPSiteToSiteWhenNATFastConnection = 275,
  seFTPIPVersionsDifferent = 276,
  seFTPTransferModesDifferent = 277,
  seFTPDataProtectionDifferent = 278,
  seFTPSSCNNotSupported = 279,
  seStartPositionMoreSize = 280,
  seStartPositionMoreEnd = 281,
  seStartPositionMorePosition = 282,
  sePositionMoreSize = 283,
  seConsumedPositionLessPosition = 284,
  seExaminedPositionLessConsumed = 285,
  sePositionChanged = 286,
  seSizeCanNotBeChanged = 287,
  seSMTPServerError = 288,
  seSMTPClientActive = 289,
  seSMTPClientNotConnected = 290,
  seAttachCannotBeEncodedWhenTransferEncodingSet = 291,
  seSASLNotReady = 292,
  seSASLNotSupported = 293,
  seSASLMechanismRequired = 294,
  seUnknownOTPMethod = 295,
  seClientIdNotDefined = 296,
  seClientSecretNotDefined = 297,
  seMalformedAuthResponse = 298,
  seOAUTH2AuthorizationError = 299,
  seTimeoutWithoutReceivingMessage = 300,
  sePropertyNotDefined = 301,
};

// Number of codes; valid codes are 0 .. KqErrorCodeCount - 1.
inline constexpr int KqErrorCodeCount = 302;

// The current text of a code (empty for seSuccess), unformatted: placeholders
// such as %s stay in it. Throws EKqError(seInvalidInputArgs) for a value
// outside the enumeration (only reachable through a cast).
std::string KqErrorMessage(TKqErrorCode code);
// Replaces the text of a code; the next EKqError of that code carries it.
// seSuccess keeps its empty text (replacing it raises seInvalidInputArgs).
void SetKqErrorMessage(TKqErrorCode code, std::string text);
// Restores the built-in English text of a code.
void ResetKqErrorMessage(TKqErrorCode code);
// The built-in English text of a code.
const char* KqDefaultErrorMessage(TKqErrorCode code);
// The enumerator's name ("seInvalidInputArgs"), for diagnostics.
const char* KqErrorCodeName(TKqErrorCode code);

// One argument of CreateFmt: an integer, a float or a text. The formatter
// checks each conversion against the argument's kind, so a mismatched
// message and argument list raises EConvertError instead of reading garbage.
class TKqFormatArg {
 public:
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  TKqFormatArg(T v) : value_(static_cast<int64_t>(v)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  TKqFormatArg(T v) : value_(static_cast<uint64_t>(v)) {}
  TKqFormatArg(bool v) : value_(std::string(v ? "True" : "False")) {}
  TKqFormatArg(double v) : value_(v) {}
  TKqFormatArg(const char* v) : value_(std::string(v ? v : "")) {}
  TKqFormatArg(std::string_view v) : value_(std::string(v)) {}
  TKqFormatArg(const std::string& v) : value_(v) {}

  const std::variant<int64_t, uint64_t, double, std::string>& Value() const noexcept { return value_; }

 private:
  std::variant<int64_t, uint64_t, double, std::string> value_;
};

// printf-like formatting of %s %d %i %u %x %X %e %f %g %c and %% (flags,
// width and precision allowed) against a typed argument list. Raises
// EConvertError when an argument is missing or does not fit its conversion.
std::string KqFormat(std::string_view fmt, std::initializer_list<TKqFormatArg> args);

class EKqError : public Exception {
 public:
  // Create(ErrorCode): the message is the code's table text as it stands.
  explicit EKqError(TKqErrorCode code);
  // An explicit message with an explicit code (CreateFmt, clones, subclasses).
  EKqError(std::string msg, TKqErrorCode code) : Exception(std::move(msg)), ErrorCode(code) {}

  static EKqError Create(TKqErrorCode code) { return EKqError(code); }
  // The message as given, code seInternalError.
  static EKqError CreateMsg(std::string msg) { return EKqError(std::move(msg), seInternalError); }
  // The message formatted with the arguments (KqFormat), with the given code.
  static EKqError CreateFmt(std::string_view msg, std::initializer_list<TKqFormatArg> args,
                            TKqErrorCode code) {
    return EKqError(KqFormat(msg, args), code);
  }

  TKqErrorCode ErrorCode = seSuccess;

  TAVRIN_EXCEPTION_CLASS(EKqError, Exception)
};

// A new EKqError with E's message and code.
std::unique_ptr<EKqError> CloneEKqError(const EKqError& E);

// A copy of E for raising again after E is gone (another thread): the copy's
// class is picked by E's exact class name among EKqError, SocketException,
// HttpException, WebSocketException, HubException, ArgumentException,
// InvalidDataException, InvalidOperationException, JSONException and
// OperationCanceledException; a class derived from one of these becomes the
// nearest of them it derives from (an error keeps its code), any other class
// a plain Exception with E's message. Null gives null.
std::unique_ptr<Exception> CloneKqException(const Exception* E);

// Throws a copy of E as CloneKqException would make it, with its own class,
// so that handlers catching by class see the same type. (A clone held as
// unique_ptr<Exception> cannot be thrown as itself without slicing.)
[[noreturn]] void RaiseKqException(const Exception& E);

}  // namespace tavrin
