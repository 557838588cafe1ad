// The record layer: plaintext framing and limits, the AEAD record kinds
// against python3-cryptography (records we write open there, and records of
// real openssl sessions, keyed from openssl's key log, open here exactly as
// they open there), the failures a hostile record can cause, and a loop of
// mutated records under the sanitizers. The handshake layer is a stand-in
// that logs what it is given and installs keys when the test says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/byte_conv.h"
#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "crypto/cipher/chacha20_poly1305.h"
#include "crypto/cipher/des.h"
#include "crypto/cipher/rc4.h"
#include "crypto/cipher/rijndael.h"
#include "crypto/crypto_library.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/sys_random.h"
#include "scratch_dir.h"
#include "source_dir.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_record_layer.h"
#include "tls_peer.h"
#include "tls_test_util.h"
#include "vio/receive_buffer.h"

namespace tavrin {
namespace {

using tlstest::Bytes;
using tlstest::SplitRecords;

// A TLS 1.2 handshake record whose fragment is Length bytes of 1.
TBytes FilledHandshakeRecord(uint16_t Length) {
  // Every byte starts as 1 and the header is then written over the first five. Length is not
  // checked, so tests can ask for a fragment above the limit: 16385 gives the length bytes 40 01.
  TBytes record(5 + size_t{Length}, 1);
  record[0] = 22;
  record[1] = 3;
  record[2] = 3;
  StoreBE<uint16_t>(record.data() + 3, Length);
  return record;
}

// ---------------------------------------------------------------------------
// The stand-in handshake layer and a channel around one record layer.

struct SeenRecord {
  // Holds its own copy of the payload, so it stays valid while the incoming buffer is compacted
  // and filled again.
  TKqContentType Type;
  TBytes Payload;
};

// Logs each record it is given without interpreting it and answers with a fixed or preset status.
// Tests reach it through Channel::Double, read Seen afterwards, and use OnRecord to act in the
// middle of a receive loop.
class TestHandshake : public THandshakeLayer {
 public:
  TestHandshake(TRecordLayer& Layer, TKqSecurityOptions& Options) : THandshakeLayer(Layer, Options) {}

  TKqSSLProtocol GetProtocol() const override { return Protocol; }
  void StartHandshake() override { ++Starts; }
  void Renegotiate() override {}
  void ProcessHandshakeMessage(THandshakeMessage&) override {}
  void AfterHandshakeMessage(TKqHandshakeType) override {}
  void RequestRekey() override { ++Rekeys; }
  void SendCloseNotify() override {
    // Level 1 (warning) and description 0 (close_notify). It goes out through WriteRecords, so it
    // is protected when a write key is installed and plain after a reset.
    const uint8_t alert[2] = {1, 0};
    RecordLayer().WriteRecords(alert, 2, ctAlert);
  }
  TKqSSLStatus ProcessHandshake(TRecordMessage& R) override { return Log(R, ssOK); }
  TKqSSLStatus ProcessChangeCipherSpec(TRecordMessage& R) override { return Log(R, ssMessageIncomplete); }
  TKqSSLStatus ProcessAlert(TRecordMessage& R) override { return Log(R, AlertStatus); }

  TKqSSLProtocol Protocol = spTls12;
  // Set to ssShuttedDown by a test that wants the receive loop to end at an alert.
  TKqSSLStatus AlertStatus = ssOK;
  std::vector<SeenRecord> Seen;
  // Runs inside the record layer's processing of the record, before the status goes back. Keys
  // installed from here are therefore in place when the next record is opened, even if both
  // arrived in the same Feed.
  std::function<void(const SeenRecord&)> OnRecord;
  int Starts = 0;
  int Rekeys = 0;

 private:
  TKqSSLStatus Log(TRecordMessage& R, TKqSSLStatus Status) {
    const TBytes& p = R.Payload();
    // Cut to the PayloadLength bytes from ReadPos, so that neighbouring bytes of the buffer are
    // not logged as part of this record.
    Seen.push_back({R.ContentType, TBytes(p.begin() + R.ReadPos, p.begin() + R.ReadPos + R.PayloadLength)});
    // The callback gets a reference into Seen. It must not cause another record to be logged while
    // it still uses that reference, since push_back may move the elements.
    if (OnRecord) OnRecord(Seen.back());
    return Status;
  }
};

class Channel {
 public:
  explicit Channel(TKqSSLProtocol Protocol) {
    // Runs once for each channel, so the call has to tolerate being repeated.
    CryptoLibraryStart();
    Layer = std::make_unique<TRecordLayer>(Options, &CreateHandshakeLayer<TestHandshake>);
    // The record layer creates the handshake layer through the factory, which has no way to pass a
    // version. It is therefore set afterwards, before any record is written or read.
    Double().Protocol = Protocol;
  }

  // The cast holds because the constructor passes the factory for TestHandshake and nothing here
  // replaces the layer.
  TestHandshake& Double() { return static_cast<TestHandshake&>(Layer->HandshakeLayer()); }

  // Everything written into the pipe since the last call.
  TBytes Drain() {
    TKqReadResult result;
    // Nothing written gives an empty result, not a wait, so tests can call this to prove silence.
    if (!Layer->PipeReader().TryRead(result) || !result.Buffer) return TBytes();
    TBytes out = result.Buffer->ToArray();
    // Marks everything as consumed. Without it the next call would return the same bytes again.
    Layer->PipeReader().AdvanceTo(result.Buffer->GetEnd());
    return out;
  }

  TKqSSLStatus Feed(const TBytes& Data, int32_t& Needed) {
    // Room is made first and the write address is taken afterwards, because growing the buffer may
    // move its storage.
    Incoming.EnsureFree(static_cast<int32_t>(Data.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!Data.empty()) std::memcpy(Incoming.Data.data() + Incoming.WritePos, Data.data(), Data.size());
    Incoming.WritePos += static_cast<int32_t>(Data.size());
    // Incoming lives as long as the channel, so bytes of an unfinished record wait there for the
    // next call. That is what lets tests deliver one record in pieces.
    return Layer->ProcessRecords(Incoming, Received, Needed);
  }
  TKqSSLStatus Feed(const TBytes& Data) {
    int32_t needed = 0;
    return Feed(Data, needed);
  }

  TBytes TakeReceived() {
    TBytes out(static_cast<size_t>(Received.GetDataLength()));
    // Reads exactly what is buffered and so empties it: a second call without new data returns
    // nothing.
    if (!out.empty()) Received.Read(out.data(), 0, static_cast<int32_t>(out.size()));
    return out;
  }

  // Declared before Layer on purpose of lifetime: members are destroyed in reverse order, so the
  // options outlive the layer built with them.
  TKqSecurityOptions Options;
  std::unique_ptr<TRecordLayer> Layer;
  TRecordMessage Incoming;
  TReceiveBuffer Received{16384};
};

TBytes RandomBytes(size_t Count) {
  TBytes out(Count);
  // For a count of 0 the data pointer may be null, so the random source is not asked.
  if (Count > 0) SystemRandomBytes(out.data(), out.size());
  return out;
}

TSymmetricAlgorithmPtr AeadCipher(bool Aes, const TBytes& Key) {
  // Each call makes a separate cipher object, so a writer and a reader with the same key share no
  // state. ChaCha20-Poly1305 is given cmGCM too. No nonce is set here, as the record layer
  // receives the IV separately.
  TSymmetricAlgorithmPtr c = Aes ? TCipher_Rijndael::StaticClassType().Create()
                                 : TCipher_Chacha20Poly1305::StaticClassType().Create();
  c->SetMode(cmGCM);
  c->SetKey(Key);
  return c;
}

// Call must raise EKqAlertError with Code after writing exactly one alert
// record of Description (plaintext, as no write key is installed).
template <class F>
void ExpectAlert(Channel& C, F&& Call, TKqAlertDescription Description, TKqErrorCode Code) {
  // The expected level comes from the description, 1 for a warning and 2 for a fatal alert, so a
  // test names just the description and the code.
  tlstest::ExpectAlertRecord(Call, [&] { return C.Drain(); }, AlertLevelOf(Description) == alWarning ? 1 : 2,
                             AlertDescriptionToByte(Description), Code);
}

std::string OracleScript() { return testing::SourceDir() + "/tests/tls/record_oracle.py"; }

struct OracleRecord {
  TKqSSLProtocol Protocol;
  bool Aes;
  TBytes Key, IV;
  // The count of protected records before this one under the same key. It is not sent in the
  // record, yet the additional data of TLS 1.2 and the nonces of TLS 1.3 depend on it, so the
  // oracle has to be told.
  int64_t Sequence;
  TBytes Record;
};

// (content type, plaintext) of each record as python3-cryptography opens it;
// type -1 for a record that does not open.
std::vector<std::pair<int, TBytes>> OracleOpen(const std::vector<OracleRecord>& Records) {
  // Owns the input file and lives to the end of the function, which is after the script has read
  // it.
  testing::ScratchDir dir;
  std::ostringstream in;
  for (const OracleRecord& r : Records)
    in << (r.Protocol == spTls13 ? "13" : "12") << ' ' << (r.Aes ? "aes" : "chacha") << ' ' << BytesToHex(r.Key) << ' '
       << BytesToHex(r.IV) << ' ' << r.Sequence << ' ' << BytesToHex(r.Record) << '\n';
  const std::string input = dir.Write("records.txt", in.str());
  std::istringstream out(tlstest::RunOracle("/usr/bin/python3 '" + OracleScript() + "' open < '" + input + "'"));
  std::vector<std::pair<int, TBytes>> result;
  std::string type, hex;
  while (out >> type) {
    // A FAIL line has no second word. Reading one here would swallow the type of the next record
    // and shift every later result.
    if (type == "FAIL") {
      result.emplace_back(-1, TBytes());
      continue;
    }
    out >> hex;
    // An empty plaintext is written as "-". As >> skips white space, an empty field would vanish
    // and the next line's type would be read as its hex.
    result.emplace_back(std::stoi(type), hex == "-" ? TBytes() : HexToBytes(hex));
  }
  return result;
}

// ---------------------------------------------------------------------------
// AEAD kinds.

struct AeadKind {
  const char* Name;
  TKqSSLProtocol Protocol;
  bool Aes;
  int KeyLength;
  // TLS 1.2 GCM takes 4 bytes from the key block and sends the other 8 nonce bytes in each record.
  // The other kinds form the whole 12-byte nonce from the IV and the sequence number.
  int IVLength;
};

// GoogleTest finds this by its name and argument types. Without it a failure would print the
// struct as raw bytes.
void PrintTo(const AeadKind& k, std::ostream* os) { *os << k.Name; }

const AeadKind kAeadKinds[] = {
    {"Tls12Aes128Gcm", spTls12, true, 16, 4},  {"Tls12Aes256Gcm", spTls12, true, 32, 4},
    {"Tls12ChaCha20Poly1305", spTls12, false, 32, 12}, {"Tls13Aes128Gcm", spTls13, true, 16, 12},
    {"Tls13Aes256Gcm", spTls13, true, 32, 12}, {"Tls13ChaCha20Poly1305", spTls13, false, 32, 12},
};

// A writer and a reader channel sharing one key.
struct KeyedPair {
  explicit KeyedPair(const AeadKind& K)
      : Kind(K), Key(RandomBytes(static_cast<size_t>(K.KeyLength))), IV(RandomBytes(static_cast<size_t>(K.IVLength))),
        Writer(K.Protocol), Reader(K.Protocol) {
    // The MAC argument is null for AEAD ciphers, which carry their own tag. Both channels start at
    // sequence 0 with equal keys, so the reader has to be fed the writer's records complete and in
    // order.
    Writer.Layer->SetWriteCipher(AeadCipher(K.Aes, Key), IV, nullptr);
    Reader.Layer->SetReadCipher(AeadCipher(K.Aes, Key), IV, nullptr);
  }
  // A reference, so the AeadKind passed in has to outlive the pair.
  const AeadKind& Kind;
  TBytes Key, IV;
  Channel Writer, Reader;
};

class AeadRecordTest : public ::testing::TestWithParam<AeadKind> {};

TEST_P(AeadRecordTest, RecordsWeWriteOpenWithPythonCryptographyAndWithOurReader) {
  const AeadKind& k = GetParam();
  KeyedPair pair(k);
  const TBytes big = RandomBytes(40000);
  const TBytes small = RandomBytes(100);
  // 40000 bytes need three records: 16384 + 16384 + 7232. With the small one and the empty one
  // that makes the five expected below.
  pair.Writer.Layer->WriteRecords(big, ctHandshake);
  pair.Writer.Layer->WriteRecords(small, ctApplicationData);
  pair.Writer.Layer->WriteRecords(nullptr, 0, ctApplicationData);
  const TBytes wire = pair.Writer.Drain();
  const std::vector<TBytes> records = SplitRecords(wire);
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(pair.Writer.Layer->GetWriteSequence(), 5);

  const size_t plain[] = {16384, 16384, 7232, 100, 0};
  const int types[] = {22, 22, 22, 23, 23};
  // TLS 1.3 adds the inner type byte and the 16-byte tag, 17 in all. TLS 1.2 GCM adds the 8-byte
  // explicit nonce and the tag, 24, and ChaCha20-Poly1305 the tag alone. The empty record of TLS
  // 1.2 GCM is thus 5 + 0 + 24 = 29 bytes long.
  const size_t expansion = k.Protocol == spTls13 ? 17 : (k.Aes ? 24 : 16);
  std::vector<OracleRecord> oracle;
  for (size_t i = 0; i < records.size(); ++i) {
    const TBytes& r = records[i];
    // TLS 1.3 shows type 23 outside whatever is inside. The real type is sealed with the data and
    // is checked through the oracle's answer.
    EXPECT_EQ(r[0], k.Protocol == spTls13 ? 23 : types[i]) << i;
    EXPECT_EQ(r[1], 3);
    EXPECT_EQ(r[2], 3);
    EXPECT_EQ(r.size(), 5 + plain[i] + expansion) << i;
    // The index serves as the sequence number, which holds because the key was installed before
    // the first write and no record was skipped.
    oracle.push_back({k.Protocol, k.Aes, pair.Key, pair.IV, static_cast<int64_t>(i), r});
    // The explicit GCM nonce counts up by one per record.
    if (k.Protocol == spTls12 && k.Aes && i > 0) {
      EXPECT_EQ(LoadBE<uint64_t>(r.data() + 5), LoadBE<uint64_t>(records[i - 1].data() + 5) + 1) << i;
    }
  }
  const auto opened = OracleOpen(oracle);
  ASSERT_EQ(opened.size(), records.size());
  TBytes handshake;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(opened[i].first, 22) << i;
    handshake.insert(handshake.end(), opened[i].second.begin(), opened[i].second.end());
  }
  EXPECT_EQ(handshake, big);
  EXPECT_EQ(opened[3], std::make_pair(23, small));
  EXPECT_EQ(opened[4], std::make_pair(23, TBytes()));

  // Our reader takes the same records back, the application data into the
  // receive buffer.
  pair.Reader.Double().SetHandshaking(false);
  // Starts at a value the call would not leave, so the 0 below is known to have been written.
  int32_t needed = -1;
  EXPECT_EQ(pair.Reader.Feed(wire, needed), ssOK);
  EXPECT_EQ(needed, 0);
  ASSERT_EQ(pair.Reader.Double().Seen.size(), 3u);
  TBytes back;
  for (const SeenRecord& s : pair.Reader.Double().Seen) {
    EXPECT_EQ(s.Type, ctHandshake);
    back.insert(back.end(), s.Payload.begin(), s.Payload.end());
  }
  EXPECT_EQ(back, big);
  EXPECT_EQ(pair.Reader.TakeReceived(), small);
  // The empty record counts like the others. A reader that skipped it would use the wrong sequence
  // number for whatever came next.
  EXPECT_EQ(pair.Reader.Layer->GetReadSequence(), 5);
  EXPECT_EQ(pair.Reader.Incoming.ReadPos, 0);  // compacted: everything consumed
}

// A flipped tag byte, a flipped ciphertext byte, a flipped header byte
// (additional data) and a record too short for its nonce and tag: each
// sends its alert, raises, and leaves nothing in the receive buffer.
TEST_P(AeadRecordTest, DamagedRecordsSendBadRecordMacAndDeliverNothing) {
  const AeadKind& k = GetParam();
  KeyedPair pair(k);
  pair.Writer.Layer->WriteRecords(RandomBytes(300), ctApplicationData);
  const TBytes record = pair.Writer.Drain();
  // Where the ciphertext starts behind the header: TLS 1.2 GCM puts its 8 nonce bytes first.
  const size_t explicitLength = k.Protocol == spTls12 && k.Aes ? 8 : 0;
  struct Damage {
    const char* Name;
    std::function<void(TBytes&)> Apply;
    TKqErrorCode Code;
  };
  // The header travels in the clear but is authenticated, so changing its version byte must fail
  // like changed ciphertext. Byte 5 is the first nonce byte for TLS 1.2 GCM and the first
  // ciphertext byte otherwise, and both spoil the tag.
  const Damage damages[] = {
      {"tag", [](TBytes& r) { r.back() ^= 1; }, seCorruptMessage},
      {"ciphertext", [&](TBytes& r) { r[5 + explicitLength + 7] ^= 0x80; }, seCorruptMessage},
      {"header version", [](TBytes& r) { r[2] = 1; }, seCorruptMessage},
      {"explicit nonce or first byte", [](TBytes& r) { r[5] ^= 4; }, seCorruptMessage},
      {"too short", [&](TBytes& r) {
         // One byte less than the tag needs: 8 + 15 = 23 with an explicit nonce, otherwise 15. The
         // header length is rewritten to match. Otherwise the layer would wait for the missing
         // bytes instead of judging the record.
         r.resize(5 + explicitLength + 15);
         StoreBE<uint16_t>(r.data() + 3, static_cast<uint16_t>(explicitLength + 15));
       }, seInvalidMessageLength},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.Name);
    // Each damage gets a fresh reader. Its sequence is then 0, as it was when the record was
    // written, so the damage is the one thing that differs.
    Channel reader(k.Protocol);
    reader.Layer->SetReadCipher(AeadCipher(k.Aes, pair.Key), pair.IV, nullptr);
    reader.Double().SetHandshaking(false);
    TBytes bad = record;
    d.Apply(bad);
    ExpectAlert(reader, [&] { reader.Feed(bad); }, adBadRecordMac, d.Code);
    EXPECT_EQ(reader.Received.GetDataLength(), 0);
  }
}

// Randomly mutated and cut records: whatever happens is an EKqError or a
// record taken, never a crash or a read outside the buffers (the sanitizers
// watch), and the receive buffer only ever holds the plaintext of records
// that opened.
TEST_P(AeadRecordTest, MutatedAndCutRecordsNeverCrashOrLeakUnopenedBytes) {
  const AeadKind& k = GetParam();
  KeyedPair pair(k);
  std::vector<TBytes> plain;
  // The total is 1818 bytes. The lengths include an empty record and single bytes, where the edges
  // of the length checks lie.
  for (size_t n : {0u, 1u, 17u, 300u, 1500u}) {
    plain.push_back(RandomBytes(n));
    pair.Writer.Layer->WriteRecords(plain.back(), ctApplicationData);
  }
  const TBytes wire = pair.Writer.Drain();
  TBytes all;
  for (const TBytes& p : plain) all.insert(all.end(), p.begin(), p.end());
  // The fixed seed makes the choice of flips and cuts repeatable, while the keys and plaintexts
  // come from the system's random source and differ between runs.
  std::mt19937 rng(0x5eed + static_cast<unsigned>(k.KeyLength) + (k.Protocol == spTls13 ? 100u : 0u));
  for (int round = 0; round < 400; ++round) {
    TBytes bytes = wire;
    const int flips = static_cast<int>(rng() % 4);
    // The mask is between 1 and 255, never 0, so each flip really changes its byte. With no flips
    // and no cut the round delivers the records whole.
    for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    // Half of the rounds are cut, anywhere from nothing left to the full length. A cut inside a
    // record leaves it waiting, which is not an error.
    if (rng() % 2) bytes.resize(rng() % (bytes.size() + 1));
    Channel reader(k.Protocol);
    reader.Layer->SetReadCipher(AeadCipher(k.Aes, pair.Key), pair.IV, nullptr);
    reader.Double().SetHandshaking(false);
    try {
      // In pieces, as a transport delivers them.
      size_t p = 0;
      while (p < bytes.size()) {
        // Pieces of 1 to 700 bytes, so headers, nonces and tags are also split between calls.
        const size_t n = std::min(bytes.size() - p, static_cast<size_t>(1 + rng() % 700));
        reader.Feed(TBytes(bytes.begin() + static_cast<std::ptrdiff_t>(p), bytes.begin() + static_cast<std::ptrdiff_t>(p + n)));
        p += n;
      }
    } catch (const EKqError&) {
    }
    const TBytes got = reader.TakeReceived();
    // Has to stand before the comparison: std::equal walks all for as many bytes as got holds and
    // would run past its end if got were longer. Records open in order and the first failure ends
    // delivery, so what arrived must be a prefix of all.
    ASSERT_LE(got.size(), all.size());
    ASSERT_TRUE(std::equal(got.begin(), got.end(), all.begin())) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, AeadRecordTest, ::testing::ValuesIn(kAeadKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

// ---------------------------------------------------------------------------
// TLS 1.3 specifics.

// A TLS 1.3 record sealed here from an inner plaintext of the test's
// choosing (which our writer would never produce).
TBytes SealTls13(bool Aes, const TBytes& Key, const TBytes& IV, uint64_t Sequence, const TBytes& Inner) {
  TBytes nonce = IV;
  // The sequence number is laid big-endian over the last 8 of the 12 IV bytes. Sequence 1 changes
  // just nonce[11], and 256 just nonce[10].
  for (int i = 0; i < 8; ++i) nonce[static_cast<size_t>(11 - i)] ^= static_cast<uint8_t>(Sequence >> (8 * i));
  TBytes record{23, 3, 3, 0, 0};
  // The header is the additional data, so its length, tag included, has to be final before
  // SetAuthData. An inner plaintext of 40 bytes gives 56, the bytes 00 38.
  StoreBE<uint16_t>(record.data() + 3, static_cast<uint16_t>(Inner.size() + 16));
  TSymmetricAlgorithmPtr c = AeadCipher(Aes, Key);
  c->SetIV(nonce);
  c->SetAuthData(record);
  TBytes body = Inner;
  // An empty plaintext still needs the call, with length 0, so that a tag over the header alone is
  // produced. The tag is fetched after the encryption because it covers the ciphertext.
  if (!body.empty()) c->Encrypt(body.data(), static_cast<int32_t>(body.size()));
  else c->Encrypt(nullptr, 0);
  TBytes tag;
  c->GetTag(tag);
  record.insert(record.end(), body.begin(), body.end());
  record.insert(record.end(), tag.begin(), tag.end());
  return record;
}

TEST(RecordLayerTls13, HandshakeRecordOf100BytesHasOuterType23AndAdditionalDataOfItsHeader) {
  const AeadKind k{"Tls13Aes128Gcm", spTls13, true, 16, 12};
  KeyedPair pair(k);
  const TBytes data = RandomBytes(100);
  pair.Writer.Layer->WriteRecords(data, ctHandshake);
  const TBytes record = pair.Writer.Drain();
  // 100 data bytes, 1 type byte and 16 tag bytes make 117, which is the 00 75 in the header below.
  ASSERT_EQ(record.size(), 5u + 117u);
  EXPECT_EQ(TBytes(record.begin(), record.begin() + 5), Bytes({0x17, 0x03, 0x03, 0x00, 0x75}));
  // The oracle takes the five header bytes as the additional data.
  const auto opened = OracleOpen({{spTls13, true, pair.Key, pair.IV, 0, record}});
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], std::make_pair(22, data));
}

TEST(RecordLayerTls13, InnerPlaintextsThatNameNoTypeOrAChangeCipherSpecAreRefused) {
  const TBytes key = RandomBytes(32), iv = RandomBytes(12);
  struct Case {
    const char* Name;
    TBytes Inner;
    TKqAlertDescription Alert;
    TKqErrorCode Code;
  };
  // The type is the last non-zero byte of the inner plaintext. In {22, 0, 0} the zeros are
  // padding, so an empty handshake record is left, while {1, 20} is one byte of ChangeCipherSpec.
  // All these records carry a right tag, so it is their content that is refused.
  const Case cases[] = {
      {"all zero", TBytes(40, 0), adBadRecordMac, seCorruptMessage},
      {"empty", TBytes(), adBadRecordMac, seCorruptMessage},
      {"inner ChangeCipherSpec", Bytes({1, 20}), adBadRecordMac, seCorruptMessage},
      {"empty handshake", Bytes({22, 0, 0}), adDecodeError, seInvalidMessage},
      {"unknown inner type", Bytes({1, 2, 99}), adUnexpectedMessage, seUnknownMessageType},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    Channel reader(spTls13);
    reader.Layer->SetReadCipher(AeadCipher(false, key), iv, nullptr);
    reader.Double().SetHandshaking(false);
    // Sealed with sequence 0, which fits the fresh reader of each case.
    ExpectAlert(reader, [&] { reader.Feed(SealTls13(false, key, iv, 0, c.Inner)); }, c.Alert, c.Code);
  }
  // Padding after the type is stripped; the type names the record.
  Channel reader(spTls13);
  reader.Layer->SetReadCipher(AeadCipher(false, key), iv, nullptr);
  reader.Double().SetHandshaking(false);
  // The three zeros are stripped, 23 is taken as the type, and two bytes of application data
  // remain.
  reader.Feed(SealTls13(false, key, iv, 0, Bytes({'h', 'i', 23, 0, 0, 0})));
  EXPECT_EQ(reader.TakeReceived(), Bytes({'h', 'i'}));
}

TEST(RecordLayerTls13, ChangeCipherSpecDuringTheHandshakeStaysPlainAndUncounted) {
  const AeadKind k{"Tls13ChaCha20Poly1305", spTls13, false, 32, 12};
  KeyedPair pair(k);
  const uint8_t ccs = 1;
  // A write key is already installed, yet this type bypasses it. Counting it would make the next
  // protected record use sequence 1, while the peer expects 0.
  pair.Writer.Layer->WriteRecords(&ccs, 1, ctChangeCipherSpec);
  const TBytes wire = pair.Writer.Drain();
  EXPECT_EQ(wire, Bytes({20, 3, 3, 0, 1, 1}));
  EXPECT_EQ(pair.Writer.Layer->GetWriteSequence(), 0);
  // The reader has its key too and is still handshaking, the state in which this plain record is
  // let through.
  pair.Reader.Feed(wire);
  ASSERT_EQ(pair.Reader.Double().Seen.size(), 1u);
  EXPECT_EQ(pair.Reader.Double().Seen[0].Type, ctChangeCipherSpec);
  EXPECT_EQ(pair.Reader.Layer->GetReadSequence(), 0);
}

// ---------------------------------------------------------------------------
// Framing and limits without keys.

TEST(RecordLayerFraming, PlaintextRecordsSplitAtTheSendLimitAndCountZeroSendsOneEmptyRecord) {
  Channel c(spTls12);
  c.Layer->WriteRecords(RandomBytes(40000), ctHandshake);
  std::vector<size_t> lengths;
  for (const TBytes& r : SplitRecords(c.Drain())) {
    EXPECT_EQ(TBytes(r.begin(), r.begin() + 3), Bytes({22, 3, 3}));
    lengths.push_back(r.size() - 5);
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{16384, 16384, 7232}));
  c.Layer->WriteRecords(nullptr, 0, ctApplicationData);
  EXPECT_EQ(c.Drain(), Bytes({23, 3, 3, 0, 0}));
  // A handshake message goes with its header.
  THandshakeMessage finished;
  // The order matters: the header is written last, when the body length is known. Three body bytes
  // give 20 0 0 3, and the record length is 4 + 3 = 7.
  finished.Init(htFinished);
  finished.WriteBytes(Bytes({9, 8, 7}));
  finished.WriteHeader();
  c.Layer->SendHandshakeMessage(finished);
  EXPECT_EQ(c.Drain(), Bytes({22, 3, 3, 0, 7, 20, 0, 0, 3, 9, 8, 7}));
  // Before a version is agreed the records carry the lowest one enabled.
  Channel old(spTls1);
  // The version bytes 3, 1 stand for TLS 1.0.
  old.Layer->WriteRecords(Bytes({1, 2}), ctHandshake);
  EXPECT_EQ(old.Drain(), Bytes({22, 3, 1, 0, 2, 1, 2}));
  // Plain records do not advance the counter, so the first protected record will have sequence 0
  // however much went before it.
  EXPECT_EQ(c.Layer->GetWriteSequence(), 0);
}

TEST(RecordLayerFraming, NeededCountsTheBytesThatCompleteTheNextRecord) {
  Channel c(spTls12);
  int32_t needed = -1;
  // With nothing buffered, needed is 0 and not the five bytes of a header. A caller must not read
  // 0 as the sign of a finished record: the status tells that.
  EXPECT_EQ(c.Feed(TBytes(), needed), ssMessageIncomplete);
  EXPECT_EQ(needed, 0);
  // Four of the five header bytes are there, so one is asked for. The length is not known until it
  // arrives.
  EXPECT_EQ(c.Feed(Bytes({22, 3, 3, 0x01}), needed), ssMessageIncomplete);
  EXPECT_EQ(needed, 1);
  // The length bytes are now 01 2C, that is 300. The next two calls bring 100 and 200 bytes, and
  // needed falls accordingly.
  EXPECT_EQ(c.Feed(Bytes({0x2C}), needed), ssMessageIncomplete);  // 300 bytes announced
  EXPECT_EQ(needed, 300);
  EXPECT_EQ(c.Feed(TBytes(100, 7), needed), ssMessageIncomplete);
  EXPECT_EQ(needed, 200);
  EXPECT_EQ(c.Feed(TBytes(200, 7), needed), ssOK);
  EXPECT_EQ(needed, 0);
  ASSERT_EQ(c.Double().Seen.size(), 1u);
  EXPECT_EQ(c.Double().Seen[0].Payload, TBytes(300, 7));
  // Before keys a header may announce up to 16384 + 2048 bytes.
  EXPECT_EQ(c.Feed(Bytes({22, 3, 3, 0x48, 0x00}), needed), ssMessageIncomplete);
  EXPECT_EQ(needed, 18432);
}

TEST(RecordLayerFraming, OversizedRecordsAndPlaintextsGiveRecordOverflow) {
  {
    Channel c(spTls12);
    // 0x4801 is 18433, one above the bound. The header alone is enough for the refusal, so no
    // memory or time is spent waiting for the body.
    ExpectAlert(c, [&] { c.Feed(Bytes({22, 3, 3, 0x48, 0x01})); }, adRecordOverflow, seInvalidMessageLength);
  }
  {
    // Complete, but its plaintext is above 16384.
    Channel c(spTls12);
    // 16385 passes the header bound of 18432, so this record is first taken in full. It is the
    // plaintext limit that stops it, before the handshake layer sees it.
    ExpectAlert(c, [&] { c.Feed(FilledHandshakeRecord(16385)); }, adRecordOverflow, seInvalidMessageLength);
    EXPECT_TRUE(c.Double().Seen.empty());
  }
  {
    // With TLS 1.3 keys the ciphertext may exceed the plaintext by 256.
    Channel c(spTls13);
    c.Layer->SetReadCipher(AeadCipher(true, RandomBytes(16)), RandomBytes(12), nullptr);
    EXPECT_EQ(c.Layer->GetMaxExpansion(), 256);
    // 0x4101 is 16641, one more than 16384 + 256. Installing the key has narrowed the header bound
    // from the 18432 that holds without one.
    ExpectAlert(c, [&] { c.Feed(Bytes({23, 3, 3, 0x41, 0x01})); }, adRecordOverflow, seInvalidMessageLength);
  }
}

// The peer's record_size_limit caps what we send, not what we accept; the
// limit we advertised caps what we accept; max_fragment_length caps both.
TEST(RecordLayerFraming, SendAndReceiveLimitsAreKeptApart) {
  Channel c(spTls13);
  // In TLS 1.3 this limit counts the inner type byte, so 1025 leaves 1024 bytes of content.
  c.Layer->SetPeerRecordSizeLimit(1025);
  EXPECT_EQ(c.Layer->GetMaxSendFragmentLength(), 1024);
  EXPECT_EQ(c.Layer->GetMaxReceiveFragmentLength(), 16384);
  c.Layer->WriteRecords(RandomBytes(3000), ctHandshake);
  std::vector<size_t> lengths;
  for (const TBytes& r : SplitRecords(c.Drain())) lengths.push_back(r.size() - 5);
  EXPECT_EQ(lengths, (std::vector<size_t>{1024, 1024, 952}));
  // A full-size record is still accepted, although sending is now limited to 1024.
  EXPECT_EQ(c.Feed(FilledHandshakeRecord(16384)), ssOK);

  c.Layer->SetOwnRecordSizeLimit(2049);
  EXPECT_EQ(c.Layer->GetMaxReceiveFragmentLength(), 2048);
  // 2049 bytes is one above the new bound. The same channel accepted 16384 a few lines before, so
  // the change takes effect at once.
  ExpectAlert(c, [&] { c.Feed(FilledHandshakeRecord(2049)); }, adRecordOverflow, seInvalidMessageLength);

  // A new channel, since this setting moves both limits and the first channel has them set apart
  // already.
  Channel m(spTls12);
  m.Layer->SetMaxFragmentLength(512);
  EXPECT_EQ(m.Layer->GetMaxSendFragmentLength(), 512);
  EXPECT_EQ(m.Layer->GetMaxReceiveFragmentLength(), 512);
  // 64 is the lowest value the extension allows and 16384 the largest fragment, so each call is
  // off by one. The error stays local: bad arguments of the caller are not the peer's fault.
  tlstest::ExpectKqCode([&] { m.Layer->SetPeerRecordSizeLimit(63); }, seInvalidInputArgs);
  tlstest::ExpectKqCode([&] { m.Layer->SetMaxFragmentLength(16385); }, seInvalidInputArgs);
}

// Every complete header is dispatched, empty records included: none stays
// behind to stall the connection.
TEST(RecordLayerFraming, EmptyRecordsMeetTheirErrorsOrPassWithoutStalling) {
  struct Case {
    const char* Name;
    uint8_t Type;
    // The state decides some of the outcomes. Empty application data is an error during the
    // handshake but is taken after it, as the channel below the loop shows.
    bool Handshaking;
    TKqAlertDescription Alert;
    TKqErrorCode Code;
  };
  const Case cases[] = {
      {"handshake", 22, true, adDecodeError, seInvalidMessage},
      {"alert", 21, false, adDecodeError, seInvalidMessage},
      {"ChangeCipherSpec", 20, true, adDecodeError, seInvalidMessage},
      {"application data in a handshake", 23, true, adUnexpectedMessage, seErrorHandshakeProcedure},
      {"heartbeat", 24, false, adUnexpectedMessage, seUnknownMessageType},
      {"unknown type", 99, false, adUnexpectedMessage, seUnknownMessageType},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.Name);
    Channel c(spTls12);
    c.Double().SetHandshaking(k.Handshaking);
    // The five bytes are a complete header announcing 0 bytes, so the record is ready at once.
    // Having to raise an alert proves that it was dispatched and not kept.
    ExpectAlert(c, [&] { c.Feed(Bytes({k.Type, 3, 3, 0, 0})); }, k.Alert, k.Code);
  }
  // Empty application data after the handshake is taken, and the record
  // behind it too.
  Channel c(spTls12);
  c.Double().SetHandshaking(false);
  int32_t needed = -1;
  // Two records in one delivery. The first is empty and must not end the loop, or "ok" would stay
  // in the incoming buffer with needed at 0.
  EXPECT_EQ(c.Feed(Bytes({23, 3, 3, 0, 0, 23, 3, 3, 0, 2, 'o', 'k'}), needed), ssOK);
  EXPECT_EQ(needed, 0);
  EXPECT_EQ(c.TakeReceived(), Bytes({'o', 'k'}));
  // Non-empty application data during the handshake is refused, and none
  // of it reaches the buffer.
  Channel h(spTls12);
  // This channel was left in its starting state, which is handshaking.
  ExpectAlert(h, [&] { h.Feed(Bytes({23, 3, 3, 0, 1, 'x'})); }, adUnexpectedMessage, seErrorHandshakeProcedure);
  EXPECT_EQ(h.Received.GetDataLength(), 0);
}

// A close_notify ends the loop: what follows it is left for after the
// shutdown, not handed on.
TEST(RecordLayerFraming, ShutdownStatusStopsTheReceiveLoop) {
  Channel c(spTls12);
  c.Double().SetHandshaking(false);
  c.Double().AlertStatus = ssShuttedDown;
  // The alert takes 5 + 2 = 7 bytes and the application record follows directly.
  EXPECT_EQ(c.Feed(Bytes({21, 3, 3, 0, 2, 1, 0, 23, 3, 3, 0, 1, 'x'})), ssShuttedDown);
  EXPECT_EQ(c.Double().Seen.size(), 1u);
  EXPECT_EQ(c.Received.GetDataLength(), 0);
  // The position is just behind the alert, so the second record is still there, unread. Nothing
  // was compacted, in contrast to a loop that consumes everything.
  EXPECT_EQ(c.Incoming.ReadPos, 7);
}

// A pipe whose reader has gone cannot carry an alert either: the write
// fails with 111 and writes nothing more (no alert about the alert).
TEST(RecordLayerFraming, AClosedPipeFailsTheWriteWithoutAnAlert) {
  Channel c(spTls12);
  // Ends the reading side first, so the very first write finds no one to take it.
  c.Layer->PipeReader().Complete();
  try {
    c.Layer->WriteRecords(Bytes({1}), ctHandshake);
    ADD_FAILURE() << "no error raised";
  } catch (const EKqAlertError&) {
    // The alert error is the more specific type, so its handler has to come first. Behind the
    // EKqError handler it would not be reached and an attempted alert would go unnoticed.
    ADD_FAILURE() << "an alert was attempted";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seErrorHandshakeProcedure);
  }
}

TEST(RecordLayerKeys, BadKeysAreRefused) {
  Channel c(spTls12);
  // A missing cipher is the caller's mistake and raises without an alert, in contrast to the two
  // wrong IV lengths below.
  tlstest::ExpectKqCode([&] { c.Layer->SetWriteCipher(TSymmetricAlgorithmPtr(), RandomBytes(4), nullptr); },
                        seInvalidInputArgs);
  // TLS 1.2 GCM takes an IV of 4 bytes here, so 3 is too short.
  ExpectAlert(c, [&] { c.Layer->SetReadCipher(AeadCipher(true, RandomBytes(16)), RandomBytes(3), nullptr); },
              adDecodeError, seInvalidInputArgs);
  // 13 is more than a whole GCM nonce of 12 bytes.
  ExpectAlert(c, [&] { c.Layer->SetWriteCipher(AeadCipher(true, RandomBytes(16)), RandomBytes(13), nullptr); },
              adDecodeError, seInvalidInputArgs);
  TSymmetricAlgorithmPtr rc4 = TCipher_RC4::StaticClassType().Create();
  rc4->SetMode(cmECB);
  rc4->SetKey(RandomBytes(16));
  // RC4 gives no integrity of its own, so it is refused without a MAC.
  tlstest::ExpectKqCode([&] { c.Layer->SetReadCipher(rc4, TBytes(), nullptr); }, seInvalidCipherAlgorithm);
  // Comes last because it stays set for the channel. The cipher and the 4-byte IV that follow are
  // right for TLS 1.2, so compression is the one reason left for the refusal.
  c.Double().SessionInfo().Compression = csRequired;
  tlstest::ExpectKqCode([&] { c.Layer->SetReadCipher(AeadCipher(true, RandomBytes(16)), RandomBytes(4), nullptr); },
                        seCompressionNotSupported);
  // Nothing was installed: records still go in the clear.
  c.Layer->WriteRecords(Bytes({5}), ctHandshake);
  EXPECT_EQ(c.Drain(), Bytes({22, 3, 3, 0, 1, 5}));
}

TEST(RecordLayerState, HandshakeDoneFollowsTheFlagAndResetStartsAfresh) {
  Channel c(spTls12);
  EXPECT_TRUE(c.Layer->IsHandshaking());
  // The event is the counterpart of the flag: it is set when handshaking ends, so a waiting thread
  // can follow the change.
  EXPECT_FALSE(c.Layer->HandshakeDone().IsSet());
  c.Layer->SetHandshaking(false);
  EXPECT_TRUE(c.Layer->HandshakeDone().IsSet());
  // Gives Reset something to undo: a key, a lower fragment limit and, through the write below, a
  // sequence of 1.
  c.Layer->SetWriteCipher(AeadCipher(false, RandomBytes(32)), RandomBytes(12), nullptr);
  c.Layer->SetMaxFragmentLength(1024);
  c.Layer->WriteRecords(Bytes({1}), ctApplicationData);
  EXPECT_EQ(c.Layer->GetWriteSequence(), 1);
  c.Layer->StartHandshake();
  // On a finished handshake this arrives as RequestRekey. The double's own Renegotiate is empty,
  // so the count in Rekeys can come from nowhere else.
  c.Layer->Renegotiate();
  EXPECT_EQ(c.Double().Starts, 1);
  EXPECT_EQ(c.Double().Rekeys, 1);
  // Empties the pipe so that the final check sees the closing alert and nothing older.
  c.Drain();
  c.Layer->Reset();
  EXPECT_TRUE(c.Layer->IsHandshaking());
  EXPECT_FALSE(c.Layer->HandshakeDone().IsSet());
  EXPECT_EQ(c.Layer->GetWriteSequence(), 0);
  // The limit of 1024 is gone as well: settings agreed in one connection must not reach into the
  // next.
  EXPECT_EQ(c.Layer->GetMaxSendFragmentLength(), 16384);
  c.Layer->Shutdown();
  EXPECT_EQ(c.Drain(), Bytes({21, 3, 3, 0, 2, 1, 0}));  // in the clear again
}

// ---------------------------------------------------------------------------
// Records of real sessions: openssl s_client to s_server through the
// recording relay; the client's key log gives the keys (by the oracle
// script); each direction's records go through one of our layers, and
// every protected record must open here exactly as it opens in
// python3-cryptography.

struct SessionCase {
  const char* Name;
  bool Tls13;
  const char* Cipher;
  bool Aes;
  int KeyLength;
  int IVLength;
  const char* Hash;
  // Further s_server arguments. A row that fills them also switches on the 512-byte checks in the
  // test, so it should hold nothing but the fragment limit.
  std::vector<std::string> ServerExtra;
};

void PrintTo(const SessionCase& c, std::ostream* os) { *os << c.Name; }

const SessionCase kSessions[] = {
    {"Tls12EcdheRsaAes128Gcm", false, "ECDHE-RSA-AES128-GCM-SHA256", true, 16, 4, "sha256", {}},
    {"Tls12EcdheRsaAes256Gcm", false, "ECDHE-RSA-AES256-GCM-SHA384", true, 32, 4, "sha384", {}},
    {"Tls12EcdheRsaChaCha20", false, "ECDHE-RSA-CHACHA20-POLY1305", false, 32, 12, "sha256", {}},
    {"Tls12Aes128GcmSendFrag512", false, "ECDHE-RSA-AES128-GCM-SHA256", true, 16, 4, "sha256",
     {"-max_send_frag", "512"}},
    {"Tls13Aes128Gcm", true, "TLS_AES_128_GCM_SHA256", true, 16, 12, "sha256", {}},
    {"Tls13Aes256Gcm", true, "TLS_AES_256_GCM_SHA384", true, 32, 12, "sha384", {}},
    {"Tls13ChaCha20", true, "TLS_CHACHA20_POLY1305_SHA256", false, 32, 12, "sha256", {}},
    {"Tls13ChaCha20SendFrag512", true, "TLS_CHACHA20_POLY1305_SHA256", false, 32, 12, "sha256",
     {"-max_send_frag", "512"}},
};

struct EpochKey {
  TBytes Key, IV;
};

class LiveSessionTest : public ::testing::TestWithParam<SessionCase> {};

TEST_P(LiveSessionTest, EveryRecordOpensByteExactlyAsPythonOpensIt) {
  using namespace tlspeer;
  const SessionCase& s = GetParam();
  const std::string version = s.Tls13 ? "-tls1_3" : "-tls1_2";
  const std::string cipherOption = s.Tls13 ? "-ciphersuites" : "-cipher";
  // With -naccept 1 the server ends after one connection, which the test waits for. With -rev it
  // sends each line back reversed, so the server's records have a known text too.
  std::vector<std::string> serverArgs{"-naccept", "1", "-rev", version, cipherOption, s.Cipher};
  serverArgs.insert(serverArgs.end(), s.ServerExtra.begin(), s.ServerExtra.end());
  OpenSslServer server(KeyKind::Rsa, serverArgs);
  ASSERT_TRUE(server.Started());
  RecordRelay relay(server.Port());
  const std::string keylog = ScratchPath() + "/" + s.Name + ".keylog";
  // Connects to the relay's port, not to the server's, so that both directions are recorded on the
  // way.
  PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay.Port()), version,
                      cipherOption, s.Cipher, "-keylogfile", keylog, "-quiet", "-ign_eof"},
                     ScratchPath() + "/" + s.Name + ".client.log");
  std::string line;
  // 2000 letters need four records under a 512-byte limit, as three hold just 1536.
  for (int i = 0; i < 2000; ++i) line += static_cast<char>('a' + i % 26);
  // The reversing server closes the connection on a line that starts with CLOSE, which lets both
  // programs end by themselves.
  client.WriteInput(line + "\nCLOSE\n");
  ASSERT_EQ(client.WaitExit(), 0) << client.Log();
  // Both programs have ended before the records are taken, so the closing alerts are included.
  server.Process().WaitExit();
  const std::vector<TlsRecord> records = relay.Records();

  // The randoms, from the two hellos.
  const TBytes clientHello = HandshakeBytes(records, true);
  const TBytes serverHello = HandshakeBytes(records, false);
  // A hello has a 4-byte message header, 2 version bytes and then the 32-byte random, so the
  // random lies at 6 to 37 and 38 bytes are the least needed.
  ASSERT_GE(clientHello.size(), 38u);
  ASSERT_GE(serverHello.size(), 38u);
  const TBytes clientRandom(clientHello.begin() + 6, clientHello.begin() + 38);
  const TBytes serverRandom(serverHello.begin() + 6, serverHello.begin() + 38);
  std::map<std::string, std::vector<EpochKey>> keys;
  {
    // The script finds the secrets in the key log and derives the record keys from them. It
    // answers with one line per direction and epoch, in the order in which the keys come into use.
    std::istringstream out(tlstest::RunOracle("/usr/bin/python3 '" + OracleScript() + "' keys '" + keylog + "' " +
                                              (s.Tls13 ? "13 " : "12 ") + s.Hash + " " +
                                              std::to_string(s.KeyLength) + " " + std::to_string(s.IVLength) + " " +
                                              BytesToHex(clientRandom) + " " + BytesToHex(serverRandom)));
    std::string side, key, iv;
    int epoch = 0;
    while (out >> side >> epoch >> key >> iv) keys[side].push_back({HexToBytes(key), HexToBytes(iv)});
  }
  // TLS 1.3 has handshake keys and application keys, TLS 1.2 one set. The lambdas below index
  // these lists without a check, so a wrong count has to stop the test here.
  ASSERT_EQ(keys["client"].size(), s.Tls13 ? 2u : 1u);
  ASSERT_EQ(keys["server"].size(), s.Tls13 ? 2u : 1u);

  const TKqSSLProtocol protocol = s.Tls13 ? spTls13 : spTls12;
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "client records" : "server records");
    const std::vector<EpochKey>& epochs = keys[fromClient ? "client" : "server"];
    // One reader for each direction: keys, sequence numbers and the handshake state are separate
    // for client and server.
    Channel c(protocol);
    size_t epoch = 0;
    TBytes pendingHandshake;
    // Keys change where the handshake says: TLS 1.2 at ChangeCipherSpec;
    // TLS 1.3 after the hello (handshake keys) and after Finished
    // (application keys).
    auto install = [&] {
      // epoch is the index of the next key to install, so 0 means that nothing is protected yet
      // and epoch - 1 is the key in use.
      c.Layer->SetReadCipher(AeadCipher(s.Aes, epochs[epoch].Key), epochs[epoch].IV, nullptr);
      ++epoch;
    };
    c.Double().OnRecord = [&](const SeenRecord& r) {
      if (r.Type == ctChangeCipherSpec) {
        // In TLS 1.3 this record is there for compatibility and changes no key.
        if (!s.Tls13) install();
        return;
      }
      if (r.Type != ctHandshake) return;
      // The first handshake record of a direction is taken to be its hello. It is plain, and what
      // follows is under the handshake keys.
      if (s.Tls13 && epoch == 0) {
        install();
        return;
      }
      // Messages and records do not line up: one record may hold several messages, and one message
      // may span records. The bytes are collected until a whole message is there.
      pendingHandshake.insert(pendingHandshake.end(), r.Payload.begin(), r.Payload.end());
      bool finished = false;
      while (pendingHandshake.size() >= 4) {
        // The three length bytes exclude the 4-byte header. A Finished of TLS 1.2 begins 14 00 00
        // 0C, so 12 more bytes belong to it and 16 are removed.
        const size_t length = (static_cast<size_t>(pendingHandshake[1]) << 16) | (pendingHandshake[2] << 8) |
                              pendingHandshake[3];
        // The message goes on in a later record, so its bytes stay collected.
        if (pendingHandshake.size() < 4 + length) break;
        // Type 20 is Finished. The flag is kept while the loop goes on, so a message behind it in
        // the same record does not clear it.
        finished = finished || pendingHandshake[0] == 20;
        pendingHandshake.erase(pendingHandshake.begin(),
                               pendingHandshake.begin() + static_cast<std::ptrdiff_t>(4 + length));
      }
      // The state check makes this happen once. A further install would index past the end of
      // epochs.
      if (finished && c.Layer->IsHandshaking()) {
        if (s.Tls13) install();
        // From here on the layer accepts application data. TLS 1.2 reaches this point without new
        // keys, as it switched at ChangeCipherSpec.
        c.Double().SetHandshaking(false);
      }
    };

    std::vector<OracleRecord> oracle;
    std::vector<std::pair<int, TBytes>> ours;
    size_t applicationRecords = 0;
    TBytes applicationData;
    for (const TlsRecord& r : records) {
      if (r.FromClient != fromClient) continue;
      // The relay hands over the parts of a record, and the header is put back in its wire form
      // because it enters into the additional data.
      TBytes raw{r.ContentType, static_cast<uint8_t>(r.Version >> 8), static_cast<uint8_t>(r.Version), 0, 0};
      StoreBE<uint16_t>(raw.data() + 3, static_cast<uint16_t>(r.Fragment.size()));
      raw.insert(raw.end(), r.Fragment.begin(), r.Fragment.end());
      // Taken before Feed, because handling this record may install a key. A TLS 1.2
      // ChangeCipherSpec is itself plain, though epoch is 1 once it has been processed.
      const bool plain = epoch == 0 || (s.Tls13 && r.ContentType == 20);
      // Feed advances the counter, so the number this record was sealed with has to be read first.
      const int64_t sequence = c.Layer->GetReadSequence();
      const size_t seenBefore = c.Double().Seen.size();
      const size_t epochBefore = epoch;
      ASSERT_NO_THROW(c.Feed(raw)) << "record " << oracle.size();
      std::pair<int, TBytes> outcome;
      // Growth of the log means that the handshake layer got the record. Otherwise it was
      // application data and is in the receive buffer.
      if (c.Double().Seen.size() > seenBefore) {
        outcome = {TKqLayersHelper::ContentTypeToByte(c.Double().Seen.back().Type), c.Double().Seen.back().Payload};
      } else {
        // Taking it after each record keeps the records apart, so each can be compared with its
        // own oracle line.
        outcome = {23, c.TakeReceived()};
        ++applicationRecords;
        applicationData.insert(applicationData.end(), outcome.second.begin(), outcome.second.end());
      }
      if (plain) {
        // A plain record must come through unchanged. There is nothing for the oracle to open, so
        // it is left out of both lists.
        EXPECT_EQ(outcome, std::make_pair(static_cast<int>(r.ContentType), r.Fragment));
        continue;
      }
      // epochBefore names the key the record came under. The Finished of TLS 1.3 moves epoch while
      // it is processed, and the new key would not open it.
      oracle.push_back({protocol, s.Aes, epochs[epochBefore - 1].Key, epochs[epochBefore - 1].IV, sequence, raw});
      ours.push_back(outcome);
      // The fragment limit was given to the server alone, so the client's records are not held to
      // it.
      if (!s.ServerExtra.empty() && !fromClient) {
        EXPECT_LE(outcome.second.size(), 512u);
      }
    }
    // Every key of this direction was used, so no switch was missed.
    EXPECT_EQ(epoch, epochs.size());
    EXPECT_FALSE(c.Layer->IsHandshaking());
    // Two empty lists would compare equal, so this keeps the next check from passing without
    // having compared anything.
    ASSERT_FALSE(oracle.empty());
    EXPECT_EQ(OracleOpen(oracle), ours);
    const std::string text(applicationData.begin(), applicationData.end());
    if (fromClient) {
      EXPECT_NE(text.find(line + "\nCLOSE\n"), std::string::npos);
    } else {
      // The server returns the line reversed, and its newline is outside the searched text.
      EXPECT_NE(text.find(std::string(line.rbegin(), line.rend())), std::string::npos);
      if (!s.ServerExtra.empty()) {
        // The 2000 letters cannot fit into fewer than four records of 512 bytes, so the limit was
        // really at work.
        EXPECT_GE(applicationRecords, 4u);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, LiveSessionTest, ::testing::ValuesIn(kSessions),
                         [](const auto& info) { return std::string(info.param.Name); });


// ---------------------------------------------------------------------------
// MAC-then-encrypt: stream (RC4) and CBC records.

struct MteKind {
  const char* Name;
  TKqSSLProtocol Protocol;
  const char* Cipher;  // aes, 3des or rc4, as the oracle names them
  int KeyLength;
  const char* Hash;  // hashlib's name of the MAC's hash
};

void PrintTo(const MteKind& k, std::ostream* os) { *os << k.Name; }

const THashAlgorithmClass& MacHashClass(const std::string& Hash) {
  if (Hash == "md5") return THash_MD5::StaticClassType();
  if (Hash == "sha1") return THash_SHA1::StaticClassType();
  if (Hash == "sha256") return THash_SHA2_256::StaticClassType();
  // Any name not listed above ends up as SHA-384, a misspelled one included.
  return THash_SHA2_384::StaticClassType();
}

std::unique_ptr<TKeyedHashAlgorithm> RecordHmac(const std::string& Hash, const TBytes& Key) {
  return std::make_unique<THMAC>(&MacHashClass(Hash), Key);
}

size_t MacLength(const std::string& Hash) { return static_cast<size_t>(MacHashClass(Hash).GetHashSize()); }

TSymmetricAlgorithmPtr MteCipher(const std::string& Name, const TBytes& Key) {
  TSymmetricAlgorithmPtr c;
  // Each call builds a new object, which matters here: the RC4 key stream and the TLS 1.0 CBC
  // chain go on from record to record inside the cipher. RC4 gets cmECB and no IV, and a name
  // other than rc4 and aes gives 3DES.
  if (Name == "rc4") {
    c = TCipher_RC4::StaticClassType().Create();
    c->SetMode(cmECB);
  } else {
    c = Name == "aes" ? TCipher_Rijndael::StaticClassType().Create() : TCipher_3DES::StaticClassType().Create();
    c->SetMode(cmCBC);
  }
  c->SetKey(Key);
  return c;
}

// The block length in bytes, with 0 for the stream cipher. Callers test for 0 before they compute
// padding, as a remainder by 0 is undefined.
int BlockOf(const std::string& Cipher) { return Cipher == "rc4" ? 0 : Cipher == "aes" ? 16 : 8; }

const char* OracleVersion(TKqSSLProtocol P) { return P == spTls1 ? "10" : P == spTls11 ? "11" : "12"; }

struct MteOracleRecord {
  TKqSSLProtocol Protocol;
  std::string Cipher, Hash;
  // IV is filled just for block ciphers under TLS 1.0. Later versions send one in each record, and
  // RC4 has none.
  TBytes Key, IV, MacKey;
  int64_t Sequence;
  TBytes Record;
};

// Works like OracleOpen with a MAC hash and key added. An empty IV is written as "-" so that the
// field is not lost between blanks. RC4 and TLS 1.0 CBC records depend on the ones before them, so
// the list has to begin with the first record under the key and leave no gaps.
std::vector<std::pair<int, TBytes>> MteOracleOpen(const std::vector<MteOracleRecord>& Records) {
  testing::ScratchDir dir;
  std::ostringstream in;
  for (const MteOracleRecord& r : Records)
    in << OracleVersion(r.Protocol) << ' ' << r.Cipher << ' ' << BytesToHex(r.Key) << ' '
       << (r.IV.empty() ? std::string("-") : BytesToHex(r.IV)) << ' ' << r.Hash << ' ' << BytesToHex(r.MacKey) << ' '
       << r.Sequence << ' ' << BytesToHex(r.Record) << '\n';
  const std::string input = dir.Write("records.txt", in.str());
  std::istringstream out(tlstest::RunOracle("/usr/bin/python3 '" + OracleScript() + "' mteopen < '" + input + "'"));
  std::vector<std::pair<int, TBytes>> result;
  std::string type, hex;
  while (out >> type) {
    if (type == "FAIL") {
      result.emplace_back(-1, TBytes());
      continue;
    }
    out >> hex;
    result.emplace_back(std::stoi(type), hex == "-" ? TBytes() : HexToBytes(hex));
  }
  return result;
}

// Several CBC tests pick rows by index: 0, 1 and 2 are the three TLS 1.2 AES suites and 4 is AES
// under TLS 1.0. New rows belong at the end.
const MteKind kMteKinds[] = {
    {"Tls12Aes128Sha", spTls12, "aes", 16, "sha1"},     {"Tls12Aes256Sha256", spTls12, "aes", 32, "sha256"},
    {"Tls12Aes256Sha384", spTls12, "aes", 32, "sha384"}, {"Tls11Aes128Sha", spTls11, "aes", 16, "sha1"},
    {"Tls10Aes128Sha", spTls1, "aes", 16, "sha1"},       {"Tls10TripleDesSha", spTls1, "3des", 24, "sha1"},
    {"Tls12TripleDesSha", spTls12, "3des", 24, "sha1"},  {"Tls12Rc4Sha", spTls12, "rc4", 16, "sha1"},
    {"Tls10Rc4Md5", spTls1, "rc4", 16, "md5"},
};

// A writer and a reader channel sharing one direction's keys.
struct MtePair {
  explicit MtePair(const MteKind& K)
      : Kind(K), Key(RandomBytes(static_cast<size_t>(K.KeyLength))),
        IV(K.Protocol == spTls1 ? RandomBytes(static_cast<size_t>(BlockOf(K.Cipher))) : TBytes()),
        MacKey(RandomBytes(MacLength(K.Hash))), Writer(K.Protocol), Reader(K.Protocol) {
    // Writer and reader each get their own cipher and their own MAC object, since both kinds hold
    // running state. Under TLS 1.0 the IV starts the chain and is empty otherwise.
    Writer.Layer->SetWriteCipher(MteCipher(K.Cipher, Key), IV, RecordHmac(K.Hash, MacKey));
    Reader.Layer->SetReadCipher(MteCipher(K.Cipher, Key), IV, RecordHmac(K.Hash, MacKey));
    Reader.Double().SetHandshaking(false);
  }
  const MteKind& Kind;
  TBytes Key, IV, MacKey;
  Channel Writer, Reader;
};

class MteRecordTest : public ::testing::TestWithParam<MteKind> {};

TEST_P(MteRecordTest, RecordsWeWriteOpenWithPythonCryptographyAndWithOurReader) {
  const MteKind& k = GetParam();
  MtePair pair(k);
  const TBytes big = RandomBytes(40000);
  const TBytes small = RandomBytes(100);
  pair.Writer.Layer->WriteRecords(big, ctHandshake);
  pair.Writer.Layer->WriteRecords(small, ctApplicationData);
  // The empty record of the CBC countermeasure.
  pair.Writer.Layer->WriteRecords(nullptr, 0, ctApplicationData);
  const TBytes wire = pair.Writer.Drain();
  const std::vector<TBytes> records = SplitRecords(wire);
  ASSERT_EQ(records.size(), 5u);
  const size_t plain[] = {16384, 16384, 7232, 100, 0};
  const size_t block = static_cast<size_t>(BlockOf(k.Cipher));
  const size_t mac = MacLength(k.Hash);
  std::vector<MteOracleRecord> oracle;
  for (size_t i = 0; i < records.size(); ++i) {
    const TBytes& r = records[i];
    size_t expected = plain[i] + mac;
    // The shortest padding that fills the block, its length byte, and an explicit IV from TLS 1.1
    // on. For 100 bytes with SHA-1 and AES: 120 + 1 leaves 9 over a multiple of 16, so 7 padding
    // bytes, 1 length byte and a 16-byte IV bring it to 144. For RC4 just data and MAC count.
    if (block > 0) expected += (block - (expected + 1) % block) % block + 1 + (k.Protocol == spTls1 ? 0 : block);
    EXPECT_EQ(r.size(), 5 + expected) << i;
    // The position in the list doubles as the sequence number, which the MAC covers but the record
    // does not show.
    oracle.push_back({k.Protocol, k.Cipher, k.Hash, pair.Key, pair.IV, pair.MacKey, static_cast<int64_t>(i), r});
  }
  const auto opened = MteOracleOpen(oracle);
  ASSERT_EQ(opened.size(), records.size());
  TBytes handshake;
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(opened[i].first, 22) << i;
    handshake.insert(handshake.end(), opened[i].second.begin(), opened[i].second.end());
  }
  EXPECT_EQ(handshake, big);
  EXPECT_EQ(opened[3], std::make_pair(23, small));
  EXPECT_EQ(opened[4], std::make_pair(23, TBytes()));

  int32_t needed = -1;
  EXPECT_EQ(pair.Reader.Feed(wire, needed), ssOK);
  TBytes back;
  for (const SeenRecord& s : pair.Reader.Double().Seen) back.insert(back.end(), s.Payload.begin(), s.Payload.end());
  EXPECT_EQ(back, big);
  // The empty record adds nothing to the buffer, so exactly the 100 bytes are expected, and the
  // counter below shows that it was opened all the same.
  EXPECT_EQ(pair.Reader.TakeReceived(), small);
  EXPECT_EQ(pair.Reader.Layer->GetReadSequence(), 5);
}

INSTANTIATE_TEST_SUITE_P(Kinds, MteRecordTest, ::testing::ValuesIn(kMteKinds),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(RecordLayerCbc, Tls12Aes128ShaRecordOf100BytesHasLength144AndSevenPaddingBytesOfSeven) {
  MtePair pair(kMteKinds[0]);
  pair.Writer.Layer->WriteRecords(RandomBytes(100), ctApplicationData);
  pair.Writer.Layer->WriteRecords(RandomBytes(100), ctApplicationData);
  const std::vector<TBytes> records = SplitRecords(pair.Writer.Drain());
  ASSERT_EQ(records.size(), 2u);
  for (const TBytes& r : records) {
    ASSERT_EQ(r.size(), 5u + 144u);
    EXPECT_EQ(LoadBE<uint16_t>(r.data() + 3), 144);
    TSymmetricAlgorithmPtr c = MteCipher("aes", pair.Key);
    // The IV is taken from the record itself, 16 bytes behind the 5-byte header. The ciphertext
    // starts at 21.
    c->SetIVRange(r.data(), 5, 16);
    TBytes text(r.begin() + 21, r.end());
    c->Decrypt(text.data(), static_cast<int32_t>(text.size()));
    // 100 data bytes and 20 MAC bytes come first. The last 8 are seven padding bytes and the
    // length byte, each with the value 7.
    EXPECT_EQ(TBytes(text.begin() + 120, text.end()), TBytes(8, 7));
  }
  // A fresh IV for each record.
  EXPECT_NE(TBytes(records[0].begin() + 5, records[0].begin() + 21),
            TBytes(records[1].begin() + 5, records[1].begin() + 21));
}

// A CBC record built by hand: Data, then Mac (or the right MAC when empty),
// then Padding as given, encrypted with an explicit IV under TLS 1.1+ (or
// from the cipher's chain under TLS 1.0).
TBytes HandCbcRecord(const MtePair& Pair, TSymmetricAlgorithm& Cipher, int64_t Sequence, const TBytes& Data,
                     const TBytes& Padding, bool BreakMac) {
  // What the MAC covers ahead of the data: 8 bytes of sequence number, the type, two version bytes
  // and the length of the data alone, without MAC, padding or IV. For 40 bytes it ends in 00 28.
  TBytes prefix(13);
  StoreBE<uint64_t>(prefix.data(), static_cast<uint64_t>(Sequence));
  prefix[8] = 23;
  TKqSSLVersionHelper::ProtocolToVersion(Pair.Kind.Protocol, prefix[9], prefix[10]);
  StoreBE<uint16_t>(prefix.data() + 11, static_cast<uint16_t>(Data.size()));
  auto hmac = RecordHmac(Pair.Kind.Hash, Pair.MacKey);
  TBytes input = prefix;
  input.insert(input.end(), Data.begin(), Data.end());
  TBytes mac = hmac->ComputeHash(input);
  // Changed before encryption, so the padding still decrypts correctly and the MAC is the one
  // thing wrong.
  if (BreakMac) mac[3] ^= 1;
  TBytes text = Data;
  text.insert(text.end(), mac.begin(), mac.end());
  text.insert(text.end(), Padding.begin(), Padding.end());
  TBytes iv;
  // Under TLS 1.0 no IV is sent and the cipher goes on from its last block. The caller has to set
  // the first IV and pass the same cipher for records that follow each other.
  if (Pair.Kind.Protocol != spTls1) {
    iv = RandomBytes(static_cast<size_t>(BlockOf(Pair.Kind.Cipher)));
    Cipher.SetIV(iv);
  }
  // CBC needs whole blocks and nothing here rounds the length up. The caller has to choose Padding
  // so that data, MAC and padding fill them.
  Cipher.Encrypt(text.data(), static_cast<int32_t>(text.size()));
  TBytes record;
  record.reserve(5 + iv.size() + text.size());
  record.assign({23, prefix[9], prefix[10], 0, 0});
  StoreBE<uint16_t>(record.data() + 3, static_cast<uint16_t>(iv.size() + text.size()));
  record.insert(record.end(), iv.begin(), iv.end());
  record.insert(record.end(), text.begin(), text.end());
  return record;
}

// Count includes the length byte. Regular padding of length p is therefore Padding(p + 1, p).
TBytes Padding(size_t Count, uint8_t Value) { return TBytes(Count, Value); }

TEST(RecordLayerCbc, PaddingAndMacFailuresGiveOneVerdictAndStructuralOnesTheirOwn) {
  // SHA-1 and SHA-256 under TLS 1.2, and SHA-1 under TLS 1.0: the MAC length and the explicit IV
  // are what move the length limits below.
  for (const MteKind& k : {kMteKinds[0], kMteKinds[1], kMteKinds[4]}) {
    SCOPED_TRACE(k.Name);
    const size_t mac = MacLength(k.Hash);
    struct Case {
      const char* Name;
      std::function<TBytes(MtePair&, TSymmetricAlgorithm&)> Make;
      TKqErrorCode Code;
    };
    // The shortest padding length, without the length byte. 40 data bytes give 3 with SHA-1, as 40
    // + 20 + 1 + 3 = 64, and 7 with SHA-256.
    const auto aligned = [&](size_t Data) { return (16 - (Data + mac + 1) % 16) % 16; };
    const Case cases[] = {
        {"good", [&](MtePair& P, TSymmetricAlgorithm& C) {
           return HandCbcRecord(P, C, 0, RandomBytes(40), Padding(aligned(40) + 1, static_cast<uint8_t>(aligned(40))),
                                false);
         }, seSuccess},
        {"wrong padding byte", [&](MtePair& P, TSymmetricAlgorithm& C) {
           // One block more than needed, so p is at least 16 and pad[2] is a padding byte, not the
           // length byte at the end. With SHA-1 p is 19.
           const size_t p = aligned(40) + 16;
           TBytes pad = Padding(p + 1, static_cast<uint8_t>(p));
           pad[2] ^= 0x40;
           return HandCbcRecord(P, C, 0, RandomBytes(40), pad, false);
         }, seCorruptMessage},
        {"wrong MAC", [&](MtePair& P, TSymmetricAlgorithm& C) {
           return HandCbcRecord(P, C, 0, RandomBytes(40), Padding(aligned(40) + 1, static_cast<uint8_t>(aligned(40))),
                                true);
         }, seCorruptMessage},
        {"padding length beyond the record", [&](MtePair& P, TSymmetricAlgorithm& C) {
           const size_t p = aligned(0);
           // The whole text is 32 bytes with SHA-1 (20 of MAC and 12 of padding), so a padding
           // length of 255 points far in front of it. The value must be caught without reading
           // there.
           TBytes pad = Padding(p + 1, 255);
           return HandCbcRecord(P, C, 0, TBytes(), pad, false);
         }, seCorruptMessage},
        {"IV and one block", [&](MtePair& P, TSymmetricAlgorithm& C) {
           TBytes r = HandCbcRecord(P, C, 0, TBytes(), Padding(aligned(0) + 1, static_cast<uint8_t>(aligned(0))),
                                    false);
           // Keeps the explicit IV, if there is one, and one block. The length check compares the
           // whole fragment, IV included, with the MAC: 32 is above the 20 of SHA-1 and goes on to
           // the MAC check, while 32 against SHA-256 and 16 under TLS 1.0 fail as lengths.
           r.resize(5 + (k.Protocol == spTls1 ? 0 : 16) + 16);
           StoreBE<uint16_t>(r.data() + 3, static_cast<uint16_t>(r.size() - 5));
           return r;
         }, (k.Protocol == spTls1 ? 16u : 32u) > mac ? seCorruptMessage : seInvalidMessageLength},
        {"length not a multiple of the block", [&](MtePair& P, TSymmetricAlgorithm& C) {
           TBytes r = HandCbcRecord(P, C, 0, RandomBytes(40),
                                    Padding(aligned(40) + 1, static_cast<uint8_t>(aligned(40))), false);
           // One byte off a whole number of blocks. The header is corrected, so the record is
           // complete and is refused for its length, not left waiting.
           r.pop_back();
           StoreBE<uint16_t>(r.data() + 3, static_cast<uint16_t>(r.size() - 5));
           return r;
         }, seInvalidMessageLength},
        {"length not above the MAC", [&](MtePair& P, TSymmetricAlgorithm&) {
           TBytes r{23, 3, 3, 0, 0};
           // A fragment as long as the MAC has no room for even the padding length byte. With
           // SHA-256 it is a whole number of AES blocks, so there the MAC bound alone refuses it.
           StoreBE<uint16_t>(r.data() + 3, static_cast<uint16_t>(mac));
           const TBytes body = RandomBytes(mac);
           r.insert(r.end(), body.begin(), body.end());
           (void)P;
           return r;
         }, seInvalidMessageLength},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.Name);
      MtePair pair(k);
      TSymmetricAlgorithmPtr cipher = MteCipher(k.Cipher, pair.Key);
      // Gives the test's cipher the starting point the reader has. It is needed for TLS 1.0 alone,
      // as HandCbcRecord sets a fresh IV otherwise.
      if (!pair.IV.empty()) cipher->SetIV(pair.IV);
      const TBytes record = c.Make(pair, *cipher);
      if (c.Code == seSuccess) {
        pair.Reader.Feed(record);
        EXPECT_EQ(pair.Reader.TakeReceived().size(), 40u);
        continue;
      }
      // All failures send bad_record_mac. Padding and MAC faults also share their code, so the
      // answer does not tell which of the two it was, and that has to stay so when the check is
      // changed.
      ExpectAlert(pair.Reader, [&] { pair.Reader.Feed(record); }, adBadRecordMac, c.Code);
      EXPECT_EQ(pair.Reader.Received.GetDataLength(), 0);
    }
  }
}

// The work of the check, counted: records of one length that are good, have
// a bad MAC, or bad padding with the shortest and the longest padding length
// cost the same compressions and masked reads.
TEST(RecordLayerCbc, CheckWorkDependsOnTheRecordLengthOnly) {
  for (const MteKind& k : {kMteKinds[0], kMteKinds[1], kMteKinds[2], kMteKinds[4]}) {
    SCOPED_TRACE(k.Name);
    const size_t mac = MacLength(k.Hash);
    // Fixed for all shapes. The data takes up what MAC and padding leave: 481 bytes with SHA-1 and
    // a padding length of 10, 208 with SHA-384 and 255.
    const size_t text = 512;  // plaintext, MAC and padding: 32 blocks
    struct Shape {
      const char* Name;
      size_t Pad;  // padding length byte
      bool BreakMac;
      bool BreakPad;
    };
    const size_t goodPad = 10;
    const Shape shapes[] = {
        {"good", goodPad, false, false},     {"bad MAC", goodPad, true, false},
        {"p = 0, bad MAC", 0, true, false},  {"p = 255, bad padding", 255, false, true},
        {"p = 255, good", 255, false, false}, {"p = 0, good", 0, false, false},
    };
    std::vector<std::pair<uint64_t, uint64_t>> counts;
    for (const Shape& s : shapes) {
      SCOPED_TRACE(s.Name);
      MtePair pair(k);
      TSymmetricAlgorithmPtr cipher = MteCipher(k.Cipher, pair.Key);
      if (!pair.IV.empty()) cipher->SetIV(pair.IV);
      TBytes pad = Padding(s.Pad + 1, static_cast<uint8_t>(s.Pad));
      // Breaks a byte in front of the length byte, so the length itself is still read as 255. This
      // needs a padding length of at least 8.
      if (s.BreakPad) pad[7] ^= 1;
      const TBytes record = HandCbcRecord(pair, *cipher, 0, RandomBytes(text - mac - s.Pad - 1), pad, s.BreakMac);
      auto& seen = record_layer_testing::CheckCounts();
      // The counters are shared, not owned by the pair. They are cleared after the record is built
      // and just before the reader gets it, so they hold the work of this one check.
      seen = {};
      const bool bad = s.BreakMac || s.BreakPad;
      if (bad) {
        ExpectAlert(pair.Reader, [&] { pair.Reader.Feed(record); }, adBadRecordMac, seCorruptMessage);
      } else {
        pair.Reader.Feed(record);
        EXPECT_EQ(pair.Reader.TakeReceived().size(), text - mac - s.Pad - 1);
      }
      counts.emplace_back(seen.Compressions, seen.MaskedReads);
      // Counters that stayed at 0 would make all shapes look equal.
      EXPECT_GT(seen.Compressions, 0u);
    }
    // Each shape is compared with the first, the good one. A shortcut for bad padding, or a MAC
    // loop that follows the real data length, would show up as a different pair.
    for (size_t i = 1; i < counts.size(); ++i) EXPECT_EQ(counts[i], counts[0]) << shapes[i].Name;
  }
}

// Flipped bytes, cut records and random tails: every outcome is a record
// that opens or an alert; never a crash, a read outside the record or bytes
// of a record that failed.
TEST(RecordLayerCbc, MutatedAndCutRecordsNeverCrashOrLeakUnopenedBytes) {
  std::mt19937 random(20261227);
  for (const MteKind& k : kMteKinds) {
    SCOPED_TRACE(k.Name);
    for (int round = 0; round < 60; ++round) {
      MtePair pair(k);
      pair.Writer.Layer->WriteRecords(RandomBytes(random() % 300), ctApplicationData);
      TBytes record = pair.Writer.Drain();
      // Three damages in turn: one flipped bit, a shortened record, and a body of random bytes.
      // Each gets 20 of the 60 rounds.
      switch (round % 3) {
        case 0:
          // The flip falls behind the header. A changed header could announce a longer record, and
          // the reader would then just wait.
          record[5 + random() % (record.size() - 5)] ^= static_cast<uint8_t>(1u << (random() % 8));
          break;
        case 1: {
          // The remainder is below the old length, so at least one byte is lost. The divisor is
          // not 0, since even an empty plaintext is sent with its MAC.
          const size_t length = random() % (record.size() - 5);
          record.resize(5 + length);
          StoreBE<uint16_t>(record.data() + 3, static_cast<uint16_t>(length));
          break;
        }
        default: {
          // 0 to 399 bytes, so lengths below the MAC and lengths that are no whole number of
          // blocks occur as well.
          const size_t length = random() % 400;
          record.resize(5);
          const TBytes body = RandomBytes(length);
          record.insert(record.end(), body.begin(), body.end());
          StoreBE<uint16_t>(record.data() + 3, static_cast<uint16_t>(length));
        }
      }
      try {
        pair.Reader.Feed(record);
      } catch (const EKqAlertError& e) {
        // The two codes are the only ones allowed, and an exception of another type is not caught
        // and fails the test. The receive buffer was empty before, so any byte in it would be from
        // the failed record.
        EXPECT_TRUE(e.ErrorCode == seCorruptMessage || e.ErrorCode == seInvalidMessageLength) << e.Message();
        EXPECT_EQ(pair.Reader.Received.GetDataLength(), 0);
      }
    }
  }
}

TEST(RecordLayerCbc, KeysNeedAMacAndAnIVOfTheBlockSize) {
  Channel c(spTls1);
  // CBC gives no integrity, so a missing MAC is refused whatever the IV is.
  tlstest::ExpectKqCode([&] { c.Layer->SetWriteCipher(MteCipher("aes", RandomBytes(16)), TBytes(), nullptr); },
                        seInvalidCipherAlgorithm);
  tlstest::ExpectKqCode(
      [&] { c.Layer->SetWriteCipher(MteCipher("aes", RandomBytes(16)), RandomBytes(8), RecordHmac("sha1", {})); },
      seInvalidInputArgs);
  c.Layer->WriteRecords(Bytes({5}), ctHandshake);
  EXPECT_EQ(c.Drain(), Bytes({22, 3, 1, 0, 1, 5}));
}


// Records of real CBC sessions (openssl, Encrypt-then-MAC off), keyed from
// the key log: each direction's protected records open here exactly as they
// open in python3-cryptography with hmac.
struct MteSessionCase {
  const char* Name;
  TKqSSLProtocol Protocol;
  const char* Cipher;
  int KeyLength;
  // Used under TLS 1.0 alone. For the other versions the test asks the script for an IV of length
  // 0.
  int IVLength;
  const char* Hash;     // the MAC's
  const char* PrfHash;  // the TLS 1.2 PRF's
};

void PrintTo(const MteSessionCase& c, std::ostream* os) { *os << c.Name; }

// The suffix @SECLEVEL=0 lowers OpenSSL's security level for the rows of TLS 1.0 and 1.1, which it
// may otherwise refuse to negotiate.
const MteSessionCase kMteSessions[] = {
    {"Tls12Aes128Sha", spTls12, "AES128-SHA", 16, 16, "sha1", "sha256"},
    {"Tls12Aes256Sha256", spTls12, "AES256-SHA256", 32, 16, "sha256", "sha256"},
    {"Tls12EcdheRsaAes128Sha", spTls12, "ECDHE-RSA-AES128-SHA", 16, 16, "sha1", "sha256"},
    {"Tls11Aes128Sha", spTls11, "AES128-SHA:@SECLEVEL=0", 16, 16, "sha1", "sha256"},
    {"Tls10Aes128Sha", spTls1, "AES128-SHA:@SECLEVEL=0", 16, 16, "sha1", "sha256"},
};

// Each direction's records through one of our layers, keyed at its
// ChangeCipherSpec from Keys (side -> key, IV, MAC key); every protected
// record must open as the oracle opens it, and the application data of each
// side must hold its text.
void CheckMteSession(const std::vector<tlspeer::TlsRecord>& records, std::map<std::string, std::vector<TBytes>>& keys,
                     TKqSSLProtocol Protocol, const std::string& CipherName, const std::string& Hash,
                     const std::string& ClientText, const std::string& ServerText) {
  using tlspeer::TlsRecord;
  for (bool fromClient : {true, false}) {
    SCOPED_TRACE(fromClient ? "client records" : "server records");
    // The three entries are key, IV and MAC key, in that order. The IV is empty unless the version
    // is TLS 1.0 with a block cipher.
    const std::vector<TBytes>& k = keys[fromClient ? "client" : "server"];
    Channel c(Protocol);
    bool keyed = false;
    c.Double().OnRecord = [&](const SeenRecord& r) {
      if (r.Type == ctChangeCipherSpec) {
        // Up to TLS 1.2 each direction has one key change, at this record, so no epoch needs
        // counting here.
        c.Layer->SetReadCipher(MteCipher(CipherName, k[0]), k[1], RecordHmac(Hash, k[2]));
        keyed = true;
      } else if (r.Type == ctHandshake && keyed) {
        // The first handshake record under the new key carries Finished, so no messages have to be
        // put together to recognise it. Application data follows and needs the state changed by
        // then.
        c.Double().SetHandshaking(false);
      }
    };
    std::vector<MteOracleRecord> oracle;
    std::vector<std::pair<int, TBytes>> ours;
    TBytes applicationData;
    for (const TlsRecord& r : records) {
      if (r.FromClient != fromClient) continue;
      TBytes raw{r.ContentType, static_cast<uint8_t>(r.Version >> 8), static_cast<uint8_t>(r.Version), 0, 0};
      StoreBE<uint16_t>(raw.data() + 3, static_cast<uint16_t>(r.Fragment.size()));
      raw.insert(raw.end(), r.Fragment.begin(), r.Fragment.end());
      // Read before Feed: the ChangeCipherSpec sets keyed while it is processed but is itself
      // plain.
      const bool plain = !keyed;
      const int64_t sequence = c.Layer->GetReadSequence();
      const size_t seenBefore = c.Double().Seen.size();
      ASSERT_NO_THROW(c.Feed(raw)) << "record " << oracle.size();
      std::pair<int, TBytes> outcome;
      if (c.Double().Seen.size() > seenBefore) {
        outcome = {TKqLayersHelper::ContentTypeToByte(c.Double().Seen.back().Type), c.Double().Seen.back().Payload};
      } else {
        outcome = {23, c.TakeReceived()};
        applicationData.insert(applicationData.end(), outcome.second.begin(), outcome.second.end());
      }
      if (plain) continue;
      // Pushed for every protected record, alerts and Finished included. A gap would put the
      // oracle's RC4 stream or TLS 1.0 chain out of step.
      oracle.push_back({Protocol, CipherName, Hash, k[0], k[1], k[2], sequence, raw});
      ours.push_back(outcome);
    }
    EXPECT_TRUE(keyed);
    // Keeps the comparison below from passing on two empty lists.
    ASSERT_FALSE(oracle.empty());
    EXPECT_EQ(MteOracleOpen(oracle), ours);
    const std::string text(applicationData.begin(), applicationData.end());
    EXPECT_NE(text.find(fromClient ? ClientText : ServerText), std::string::npos);
  }
}


class MteLiveSessionTest : public ::testing::TestWithParam<MteSessionCase> {};

TEST_P(MteLiveSessionTest, EveryRecordOpensByteExactlyAsPythonOpensIt) {
  using namespace tlspeer;
  const MteSessionCase& s = GetParam();
  const std::string version = s.Protocol == spTls1 ? "-tls1" : s.Protocol == spTls11 ? "-tls1_1" : "-tls1_2";
  OpenSslServer server(KeyKind::Rsa, {"-naccept", "1", "-rev", version, "-cipher", s.Cipher});
  ASSERT_TRUE(server.Started());
  RecordRelay relay(server.Port());
  const std::string keylog = ScratchPath() + "/" + s.Name + ".mte.keylog";
  // With -no_etm the client does not offer Encrypt-then-MAC. That extension would put the MAC over
  // the ciphertext, and the layout checked here would not apply.
  PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(relay.Port()), version,
                      "-cipher", s.Cipher, "-no_etm", "-keylogfile", keylog, "-quiet", "-ign_eof"},
                     ScratchPath() + "/" + s.Name + ".mte.client.log");
  std::string line;
  for (int i = 0; i < 2000; ++i) line += static_cast<char>('a' + i % 26);
  client.WriteInput(line + "\nCLOSE\n");
  ASSERT_EQ(client.WaitExit(), 0) << client.Log();
  server.Process().WaitExit();
  const std::vector<TlsRecord> records = relay.Records();
  const TBytes clientHello = HandshakeBytes(records, true);
  const TBytes serverHello = HandshakeBytes(records, false);
  ASSERT_GE(clientHello.size(), 38u);
  ASSERT_GE(serverHello.size(), 38u);
  const std::string cipherName = "aes";
  // TLS 1.0 derives the first IV with the keys. From TLS 1.1 on each record brings its own, so
  // none is asked for.
  const size_t ivLength = s.Protocol == spTls1 ? static_cast<size_t>(s.IVLength) : 0;
  std::map<std::string, std::vector<TBytes>> keys;  // key, IV, MAC key
  {
    std::istringstream out(tlstest::RunOracle(
        "/usr/bin/python3 '" + OracleScript() + "' mtekeys '" + keylog + "' " + OracleVersion(s.Protocol) + " " +
        s.PrfHash + " " + std::to_string(MacLength(s.Hash)) + " " + std::to_string(s.KeyLength) + " " +
        std::to_string(ivLength) + " " + BytesToHex(TBytes(clientHello.begin() + 6, clientHello.begin() + 38)) + " " +
        BytesToHex(TBytes(serverHello.begin() + 6, serverHello.begin() + 38))));
    std::string side, key, iv, mac;
    int epoch = 0;
    // One line for each side is expected. A second line for the same side would replace the first,
    // and the count of 2 below would not show it.
    while (out >> side >> epoch >> key >> iv >> mac)
      keys[side] = {HexToBytes(key), iv == "-" ? TBytes() : HexToBytes(iv), HexToBytes(mac)};
  }
  ASSERT_EQ(keys.size(), 2u);
  // The client's text goes out as typed, while the server's is the line reversed.
  CheckMteSession(records, keys, s.Protocol, "aes", s.Hash, line + "\nCLOSE\n", std::string(line.rbegin(), line.rend()));
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, MteLiveSessionTest, ::testing::ValuesIn(kMteSessions),
                         [](const auto& info) { return std::string(info.param.Name); });


// The legacy suites: gnutls-serv and gnutls-cli in a private network, the
// client's key log (SSLKEYLOGFILE) giving the keys.
struct GnutlsCase {
  const char* Name;
  // A GnuTLS priority string that leaves one version, one cipher and RSA key exchange, so the
  // negotiated suite is fixed by the client.
  const char* Priority;  // the client's
  const char* Cipher;    // the oracle's
  int KeyLength;
  int IVLength;
  const char* Hash;
};

void PrintTo(const GnutlsCase& c, std::ostream* os) { *os << c.Name; }

const GnutlsCase kGnutlsSessions[] = {
    {"Tls10Rc4Sha", "NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+ARCFOUR-128:-MAC-ALL:+SHA1:-KX-ALL:+RSA", "rc4", 16, 0,
     "sha1"},
    {"Tls10Rc4Md5", "NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+ARCFOUR-128:-MAC-ALL:+MD5:-KX-ALL:+RSA", "rc4", 16, 0,
     "md5"},
    {"Tls10TripleDesSha", "NORMAL:-VERS-ALL:+VERS-TLS1.0:-CIPHER-ALL:+3DES-CBC:-KX-ALL:+RSA", "3des", 24, 8, "sha1"},
    {"Tls12TripleDesSha", "NORMAL:-VERS-ALL:+VERS-TLS1.2:-CIPHER-ALL:+3DES-CBC:-KX-ALL:+RSA", "3des", 24, 8, "sha1"},
};

class GnutlsSessionTest : public ::testing::TestWithParam<GnutlsCase> {};

TEST_P(GnutlsSessionTest, EveryRecordOpensByteExactlyAsPythonOpensIt) {
  using namespace tlspeer;
  const GnutlsCase& g = GetParam();
  const CertificateSet& certs = Certificates(KeyKind::Rsa);
  // The server allows all the old versions and ciphers of the table at once, so it stays the same
  // for each row. %NO_ETM keeps Encrypt-then-MAC off, as the client's string does below.
  const std::string serverPriority =
      "NORMAL:+VERS-TLS1.0:+VERS-TLS1.1:+ARCFOUR-128:+3DES-CBC:+RSA:+SHA1:+MD5:%VERIFY_ALLOW_SIGN_WITH_SHA1:%NO_ETM";
  const std::string keylog = ScratchPath() + "/" + g.Name + ".gnutls.keylog";
  // Removes a log left from an earlier run, so that the keys can come from this session alone.
  std::remove(keylog.c_str());
  std::vector<TlsRecord> records;
  const std::string text = "a line for the echo server, then the end";
  // Everything that needs the two programs runs inside, the checks too. An ASSERT leaves just the
  // lambda, not the test.
  EXPECT_TRUE(RunInPrivateNetwork([&] {
    const int port = FreePort();
    PeerProcess server({"gnutls-serv", "--port", std::to_string(port), "--x509certfile", certs.LeafChain,
                        "--x509keyfile", certs.LeafKey, "--priority", serverPriority, "--echo"},
                       ScratchPath() + "/" + g.Name + ".gnutls-serv.log");
    // The relay connects to this port, so the server has to be listening before the client starts.
    ASSERT_TRUE(server.WaitListening(port)) << server.Log();
    RecordRelay relay(port);
    PeerProcess client({"env", "SSLKEYLOGFILE=" + keylog, "gnutls-cli", "--insecure", "--port",
                        std::to_string(relay.Port()), "--priority", std::string(g.Priority) + ":%NO_ETM",
                        "127.0.0.1"},
                       ScratchPath() + "/" + g.Name + ".gnutls-cli.log");
    client.WriteInput(text + "\n");
    // Leaves time for the handshake and the echo. If the input closed at once, the client might
    // end before the server's text came back, and the server direction would have nothing to find.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    client.CloseInput();
    client.WaitExit();
    // The server would go on serving, so it is stopped here before the records are read.
    server.Stop();
    records = relay.Records();
    const TBytes clientHello = HandshakeBytes(records, true);
    const TBytes serverHello = HandshakeBytes(records, false);
    ASSERT_GE(clientHello.size(), 38u) << client.Log();
    ASSERT_GE(serverHello.size(), 38u) << client.Log();
    // The version is read from the client's priority string, which names exactly one. Any string
    // without TLS1.2 is treated as TLS 1.0.
    const TKqSSLProtocol protocol = std::string(g.Priority).find("TLS1.2") != std::string::npos ? spTls12 : spTls1;
    const size_t ivLength = protocol == spTls1 ? static_cast<size_t>(g.IVLength) : 0;
    std::map<std::string, std::vector<TBytes>> keys;
    std::istringstream out(tlstest::RunOracle(
        "/usr/bin/python3 '" + OracleScript() + "' mtekeys '" + keylog + "' " + OracleVersion(protocol) +
        " sha256 " + std::to_string(MacLength(g.Hash)) + " " + std::to_string(g.KeyLength) + " " +
        std::to_string(ivLength) + " " + BytesToHex(TBytes(clientHello.begin() + 6, clientHello.begin() + 38)) + " " +
        BytesToHex(TBytes(serverHello.begin() + 6, serverHello.begin() + 38))));
    std::string side, key, iv, mac;
    int epoch = 0;
    while (out >> side >> epoch >> key >> iv >> mac)
      keys[side] = {HexToBytes(key), iv == "-" ? TBytes() : HexToBytes(iv), HexToBytes(mac)};
    ASSERT_EQ(keys.size(), 2u) << client.Log();
    // The server echoes the line unchanged, so both directions are searched for the same text.
    CheckMteSession(records, keys, protocol, g.Cipher, g.Hash, text, text);
  }));
}

INSTANTIATE_TEST_SUITE_P(Gnutls, GnutlsSessionTest, ::testing::ValuesIn(kGnutlsSessions),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tavrin
