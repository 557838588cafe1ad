// The four typed lists of a storage: keys ("key"), users ("usr"),
// certificates ("crt") and revocation lists ("crl"). Each fixes its item
// class and name prefix and gives the list operations under its item's name,
// returning the item class.
// The item classes stand on this layer, so the lists are templates over
// their item class and the names the library uses are the aliases at the
// end; an item class only needs to be complete where a list is created or
// its typed operations are called. An item class declares its class
// reference with TAVRIN_STORAGE_ITEM_CLASS.
// Invariant: every object of a typed list is an instance of its item class
// (the base list checks each object it takes in).
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/rtl_classes.h"
#include "pki/storage/kq_storage_list.h"

namespace tavrin {

class TKqKey;
class TKqUser;
class TKqCertificate;
class TKqCRL;
class TKqDistinguishedName;
class TKqGeneralNames;
class TProxyOptions;

// The item class of a typed list and the cast of its items.
template <class TItem>
class TKqTypedStorageList : public TKqStorageList {
 public:
  using TKqStorageList::TKqStorageList;

  const TKqStorageItemClass& GetItemClassType() const override { return TItem::Class(); }

 protected:
  static TItem* AsItem(TKqStorageItem* Item) noexcept { return static_cast<TItem*>(Item); }
};

template <class TKeyItem>
class TKqKeyListOf : public TKqTypedStorageList<TKeyItem> {
  using Base = TKqTypedStorageList<TKeyItem>;

 public:
  TAVRIN_CLASS(TKqKeyList, TKqStorageList)
  using Base::Base;

  std::string GetItemNamePrefix() const override { return "key"; }
  TKeyItem* GetKey(int Index) { return Base::AsItem(this->GetItem(Index)); }
  void SetKey(int Index, const TKeyItem* Value) { this->SetItem(Index, Value); }
  void CheckKeyName(const std::string& Name) { this->CheckItemName(Name, true); }
  TKeyItem* FindKey(const std::string& Name) { return Base::AsItem(this->FindItem(Name)); }
  TKeyItem* KeyByName(const std::string& Name) { return Base::AsItem(this->ItemByName(Name)); }
  void GetKeyNames(TStringList& Strings) const { this->GetItemNames(Strings); }
};

template <class TUserItem>
class TKqUserListOf : public TKqTypedStorageList<TUserItem> {
  using Base = TKqTypedStorageList<TUserItem>;

 public:
  TAVRIN_CLASS(TKqUserList, TKqStorageList)
  using Base::Base;

  std::string GetItemNamePrefix() const override { return "usr"; }
  TUserItem* GetUser(int Index) { return Base::AsItem(this->GetItem(Index)); }
  void SetUser(int Index, const TUserItem* Value) { this->SetItem(Index, Value); }
  void CheckUserName(const std::string& Name) { this->CheckItemName(Name, true); }
  TUserItem* FindUser(const std::string& Name) { return Base::AsItem(this->FindItem(Name)); }
  TUserItem* UserByName(const std::string& Name) { return Base::AsItem(this->ItemByName(Name)); }
  void GetUserNames(TStringList& Strings) const { this->GetItemNames(Strings); }
};

template <class TCertificateItem>
class TKqCertificateListOf : public TKqTypedStorageList<TCertificateItem> {
  using Base = TKqTypedStorageList<TCertificateItem>;

 public:
  TAVRIN_CLASS(TKqCertificateList, TKqStorageList)
  using Base::Base;

  std::string GetItemNamePrefix() const override { return "crt"; }
  TCertificateItem* GetCertificate(int Index) { return Base::AsItem(this->GetItem(Index)); }
  void SetCertificate(int Index, const TCertificateItem* Value) { this->SetItem(Index, Value); }
  void CheckCertificateName(const std::string& Name) { this->CheckItemName(Name, true); }
  TCertificateItem* FindCertificate(const std::string& Name) { return Base::AsItem(this->FindItem(Name)); }
  TCertificateItem* CertificateByName(const std::string& Name) { return Base::AsItem(this->ItemByName(Name)); }
  void GetCertificateNames(TStringList& Strings) const { this->GetItemNames(Strings); }
  // Under the list lock, in entry order, each certificate read when needed:
  // the first whose subject name equals Name, or null.
  TCertificateItem* FindCertificateBySubject(const TKqDistinguishedName& Name) {
    std::lock_guard guard(this->ListLock());
    for (int i = 0; i < this->GetCount(); ++i) {
      TCertificateItem* certificate = GetCertificate(i);
      if (certificate->GetSubjectName()->Equals(&Name)) return certificate;
    }
    return nullptr;
  }
};

template <class TCRLItem>
class TKqCRLListOf : public TKqTypedStorageList<TCRLItem> {
  using Base = TKqTypedStorageList<TCRLItem>;

 public:
  TAVRIN_CLASS(TKqCRLList, TKqStorageList)
  using Base::Base;

  std::string GetItemNamePrefix() const override { return "crl"; }
  TCRLItem* GetCRL(int Index) { return Base::AsItem(this->GetItem(Index)); }
  void SetCRL(int Index, const TCRLItem* Value) { this->SetItem(Index, Value); }
  void CheckCRLName(const std::string& Name) { this->CheckItemName(Name, true); }
  TCRLItem* FindCRL(const std::string& Name) { return Base::AsItem(this->FindItem(Name)); }
  TCRLItem* CRLByName(const std::string& Name) { return Base::AsItem(this->ItemByName(Name)); }
  void GetCRLNames(TStringList& Strings) const { this->GetItemNames(Strings); }

  // Obtaining the revocation list of a distribution point. They stand on
  // the revocation list itself and are defined with it (pki/x509/kq_crl.h
  // documents them); other item classes never call them.
  using TObtainEvent = std::function<void(TObject* Sender, const TKqGeneralNames* DistributionPointName,
                                          bool Update, TCRLItem*& CRL)>;
  static std::string NameFromURL(const std::string& URL);
  static void DownloadFromDistributionPoint(TObject* Sender, TKqCRLListOf* Storage, bool AllowDownload,
                                            const TProxyOptions* ProxyOptions,
                                            const TKqGeneralNames* DistributionPointName, TKqCertificate* Issuer,
                                            const TObtainEvent& OnObtainCRL, bool Update, TCRLItem*& CRL);
};

using TKqKeyList = TKqKeyListOf<TKqKey>;
using TKqUserList = TKqUserListOf<TKqUser>;
using TKqCertificateList = TKqCertificateListOf<TKqCertificate>;
using TKqCRLList = TKqCRLListOf<TKqCRL>;

}  // namespace tavrin
