// The binary packet layer: packets of the four protection schemes against a
// python3-cryptography reference built independently from RFC 4253, RFC
// 5647 and the OpenSSH ChaCha20-Poly1305 construction; the receive side
// reading them back whole, byte by byte and through a socketpair; tampering
// refused before decryption where the scheme allows; the size and padding
// limits; random cuts and flips.
#include "ssh/ssh_packet.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "crypto/cipher_factory.h"
#include "crypto/kq_utils.h"
#include "ssh/ssh_socket.h"
#include "ssh/ssh_test_util.h"

namespace tavrin {
namespace {

using testing::MessageOf;
using testing::TPatternRandom;

// Packets are built by one TSsh2Packet, copied out as wire bytes, and fed through a TDataPacket
// into a second one keyed with the same fixed patterns, so every result is repeatable. The
// parameterised PacketScheme fixture does the keying and sending for the scheme table. The size
// tests write packets by hand where Build would not produce them, and the socket tests put a
// TPlainSocket and a collecting handler on the receiving end. Both sides must see the packets in
// the same order, because cipher state and sequence number advance with each one. The last test
// covers TIPEndPoint and is independent of the rest.
const char* const kBadMac = "The computed hash verification does not correspond to the recieved";

// Deterministic filler: byte i is seed + 37*i + i/8, modulo 256. With seed 1 it starts 1, 38, 75,
// and byte 8 is 1 + 296 + 1 = 298, which wraps to 42. Without the i/8 term the data would repeat
// every 256 bytes, and a block delivered twice or swapped could go unnoticed.
TBytes Pattern(size_t n, uint8_t seed) {
  TBytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 37 * i + (i >> 3));
  return b;
}

// Forwards every call to the cipher it wraps and counts the transforms.
class TCountingTransform : public TInterfacedObject, public ICryptoTransform {
 public:
  explicit TCountingTransform(TIntfPtr<ICryptoTransform> Inner) : inner_(std::move(Inner)) {}
  void TransformBlock(TBytes& B, int32_t O, int32_t C) override {
    ++Transforms;
    inner_->TransformBlock(B, O, C);
  }
  int32_t TransformBlockTo(const TBytes& I, int32_t IO, int32_t IC, TBytes& O, int32_t OO) override {
    ++Transforms;
    return inner_->TransformBlockTo(I, IO, IC, O, OO);
  }
  void TransformFinalBlock(TBytes& B, int32_t O, int32_t C) override {
    ++Transforms;
    inner_->TransformFinalBlock(B, O, C);
  }
  // Calls that set up IVs, counters and tags are forwarded uncounted, so checking a tag does not
  // look like decrypting.
  void SetIV(const TBytes& B, int32_t O, int32_t C) override { inner_->SetIV(B, O, C); }
  void IncrementCounter() override { inner_->IncrementCounter(); }
  void IncrementInvocationCounter() override { inner_->IncrementInvocationCounter(); }
  void ComputeAuthTag(TBytes& T, const TBytes& B, int32_t O, int32_t C) override { inner_->ComputeAuthTag(T, B, O, C); }
  void SetAuthData(const TBytes& B) override { inner_->SetAuthData(B); }
  void SetAuthDataRange(const TBytes& B, int32_t O, int32_t C) override { inner_->SetAuthDataRange(B, O, C); }
  void SetExpectedTag(const TBytes& B, int32_t O, int32_t C) override { inner_->SetExpectedTag(B, O, C); }
  TCipherMode GetMode() const override { return inner_->GetMode(); }
  void SetMode(TCipherMode M) override { inner_->SetMode(M); }
  void GetTag(TBytes& T) const override { inner_->GetTag(T); }
  int32_t GetInputBlockSize() const override { return inner_->GetInputBlockSize(); }

  // Rises by one for each transform call, whatever its length; tests compare it before and after a
  // step rather than with a fixed number.
  int Transforms = 0;

 private:
  TIntfPtr<ICryptoTransform> inner_;
};

// One row of the scheme table. OracleMode and BlockSize go to the Python reference, while
// LengthInClear is handed to SetCiphers and also decides whether a forged packet must be refused
// with no decryption at all.
struct Scheme {
  const char* Name;
  const char* OracleMode;
  int BlockSize;
  TKqSymmetricAlgorithm Cipher;
  int KeySize;
  int IVSize;
  bool HasMac;
  TKqHMACAlgorithm Mac;
  bool LengthInClear;
};

// The two rows without a MAC still name hmacSHA2_256, because the fuzz test asks for the HMAC size
// of every row before it looks at HasMac. The ChaCha20 row has a 64-byte key, which yields two
// ciphers, and no IV.
const Scheme kSchemes[] = {
    {"aes256_ctr_hmac_sha2_256", "classic", 16, saAES256_ctr, 32, 16, true, hmacSHA2_256, false},
    {"aes128_ctr_hmac_sha2_256_etm", "etm", 16, saAES128_ctr, 16, 16, true, hmacSHA2_256_etm, true},
    {"aes128_ctr_hmac_sha2_512_etm", "etm", 16, saAES128_ctr, 16, 16, true, hmacSHA2_512_etm, true},
    {"aes256_gcm", "gcm", 16, saAES256_gcm, 32, 12, false, hmacSHA2_256, true},
    {"chacha20_poly1305", "chacha", 8, saChacha20Poly1305, 64, 0, false, hmacSHA2_256, true},
};

// GoogleTest finds this by argument-dependent lookup and shows the scheme's name in failure
// messages instead of the raw bytes of the struct.
void PrintTo(const Scheme& S, std::ostream* Out) { *Out << S.Name; }

class PacketScheme : public ::testing::TestWithParam<Scheme> {
 protected:
  const Scheme& S() const { return GetParam(); }
  // Key, IV and MAC key use the seeds 1, 2 and 3, so they differ from each other, yet sender,
  // receiver and reference all derive the same values.
  TBytes Key() const { return Pattern(static_cast<size_t>(S().KeySize), 1); }
  TBytes IV() const { return Pattern(static_cast<size_t>(S().IVSize), 2); }
  TBytes MacKey() const { return Pattern(static_cast<size_t>(CipherFactory::GetHMACSize(S().Mac)), 3); }

  // Keys one direction; Counter, when given, wraps the cipher that decrypts
  // the payload.
  void Key(TSsh2Packet& P, bool Encrypt, TIntfPtr<TCountingTransform>* Counter = nullptr) const {
    // A null MAC tells the packet that the cipher itself authenticates.
    TIntfPtr<IHashTransform> mac = S().HasMac ? CipherFactory::CreateHMAC(S().Mac, MacKey()) : nullptr;
    if (S().Cipher == saChacha20Poly1305) {
      TIntfPtr<ICryptoTransform> header, main;
      CreateSshChaCha20Poly1305(Key(), header, main);
      // Only the payload cipher is wrapped. The header cipher has to decrypt the length of even a
      // forged packet, and counting that would spoil the check in FlippedBitIsRefused.
      if (Counter != nullptr) main = *Counter = MakeIntf<TCountingTransform>(main);
      P.SetCiphers(header, main, mac, true);
      return;
    }
    TIntfPtr<ICryptoTransform> c = CreateSshCipher(S().Cipher, Key(), IV(), Encrypt);
    if (Counter != nullptr) c = *Counter = MakeIntf<TCountingTransform>(c);
    P.SetCiphers(c, nullptr, mac, S().LengthInClear);
  }

  std::vector<TBytes> Payloads() const {
    std::vector<TBytes> out;
    for (size_t n : {1, 11, 16, 31, 100, 1000, 4096}) out.push_back(Pattern(n, static_cast<uint8_t>(n)));
    return out;
  }

  // Builds all payloads with one packet object keyed once, so packet k carries sequence number k
  // and continues the cipher state of the packets before it. A receiver therefore has to read them
  // from the first one on.
  std::vector<TBytes> Send(const std::vector<TBytes>& Payloads) const {
    TSsh2Packet p;
    Key(p, true);
    // Padding bytes come from this fixed pattern; the reference gets the same 251 bytes and can
    // reproduce the padding exactly.
    auto random = MakeIntf<TPatternRandom>(Pattern(251, 9));
    std::vector<TBytes> wire;
    for (const TBytes& payload : Payloads) {
      p.Build(payload, 0, static_cast<int32_t>(payload.size()), *random);
      wire.emplace_back(p.WireData(), p.WireData() + p.WireLength());
    }
    return wire;
  }
};

TEST_P(PacketScheme, WireBytesMatchTheReference) {
  const auto payloads = Payloads();
  const auto wire = Send(payloads);
  // Arguments are separated by spaces, so an empty IV or MAC key would vanish and shift those
  // after it; "00" holds the place.
  std::string command = "/usr/bin/python3 " + testing::SshTestFile("packet_oracle.py") + " " + S().OracleMode +
                        " " + std::to_string(S().BlockSize) + " " + BytesToHex(Key()) + " " +
                        (IV().empty() ? "00" : BytesToHex(IV())) + " " +
                        (S().HasMac ? BytesToHex(MacKey()) : "00") + " " + BytesToHex(Pattern(251, 9));
  for (const TBytes& p : payloads) command += " " + BytesToHex(p);
  // Standard error is merged into the output so that a Python traceback shows up in the assertion
  // message below.
  const std::string out = testing::RunCommand(command + " 2>&1");
  std::vector<std::string> lines;
  // Splits at newlines. A last line without one ends at out.size(), and a final newline adds no
  // empty line because start then equals out.size().
  for (size_t start = 0, end; start < out.size(); start = end + 1) {
    end = out.find('\n', start);
    if (end == std::string::npos) end = out.size();
    lines.push_back(out.substr(start, end - start));
  }
  // Must be an ASSERT: with fewer lines than packets, lines[i] below would run past the end.
  ASSERT_EQ(lines.size(), wire.size()) << out;
  for (size_t i = 0; i < wire.size(); ++i) EXPECT_EQ(BytesToHex(wire[i]), lines[i]) << "packet " << i;
}

TEST_P(PacketScheme, ReadBackWholeAndByteByByte) {
  const auto payloads = Payloads();
  const auto wire = Send(payloads);
  // Each pass starts with a fresh receiver, as the cipher state and sequence number must begin at
  // zero packets again.
  for (bool oneByOne : {false, true}) {
    SCOPED_TRACE(oneByOne ? "byte by byte" : "at once");
    TSsh2Packet r;
    Key(r, false);
    TDataPacket data;
    std::vector<TBytes> got;
    int32_t needed = 0;
    for (const TBytes& w : wire) {
      if (!oneByOne) data.Append(w.data(), static_cast<int32_t>(w.size()));
      for (size_t k = 0; oneByOne && k < w.size(); ++k) {
        data.Append(&w[k], 1);
        if (r.TryExtract(data, needed)) {
          // Only the first Length() bytes of Payload() are taken as the payload.
          got.emplace_back(r.Payload().begin(), r.Payload().begin() + r.Length());
          data.Compact();
        } else {
          // An incomplete packet must ask for at least one more byte, or a caller that reads
          // exactly what is needed would stop making progress.
          EXPECT_GT(needed, 0);
        }
      }
      while (!oneByOne && r.TryExtract(data, needed)) got.emplace_back(r.Payload().begin(), r.Payload().begin() + r.Length());
    }
    EXPECT_EQ(got, payloads);
    EXPECT_EQ(r.SequenceNumber(), payloads.size());
    EXPECT_FALSE(data.HasData());
  }
}

TEST_P(PacketScheme, FlippedBitIsRefused) {
  const auto payloads = Payloads();
  const auto wire = Send(payloads);
  // The third packet is the forged one, so that two good packets have already moved the receiver's
  // cipher state and sequence number on.
  const TBytes& first = wire[2];
  // One byte in the MAC or tag, one in the encrypted payload.
  for (size_t at : {first.size() - 1, size_t{12}}) {
    SCOPED_TRACE(at);
    TSsh2Packet r;
    TIntfPtr<TCountingTransform> counter;
    Key(r, false, &counter);
    TDataPacket data;
    data.Append(wire[0].data(), static_cast<int32_t>(wire[0].size()));
    data.Append(wire[1].data(), static_cast<int32_t>(wire[1].size()));
    int32_t needed = 0;
    ASSERT_TRUE(r.TryExtract(data, needed));
    ASSERT_TRUE(r.TryExtract(data, needed));
    TBytes bad = first;
    bad[at] ^= 0x10;
    data.Append(bad.data(), static_cast<int32_t>(bad.size()));
    // Taken after the two good packets, whose decryption has already been counted.
    const int before = counter->Transforms;
    int code = 0;
    EXPECT_EQ(MessageOf([&] { r.TryExtract(data, needed); }, &code), kBadMac);
    EXPECT_EQ(code, seHashVerificationNotCorrespond);
    // Encrypt-then-MAC and the AEAD schemes never decrypt a forged packet.
    if (S().LengthInClear) {
      // The classic scheme is left out because its length field is encrypted: the receiver has to
      // decrypt the start of the packet to learn where the MAC is.
      EXPECT_EQ(counter->Transforms, before);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Schemes, PacketScheme, ::testing::ValuesIn(kSchemes),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// --- Sizes and limits --------------------------------------------------------------

TEST(PacketSizes, PaddingAndLengths) {
  auto random = MakeIntf<TPatternRandom>(Pattern(16, 5));
  TSsh2Packet none;
  none.Build(TBytes{0x42}, 0, 1, *random);
  // After Build, Length() is the value of the length field. With one payload byte, 4 + 1 + 1 = 6
  // bytes need at least 4 of padding, and the next multiple of 8 is 16; that makes 10 bytes of
  // padding and a length of 1 + 1 + 10 = 12.
  EXPECT_EQ(none.Length(), 12);
  EXPECT_EQ(none.WireLength(), 16);

  TSsh2Packet aes;
  aes.SetCiphers(CreateSshCipher(saAES128_ctr, Pattern(16, 1), Pattern(16, 2), true), nullptr,
                 CipherFactory::CreateHMAC(hmacSHA2_256, Pattern(32, 3)), false);
  aes.Build(Pattern(11, 4), 0, 11, *random);
  // 4 + 1 + 11 = 16 already fills a cipher block, but the minimum of 4 padding bytes is still due,
  // so the packet grows by a whole block to 32.
  EXPECT_EQ(aes.WireLength() - aes.MacLength(), 32);
  EXPECT_EQ(aes.MacLength(), 32);
}

// A plain packet of length L: padding P, then zero bytes.
TBytes PlainPacket(uint32_t L, uint8_t P) {
  // At least 5 bytes, so that the padding byte at index 4 exists even when L is 0.
  TBytes b(std::max<size_t>(5, 4 + static_cast<size_t>(L)));
  PutUInt32BE(L, b.data(), 0);
  b[4] = P;
  return b;
}

TEST(PacketSizes, LargestPacketAcceptedOneMoreRefused) {
  {
    TSsh2Packet r;
    TDataPacket data;
    const TBytes p = PlainPacket(kSshMaxPacketLength, 4);
    data.Append(p.data(), static_cast<int32_t>(p.size()));
    int32_t needed = -1;
    ASSERT_TRUE(r.TryExtract(data, needed));
    // After TryExtract, Length() is the payload alone: the length field less one padding-length
    // byte and 4 bytes of padding, here 133120 - 5 = 133115.
    EXPECT_EQ(r.Length(), kSshMaxPacketLength - 5);
  }
  {
    TSsh2Packet r;
    TDataPacket data;
    const TBytes p = PlainPacket(kSshMaxPacketLength + 1, 4);
    // Just the length field is supplied, so the refusal has to come before any of the body is
    // waited for.
    data.Append(p.data(), 4);
    int32_t needed = 0, code = 0;
    EXPECT_EQ(MessageOf([&] { r.TryExtract(data, needed); }, &code), "Packet size 133121 is invalid");
    EXPECT_EQ(code, seInvalidPacketSize);
  }
  {
    // Empty packets are refused as well.
    TSsh2Packet r;
    TDataPacket data;
    const TBytes p = PlainPacket(0, 4);
    data.Append(p.data(), 4);
    int32_t needed = 0, code = 0;
    EXPECT_EQ(MessageOf([&] { r.TryExtract(data, needed); }, &code), "Packet size 0 is invalid");
  }
}

// The largest packet with a MAC must not be refused just because only its
// first bytes have arrived.
TEST(PacketSizes, LargestPacketWithMacArrivingInPieces) {
  TSsh2Packet r;
  // No cipher, but an encrypt-then-MAC hash: the length can be read at once and the 64-byte MAC
  // counts towards what is still missing.
  r.SetCiphers(nullptr, nullptr, CipherFactory::CreateHMAC(hmacSHA2_512_etm, Pattern(64, 3)), true);
  TDataPacket data;
  const TBytes p = PlainPacket(kSshMaxPacketLength, 4);
  data.Append(p.data(), 4);
  int32_t needed = 0;
  EXPECT_FALSE(r.TryExtract(data, needed));
  // The count is what is missing, not the total: the 4 length bytes are already here, so 133120 +
  // 64 = 133184 remain.
  EXPECT_EQ(needed, kSshMaxPacketLength + 64);
}

TEST(PacketSizes, ShortPaddingRefusedDespiteGoodMac) {
  // 3 and 0 are below the minimum of 4, while 20 is more than the 16 bytes the packet claims to
  // hold. All three give the same message and code.
  for (uint8_t padding : {3, 0, 20}) {
    SCOPED_TRACE(static_cast<int>(padding));
    // A packet of 16 bytes, padding byte as given, MAC right.
    const TBytes key = Pattern(32, 7);
    // The MAC covers the 32-bit sequence number followed by the packet; four zero bytes are number
    // 0, the first packet of a fresh receiver.
    TBytes seqAndPacket(4);
    TBytes plain = PlainPacket(16, padding);
    seqAndPacket.insert(seqAndPacket.end(), plain.begin(), plain.end());
    TBytes mac = CipherFactory::CreateHMAC(hmacSHA2_256, key)->ComputeHash(seqAndPacket);
    plain.insert(plain.end(), mac.begin(), mac.end());

    TSsh2Packet r;
    // Same key as above, so the MAC check passes and only the padding check can refuse the packet.
    r.SetCiphers(nullptr, nullptr, CipherFactory::CreateHMAC(hmacSHA2_256, key), false);
    TDataPacket data;
    data.Append(plain.data(), static_cast<int32_t>(plain.size()));
    int32_t needed = 0, code = 0;
    EXPECT_EQ(MessageOf([&] { r.TryExtract(data, needed); }, &code), "Received padding length exceeds packet size");
    EXPECT_EQ(code, seInvalidPaddingSize);
  }
}

TEST(PacketSizes, ReaderOverThePayload) {
  auto random = MakeIntf<TPatternRandom>(Pattern(16, 5));
  TSsh2Packet s, r;
  TSSH2DataStream w;
  w.WriteMessageType(20);
  w.WriteAString("curve25519-sha256");
  const TBytes payload = w.ToBytes();
  s.Build(payload, 0, static_cast<int32_t>(payload.size()), *random);
  TDataPacket data;
  data.Append(s.WireData(), s.WireLength());
  int32_t needed = 0;
  ASSERT_TRUE(r.TryExtract(data, needed));
  auto reader = CreateFromPacket(r);
  // 22 bytes: the type, a 4-byte string length and the 17 characters of the name.
  EXPECT_EQ(reader->Rest(), static_cast<int>(payload.size()));
  EXPECT_EQ(reader->ReadByte(), 20);
  const TBytes name = reader->ReadString();
  EXPECT_EQ(std::string(name.begin(), name.end()), "curve25519-sha256");
  // Padding follows the payload in the packet, but the reader must stop at the payload's end
  // instead of handing padding out as data.
  EXPECT_EQ(MessageOf([&] { reader->ReadByte(); }), "Unexpected end of data packet");
}

TEST(PacketSizes, SequenceNumbersRunOnAcrossNewKeysAndResetOnlyOnRequest) {
  auto random = MakeIntf<TPatternRandom>(Pattern(16, 5));
  TSsh2Packet s;
  for (int i = 0; i < 3; ++i) s.Build(TBytes{1}, 0, 1, *random);
  // The sequence number goes into the MAC, so if new keys restarted it on one side only, every
  // later packet would be refused.
  s.SetCiphers(CreateSshCipher(saAES128_ctr, Pattern(16, 1), Pattern(16, 2), true), nullptr, nullptr, false);
  EXPECT_EQ(s.SequenceNumber(), 3u);
  s.ResetSequenceNumber();
  EXPECT_EQ(s.SequenceNumber(), 0u);
}

// --- Random cuts and flips ------------------------------------------------------------

TEST(PacketFuzz, RandomCutsAndFlipsNeverCrash) {
  // A fixed seed, so a failing round comes back on the next run.
  std::mt19937 rng(12345);
  for (const Scheme& scheme : kSchemes) {
    SCOPED_TRACE(scheme.Name);
    TBytes key = Pattern(static_cast<size_t>(scheme.KeySize), 1), iv = Pattern(static_cast<size_t>(scheme.IVSize), 2);
    TBytes macKey = Pattern(static_cast<size_t>(CipherFactory::GetHMACSize(scheme.Mac)), 3);
    // Keys a packet as PacketScheme::Key does; this test loops over the table itself and has no
    // fixture to call.
    auto keyed = [&](TSsh2Packet& p, bool enc) {
      TIntfPtr<IHashTransform> mac = scheme.HasMac ? CipherFactory::CreateHMAC(scheme.Mac, macKey) : nullptr;
      if (scheme.Cipher == saChacha20Poly1305) {
        TIntfPtr<ICryptoTransform> h, m;
        CreateSshChaCha20Poly1305(key, h, m);
        p.SetCiphers(h, m, mac, true);
      } else {
        p.SetCiphers(CreateSshCipher(scheme.Cipher, key, iv, enc), nullptr, mac, scheme.LengthInClear);
      }
    };
    for (int round = 0; round < 40; ++round) {
      TSsh2Packet s;
      keyed(s, true);
      auto random = MakeIntf<TPatternRandom>(Pattern(64, static_cast<uint8_t>(round)));
      TBytes stream;
      for (int k = 0; k < 4; ++k) {
        TBytes payload = Pattern(rng() % 300 + 1, static_cast<uint8_t>(k));
        s.Build(payload, 0, static_cast<int32_t>(payload.size()), *random);
        stream.insert(stream.end(), s.WireData(), s.WireData() + s.WireLength());
      }
      // Even rounds flip one bit anywhere in the stream, length fields included; odd rounds are
      // only cut short.
      if (round % 2 == 0) stream[rng() % stream.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      // Drops 0 to 39 bytes from the end. Four packets with their MACs or tags are always longer
      // than that, so the size cannot wrap below zero.
      stream.resize(stream.size() - rng() % 40);
      TSsh2Packet r;
      keyed(r, false);
      TDataPacket data;
      size_t fed = 0;
      try {
        int32_t needed = 0;
        while (fed < stream.size()) {
          // Pieces of 1 to 64 bytes, so cuts fall inside length fields, bodies and MACs alike.
          const size_t cut = std::min(stream.size() - fed, static_cast<size_t>(rng() % 64 + 1));
          data.Append(stream.data() + fed, static_cast<int32_t>(cut));
          fed += cut;
          // One piece may complete a packet and begin the next, hence the loop until nothing whole
          // is left.
          while (r.TryExtract(data, needed)) {
          }
          data.Compact();
        }
      } catch (const Exception&) {
        // Refusals are expected; crashes and sanitizer reports are not.
      }
    }
  }
}

// --- Through a socketpair ----------------------------------------------------------------

class TCollectingHandler final : public TSsh2DataHandler {
 public:
  void HandlePacket(TSsh2Packet& Packet) override {
    std::lock_guard<std::mutex> g(m);
    // The payload is copied because the packet object is used again for the next one; the lock is
    // needed as the test thread reads the list.
    Payloads.emplace_back(Packet.Payload().begin(), Packet.Payload().begin() + Packet.Length());
    cv.notify_all();
  }
  // As the connection does: the error ends it.
  void HandleError(const Exception& E) override {
    {
      std::lock_guard<std::mutex> g(m);
      // No notification here: a test that expects an error waits for Closed, which HandleClose
      // signals.
      Errors.push_back(E.Message());
    }
    // Called after the lock is released, since HandleClose takes the same non-recursive mutex and
    // would deadlock if Close ran it on this thread.
    if (Socket != nullptr) Socket->Close();
  }
  void HandleClose() override {
    std::lock_guard<std::mutex> g(m);
    Closed = true;
    cv.notify_all();
  }
  // Waits until Done holds (a generous bound so a broken build ends).
  template <class F>
  bool WaitUntil(F Done) {
    // Done runs with m held, so it may read the fields directly but must not lock m itself. On a
    // timeout the result is whatever Done says at that moment.
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(60), Done);
  }

  std::mutex m;
  std::condition_variable cv;
  std::vector<TBytes> Payloads;
  std::vector<std::string> Errors;
  bool Closed = false;
  // When null, an error is only recorded; otherwise it must be set before BeginReceive, so the
  // first error already finds it.
  TPlainSocket* Socket = nullptr;
};

TEST(PacketSocket, BytesOneAtATimeGiveTheSamePackets) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  testing::TFdVio reader(fds[0]), writer(fds[1]);
  TCollectingHandler handler;
  std::vector<TBytes> payloads;
  TBytes stream;
  {
    TSsh2Packet s;
    s.SetCiphers(CreateSshCipher(saAES256_ctr, Pattern(32, 1), Pattern(16, 2), true), nullptr,
                 CipherFactory::CreateHMAC(hmacSHA2_256, Pattern(32, 3)), false);
    auto random = MakeIntf<TPatternRandom>(Pattern(64, 1));
    // From less than one cipher block to several hundred, with a short packet after the long one
    // to show that the receiver finds the next boundary.
    for (size_t n : {1, 200, 5000, 17}) {
      payloads.push_back(Pattern(n, static_cast<uint8_t>(n)));
      s.Build(payloads.back(), 0, static_cast<int32_t>(n), *random);
      stream.insert(stream.end(), s.WireData(), s.WireData() + s.WireLength());
    }
  }
  // The handler's own receive packet gets the sender's key, IV and MAC key before BeginReceive, as
  // the first bytes may arrive at once.
  handler.ReceivePacket().SetCiphers(CreateSshCipher(saAES256_ctr, Pattern(32, 1), Pattern(16, 2), false), nullptr,
                                     CipherFactory::CreateHMAC(hmacSHA2_256, Pattern(32, 3)), false);
  // Declared after the reader and the handler it points to, and so destroyed before them.
  TPlainSocket socket(&reader, &handler);
  socket.BeginReceive();
  std::thread feed([&] {
    // One write per byte, so the receiver may see any split of the stream.
    for (uint8_t b : stream) writer.Write(&b, 0, 1);
  });
  feed.join();
  EXPECT_TRUE(handler.WaitUntil([&] { return handler.Payloads.size() == payloads.size(); }));
  {
    std::lock_guard<std::mutex> g(handler.m);
    EXPECT_EQ(handler.Payloads, payloads);
    EXPECT_TRUE(handler.Errors.empty());
  }
  // The peer going away closes the socket once and tells the handler.
  writer.Close();
  EXPECT_TRUE(handler.WaitUntil([&] { return handler.Closed; }));
  socket.Close();
}

TEST(PacketSocket, TamperedStreamReportsOnceAndCloses) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  testing::TFdVio reader(fds[0]), writer(fds[1]);
  TCollectingHandler handler;
  TSsh2Packet s;
  auto random = MakeIntf<TPatternRandom>(Pattern(64, 1));
  s.SetCiphers(nullptr, nullptr, CipherFactory::CreateHMAC(hmacSHA2_256, Pattern(32, 3)), false);
  handler.ReceivePacket().SetCiphers(nullptr, nullptr, CipherFactory::CreateHMAC(hmacSHA2_256, Pattern(32, 3)), false);
  s.Build(Pattern(40, 1), 0, 40, *random);
  TBytes wire(s.WireData(), s.WireData() + s.WireLength());
  // Byte 20 is in the payload, behind the length and padding bytes; the packet keeps its size and
  // fails only at the MAC.
  wire[20] ^= 1;
  TPlainSocket socket(&reader, &handler);
  handler.Socket = &socket;
  socket.BeginReceive();
  writer.Write(wire.data(), 0, static_cast<int32_t>(wire.size()));
  // Closed is set last, after HandleError has recorded its message and closed the socket, so both
  // lists are final for the checks below.
  EXPECT_TRUE(handler.WaitUntil([&] { return handler.Closed; }));
  std::lock_guard<std::mutex> g(handler.m);
  EXPECT_TRUE(handler.Payloads.empty());
  // An ASSERT, because the next line reads the first entry; exactly one error also shows that the
  // close itself is not reported as another.
  ASSERT_EQ(handler.Errors.size(), 1u);
  EXPECT_EQ(handler.Errors[0], kBadMac);
}

}  // namespace
}  // namespace tavrin

namespace tavrin {
namespace {

TEST(IPEndPoint, AddressAndPort) {
  TIPEndPoint none;
  EXPECT_EQ(none.Address(), "");
  EXPECT_EQ(none.Port(), 0);
  TSockAddr a;
  auto* in = reinterpret_cast<sockaddr_in*>(a.Ptr());
  in->sin_family = AF_INET;
  // Port and address are stored in network byte order, so the expectations below check that
  // TIPEndPoint converts both back.
  in->sin_port = htons(2222);
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.Length = sizeof(sockaddr_in);
  TIPEndPoint ep(a);
  EXPECT_EQ(ep.Address(), "127.0.0.1");
  EXPECT_EQ(ep.Port(), 2222);
}

}  // namespace
}  // namespace tavrin
