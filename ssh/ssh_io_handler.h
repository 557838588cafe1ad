// TSSHIOHandler: the transport handler ("ssh") that carries a database
// connection through an SSH tunnel. Each Connect builds a TKqSSHClient over
// a key storage of its own, logs in to the SSH host and opens one
// direct-tcpip channel to the database server; the handle it answers owns
// that client and channel, and every later operation goes through the
// channel.
//
// Invariants:
//  - A host key is trusted on first use only when the caller named a
//    storage directory ("SSH Storage Path") that no other user can write
//    to: the key is kept there in an owner-only file named by host and port,
//    and a later different key is refused. Without that directory a key
//    that "SSH Server Key" does not pin is refused.
//  - Nothing secret is written: the storage directory only ever receives
//    public keys; the client's private key lives in memory for the connect.
//  - ssh-dss is offered only when the pinned server key is a DSA key, and no
//    CBC cipher is ever offered.
//  - Write either hands every byte to the channel or raises a
//    SocketException; it never reports bytes sent that were not.
//  - A failed Connect leaves nothing connected: the channel and the client
//    are freed before the error propagates.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vio/io_handler.h"

namespace tavrin {

class TKqKey;
class TKqSSHChannel;
class TKqSSHClient;
class TKqStorage;
class TStringList;

namespace sshio {
// Appended to every key name the handler stores.
inline constexpr const char* SKeyNameSuffix = "17134A5DBEDF";
inline constexpr int kImportAttempts = 10;
inline constexpr int kImportRetryDelayMs = 500;
inline constexpr const char* SStorageWritableByOthers =
    "The SSH storage directory \"%s\" may be written by other users";
inline constexpr const char* SStorageNotDirectory = "The SSH storage path \"%s\" is not a directory";
}  // namespace sshio

// The handle of one tunnel: the client and its direct channel. The channel
// goes before the client it is registered with.
class TSSHIOHandle final : public TObject {
  TAVRIN_CLASS(TSSHIOHandle, TObject)

 public:
  TSSHIOHandle();
  ~TSSHIOHandle() override;

  TKqSSHClient* Client() const noexcept { return client_.get(); }
  TKqSSHChannel* Channel() const noexcept { return channel_.get(); }
  // Closes the channel, then frees it and the client (closing the SSH
  // connection and freeing the key storage). The channel's time-out stays
  // readable and settable: the connection above keeps adjusting it after a
  // failure closed the tunnel, and must then hear of the failure itself,
  // not of a missing channel.
  void Close();

 private:
  friend class TSSHIOHandler;
  std::unique_ptr<TKqStorage> storage_;
  std::unique_ptr<TKqSSHClient> client_;
  std::unique_ptr<TKqSSHChannel> channel_;
  int32_t closedTimeout_ = 0;  // seconds, once the channel is gone
};

class TSSHIOHandler : public TCRIOHandler {
  TAVRIN_CLASS(TSSHIOHandler, TCRIOHandler)

 public:
  explicit TSSHIOHandler(TObject* Owner = nullptr) : TCRIOHandler(Owner) {}

  std::string GetHandlerName() const override { return "ssh"; }
  std::unique_ptr<TObject> Connect(const std::string& Hostname, int32_t Port, const THttpOptions* HttpOptions,
                                   const TProxyOptions* ProxyOptions, const TSSLOptions* SSLOptions,
                                   const TSSHOptions* SSHOptions, TIPVersion IPVersion) override;
  void Disconnect(TObject* Handle) override;
  int32_t ReadNoWait(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Read(TObject* Handle, uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  int32_t Write(TObject* Handle, const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  // Timeout in milliseconds; -1 stands for no practical limit.
  bool WaitForData(TObject* Handle, int32_t Timeout) override;
  // The channel's time-out in seconds; 0 sets no practical limit.
  int32_t GetTimeout(TObject* Handle) override;
  void SetTimeout(TObject* Handle, int32_t Value) override;

  // The name a key file's key is stored under: the file name without
  // directory and extension, followed by the suffix.
  static std::string ClientKeyName(const std::string& FileName);
  // The name of a pinned server key: the SSH host ("localhost" when empty)
  // followed by the suffix.
  static std::string ServerKeyName(const std::string& Hostname);
  // The name a host key learnt on first use is stored under: host, "_",
  // port, suffix (host "localhost" when empty, port 22 when 0).
  static std::string TrustedHostKeyName(const std::string& Hostname, int32_t Port);

  // Imports the key file into Key, trying up to kImportAttempts times
  // kImportRetryDelayMs apart (a file being written may not read yet); the
  // last failure propagates.
  static void ImportKeyWithRetries(TKqKey& Key, const std::string& FileName, const std::string& Passphrase);

 protected:
  // The host-key check: trust on first use into a file storage.
  void ValidateServerKey(TObject* Sender, TKqKey* NewServerKey, bool& Accept);
  // Answers the first keyboard-interactive prompt with the password.
  void AnswerPrompt(TObject* Sender, const std::string& Name, const std::string& Instruction,
                    const TStringList* Prompts, TStringList* Responses);

 private:
  static TSSHIOHandle& HandleOf(TObject* Handle);
  static TKqSSHChannel& ChannelOf(TObject* Handle);
};

// Plugs the handler into the handler registry as "ssh", and takes it out.
void RegisterSSHIOHandler();
void UnregisterSSHIOHandler();

}  // namespace tavrin
