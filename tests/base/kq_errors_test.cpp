// Secure-library error codes: the code numbering, the message table (quoted
// texts, replacement), EKqError's constructors, the typed formatter and the
// exception copies.
#include "base/kq_errors.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "base/clr_exceptions.h"
#include "base/net_exceptions.h"

namespace tavrin {
namespace {

// Texts the system quotes for its codes, kept here independently of the table.
struct QuotedText {
  TKqErrorCode code;
  const char* text;
};
// The texts are compared byte for byte, including the blank at the end of "Authentication failed "
// and the line break in the connection message. Placeholders stay as written because the table
// holds format strings, not finished messages.
const QuotedText kQuoted[] = {
    {seInternalError, "Internal Error"},
    {seInvalidInputArgs, "Invalid input arguments"},
    {seInvalidInputArg, "Invalid input argument: %s"},
    {seInvalidObjectClass, "Invalid object class: %s expected instead of %s"},
    {seAssignError, "Cannot assign a %s to a %s"},
    {seClientOpened, "Changing an option is not allowed when the client is open"},
    {seClientClosed, "Changing an option is not allowed when the client is closed"},
    {seInvalidCipherAlgorithm, "Invalid cipher algorithm"},
    {seInvalidHashAlgorithm, "Invalid hash algorithm"},
    {seInvalidCompressionAlgorithm, "Invalid compression algorithm"},
    {seInvalidPublicKeyAlgorithm, "Invalid public key algorithm"},
    {seInvalidKeyExchangeAlgorithm, "Invalid key exchange algorithm"},
    {seConnectionNotSecure, "Connection is not secure"},
    {seSourceConnectionNotSecure, "Source connection is not secure"},
    {seEventHandlerNotDefined, "The %s event handler is not defined"},
    {seConnectionNotDefined, "Connection is not defined"},
    {seConnectionTimeout, "Connection timeout expired"},
    {seCannotSendData, "Cannot send data to server"},
    {seCannotListenPF, "Cannot listen forwarded port"},
    {seHostKeyNotVerifed, "Host key not verified"},
    {seUnexpectedEOP, "Unexpected end of data packet"},
    {seNoPacketReceived, "Cannot authenticate - no packet received"},
    {seAuthenticationFailed, "Authentication failed "},
    {seTimeoutSession, "Timeout expired, session has not responded"},
    {seVerifyKeyExAlgFailed, "The negotiation of key exchange algorithm is failed"},
    {seVerifyHostKeyFailed, "The negotiation of host key algorithm is failed"},
    {seVerifyEncAlgFailed, "The negotiation of encryption algorithm is failed"},
    {seVerifyCompressAlgFailed, "The negotiation of compression algorithm is failed"},
    {seVerifyMacAlgFailed, "The negotiation of mac algorithm is failed"},
    {seInvalidServerVersion, "Format of server version is invalid (%s)"},
    {seNotCompatibleServerVersion, "The protocol version of server is not compatible for SSH%d"},
    {seInvalidPacketSize, "Packet size %d is invalid"},
    {seInvalidPaddingSize, "Received padding length exceeds packet size"},
    {seEmptyUsername, "User name is not set"},
    {seClientNotDefined, "Client not defined"},
    {seBadKeyAlgorithm, "Algorithm of key %s is not %s"},
    {seNotDirectChannel, "Direct mode must be set"},
    {sePrivateKeyNotFound, "Private key not found"},
    {seUnsupportedSessionType, "Unsupported session type: %s"},
    {seUnsupportedRequestType, "Unsupported request type: %s"},
    {seServerF_OutOfRange, "Server kex \"f\" is out of range"},
    {seRemoteAndDirectSet, "Remote must be False when Direct is set"},
    {seDynamicAndDirectSet, "Dynamic must be False when Direct is set"},
    {seRemoteAndDynamicSet, "Remote must be False when Dynamic is set"},
    {seChannelFailedAdministrativelyProhibited, "Opening channel is administratively prohibited"},
    {sePasswdNotSupported, "SSH server does not support passwd command"},
    {seUnexpectedPacketType, "Protocol error: unexpected packet type"},
    {seInvalidMessage, "Protocol error: message is invalid"},
    {seSocketClosed, "Socket closed. Cannot receive data"},
    {seConnectionClosed, "Connection is closed"},
    {seConnectionClosedWithMessage, "Connection was closed by the other side with message: \r\n%s"},
    {seWrongHostname, "Wrong host name"},
    {seWrongPort, "Wrong port number"},
    {seHashVerificationNotCorrespond, "The computed hash verification does not correspond to the recieved"},
    {seCannotWriteSocketData, "Cannot write data to socket"},
    {seInvalidEllipticCurveName, "Invalid Elliptic Curve name"},
    {seIllegalKeyShareParameters, "Illegal Key Share parameters were received in the ServerHello message"},
    {seErrorServerKeyExchangeNonExportable, "The ServerKeyExchange message should not be sent for non-exportable ciphers"},
    {sePeerCertificateNotReceived, "The peer certificate for authentication was not received from the other side"},
    {seServerCertificateNotReceived, "The server certificate for authentication was not received from server"},
    {seErrorPublicKeyLength, "The pulic key length should be at least 1024 bits"},
    {seErrorDiffieHelmanKeyLength, "The Diffie-Helman key length should be at least 2048 bits"},
    {seFailureAlert, "The other side has sent a failure alert: [%d]"},
    {seNotAgreeOnProtocol, "The client and server could not agree on the protocol version to use"},
    {seNormalConnectionIsNotSupported, "Only changing from a normal connection to a secure connection is supported"},
    {seServerCertificateNotSpecified, "The server certificate is not specified"},
    {seCertificateMustBePrivate, "If a certificate is specified, it must have a private key"},
    {seSsl3PseudoRandomError, "The SSL3 pseudo random function can only output 416 bytes"},
    {seInvalidOperation, "Invalid operation"},
    {seWrongExtensionData, "Wrong extension data"},
    {seInvalidRenegotiationInfo, "Invalid renegotiation info"},
    {seRenegotiationDenied, "Renegotiation is denied"},
    {seUnknownExtensionClass, "Unknown extension class type: %s"},
    {seUnsupportedExtension, "Unsupported extension: %s"},
    {seDataSentAfterShutdown, "Invalid SSL server behaviour - data was sent after the shutdown alert"},
    {seSourceSessionTicketAbsent, "Source client does not have Session ticket"},
    {seExtensionClassDuplicated, "Extension class is duplicated: %s"},
    {seInvalidSignatureSchemeAlgorithm, "Invalid Signature Scheme algorithm"},
    {seCookiesInInitialClientHello, "Client must not use cookies in its initial ClientHello"},
    {seDuplicateKExNamedGroup, "KEx named group is duplicated"},
    {seSesionTicketTimeExpired, "Sesion ticket time expired"},
    {seBrokenKey, "Key is broken"},
    {seStorageNoSet, "Storage is no set"},
    {seIPCorruptData, "Invalid PKCS1 padding, data is corrupt"},
    {seCipherNotSupported, "This cipher algorithm is not supported"},
    {seWrongDataFormat, "Wrong data format"},
    {seObjectNotFound, "Object not found"},
    {seCertificateNotExists, "Certificate not exists"},
    {seErrorEncryptingData, "An error occurred when encrypting data: %s"},
    {seDistinguishedNameNotFound, "Distinguished name %s not found"},
    {seChangingReadOnlyObject, "Object is read-only and cannot be changed"},
    {seUnknownECParametersFormat, "Unknown EC parameters format"},
    {seUnsupportedECParameters, "Unsupported EC parameters"},
    {seWrongECPointFormat, "Wrong Elliptic Curve point format"},
    {seWrongPKCS12Context, "Wrong PKCS #12 format"},
    {sePKCS12DataBroken, "PKCS #12 data is broken"},
    {seCannotConvert, "Value cannot be converted to specified data type"},
    {seInvalidRecipientInfo, "Invalid recipient info type"},
    {seFTPClientActive, "FTP client is already connected"},
    {sePositionMoreSize, "Position can not be more than Size"},
};

TEST(KqErrorCodes, NumberingAndNames) {
  // Spot checks across the range; the numbers are part of the interface.
  EXPECT_EQ(0, seSuccess);
  EXPECT_EQ(2, seInvalidInputArgs);
  EXPECT_EQ(37, seAuthenticationFailed);
  EXPECT_EQ(121, seInvalidOperation);
  EXPECT_EQ(220, sewNAFError);
  EXPECT_EQ(283, sePositionMoreSize);
  EXPECT_EQ(301, sePropertyNotDefined);
  EXPECT_EQ(302, KqErrorCodeCount);
  // The codes occupy 16 bits, which makes 0xFFFF, used in the out-of-range test, the largest value
  // a cast can produce.
  EXPECT_EQ(sizeof(uint16_t), sizeof(TKqErrorCode));
  EXPECT_STREQ("seHostKeyNotVerifed", KqErrorCodeName(seHostKeyNotVerifed));
  EXPECT_STREQ("sePropertyNotDefined", KqErrorCodeName(sePropertyNotDefined));

  // Every code but 0 has a distinct, non-empty text and a name.
  std::set<std::string> texts, names;
  // The codes run without gaps from 1 to KqErrorCodeCount - 1, so each number in between has to
  // have an entry. Two codes with the same text fail at the insert, whose second member is false
  // for a duplicate.
  for (int i = 1; i < KqErrorCodeCount; ++i) {
    auto code = static_cast<TKqErrorCode>(i);
    std::string text = KqErrorMessage(code);
    EXPECT_FALSE(text.empty()) << i;
    EXPECT_TRUE(texts.insert(text).second) << "duplicate text for " << KqErrorCodeName(code);
    EXPECT_TRUE(names.insert(KqErrorCodeName(code)).second) << i;
  }
  // Code 0 is a valid argument that yields an empty text; it does not raise as a number past the
  // end does.
  EXPECT_EQ("", KqErrorMessage(seSuccess));
}

TEST(KqErrorCodes, QuotedTextsVerbatim) {
  for (const QuotedText& q : kQuoted) {
    EXPECT_EQ(std::string(q.text), KqErrorMessage(q.code)) << KqErrorCodeName(q.code);
    // An error created from a code alone takes the table text without formatting it, so %s and %d
    // survive into the message.
    EXPECT_EQ(std::string(q.text), EKqError::Create(q.code).Message()) << KqErrorCodeName(q.code);
  }
}

TEST(KqErrorCodes, OutOfRangeValueIsRefused) {
  // 302 is the first value after the last code, 301, so this catches a bounds check that is off by
  // one.
  EXPECT_THROW(KqErrorMessage(static_cast<TKqErrorCode>(302)), EKqError);
  EXPECT_THROW(KqErrorCodeName(static_cast<TKqErrorCode>(0xFFFF)), EKqError);
}

TEST(EKqErrorTest, Constructors) {
  EKqError ok = EKqError::Create(seSuccess);
  EXPECT_EQ("", ok.Message());
  EXPECT_EQ(0, ok.ErrorCode);

  EKqError arg = EKqError::Create(seInvalidInputArg);
  EXPECT_EQ("Invalid input argument: %s", arg.Message());  // placeholder kept
  EXPECT_EQ(seInvalidInputArg, arg.ErrorCode);

  // CreateMsg always carries seInternalError, whatever the text says.
  for (const char* msg : {"", "Authentication failed ", "anything"}) {
    EKqError e = EKqError::CreateMsg(msg);
    EXPECT_EQ(msg, e.Message());
    // The literal also pins the number of seInternalError, which the spot checks above leave out.
    EXPECT_EQ(1, e.ErrorCode);
  }

  // The code is passed separately from the format string. CreateFmt cannot tell which entry a text
  // came from, so a caller names the code twice: once to fetch the text and once for ErrorCode.
  EKqError fmt = EKqError::CreateFmt(KqErrorMessage(seInvalidPacketSize), {70000}, seInvalidPacketSize);
  EXPECT_EQ("Packet size 70000 is invalid", fmt.Message());
  EXPECT_EQ(seInvalidPacketSize, fmt.ErrorCode);

  // A string literal and a std::string can be mixed in one argument list, and both satisfy %s.
  EKqError two = EKqError::CreateFmt(KqErrorMessage(seInvalidObjectClass), {"TKqKey", std::string("TKqCert")},
                                     seInvalidObjectClass);
  EXPECT_EQ("Invalid object class: TKqKey expected instead of TKqCert", two.Message());

  // Caught by class, and by the run-time's base class.
  try {
    throw EKqError::Create(seAuthenticationFailed);
  } catch (const Exception& e) {
    // The handler takes a reference to the base class, so the thrown object is not sliced:
    // ClassName still reports the derived class, and the dynamic_cast below can reach ErrorCode.
    EXPECT_EQ("EKqError", e.ClassName());
    EXPECT_EQ(37, dynamic_cast<const EKqError&>(e).ErrorCode);
  }
}

TEST(EKqErrorTest, ReplacedTextChangesNextRaise) {
  // Created before the replacement to show that an exception carries its own text from the moment
  // it is made and does not look it up again later.
  EKqError before = EKqError::Create(seStorageNoSet);
  SetKqErrorMessage(seStorageNoSet, "Speicher ist nicht gesetzt");
  EXPECT_EQ("Speicher ist nicht gesetzt", EKqError::Create(seStorageNoSet).Message());
  EXPECT_EQ("Storage is no set", before.Message());  // raised before: unchanged
  EXPECT_EQ("Invalid input arguments", EKqError::Create(seInvalidInputArgs).Message());  // others untouched
  // The replaced text belongs to the whole process, not to this test. Without the reset, a later
  // test that expects the default text for this code would fail.
  ResetKqErrorMessage(seStorageNoSet);
  EXPECT_EQ("Storage is no set", EKqError::Create(seStorageNoSet).Message());
  EXPECT_STREQ("Storage is no set", KqDefaultErrorMessage(seStorageNoSet));
  EXPECT_THROW(SetKqErrorMessage(seSuccess, "x"), EKqError);  // 0 stays "no error, no message"
}

TEST(EKqErrorTest, ReplacementIsThreadSafe) {
  // The writer alternates between two texts while the main thread creates errors with the same
  // code. Each message read must be one of the two in full; a mixture or an empty text means that
  // a read overlapped a write.
  std::thread writer([] {
    for (int i = 0; i < 2000; ++i) SetKqErrorMessage(seBrokenKey, i % 2 ? "Key is broken" : "Schluessel defekt");
  });
  for (int i = 0; i < 2000; ++i) {
    std::string m = EKqError::Create(seBrokenKey).Message();
    EXPECT_TRUE(m == "Key is broken" || m == "Schluessel defekt") << m;
  }
  // The join comes before the reset, since a writer still running could put its replacement back
  // afterwards.
  writer.join();
  ResetKqErrorMessage(seBrokenKey);
}


TEST(KqFormatTest, Conversions) {
  // The results are computed while the array is being initialised, so a conversion that raises
  // ends the test before anything is compared. Some expectations need a second look: 1.005 has no
  // exact binary form and is stored slightly below that value, so %.2f gives 1.00. In "%*d|%-*d|"
  // each star takes its width from the arguments: 4 and 7 give "   7", then 3 and 1 give "1  ".
  // The string with a NUL is built with an explicit length of 3, because a plain literal would end
  // at the NUL.
  const struct {
    std::string got, expected;
  } cases[] = {
      {KqFormat("%d|%i|%u", {-5, 7, 8u}), "-5|7|8"},
      {KqFormat("%x|%X|%4x|%04X", {255, 255, 10, 10}), "ff|FF|   a|000A"},
      {KqFormat("Socket Error Code: %d($%X)", {10061, 10061}), "Socket Error Code: 10061($274D)"},
      {KqFormat("[%5s][%-5s][%.2s]", {"ab", "ab", "abcdef"}), "[   ab][ab   ][ab]"},
      {KqFormat("%s", {std::string("a\0b", 3)}), std::string("a\0b", 3)},  // NUL kept
      {KqFormat("%.2f|%g|%e", {1.005, 0.5, 2}), "1.00|0.5|2.000000e+00"},
      {KqFormat("100%% %c", {'x'}), "100% x"},
      {KqFormat("%*d|%-*d|", {4, 7, 3, 1}), "   7|1  |"},
      {KqFormat("%ld %lld %hd", {int64_t{1} << 40, -1, 3}), "1099511627776 -1 3"},
      {KqFormat("%s=%s", {true, false}), "True=False"},
      {KqFormat("no placeholders", {1, 2}), "no placeholders"},  // extra arguments ignored
      {KqFormat("%s", {static_cast<const char*>(nullptr)}), ""},
      {KqFormat("%u", {uint64_t{18446744073709551615u}}), "18446744073709551615"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.got);
}

TEST(KqFormatTest, MismatchAndMissingRaise) {
  // Arguments carry their type, and a mismatch raises instead of being converted: text under %d,
  // an integer under %s and a fraction under %d are all refused.
  EXPECT_THROW(KqFormat("%d", {"text"}), EConvertError);
  EXPECT_THROW(KqFormat("%s", {42}), EConvertError);
  // One argument for two placeholders. The reverse, more arguments than placeholders, is accepted,
  // as the conversions above show.
  EXPECT_THROW(KqFormat("%s %s", {"one"}), EConvertError);
  // An unknown conversion letter raises, and so does a percent sign with nothing after it, as in
  // the next case.
  EXPECT_THROW(KqFormat("%q", {1}), EConvertError);
  EXPECT_THROW(KqFormat("trailing %", {}), EConvertError);
  // A width this large is refused; honouring it would mean building a string of almost a thousand
  // million characters.
  EXPECT_THROW(KqFormat("%999999999d", {1}), EConvertError);
  EXPECT_THROW(KqFormat("%d", {1.5}), EConvertError);
  try {
    KqFormat("Packet size %s is invalid", {5});
    // Reached only if the call above did not raise; without it, the test would pass in silence.
    FAIL();
  } catch (const EConvertError& e) {
    // The %s belongs to the expected text: the message is reported as it stands, without the
    // offending format filled in.
    EXPECT_EQ("Format '%s' invalid or incompatible with argument", e.Message());
  }
}

// Adds only a class name of its own to EKqError. The clone function does not know that name, so
// the tests can see whether a copy falls back to the base class.
class EKqSubError : public EKqError {
 public:
  using EKqError::EKqError;
  TAVRIN_EXCEPTION_CLASS(EKqSubError, EKqError)
};
// Plays the same part for a second branch of the hierarchy, where the copy has to come back as
// InvalidOperationException.
class SubOperation : public InvalidOperationException {
 public:
  using InvalidOperationException::InvalidOperationException;
  TAVRIN_EXCEPTION_CLASS(SubOperation, InvalidOperationException)
};

TEST(KqCloneTest, CloneEKqErrorKeepsCodeAndMessage) {
  // The format here is not the table's text for this code, which is "Object not found". A clone
  // that rebuilt its message from the code alone would fail the comparison.
  EKqError e = EKqError::CreateFmt("custom %s", {"text"}, seObjectNotFound);
  std::unique_ptr<EKqError> c = CloneEKqError(e);
  EXPECT_EQ("custom text", c->Message());
  EXPECT_EQ(seObjectNotFound, c->ErrorCode);
}

TEST(KqCloneTest, CloneKqExceptionByExactClass) {
  // A null source gives a null result and does not raise, so an absent error can be passed on
  // without a test beforehand.
  EXPECT_EQ(nullptr, CloneKqException(nullptr));

  // Each source is held through a pointer to the base class, so the copy function has to find the
  // class at run time. The second member is the class name expected of the copy, not that of the
  // source. The two differ for classes that are not in the list, which become a plain Exception,
  // and for derived ones.
  const struct {
    std::shared_ptr<Exception> source;
    const char* cls;
  } cases[] = {
      {std::make_shared<WebSocketException>("ws"), "WebSocketException"},
      {std::make_shared<HubException>("hub"), "HubException"},
      {std::make_shared<ArgumentException>("arg"), "ArgumentException"},
      {std::make_shared<InvalidDataException>("data"), "InvalidDataException"},
      {std::make_shared<InvalidOperationException>("op"), "InvalidOperationException"},
      {std::make_shared<JSONException>("json"), "JSONException"},
      {std::make_shared<OperationCanceledException>("cancel"), "OperationCanceledException"},
      {std::make_shared<NotSupportedException>("ns"), "Exception"},  // not in the list
      {std::make_shared<EConvertError>("conv"), "Exception"},
      // Derived: the nearest known class it derives from.
      {std::make_shared<EKqSubError>("alert", seFailureAlert), "EKqError"},
      {std::make_shared<SubOperation>("sub"), "InvalidOperationException"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<Exception> copy = CloneKqException(c.source.get());
    // Stops here on a null copy, because the checks below dereference it.
    ASSERT_TRUE(copy);
    EXPECT_EQ(c.cls, copy->ClassName()) << c.source->ClassName();
    // The message survives even where the class is reduced to a plain Exception.
    EXPECT_EQ(c.source->Message(), copy->Message());
    EXPECT_NE(copy.get(), c.source.get());
  }
}

TEST(KqCloneTest, CloneKqExceptionKeepsData) {
  // Allocated on the heap so that it can be destroyed before the copy is examined. A copy that
  // still referred to the original's text would then be reading freed memory.
  auto kq = std::make_unique<EKqError>(EKqError::Create(seAuthenticationFailed));
  auto k = CloneKqException(kq.get());
  kq.reset();  // the copy outlives the original
  // Has to be an ASSERT: the static_cast that follows is valid only if the copy really is an
  // EKqError. The socket and HTTP cases below are guarded the same way.
  ASSERT_EQ("EKqError", k->ClassName());
  EXPECT_EQ(seAuthenticationFailed, static_cast<EKqError&>(*k).ErrorCode);
  EXPECT_EQ("Authentication failed ", k->Message());

  // The socket code is a field of its own and does not appear in the message, so comparing
  // messages would not notice its loss.
  SocketException se = SocketException::CreateWithCode("refused", 111);
  auto s = CloneKqException(&se);
  ASSERT_EQ("SocketException", s->ClassName());
  EXPECT_EQ(111, static_cast<SocketException&>(*s).ErrorCode);
  EXPECT_EQ("refused", s->Message());

  // The second argument becomes the message and the third becomes ServerMessage. The copy has to
  // carry both, together with the status.
  HttpException he = HttpException::CreateStatus(503, "Service Unavailable", "try later");
  auto h = CloneKqException(&he);
  ASSERT_EQ("HttpException", h->ClassName());
  EXPECT_EQ(503, static_cast<HttpException&>(*h).StatusCode);
  EXPECT_EQ("Service Unavailable", h->Message());
  EXPECT_EQ("try later", static_cast<HttpException&>(*h).ServerMessage);

  // A derived EKqError (a TLS alert, say) becomes an EKqError with its code
  // and message, so handlers of the library's errors still catch it.
  EKqSubError sub("alert", seFailureAlert);
  auto b = CloneKqException(&sub);
  EXPECT_EQ("EKqError", b->ClassName());
  // ClassName only reports a name; the dynamic_cast confirms the actual C++ type, which is what a
  // catch clause goes by.
  ASSERT_NE(nullptr, dynamic_cast<EKqError*>(b.get()));
  EXPECT_EQ(seFailureAlert, static_cast<EKqError&>(*b).ErrorCode);
  EXPECT_EQ("alert", b->Message());
  try {
    // Raising follows the same mapping as cloning, so the derived error arrives at this handler
    // with its code intact.
    RaiseKqException(sub);
  } catch (const EKqError& e) {
    EXPECT_EQ(seFailureAlert, e.ErrorCode);
  }
}

TEST(KqCloneTest, RaiseKqExceptionThrowsTheCopiedClass) {
  HttpException he = HttpException::CreateStatus(404, "Not Found", "no such page");
  try {
    RaiseKqException(he);
  } catch (const HttpException& e) {
    EXPECT_EQ(404, e.StatusCode);
    // ServerMessage has to survive the raise too; it exists only in HttpException and would be
    // lost if the error were thrown as its base class.
    EXPECT_EQ("no such page", e.ServerMessage);
  }
  EKqError kq = EKqError::Create(seConnectionClosed);
  // EXPECT_THROW checks the type but gives no access to the exception. The inner handler therefore
  // compares the code first and then rethrows, so that the outer check still sees an EKqError.
  EXPECT_THROW(
      try { RaiseKqException(kq); } catch (const EKqError& e) {
        EXPECT_EQ(seConnectionClosed, e.ErrorCode);
        throw;
      },
      EKqError);
  // A derived class is raised as the nearest known class it derives from.
  SubOperation sub("sub");
  try {
    RaiseKqException(sub);
    FAIL() << "nothing raised";
  } catch (const InvalidOperationException& e) {
    // This handler would catch a SubOperation as well, so reaching it proves little. The class
    // name shows that the object thrown was the reduced copy and not the original.
    EXPECT_EQ("InvalidOperationException", e.ClassName());
    EXPECT_EQ("sub", e.Message());
  }
}

TEST(KqNetExceptionsTest, Constructors) {
  // An exception made from a message alone has code 0.
  EXPECT_EQ(0, SocketException::Create("x").ErrorCode);
  // The number is passed three times: as a decimal and a hexadecimal argument for the text, where
  // 10054 appears as 2746, and as the last parameter, which sets ErrorCode. The field is not taken
  // from the format arguments.
  SocketException f = SocketException::CreateFmt("Socket error.\r\nSocket Error Code = %d($%X)", {10054, 10054}, 10054);
  EXPECT_EQ("Socket error.\r\nSocket Error Code = 10054($2746)", f.Message());
  EXPECT_EQ(10054, f.ErrorCode);
  // This form sets the status but has no server text to store, so ServerMessage stays empty. The
  // plain Create below leaves the status at 0 as well.
  HttpException c = HttpException::CreateCode(401, "Unauthorized");
  EXPECT_EQ(401, c.StatusCode);
  EXPECT_EQ("", c.ServerMessage);
  EXPECT_EQ(0, HttpException::Create("m").StatusCode);
}

}  // namespace
}  // namespace tavrin
