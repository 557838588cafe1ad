// Fuzz target: the key files a user points the driver at, through the
// readers that take them: the import of a file of any kind (PEM blocks of
// every label, PKCS#1, SubjectPublicKeyInfo, PKCS#8 plain and encrypted,
// OpenSSH private keys, PuTTY key files of versions 2 and 3, one-line SSH
// public keys, DER), the DER readers chosen by name (PKCS#8, the OpenSSL
// forms, public or private) and the SSH public key blob. A key that reads
// then writes its DER and its SSH blob (refusals allowed, nothing else).
//
// Input: byte 0 picks the reader (low 3 bits: 0-2 any file, 3 PKCS#8,
// 4 OpenSSL private, 5 OpenSSL public, 6 SubjectPublicKeyInfo, 7 SSH blob)
// and, in bits 3-4, the algorithm a DER reader is told (DSA, RSA, EC);
// the rest is the file. Encrypted seeds use the passphrase "fuzz".
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/rtl_streams.h"
#include "fuzz_pki_common.h"
#include "pki/keys/kq_key.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tavrin::fuzz::StartPki();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "key_file";
  TInput in(Data, Size);
  const uint8_t first = in.Byte();
  const uint8_t mode = first & 7;
  const TKqAsymmetricAlgorithm algorithm = static_cast<TKqAsymmetricAlgorithm>(((first >> 3) & 3) % 3);
  const Bytes file = in.TakeRest();
  TKqKey key;
  bool read = false;
  switch (mode) {
    case 3:
      read = Step(kName, [&] { key.ImportByExFormat(file, kefPKCS8, algorithm, false); });
      break;
    case 4:
      read = Step(kName, [&] { key.ImportByExFormat(file, kefOpenSSL, algorithm, false); });
      break;
    case 5:
      read = Step(kName, [&] { key.ImportByExFormat(file, kefOpenSSL, algorithm, true); });
      break;
    case 6:
      read = Step(kName, [&] { key.ImportByExFormat(file, kefDefault, algorithm, true); });
      break;
    case 7:
      read = Step(kName, [&] { key.ImportSSHPublicKey(file); });
      break;
    default: {
      TMemoryStream stream;
      if (!file.empty()) stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
      stream.SetPosition(0);
      std::string comment;
      read = Step(kName, [&] { key.Import(stream, "fuzz", comment); });
      break;
    }
  }
  if (!read) return 0;
  Step(kName, [&] {
    TBytes der;
    key.ExportToDER(der);
  });
  Step(kName, [&] {
    TBytes blob;
    key.ExportSSHPublicKey(blob);
  });
  return 0;
}
