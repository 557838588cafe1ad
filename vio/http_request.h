// TKqHttpWebRequest: the HTTP/1.x client request. It connects (directly,
// through an HTTP proxy tunnel or SOCKS, with or without TLS; a non-empty
// ConnectionGroupName with KeepAlive takes the connection from the pool of
// its parameters and the response hands it back once read to its end),
// writes the request head and body, reads the response head and handles
// reconnections (502/503/504), redirections, Digest authentication and
// error statuses before handing the response back. TCRHttpWebRequest is the
// database client's variant whose TLS runs through a given handler.
// Invariants:
//  - Setters raise "The operation is not allowed when the request is
//    executed" while a connection is held.
//  - No header line carries CR or LF; the request target is percent-encoded
//    for spaces.
//  - Credentials and cookies never follow a redirection to another scheme,
//    host or port; https never redirects to http; a 305 is not followed.
//  - Abort may come from any thread; it is checked under Lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/cancellation_token.h"
#include "base/rtl_classes.h"
#include "base/rtl_datetime.h"
#include "base/rtl_stream.h"
#include "vio/http_response.h"
#include "vio/http_url.h"
#include "vio/io_handler.h"
#include "vio/secure_connection.h"
#include "vio/vio_options.h"

namespace tavrin {

enum TKqRequestCacheLevel : int { clDefault, clNoCacheNoStore, clReload };

class TKqRequestCachePolicy : public TPersistent {
  TAVRIN_CLASS(TKqRequestCachePolicy, TPersistent)

 public:
  TKqRequestCacheLevel Level = clDefault;

 protected:
  void AssignTo(TPersistent& Dest) const override;
};

using TKqBeforeSendDataEvent = std::function<void(TObject* Sender, int64_t Offset, int64_t Count, bool& Cancel)>;
using TKqOnGetNextChunkDataEvent = std::function<void(TObject* Sender, const uint8_t*& Buffer, int32_t& Count)>;
using TKqRequestNotifyEvent = std::function<void(TObject* Sender)>;

// A property with a getter and a setter that first checks the inactive state.
#define TAVRIN_HTTP_PROPERTY(Type, Name, Init)                   \
 public:                                                          \
  const Type& Get##Name() const noexcept { return F##Name; }      \
  void Set##Name(const Type& Value) {                             \
    CheckInactive();                                              \
    F##Name = Value;                                              \
  }                                                               \
                                                                  \
 private:                                                         \
  Type F##Name = Init;

class TKqHttpWebRequest : public TObject {
  TAVRIN_CLASS(TKqHttpWebRequest, TObject)

  TAVRIN_HTTP_PROPERTY(std::string, Accept, std::string())
  TAVRIN_HTTP_PROPERTY(int64_t, ContentLength, -1)
  TAVRIN_HTTP_PROPERTY(std::string, ConnectionGroupName, std::string())
  TAVRIN_HTTP_PROPERTY(std::string, ContentType, std::string())
  TAVRIN_HTTP_PROPERTY(TDateTime, Date, 0)
  TAVRIN_HTTP_PROPERTY(std::string, Expect, std::string())
  TAVRIN_HTTP_PROPERTY(std::string, From, std::string())
  TAVRIN_HTTP_PROPERTY(std::string, Host, std::string())
  TAVRIN_HTTP_PROPERTY(TDateTime, IfModifiedSince, 0)
  TAVRIN_HTTP_PROPERTY(TKqRequestMethod, Method, rmGET)
  TAVRIN_HTTP_PROPERTY(std::string, Range, std::string())
  TAVRIN_HTTP_PROPERTY(std::string, Referer, std::string())
  TAVRIN_HTTP_PROPERTY(std::string, Upgrade, std::string())
  TAVRIN_HTTP_PROPERTY(std::string, UserAgent, std::string())
  TAVRIN_HTTP_PROPERTY(TIPVersion, IPVersion, ivIPv4)
  TAVRIN_HTTP_PROPERTY(int32_t, MaximumAutomaticRedirections, 50)
  TAVRIN_HTTP_PROPERTY(int32_t, MaximumAutomaticReconnections, 10)
  TAVRIN_HTTP_PROPERTY(int32_t, SendBlockSize, 16384)
  TAVRIN_HTTP_PROPERTY(TKqHttpStatusCodes, AllowedStatusCodes, TKqHttpStatusCodes())
  TAVRIN_HTTP_PROPERTY(bool, AsyncMode, false)

 public:
  // How often one GetResponse asks OnAuthenticationNeeded before the 401
  // stands.
  static constexpr int32_t MaxAuthenticationRounds = 10;

  TKqHttpWebRequest();
  explicit TKqHttpWebRequest(const std::string& Url);  // CreateUrl
  ~TKqHttpWebRequest() override;
  TKqHttpWebRequest(const TKqHttpWebRequest&) = delete;
  TKqHttpWebRequest& operator=(const TKqHttpWebRequest&) = delete;

  // Runs the exchange; the caller owns the response.
  std::unique_ptr<TKqHttpWebResponse> GetResponse(TKqCancellationToken* Token = nullptr);
  void Abort();
  void Disconnect();

  void WriteBuffer(const TBytes& Bytes, int32_t Offset, int32_t Count);
  void WriteBuffer(const TBytes& Bytes) { WriteBuffer(Bytes, 0, static_cast<int32_t>(Bytes.size())); }
  void WriteBuffer(TStream& Stream);
  void WriteFormData(const TStringList& List);
  int32_t Write(const void* Buffer, int32_t Count, int32_t& Written);
  int32_t Read(void* Buffer, int32_t Count, int32_t& ReadCount);
  TBytes GetContentBuffer() const;
  bool GetIsSecure();

  // The request head (request line, header block, empty line) as it would be
  // written now for the current address.
  std::string BuildRequestHead();
  std::string GetHeaderBlock();

  // Properties with rules of their own.
  const std::string& GetConnection() const noexcept { return FConnection; }
  void SetConnection(const std::string& Value);
  bool GetKeepAlive() const noexcept { return FKeepAlive; }
  void SetKeepAlive(bool Value);
  int32_t GetReadWriteTimeout() const noexcept { return FReadWriteTimeout; }
  void SetReadWriteTimeout(int32_t Value);
  const std::string& GetRequestUri() const noexcept { return FRequestUri; }
  void SetRequestUri(const std::string& Value);
  const std::string& GetTransferEncoding() const noexcept { return FTransferEncoding; }
  void SetTransferEncoding(const std::string& Value);
  bool GetSendChunked() const noexcept { return FSendChunked; }
  void SetSendChunked(bool Value);
  TStream* GetRequestStream() const noexcept { return FRequestStream; }
  void SetRequestStream(TStream* Value);
  const std::string& GetCurrentUri() const noexcept { return CurrentUri; }

  TKqRequestCachePolicy& CachePolicy() { return *FCachePolicy; }
  TStringList& Cookies() { return *FCookies; }
  TKqNetworkCredential& Credentials() { return *FCredentials; }
  TKqWebRequestHeaderCollection& Headers() { return *FHeaders; }
  TKqVersion& ProtocolVersion() { return *FProtocolVersion; }
  TKqWebProxy& Proxy() { return *FProxy; }
  TSSLOptions& SSLOptions() { return *FSSLOptions; }

  int32_t GetLastStatusCodeValue() const noexcept { return LastStatusCode; }
  TKqHttpStatusCode GetLastStatusCode() const noexcept { return StatusCodeIndex(LastStatusCode); }
  const std::string& GetLastStatusText() const noexcept { return LastStatusText; }

  TKqRequestNotifyEvent OnConnected;
  TKqRequestNotifyEvent OnAuthenticationNeeded;
  TKqRequestNotifyEvent BeforeSendRequest;
  TKqRequestNotifyEvent AfterSendRequest;
  TKqRequestNotifyEvent AfterRetrieveHeaders;
  TKqBeforeSendDataEvent BeforeSendData;
  TKqOnGetNextChunkDataEvent OnGetNextChunkData;

  // Where a redirection leads from Current given Location ("/x" made
  // absolute); raises HttpException for https to http.
  static std::string RedirectTarget(const std::string& Current, const std::string& Location, int32_t Status);
  // Whether two addresses share scheme, host and port.
  static bool SameOrigin(const std::string& A, const std::string& B);
  static int32_t DefaultPort(const std::string& Scheme);
  // H(text) of the Digest answer: the hash named by a challenge's
  // "algorithm" ("MD5", "SHA-256", "SHA-512-256"; any case), cut to 32 bytes,
  // in lower-case hexadecimal. Raises HttpException for another name.
  static std::string DigestHash(const std::string& Algorithm, const std::string& Text);

 protected:
  void CheckInactive() const;
  // The transport handler of the database client's variant; null here.
  virtual TCRIOHandler* GetIOHandler() const { return nullptr; }

 private:
  void CheckAborted();
  void CheckBeforeSend();
  void CheckWritable() const;
  void ApplyKeepAliveRule();
  bool HttpProxyInUse() const;
  void WriteHeadAndBody(TKqCancellationToken* Token);
  void SendPiece(const uint8_t* Data, int32_t Count, TKqCancellationToken* Token);
  bool DigestStep(const std::string& Challenge);
  void ReleaseExchange();
  std::string RequestTarget() const;
  void RunExchange(TKqHttpWebResponse& Response, TKqCancellationToken* Token, bool& Gateway, std::string& ServerMessage);

  std::unique_ptr<TKqRequestCachePolicy> FCachePolicy;
  std::unique_ptr<TStringList> FCookies;
  std::unique_ptr<TKqNetworkCredential> FCredentials;
  std::unique_ptr<TKqWebRequestHeaderCollection> FHeaders;
  std::unique_ptr<TKqVersion> FProtocolVersion;
  std::unique_ptr<TKqWebProxy> FProxy;
  std::unique_ptr<TSSLOptions> FSSLOptions;
  std::string FConnection;
  bool FKeepAlive = true;
  int32_t FReadWriteTimeout = 15;
  std::string FRequestUri;
  std::string FTransferEncoding;
  bool FSendChunked = false;
  TStream* FRequestStream = nullptr;

  TBytes Content;
  int64_t SentCount = 0;
  std::string CurrentUri;
  TKqUrlParts Url;
  int32_t PortNumber = 80;
  TKqRequestMethod CallerMethod = rmGET;
  bool CredentialsDropped = false;  // a redirection left the origin
  int32_t LastStatusCode = 0;
  std::string LastStatusText;
  mutable std::mutex Lock;
  bool Aborted = false;
  TKqSecureConnection* ExchangeConnection = nullptr;
};

class TCRHttpWebRequest : public TKqHttpWebRequest {
  TAVRIN_CLASS(TCRHttpWebRequest, TKqHttpWebRequest)

 public:
  using TKqHttpWebRequest::TKqHttpWebRequest;
  // Not owned; must outlive the request's connections.
  void SetIOHandler(TCRIOHandler* Value) {
    CheckInactive();
    IOHandler = Value;
  }

 protected:
  TCRIOHandler* GetIOHandler() const override { return IOHandler; }

 private:
  TCRIOHandler* IOHandler = nullptr;
};

}  // namespace tavrin
