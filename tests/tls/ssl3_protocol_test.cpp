// The SSL 3.0 service against an independent model of RFC 6101 in Python
// (ssl3_oracle.py, hashlib only): master secret, key block, record MACs,
// Finished and the CertificateVerify digest; the limits and refusals of the
// derivation stream and the keyed hashes; the Finished checks; and record
// layers keyed by the service, which talk to each other and whose records
// open in the model keyed from its own key block. No SSL 3.0 peer exists
// here, so these known answers stand in for one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/hash/kq_hash.h"
#include "handshake_stub.h"
#include "source_dir.h"
#include "tls/ssl3_protocol.h"
#include "tls/tls_protocols.h"
#include "tls/tls_record_layer.h"
#include "tls_test_util.h"
#include "vio/receive_buffer.h"

namespace tavrin {
namespace {

using tlsstub::StubChannel;
using tlstest::Pattern;
using tlstest::SplitRecords;

// Arguments go onto the shell command line unquoted, only the script path is quoted. A caller must
// therefore write an empty argument as '' itself, as the record MAC test does for an empty
// fragment.
std::string OracleOutput(const std::string& Arguments) {
  return tlstest::RunOracle("/usr/bin/python3 '" + testing::SourceDir() + "/tests/tls/ssl3_oracle.py' " + Arguments);
}

// Every newline is removed before decoding, not just the last one, so this suits model commands
// that answer with one hex string. The "open" command answers with a line per record and is read
// through OracleOutput instead.
TBytes Oracle(const std::string& Arguments) {
  std::string out = OracleOutput(Arguments);
  out.erase(std::remove(out.begin(), out.end(), '\n'), out.end());
  return HexToBytes(out);
}

std::string Hex(const TBytes& Bytes) { return BytesToHex(Bytes); }

const TBytes kPreMaster = Pattern(48, 0x03);
// Client random first, then server random, 32 bytes each. The two constants below are cut from
// this one, so it has to stay defined before them.
const TBytes kRandoms = Pattern(64, 0x21);
const TBytes kClientRandom(kRandoms.begin(), kRandoms.begin() + 32);
const TBytes kServerRandom(kRandoms.begin() + 32, kRandoms.end());
const TBytes kTranscript = Pattern(700, 0x11);

// A channel whose layer holds the fixed randoms, and an SSL 3.0 service of
// that end over it with the master secret of kPreMaster and kTranscript.
struct Ssl3End {
  explicit Ssl3End(TKqSSLConnectionEnd End) : Channel({spSsl3}, End) {
    // The service is not handed the randoms; it gets them through the layer. They must be in place
    // before DeriveMasterSecret, because the master secret depends on both.
    std::copy(kRandoms.begin(), kRandoms.end(), Channel.Layer().Randoms().begin());
    Service = std::make_unique<TSsl3HandshakeProtocol>(Channel.Layer(), End);
    // The model's "master" command takes only the pre-master secret and the two randoms, so the
    // empty seed and the label have no counterpart there.
    Service->DeriveMasterSecret(kPreMaster, TBytes(), "master secret");
    Service->AppendTranscript(kTranscript, 0, static_cast<int32_t>(kTranscript.size()));
  }
  // Declared before Service, which is built over this channel's layer, so that the service is
  // destroyed first.
  StubChannel Channel;
  std::unique_ptr<TSsl3HandshakeProtocol> Service;
};

// ---------------------------------------------------------------------------
// Known answers

TEST(Ssl3KnownAnswers, MasterSecretKeyBlockMacsFinishedAndCertificateVerifyEqualTheModel) {
  // Both ends get the same pre-master secret, randoms and transcript, so they must agree on the
  // master secret and differ only in the sender mark of their Finished.
  Ssl3End client(ceClient), server(ceServer);
  const TBytes master = client.Service->GetMasterSecret();
  ASSERT_EQ(master.size(), 48u);
  EXPECT_EQ(master, Oracle("master " + Hex(kPreMaster) + " " + Hex(kClientRandom) + " " + Hex(kServerRandom)));
  EXPECT_EQ(server.Service->GetMasterSecret(), master);

  // The whole stream the key block is read from, and the same bytes read in
  // uneven pieces.
  const TBytes block = Oracle("keyblock " + Hex(master) + " " + Hex(kClientRandom) + " " + Hex(kServerRandom) + " 416");
  // SSL 3.0 makes one 16-byte MD5 block for each letter from A to Z, so the stream ends after 26 *
  // 16 = 416 bytes.
  ASSERT_EQ(block.size(), 416u);
  EXPECT_EQ(TSsl3DeriveBytes(master, kRandoms, 0).GetBytes(416), block);
  TSsl3DeriveBytes pieces(master, kRandoms, 0);
  TBytes joined;
  // The sizes add up to 416. 1 + 15 stops exactly at the end of the first block, 0 must consume
  // nothing, 17 goes one byte into the next block but one, and the last two reads span several
  // blocks, so leftover bytes must carry over correctly between calls.
  for (int32_t n : {1, 15, 0, 17, 104, 279}) {
    const TBytes more = pieces.GetBytes(n);
    joined.insert(joined.end(), more.begin(), more.end());
  }
  EXPECT_EQ(joined, block);

  // Record MACs over sequence, type, length and fragment.
  for (const char* hash : {"md5", "sha1"}) {
    SCOPED_TRACE(hash);
    const TKqHashAlgorithm algorithm = std::string(hash) == "md5" ? haMD5 : haSHA1;
    const TBytes secret = Pattern(std::string(hash) == "md5" ? 16 : 20, 0x44);
    // From an empty fragment up to 16384 bytes, the largest plaintext a record may carry.
    for (size_t length : {0u, 1u, 100u, 16384u}) {
      const TBytes fragment = Pattern(length, 0x5A);
      // The eight bytes all differ in value, so a sequence number stored in the wrong byte order
      // changes the MAC.
      const uint64_t sequence = 0x0102030405060708ull + length;
      TBytes data;
      data.reserve(11 + fragment.size());
      // 8 bytes of sequence number, 1 of type and 2 of length. The SSL 3.0 MAC does not cover the
      // protocol version, so this is two bytes shorter than the 13-byte TLS prefix.
      data.resize(11);
      StoreBE<uint64_t>(data.data(), sequence);
      data[8] = 23;
      StoreBE<uint16_t>(data.data() + 9, static_cast<uint16_t>(length));
      data.insert(data.end(), fragment.begin(), fragment.end());
      TSsl3RecordMAC mac(algorithm, secret);
      const TBytes expected = Oracle(std::string("recordmac ") + hash + " " + Hex(secret) + " " +
                                     std::to_string(sequence) + " 23 " + (length ? Hex(fragment) : "''"));
      EXPECT_EQ(mac.ComputeHash(data), expected) << length;
      // Fed in pieces, and again after a MAC: each MAC starts afresh.
      mac.HashCore(data.data(), 0, 5);
      // The first cut falls inside the sequence number. With an empty fragment the second piece is
      // still 6 bytes, the rest of the 11-byte prefix.
      mac.HashCore(data.data(), 5, static_cast<int64_t>(data.size()) - 5);
      EXPECT_EQ(mac.HashFinal(), expected) << length;
      EXPECT_EQ(mac.HashSize(), static_cast<int>(expected.size()));
    }
  }

  // Finished of each end, and the peer's own check of it.
  const TBytes clnt = Oracle("finished " + Hex(master) + " " + Hex(kTranscript) + " CLNT");
  const TBytes srvr = Oracle("finished " + Hex(master) + " " + Hex(kTranscript) + " SRVR");
  // 16 bytes of MD5 followed by 20 of SHA-1.
  ASSERT_EQ(clnt.size(), 36u);
  EXPECT_NE(clnt, srvr);
  // The argument asks for the caller's own Finished (true) or the one expected from the peer
  // (false). That is why false on the client gives the SRVR value and true on the server gives the
  // same one.
  EXPECT_EQ(client.Service->FinishedHash(true), clnt);
  EXPECT_EQ(client.Service->FinishedHash(false), srvr);
  EXPECT_EQ(server.Service->FinishedHash(true), srvr);
  THandshakeMessage out;
  out.Init(htFinished);
  server.Service->WriteFinished(out);
  // The handshake header carries the body length, so it is written after the body.
  out.WriteHeader();
  EXPECT_EQ(tlstest::Body(out), srvr);
  const TBytes wire = tlstest::WholeMessage(out);
  THandshakeMessage received(wire, 0);
  // The client checks the server's message against its own FinishedHash(false) value, the SRVR one
  // compared above.
  EXPECT_NO_THROW(client.Service->VerifyFinished(received));

  // The CertificateVerify digest: the transcript hash of the service and the
  // provider in SSL 3.0 mode.
  const TBytes verify = Oracle("certverify " + Hex(master) + " " + Hex(kTranscript));
  ASSERT_EQ(verify.size(), 36u);
  // The model's digest takes the master secret as well as the transcript, so the hash created here
  // must already be keyed with the service's master secret. It is fed the transcript afresh and
  // does not start from what the service has gathered.
  std::unique_ptr<THashAlgorithm> transcript = client.Service->CreateTranscriptHash();
  EXPECT_EQ(transcript->ComputeHash(kTranscript), verify);
  TMD5SHA1CryptoServiceProvider provider;
  // Outside TLS mode the digest also depends on the master secret, so both the mode and the secret
  // are set before anything is hashed.
  provider.TlsMode = false;
  provider.SetSecret(master);
  EXPECT_EQ(provider.ComputeHash(kTranscript), verify);
  // The same digest once more, this time over the 700 bytes that the Ssl3End constructor appended.
  EXPECT_EQ(client.Service->TranscriptHash(), verify);
}

// ---------------------------------------------------------------------------
// Limits and refusals

TEST(Ssl3Limits, StreamKeyBlockAndKeyedHashesRefuseWhatTheyCannotDo) {
  const TBytes secret = Pattern(48, 0x70);
  // caRSA_3DES_168_CBC_SHA: 20 + 20 + 24 + 24 + 8 + 8 bytes, 7 blocks.
  const TCipherDefinition& tdes = KqCipherSuite(caRSA_3DES_168_CBC_SHA).Definition;
  // 2 * (20 + 24 + 8) = 104 bytes, which is 6.5 MD5 blocks and so draws on a seventh. That is well
  // inside the 26 available.
  EXPECT_EQ(2 * (CipherFactory::GetHashSize(tdes.HashAlgorithm) + tdes.KeySize + tdes.IVSize), 104);

  // One byte past the end, asked for in a single read. The stream below reaches the same limit
  // over several reads.
  tlstest::ExpectKqError([&] { TSsl3DeriveBytes(secret, kRandoms, 0).GetBytes(417); }, seSsl3PseudoRandomError,
                         "The SSL3 pseudo random function can only output 416 bytes");
  TSsl3DeriveBytes stream(secret, kRandoms, 1);
  EXPECT_EQ(stream.GetBytes(416).size(), 416u);
  // With the stream used up, a read of nothing still succeeds, a single byte is refused as
  // exhausted, and a negative count is reported as a bad argument and not as exhaustion.
  EXPECT_EQ(stream.GetBytes(0).size(), 0u);
  tlstest::ExpectKqCode([&] { stream.GetBytes(1); }, seSsl3PseudoRandomError);
  tlstest::ExpectKqCode([&] { stream.GetBytes(-1); }, seInvalidInputArgs);
  // The randoms must be exactly 64 bytes: none at all and one byte either side are refused.
  for (size_t length : {0u, 63u, 65u})
    tlstest::ExpectKqCode([&] { TSsl3DeriveBytes(secret, TBytes(length, 1), 0); }, seInvalidInputArgs);
  // The two orders seed the other way round.
  EXPECT_NE(TSsl3DeriveBytes(secret, kRandoms, 0).GetBytes(48), TSsl3DeriveBytes(secret, kRandoms, 1).GetBytes(48));

  // The second lambda below captures this by reference, so it must outlive the refusals table.
  THash_SHA2_256 running;
  struct Refusal {
    // The routine name expected inside the exception text, also used to label failures.
    const char* Routine;
    std::function<void(TKqHashAlgorithm, const TBytes&)> Make;
  };
  const Refusal refusals[] = {
      {"TSsl3RecordMAC.Create", [](TKqHashAlgorithm h, const TBytes& s) { TSsl3RecordMAC(h, s); }},
      {"TSsl3HandshakeMac.Create", [&](TKqHashAlgorithm h, const TBytes& s) { TSsl3HandshakeMac(h, running, s); }},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.Routine);
    // Hashes other than MD5 and SHA-1, the two that the SSL 3.0 constructions are defined for.
    for (TKqHashAlgorithm hash : {haSHA2_256, haSHA2_384, haNone}) {
      // Written out by hand because the exact type matters: an unsupported hash is an internal
      // error and raises a plain Exception. EKqError is caught first, so that it cannot pass for
      // one in the handler after it.
      try {
        r.Make(hash, secret);
        ADD_FAILURE() << "no error for hash " << static_cast<int>(hash);
      } catch (const EKqError&) {
        ADD_FAILURE() << "an EKqError where a plain exception belongs";
      } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), std::string("Internal error in ") + r.Routine + ".\r\nInvalid HashAlg: " +
                                   std::to_string(static_cast<int>(hash)));
      }
    }
    // An empty secret is the caller's bad input and, unlike a bad hash, does raise an EKqError
    // with a code.
    tlstest::ExpectKqCode([&] { r.Make(haSHA1, TBytes()); }, seInvalidInputArgs);
    // The 48-byte secret is longer than an MD5 digest, so the secret's length is not tied to the
    // hash size.
    EXPECT_NO_THROW(r.Make(haMD5, secret));
  }

  // The service makes no keys for an AEAD suite, nor a record MAC over SHA-256.
  Ssl3End end(ceClient);
  tlstest::ExpectKqCode(
      [&] { end.Service->CreateCipherSuite(KqCipherSuite(caRSA_AES_128_GCM_SHA256).Definition, kdBoth); },
      seInvalidCipherAlgorithm);
  EXPECT_THROW(end.Service->CreateCipherSuite(KqCipherSuite(caRSA_AES_128_CBC_SHA256).Definition, kdBoth), Exception);
}

TEST(Ssl3Finished, WrongLengthsAreDecodeErrorsAndTheWrongSenderADecryptError) {
  Ssl3End client(ceClient), server(ceServer);
  // One byte short, one byte long, empty, and 12, the length of a TLS Finished.
  for (size_t length : {35u, 37u, 0u, 12u}) {
    SCOPED_TRACE(length);
    // Starts from the correct server value and then cuts it or pads it with a zero, so the length
    // is the only thing wrong.
    TBytes body = server.Service->FinishedHash(true);
    body.resize(length, 0);
    const TBytes wire = tlsstub::HandshakeMessageBytes(htFinished, body);
    THandshakeMessage m(wire, 0);
    // A fatal alert (2) with decode_error (50). The second callback drains the channel, so the
    // alert of one pass is not left over for the next.
    tlstest::ExpectAlertRecord([&] { client.Service->VerifyFinished(m); }, [&] { return client.Channel.Drain(); }, 2,
                               50, seInvalidMessage);
  }
  // Made by a client (CLNT) and sent to a client; any flipped byte likewise.
  std::vector<TBytes> wrong{client.Service->FinishedHash(true)};
  // The first and last bytes of the MD5 half (0 and 15) and of the SHA-1 half (16 and 35), so a
  // check that skipped either half or stopped early would be noticed.
  for (size_t i : {0u, 15u, 16u, 35u}) {
    wrong.push_back(server.Service->FinishedHash(true));
    wrong.back()[i] ^= 0x01;
  }
  for (const TBytes& body : wrong) {
    const TBytes wire = tlsstub::HandshakeMessageBytes(htFinished, body);
    THandshakeMessage m(wire, 0);
    // Here the length is right and the content is not, hence decrypt_error (51) instead of
    // decode_error.
    tlstest::ExpectAlertRecord([&] { client.Service->VerifyFinished(m); }, [&] { return client.Channel.Drain(); }, 2,
                               51, seHashVerificationNotCorrespond);
  }
}

// ---------------------------------------------------------------------------
// The factory

TEST(Ssl3Factory, TheServiceExistsOnlyForOptionsThatNameSsl3) {
  {
    StubChannel channel({spSsl3, spTls1}, ceServer);
    // The last argument is the service to take over from; null means a fresh start.
    std::unique_ptr<THandshakeProtocolService> svc = CreateTlsHandshakeProtocol(channel.Layer(), spSsl3, nullptr);
    ASSERT_NE(svc, nullptr);
    EXPECT_NE(dynamic_cast<TSsl3HandshakeProtocol*>(svc.get()), nullptr);
    EXPECT_EQ(svc->GetProtocol(), spSsl3);
    EXPECT_EQ(svc->GetEntity(), ceServer);
    EXPECT_EQ(svc->CreateTranscriptHash()->HashSize(), 36);
    // Taking over a TLS 1.0 service's transcript and master secret.
    std::unique_ptr<THandshakeProtocolService> tls = CreateTlsHandshakeProtocol(channel.Layer(), spTls1, nullptr);
    tls->SetMasterSecret(TBytes(48, 9));
    tls->AppendTranscript(kTranscript, 0, 10);
    // The old service is only lent through a raw pointer; tls still owns it and keeps it alive
    // during the call.
    std::unique_ptr<THandshakeProtocolService> next = CreateTlsHandshakeProtocol(channel.Layer(), spSsl3, tls.get());
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetMasterSecret(), TBytes(48, 9));
    // Just the 10 bytes appended to the TLS 1.0 service, so the transcript is carried on and not
    // restarted.
    EXPECT_EQ(next->GetTranscriptLength(), 10);
  }
  for (const TKqSSLProtocols& protocols : {TKqSSLProtocols{spTls1, spTls11, spTls12}, TKqSSLProtocols{spTls12}}) {
    StubChannel channel(protocols, ceClient);
    // The factory answers with null instead of throwing. The switch in the next test turns the
    // same situation into an error.
    EXPECT_EQ(CreateTlsHandshakeProtocol(channel.Layer(), spSsl3, nullptr), nullptr);
  }
  // A default set of options does not name it.
  EXPECT_FALSE(TKqSecurityOptions().Protocols.Contains(spSsl3));
}

using tlsstub::FactoryLayer;

TEST(Ssl3Factory, AHandshakeLayerReachesSsl3OnlyWhenItsOptionsNameIt) {
  StubChannel libraries({spTls12}, ceClient);
  {
    TKqSecurityOptions options;
    options.Protocols = {spTls1, spTls11, spTls12};
    TRecordLayer records(options, &CreateHandshakeLayer<FactoryLayer>);
    // In both blocks of this test the layer starts on the lowest protocol its options name.
    EXPECT_EQ(records.HandshakeLayer().GetProtocol(), spTls1);
    // The refused switch must leave the layer as it was, which the next check confirms.
    tlstest::ExpectKqCode([&] { records.HandshakeLayer().SwitchProtocol(spSsl3); }, seNotAgreeOnProtocol);
    EXPECT_EQ(records.HandshakeLayer().GetProtocol(), spTls1);
  }
  {
    TKqSecurityOptions options;
    options.Protocols = {spSsl3, spTls12};
    TRecordLayer records(options, &CreateHandshakeLayer<FactoryLayer>);
    EXPECT_EQ(records.HandshakeLayer().GetProtocol(), spSsl3);
    EXPECT_NE(dynamic_cast<TSsl3HandshakeProtocol*>(records.HandshakeLayer().ProtocolService()), nullptr);
    // Naming SSL 3.0 does not tie the layer to it: it can still move up to another protocol in its
    // options.
    records.HandshakeLayer().SwitchProtocol(spTls12);
    EXPECT_EQ(records.HandshakeLayer().GetProtocol(), spTls12);
  }
}

// ---------------------------------------------------------------------------
// Record layers keyed by the service

struct SuiteCase {
  // Becomes the suffix of the parameterized test's name, so it must be unique and contain only
  // letters, digits or underscores.
  const char* Name;
  TKqSSLCipherAlgorithm Suite;
  const char* Cipher;  // as the model names it
  // The record MAC's hash as the model names it; it must agree with Suite, since nothing derives
  // one from the other.
  const char* Hash;
};

// GoogleTest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the struct, so it has to stay in the namespace of SuiteCase.
void PrintTo(const SuiteCase& c, std::ostream* os) { *os << c.Name; }

// The padding test at the end of the file picks entries 0 and 1 by index because they are the CBC
// suites. Keep those two in front when adding or reordering; RC4 is a stream cipher and has no
// padding to change.
const SuiteCase kSuites[] = {
    {"TripleDesCbcSha", caRSA_3DES_168_CBC_SHA, "3des", "sha1"},
    {"Aes128CbcSha", caRSA_AES_128_CBC_SHA, "aes", "sha1"},
    {"Rc4Md5", caRSA_RC4_128_MD5, "rc4", "md5"},
};

// One end: a record layer keyed by its SSL 3.0 service.
struct KeyedEnd {
  KeyedEnd(TKqSSLConnectionEnd End, const TCipherDefinition& Suite, TKqKeyDirection Direction) : Keys(End) {
    // The suite is only a carrier: its ciphers and MACs are moved into the record layer below, and
    // it is dropped when the constructor ends.
    std::unique_ptr<TCipherSuite> suite = Keys.Service->CreateCipherSuite(Suite, Direction);
    TRecordLayer& records = Keys.Channel.Records();
    // A direction of kdBoth passes both tests, so such an end gets write and read keys; a one-way
    // end gets just its own half.
    if (Direction != kdRead) records.SetWriteCipher(std::move(suite->WriteCipher), suite->WriteIV, std::move(suite->WriteMAC));
    if (Direction != kdWrite) records.SetReadCipher(std::move(suite->ReadCipher), suite->ReadIV, std::move(suite->ReadMAC));
    // No handshake messages are exchanged here, so the layer is told that the handshake is over
    // once the keys are in place.
    Keys.Channel.Layer().SetHandshaking(false);
  }
  // Every record of Wire through the receive loop; the application data
  // they carried.
  TBytes Receive(const TBytes& Wire) {
    TBytes out;
    // Records are fed one at a time and Received is emptied after each, since it is created with
    // 16384 bytes, the size of one full record's plaintext.
    for (const TBytes& record : SplitRecords(Wire)) {
      // Room has to be made before the copy, which writes straight into the buffer at WritePos and
      // then moves WritePos on by hand.
      Incoming.EnsureFree(static_cast<int32_t>(record.size()));
      std::memcpy(Incoming.Data.data() + Incoming.WritePos, record.data(), record.size());
      Incoming.WritePos += static_cast<int32_t>(record.size());
      int32_t needed = 0;
      Keys.Channel.Records().ProcessRecords(Incoming, Received, needed);
      TBytes chunk(static_cast<size_t>(Received.GetDataLength()));
      // An empty record is legal and yields no data, so there is nothing to read.
      if (!chunk.empty()) Received.Read(chunk.data(), 0, static_cast<int32_t>(chunk.size()));
      out.insert(out.end(), chunk.begin(), chunk.end());
    }
    return out;
  }
  Ssl3End Keys;
  // Kept between calls along with Received, so one end can take in several batches of records as a
  // single stream.
  TRecordMessage Incoming;
  TReceiveBuffer Received{16384};
};

class Ssl3RecordTest : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(Ssl3RecordTest, TwoEndsPass100KilobytesBothWaysAndTheModelOpensTheClientsRecords) {
  const SuiteCase& c = GetParam();
  const TCipherDefinition& suite = KqCipherSuite(c.Suite).Definition;
  // The first records of a client, a handshake one and an empty one among
  // them, open in the model keyed from its own key block.
  KeyedEnd probe(ceClient, suite, kdWrite);
  EXPECT_EQ(probe.Keys.Channel.Records().HandshakeLayer().GetProtocol(), spSsl3);
  // 20000 bytes do not fit in one record and are split into 16384 + 3616. With the handshake
  // record and the empty one that makes the 4 records expected below.
  const TBytes first = Pattern(20000, 0x31), shortOne = Pattern(100, 0x32);
  probe.Keys.Channel.Records().WriteRecords(first, ctApplicationData);
  probe.Keys.Channel.Records().WriteRecords(shortOne, ctHandshake);
  probe.Keys.Channel.Records().WriteRecords(nullptr, 0, ctApplicationData);
  const TBytes opening = probe.Keys.Channel.Drain();
  const std::vector<TBytes> records = SplitRecords(opening);
  ASSERT_EQ(records.size(), 4u);
  const TBytes a(first.begin(), first.begin() + 16384), b(first.begin() + 16384, first.end());
  std::string arguments = std::string("open ") + c.Cipher + " " + c.Hash + " " + std::to_string(suite.KeySize) + " " +
                          Hex(probe.Keys.Service->GetMasterSecret()) + " " + Hex(kClientRandom) + " " +
                          Hex(kServerRandom);
  // The order matters: SSL 3.0 numbers records for the MAC and carries the CBC chain or RC4 state
  // from one record to the next, so the model can open them only in the order they were written.
  for (const TBytes& r : records) arguments += " " + Hex(r);
  const std::string opened = OracleOutput(arguments);
  // One line per record: the content type (23 application data, 22 handshake) and the plaintext in
  // hex, with "-" for the empty record.
  EXPECT_EQ(opened, "23 " + Hex(a) + "\n23 " + Hex(b) + "\n22 " + Hex(shortOne) + "\n23 -\n");

  // 100 KB each way, in writes of uneven sizes.
  KeyedEnd client(ceClient, suite, kdBoth), server(ceServer, suite, kdBoth);
  // The second pass reuses the same two ends the other way round, so each end's read and write
  // keys are both exercised.
  for (int direction = 0; direction < 2; ++direction) {
    KeyedEnd& from = direction == 0 ? client : server;
    KeyedEnd& to = direction == 0 ? server : client;
    TBytes sent, got;
    // The sizes add up to 102400. 16384 fills one record exactly, 16385 spills a single byte into
    // a second, and 40000 needs three.
    for (size_t n : {1u, 16384u, 16385u, 7u, 40000u, 29623u}) {
      const TBytes data = Pattern(n, static_cast<uint8_t>(n));
      sent.insert(sent.end(), data.begin(), data.end());
      from.Keys.Channel.Records().WriteRecords(data, ctApplicationData);
      // Every write is delivered before the next one, so cipher state and sequence numbers must
      // carry over between batches.
      const TBytes more = to.Receive(from.Keys.Channel.Drain());
      got.insert(got.end(), more.begin(), more.end());
    }
    EXPECT_EQ(sent.size(), 100u * 1024u);
    EXPECT_EQ(got, sent) << direction;
  }
}

INSTANTIATE_TEST_SUITE_P(Suites, Ssl3RecordTest, ::testing::ValuesIn(kSuites),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(Ssl3Records, AChangedPaddingLengthByteIsABadRecordMac) {
  for (const SuiteCase& c : {kSuites[0], kSuites[1]}) {
    SCOPED_TRACE(c.Name);
    const TCipherDefinition& suite = KqCipherSuite(c.Suite).Definition;
    // The client's write key and IV, read from the key block as the model
    // reads it.
    const size_t mac = 20, key = static_cast<size_t>(suite.KeySize), iv = static_cast<size_t>(suite.IVSize);
    // 1 and -1 give a wrong length that is still below the block size; 255 is a marker for a
    // length longer than the whole record.
    for (int change : {1, -1, 255}) {
      // A new pair for each change makes the altered record the first one under its keys, so its
      // IV is the one from the key block.
      KeyedEnd client(ceClient, suite, kdWrite), server(ceServer, suite, kdRead);
      const TBytes block = TSsl3DeriveBytes(client.Keys.Service->GetMasterSecret(), kRandoms, 0).GetBytes(
          static_cast<int32_t>(2 * (mac + key + iv)));
      // The block holds both MAC secrets, then both keys, then both IVs, with the client's first
      // in each pair. For 3DES the client's key starts at 2 * 20 = 40 and its IV at 2 * (20 + 24)
      // = 88.
      const TBytes clientKey(block.begin() + 2 * mac, block.begin() + 2 * mac + key);
      const TBytes clientIV(block.begin() + 2 * (mac + key), block.begin() + 2 * (mac + key) + iv);
      client.Keys.Channel.Records().WriteRecords(Pattern(100, 1), ctApplicationData);
      TBytes record = client.Keys.Channel.Drain();
      // Skips the 5-byte record header, which is not encrypted.
      TBytes text(record.begin() + 5, record.end());
      TSymmetricAlgorithmPtr cipher = suite.CipherClass->Create();
      cipher->SetMode(cmCBC);
      cipher->SetKey(clientKey);
      cipher->SetIV(clientIV);
      cipher->Decrypt(text.data(), static_cast<int32_t>(text.size()));
      const uint8_t padding = text.back();
      // SSL 3.0 padding is shorter than one block, and for these suites the IV is as long as a
      // block. 100 bytes of data, 20 of MAC and the length byte make 121, so 7 bytes of padding
      // fill 128 in both suites.
      ASSERT_LT(padding, iv);
      // With a padding of 7, the AES suite gets 8 or 6 and the 3DES suite 0 or 6. Adding iv before
      // the remainder keeps the result in range even for a padding of 0 and a change of -1.
      text.back() = static_cast<uint8_t>(change == 255 ? 255 : (padding + change + iv) % iv);
      // Decrypting has moved the CBC chain on, so the IV is set again; otherwise the first block
      // would be encrypted under the wrong one.
      cipher->SetIV(clientIV);
      cipher->Encrypt(text.data(), static_cast<int32_t>(text.size()));
      // The text keeps its length, so the record header still fits.
      std::copy(text.begin(), text.end(), record.begin() + 5);
      // The padding length decides where the MAC is looked for, so a wrong one makes the check
      // fail. The receiver must answer with a fatal bad_record_mac (20) whether the length is
      // plausible or far too large.
      tlstest::ExpectAlertRecord([&] { server.Receive(record); }, [&] { return server.Keys.Channel.Drain(); }, 2, 20,
                                 seCorruptMessage);
      // None of the record's plaintext may reach the application.
      EXPECT_EQ(server.Received.GetDataLength(), 0);
    }
  }
}

}  // namespace
}  // namespace tavrin
