// The built-in English texts of the secure library's error codes, one per
// TKqErrorCode, and the replaceable table built on them. Texts are the
// system's own (spelling kept as it is); entry 0 is empty. Placeholders stay
// in the texts: EKqError::Create does not format them.
// The table is guarded by one mutex; a replaced text applies to every later
// lookup, in any thread.
#include <array>
#include <mutex>
#include <optional>

#include "base/kq_errors.h"

namespace tavrin {

namespace {

// Resolves an error code to its message or symbolic name through two constant tables, with a layer
// of run-time replacements above the messages. CheckedIndex turns the code into a position first,
// and that same position is then used in the tables and in the replacement array, so their order
// must match the enum's values. A message lookup takes the replacement if one is set and otherwise
// falls back to the constant text; setting and resetting change only the replacement, so the
// built-in text can always be restored. The constant tables are read without locking, whereas
// replacements are touched only while the mutex is held.
constexpr std::array<const char*, KqErrorCodeCount> kDefaultTexts = {
    "",  // 0 seSuccess
    "Internal Error",  // 1 seInternalError
    "Invalid input arguments",  // 2 seInvalidInputArgs
    "Invalid input argument: %s",  // 3 seInvalidInputArg
    "Method is not overridden",  // 4 seNotOverriddenMethod
    "Invalid object class: %s expected instead of %s",  // 5 seInvalidObjectClass
    "Cannot assign a %s to a %s",  // 6 seAssignError
    "Invalid encrypted data",  // 7 seInvalidEncData
    "Changing an option is not allowed when the client is open",  // 8 seClientOpened
    "Changing an option is not allowed when the server is open",  // 9 seServerOpened
    "Changing an option is not allowed when the client is closed",  // 10 seClientClosed
    "Changing an option is not allowed when the server is closed",  // 11 seServerClosed
    "Invalid cipher algorithm",  // 12 seInvalidCipherAlgorithm
    "Invalid hash algorithm",  // 13 seInvalidHashAlgorithm
    "Invalid compression algorithm",  // 14 seInvalidCompressionAlgorithm
    "Invalid public key algorithm",  // 15 seInvalidPublicKeyAlgorithm
    "Invalid key exchange algorithm",  // 16 seInvalidKeyExchangeAlgorithm
    "Invalid signature algorithm",  // 17 seInvalidSignatureAlgorithm
    "Unknown hash algorithm",  // 18 seUnknownHashAlgorithm
    "Unknown signature algorithm",  // 19 seUnknownSignatureAlgorithm
    "Compression is not supported",  // 20 seCompressionNotSupported
    "Compressor is not assigned",  // 21 seCompressorNotAssigned
    "Accept timed out",  // 22 seAcceptTimedOut
    "Connection is not secure",  // 23 seConnectionNotSecure
    "Source connection is not secure",  // 24 seSourceConnectionNotSecure
    "Invalid reply code",  // 25 seInvalidReplyCode
    "The %s event handler is not defined",  // 26 seEventHandlerNotDefined
    "Connection is not defined",  // 27 seConnectionNotDefined
    "Channel is not defined",  // 28 seChannelNotDefined
    "Connection timeout expired",  // 29 seConnectionTimeout
    "Cannot send data to server",  // 30 seCannotSendData
    "Cannot send client data",  // 31 seCannotSendClientData
    "Cannot listen forwarded port",  // 32 seCannotListenPF
    "Host keys not found",  // 33 seHostKeysNotFound
    "Host key not verified",  // 34 seHostKeyNotVerifed
    "Unexpected end of data packet",  // 35 seUnexpectedEOP
    "Cannot authenticate - no packet received",  // 36 seNoPacketReceived
    "Authentication failed ",  // 37 seAuthenticationFailed
    "Timeout expired, session has not responded",  // 38 seTimeoutSession
    "The negotiation of key exchange algorithm is failed",  // 39 seVerifyKeyExAlgFailed
    "The negotiation of host key algorithm is failed",  // 40 seVerifyHostKeyFailed
    "The negotiation of encryption algorithm is failed",  // 41 seVerifyEncAlgFailed
    "The negotiation of compression algorithm is failed",  // 42 seVerifyCompressAlgFailed
    "The negotiation of mac algorithm is failed",  // 43 seVerifyMacAlgFailed
    "Format of server version is invalid (%s)",  // 44 seInvalidServerVersion
    "The protocol version of server is not compatible for SSH%d",  // 45 seNotCompatibleServerVersion
    "Packet size %d is invalid",  // 46 seInvalidPacketSize
    "Received padding length exceeds packet size",  // 47 seInvalidPaddingSize
    "User name is not set",  // 48 seEmptyUsername
    "Client not defined",  // 49 seClientNotDefined
    "Cannot open channel",  // 50 seOpenChannelError
    "Algorithm of key %s is not %s",  // 51 seBadKeyAlgorithm
    "Direct mode must be set",  // 52 seNotDirectChannel
    "Private key not found",  // 53 sePrivateKeyNotFound
    "Not enough data",  // 54 seNotEnoughData
    "Unsupported session type: %s",  // 55 seUnsupportedSessionType
    "Unsupported request type: %s",  // 56 seUnsupportedRequestType
    "Server does not support shell",  // 57 seServerNotSupportShell
    "Client kex \"e\" is out of range",  // 58 seClientE_OutOfRange
    "Server kex \"f\" is out of range",  // 59 seServerF_OutOfRange
    "Remote must be False when Direct is set",  // 60 seRemoteAndDirectSet
    "Dynamic must be False when Direct is set",  // 61 seDynamicAndDirectSet
    "Remote must be False when Dynamic is set",  // 62 seRemoteAndDynamicSet
    "Opening channel is administratively prohibited",  // 63 seChannelFailedAdministrativelyProhibited
    "SSH server does not support passwd command",  // 64 sePasswdNotSupported
    "Unknown reply extension type",  // 65 seUnknownReplyExtensionType
    "Unknown file type",  // 66 seUnknownFileType
    "Unknown text hint value",  // 67 seUnknownTextHintValue
    "Unsupported attribute",  // 68 seUnsupportedAttribute
    "Unsupported block mode",  // 69 seUnsupportedBlockMode
    "Unsupported extension name",  // 70 seUnsupportedExtensionName
    "Unsupported file attribute data",  // 71 seUnsupportedFileAttrData
    "Server does not support SFTP",  // 72 seServerNotSupportSFTP
    "Unsupported SFTP operation",  // 73 seUnsupportedSFTPOperation
    "Unknown SFTP client version",  // 74 seUnknownSFTPClientVersion
    "Unknown SFTP server version",  // 75 seUnknownSFTPServerVersion
    "SFTP client is already active",  // 76 seSFTPClientActive
    "Invalid file handle",  // 77 seInvalidFileHandle
    "Stream read error",  // 78 seStreamReadError
    "SFTP server error",  // 79 seSFTPServerError
    "Path is not allowed",  // 80 sePathNotAllowed
    "Logon of the impersonated user failed",  // 81 seImpersonationLogonUserFail
    "Impersonation of the user failed",  // 82 seImpersonateUserFail
    "SFTP initialization failed",  // 83 seSFTPInitializationFail
    "Operation is not allowed in non-blocking mode",  // 84 seOperationNotAllowedWhenNonBlocking
    "File download was interrupted",  // 85 seFileDownloadInterrupted
    "File upload was interrupted",  // 86 seFileUploadInterrupted
    "Protocol error: unexpected packet type",  // 87 seUnexpectedPacketType
    "Unknown message type",  // 88 seUnknownMessageType
    "Protocol error: unexpected packet",  // 89 seUnexpectedPacket
    "Protocol error: message is invalid",  // 90 seInvalidMessage
    "Protocol error: message length is invalid",  // 91 seInvalidMessageLength
    "Protocol error: message is corrupt",  // 92 seCorruptMessage
    "Socket closed. Cannot receive data",  // 93 seSocketClosed
    "Connection is closed",  // 94 seConnectionClosed
    "Connection was closed by the other side with message: \r\n%s",  // 95 seConnectionClosedWithMessage
    "Wrong host name",  // 96 seWrongHostname
    "Wrong port number",  // 97 seWrongPort
    "The computed hash verification does not correspond to the recieved",  // 98 seHashVerificationNotCorrespond
    "Cannot write data to socket",  // 99 seCannotWriteSocketData
    "Socket is not connected",  // 100 seSocketNotConnected
    "Invalid Elliptic Curve name",  // 101 seInvalidEllipticCurveName
    "Unknown protocol version",  // 102 seUnknownProtocolVersion
    "Illegal Random parameter",  // 103 seIllegalRandomParameter
    "Illegal SessionID parameter",  // 104 seIllegalSessionIDParameter
    "Illegal Key Share parameters were received in the ServerHello message",  // 105 seIllegalKeyShareParameters
    "The ServerKeyExchange message should not be sent for non-exportable ciphers",  // 106 seErrorServerKeyExchangeNonExportable
    "The public key of the ServerKeyExchange message is invalid",  // 107 seErrorServerKeyExchangePublicKey
    "The peer certificate for authentication was not received from the other side",  // 108 sePeerCertificateNotReceived
    "The server certificate for authentication was not received from server",  // 109 seServerCertificateNotReceived
    "Elliptic curve domain type is not supported",  // 110 seECurveDomainTypeNotSupported
    "Error in the handshake procedure",  // 111 seErrorHandshakeProcedure
    "The pulic key length should be at least 1024 bits",  // 112 seErrorPublicKeyLength
    "The Diffie-Helman key length should be at least 2048 bits",  // 113 seErrorDiffieHelmanKeyLength
    "The other side has sent a failure alert: [%d]",  // 114 seFailureAlert
    "The client and server could not agree on the protocol version to use",  // 115 seNotAgreeOnProtocol
    "Missing extension",  // 116 seMissingExtension
    "Only changing from a normal connection to a secure connection is supported",  // 117 seNormalConnectionIsNotSupported
    "The server certificate is not specified",  // 118 seServerCertificateNotSpecified
    "If a certificate is specified, it must have a private key",  // 119 seCertificateMustBePrivate
    "The SSL3 pseudo random function can only output 416 bytes",  // 120 seSsl3PseudoRandomError
    "Invalid operation",  // 121 seInvalidOperation
    "Wrong extension data",  // 122 seWrongExtensionData
    "Invalid renegotiation info",  // 123 seInvalidRenegotiationInfo
    "Renegotiation is denied",  // 124 seRenegotiationDenied
    "Unknown extension class type: %s",  // 125 seUnknownExtensionClass
    "Unsupported extension: %s",  // 126 seUnsupportedExtension
    "Received extension is duplicated",  // 127 seReceivedExtensionDuplicated
    "Invalid SSL server behaviour - data was sent after the shutdown alert",  // 128 seDataSentAfterShutdown
    "Session ticket is denied",  // 129 seSessionTicketDenied
    "Source client does not have Session ticket",  // 130 seSourceSessionTicketAbsent
    "Extension class is duplicated: %s",  // 131 seExtensionClassDuplicated
    "Certificate does not correspond to the certificate request",  // 132 seCertificateNotCorrespondToCertificateRequest
    "Certificate does not correspond to the required signature algorithms",  // 133 seCertificateNotCorrespondToRequiredSignatureAlgorithms
    "Invalid Signature Scheme algorithm",  // 134 seInvalidSignatureSchemeAlgorithm
    "Client must not use cookies in its initial ClientHello",  // 135 seCookiesInInitialClientHello
    "SSL negotiation command failed",  // 136 seSSLNegotiationCommandFailed
    "Extended master secret mode is required",  // 137 seExtendedMasterSecretModeRequired
    "KEx named group is duplicated",  // 138 seDuplicateKExNamedGroup
    "Sesion ticket time expired",  // 139 seSesionTicketTimeExpired
    "CryptoAPI storage does not support users",  // 140 seCryptoAPIStorageNotSupportUsers
    "CryptoAPI storage does not support CRLs",  // 141 seCryptoAPIStorageNotSupportCRLs
    "%s is not ready",  // 142 seObjNotReady
    "Key is not ready",  // 143 seKeyNotReady
    "Key is broken",  // 144 seBrokenKey
    "Storage is no set",  // 145 seStorageNoSet
    "Invalid PKCS1 padding, data is corrupt",  // 146 seIPCorruptData
    "Hash algorithm cannot be changed after data was written",  // 147 seHashChangedAfterWrite
    "Value positive overflow",  // 148 sePositiveOverflow
    "Value negative underflow",  // 149 seNegativeUnderflow
    "The BigInteger value has no inverse",  // 150 seValueHasNoInverse
    "Radix must be in following range: [2..36]",  // 151 seInvalidBigIntegerRadix
    "BitCount must be divisible 128",  // 152 seBitCountMultiple
    "Use the GenerateEC method to generate ECC key",  // 153 seUseGenerateECMethod
    "Only positive exponent is allowed",  // 154 seNotPositiveExponents
    "Cryptographic service provider error",  // 155 seCSPError
    "KeyFormat is not compatible with the PublicKeyOnly mode",  // 156 seNotCompatibleFormatWithPublicKeyOnly
    "Key format is not compatible with the Elliptic Curve key",  // 157 seNotCompatibleFormatWithECKey
    "KeyFormat does not support Passphrase",  // 158 seNotCompatibleFormatWithPassphrase
    "KeyFormat does not support Comments",  // 159 seNotCompatibleFormatWithComment
    "Name cannot be empty",  // 160 seNullName
    "The data can not be signed by a non private key",  // 161 seCannotSignData
    "The data can not be decrypted by a non private key",  // 162 seCannotDecryptData
    "The data can not be encrypted by a DSA key",  // 163 seDSACannotEncrypt
    "The data can not be encrypted by a EC key",  // 164 seECCannotEncrypt
    "This cipher algorithm is not supported",  // 165 seCipherNotSupported
    "Public key authentication is not permitted for this user",  // 166 seKeyAuthNotSupported
    "Wrong data format",  // 167 seWrongDataFormat
    "Object not found",  // 168 seObjectNotFound
    "Key path not found",  // 169 seKeyPathNotFound
    "An object named %s already exists",  // 170 seObjectAlreadyExists
    "Key not private",  // 171 seKeyNotPrivate
    "Object name missing",  // 172 seObjNameMissing
    "Object name is duplicated",  // 173 seDuplicateObjName
    "User name is missing",  // 174 seUserNameMissing
    "Duplicate user name",  // 175 seDuplicateUserName
    "Certificate name is missing",  // 176 seCertificateNameMissing
    "Duplicate certificate name",  // 177 seDuplicateCertificateName
    "Certificate not exists",  // 178 seCertificateNotExists
    "Certificate is not ready",  // 179 seCertificateNotReady
    "CRL is not ready",  // 180 seCRLNotReady
    "Exponent length is too large",  // 181 seLargeExpLength
    "The certificate is not valid",  // 182 seCertificateNotValid
    "The certificate is not within its validity period",  // 183 seCertNotValidityPeriod
    "The basic constraints of the certificate are not valid, or they are missing",  // 184 seCertCANotValid
    "The certificate key usage extension is not valid",  // 185 seCertKeyUsageNotValid
    "The certificate issuer is not equal to the parent certificate subject",  // 186 seIssuerNotEqualSubject
    "The certificate subject name is not complies the server DNS name",  // 187 seInvalidSubjectName
    "The certificate is not trusted by the trust provider",  // 188 seCertNotTrusted
    "The certificate signature is not valid",  // 189 seCertSignatureNotValid
    "The certificate has insecure signature",  // 190 seInsecureSignature
    "The certificate has forbidden signature",  // 191 seForbiddenSignature
    "The certificate policies extension is not valid",  // 192 seInvalidPolicies
    "The certificate contains unknown critical extension",  // 193 seUnknownCriticalExtension
    "The CRL is not found",  // 194 seCRLNotFound
    "The CRL is not valid",  // 195 seCRLIsNotValid
    "The certificate is revoked",  // 196 seCertificateIsRevoked
    "Object is not a certificate",  // 197 seNonCertificate
    "Storage name is empty",  // 198 seEmptyStorageName
    "Error requesting issuer",  // 199 seErrorRequestingIssuer
    "Error requesting subject",  // 200 seErrorRequestingSubject
    "Cannot find certificate",  // 201 seCannotFindCertificate
    "Bad key data",  // 202 seBadKeyData
    "An error occurred when signing data: %s",  // 203 seErrorSigningData
    "An error occurred when verifying data",  // 204 seErrorVerifyingData
    "An error occurred when encrypting data: %s",  // 205 seErrorEncryptingData
    "Unable to find certificate chain",  // 206 seUnableFindCertChain
    "Unable to verify certificate",  // 207 seUnableVerifyCert
    "Distinguished name %s not found",  // 208 seDistinguishedNameNotFound
    "Ceritificate's storage cannot be changed",  // 209 seCertStorageCannotBeChanged
    "Wrong certificate context",  // 210 seWrongCertContext
    "Wrong CRL context",  // 211 seWrongCRLContext
    "Certificate key cannot be changed",  // 212 seCertKeyCannotBeChanged
    "Cannot open registry",  // 213 seCannotOpenRegistry
    "Cannot find provider name",  // 214 seCannotFindProviderName
    "Cannot change read-only storage",  // 215 seChangingReadOnlyStorage
    "Unknown algorithm %s",  // 216 seUnknownAlgorithm
    "Unknown mask generation function identifier",  // 217 seUnknownMGFId
    "Padding mode is improper",  // 218 seImproperPaddingMode
    "Object is read-only and cannot be changed",  // 219 seChangingReadOnlyObject
    "Error on Non-Adjacent Form comptuting",  // 220 sewNAFError
    "Point is Infinitive",  // 221 sePointInfinitive
    "Unknown EC parameters format",  // 222 seUnknownECParametersFormat
    "Unsupported EC parameters",  // 223 seUnsupportedECParameters
    "Unknown Elliptic Curve identifier",  // 224 seUnknownEllipticCurveId
    "ECCryptography is not initialized",  // 225 seECCryptographyNotInitialized
    "Wrong Elliptic Curve point format",  // 226 seWrongECPointFormat
    "Wrong Elliptic Curves parameters",  // 227 seWrongEllipticCurvesParameters
    "This PreHash type is not supported",  // 228 sePreHashTypeNotSupported
    "Wrong PKCS #12 format",  // 229 seWrongPKCS12Context
    "PKCS #12 data is broken",  // 230 sePKCS12DataBroken
    "CertificateSign is not set",  // 231 seCertificateSignNotSet
    "CertificateEnc is not set",  // 232 seCertificateEncNotSet
    "Password not specified",  // 233 sePasswordNotSpecified
    "Unsupported key encryption",  // 234 seUnsupportedKeyEncryption
    "Unsupported BCrypt parameters",  // 235 seUnsupportedBCryptParameters
    "Unexpected end of storage item content",  // 236 seUnexpectedEndStorageContent
    "Empty file extension is not supported",  // 237 seEmptyFileExtension
    "Value cannot be converted to specified data type",  // 238 seCannotConvert
    "Choice lexem is not defined",  // 239 seChoiceLexemNotDefined
    "Data type is already set",  // 240 seDataTypeIsSet
    "Lexem '%s' not found",  // 241 seLexemNotFound
    "Certificate does not correspond to the recipient",  // 242 seCertificateNotCorrespondToRecipient
    "The subject key identifier cannot be empty",  // 243 seNullSubjectKeyIdentifier
    "Storage and certificate are not set",  // 244 seStorageAndCertNoSet
    "The certificate is not defined",  // 245 seCertificateNotDefined
    "Unknown certificate format",  // 246 seUnknownCertFormat
    "Content data not found",  // 247 seContentDataNotFound
    "Signature not found",  // 248 seSignatureNotFound
    "Invalid identifier type",  // 249 seInvalidIdentifierType
    "Invalid recipient info type",  // 250 seInvalidRecipientInfo
    "Recipient info is not supported",  // 251 seRecipientInfoNotSupported
    "Encryption algorithm is read-only",  // 252 seEncryptionAlgorithmReadOnly
    "Data must be encrypted before encoding",  // 253 seDataNotEncrypted
    "Data must be signed before encoding",  // 254 seDataNotSigned
    "The message should not be encrypted because the certificate key length should be at least 1024 bits",  // 255 seSmallCertificateKeyLength
    "Recipient Info matching the specified certificate not found in the Recipient Infos list",  // 256 seRecipientInfoNotFound
    "The signature is corrupt or invalid",  // 257 seInvalidSignature
    "The signer information does not contain the stored message digest",  // 258 seMessageDigestNotExists
    "Data integrity of the message signer information is not verified",  // 259 seInvalidMessageDigest
    "Attribute cannot be included",  // 260 seAttributeCannotBeIncluded
    "Data type is not signed data type",  // 261 seNotSignedData
    "Data type is not enveloped data type",  // 262 seNotEnvelopedData
    "FTP client is already connected",  // 263 seFTPClientActive
    "FTP client is not connected",  // 264 seFTPClientNotConnected
    "FTP server error",  // 265 seFTPServerError
    "Invalid FTP port format",  // 266 seFTPInvalidPortFormat
    "FTP operation cancelled",  // 267 seFTPOperationCancelled
    "Passive mode cannot be turned off when UseNATFastConnection is set",  // 268 seFTPSetNoPassiveModeWithUseNATFastConnection
    "UseExtendedDataAddress cannot be changed when IPv6 is used",  // 269 seFTPSetUseExtendedDataAddressWithIPv6
    "UseExtendedDataAddress cannot be changed when UseNATFastConnection is set",  // 270 seFTPSetUseExtendedDataAddressWithUseNATFastConnection
    "UseClearingControlChannel cannot be set without TLS",  // 271 seFTPSetUseClearingControlChannelWithNoTLS
    "EncryptDataChannel cannot be set without TLS",  // 272 seFTPSetEncryptDataChannelWithNoTLS
    "EncryptDataChannel cannot be set after CCC",  // 273 seFTPSetEncryptDataChannelAfterCCC
    "FTP encryption settings are not compatible",  // 274 seFTPEncryptionNoCompatibility
    "Site-to-site transfer is not allowed when UseNATFastConnection is set",  // 275 seFTPSiteToSiteWhenNATFastConnection
    "FTP IP versions are different",  // 276 seFTPIPVersionsDifferent
    "FTP transfer modes are different",  // 277 seFTPTransferModesDifferent
    "FTP data protection settings are different",  // 278 seFTPDataProtectionDifferent
    "FTP SSCN command is not supported",  // 279 seFTPSSCNNotSupported
    "Start position can not be more than Size",  // 280 seStartPositionMoreSize
    "Start position can not be more than End",  // 281 seStartPositionMoreEnd
    "Start position can not be more than Position",  // 282 seStartPositionMorePosition
    "Position can not be more than Size",  // 283 sePositionMoreSize
    "Consumed position can not be less than Position",  // 284 seConsumedPositionLessPosition
    "Examined position can not be less than Consumed",  // 285 seExaminedPositionLessConsumed
    "Position was changed",  // 286 sePositionChanged
    "Size can not be changed",  // 287 seSizeCanNotBeChanged
    "SMTP server error",  // 288 seSMTPServerError
    "SMTP client is already connected",  // 289 seSMTPClientActive
    "SMTP client is not connected",  // 290 seSMTPClientNotConnected
    "Attachment cannot be encoded when transfer encoding is set",  // 291 seAttachCannotBeEncodedWhenTransferEncodingSet
    "SASL is not ready",  // 292 seSASLNotReady
    "SASL is not supported",  // 293 seSASLNotSupported
    "SASL mechanism is required",  // 294 seSASLMechanismRequired
    "Unknown OTP method",  // 295 seUnknownOTPMethod
    "Client ID is not defined",  // 296 seClientIdNotDefined
    "Client secret is not defined",  // 297 seClientSecretNotDefined
    "Malformed authentication response",  // 298 seMalformedAuthResponse
    "OAuth 2.0 authorization error",  // 299 seOAUTH2AuthorizationError
    "Timeout expired without receiving a message",  // 300 seTimeoutWithoutReceivingMessage
    "Property is not defined",  // 301 sePropertyNotDefined
};

// The names sit in the same order as the texts above, but without index remarks, so position alone
// ties a name to its code. Insert or remove an entry here and in kDefaultTexts together with the
// enum, at the same place. A surplus entry fails to compile, but a shortage compiles and leaves
// null pointers at the tail, and two swapped entries go unnoticed. Codes 2 and 3 show how easily
// that is missed: "seInvalidInputArgs" and "seInvalidInputArg" differ by one letter, yet the text
// of the second has a %s and that of the first has none.
constexpr std::array<const char*, KqErrorCodeCount> kCodeNames = {
    "seSuccess",
    "seInternalError",
    "seInvalidInputArgs",
    "seInvalidInputArg",
    "seNotOverriddenMethod",
    "seInvalidObjectClass",
    "seAssignError",
    "seInvalidEncData",
    "seClientOpened",
    "seServerOpened",
    "seClientClosed",
    "seServerClosed",
    "seInvalidCipherAlgorithm",
    "seInvalidHashAlgorithm",
    "seInvalidCompressionAlgorithm",
    "seInvalidPublicKeyAlgorithm",
    "seInvalidKeyExchangeAlgorithm",
    "seInvalidSignatureAlgorithm",
    "seUnknownHashAlgorithm",
    "seUnknownSignatureAlgorithm",
    "seCompressionNotSupported",
    "seCompressorNotAssigned",
    "seAcceptTimedOut",
    "seConnectionNotSecure",
    "seSourceConnectionNotSecure",
    "seInvalidReplyCode",
    "seEventHandlerNotDefined",
    "seConnectionNotDefined",
    "seChannelNotDefined",
    "seConnectionTimeout",
    "seCannotSendData",
    "seCannotSendClientData",
    "seCannotListenPF",
    "seHostKeysNotFound",
    "seHostKeyNotVerifed",
    "seUnexpectedEOP",
    "seNoPacketReceived",
    "seAuthenticationFailed",
    "seTimeoutSession",
    "seVerifyKeyExAlgFailed",
    "seVerifyHostKeyFailed",
    "seVerifyEncAlgFailed",
    "seVerifyCompressAlgFailed",
    "seVerifyMacAlgFailed",
    "seInvalidServerVersion",
    "seNotCompatibleServerVersion",
    "seInvalidPacketSize",
    "seInvalidPaddingSize",
    "seEmptyUsername",
    "seClientNotDefined",
    "seOpenChannelError",
    "seBadKeyAlgorithm",
    "seNotDirectChannel",
    "sePrivateKeyNotFound",
    "seNotEnoughData",
    "seUnsupportedSessionType",
    "seUnsupportedRequestType",
    "seServerNotSupportShell",
    "seClientE_OutOfRange",
    "seServerF_OutOfRange",
    "seRemoteAndDirectSet",
    "seDynamicAndDirectSet",
    "seRemoteAndDynamicSet",
    "seChannelFailedAdministrativelyProhibited",
    "sePasswdNotSupported",
    "seUnknownReplyExtensionType",
    "seUnknownFileType",
    "seUnknownTextHintValue",
    "seUnsupportedAttribute",
    "seUnsupportedBlockMode",
    "seUnsupportedExtensionName",
    "seUnsupportedFileAttrData",
    "seServerNotSupportSFTP",
    "seUnsupportedSFTPOperation",
    "seUnknownSFTPClientVersion",
    "seUnknownSFTPServerVersion",
    "seSFTPClientActive",
    "seInvalidFileHandle",
    "seStreamReadError",
    "seSFTPServerError",
    "sePathNotAllowed",
    "seImpersonationLogonUserFail",
    "seImpersonateUserFail",
    "seSFTPInitializationFail",
    "seOperationNotAllowedWhenNonBlocking",
    "seFileDownloadInterrupted",
    "seFileUploadInterrupted",
    "seUnexpectedPacketType",
    "seUnknownMessageType",
    "seUnexpectedPacket",
    "seInvalidMessage",
    "seInvalidMessageLength",
    "seCorruptMessage",
    "seSocketClosed",
    "seConnectionClosed",
    "seConnectionClosedWithMessage",
    "seWrongHostname",
    "seWrongPort",
    "seHashVerificationNotCorrespond",
    "seCannotWriteSocketData",
    "seSocketNotConnected",
    "seInvalidEllipticCurveName",
    "seUnknownProtocolVersion",
    "seIllegalRandomParameter",
    "seIllegalSessionIDParameter",
    "seIllegalKeyShareParameters",
    "seErrorServerKeyExchangeNonExportable",
    "seErrorServerKeyExchangePublicKey",
    "sePeerCertificateNotReceived",
    "seServerCertificateNotReceived",
    "seECurveDomainTypeNotSupported",
    "seErrorHandshakeProcedure",
    "seErrorPublicKeyLength",
    "seErrorDiffieHelmanKeyLength",
    "seFailureAlert",
    "seNotAgreeOnProtocol",
    "seMissingExtension",
    "seNormalConnectionIsNotSupported",
    "seServerCertificateNotSpecified",
    "seCertificateMustBePrivate",
    "seSsl3PseudoRandomError",
    "seInvalidOperation",
    "seWrongExtensionData",
    "seInvalidRenegotiationInfo",
    "seRenegotiationDenied",
    "seUnknownExtensionClass",
    "seUnsupportedExtension",
    "seReceivedExtensionDuplicated",
    "seDataSentAfterShutdown",
    "seSessionTicketDenied",
    "seSourceSessionTicketAbsent",
    "seExtensionClassDuplicated",
    "seCertificateNotCorrespondToCertificateRequest",
    "seCertificateNotCorrespondToRequiredSignatureAlgorithms",
    "seInvalidSignatureSchemeAlgorithm",
    "seCookiesInInitialClientHello",
    "seSSLNegotiationCommandFailed",
    "seExtendedMasterSecretModeRequired",
    "seDuplicateKExNamedGroup",
    "seSesionTicketTimeExpired",
    "seCryptoAPIStorageNotSupportUsers",
    "seCryptoAPIStorageNotSupportCRLs",
    "seObjNotReady",
    "seKeyNotReady",
    "seBrokenKey",
    "seStorageNoSet",
    "seIPCorruptData",
    "seHashChangedAfterWrite",
    "sePositiveOverflow",
    "seNegativeUnderflow",
    "seValueHasNoInverse",
    "seInvalidBigIntegerRadix",
    "seBitCountMultiple",
    "seUseGenerateECMethod",
    "seNotPositiveExponents",
    "seCSPError",
    "seNotCompatibleFormatWithPublicKeyOnly",
    "seNotCompatibleFormatWithECKey",
    "seNotCompatibleFormatWithPassphrase",
    "seNotCompatibleFormatWithComment",
    "seNullName",
    "seCannotSignData",
    "seCannotDecryptData",
    "seDSACannotEncrypt",
    "seECCannotEncrypt",
    "seCipherNotSupported",
    "seKeyAuthNotSupported",
    "seWrongDataFormat",
    "seObjectNotFound",
    "seKeyPathNotFound",
    "seObjectAlreadyExists",
    "seKeyNotPrivate",
    "seObjNameMissing",
    "seDuplicateObjName",
    "seUserNameMissing",
    "seDuplicateUserName",
    "seCertificateNameMissing",
    "seDuplicateCertificateName",
    "seCertificateNotExists",
    "seCertificateNotReady",
    "seCRLNotReady",
    "seLargeExpLength",
    "seCertificateNotValid",
    "seCertNotValidityPeriod",
    "seCertCANotValid",
    "seCertKeyUsageNotValid",
    "seIssuerNotEqualSubject",
    "seInvalidSubjectName",
    "seCertNotTrusted",
    "seCertSignatureNotValid",
    "seInsecureSignature",
    "seForbiddenSignature",
    "seInvalidPolicies",
    "seUnknownCriticalExtension",
    "seCRLNotFound",
    "seCRLIsNotValid",
    "seCertificateIsRevoked",
    "seNonCertificate",
    "seEmptyStorageName",
    "seErrorRequestingIssuer",
    "seErrorRequestingSubject",
    "seCannotFindCertificate",
    "seBadKeyData",
    "seErrorSigningData",
    "seErrorVerifyingData",
    "seErrorEncryptingData",
    "seUnableFindCertChain",
    "seUnableVerifyCert",
    "seDistinguishedNameNotFound",
    "seCertStorageCannotBeChanged",
    "seWrongCertContext",
    "seWrongCRLContext",
    "seCertKeyCannotBeChanged",
    "seCannotOpenRegistry",
    "seCannotFindProviderName",
    "seChangingReadOnlyStorage",
    "seUnknownAlgorithm",
    "seUnknownMGFId",
    "seImproperPaddingMode",
    "seChangingReadOnlyObject",
    "sewNAFError",
    "sePointInfinitive",
    "seUnknownECParametersFormat",
    "seUnsupportedECParameters",
    "seUnknownEllipticCurveId",
    "seECCryptographyNotInitialized",
    "seWrongECPointFormat",
    "seWrongEllipticCurvesParameters",
    "sePreHashTypeNotSupported",
    "seWrongPKCS12Context",
    "sePKCS12DataBroken",
    "seCertificateSignNotSet",
    "seCertificateEncNotSet",
    "sePasswordNotSpecified",
    "seUnsupportedKeyEncryption",
    "seUnsupportedBCryptParameters",
    "seUnexpectedEndStorageContent",
    "seEmptyFileExtension",
    "seCannotConvert",
    "seChoiceLexemNotDefined",
    "seDataTypeIsSet",
    "seLexemNotFound",
    "seCertificateNotCorrespondToRecipient",
    "seNullSubjectKeyIdentifier",
    "seStorageAndCertNoSet",
    "seCertificateNotDefined",
    "seUnknownCertFormat",
    "seContentDataNotFound",
    "seSignatureNotFound",
    "seInvalidIdentifierType",
    "seInvalidRecipientInfo",
    "seRecipientInfoNotSupported",
    "seEncryptionAlgorithmReadOnly",
    "seDataNotEncrypted",
    "seDataNotSigned",
    "seSmallCertificateKeyLength",
    "seRecipientInfoNotFound",
    "seInvalidSignature",
    "seMessageDigestNotExists",
    "seInvalidMessageDigest",
    "seAttributeCannotBeIncluded",
    "seNotSignedData",
    "seNotEnvelopedData",
    "seFTPClientActive",
    "seFTPClientNotConnected",
    "seFTPServerError",
    "seFTPInvalidPortFormat",
    "seFTPOperationCancelled",
    "seFTPSetNoPassiveModeWithUseNATFastConnection",
    "seFTPSetUseExtendedDataAddressWithIPv6",
    "seFTPSetUseExtendedDataAddressWithUseNATFastConnection",
    "seFTPSetUseClearingControlChannelWithNoTLS",
    "seFTPSetEncryptDataChannelWithNoTLS",
    "seFTPSetEncryptDataChannelAfterCCC",
    "seFTPEncryptionNoCompatibility",
    "seFTPSiteToSiteWhenNATFastConnection",
    "seFTPIPVersionsDifferent",
    "seFTPTransferModesDifferent",
    "seFTPDataProtectionDifferent",
    "seFTPSSCNNotSupported",
    "seStartPositionMoreSize",
    "seStartPositionMoreEnd",
    "seStartPositionMorePosition",
    "sePositionMoreSize",
    "seConsumedPositionLessPosition",
    "seExaminedPositionLessConsumed",
    "sePositionChanged",
    "seSizeCanNotBeChanged",
    "seSMTPServerError",
    "seSMTPClientActive",
    "seSMTPClientNotConnected",
    "seAttachCannotBeEncodedWhenTransferEncodingSet",
    "seSASLNotReady",
    "seSASLNotSupported",
    "seSASLMechanismRequired",
    "seUnknownOTPMethod",
    "seClientIdNotDefined",
    "seClientSecretNotDefined",
    "seMalformedAuthResponse",
    "seOAUTH2AuthorizationError",
    "seTimeoutWithoutReceivingMessage",
    "sePropertyNotDefined",
};

// Keeps the lock and the data it guards in one object, so whoever obtains the table also has the
// mutex that must be held to use it. The type does not enforce this: Table() hands it out
// unlocked, and KqErrorMessage, SetKqErrorMessage and ResetKqErrorMessage lock it themselves
// before they touch the array. The mutex also makes the struct impossible to copy, so it has to be
// passed by reference.
struct MessageTable {
  // A plain, non-recursive mutex: a thread that holds it must not call KqErrorMessage,
  // SetKqErrorMessage or ResetKqErrorMessage again, or it would wait for itself. Readers take it
  // exclusively as well, so two lookups at the same moment run one after the other. The critical
  // sections stay short, as they only copy, move or clear a string.
  std::mutex lock;
  // One slot per code, at the index CheckedIndex gives. The optional separates "not replaced" from
  // "replaced by an empty string": a slot without a value sends the lookup to kDefaultTexts, while
  // a slot holding "" makes the lookup return "". Testing for an empty string instead would lose
  // that difference. The slots begin without a value, so the built-in texts apply until something
  // is set.
  std::array<std::optional<std::string>, KqErrorCodeCount> replaced;
};

// Gives access to the single replacement table of the process. Going through a function rather
// than a namespace-level variable means the table is built on first use, so code that runs during
// static initialisation of another unit can already look up or replace a message.
// KqDefaultErrorMessage and KqErrorCodeName do not come through here and so never cause the table
// to be built.
MessageTable& Table() {
  // The language guarantees that a local static is initialised once even when several threads
  // arrive here together; the others wait until the first has finished. That matters because the
  // mutex lives inside this object and so cannot protect its own construction.
  static MessageTable table;
  // The reference refers to static storage, so callers may keep it for the length of their call
  // without owning anything. No lock is taken here; the caller has to lock table.lock before it
  // reads or writes a slot.
  return table;
}

// The one place where a code becomes an array index; the public functions below all call it first,
// because the arrays are then indexed with operator[], which does no bounds check. Codes from 0 to
// KqErrorCodeCount - 1 pass, and anything else raises EKqError. An enum variable can hold such a
// value after a cast from an integer, for instance from a number that was stored or received.
size_t CheckedIndex(TKqErrorCode code) {
  // The conversion to an unsigned type lets a single upper-bound test cover both ends of the
  // range. A value of -1 would become the largest size_t and fail the comparison below, just as a
  // code that is too high does, so no separate test for negative values is needed.
  size_t index = static_cast<size_t>(code);
  // The limit itself is refused: a code equal to KqErrorCodeCount would be one past the last
  // entry. The error raised uses seInvalidInputArgs, entry 2 of the tables, which passes this
  // check itself, so looking up the text of that error cannot lead back to this throw. It names no
  // argument and does not carry the rejected value.
  if (index >= static_cast<size_t>(KqErrorCodeCount)) throw EKqError(seInvalidInputArgs);
  return index;
}

}  // namespace

// Returns the built-in text even when a replacement is set, so it suits code that wants the
// original wording, for example to show it beside a changed one. The pointer refers to a string
// literal: it stays valid for the whole run and must not be freed or written to. No lock is needed
// because the table is constant. For code 4 the result is "Method is not overridden", whatever
// SetKqErrorMessage has stored for it. A code out of range raises EKqError instead of giving null.
const char* KqDefaultErrorMessage(TKqErrorCode code) { return kDefaultTexts[CheckedIndex(code)]; }

// Returns the enumerator's identifier as text, for instance "seInternalError" for code 1. This is
// the stable way to tell codes apart in output, because message texts can be replaced at run time
// and names cannot. The pointer has the same lifetime as that of KqDefaultErrorMessage, and the
// call takes no lock. seSuccess has a name here although its message is empty.
const char* KqErrorCodeName(TKqErrorCode code) { return kCodeNames[CheckedIndex(code)]; }

// Gives the text currently in force as a string of the caller's own. It returns by value on
// purpose: a reference or pointer into the table could be invalidated by another thread that sets
// or resets the same code once the lock is released. The text comes back raw, so a caller that has
// arguments must fill in the placeholders itself; code 46 gives "Packet size %d is invalid" as
// long as it is not replaced.
std::string KqErrorMessage(TKqErrorCode code) {
  // The check comes before the lock, so a bad code raises while the mutex is free. The order is
  // worth keeping: if building an EKqError looked up its own text through this function, doing so
  // under the lock would block the thread on a mutex it already holds.
  size_t index = CheckedIndex(code);
  MessageTable& table = Table();
  // Held to the end of the function, and the return value is built before the guard is destroyed,
  // so the copy below is complete before another thread can change the slot. The guard also
  // releases the mutex if the copy throws for lack of memory.
  std::lock_guard<std::mutex> guard(table.lock);
  // A reference rather than a copy of the slot, so the string is copied just once, into the
  // result. It is valid here only because the lock is held for the rest of the function and must
  // not be carried beyond it.
  const std::optional<std::string>& text = table.replaced[index];
  // The test asks whether the slot holds a value, not whether its text is non-empty. With nothing
  // set, code 13 gives "Invalid hash algorithm"; after SetKqErrorMessage(seInvalidHashAlgorithm,
  // "") it gives ""; after a reset it gives the built-in text again. The fallback builds a
  // std::string from the table's pointer, which must not be null, so kDefaultTexts needs a real
  // entry for each code below KqErrorCodeCount.
  return text ? *text : std::string(kDefaultTexts[index]);
}

// Stores a replacement text for one code, for example a translation. Setting the same code again
// overwrites the earlier replacement, and only the last one is kept; the built-in text is not
// touched and comes back with ResetKqErrorMessage. Strings already returned by KqErrorMessage keep
// their old wording, because they are separate copies. The text is stored without any check of its
// placeholders: code 114 has %d by default, so callers that format the message rely on the
// replacement keeping a matching one.
void SetKqErrorMessage(TKqErrorCode code, std::string text) {
  // Raises for a code out of range before anything is changed, so a failed call leaves the
  // existing replacements as they were.
  size_t index = CheckedIndex(code);
  // Success has no message, and this refusal keeps it that way: slot 0 can never receive a value,
  // so KqErrorMessage(seSuccess) returns an empty string throughout the run and callers may rely
  // on that. The code is inside the valid range, so CheckedIndex lets it through and it needs this
  // test of its own. Like the range check, it throws before the lock is taken.
  if (code == seSuccess) throw EKqError(seInvalidInputArgs);
  MessageTable& table = Table();
  // From here to the end of the function no lookup can run, so a reader in another thread gets
  // either the whole old text or the whole new one, never a partly written string.
  std::lock_guard<std::mutex> guard(table.lock);
  // The parameter was taken by value, so it belongs to this function and can be moved into the
  // slot. Any copying of the caller's string has therefore happened before the lock was taken,
  // which keeps the locked part short. The assignment gives an empty slot a value or replaces the
  // string already there; an empty text still counts as a replacement.
  table.replaced[index] = std::move(text);
}

// Drops the replacement for one code, so later lookups fall back to the built-in text. Calling it
// for a code that was never replaced, or twice in a row, changes nothing and raises nothing.
// Unlike the setter it accepts seSuccess, which is harmless because that slot cannot hold a value.
// There is no call here that clears all codes at once; a caller who wants that has to go through
// them one by one.
void ResetKqErrorMessage(TKqErrorCode code) {
  size_t index = CheckedIndex(code);
  MessageTable& table = Table();
  // Clearing needs the same lock as setting, because it destroys the stored string; without it a
  // lookup in another thread could still be copying from that memory.
  std::lock_guard<std::mutex> guard(table.lock);
  // Leaves the slot without a value, which is not the same as assigning an empty string: after
  // SetKqErrorMessage with "" a lookup returns "", after this line it returns the entry of
  // kDefaultTexts.
  table.replaced[index].reset();
}

}  // namespace tavrin
