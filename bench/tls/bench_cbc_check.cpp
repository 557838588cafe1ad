// The time of judging a received TLS 1.2 AES-CBC record, for records of one
// length that are good, carry a bad MAC, or bad padding with the shortest
// and the longest padding length. The constant-time check should show the
// same median for all four (within noise) for each MAC hash; a check whose
// work followed the padding would show the p = 255 records cheaper (about
// four compressions fewer for SHA-1). Good records differ from bad ones by
// the alert and the exception that follow the (public) verdict.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/byte_conv.h"
#include "base/kq_errors.h"
#include "crypto/cipher/rijndael.h"
#include "crypto/crypto_library.h"
#include "crypto/hash/hmac.h"
#include "crypto/hash/kq_hash.h"
#include "crypto/sys_random.h"
#include "tls/tls_handshake_layer.h"
#include "tls/tls_record_layer.h"
#include "vio/receive_buffer.h"

namespace {

using namespace tavrin;
using Clock = std::chrono::steady_clock;

// A handshake layer that answers nothing; its alerts go into the pipe.
class QuietHandshake : public THandshakeLayer {
 public:
  QuietHandshake(TRecordLayer& Layer, TKqSecurityOptions& Options) : THandshakeLayer(Layer, Options) {}
  TKqSSLProtocol GetProtocol() const override { return spTls12; }
  void StartHandshake() override {}
  void Renegotiate() override {}
  void ProcessHandshakeMessage(THandshakeMessage&) override {}
  void AfterHandshakeMessage(TKqHandshakeType) override {}
  void RequestRekey() override {}
  void SendCloseNotify() override {}
  TKqSSLStatus ProcessHandshake(TRecordMessage&) override { return ssOK; }
  TKqSSLStatus ProcessChangeCipherSpec(TRecordMessage&) override { return ssOK; }
  TKqSSLStatus ProcessAlert(TRecordMessage&) override { return ssOK; }
};

TBytes Random(size_t n) {
  TBytes out(n);
  if (n > 0) SystemRandomBytes(out.data(), n);
  return out;
}

TSymmetricAlgorithmPtr Aes(const TBytes& Key) {
  TSymmetricAlgorithmPtr c = TCipher_Rijndael::StaticClassType().Create();
  c->SetMode(cmCBC);
  c->SetKey(Key);
  return c;
}

// A record of Text bytes after the IV: data, MAC, Pad + 1 bytes of Pad.
TBytes Record(const THashAlgorithmClass& Hash, const TBytes& Key, const TBytes& MacKey, size_t Text, size_t Pad,
              bool BreakMac, bool BreakPad) {
  const size_t mac = static_cast<size_t>(Hash.GetHashSize());
  const TBytes data = Random(Text - mac - Pad - 1);
  TBytes input(13 + data.size(), 0);
  input[8] = 23;
  input[9] = 3;
  input[10] = 3;
  StoreBE<uint16_t>(input.data() + 11, static_cast<uint16_t>(data.size()));
  if (!data.empty()) std::memcpy(input.data() + 13, data.data(), data.size());
  THMAC hmac(&Hash, MacKey);
  TBytes digest = hmac.ComputeHash(input);
  if (BreakMac) digest[0] ^= 1;
  TBytes text = data;
  text.insert(text.end(), digest.begin(), digest.end());
  text.insert(text.end(), Pad + 1, static_cast<uint8_t>(Pad));
  if (BreakPad) text[text.size() - 2] ^= 1;
  const TBytes iv = Random(16);
  TSymmetricAlgorithmPtr c = Aes(Key);
  c->SetIV(iv);
  c->Encrypt(text.data(), static_cast<int32_t>(text.size()));
  TBytes record(5 + 16 + text.size(), 0);
  record[0] = 23;
  record[1] = 3;
  record[2] = 3;
  StoreBE<uint16_t>(record.data() + 3, static_cast<uint16_t>(16 + text.size()));
  std::memcpy(record.data() + 5, iv.data(), 16);
  std::memcpy(record.data() + 21, text.data(), text.size());
  return record;
}

// Median nanoseconds of feeding the record to a freshly keyed layer (the
// keying is outside the timed part).
double MedianNs(const THashAlgorithmClass& Hash, const TBytes& Key, const TBytes& MacKey, const TBytes& Wire) {
  std::vector<double> times;
  TKqSecurityOptions options;
  for (int i = 0; i < 3000; ++i) {
    TRecordLayer layer(options, &CreateHandshakeLayer<QuietHandshake>);
    layer.SetReadCipher(Aes(Key), TBytes(), std::make_unique<THMAC>(&Hash, MacKey));
    layer.SetHandshaking(false);
    TRecordMessage message;
    message.EnsureFree(static_cast<int32_t>(Wire.size()));
    std::memcpy(message.Data.data(), Wire.data(), Wire.size());
    message.WritePos = static_cast<int32_t>(Wire.size());
    TReceiveBuffer received(65536);
    int32_t needed = 0;
    const auto start = Clock::now();
    try {
      layer.ProcessRecords(message, received, needed);
    } catch (const EKqAlertError&) {
    }
    times.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
  }
  std::nth_element(times.begin(), times.begin() + static_cast<std::ptrdiff_t>(times.size() / 2), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  CryptoLibraryStart();
  const size_t text = 512;
  struct HashRow {
    const char* Name;
    const THashAlgorithmClass& Class;
  };
  const HashRow hashes[] = {{"HMAC-SHA1", THash_SHA1::StaticClassType()},
                            {"HMAC-SHA256", THash_SHA2_256::StaticClassType()},
                            {"HMAC-SHA384", THash_SHA2_384::StaticClassType()}};
  std::printf("%-12s %12s %12s %12s %12s  (median ns, %zu-byte CBC text)\n", "MAC", "good", "bad MAC",
              "p=0 bad MAC", "p=255 bad pad", text);
  for (const HashRow& h : hashes) {
    const TBytes key = Random(16);
    const TBytes macKey = Random(static_cast<size_t>(h.Class.GetHashSize()));
    const double good = MedianNs(h.Class, key, macKey, Record(h.Class, key, macKey, text, 10, false, false));
    const double badMac = MedianNs(h.Class, key, macKey, Record(h.Class, key, macKey, text, 10, true, false));
    const double p0 = MedianNs(h.Class, key, macKey, Record(h.Class, key, macKey, text, 0, true, false));
    const double p255 = MedianNs(h.Class, key, macKey, Record(h.Class, key, macKey, text, 255, false, true));
    std::printf("%-12s %12.0f %12.0f %12.0f %12.0f\n", h.Name, good, badMac, p0, p255);
  }
  return 0;
}
