// The key object: life cycle, storage-item overrides, dependents, queries,
// fingerprints and the material helpers of the key-file readers. Private
// values are compared only through SecretEqual, which reads every word.
#include "pki/keys/kq_key.h"

#include <algorithm>
#include <mutex>

#include "base/cr_functions.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "crypto/cipher_factory.h"
#include "crypto/ec/ec_x25519.h"
#include "crypto/kq_utils.h"
#include "pki/keyfiles/kq_ssh_key_blob.h"

namespace tavrin {

namespace {

// Dependents are told apart by these class names through InheritsFromName, so neither class has to
// be declared here. The strings must match the names those classes report, or AddDependent would
// ignore their objects.
constexpr const char* kUserClassName = "TKqUser";
constexpr const char* kCertificateClassName = "TKqCertificate";

// Ends the queries whose switch matched no algorithm. Being noreturn, it lets them finish without
// a made-up return value.
[[noreturn]] void RaiseInvalidAlgorithm(const char* Routine, TKqAsymmetricAlgorithm Algorithm) {
  throw Exception(KqFormat(SInternalErrorInvalidValue,
                           {Routine, "FAlgorithm", std::to_string(static_cast<unsigned>(Algorithm))}));
}

// Deep copy; null stays null, so the copy of a public key lacks the same private integers as its
// source.
std::unique_ptr<TBigInteger> CopyOf(const std::unique_ptr<TBigInteger>& Value) {
  return Value ? TBigInteger::CreateCopy(*Value) : nullptr;
}

// The integers of each material record, for copying them all.
template <class Record>
using TIntegerField = std::unique_ptr<TBigInteger> Record::*;
// An integer added to TKqDSAData must be listed here as well, or AssignItem would silently leave
// it out of the copy.
constexpr TIntegerField<TKqDSAData> kDSAIntegers[] = {&TKqDSAData::G, &TKqDSAData::P, &TKqDSAData::Q,
                                                      &TKqDSAData::Y, &TKqDSAData::X};
// PSSOnly and PSSRestriction are not integers, so CopyMaterial copies them separately.
constexpr TIntegerField<TKqRSAData> kRSAIntegers[] = {&TKqRSAData::E, &TKqRSAData::N,  &TKqRSAData::D,
                                                      &TKqRSAData::P, &TKqRSAData::Q,  &TKqRSAData::U,
                                                      &TKqRSAData::DP, &TKqRSAData::DQ};

template <class Record, size_t Count>
void CopyIntegers(Record& Dest, const Record& Source, const TIntegerField<Record> (&Fields)[Count]) {
  for (TIntegerField<Record> field : Fields) Dest.*field = CopyOf(Source.*field);
}

// Public values: an absent integer never compares equal.
bool PublicEqual(const std::unique_ptr<TBigInteger>& A, const std::unique_ptr<TBigInteger>& B) {
  return A && B && A->IsEqual(*B);
}

// Private values: canonical words compared in time that depends only on
// their length (the key size, which is public).
bool SecretEqual(const TBigInteger* A, const TBigInteger* B) {
  // Two absent values are unequal too. CompleteRSAPrivateKey relies on this when InverseOrNull has
  // returned null.
  if (!A || !B) return false;
  // The lengths must agree before the words are read, because one byte count serves both arrays.
  // DataLength counts 32-bit words: 64 words make a comparison of 256 bytes.
  if (A->DataLength() != B->DataLength() || A->SignWord() != B->SignWord()) return false;
  return SecureCompare(A->Data(), B->Data(), static_cast<size_t>(A->DataLength()) * sizeof(uint32_t)) == 0;
}

bool SecretEqual(const std::unique_ptr<TBigInteger>& A, const std::unique_ptr<TBigInteger>& B) {
  return SecretEqual(A.get(), B.get());
}

// A new engine of the class of Engine (its parameterless constructor).
std::unique_ptr<TKqCustomECCryptography> NewEngineLike(const TKqCustomECCryptography& Engine) {
  const TKqECCryptographyClass* const classes[] = {&TKqECCryptographyX25519::Class(), &TKqECCryptographyFp::Class(),
                                                   &TKqECCryptographyF2m::Class()};
  // The match is on the exact class, not on ancestry, so an engine derived from one of the three
  // is not taken for its parent. A new engine class needs an entry in this list before its keys
  // can be assigned.
  for (const TKqECCryptographyClass* engineClass : classes)
    if (&engineClass->ClassInfo() == &Engine.ClassInfo()) return engineClass->Create();
  throw EKqError::CreateFmt(KqErrorMessage(seAssignError), {Engine.ClassName(), "TKqKey"}, seAssignError);
}

// The exact class match comes first because the static_casts below depend on it. A private value
// of any class other than the two handled here compares unequal.
bool SamePrivateValue(const TPersistent* A, const TPersistent* B) {
  if (!A || !B || &A->ClassInfo() != &B->ClassInfo()) return false;
  if (const auto* a = dynamic_cast<const TBigInteger*>(A)) return SecretEqual(a, static_cast<const TBigInteger*>(B));
  if (const auto* a = dynamic_cast<const T32BytesField*>(A)) return a->IsEqual(*static_cast<const T32BytesField*>(B));
  return false;
}

// Value^-1 mod Modulus, or null when there is none (a zero value, or a
// modulus the constant-time inversion refuses: such a key is broken).
std::unique_ptr<TBigInteger> InverseOrNull(const TBigInteger& Value, const TBigInteger& Modulus) {
  try {
    return Value.ModInverseConstTime(Modulus);
  } catch (const EKqError&) {
    // Turning the error into null lets CompleteRSAPrivateKey try the other order of the primes
    // before it gives up. Exceptions of other types still propagate.
    return nullptr;
  }
}

}  // namespace

TKqKey::TKqKey(TKqStorageList* List)
    : TKqStorageItem(List),
      pssParams_(std::make_unique<TKqPSSParams>()),
      oaepParams_(std::make_unique<TKqOAEPParams>()) {
  pssParams_->SetDefaults();
  oaepParams_->SetDefaults();
}

TKqKey::~TKqKey() { FreeData(); }

// ---------------------------------------------------------------------------
// Storage item

std::unique_ptr<TKqStorageItem> TKqKey::SetStorageList(TKqStorageList* List) {
  // Assigning the list the key is already in skips the check. A dependent certificate blocks a
  // move, while dependent users do not.
  if (List != OwnerList())
    for (TObject* dependent : DependentsSnapshot())
      if (dependent->InheritsFromName(kCertificateClassName)) throw EKqError(seCertStorageCannotBeChanged);
  return TKqStorageItem::SetStorageList(List);
}

// The key saves itself first, then passes the event on: users save themselves, certificates are
// told that their key changed. The loop walks a snapshot, so a dependent that removes itself does
// not disturb the iteration.
void TKqKey::SaveIfChanged() {
  TKqStorageItem::SaveIfChanged();
  for (TObject* dependent : DependentsSnapshot()) {
    if (dependent->InheritsFromName(kUserClassName)) {
      if (auto* user = dynamic_cast<TKqStorageItem*>(dependent)) user->SaveIfChanged();
    } else if (dependent->InheritsFromName(kCertificateClassName)) {
      if (auto* certificate = dynamic_cast<IKqKeyDependent*>(dependent)) certificate->KeyChanged();
    }
  }
}

void TKqKey::AssignItem(const TKqStorageItem* Source) {
  const auto* source = dynamic_cast<const TKqKey*>(Source);
  if (!source)
    throw EKqError::CreateFmt(KqErrorMessage(seInvalidObjectClass), {"TKqKey", Source ? Source->ClassName() : "nil"},
                              seInvalidObjectClass);
  // Without this exit ReleaseMaterial would empty the very key that is about to be copied.
  if (source == this) return;
  // scoped_lock acquires both locks without deadlock, so two threads may assign a pair of keys to
  // each other at the same time.
  std::scoped_lock guard(ItemLock(), source->ItemLock());
  ReleaseMaterial();
  // The key stays not ready until the copy is complete. If CopyMaterial throws, the key ends up
  // empty and not ready; its former material is not restored.
  SetReadyFlag(false);
  try {
    algorithm_ = source->algorithm_;
    CopyMaterial(*source);
    SetReadyFlag(source->Ready());
  } catch (...) {
    ReleaseMaterial();
    throw;
  }
}

// Expects both item locks held, algorithm_ already taken from Source and the old material
// released. Fields absent in Source are skipped, so they stay empty only because of that release.
void TKqKey::CopyMaterial(const TKqKey& Source) {
  switch (algorithm_) {
    case aaDSA:
      CopyIntegers(dsa_, Source.dsa_, kDSAIntegers);
      break;
    case aaRSA:
      CopyIntegers(rsa_, Source.rsa_, kRSAIntegers);
      rsa_.PSSOnly = Source.rsa_.PSSOnly;
      if (Source.rsa_.PSSRestriction) {
        // The copy gets a restriction object of its own, so the two keys never share one.
        rsa_.PSSRestriction = std::make_unique<TKqPSSParams>();
        rsa_.PSSRestriction->Assign(Source.rsa_.PSSRestriction.get());
      }
      break;
    case aaEC: {
      const TKqECData& s = Source.ec_;
      ec_.ECName = s.ECName;
      // The classes of the point and the private value come from the engine, so without an engine
      // only the curve name can be copied.
      if (!s.ECCryptography) break;
      // The engine's Assign carries its curve and, for curve25519, its mode.
      ec_.ECCryptography = NewEngineLike(*s.ECCryptography);
      // The engine is assigned before it is asked for its point and private key classes, so those
      // are chosen with the curve already in place.
      ec_.ECCryptography->Assign(s.ECCryptography.get());
      if (s.PublicPoint) {
        ec_.PublicPoint = ec_.ECCryptography->GetPointClass().Create();
        ec_.PublicPoint->Assign(s.PublicPoint.get());
      }
      if (s.PrivateKey) {
        ec_.PrivateKey = ec_.ECCryptography->GetPrivateKeyClass().Create();
        ec_.PrivateKey->Assign(s.PrivateKey.get());
      }
      break;
    }
  }
}

void TKqKey::FreeData() {
  std::lock_guard guard(ItemLock());
  ReleaseMaterial();
}

// The caller holds the item lock. The ready flag, algorithm_ and ECName are left as they are, so
// callers set the flag themselves. Being noexcept, it can be used from catch blocks and, through
// FreeData, from the destructor.
void TKqKey::ReleaseMaterial() noexcept {
  dsa_ = TKqDSAData{};
  rsa_ = TKqRSAData{};
  ec_.PrivateKey.reset();
  ec_.PublicPoint.reset();
  ec_.ECCryptography.reset();
}

bool TKqKey::Equals(TKqStorageItem* Item) {
  auto* other = dynamic_cast<TKqKey*>(Item);
  if (!other) return false;
  // Both readiness checks come before the identity test, so they apply even when a key is compared
  // with itself. The identity test in turn keeps the same lock from being passed twice to
  // scoped_lock.
  CheckReady();
  other->CheckReady();
  if (other == this) return true;
  std::scoped_lock guard(ItemLock(), other->ItemLock());
  if (algorithm_ != other->algorithm_) return false;
  return SameMaterial(*other);
}

bool TKqKey::SameMaterial(const TKqKey& Other) const {
  // Private parts count only when both keys have them, so a private key equals the public key that
  // belongs to it.
  const bool publicOnly = !(GetIsPrivate() && Other.GetIsPrivate());
  switch (algorithm_) {
    case aaDSA: {
      const TKqDSAData& a = dsa_;
      const TKqDSAData& b = Other.dsa_;
      return PublicEqual(a.G, b.G) && PublicEqual(a.P, b.P) && PublicEqual(a.Q, b.Q) && PublicEqual(a.Y, b.Y) &&
             (publicOnly || SecretEqual(a.X, b.X));
    }
    case aaRSA: {
      const TKqRSAData& a = rsa_;
      const TKqRSAData& b = Other.rsa_;
      if (!PublicEqual(a.E, b.E) || !PublicEqual(a.N, b.N)) return false;
      if (publicOnly) return true;
      // Every comparison runs, so the time does not tell which one differed.
      const bool d = SecretEqual(a.D, b.D);
      const bool p = SecretEqual(a.P, b.P);
      const bool q = SecretEqual(a.Q, b.Q);
      const bool u = SecretEqual(a.U, b.U);
      // DP and DQ are left out because they follow from D, P and Q. The primes are compared by
      // position: the same key with P and Q exchanged is unequal.
      return d & p & q & u;
    }
    case aaEC: {
      const TKqECData& a = ec_;
      const TKqECData& b = Other.ec_;
      // An EC key without its engine or public point equals nothing, not even another key lacking
      // the same parts.
      if (!a.ECCryptography || !b.ECCryptography || !a.PublicPoint || !b.PublicPoint) return false;
      if (!a.ECCryptography->IsEqual(b.ECCryptography.get()) || !a.PublicPoint->IsEqual(b.PublicPoint.get()))
        return false;
      return publicOnly || SamePrivateValue(a.PrivateKey.get(), b.PrivateKey.get());
    }
  }
  // An algorithm value outside the enumeration makes the keys unequal here, where the size queries
  // raise an exception.
  return false;
}

// ---------------------------------------------------------------------------
// Dependents and list

void TKqKey::AddDependent(TObject* Obj) {
  // Null and objects of other classes are ignored without an error.
  if (!Obj || !(Obj->InheritsFromName(kUserClassName) || Obj->InheritsFromName(kCertificateClassName))) return;
  std::lock_guard guard(ItemLock());
  // Registering twice has no effect, so each dependent is notified once per change. The list holds
  // plain pointers and owns nothing: a dependent has to be removed before it is destroyed.
  if (std::find(dependents_.begin(), dependents_.end(), Obj) == dependents_.end()) dependents_.push_back(Obj);
}

void TKqKey::RemoveDependent(TObject* Obj) {
  std::lock_guard guard(ItemLock());
  dependents_.erase(std::remove(dependents_.begin(), dependents_.end(), Obj), dependents_.end());
}

std::vector<TObject*> TKqKey::DependentsSnapshot() const {
  // A dependent told of a change may remove itself from the list.
  std::lock_guard guard(ItemLock());
  return dependents_;
}

// Null when the key is in no list or its owner is another kind of list.
TKqKeyList* TKqKey::GetKeyList() const { return dynamic_cast<TKqKeyList*>(OwnerList()); }

// ---------------------------------------------------------------------------
// Queries

int TKqKey::GetKeySize() const {
  if (!Ready()) return 0;
  switch (algorithm_) {
    case aaDSA:
      // Whole bytes, rounded up: a P of 1023 bits gives (1023 + 7) / 8 = 128.
      return dsa_.P ? (dsa_.P->BitCount() + 7) / 8 : 0;
    case aaRSA:
      return rsa_.N ? (rsa_.N->BitCount() + 7) / 8 : 0;
    case aaEC:
      return ec_.ECCryptography ? ec_.ECCryptography->Size : 0;
  }
  RaiseInvalidAlgorithm("TKqKey.GetKeySize", algorithm_);
}

// The exact bit length, without the rounding of GetKeySize: a modulus of 2047 bits gives 2047 here
// and 256 bytes there.
int TKqKey::GetBitCount() const {
  if (!Ready()) return 0;
  switch (algorithm_) {
    case aaDSA:
      return dsa_.P ? dsa_.P->BitCount() : 0;
    case aaRSA:
      return rsa_.N ? rsa_.N->BitCount() : 0;
    case aaEC:
      return ec_.ECCryptography ? ec_.ECCryptography->GetBitCount() : 0;
  }
  RaiseInvalidAlgorithm("TKqKey.GetBitCount", algorithm_);
}

bool TKqKey::GetIsPrivate() const {
  // A key still being filled counts as public until its ready flag is set, whatever private values
  // it already holds.
  if (!Ready()) return false;
  switch (algorithm_) {
    case aaDSA:
      return dsa_.X != nullptr;
    case aaRSA:
      // D alone decides whether an RSA key is private. Once D is present the other five values
      // must be too, so a reader that stores D has to complete the key, as CompleteRSAPrivateKey
      // does, before marking it ready.
      if (!rsa_.D) return false;
      if (!rsa_.P || !rsa_.Q || !rsa_.U || !rsa_.DP || !rsa_.DQ)
        throw EAssertionFailed("RSA private key without its CRT values");
      return true;
    case aaEC:
      return ec_.PrivateKey != nullptr;
  }
  RaiseInvalidAlgorithm("TKqKey.GetIsPrivate", algorithm_);
}

void TKqKey::GetFingerprint(TKqHashAlgorithm HashAlgorithm, TBytes& Bytes) {
  CheckReady();
  TBytes blob;
  {
    // The lock covers only the encoding; the hash then runs on the local blob without holding up
    // other threads.
    std::lock_guard guard(ItemLock());
    WriteSSHPublicKeyBlob(blob);
  }
  Bytes = CipherFactory::CreateHash(HashAlgorithm)->ComputeHash(blob);
}

void TKqKey::GetFingerprintText(TKqHashAlgorithm HashAlgorithm, std::string& Text) {
  TBytes digest;
  GetFingerprint(HashAlgorithm, digest);
  Text = BytesToHexSep(digest, ":");
}

void TKqKey::SetPSSParams(const TKqPSSParams* Params) {
  if (!Params) throw EKqError(seInvalidInputArgs);
  // The values go into the object made by the constructor, so the key does not take ownership of
  // Params and pssParams_ is never null.
  pssParams_->Assign(Params);
}

void TKqKey::SetOAEPParams(const TKqOAEPParams* Params) {
  if (!Params) throw EKqError(seInvalidInputArgs);
  oaepParams_->Assign(Params);
}

// ---------------------------------------------------------------------------
// Material helpers

void TKqKey::CompleteRSAPrivateKey() {
  TKqRSAData& k = rsa_;
  if (!k.D || !k.P || !k.Q || !k.U) RaiseBrokenKey();
  // U has to be Q^-1 mod P. With P = 11 and Q = 3 that is 4, since 3 * 4 = 12 = 1 mod 11, and the
  // primes stay in place. A stored U of 2 is 11^-1 mod 3 instead, so they are exchanged to P = 3
  // and Q = 11.
  std::unique_ptr<TBigInteger> inverse = InverseOrNull(*k.Q, *k.P);
  if (!SecretEqual(inverse.get(), k.U.get())) {
    // The other convention stores P^-1 mod Q: the primes change places.
    inverse = InverseOrNull(*k.P, *k.Q);
    if (!SecretEqual(inverse.get(), k.U.get())) RaiseBrokenKey();
    std::swap(k.P, k.Q);
  }
  // Computed after any exchange, because each exponent belongs to the prime in its final place.
  // With D = 7, P = 3 and Q = 11, DP is 7 mod 2 = 1 and DQ is 7 mod 10 = 7.
  k.DP = k.D->Modulo(*k.P->SubtractInt(1));
  k.DQ = k.D->Modulo(*k.Q->SubtractInt(1));
}

void TKqKey::ComputeDSAPublicKey() {
  TKqDSAData& k = dsa_;
  if (!k.G || !k.X || !k.P) RaiseBrokenKey();
  // Y = G^X mod P: G = 4, X = 3 and P = 23 give 64 mod 23 = 18. Q takes no part.
  k.Y = k.G->ModPow(*k.X, *k.P);
}

void TKqKey::RaiseBrokenKey() { throw EKqError(seBrokenKey); }

void TKqKey::CheckNotBroken() const {
  if (!Ready()) RaiseBrokenKey();
}

// ---------------------------------------------------------------------------
// Import and export entries

void TKqKey::ReadSSHPublicKeyBlob(const TBytes& Blob) { TKqSSHKeyBlob::Read(*this, Blob); }

void TKqKey::WriteSSHPublicKeyBlob(TBytes& Blob) const { TKqSSHKeyBlob::Write(*this, Blob); }

template <class Reader>
void TKqKey::ReadEmptied(Reader&& Read) {
  // The lock is held for the whole read, so no other thread that takes it sees a half-filled key.
  // On success the ready state is whatever Read left, so Read must set it. On failure partly read
  // material is dropped and the previous key is lost.
  std::lock_guard guard(ItemLock());
  SetReady(false);
  try {
    Read();
  } catch (...) {
    ReleaseMaterial();
    SetReadyFlag(false);
    throw;
  }
}

// The generators of kq_key_generation.cpp empty and fill the key the way a
// reader does.
void TKqKey::FillEmptied(const std::function<void()>& Fill) { ReadEmptied(Fill); }

void TKqKey::ImportSSHPublicKey(const TBytes& Blob) {
  ReadEmptied([&] { ReadSSHPublicKeyBlob(Blob); });
  // Reached only after a successful read, and after ReadEmptied has released its lock, before
  // dependents are called.
  SaveIfChanged();
}

void TKqKey::ExportSSHPublicKey(TBytes& Blob) {
  CheckReady();
  std::lock_guard guard(ItemLock());
  WriteSSHPublicKeyBlob(Blob);
}

void TKqKey::ImportFromCSPBlob(const TBytes& Data) {
  ReadEmptied([&] { ImportCSPBlob(Data); });
}

void TKqKey::ImportByExFormat(const TBytes& Data, TKqKeyExFormat Format, TKqAsymmetricAlgorithm Algorithm,
                              bool IsPublic) {
  // The returns leave only the lambda, so CheckNotBroken below still runs. Algorithm matters to
  // kefDefault alone, and IsPublic to kefDefault and kefOpenSSL.
  ReadEmptied([&] {
    switch (Format) {
      case kefDefault:
        ImportPKCS1(Data, Algorithm, IsPublic);
        return;
      case kefPKCS8:
        ImportPKCS8(Data);
        return;
      case kefOpenSSL:
        ImportOpenSSLDER(Data, IsPublic);
        return;
      case kefPVK:
        ImportCSPBlob(Data);
        return;
    }
    // Thrown inside the lambda, so an unknown format also leaves the key empty and not ready.
    throw EKqError(seWrongDataFormat);
  });
  // Catches a reader that returned without an exception but did not make the key ready.
  CheckNotBroken();
}

void TKqKey::ExportToDER(TBytes& Data) {
  // Has to precede GetIsPrivate, which answers false for a key that is not ready and would make it
  // look like a public one.
  if (!Ready()) throw EKqError(seKeyNotReady);
  ExportPKCS1(Data, !GetIsPrivate(), std::string());
}

}  // namespace tavrin
