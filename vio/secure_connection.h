// The connection layer of the HTTP client: version and credential values,
// the pool key (TKqSecureConnectionParameters), the pooled, reference-counted
// TKqSecureConnection over a plain TCP Vio or a secure Vio (TCRVioHandler
// over the "ssl" handler, or a handler the parameters carry), the per-key
// TKqConnectionPool, the process-wide TKqConnectionPoolManager made on first
// use with its TKqValidateThread, and TKqSecureConnectionStream.
// Invariants:
//  - Secure connections go only through a transport handler; when none is
//    given and no TLS engine is plugged in, Init raises "Secure connection is
//    not available" (never a plain fallback).
//  - A pool never hands out more than MaxPoolSize connections; a taker waits
//    at most its time-out for a free slot (serving the synchronise queue on
//    the main thread), then gets "Maximum connections reached in pool".
//  - Lock order: manager lock, then a pool's lock; a connection's own lock is
//    never held while a pool lock is taken.
//  - An idle pooled connection belongs to its pool (one reference, no owner
//    set); a taken one has the pool as owner until it is returned or closed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/secret_string.h"

#include "base/cancellation_token.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "vio/cr_vio.h"
#include "vio/io_handler.h"
#include "vio/vio_options.h"
#include "vio/web_connection.h"

namespace tavrin {

namespace kqsecureconnection {
inline constexpr const char* SInvalidVersion = "Invalid version format";
inline constexpr const char* SConnectionActive = "Secure connection is already created";
inline constexpr const char* SInvalidInputArgs = "Invalid input arguments";
inline constexpr const char* SMaxConnectionsReached = "Maximum connections reached in pool";
inline constexpr const char* SConnectionClosed =
    "Error on data reading from the connection: \r\nAn existing connection was forcibly closed";
inline constexpr const char* SSecureConnectionNotAvailable = "Secure connection is not available";
inline constexpr const char* SNotEnoughData = "There is not enough data to read";
}  // namespace kqsecureconnection

class TKqVersion : public TPersistent {
  TAVRIN_CLASS(TKqVersion, TPersistent)

 public:
  TKqVersion() = default;
  TKqVersion(int32_t AMajor, int32_t AMinor, int32_t ABuild = -1, int32_t ARevision = -1)
      : Major(AMajor), Minor(AMinor), Build(ABuild), Revision(ARevision) {}
  std::string ToString() const;
  // EConvertError "Invalid version format" for anything but 2 to 4 dotted
  // decimal parts of at most 134217727.
  static TKqVersion Parse(const std::string& Text);
  bool operator==(const TKqVersion& Other) const noexcept {
    return Major == Other.Major && Minor == Other.Minor && Build == Other.Build && Revision == Other.Revision;
  }

  int32_t Major = 0;
  int32_t Minor = 0;
  int32_t Build = -1;
  int32_t Revision = -1;

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

enum TKqWebAuthenticationType : int { watBasic = 0, watDigest = 1, watBearerToken = 2, watOther = 3 };

class TKqNetworkCredential : public TPersistent {
  TAVRIN_CLASS(TKqNetworkCredential, TPersistent)

 public:
  TKqNetworkCredential() = default;
  ~TKqNetworkCredential() override;
  TKqWebAuthenticationType AuthenticationType = watBasic;
  std::string Domain;
  TSecretString Password;
  std::string UserName;
  TSecretString Token;

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

class TKqWebProxy : public TPersistent {
  TAVRIN_CLASS(TKqWebProxy, TPersistent)

 public:
  TKqWebProxy() = default;
  std::string Address;
  TKqNetworkCredential Credentials;
  int32_t Port = 8080;
  TCRSocksVersion SocksVersion = svNoSocks;
  bool UseSystemSettings = false;
  bool SystemProxyUsed = false;  // set by the request after connecting

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

class TKqSecureConnectionParameters : public TPersistent {
  TAVRIN_CLASS(TKqSecureConnectionParameters, TPersistent)

 public:
  TKqSecureConnectionParameters() = default;
  // The pool key: every field but the time-out (and the handler).
  bool Equals(const TKqSecureConnectionParameters* Other) const;

  TProxyOptions ProxyOptions;
  TSSLOptions SSLOptions;
  int32_t MinPoolSize = 0;
  int32_t MaxPoolSize = 100;
  int32_t ConnectionLifetime = 0;  // ms, 0 unlimited
  std::string ConnectionGroupName;
  std::string UserAgent;
  std::string BindAddress;
  std::string Hostname;
  int32_t Port = 0;
  TIPVersion IPVersion = ivIPv4;
  int32_t Timeout = 0;  // seconds
  bool IsSecure = false;
  bool AsyncMode = true;
  // The database variant's TLS engine; not owned, must outlive the
  // connections. None: the process's registered "ssl" handler.
  TCRIOHandler* IOHandler = nullptr;

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

class TKqConnectionPool;

class TKqSecureConnection : public TCRWebHandler {
  TAVRIN_CLASS(TKqSecureConnection, TCRWebHandler)

 public:
  TKqSecureConnection();
  ~TKqSecureConnection() override;

  void Init(const TKqSecureConnectionParameters& Parameters);
  // Takes an already connected transport (plain connections only here).
  void InitWithTransport(const TKqSecureConnectionParameters& Parameters, std::unique_ptr<TCRVio> Transport);
  void Connect(TKqCancellationToken* Token = nullptr);
  void SetIsSecure(bool Value);
  bool GetIsSecure();
  // Pooled: invalidates the pool's idle connections and gives the pool's
  // reference back (the connection is freed). Else closes the transport.
  void Close();
  // Closes the transport, never through the pool; safe from another thread.
  void Abort();
  void ReturnToPool();
  void CloseTransportFromToken() { Abort(); }
  bool CheckIsValid();
  bool CheckForData(int32_t Timeout) override;
  void SetTimeout(int32_t Seconds);
  void Renegotiate();
  bool IsConnected() noexcept { return GetConnected(); }
  // Connect has run and nothing closed the connection since (a pooled one
  // handed out again is; a new one is not).
  bool HasConnected() const noexcept { return Connected.load(); }
  uint64_t GetConnectTick() const noexcept { return ConnectTick.load(std::memory_order_relaxed); }
  TCRVio* GetTransport() const noexcept { return Vio.get(); }
  // The failure of the last transfer: the transport's recorded error, else
  // "connection closed". The HTTP request raises it when its retries of a
  // dropped pooled connection run out.
  [[noreturn]] void RaiseReadError() override;

 protected:
  int32_t DoWrite(const uint8_t* Buffer, int32_t Offset, int32_t Count) override;
  bool GetConnected() override;
  int32_t DoRead(uint8_t* Buffer, int32_t Offset, int32_t Count) override;

 private:
  friend class TKqConnectionPool;
  std::mutex Lock;
  std::unique_ptr<TCRIOHandler> OwnHandler;  // the "ssl" handler made for this connection
  std::unique_ptr<TCRVio> Vio;
  bool Secure = false;
  std::atomic<uint64_t> ConnectTick{0};
  int32_t VersionStamp = 0;            // under the pool's lock
  TKqConnectionPool* Pool = nullptr;   // under the pool's lock
  std::atomic<bool> Connected{false};
  std::atomic<bool> Closed{false};
};

class TKqConnectionPoolManager;

class TKqConnectionPool {
 public:
  TKqConnectionPool(TKqConnectionPoolManager* Manager, const TKqSecureConnectionParameters& Parameters);
  ~TKqConnectionPool();

  // A reused idle connection or a new, initialised, unconnected one; waits
  // for a free slot at most the parameters' time-out (30 s when 0).
  TKqSecureConnection* GetConnection(int32_t TimeoutSeconds);
  void PutConnection(TKqSecureConnection* Connection);
  void Validate();
  void Invalidate();
  void Clear();
  int32_t TotalCount();
  int32_t IdleCount();
  const TKqSecureConnectionParameters& GetParameters() const noexcept { return Parameters; }

 private:
  friend class TKqConnectionPoolManager;
  friend class TKqSecureConnection;
  struct TIdle {
    TKqSecureConnection* Connection;
    int64_t ReturnNumber;
  };
  bool LifetimeOk(TKqSecureConnection* C) const;
  void FreeConnection(TKqSecureConnection* C);  // pool lock not held

  TKqConnectionPoolManager* Manager;
  TKqSecureConnectionParameters Parameters;
  std::mutex Lock;
  std::condition_variable FreeSlot;
  std::deque<TIdle> Idle;
  int64_t ReturnCounter = 0;
  int64_t History[8] = {};
  int32_t Excess = 0;
  int32_t Version = 0;
  int32_t InUse = 0;
  int32_t Users = 0;  // under the manager's lock
};

class TKqConnectionPoolManager;

class TKqValidateThread {
 public:
  static constexpr int32_t IntervalMs = 30000;
  TKqValidateThread(TKqConnectionPoolManager* Manager, int32_t Interval = IntervalMs);
  ~TKqValidateThread();  // stops and joins
  void Stop();

 private:
  void Run();
  TKqConnectionPoolManager* Manager;
  int32_t Interval;
  std::mutex Lock;
  std::condition_variable Wake;
  std::atomic<bool> Terminated{false};
  std::thread Thread;
};

class TKqConnectionPoolManager {
 public:
  TKqConnectionPoolManager();
  ~TKqConnectionPoolManager();

  static TKqSecureConnection* GetConnection(const TKqSecureConnectionParameters& Parameters);
  static void Clear();
  // One validation pass over every pool of the process's manager (what the
  // thread does every 30000 ms); deletes pools with no users and no
  // connections. Nothing when no manager exists.
  static void ValidateAll();
  // The pool serving these parameters, or null.
  static TKqConnectionPool* FindPool(const TKqSecureConnectionParameters& Parameters);
  static int32_t PoolCount();

 private:
  friend class TKqValidateThread;
  static TKqConnectionPoolManager& Instance();
  void ValidatePass(const std::atomic<bool>* Terminated);
  void ClearPools();

  std::mutex Lock;
  std::vector<std::unique_ptr<TKqConnectionPool>> Pools;
  std::unique_ptr<TKqValidateThread> Thread;
};

class TKqSecureConnectionStream : public TStream {
 public:
  explicit TKqSecureConnectionStream(TKqSecureConnection& Connection) : Connection(Connection) {}
  int64_t Read(void* Buffer, int64_t Count) override;
  int64_t Write(const void* Buffer, int64_t Count) override;
  int64_t Seek(int64_t, TSeekOrigin) override { return 0; }
  int64_t GetSize() override { return 0; }
  void SetSize(int64_t) override {}

 private:
  TKqSecureConnection& Connection;
};

}  // namespace tavrin
