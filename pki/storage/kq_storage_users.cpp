// The storage's SSH user checks: the user named by the client decides, and
// the storage's handler has the last word.
// Lock order: the lookup takes the user list's lock and the check the
// user's item lock, both of which come before the storage lock, so neither
// runs under it (a check holding the storage lock while it reads the list
// would deadlock with any thread that saves an item of that list). The
// handler runs under no storage lock either, so it may use the storage.
#include "base/kq_errors.h"
#include "pki/storage/kq_storage.h"
#include "pki/storage/kq_user.h"

namespace tavrin {

namespace {

// The user named by ClientInfo (read from the storage when needed), or null
// when the storage has none of that name.
TKqUser* ClientUser(TKqStorage& Storage, TKqSSHUserInfo* ClientInfo) {
  if (!ClientInfo) throw EKqError(seInvalidInputArgs);
  return Storage.GetUsers()->FindUser(ClientInfo->User());
}

}  // namespace

void TKqStorage::CheckUserPass(TKqSSHUserInfo* ClientInfo, const TSecretString& Password, bool& Accept) {
  if (Accept) {
    if (TKqUser* user = ClientUser(*this, ClientInfo))
      user->CheckUserPass(ClientInfo, Password, Accept);
    else
      Accept = false;
  }
  if (OnCheckUserPass) OnCheckUserPass(this, ClientInfo, Password, Accept);
}

void TKqStorage::CheckUserKey(TKqSSHUserInfo* ClientInfo, TKqKey* Key, bool& Accept) {
  if (Accept) {
    if (TKqUser* user = ClientUser(*this, ClientInfo))
      user->CheckUserKey(ClientInfo, Key, Accept);
    else
      Accept = false;
  }
  if (OnCheckUserKey) OnCheckUserKey(this, ClientInfo, Key, Accept);
}

}  // namespace tavrin
