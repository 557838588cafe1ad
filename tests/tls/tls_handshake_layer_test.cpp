// The handshake machinery shared by the client and server layers, driven by
// the stand-ins of handshake_stub.h: reassembly and the record-boundary
// rules, ChangeCipherSpec, alerts both ways, KeyUpdate, rekeying, the
// protocol switch, the transcript and the master secret's seed; and, on
// sessions of openssl s_server recorded by the relay, the Certificate codec
// and the MD5 + SHA-1 signatures of TLS 1.0, with Python's hashlib as the
// oracle of the transcript hash.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "handshake_stub.h"
#include "pki/x509/kq_certificate.h"
#include "scratch_dir.h"
#include "tls/tls_hello_extensions.h"
#include "tls/tls_negotiated_extensions.h"
#include "pki/x509/kq_distinguished_name.h"
#include "tls_peer.h"
#include "tls_test_util.h"

namespace tavrin {
namespace {

using tlsstub::HandshakeMessageBytes;
using tlsstub::StubChannel;
using tlsstub::StubLayer;

// Joins the parts in argument order; the tests use it to pack several messages into one record, or
// to spell out the transcript they expect.
TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Copies the half-open range [From, To), so Slice(m, 0, 2) gives two bytes. Nothing here checks
// the bounds: a caller must hold From <= To <= Data.size(), which is why several tests assert a
// length first.
TBytes Slice(const TBytes& Data, size_t From, size_t To) {
  return TBytes(Data.begin() + static_cast<std::ptrdiff_t>(From), Data.begin() + static_cast<std::ptrdiff_t>(To));
}

std::string Lower(std::string Text) {
  // tolower is undefined for negative values, so the char goes through unsigned char first.
  // Lowering makes our hex comparable with the lower-case hexdigest of Python.
  for (char& ch : Text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return Text;
}

// The digest hashlib gives, lower-case hex.
std::string PythonHash(const std::string& Name, const TBytes& Data) {
  // Name is pasted into the script as a hashlib attribute, so it must be one of its constructors
  // such as sha256 or md5. Data travels as one hex argument on the command line.
  const std::string out = testing::RunCommand("/usr/bin/python3 -c 'import hashlib,sys; print(hashlib." + Name +
                                              "(bytes.fromhex(sys.argv[1])).hexdigest())' " + BytesToHex(Data));
  // print ends its line with a newline, which would spoil the comparison and the joining of two
  // digests. With no line end, find_first_of gives npos and the whole text is kept.
  return out.substr(0, out.find_first_of("\r\n"));
}

// Call must raise EKqAlertError with Code after one alert record of
// Description with Level went out.
void ExpectAlert(StubChannel& C, const std::function<void()>& Call, uint8_t Description, TKqErrorCode Code,
                 uint8_t Level = 2) {
  // The drain goes in as a callback so that the shared helper can collect what Call wrote to the
  // wire. Draining takes the bytes away, so a later Drain on the same channel starts empty.
  tlstest::ExpectAlertRecord(Call, [&] { return C.Drain(); }, Level, Description, Code);
}

// 3000 bytes, enough to be cut over several records. As 7 is odd, the pattern runs through 256
// different values before it repeats, so a lost, doubled or shifted fragment shows up in a
// comparison.
const TBytes kCertificateBody = [] {
  TBytes b(3000);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7);
  return b;
}();

// --- reassembly and the record-boundary rules

TEST(HandshakeDispatch, SplitMessagesAreReassembledUnlessTheyMustStartARecord) {
  const TBytes certificate = HandshakeMessageBytes(htCertificate, kCertificateBody);
  {
    SCOPED_TRACE("Certificate over three records, the last one ending with a whole ServerHelloDone");
    StubChannel c({spTls12}, ceClient);
    const TBytes done = HandshakeMessageBytes(htServerHelloDone, {});
    // Two bytes are less than the 4-byte header of type and 24-bit length, so the layer must keep
    // them before it can even know how long the message is.
    EXPECT_EQ(c.Feed(ctHandshake, Slice(certificate, 0, 2)), ssOK);
    EXPECT_EQ(c.Feed(ctHandshake, Slice(certificate, 2, 1500)), ssOK);
    // 1500 of the 3004 bytes have arrived; a message may be handed on only when it is whole.
    EXPECT_TRUE(c.Layer().Seen.empty());
    // The last 1504 bytes of the Certificate and the 4 bytes of ServerHelloDone share a record, so
    // dispatch has to go on after the first message is complete.
    EXPECT_EQ(c.Feed(ctHandshake, Cat({Slice(certificate, 1500, certificate.size()), done})), ssOK);
    ASSERT_EQ(c.Layer().Seen.size(), 2u);
    EXPECT_EQ(c.Layer().Seen[0].Bytes, certificate);
    EXPECT_EQ(c.Layer().Seen[1].Type, htServerHelloDone);
    // Nothing may stay behind in the reassembly buffer, or it would be put in front of the next
    // record.
    EXPECT_EQ(c.Layer().GetFragmentCount(), 0);
    EXPECT_EQ(c.Layer().After, (std::vector<TKqHandshakeType>{htCertificate, htServerHelloDone}));
    EXPECT_EQ(c.Layer().GetLastMessageType(), htServerHelloDone);
  }
  // One refusal: the records to feed, then the alert description and error code that the last of
  // them must bring. Description 10 is unexpected_message, 50 is decode_error.
  struct Case {
    const char* Name;
    TKqSSLProtocol Protocol;
    std::vector<TBytes> Records;
    uint8_t Description;
    TKqErrorCode Code;
  };
  const TBytes finished = HandshakeMessageBytes(htFinished, TBytes(12, 0xAA));
  const TBytes hello = HandshakeMessageBytes(htServerHello, TBytes(40, 1));
  const TBytes helloRequest = HandshakeMessageBytes(htHelloRequest, {});
  // The length bytes 00 00 64 become 04 00 64, that is 4 * 65536 + 100. At most 50 bytes of the
  // message are fed, so the refusal has to come from the announced length and not from waiting for
  // the body.
  TBytes oversize = HandshakeMessageBytes(htCertificate, TBytes(100, 0));
  oversize[1] = 0x04;  // 262244 bytes announced
  // The TLS 1.3 rows follow from the key changes after ServerHello and Finished: bytes behind them
  // in the same record would have come under the old keys. The two oversize rows differ in whether
  // the header is whole in the first record.
  const std::vector<Case> cases{
      {"split Finished", spTls12, {Slice(finished, 0, 6), Slice(finished, 6, finished.size())}, 10,
       seUnexpectedPacketType},
      {"ServerHello second in its record", spTls12, {Cat({helloRequest, hello})}, 10, seUnexpectedPacketType},
      {"split ServerHello", spTls12, {Slice(hello, 0, 3), Slice(hello, 3, hello.size())}, 10,
       seUnexpectedPacketType},
      {"TLS 1.3 data after Finished", spTls13, {Cat({finished, helloRequest})}, 10, seUnexpectedPacketType},
      {"TLS 1.3 data after ServerHello", spTls13, {Cat({hello, Slice(finished, 0, 2)})}, 10,
       seUnexpectedPacketType},
      {"oversize announced length", spTls12, {Slice(oversize, 0, 50)}, 50, seInvalidMessage},
      {"oversize header completed later", spTls12, {Slice(oversize, 0, 2), Slice(oversize, 2, 50)}, 50,
       seInvalidMessage},
      {"empty handshake record", spTls12, {TBytes()}, 50, seInvalidMessage},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    // A fresh channel per case, since fragments and a raised alert leave their mark on the layer.
    StubChannel c({k.Protocol}, ceClient);
    // The records before the last must pass without an error; a split message is refused when its
    // second part comes. A case with one record skips this loop, as 0 + 1 < 1 is false.
    for (size_t i = 0; i + 1 < k.Records.size(); ++i) EXPECT_EQ(c.Feed(ctHandshake, k.Records[i]), ssOK);
    ExpectAlert(c, [&] { c.Feed(ctHandshake, k.Records.back()); }, k.Description, k.Code);
  }
  {
    SCOPED_TRACE("TLS 1.2 allows data after Finished");
    StubChannel c({spTls12}, ceClient);
    // The same bytes as in the TLS 1.3 case above, so the protocol alone decides.
    EXPECT_EQ(c.Feed(ctHandshake, Cat({finished, helloRequest})), ssOK);
    EXPECT_EQ(c.Layer().Seen.size(), 2u);
  }
}

TEST(HandshakeDispatch, EveryMessageButHelloRequestAndKeyUpdateEntersTheTranscriptWithItsHeader) {
  StubChannel c({spTls12}, ceClient);
  const TBytes certificate = HandshakeMessageBytes(htCertificate, kCertificateBody);
  const TBytes done = HandshakeMessageBytes(htServerHelloDone, {});
  c.Feed(ctHandshake, HandshakeMessageBytes(htHelloRequest, {}));
  c.Feed(ctHandshake, Slice(certificate, 0, 1000));
  c.Feed(ctHandshake, Slice(certificate, 1000, certificate.size()));
  // HelloRequest and KeyUpdate are put before and between the other messages, so that a stray byte
  // of either would shift the transcript and change its hash.
  c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {0}));
  c.Feed(ctHandshake, done);
  // Five records but four messages, as the Certificate took two. HelloRequest and KeyUpdate are
  // still delivered; they are just left out of the transcript.
  EXPECT_EQ(c.Layer().Seen.size(), 4u);
  THandshakeProtocolService& service = c.Layer().Service();
  const TBytes expected = Cat({certificate, done});
  // The length is checked on its own, and fatally, because the next line cuts the buffer to the
  // expected size: extra bytes would go unseen there, and missing ones would make Slice read past
  // the end.
  ASSERT_EQ(service.GetTranscriptLength(), static_cast<int32_t>(expected.size()));
  EXPECT_EQ(Slice(service.GetTranscript(), 0, expected.size()), expected);
  EXPECT_EQ(Lower(BytesToHex(service.TranscriptHash())), PythonHash("sha256", expected));
}

// --- ChangeCipherSpec

TEST(HandshakeChangeCipherSpec, OneByteOfOneAtTheRightMomentInstallsTheReadKeys) {
  {
    SCOPED_TRACE("two bytes");
    StubChannel c({spTls12}, ceClient);
    ExpectAlert(c, [&] { c.Feed(ctChangeCipherSpec, {1, 1}); }, 50, seInvalidMessage);
  }
  {
    SCOPED_TRACE("TLS 1.3 after ServerHello: accepted, no key changes");
    StubChannel c({spTls13}, ceClient);
    c.Feed(ctHandshake, HandshakeMessageBytes(htServerHello, TBytes(40, 1)));
    c.Feed(ctChangeCipherSpec, {1});
    // The stub service notes a direction in Suites for each key change, so an empty list means the
    // record had no effect on the keys. The last message type must not move either.
    EXPECT_TRUE(c.Layer().Service().Suites.empty());
    EXPECT_EQ(c.Layer().GetLastMessageType(), htServerHello);
    // Still reading plaintext.
    EXPECT_EQ(c.Feed(ctHandshake, HandshakeMessageBytes(htEncryptedExtensions, {0, 0})), ssOK);
    EXPECT_EQ(c.Layer().Seen.back().Type, htEncryptedExtensions);
  }
  {
    SCOPED_TRACE("TLS 1.3 before any hello");
    StubChannel c({spTls13}, ceClient);
    ExpectAlert(c, [&] { c.Feed(ctChangeCipherSpec, {1}); }, 10, seUnexpectedPacketType);
  }
  {
    SCOPED_TRACE("TLS 1.2 client before ServerHelloDone");
    StubChannel c({spTls12}, ceClient);
    c.Feed(ctHandshake, HandshakeMessageBytes(htServerHello, TBytes(40, 1)));
    ExpectAlert(c, [&] { c.Feed(ctChangeCipherSpec, {1}); }, 10, seUnexpectedPacketType);
  }
  {
    SCOPED_TRACE("TLS 1.2 client after ServerHelloDone");
    StubChannel c({spTls12}, ceClient);
    c.Feed(ctHandshake, HandshakeMessageBytes(htServerHelloDone, {}));
    // The status says that more has to follow: in TLS 1.2 ChangeCipherSpec is followed by the
    // peer's Finished.
    EXPECT_EQ(c.Feed(ctChangeCipherSpec, {1}), ssMessageIncomplete);
    EXPECT_EQ(c.Layer().Service().Suites, (std::vector<TKqKeyDirection>{kdBoth}));
    EXPECT_EQ(c.Layer().GetLastMessageType(), htChangeCipherSpec);
    // Now protected: a plaintext record no longer opens.
    EXPECT_THROW(c.Feed(ctHandshake, HandshakeMessageBytes(htFinished, TBytes(12, 0))), EKqAlertError);
  }
  {
    SCOPED_TRACE("TLS 1.2 server: after ClientKeyExchange, or CertificateVerify with a client certificate");
    StubChannel c({spTls12}, ceServer);
    c.Feed(ctHandshake, HandshakeMessageBytes(htClientKeyExchange, {0}));
    EXPECT_EQ(c.Feed(ctChangeCipherSpec, {1}), ssMessageIncomplete);
    // This server has received no client certificate, so a CertificateVerify does not open the way
    // for ChangeCipherSpec, whereas the ClientKeyExchange on channel c did.
    StubChannel d({spTls12}, ceServer);
    d.Feed(ctHandshake, HandshakeMessageBytes(htCertificateVerify, {0}));
    ExpectAlert(d, [&] { d.Feed(ctChangeCipherSpec, {1}); }, 10, seUnexpectedPacketType);
  }
}

// --- alerts

TEST(HandshakeAlerts, ReceivedAlertsFollowTheirLevelAndTheProtocol) {
  {
    SCOPED_TRACE("fatal 40");
    StubChannel c({spTls12}, ceClient);
    // The EKqAlertError handler stands first to tell an error that came with an alert of our own
    // from the plain EKqError wanted here. A fatal alert ends the connection and gets no reply,
    // which the empty Drain below confirms.
    try {
      c.Feed(ctAlert, {2, 40});
      ADD_FAILURE() << "no error";
    } catch (const EKqAlertError&) {
      ADD_FAILURE() << "answered with an alert";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seFailureAlert);
      EXPECT_EQ(e.Message(), "The other side has sent a failure alert: [40]");
    }
    EXPECT_TRUE(c.Drain().empty());
  }
  {
    SCOPED_TRACE("warning no_renegotiation: ignored in TLS 1.2, fatal in TLS 1.3");
    StubChannel c({spTls12}, ceClient);
    EXPECT_EQ(c.Feed(ctAlert, {1, 100}), ssOK);
    // TLS 1.3 does not go by the level byte: apart from close_notify and user_canceled, an alert
    // is an error even when it is marked as a warning. Hence 100 fails here while 90 passes on the
    // next channel.
    StubChannel d({spTls13}, ceClient);
    try {
      d.Feed(ctAlert, {1, 100});
      ADD_FAILURE() << "no error";
    } catch (const EKqError& e) {
      EXPECT_EQ(e.ErrorCode, seFailureAlert);
      EXPECT_EQ(e.Message(), "The other side has sent a failure alert: [100]");
    }
    StubChannel u({spTls13}, ceClient);
    EXPECT_EQ(u.Feed(ctAlert, {1, 90}), ssOK);  // user_canceled
  }
  {
    SCOPED_TRACE("three bytes");
    StubChannel c({spTls12}, ceClient);
    ExpectAlert(c, [&] { c.Feed(ctAlert, {1, 0, 0}); }, 50, seInvalidMessage);
  }
}

TEST(HandshakeAlerts, CloseNotifyIsAnsweredOnceAndSentOnce) {
  const TBytes closeNotify{21, 3, 3, 0, 2, 1, 0};
  StubChannel c({spTls12}, ceClient);
  // The peer closes first: our answer is one record of 5 header and 2 alert bytes. After that
  // neither our own SendCloseNotify nor a repeated close_notify from the peer may put anything on
  // the wire.
  EXPECT_EQ(c.Feed(ctAlert, {1, 0}), ssShuttedDown);
  EXPECT_EQ(c.Drain().size(), 7u);
  EXPECT_EQ(c.Layer().GetLastMessageType(), htShuttedDown);
  c.Layer().SendCloseNotify();
  EXPECT_TRUE(c.Drain().empty());
  EXPECT_EQ(c.Feed(ctAlert, {1, 0}), ssShuttedDown);
  EXPECT_TRUE(c.Drain().empty());

  // The other order: we close first, so the peer's close_notify is taken as the reply to ours and
  // not answered again, yet the layer still ends in the shut-down state.
  StubChannel d({spTls12}, ceClient);
  d.Layer().SendCloseNotify();
  const TBytes sent = d.Drain();
  ASSERT_EQ(sent.size(), 7u);
  // Behind the 5-byte record header stand level 1 (warning) and description 0 (close_notify).
  EXPECT_EQ(Slice(sent, 5, 7), (TBytes{1, 0}));
  d.Layer().SendCloseNotify();
  EXPECT_TRUE(d.Drain().empty());
  EXPECT_EQ(d.Feed(ctAlert, {1, 0}), ssShuttedDown);
  EXPECT_TRUE(d.Drain().empty());
  EXPECT_EQ(d.Layer().GetLastMessageType(), htShuttedDown);
}

TEST(HandshakeAlerts, SentAlertsAreFatalButForCloseNotifyUserCanceledAndNoRenegotiation) {
  struct Case {
    TKqAlertDescription Description;
    uint8_t Code;
    uint8_t Level;
  };
  const Case cases[] = {{adBadCertificate, 42, 2},       {adUnsupportedCertificate, 43, 2},
                        {adCertificateRevoked, 44, 2},   {adCertificateExpired, 45, 2},
                        {adCertificateUnknown, 46, 2},   {adHandshakeFailure, 40, 2},
                        {adUserCanceled, 90, 1},         {adNoRenegotiation, 100, 1},
                        {adCloseNotify, 0, 1},           {adDecodeError, 50, 2}};
  for (const Case& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.Code));
    StubChannel c({spTls12}, ceClient);
    // The error code is the caller's and must come out unchanged, whatever the description; the
    // level is derived from the description. So adUserCanceled goes out as 1, 90 and
    // adBadCertificate as 2, 42, both with seInvalidMessage.
    ExpectAlert(c, [&] { c.Layer().SendAlertAndRaise(k.Description, seInvalidMessage); }, k.Code,
                seInvalidMessage, k.Level);
  }
}

// --- KeyUpdate and rekeying

TEST(HandshakeKeyUpdate, ReceivedKeyUpdatesAreCheckedAndMoveTheReadKeys) {
  {
    SCOPED_TRACE("two bytes");
    StubChannel c({spTls13}, ceClient);
    // Turns on the stub's handling of KeyUpdate. The transcript test above leaves the flag alone,
    // and there the message is merely recorded.
    c.Layer().HandleKeyUpdate = true;
    ExpectAlert(c, [&] { c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {0, 0})); }, 50, seInvalidMessage);
  }
  {
    SCOPED_TRACE("value 2");
    StubChannel c({spTls13}, ceClient);
    c.Layer().HandleKeyUpdate = true;
    // The length is right but the value is neither 0 nor 1, so the alert is 47, illegal_parameter,
    // and not the decode_error of the case before.
    ExpectAlert(c, [&] { c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {2})); }, 47, seInvalidMessage);
  }
  {
    SCOPED_TRACE("update_requested on a client");
    StubChannel c({spTls13}, ceClient);
    c.Layer().HandleKeyUpdate = true;
    // Pretends that a rekey of our own is under way; the KeyUpdate that arrives must end it, or
    // later requests would be held back as still pending.
    c.Layer().SetRekeyPending(true);
    // Value 1 asks for a KeyUpdate in return, which the layer notes in KeyUpdateRequested.
    c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {1}));
    EXPECT_TRUE(c.Layer().KeyUpdateRequested);
    EXPECT_FALSE(c.Layer().GetRekeyPending());
    // A client reads with the server's secret, so that is the one to move on, and just the read
    // direction gets new keys. Our writing side must stay as it is until our own KeyUpdate has
    // gone out.
    EXPECT_EQ(c.Layer().Service().ServerUpdates, 1);
    EXPECT_EQ(c.Layer().Service().Suites, (std::vector<TKqKeyDirection>{kdRead}));
    EXPECT_EQ(c.Layer().Service().GetTranscriptLength(), 0);
  }
}

TEST(HandshakeKeyUpdate, RekeyIsAKeyUpdateInTls13AndASecureRenegotiationOnlyBelow) {
  {
    SCOPED_TRACE("TLS 1.3 server");
    StubChannel c({spTls13}, ceServer);
    c.Layer().RequestRekey();  // still handshaking: nothing
    EXPECT_TRUE(c.Drain().empty());
    c.Layer().SetHandshaking(false);
    c.Layer().RequestRekey();
    const TBytes wire = c.Drain();
    // This channel has no keys yet, so the body behind the 5-byte header can be read as it is. The
    // KeyUpdate belongs under the old keys; the new write keys apply to what follows it.
    EXPECT_EQ(Slice(wire, 5, wire.size()), HandshakeMessageBytes(htKeyUpdate, {1}));
    EXPECT_EQ(c.Layer().Service().ServerUpdates, 1);
    EXPECT_EQ(c.Layer().Service().Suites, (std::vector<TKqKeyDirection>{kdWrite}));
    // A second request while the first is pending must not move the secret again: the count stays
    // at 1.
    c.Layer().RequestRekey();  // pending: nothing more
    EXPECT_EQ(c.Layer().Service().ServerUpdates, 1);
  }
  TTLSHelloExtensions extensions;
  // The extension stays inside the list and info points at it, so changing the flag in the loop is
  // seen by the channel. The list is declared outside the loop because the channel's options hold
  // its address.
  auto* info = extensions.FindOrAdd<TTLSRenegotiationIndicationExtension>();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "TLS 1.2, secure renegotiation confirmed" : "TLS 1.2 without RFC 5746");
    info->SecureRenegotiation = secure;
    StubChannel c({spTls12}, ceClient);
    c.Options.ClientHelloExtensions = &extensions;
    c.Layer().SetHandshaking(false);
    // Asked twice on purpose. With the flag set, the first call starts one renegotiation and the
    // second finds it pending; without it neither call does anything, and no pending mark may stay
    // behind.
    c.Layer().RequestRekey();
    c.Layer().RequestRekey();
    EXPECT_EQ(c.Layer().Renegotiations, secure ? 1 : 0);
    EXPECT_EQ(c.Layer().GetRekeyPending(), secure);
  }
}

// --- protocol switch and master secret

TEST(HandshakeProtocol, SwitchCarriesTheTranscriptAndStopsOnceParametersAreFixed) {
  // With two protocols enabled the layer begins at TLS 1.2, which leaves room for the switch up to
  // 1.3.
  StubChannel c({spTls12, spTls13}, ceClient);
  EXPECT_EQ(c.Layer().GetProtocol(), spTls12);
  const TBytes hello = HandshakeMessageBytes(htServerHello, TBytes(40, 3));
  // Makes the stub switch while it handles the ServerHello, the moment at which a client learns
  // the version. The hello then has to be found in the transcript after the change.
  c.Layer().SwitchOnServerHello = true;
  c.Feed(ctHandshake, hello);
  EXPECT_EQ(c.Layer().GetProtocol(), spTls13);
  EXPECT_EQ(c.Layer().SessionInfo().Protocol, spTls13);
  EXPECT_EQ(Slice(c.Layer().Service().GetTranscript(), 0, hello.size()), hello);
  c.Layer().SwitchProtocol(spTls13);  // the same one: nothing
  // TLS 1.0 is not among the enabled protocols, so this is refused with alert 70,
  // protocol_version, while the parameters are still open.
  ExpectAlert(c, [&] { c.Layer().SwitchProtocol(spTls1); }, 70, seNotAgreeOnProtocol);
  c.Layer().ParametersFixed = true;
  // TLS 1.2 is enabled, so ParametersFixed is the one reason for this refusal. Neither failed
  // switch may change the protocol, as the last check shows.
  ExpectAlert(c, [&] { c.Layer().SwitchProtocol(spTls12); }, 70, seNotAgreeOnProtocol);
  EXPECT_EQ(c.Layer().GetProtocol(), spTls13);
}

TEST(HandshakeProtocol, MasterSecretSeedIsTheTranscriptHashWithExtendedMasterSecretElseTheRandoms) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "classic");
    StubChannel c({spTls12}, ceClient);
    StubLayer& layer = c.Layer();
    // 64 different values, client random in the first half and server random in the second, so
    // that a swapped or cut seed would be noticed.
    for (size_t i = 0; i < 64; ++i) layer.Randoms()[i] = static_cast<uint8_t>(i);
    layer.ExtendedMasterSecret = extended;
    layer.SessionInfo().SessionId = TBytes(32, 9);
    c.Feed(ctHandshake, HandshakeMessageBytes(htServerHelloDone, {}));
    // Taken before the call, when the transcript holds nothing but ServerHelloDone. The extended
    // secret must be bound to the hash at this very point.
    const TBytes hashAtCall = layer.Service().TranscriptHash();
    layer.Service().ComputeMasterSecret(TBytes(48, 0x77));
    // Later messages leave the seed as it was.
    c.Feed(ctHandshake, HandshakeMessageBytes(htFinished, TBytes(12, 0)));
    EXPECT_EQ(layer.Service().SeenPreMaster, TBytes(48, 0x77));
    EXPECT_EQ(layer.Service().SeenSeed, extended ? hashAtCall : layer.Randoms());
    EXPECT_EQ(layer.Service().SeenLabel, extended ? "extended master secret" : "master secret");
    EXPECT_EQ(layer.SessionInfo().GetMasterSecret(), TBytes(48, 0x4D));
    // Proves that the Finished did change the running hash; without this the seed check above
    // could pass even if the seed were worked out too late.
    EXPECT_NE(layer.Service().TranscriptHash(), hashAtCall);
  }
}

// --- recorded sessions of openssl s_server

// The DER encodings of the certificates in a PEM file, in file order.
std::vector<TBytes> PemFileDer(const std::string& Path) {
  // re.S lets the dot run over line ends, and the lazy match stops at the nearest END line, so a
  // chain file yields one hex line per certificate.
  const std::string out = testing::RunCommand(
      "/usr/bin/python3 -c 'import ssl,sys,re; t=open(sys.argv[1]).read(); "
      "[print(ssl.PEM_cert_to_DER_cert(b).hex()) for b in "
      "re.findall(\"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----\", t, re.S)]' '" + Path + "'");
  std::vector<TBytes> list;
  size_t p = 0;
  while (p < out.size()) {
    const size_t e = out.find('\n', p);
    const std::string line = out.substr(p, e == std::string::npos ? std::string::npos : e - p);
    if (!line.empty()) list.push_back(HexToBytes(line));
    // A last line without a newline must leave the loop here: npos + 1 wraps to 0 and would start
    // the text over again.
    if (e == std::string::npos) break;
    p = e + 1;
  }
  return list;
}

// What RecordSession took from one connection. Its members stay empty if the server did not start,
// so the tests assert on them before use. The messages in ServerFlight keep their 4-byte headers.
struct RecordedSession {
  std::vector<tlspeer::TlsRecord> Records;
  // The ClientHello, and the server's messages up to ServerHelloDone.
  TBytes ClientHello;
  std::vector<TBytes> ServerFlight;
  // The server's handshake records that carried the flight.
  std::vector<TBytes> ServerRecords;
};

// Runs s_client against s_server through the relay, then cuts the recorded bytes into messages by
// itself. As this does not use the layer under test, the result can serve as the oracle for its
// reassembly.
RecordedSession RecordSession(const std::vector<std::string>& ServerArgs, const std::vector<std::string>& ClientArgs,
                              const std::string& Name) {
  using namespace tlspeer;
  RecordedSession s;
  OpenSslServer server(KeyKind::Rsa, ServerArgs);
  if (!server.Started()) return s;
  RecordRelay relay(server.Port());
  // The client is pointed at the relay's port, not the server's, or nothing would be recorded.
  std::vector<std::string> argv{"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay.Port())};
  argv.insert(argv.end(), ClientArgs.begin(), ClientArgs.end());
  argv.insert(argv.end(), {"-quiet", "-ign_eof"});
  PeerProcess client(argv, ScratchPath() + "/" + Name + ".client.log");
  // -ign_eof keeps the client up after its input ends, so the CLOSE line is what brings the end: a
  // server run with -rev closes the connection on it.
  client.WriteInput("hello\nCLOSE\n");
  EXPECT_EQ(client.WaitExit(), 0) << client.Log();
  // Both processes are waited for before the records are read, so that the recording is complete.
  // The callers pass -naccept 1, which makes the server exit after one connection.
  server.Process().WaitExit();
  s.Records = relay.Records();
  TBytes clientBytes = HandshakeBytes(s.Records, true);
  if (clientBytes.size() >= 4) {
    // The 24-bit length follows the type byte. min keeps the slice inside what was recorded if the
    // hello was cut short.
    const size_t length = LoadBE24(clientBytes.data() + 1);
    s.ClientHello = Slice(clientBytes, 0, std::min(clientBytes.size(), 4 + length));
  }
  TBytes flight;
  size_t parsed = 0;
  bool done = false;
  for (const TlsRecord& r : s.Records) {
    if (r.FromClient || done) continue;
    // A server record that is not handshake data (type 22) ends the flight, whether
    // ServerHelloDone was seen or not; the tests check for that message themselves.
    if (r.ContentType != 22) break;
    s.ServerRecords.push_back(r.Fragment);
    flight.insert(flight.end(), r.Fragment.begin(), r.Fragment.end());
    // parsed marks where the next unread message begins. One record may complete several messages,
    // and an incomplete one waits for further records: with 512-byte fragments, a 900-byte message
    // is cut out when the second or third record has been added.
    while (flight.size() - parsed >= 4) {
      const size_t length = LoadBE24(flight.data() + parsed + 1);
      if (flight.size() - parsed < 4 + length) break;
      s.ServerFlight.push_back(Slice(flight, parsed, parsed + 4 + length));
      parsed += 4 + length;
      if (s.ServerFlight.back()[0] == 14) done = true;
    }
  }
  return s;
}

// Gives the first message of the type, or an empty array, which callers must rule out before
// indexing. Reading m[0] is fine because each stored message has at least its header.
TBytes FindMessage(const RecordedSession& S, uint8_t Type) {
  for (const TBytes& m : S.ServerFlight)
    if (m[0] == Type) return m;
  return TBytes();
}

TEST(HandshakeRecordedSession, Tls12CertificateInSmallRecordsIsReassembledAndTheTranscriptHashMatchesHashlib) {
  const RecordedSession s =
      RecordSession({"-naccept", "1", "-rev", "-tls1_2", "-max_send_frag", "512"}, {"-tls1_2"}, "frag512");
  ASSERT_FALSE(s.ClientHello.empty());
  ASSERT_FALSE(s.ServerFlight.empty());
  ASSERT_EQ(s.ServerFlight.back()[0], 14) << "no ServerHelloDone";
  const TBytes certificateMessage = FindMessage(s, 11);
  // The leaf alone is more than one 512-byte record.
  ASSERT_GT(certificateMessage.size(), 1024u / 2);
  ASSERT_GE(s.ServerRecords.size(), 3u);

  StubChannel c({spTls12}, ceClient);
  // The ClientHello is fed to a client as if it had been received, just to get it into the
  // transcript, where the hash has to begin. It therefore counts as one of the messages seen.
  c.Feed(ctHandshake, s.ClientHello);
  for (const TBytes& r : s.ServerRecords) ASSERT_EQ(c.Feed(ctHandshake, r), ssOK);
  EXPECT_EQ(c.Layer().GetFragmentCount(), 0);
  ASSERT_EQ(c.Layer().Seen.size(), 1 + s.ServerFlight.size());

  const tlsstub::SeenMessage* certificate = nullptr;
  for (const auto& m : c.Layer().Seen)
    if (m.Type == htCertificate) certificate = &m;
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(certificate->Bytes, certificateMessage);
  THandshakeMessage message(certificate->Bytes, 0);
  TKqCertificateListPtr list = NewCertificateList();
  c.Layer().Service().ReadCertificate(message, *list);
  const std::vector<TBytes> chain = PemFileDer(tlspeer::Certificates(tlspeer::KeyKind::Rsa).LeafChain);
  ASSERT_GE(list->GetCount(), 1);
  // The chain file may hold more certificates than the server sent, so the count has an upper
  // bound and the comparison runs over what arrived.
  ASSERT_LE(static_cast<size_t>(list->GetCount()), chain.size());
  for (int i = 0; i < list->GetCount(); ++i) {
    EXPECT_EQ(list->GetCertificate(i)->GetRawData(), chain[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(list->GetCertificate(i)->ItemName(), std::to_string(i));
  }

  TBytes expected = s.ClientHello;
  for (const TBytes& m : s.ServerFlight) expected.insert(expected.end(), m.begin(), m.end());
  THandshakeProtocolService& service = c.Layer().Service();
  EXPECT_EQ(Slice(service.GetTranscript(), 0, static_cast<size_t>(service.GetTranscriptLength())), expected);
  EXPECT_EQ(Lower(BytesToHex(service.TranscriptHash())), PythonHash("sha256", expected));
}

TEST(HandshakeRecordedSession, Tls10ServerKeyExchangeVerifiesWithMd5Sha1AndNotOnceChanged) {
  // SECLEVEL=0 on both sides makes openssl accept the MD5 + SHA-1 signatures that TLS 1.0 needs.
  const RecordedSession s = RecordSession({"-naccept", "1", "-rev", "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"},
                                          {"-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"}, "tls10ske");
  // 38 = 4 header bytes + 2 version bytes + 32 random bytes, the range copied out of both hellos
  // below.
  ASSERT_GE(s.ClientHello.size(), 38u);
  const TBytes serverHello = FindMessage(s, 2);
  const TBytes certificateMessage = FindMessage(s, 11);
  const TBytes keyExchange = FindMessage(s, 12);
  ASSERT_GE(serverHello.size(), 38u);
  ASSERT_FALSE(certificateMessage.empty());
  ASSERT_FALSE(keyExchange.empty()) << "no ServerKeyExchange: not an ECDHE suite";
  ASSERT_EQ(keyExchange[4], 3) << "not a named curve";

  StubChannel c({spTls1}, ceClient);
  StubLayer& layer = c.Layer();
  // The signature covers client random, server random and the key parameters, so both randoms have
  // to be in place, in that order, before anything is verified.
  std::copy(s.ClientHello.begin() + 6, s.ClientHello.begin() + 38, layer.Randoms().begin());
  std::copy(serverHello.begin() + 6, serverHello.begin() + 38, layer.Randoms().begin() + 32);
  THandshakeMessage certificates(certificateMessage, 0);
  TKqCertificateListPtr list = NewCertificateList();
  layer.Service().ReadCertificate(certificates, *list);
  ASSERT_GE(list->GetCount(), 1);
  TKqCertificate* leaf = list->GetCertificate(0);

  // Verify with the position after the curve parameters and the point.
  auto verify = [&](const TBytes& Bytes, TKqCertificate* Certificate) {
    THandshakeMessage m(Bytes, 0);
    // One byte of curve type and two of curve number; then the length byte of the point and the
    // point itself. The signature begins where this stops.
    m.Skip(3);
    m.Skip(m.ReadInt8());
    layer.Service().VerifyServerKeyExchange(m, Certificate);
  };
  EXPECT_NO_THROW(verify(keyExchange, leaf));
  EXPECT_TRUE(c.Drain().empty());
  // Offsets in the whole message: 4 curve type, 5 and 6 curve number, 7 point length, 8 onwards
  // the point. So the loop spoils the curve, the point and the signature in turn. The length at 7
  // is left alone, as a change there would move the place where the signature is looked for.
  const size_t pointByte = 9;
  for (size_t at : {size_t{5}, pointByte, keyExchange.size() - 1}) {
    SCOPED_TRACE(at);
    TBytes changed = keyExchange;
    changed[at] ^= 0x01;
    ExpectAlert(c, [&] { verify(changed, leaf); }, 51, seHashVerificationNotCorrespond);
  }
  // The message is intact again but one bit of the client random differs, which must fail just
  // like a changed message.
  layer.Randoms()[0] ^= 0x80;
  ExpectAlert(c, [&] { verify(keyExchange, leaf); }, 51, seHashVerificationNotCorrespond);
  ExpectAlert(c, [&] { verify(keyExchange, nullptr); }, 40, seServerCertificateNotReceived);
}

// --- certificate message codecs

TEST(HandshakeCertificateCodecs, CertificateAndCertificateRequestRoundTripAndRefuseBadLengths) {
  StubChannel c({spTls12}, ceClient);
  THandshakeProtocolService& service = c.Layer().Service();
  const std::vector<TBytes> chain = PemFileDer(tlspeer::Certificates(tlspeer::KeyKind::P256).LeafChain);
  ASSERT_FALSE(chain.empty());
  TBytes wire;
  for (const TBytes& der : chain) {
    // Dropping the type byte of a built message leaves exactly the length-prefixed form that a
    // certificate entry needs; the same trick gives the total length in front of the list.
    const TBytes entry = HandshakeMessageBytes(htHelloRequest, der);  // a 24-bit length, then the DER
    wire.insert(wire.end(), entry.begin() + 1, entry.end());
  }
  const TBytes total = HandshakeMessageBytes(htHelloRequest, wire);
  const TBytes body(total.begin() + 1, total.end());
  const TBytes message = HandshakeMessageBytes(htCertificate, body);

  TKqCertificateListPtr list = NewCertificateList();
  THandshakeMessage in(message, 0);
  service.ReadCertificate(in, *list);
  ASSERT_EQ(static_cast<size_t>(list->GetCount()), chain.size());
  THandshakeMessage out;
  out.Init(htCertificate);
  service.WriteCertificate(out, list.get());
  // The header goes in after the body, when the length is known. The buffer can be larger than the
  // message, hence the cut to MessageLength.
  out.WriteHeader();
  EXPECT_EQ(Slice(out.GetData(), 0, static_cast<size_t>(out.MessageLength())), message);
  out.Init(htCertificate);
  // No list is written as an empty one: just the three length bytes, all zero.
  service.WriteCertificate(out, nullptr);
  EXPECT_EQ(out.BodyLength(), 3);

  struct Bad {
    const char* Name;
    TBytes Body;
  };
  // In the body, bytes 0 to 2 are the total length, 3 to 5 the length of the first entry, and 6
  // its first DER byte. One copy gets a broken tag, the other a changed length.
  TBytes junk = body;
  junk[6] ^= 0xFF;  // the first certificate's outer SEQUENCE tag
  TBytes longEntry = body;
  longEntry[5] = 0xFF;
  // The first row announces 9 bytes where 4 follow. In the last row the total of 2 agrees with the
  // body, but two bytes cannot hold a 3-byte entry length.
  const Bad bad[] = {{"total above the body", {0, 0, 9, 0, 0, 1, 0}},
                     {"entry above the body", longEntry},
                     {"entry that does not load", junk},
                     {"cut length", {0, 0, 2, 0, 0}}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.Name);
    const TBytes m = HandshakeMessageBytes(htCertificate, b.Body);
    THandshakeMessage r(m, 0);
    TKqCertificateListPtr l = NewCertificateList();
    ExpectAlert(c, [&] { service.ReadCertificate(r, *l); }, 50, seInvalidMessage);
  }

  // CertificateRequest: the leaf's issuer as the one authority.
  TKqDistinguishedNameList authorities;
  auto name = std::make_unique<TKqDistinguishedName>();
  // The name is rebuilt from its encoding because the list takes ownership, while the original
  // stays with the certificate.
  ASSERT_TRUE(name->Decode(list->GetCertificate(0)->GetIssuerName()->Encode()));
  authorities.Add(std::move(name));
  THandshakeMessage request;
  request.Init(htCertificateRequest);
  service.WriteCertificateRequest(request, &authorities);
  request.WriteHeader();
  const TBytes requestBytes = Slice(request.GetData(), 0, static_cast<size_t>(request.MessageLength()));
  // Two certificate types follow the header: 1 is rsa_sign and 64 is ecdsa_sign.
  EXPECT_EQ(Slice(requestBytes, 4, 7), (TBytes{2, 1, 64}));
  THandshakeMessage back(requestBytes, 0);
  std::unique_ptr<TKqDistinguishedNameList> names = service.ReadCertificateRequest(back);
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(names->GetCount(), 1);
  EXPECT_EQ(names->GetName(0)->Encode(), authorities.GetName(0)->Encode());

  // One type, 2 (dss_sign), and an empty list of names. With no type we can serve the answer is
  // null, which callers must tell apart from an empty list.
  const TBytes dssOnly = HandshakeMessageBytes(htCertificateRequest, {1, 2, 0, 0});
  THandshakeMessage dss(dssOnly, 0);
  EXPECT_EQ(service.ReadCertificateRequest(dss), nullptr);
  // An RSA type with the list of names missing altogether is accepted and gives an empty list, not
  // null.
  const TBytes noNames = HandshakeMessageBytes(htCertificateRequest, {1, 1});
  THandshakeMessage bare(noNames, 0);
  names = service.ReadCertificateRequest(bare);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->GetCount(), 0);
  // The list length 4 is right, but the name claims 9 bytes where 2 are left.
  const TBytes longName = HandshakeMessageBytes(htCertificateRequest, {1, 1, 0, 4, 0, 9, 0x30, 0});
  THandshakeMessage bad2(longName, 0);
  ExpectAlert(c, [&] { service.ReadCertificateRequest(bad2); }, 50, seInvalidMessage);
  // Here the lengths agree, but the name starts with 0x04, an OCTET STRING, where a distinguished
  // name has to be a SEQUENCE (0x30).
  const TBytes junkName = HandshakeMessageBytes(htCertificateRequest, {1, 1, 0, 4, 0, 2, 0x04, 0});
  THandshakeMessage bad3(junkName, 0);
  ExpectAlert(c, [&] { service.ReadCertificateRequest(bad3); }, 50, seInvalidMessage);
}

// --- MD5 + SHA-1 signatures

// A CertificateVerify over the transcript, signed by openssl with the leaf
// key of Kind on the 36 (RSA) or 20 (ECDSA: SHA-1 only) bytes hashlib gives.
TEST(HandshakeSignatures, CertificateVerifyOfOpensslOnTheHashlibDigestVerifies) {
  for (tlspeer::KeyKind kind : {tlspeer::KeyKind::Rsa, tlspeer::KeyKind::P256}) {
    SCOPED_TRACE(tlspeer::KeyKindName(kind));
    const tlspeer::CertificateSet& set = tlspeer::Certificates(kind);
    StubChannel c({spTls1}, ceServer);
    THandshakeProtocolService& service = c.Layer().Service();
    TBytes transcript(700);
    for (size_t i = 0; i < transcript.size(); ++i) transcript[i] = static_cast<uint8_t>(i * 13 + 5);
    // The bytes go straight into the transcript without being messages: the signature covers the
    // hash of whatever is there.
    service.AppendTranscript(transcript, 0, static_cast<int32_t>(transcript.size()));
    const bool rsa = kind == tlspeer::KeyKind::Rsa;
    const std::string digest =
        rsa ? PythonHash("md5", transcript) + PythonHash("sha1", transcript) : PythonHash("sha1", transcript);
    const std::string digestFile = tlspeer::ScratchPath() + "/cv-digest.bin";
    const std::string signatureFile = tlspeer::ScratchPath() + "/cv-signature.bin";
    testing::RunCommand("/usr/bin/python3 -c 'import sys; open(sys.argv[1],\"wb\").write(bytes.fromhex(sys.argv[2]))' '" +
                        digestFile + "' " + digest);
    // pkeyutl signs the digest bytes as they are. With PKCS #1 padding and no digest named, no
    // DigestInfo is put around them, which is the RSA form of TLS 1.0.
    testing::RunCommand("openssl pkeyutl -sign -inkey '" + set.LeafKey + "' -in '" + digestFile + "' -out '" +
                        signatureFile + "'" + (rsa ? " -pkeyopt rsa_padding_mode:pkcs1" : ""));
    std::string signatureHex = testing::RunCommand(
        "/usr/bin/python3 -c 'import sys; print(open(sys.argv[1],\"rb\").read().hex())' '" + signatureFile + "'");
    signatureHex = signatureHex.substr(0, signatureHex.find('\n'));
    const TBytes signature = HexToBytes(signatureHex);
    ASSERT_FALSE(signature.empty());
    {
      TMD5SHA1CryptoServiceProvider ours;
      ours.HashCore(transcript.data(), 0, static_cast<int64_t>(transcript.size()));
      const std::string hex = Lower(BytesToHex(ours.HashFinal()));
      // Checks our own hash before the signature depends on it. The first 32 hex digits are the 16
      // bytes of MD5; dropping them leaves the SHA-1 part that ECDSA signs.
      EXPECT_EQ(rsa ? hex : hex.substr(32), digest);
    }

    auto leaf = std::make_unique<TKqCertificate>();
    leaf->ImportFromFile(set.LeafCert);
    // The signature is preceded by its length in two bytes, high byte first: 256 bytes give 01 00.
    TBytes body{static_cast<uint8_t>(signature.size() >> 8), static_cast<uint8_t>(signature.size())};
    body.insert(body.end(), signature.begin(), signature.end());
    const TBytes message = HandshakeMessageBytes(htCertificateVerify, body);
    THandshakeMessage good(message, 0);
    EXPECT_NO_THROW(service.VerifyCertificateVerify(good, leaf.get()));
    TBytes changed = message;
    // After 4 header and 2 length bytes, offset 10 is the fifth byte of the signature.
    changed[10] ^= 0x04;
    THandshakeMessage bad(changed, 0);
    ExpectAlert(c, [&] { service.VerifyCertificateVerify(bad, leaf.get()); }, 51, seHashVerificationNotCorrespond);
    // One more byte in the transcript makes the untouched signature wrong. This has to come after
    // the good case, and a new message object is made for each check because reading moves its
    // position.
    service.AppendTranscript(transcript, 0, 1);
    THandshakeMessage longer(message, 0);
    ExpectAlert(c, [&] { service.VerifyCertificateVerify(longer, leaf.get()); }, 51,
                seHashVerificationNotCorrespond);
    THandshakeMessage none(message, 0);
    ExpectAlert(c, [&] { service.VerifyCertificateVerify(none, nullptr); }, 40, seServerCertificateNotReceived);
  }
}

TEST(HandshakeSignatures, Md5Sha1HashesAsHashlibInBothModes) {
  TBytes data(300);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  TBytes secret(48);
  for (size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<uint8_t>(0xA0 + i);
  TMD5SHA1CryptoServiceProvider hash;
  EXPECT_EQ(hash.HashSize(), 36);
  // 100 is not a multiple of the 64-byte block of both hashes, so a part block has to be carried
  // over into the second call.
  hash.HashCore(data.data(), 0, 100);
  hash.HashCore(data.data(), 100, 200);
  EXPECT_EQ(Lower(BytesToHex(hash.HashFinal())), PythonHash("md5", data) + PythonHash("sha1", data));
  // SSL 3.0: H(secret + pad2 + H(data + secret + pad1)) with pads of 48
  // (MD5) and 40 (SHA-1) bytes.
  hash.TlsMode = false;
  // The object is used again after HashFinal, so the new hash must start clean. The secret is set
  // before the data goes in.
  hash.SetSecret(secret);
  hash.HashCore(data.data(), 0, static_cast<int64_t>(data.size()));
  const std::string expected = testing::RunCommand(
      "/usr/bin/python3 -c 'import hashlib,sys; d=bytes.fromhex(sys.argv[1]); s=bytes.fromhex(sys.argv[2]); "
      "f=lambda h,n: h(s+b\"\\x5c\"*n+h(d+s+b\"\\x36\"*n).digest()).hexdigest(); "
      "print(f(hashlib.md5,48)+f(hashlib.sha1,40))' " + BytesToHex(data) + " " + BytesToHex(secret));
  // 36 bytes are 72 hex digits; the cut removes the newline of print.
  EXPECT_EQ(Lower(BytesToHex(hash.HashFinal())), expected.substr(0, 72));
}

// --- send routines

TEST(HandshakeSend, ChangeCipherSpecOnceWithItsWriteKeysAndFinishedIntoTranscriptAndRenegotiationInfo) {
  TTLSHelloExtensions extensions;
  auto* info = extensions.FindOrAdd<TTLSRenegotiationIndicationExtension>();
  StubChannel c({spTls12}, ceClient);
  c.Options.ClientHelloExtensions = &extensions;
  StubLayer& layer = c.Layer();
  layer.SendChangeCipherSpec();
  EXPECT_EQ(c.Drain(), (TBytes{20, 3, 3, 0, 1, 1}));
  EXPECT_EQ(layer.Service().Suites, (std::vector<TKqKeyDirection>{kdBoth}));
  // The first call has sent the record and put in the write keys; a repeat before Finished must do
  // neither.
  layer.SendChangeCipherSpec();
  EXPECT_TRUE(c.Drain().empty());
  layer.SendFinished();
  // Protected now: a header of type 22, and more than the 16 plaintext bytes.
  const TBytes wire = c.Drain();
  // The Finished is 4 header and 12 verify bytes; encryption adds to that, so a longer record
  // shows that the new keys were in use.
  ASSERT_GT(wire.size(), 5u + 16u);
  EXPECT_EQ(wire[0], 22);
  const TBytes finished = HandshakeMessageBytes(htFinished, TBytes(12, 0xF1));
  // Standing at offset 0, the Finished also shows that ChangeCipherSpec left nothing in the
  // transcript. What is hashed is the plaintext with its header.
  EXPECT_EQ(Slice(layer.Service().GetTranscript(), 0, 16), finished);
  // The verify data is kept for the renegotiation_info extension, which has to repeat it in a
  // later handshake.
  EXPECT_EQ(info->ClientVerifyData, TBytes(12, 0xF1));
  EXPECT_TRUE(layer.FinishedSent);
  // Cleared together with the Finished, so that the next handshake on this connection can send its
  // own ChangeCipherSpec.
  EXPECT_FALSE(layer.ChangeCipherSpecSent);

  // In TLS 1.3 the record looks the same on the wire but is there for compatibility, so no keys
  // may change.
  StubChannel t({spTls13}, ceClient);
  t.Layer().SendChangeCipherSpec();
  EXPECT_EQ(t.Drain(), (TBytes{20, 3, 3, 0, 1, 1}));
  EXPECT_TRUE(t.Layer().Service().Suites.empty());
}

}  // namespace
}  // namespace tavrin
