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

// With Accept true on entry: the user named by ClientInfo (read from the
// storage when needed) decides through Check; a storage without that user
// refuses. With Accept false nothing is looked up.
template <class TCheck>
void AskUser(TKqStorage& Storage, TKqSSHUserInfo* ClientInfo, bool& Accept, const TCheck& Check) {
  if (!Accept) return;
  if (!ClientInfo) throw EKqError(seInvalidInputArgs);
  if (TKqUser* user = Storage.GetUsers()->FindUser(ClientInfo->User()))
    Check(*user);
  else
    Accept = false;
}

}  // namespace

void TKqStorage::CheckUserPass(TKqSSHUserInfo* ClientInfo, const TSecretString& Password, bool& Accept) {
  AskUser(*this, ClientInfo, Accept, [&](TKqUser& User) { User.CheckUserPass(ClientInfo, Password, Accept); });
  if (OnCheckUserPass) OnCheckUserPass(this, ClientInfo, Password, Accept);
}

void TKqStorage::CheckUserKey(TKqSSHUserInfo* ClientInfo, TKqKey* Key, bool& Accept) {
  AskUser(*this, ClientInfo, Accept, [&](TKqUser& User) { User.CheckUserKey(ClientInfo, Key, Accept); });
  if (OnCheckUserKey) OnCheckUserKey(this, ClientInfo, Key, Accept);
}

}  // namespace tavrin
