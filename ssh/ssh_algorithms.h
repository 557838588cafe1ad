// The SSH client's algorithm preference lists: one ordered collection per
// kind (ciphers, MACs, key exchanges, host-key types) whose items each carry
// one algorithm, their default contents, and the name-lists the key-exchange
// message offers. Also the identification lines and the re-key limit parser.
//
// Invariants:
//  - An item always holds a member of its enumeration; a name the algorithm
//    tables do not know is refused (their EKqError), never mapped to a
//    default, and leaves the item as it was.
//  - The default lists hold only algorithms without known weaknesses: CTR,
//    GCM and ChaCha20-Poly1305 ciphers, SHA-2 MACs (encrypt-then-MAC first),
//    SHA-2 key exchanges with groups of 2048 bits or more, and host keys
//    signed with SHA-2 or Ed25519. The older algorithms stay settable.
//  - "ssh-rsa" (RSA signatures over SHA-1) is offered only when the caller
//    asks for legacy algorithms.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/kq_base_utils.h"
#include "base/kq_collections.h"
#include "base/rtl_sysutils.h"
#include "crypto/cipher_factory.h"

namespace tavrin {

// An item carrying one algorithm of type TAlgorithm; its text is the SSH
// name given by ToName and read back by FromName (after trimming).
template <class TAlgorithm, std::string (*ToName)(TAlgorithm), TAlgorithm (*FromName)(const std::string&)>
class TKqSSHAlgorithmItem : public TKqCollectionItem {
 public:
  using AlgorithmType = TAlgorithm;

  explicit TKqSSHAlgorithmItem(TCollection* Collection) : TKqCollectionItem(Collection) {}

  TAlgorithm GetAlgorithm() const noexcept { return algorithm_; }
  void SetAlgorithm(TAlgorithm Value) {
    if (Value == algorithm_) return;
    algorithm_ = Value;
    Changed(false);
  }

  std::string GetAsString() const override { return ToName(algorithm_); }
  void SetAsString(const std::string& Value) override { SetAlgorithm(FromName(Trim(Value))); }

 protected:
  // Only to an item of the very same class.
  void AssignTo(TPersistent& Dest) const override {
    if (&Dest.ClassInfo() != &ClassInfo()) {
      TKqCollectionItem::AssignTo(Dest);
      return;
    }
    static_cast<TKqSSHAlgorithmItem&>(Dest).SetAlgorithm(algorithm_);
  }

 private:
  TAlgorithm algorithm_{};
};

class TKqSSHCipherItem final
    : public TKqSSHAlgorithmItem<TKqSymmetricAlgorithm, &CipherFactory::SymmetricAlgorithmToSSHName,
                                 &CipherFactory::SSHNameToSymmetricAlgorithm> {
  TAVRIN_CLASS(TKqSSHCipherItem, TKqCollectionItem)
  using TKqSSHAlgorithmItem::TKqSSHAlgorithmItem;
};

class TKqSSHHMacAlgorithmItem final
    : public TKqSSHAlgorithmItem<TKqHMACAlgorithm, &CipherFactory::HMACAlgorithmToSSHName,
                                 &CipherFactory::SSHNameToHMACAlgorithm> {
  TAVRIN_CLASS(TKqSSHHMacAlgorithmItem, TKqCollectionItem)
  using TKqSSHAlgorithmItem::TKqSSHAlgorithmItem;
};

class TKqSSHKeyExchangeAlgorithmItem final
    : public TKqSSHAlgorithmItem<TKqKeyExchangeAlgorithm, &CipherFactory::KeyExchangeAlgorithmToSSHName,
                                 &CipherFactory::SSHNameToKeyExchangeAlgorithm> {
  TAVRIN_CLASS(TKqSSHKeyExchangeAlgorithmItem, TKqCollectionItem)
  using TKqSSHAlgorithmItem::TKqSSHAlgorithmItem;
};

// The item text is the key type ("ssh-dss", "ssh-rsa", "ecdsa"); any of the
// signature names of a type reads back as that type.
class TKqSSHHostKeyAlgorithmItem final
    : public TKqSSHAlgorithmItem<TKqAsymmetricAlgorithm, &CipherFactory::AsymmetricAlgorithmToSSHName,
                                 &CipherFactory::SSHNameToAsymmetricAlgorithm> {
  TAVRIN_CLASS(TKqSSHHostKeyAlgorithmItem, TKqCollectionItem)
  using TKqSSHAlgorithmItem::TKqSSHAlgorithmItem;
};

// An ordered preference list of TItem.
template <class TItem>
class TKqSSHAlgorithmList : public TKqCollection {
 public:
  using AlgorithmType = typename TItem::AlgorithmType;

  explicit TKqSSHAlgorithmList(TPersistent* Owner = nullptr)
      : TKqCollection(Owner, TCollectionItemClass::Of<TItem>()) {}

  TItem* Items(int Index) const { return static_cast<TItem*>(TKqCollection::Items(Index)); }
  // A new last item carrying Algorithm.
  TItem* Add(AlgorithmType Algorithm) {
    auto* item = static_cast<TItem*>(TCollection::Add());
    item->SetAlgorithm(Algorithm);
    return item;
  }
  // The list becomes exactly Algorithms, in that order (one change).
  void SetAlgorithms(std::span<const AlgorithmType> Algorithms) {
    BeginUpdate();
    try {
      Clear();
      for (AlgorithmType a : Algorithms) Add(a);
    } catch (...) {
      EndUpdate();
      throw;
    }
    EndUpdate();
  }
  // Exactly Algorithms in that order.
  bool Holds(std::span<const AlgorithmType> Algorithms) const noexcept {
    if (Count() != static_cast<int>(Algorithms.size())) return false;
    for (int i = 0; i < Count(); ++i)
      if (Items(i)->GetAlgorithm() != Algorithms[static_cast<size_t>(i)]) return false;
    return true;
  }
};

// Each list class knows its defaults: SetDefaults fills them in, IsDefault
// tells whether the list still holds exactly them (a list that does not is
// the one a client writes when its settings are stored).
#define TAVRIN_SSH_ALGORITHM_LIST(Name, Item)                                   \
  class Name final : public TKqSSHAlgorithmList<Item> {                         \
    TAVRIN_CLASS(Name, TKqCollection)                                           \
    using TKqSSHAlgorithmList::TKqSSHAlgorithmList;                             \
    static std::span<const AlgorithmType> Defaults() noexcept;                  \
    void SetDefaults() { SetAlgorithms(Defaults()); }                           \
    bool IsDefault() const noexcept { return Holds(Defaults()); }               \
  };

TAVRIN_SSH_ALGORITHM_LIST(TKqSSHCiphers, TKqSSHCipherItem)
TAVRIN_SSH_ALGORITHM_LIST(TKqSSHHMacAlgorithms, TKqSSHHMacAlgorithmItem)
TAVRIN_SSH_ALGORITHM_LIST(TKqSSHKeyExchangeAlgorithms, TKqSSHKeyExchangeAlgorithmItem)
TAVRIN_SSH_ALGORITHM_LIST(TKqSSHHostKeyAlgorithms, TKqSSHHostKeyAlgorithmItem)

#undef TAVRIN_SSH_ALGORITHM_LIST

// The name-list of a cipher, MAC or key-exchange list: the items' names in
// order, joined with "," (duplicates kept).
std::string GetSSHNameList(const TKqCollection& List);
// The signature names of one host-key type: aaDSA "ssh-dss"; aaRSA
// "rsa-sha2-256,rsa-sha2-512", with ",ssh-rsa" only when Legacy; aaEC the
// ECDSA curves and "ssh-ed25519".
std::string GetSSHHostKeySignatureNames(TKqAsymmetricAlgorithm Algorithm, bool Legacy);
// The host-key name-list: each item's signature names in order, joined with
// "," (empty for an empty list).
std::string GetSSHHostKeyNameList(const TKqSSHHostKeyAlgorithms& List, bool Legacy);

class TSshUtils {
 public:
  TSshUtils() = delete;

  // "SSH-2.0-Korvex_10.5"; with Ssh1 true "SSH-1.5-Korvex-1.0".
  static std::string GetClientVersion2(bool Ssh1);
  static std::string GetClientVersion1(bool Ssh1) { return GetClientVersion2(Ssh1); }

  // The re-key limit in bytes. The first "G", else "M", else "K" is the unit
  // (2^30, 2^20, 2^10) and Text is cut to end with it; without a letter the
  // number counts KiB. The number before the unit is trimmed and read with
  // "." as decimal separator whatever the process locale; the product is
  // rounded to the nearest integer, ties to even. An empty text is 0 (never
  // re-key). Case is the caller's (it upper-cases first). A number that
  // does not read, or a product that is not finite or leaves 64 bits,
  // raises EConvertError.
  static int64_t ParseRekeyLimit(std::string& Text);

  // The names of a comma-separated name-list, empty ones left out.
  static std::vector<std::string> SplitNameList(const std::string& List);
};

}  // namespace tavrin
