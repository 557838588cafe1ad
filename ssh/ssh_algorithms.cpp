// Default preference lists, name-lists, identification lines and the re-key
// limit parser of the SSH client.
#include "ssh/ssh_algorithms.h"

#include <array>
#include <cmath>

#include "base/rtl_exception.h"

namespace tavrin {

namespace {

// Supplies the SSH client's default algorithm preferences and converts lists and settings into the
// text or numbers the client works with. The constant arrays back the Defaults methods, from which
// the list classes fill and compare themselves. A host-key list becomes a name-list through
// GetSSHHostKeyNameList, which asks GetSSHHostKeySignatureNames for each item and so leaves out
// the SHA-1 name outside legacy mode. The functions share no mutable state and can be called in
// any order.
constexpr std::array<TKqSymmetricAlgorithm, 6> kDefaultCiphers{
    saAES256_ctr, saAES192_ctr, saAES128_ctr, saAES256_gcm, saAES128_gcm, saChacha20Poly1305};

constexpr std::array<TKqHMACAlgorithm, 4> kDefaultMacs{hmacSHA2_256_etm, hmacSHA2_512_etm, hmacSHA2_256,
                                                       hmacSHA2_512};

constexpr std::array<TKqKeyExchangeAlgorithm, 8> kDefaultKeyExchanges{
    keCurve25519Sha256, keECDHSha2Nistp521, keECDHSha2Nistp384, keECDHSha2Nistp256,
    keDHExchSha256,     keDHGroup16Sha512,  keDHGroup18Sha512,  keDHGroup14Sha256};

constexpr std::array<TKqAsymmetricAlgorithm, 2> kDefaultHostKeys{aaRSA, aaEC};

// The RSA signature over SHA-1, offered only for legacy peers.
constexpr const char* kSha1RsaSignature = "ssh-rsa";

}  // namespace

// The span views a constant array with static storage, so it stays valid without a copy.
std::span<const TKqSymmetricAlgorithm> TKqSSHCiphers::Defaults() noexcept { return kDefaultCiphers; }
std::span<const TKqHMACAlgorithm> TKqSSHHMacAlgorithms::Defaults() noexcept { return kDefaultMacs; }
std::span<const TKqKeyExchangeAlgorithm> TKqSSHKeyExchangeAlgorithms::Defaults() noexcept {
  return kDefaultKeyExchanges;
}
std::span<const TKqAsymmetricAlgorithm> TKqSSHHostKeyAlgorithms::Defaults() noexcept { return kDefaultHostKeys; }

std::string GetSSHNameList(const TKqCollection& List) { return List.GetAsString(); }

std::string GetSSHHostKeySignatureNames(TKqAsymmetricAlgorithm Algorithm, bool Legacy) {
  const std::string all = CipherFactory::GetSSHHostKeyAlgorithms(Algorithm);
  if (Legacy || Algorithm != aaRSA) return all;
  std::string out;
  size_t start = 0;
  // For "rsa-sha2-256,rsa-sha2-512,ssh-rsa" the commas are at 12 and 25 and the last name ends at
  // the size, 33. start then becomes 34, which ends the loop.
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    const std::string name = all.substr(start, end - start);
    if (name != kSha1RsaSignature) {
      if (!out.empty()) out += ',';
      out += name;
    }
    start = end + 1;
  }
  return out;
}

std::string GetSSHHostKeyNameList(const TKqSSHHostKeyAlgorithms& List, bool Legacy) {
  std::string out;
  for (int i = 0; i < List.Count(); ++i) {
    if (i > 0) out += ',';
    out += GetSSHHostKeySignatureNames(List.Items(i)->GetAlgorithm(), Legacy);
  }
  return out;
}

std::string TSshUtils::GetClientVersion2(bool Ssh1) {
  return Ssh1 ? "SSH-1.5-Korvex-1.0" : "SSH-2.0-Korvex_10.5";
}

int64_t TSshUtils::ParseRekeyLimit(std::string& Text) {
  if (Text.empty()) return 0;
  double multiplier = 1024;
  // The search order decides, not the position: a "G" anywhere wins over an earlier "M" or "K".
  // unit stays npos only when all three searches fail.
  size_t unit = Text.find('G');
  if (unit != std::string::npos) {
    multiplier = 1073741824.0;
  } else if ((unit = Text.find('M')) != std::string::npos) {
    multiplier = 1048576.0;
  } else if ((unit = Text.find('K')) != std::string::npos) {
    multiplier = 1024.0;
  }
  std::string number = Text;
  if (unit != std::string::npos) {
    // "512KB" leaves "512K" in Text and "512" in number, giving 512 * 1024 = 524288.
    Text.resize(unit + 1);
    number = Text.substr(0, unit);
  }
  // Read with an explicit "." separator: the process locale never decides
  // what a setting means.
  const TFormatSettings dot{};
  const long double value = StrToFloat(Trim(number), dot) * multiplier;
  // 2^63 is the first value beyond int64; nearbyint rounds ties to even
  // under the default rounding mode.
  const long double rounded = std::nearbyint(value);
  // Must come before the cast, since converting an out-of-range floating value to int64_t is
  // undefined. NaN passes both comparisons, so isfinite has to catch it.
  if (!std::isfinite(rounded) || rounded >= 9223372036854775808.0L || rounded < -9223372036854775808.0L)
    throw EConvertError(Format("\"%s\" is an invalid float", number.c_str()));
  return static_cast<int64_t>(rounded);
}

std::vector<std::string> TSshUtils::SplitNameList(const std::string& List) {
  std::vector<std::string> out;
  size_t start = 0;
  // "a,,b" yields "a" and "b": the second pass finds its comma at start, so the piece is empty and
  // skipped.
  while (start <= List.size()) {
    const size_t comma = List.find(',', start);
    const size_t end = comma == std::string::npos ? List.size() : comma;
    if (end > start) out.push_back(List.substr(start, end - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace tavrin
