// The records that describe one SSH connection (user, rights, negotiated
// algorithms, peer version, TCP endpoints), one channel and one terminal.
// They are plain data: their owners read the fields, and the class-level
// utility setters (the connection's key exchange and authentication, the
// user checks of the key storage) write them.
//
// Invariants:
//  - A connection record owns its cipher and MAC collections and its TCP
//    connection description; assigning a record its own collection changes
//    nothing.
//  - A client record starts with every channel permission and empty
//    algorithm collections.
//  - A terminal record's type "vt100" is the default and is not streamed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/kq_base_utils.h"
#include "base/rtl_classes.h"
#include "base/rtl_intf.h"
#include "pki/storage/kq_ssh_user_info.h"
#include "ssh/ssh_algorithms.h"
#include "vio/kq_tcp_connection.h"

namespace tavrin {

class TCRVioTcp;

// A list item that tells OnDestroy before it goes away.
class TCRListItem : public TObject {
  TAVRIN_CLASS(TCRListItem, TObject)

 public:
  TCRListItem() = default;
  TCRListItem(const TCRListItem&) = delete;
  TCRListItem& operator=(const TCRListItem&) = delete;
  ~TCRListItem() override;

  TNotifyEvent OnDestroy;
};

// The user's part (name, domain, rights, home, extended data) is the key
// storage's record, which its user checks fill.
class TKqSSHConnectionInfo : public TCRListItem, public TKqSSHUserInfo {
  TAVRIN_CLASS(TKqSSHConnectionInfo, TCRListItem)

 public:
  TKqSSHConnectionInfo();
  ~TKqSSHConnectionInfo() override;

  const std::string& PeerVersion() const noexcept { return peerVersion_; }
  TKqKeyExchangeAlgorithm KeyExchangeAlgorithm() const noexcept { return keyExchange_; }
  TKqAsymmetricAlgorithm HostKeyAlgorithm() const noexcept { return hostKey_; }
  const std::string& HostKeyAlgorithmName() const noexcept { return hostKeyName_; }
  TKqSSHCiphers* CiphersClient() const noexcept { return ciphersClient_.get(); }
  TKqSSHCiphers* CiphersServer() const noexcept { return ciphersServer_.get(); }
  TKqSymmetricAlgorithm CipherClient() const noexcept { return cipherClient_; }
  TKqSymmetricAlgorithm CipherServer() const noexcept { return cipherServer_; }
  TKqSSHHMacAlgorithms* HMACAlgorithms() const noexcept { return macs_.get(); }
  TKqHMACAlgorithm HMACClient() const noexcept { return macClient_; }
  TKqHMACAlgorithm HMACServer() const noexcept { return macServer_; }
  uint8_t CompressionClient() const noexcept { return compressionClient_; }
  uint8_t CompressionServer() const noexcept { return compressionServer_; }
  // The description of the TCP transport; an empty one is made on the
  // first read when the client used none (the HTTP tunnel).
  IKqTCPConnection* TCPConnection();

 private:
  friend class TKqSSHConnectionInfoUtils;
  friend class TKqSSHClientInfo;

  std::string peerVersion_;
  TKqKeyExchangeAlgorithm keyExchange_{};
  TKqAsymmetricAlgorithm hostKey_{};
  std::string hostKeyName_;
  std::unique_ptr<TKqSSHCiphers> ciphersClient_;
  std::unique_ptr<TKqSSHCiphers> ciphersServer_;
  TKqSymmetricAlgorithm cipherClient_{};
  TKqSymmetricAlgorithm cipherServer_{};
  std::unique_ptr<TKqSSHHMacAlgorithms> macs_;
  TKqHMACAlgorithm macClient_{};
  TKqHMACAlgorithm macServer_{};
  uint8_t compressionClient_ = 0;
  uint8_t compressionServer_ = 0;
  TIntfPtr<IKqTCPConnection> tcpConnection_;
};

// The record an SSH client owns.
class TKqSSHClientInfo final : public TKqSSHConnectionInfo {
  TAVRIN_CLASS(TKqSSHClientInfo, TKqSSHConnectionInfo)

 public:
  TKqSSHClientInfo();
};

// The user's fields are set through the inherited setters.
class TKqSSHConnectionInfoUtils : public TKqSSHUserInfoUtils {
 public:
  TKqSSHConnectionInfoUtils() = delete;

  static void SetPeerVersion(TKqSSHConnectionInfo& Info, const std::string& Value) { Info.peerVersion_ = Value; }
  static void SetKeyExchangeAlgorithm(TKqSSHConnectionInfo& Info, TKqKeyExchangeAlgorithm Value) noexcept {
    Info.keyExchange_ = Value;
  }
  static void SetHostKeyAlgorithm(TKqSSHConnectionInfo& Info, TKqAsymmetricAlgorithm Value) noexcept {
    Info.hostKey_ = Value;
  }
  static void SetHostKeyAlgorithmName(TKqSSHConnectionInfo& Info, const std::string& Value) {
    Info.hostKeyName_ = Value;
  }
  // Assign of the collection into the record's own copy, unless it is that
  // copy.
  static void AssignCiphersClient(TKqSSHConnectionInfo& Info, const TKqSSHCiphers& Value);
  static void AssignCiphersServer(TKqSSHConnectionInfo& Info, const TKqSSHCiphers& Value);
  static void AssignHMACAlgorithms(TKqSSHConnectionInfo& Info, const TKqSSHHMacAlgorithms& Value);
  static void SetCipherClient(TKqSSHConnectionInfo& Info, TKqSymmetricAlgorithm Value) noexcept {
    Info.cipherClient_ = Value;
  }
  static void SetCipherServer(TKqSSHConnectionInfo& Info, TKqSymmetricAlgorithm Value) noexcept {
    Info.cipherServer_ = Value;
  }
  static void SetHMACClient(TKqSSHConnectionInfo& Info, TKqHMACAlgorithm Value) noexcept { Info.macClient_ = Value; }
  static void SetHMACServer(TKqSSHConnectionInfo& Info, TKqHMACAlgorithm Value) noexcept { Info.macServer_ = Value; }
  static void SetCompressionClient(TKqSSHConnectionInfo& Info, uint8_t Value) noexcept {
    Info.compressionClient_ = Value;
  }
  static void SetCompressionServer(TKqSSHConnectionInfo& Info, uint8_t Value) noexcept {
    Info.compressionServer_ = Value;
  }
  // Replaces the description by one of Vio (not owned by it).
  static void SetTCPConnection(TKqSSHConnectionInfo& Info, TCRVioTcp* Vio);
};

class TKqSSHChannelInfo : public TCRListItem {
  TAVRIN_CLASS(TKqSSHChannelInfo, TCRListItem)

 public:
  TKqSSHConnectionInfo* Connection() const noexcept { return connection_; }
  bool BeforeConnect() const noexcept { return beforeConnect_; }
  bool Forwarded() const noexcept { return forwarded_; }
  const std::string& DestHost() const noexcept { return destHost_; }
  int32_t DestPort() const noexcept { return destPort_; }
  TObject* Channel() const noexcept { return channel_; }
  bool Session() const noexcept { return session_; }
  bool Flag() const noexcept { return flag_; }

 private:
  friend class TKqSSHChannelInfoUtils;

  TKqSSHConnectionInfo* connection_ = nullptr;
  bool beforeConnect_ = false;
  bool forwarded_ = false;
  std::string destHost_;
  int32_t destPort_ = 0;
  TObject* channel_ = nullptr;
  bool session_ = false;
  bool flag_ = false;
};

class TKqSSHChannelInfoUtils {
 public:
  TKqSSHChannelInfoUtils() = delete;

  static void SetConnection(TKqSSHChannelInfo& Info, TKqSSHConnectionInfo* Value) noexcept { Info.connection_ = Value; }
  static void SetDestHost(TKqSSHChannelInfo& Info, const std::string& Value) { Info.destHost_ = Value; }
  static void SetDestPort(TKqSSHChannelInfo& Info, int32_t Value) noexcept { Info.destPort_ = Value; }
  static void SetBeforeConnect(TKqSSHChannelInfo& Info, bool Value) noexcept { Info.beforeConnect_ = Value; }
  static void SetForwarded(TKqSSHChannelInfo& Info, bool Value) noexcept { Info.forwarded_ = Value; }
  static void SetSession(TKqSSHChannelInfo& Info, bool Value) noexcept { Info.session_ = Value; }
  static bool GetFlag(const TKqSSHChannelInfo& Info) noexcept { return Info.flag_; }
  static void SetFlag(TKqSSHChannelInfo& Info, bool Value) noexcept { Info.flag_ = Value; }
  static TObject* GetChannel(const TKqSSHChannelInfo& Info) noexcept { return Info.channel_; }
  static void SetChannel(TKqSSHChannelInfo& Info, TObject* Value) noexcept { Info.channel_ = Value; }
};

// The SFTP session of a connection: the record and a copy of its home path.
class TKqSFTPSessionInfo final : public TObject {
  TAVRIN_CLASS(TKqSFTPSessionInfo, TObject)

 public:
  explicit TKqSFTPSessionInfo(TKqSSHConnectionInfo* Connection)
      : connection_(Connection), homePath_(Connection != nullptr ? Connection->HomePath() : std::string()) {}
  TKqSSHConnectionInfo* Connection() const noexcept { return connection_; }
  const std::string& HomePath() const noexcept { return homePath_; }

 private:
  friend class TKqSFTPSessionInfoUtils;
  TKqSSHConnectionInfo* connection_;
  std::string homePath_;
  TObject* reference_ = nullptr;
  int32_t value_ = 0;
};

class TKqSFTPSessionInfoUtils {
 public:
  TKqSFTPSessionInfoUtils() = delete;
  static void SetReference(TKqSFTPSessionInfo& Info, TObject* Value) noexcept { Info.reference_ = Value; }
  static TObject* GetReference(const TKqSFTPSessionInfo& Info) noexcept { return Info.reference_; }
  static void SetValue(TKqSFTPSessionInfo& Info, int32_t Value) noexcept { Info.value_ = Value; }
};

// A pseudo-terminal's size and type.
class TKqTerminalInfo final : public TPersistent {
  TAVRIN_CLASS(TKqTerminalInfo, TPersistent)

 public:
  static constexpr const char* DefaultTerminalType = "vt100";

  int32_t Cols = 80;
  int32_t Rows = 25;
  int32_t Height = 480;  // pixels
  int32_t Width = 640;   // pixels
  std::string TerminalType = DefaultTerminalType;

  // The streamed properties as name=value lines; "TerminalType" only when
  // it differs from "vt100".
  void WriteProperties(TStringList& Lines) const;
  // Reads what WriteProperties wrote; a missing entry keeps the field.
  void ReadProperties(const TStringList& Lines);

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

}  // namespace tavrin
