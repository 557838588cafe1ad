// The SSH public key blob over the SSH wire reader and writer. The reader
// gathers the fields into a record of its own and hands it to the key only
// after the last check, so a refused blob leaves the key as it was.
#include "pki/keyfiles/kq_ssh_key_blob.h"

#include <memory>
#include <string>
#include <utility>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "crypto/cipher_factory.h"
#include "crypto/cipher_suites.h"
#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/ssh_data_stream.h"
#include "pki/keys/kq_key.h"

namespace tavrin {

namespace {

constexpr const char* kEd25519Name = "ssh-ed25519";

std::string ReadText(TSSHDataReader& Reader) {
  const TBytes bytes = Reader.ReadString();
  return std::string(bytes.begin(), bytes.end());
}

// The engine and point of an EC blob, from the field after the type name on.
TKqECData ReadECFields(TSSHDataReader& Reader, const std::string& Name) {
  TKqECData ec;
  if (SameTextAscii(Name, kEd25519Name)) {
    ec.ECName = x25519;
    auto engine = std::make_unique<TKqECCryptographyX25519>();
    engine->Mode = phHash;
    ec.ECCryptography = std::move(engine);
  } else {
    // The curve part of the type name is not compared with this field.
    const TKqECName curve = TCipherSuites::SSHNameToECName(ReadText(Reader));
    // curve25519 has no "ecdsa" form: such a key would be written back as
    // another blob.
    if (curve == x25519) throw EKqError(seUnknownEllipticCurveId);
    const TKqECParameters& row = KqECParameters(curve);
    ec.ECName = curve;
    ec.ECCryptography = row.CryptographyClass->CreateWithParams(row);
  }
  const TBytes point = Reader.ReadString();
  ec.PublicPoint = ec.ECCryptography->DecodePoint(point, 0, static_cast<int>(point.size()));
  return ec;
}

const TBigInteger& Present(const std::unique_ptr<TBigInteger>& Value) {
  if (!Value) throw EKqError(seKeyNotReady);
  return *Value;
}

}  // namespace

void TKqSSHKeyBlob::Read(TKqKey& Key, const TBytes& Blob) {
  TSSH2DataReader reader(Blob);
  const std::string name = ReadText(reader);
  const TKqAsymmetricAlgorithm algorithm = CipherFactory::SSHNameToAsymmetricAlgorithm(name);
  TKqDSAData dsa;
  TKqRSAData rsa;
  TKqECData ec;
  switch (algorithm) {
    case aaDSA:
      dsa.P = reader.ReadBigInteger();
      dsa.Q = reader.ReadBigInteger();
      dsa.G = reader.ReadBigInteger();
      dsa.Y = reader.ReadBigInteger();
      break;
    case aaRSA:
      rsa.E = reader.ReadBigInteger();
      rsa.N = reader.ReadBigInteger();
      break;
    case aaEC:
      ec = ReadECFields(reader, name);
      break;
  }
  if (reader.Rest() != 0) TKqKey::RaiseBrokenKey();
  // Every record is replaced, so nothing of an earlier key survives even
  // when the caller did not empty the key; a curve name stays as it was.
  Key.SetAlgorithm(algorithm);
  Key.DSAData() = std::move(dsa);
  Key.RSAData() = std::move(rsa);
  TKqECData& target = Key.ECData();
  const TKqECName keptName = target.ECName;
  target = std::move(ec);
  if (algorithm != aaEC) target.ECName = keptName;
  Key.MarkReady();
}

void TKqSSHKeyBlob::Write(const TKqKey& Key, TBytes& Blob) {
  const TKqAsymmetricAlgorithm algorithm = Key.GetAlgorithm();
  TSSH2DataStream out;
  switch (algorithm) {
    case aaDSA: {
      const TKqDSAData& k = Key.DSAData();
      out.WriteAString(CipherFactory::GetSSHKeyAlgorithmName(algorithm, x25519));
      out.WriteBigInteger(Present(k.P));
      out.WriteBigInteger(Present(k.Q));
      out.WriteBigInteger(Present(k.G));
      out.WriteBigInteger(Present(k.Y));
      break;
    }
    case aaRSA: {
      const TKqRSAData& k = Key.RSAData();
      out.WriteAString(CipherFactory::GetSSHKeyAlgorithmName(algorithm, x25519));
      out.WriteBigInteger(Present(k.E));
      out.WriteBigInteger(Present(k.N));
      break;
    }
    case aaEC: {
      const TKqECData& k = Key.ECData();
      if (!k.ECCryptography || !k.PublicPoint) throw EKqError(seKeyNotReady);
      TBytes point;
      if (const auto* curve25519 = dynamic_cast<const TKqECCryptographyX25519*>(k.ECCryptography.get())) {
        // "ssh-ed25519" names Ed25519 keys only: an X25519 key written under
        // it would read back as a signing key.
        if (curve25519->Mode != phHash) throw EKqError(seNotCompatibleFormatWithECKey);
        out.WriteAString(kEd25519Name);
      } else if (dynamic_cast<const TKqECCryptographyBI*>(k.ECCryptography.get()) && k.ECName != x25519) {
        out.WriteAString(CipherFactory::GetSSHKeyAlgorithmName(algorithm, k.ECName));
        out.WriteAString(TCipherSuites::ECNameToSSHName(k.ECName));
      } else {
        throw EKqError(seNotCompatibleFormatWithECKey);
      }
      k.ECCryptography->EncodePoint(point, k.PublicPoint.get());
      out.WriteString(point);
      break;
    }
    default:
      // Names the invalid algorithm (EKqError 15).
      out.WriteAString(CipherFactory::GetSSHKeyAlgorithmName(algorithm, x25519));
  }
  Blob = out.ToBytes();
}

}  // namespace tavrin
