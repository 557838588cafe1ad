// The handshake machinery shared by the client and server layers, driven by
// the stand-ins of handshake_stub.h: reassembly and the record-boundary
// rules, ChangeCipherSpec, alerts both ways, KeyUpdate, rekeying, the
// protocol switch, the transcript and the master secret's seed; and, on
// sessions of openssl s_server recorded by the relay, the Certificate codec
// and the MD5 + SHA-1 signatures of TLS 1.0, with Python's hashlib as the
// oracle of the transcript hash.
#include <gtest/gtest.h>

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
#include "tls_peer.h"

namespace tavrin {
namespace {

using tlsstub::HandshakeMessageBytes;
using tlsstub::StubChannel;
using tlsstub::StubLayer;

TBytes Cat(std::initializer_list<TBytes> Parts) {
  TBytes out;
  for (const TBytes& p : Parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TBytes Slice(const TBytes& Data, size_t From, size_t To) {
  return TBytes(Data.begin() + static_cast<std::ptrdiff_t>(From), Data.begin() + static_cast<std::ptrdiff_t>(To));
}

std::string Lower(std::string Text) {
  for (char& ch : Text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return Text;
}

// The digest hashlib gives, lower-case hex.
std::string PythonHash(const std::string& Name, const TBytes& Data) {
  const std::string out = testing::RunCommand("/usr/bin/python3 -c 'import hashlib,sys; print(hashlib." + Name +
                                              "(bytes.fromhex(sys.argv[1])).hexdigest())' " + BytesToHex(Data));
  return out.substr(0, out.find_first_of("\r\n"));
}

// Call must raise EKqAlertError with Code after one alert record of
// Description with Level went out.
void ExpectAlert(StubChannel& C, const std::function<void()>& Call, uint8_t Description, TKqErrorCode Code,
                 uint8_t Level = 2) {
  try {
    Call();
    ADD_FAILURE() << "no alert raised, expected " << KqErrorCodeName(Code);
  } catch (const EKqAlertError& e) {
    EXPECT_EQ(e.ErrorCode, Code) << e.Message();
  }
  const TBytes wire = C.Drain();
  ASSERT_EQ(wire.size(), 7u);
  EXPECT_EQ(wire[0], 21);
  EXPECT_EQ(wire[5], Level);
  EXPECT_EQ(wire[6], Description);
}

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
    EXPECT_EQ(c.Feed(ctHandshake, Slice(certificate, 0, 2)), ssOK);
    EXPECT_EQ(c.Feed(ctHandshake, Slice(certificate, 2, 1500)), ssOK);
    EXPECT_TRUE(c.Layer().Seen.empty());
    EXPECT_EQ(c.Feed(ctHandshake, Cat({Slice(certificate, 1500, certificate.size()), done})), ssOK);
    ASSERT_EQ(c.Layer().Seen.size(), 2u);
    EXPECT_EQ(c.Layer().Seen[0].Bytes, certificate);
    EXPECT_EQ(c.Layer().Seen[1].Type, htServerHelloDone);
    EXPECT_EQ(c.Layer().GetFragmentCount(), 0);
    EXPECT_EQ(c.Layer().After, (std::vector<TKqHandshakeType>{htCertificate, htServerHelloDone}));
    EXPECT_EQ(c.Layer().GetLastMessageType(), htServerHelloDone);
  }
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
  TBytes oversize = HandshakeMessageBytes(htCertificate, TBytes(100, 0));
  oversize[1] = 0x04;  // 262244 bytes announced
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
    StubChannel c({k.Protocol}, ceClient);
    for (size_t i = 0; i + 1 < k.Records.size(); ++i) EXPECT_EQ(c.Feed(ctHandshake, k.Records[i]), ssOK);
    ExpectAlert(c, [&] { c.Feed(ctHandshake, k.Records.back()); }, k.Description, k.Code);
  }
  {
    SCOPED_TRACE("TLS 1.2 allows data after Finished");
    StubChannel c({spTls12}, ceClient);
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
  c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {0}));
  c.Feed(ctHandshake, done);
  EXPECT_EQ(c.Layer().Seen.size(), 4u);
  THandshakeProtocolService& service = c.Layer().Service();
  const TBytes expected = Cat({certificate, done});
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
  EXPECT_EQ(c.Feed(ctAlert, {1, 0}), ssShuttedDown);
  EXPECT_EQ(c.Drain().size(), 7u);
  EXPECT_EQ(c.Layer().GetLastMessageType(), htShuttedDown);
  c.Layer().SendCloseNotify();
  EXPECT_TRUE(c.Drain().empty());
  EXPECT_EQ(c.Feed(ctAlert, {1, 0}), ssShuttedDown);
  EXPECT_TRUE(c.Drain().empty());

  StubChannel d({spTls12}, ceClient);
  d.Layer().SendCloseNotify();
  const TBytes sent = d.Drain();
  ASSERT_EQ(sent.size(), 7u);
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
    ExpectAlert(c, [&] { c.Layer().SendAlertAndRaise(k.Description, seInvalidMessage); }, k.Code,
                seInvalidMessage, k.Level);
  }
}

// --- KeyUpdate and rekeying

TEST(HandshakeKeyUpdate, ReceivedKeyUpdatesAreCheckedAndMoveTheReadKeys) {
  {
    SCOPED_TRACE("two bytes");
    StubChannel c({spTls13}, ceClient);
    c.Layer().HandleKeyUpdate = true;
    ExpectAlert(c, [&] { c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {0, 0})); }, 50, seInvalidMessage);
  }
  {
    SCOPED_TRACE("value 2");
    StubChannel c({spTls13}, ceClient);
    c.Layer().HandleKeyUpdate = true;
    ExpectAlert(c, [&] { c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {2})); }, 47, seInvalidMessage);
  }
  {
    SCOPED_TRACE("update_requested on a client");
    StubChannel c({spTls13}, ceClient);
    c.Layer().HandleKeyUpdate = true;
    c.Layer().SetRekeyPending(true);
    c.Feed(ctHandshake, HandshakeMessageBytes(htKeyUpdate, {1}));
    EXPECT_TRUE(c.Layer().KeyUpdateRequested);
    EXPECT_FALSE(c.Layer().GetRekeyPending());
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
    EXPECT_EQ(Slice(wire, 5, wire.size()), HandshakeMessageBytes(htKeyUpdate, {1}));
    EXPECT_EQ(c.Layer().Service().ServerUpdates, 1);
    EXPECT_EQ(c.Layer().Service().Suites, (std::vector<TKqKeyDirection>{kdWrite}));
    c.Layer().RequestRekey();  // pending: nothing more
    EXPECT_EQ(c.Layer().Service().ServerUpdates, 1);
  }
  TTLSHelloExtensions extensions;
  auto* info = extensions.FindOrAdd<TTLSRenegotiationIndicationExtension>();
  for (bool secure : {false, true}) {
    SCOPED_TRACE(secure ? "TLS 1.2, secure renegotiation confirmed" : "TLS 1.2 without RFC 5746");
    info->SecureRenegotiation = secure;
    StubChannel c({spTls12}, ceClient);
    c.Options.ClientHelloExtensions = &extensions;
    c.Layer().SetHandshaking(false);
    c.Layer().RequestRekey();
    c.Layer().RequestRekey();
    EXPECT_EQ(c.Layer().Renegotiations, secure ? 1 : 0);
    EXPECT_EQ(c.Layer().GetRekeyPending(), secure);
  }
}

// --- protocol switch and master secret

TEST(HandshakeProtocol, SwitchCarriesTheTranscriptAndStopsOnceParametersAreFixed) {
  StubChannel c({spTls12, spTls13}, ceClient);
  EXPECT_EQ(c.Layer().GetProtocol(), spTls12);
  const TBytes hello = HandshakeMessageBytes(htServerHello, TBytes(40, 3));
  c.Layer().SwitchOnServerHello = true;
  c.Feed(ctHandshake, hello);
  EXPECT_EQ(c.Layer().GetProtocol(), spTls13);
  EXPECT_EQ(c.Layer().SessionInfo().Protocol, spTls13);
  EXPECT_EQ(Slice(c.Layer().Service().GetTranscript(), 0, hello.size()), hello);
  c.Layer().SwitchProtocol(spTls13);  // the same one: nothing
  ExpectAlert(c, [&] { c.Layer().SwitchProtocol(spTls1); }, 70, seNotAgreeOnProtocol);
  c.Layer().ParametersFixed = true;
  ExpectAlert(c, [&] { c.Layer().SwitchProtocol(spTls12); }, 70, seNotAgreeOnProtocol);
  EXPECT_EQ(c.Layer().GetProtocol(), spTls13);
}

TEST(HandshakeProtocol, MasterSecretSeedIsTheTranscriptHashWithExtendedMasterSecretElseTheRandoms) {
  for (bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "extended" : "classic");
    StubChannel c({spTls12}, ceClient);
    StubLayer& layer = c.Layer();
    for (size_t i = 0; i < 64; ++i) layer.Randoms()[i] = static_cast<uint8_t>(i);
    layer.ExtendedMasterSecret = extended;
    layer.SessionInfo().SessionId = TBytes(32, 9);
    c.Feed(ctHandshake, HandshakeMessageBytes(htServerHelloDone, {}));
    const TBytes hashAtCall = layer.Service().TranscriptHash();
    layer.Service().ComputeMasterSecret(TBytes(48, 0x77));
    // Later messages leave the seed as it was.
    c.Feed(ctHandshake, HandshakeMessageBytes(htFinished, TBytes(12, 0)));
    EXPECT_EQ(layer.Service().SeenPreMaster, TBytes(48, 0x77));
    EXPECT_EQ(layer.Service().SeenSeed, extended ? hashAtCall : layer.Randoms());
    EXPECT_EQ(layer.Service().SeenLabel, extended ? "extended master secret" : "master secret");
    EXPECT_EQ(layer.SessionInfo().GetMasterSecret(), TBytes(48, 0x4D));
    EXPECT_NE(layer.Service().TranscriptHash(), hashAtCall);
  }
}

}  // namespace
}  // namespace tavrin
