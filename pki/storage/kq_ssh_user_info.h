// The part of an SSH connection's record that a storage's user checks read
// and fill: the connecting user's name, and the domain, OS-authentication
// flag, home path, channel permissions and extended data handed to the
// session. The SSH layer's connection record derives from it, so a check in
// this layer fills the very record the SSH layer owns.
// Invariants:
//  - the record is plain data, written only through TKqSSHUserInfoUtils;
//  - it starts empty (no permission); the client's record grants all four
//    from its start.
#pragma once

#include <string>

#include "base/kq_base_utils.h"
#include "base/kq_small_set.h"

namespace tavrin {

using TKqSSHChannelPermissions = TKqSmallSet<TKqSSHChannelPermission>;

inline constexpr TKqSSHChannelPermissions AllSSHChannelPermissions{cpAllowLocalForwarding, cpAllowRemoteForwarding,
                                                                   cpAllowShell, cpAllowSFTP};

class TKqSSHUserInfo {
 public:
  TKqSSHUserInfo() = default;
  TKqSSHUserInfo(const TKqSSHUserInfo&) = default;
  TKqSSHUserInfo& operator=(const TKqSSHUserInfo&) = default;

  const std::string& User() const noexcept { return user_; }
  const std::string& Domain() const noexcept { return domain_; }
  bool OSAuthentication() const noexcept { return osAuthentication_; }
  const std::string& HomePath() const noexcept { return homePath_; }
  TKqSSHChannelPermissions ChannelPermissions() const noexcept { return permissions_; }
  const std::string& ExtData() const noexcept { return extData_; }

 protected:
  // A base of the connection records, never deleted through this type.
  ~TKqSSHUserInfo() = default;

 private:
  friend class TKqSSHUserInfoUtils;

  std::string user_;
  std::string domain_;
  bool osAuthentication_ = false;
  std::string homePath_;
  TKqSSHChannelPermissions permissions_;
  std::string extData_;
};

// Each sets the one field of a record.
class TKqSSHUserInfoUtils {
 public:
  TKqSSHUserInfoUtils() = delete;

  static void SetUser(TKqSSHUserInfo& Info, const std::string& Value) { Info.user_ = Value; }
  static void SetDomain(TKqSSHUserInfo& Info, const std::string& Value) { Info.domain_ = Value; }
  static bool GetOSAuthentication(const TKqSSHUserInfo& Info) noexcept { return Info.osAuthentication_; }
  static void SetOSAuthentication(TKqSSHUserInfo& Info, bool Value) noexcept { Info.osAuthentication_ = Value; }
  static void SetHomePath(TKqSSHUserInfo& Info, const std::string& Value) { Info.homePath_ = Value; }
  static void SetExtData(TKqSSHUserInfo& Info, const std::string& Value) { Info.extData_ = Value; }
  static void SetChannelPermissions(TKqSSHUserInfo& Info, TKqSSHChannelPermissions Value) noexcept {
    Info.permissions_ = Value;
  }
};

}  // namespace tavrin
