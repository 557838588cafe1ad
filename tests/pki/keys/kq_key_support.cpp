// The key tests' material and key builders (kq_key_support.h).
#include "kq_key_support.h"

#include <gtest/gtest.h>

#include <sstream>

#include "crypto/ec/ec_curve_table.h"
#include "crypto/ec/ec_x25519.h"
#include "scratch_dir.h"
#include "source_dir.h"

namespace tavrin::keytest {

// Supplies keys with known contents to the tests. The Python script runs on the first request,
// inside the initialiser of a function-local static, and its output is kept as a map from name to
// hexadecimal text. Oracle builds a new integer from that text at every call, so keys never share
// numbers. The Fill functions keep one order: take the key out of Ready, set the algorithm, fill
// the fields, then mark it Ready. RSA and DSA keys come from the script, while the curve keys
// compute their public point from a given seed or scalar.
const std::map<std::string, std::string>& OracleMaterial() {
  static const std::map<std::string, std::string> material = [] {
    const std::string script = tavrin::testing::SourceDir() + "/tests/pki/keys/key_material_oracle.py";
    std::istringstream lines(tavrin::testing::RunCommand("/usr/bin/python3 " + script));
    std::map<std::string, std::string> values;
    // Reads pairs until the output ends, and a repeated name keeps its last value. No output
    // leaves the map empty, and then each lookup in Oracle reports a failure.
    std::string name, hex;
    while (lines >> name >> hex) values[name] = hex;
    return values;
  }();
  return material;
}

std::unique_ptr<TBigInteger> Hex(const std::string& Text) { return TBigInteger::CreateFromString(Text, 16); }

std::unique_ptr<TBigInteger> Oracle(const std::string& Name) {
  const auto& material = OracleMaterial();
  auto found = material.find(Name);
  if (found == material.end()) {
    ADD_FAILURE() << "the oracle gave no " << Name;
    // The failure is recorded without stopping the test, so a valid zero is returned for callers
    // that dereference the result.
    return TBigInteger::CreateFromInt(0);
  }
  return Hex(found->second);
}

std::string HexOf(const TBigInteger& Value) {
  std::string text = Value.ToStringRadix(16);
  // std::tolower is undefined for negative values, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void FillRSA(TKqKey& Key, bool Private) {
  Key.SetReady(false);
  Key.SetAlgorithm(aaRSA);
  TKqRSAData& k = Key.RSAData();
  k.N = Oracle("rsa.n");
  k.E = Oracle("rsa.e");
  if (Private) {
    k.D = Oracle("rsa.d");
    k.P = Oracle("rsa.p");
    k.Q = Oracle("rsa.q");
    // U is the inverse of Q modulo P. The oracle's "rsa.pinv" is the opposite one, of P modulo Q.
    k.U = Oracle("rsa.u");
    k.DP = Oracle("rsa.dp");
    k.DQ = Oracle("rsa.dq");
  }
  Key.MarkReady();
}

void FillDSA(TKqKey& Key, bool Private) {
  Key.SetReady(false);
  Key.SetAlgorithm(aaDSA);
  TKqDSAData& k = Key.DSAData();
  k.P = Oracle("dsa.p");
  k.Q = Oracle("dsa.q");
  k.G = Oracle("dsa.g");
  k.Y = Oracle("dsa.y");
  // Without X the key counts as public.
  if (Private) k.X = Oracle("dsa.x");
  Key.MarkReady();
}

void FillCurve25519(TKqKey& Key, uint8_t SeedByte, bool Private, bool X25519) {
  Key.SetReady(false);
  Key.SetAlgorithm(aaEC);
  TKqECData& k = Key.ECData();
  k.ECName = x25519;
  auto engine = std::make_unique<TKqECCryptographyX25519>();
  engine->Mode = X25519 ? phPure : phHash;
  auto seed = std::make_unique<T32BytesField>();
  seed->Value.fill(SeedByte);
  // Computed while engine and seed are still held here; both pointers are null once moved into the
  // key below.
  k.PublicPoint = engine->ComputePublicKey(*seed);
  k.ECCryptography = std::move(engine);
  if (Private) k.PrivateKey = std::move(seed);
  Key.MarkReady();
}

void FillP256(TKqKey& Key, int64_t Scalar, bool Private) {
  Key.SetReady(false);
  Key.SetAlgorithm(aaEC);
  TKqECData& k = Key.ECData();
  k.ECName = secp256r1;
  const TKqECParameters& row = KqECParameters(secp256r1);
  k.ECCryptography = row.CryptographyClass->CreateWithParams(row);
  // The generator G and MulPointPublic are reached through the big-integer engine, which is the
  // kind the table gives for this curve.
  auto& engine = static_cast<TKqECCryptographyBI&>(*k.ECCryptography);
  auto d = TBigInteger::CreateFromInt(Scalar);
  k.PublicPoint = engine.MulPointPublic(*engine.G, *d);
  if (Private) k.PrivateKey = std::move(d);
  Key.MarkReady();
}

}  // namespace tavrin::keytest
