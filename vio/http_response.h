// The response side of the HTTP client: the header collections
// (TKqWebHeaderCollection and its request and response variants),
// TKqHttpWebResponse (status line, headers, cookies, body reading with
// chunked decoding) and TKqHttpWebResponseHelper.
// Invariants:
//  - A response head is at most MaxHeadBytes bytes in MaxHeadLines lines;
//    more raises "HTTP response is too large".
//  - A body of unknown length is read until the peer closes; a time-out is an
//    error, and such a connection is never handed back for reuse.
//  - A body shorter than its Content-Length or chunk size is an error, never
//    a silent cut.
//  - The response holds one reference to its connection and releases it
//    (back to its pool when it came from one) when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/cancellation_token.h"
#include "base/cr_lists.h"
#include "base/rtl_datetime.h"
#include "base/rtl_stream.h"
#include "base/rtl_types.h"
#include "vio/http_status.h"
#include "vio/secure_connection.h"

namespace tavrin {

namespace kqhttp {
inline constexpr const char* SRequestExecuted = "The operation is not allowed when the request is executed";
inline constexpr const char* SRequestNotExecuted = "The operation is not allowed when the request is not executed";
inline constexpr const char* SCannotSendContent = "Cannot send a content-body with the %s verb-type";
inline constexpr const char* SContentLengthNotSet = "ContentLength must be set for POST or PUT requests";
inline constexpr const char* SRequestStreamIsNotAssigned = "RequestStream must be assigned when SendChunked is set";
inline constexpr const char* SBufferedDataIsWrote = "Buffered data should not be wrote when SendChunked is set";
inline constexpr const char* SRequestStreamIsAssigned = "RequestStream should not be assigned when SendChunked is set";
inline constexpr const char* SInvalidContentBuffer =
    "You must write ContentLength bytes to the request buffer before calling GetResponse";
inline constexpr const char* SSendChunkedAndTransferEncoding = "SendChunked must be set when TransferEncoding is set";
inline constexpr const char* SBinaryTransferEncodingAndSendChunked =
    "TransferEncoding can not be 'binary' when SendChunked is set";
inline constexpr const char* SCannotWriteDataWhenSendChunked = "You can not write buffered data when SendChunked is set";
inline constexpr const char* SDataSendingCanceled = "Data sending canceled";
inline constexpr const char* SDataReadingCanceled = "Data reading canceled";
inline constexpr const char* SOperationCanceled = "Operation canceled";
inline constexpr const char* SUnknownProtocol = "Unknown protocol";
inline constexpr const char* SInvalidMessageLength = "Protocol error: message length is invalid";
inline constexpr const char* SInvalidMessage = "Protocol error: message is invalid";
inline constexpr const char* SHeaderFieldNotFound = "\"%s\" header field is not found";
inline constexpr const char* SSetProtectedHeader =
    "The '%s' header must be modified using the appropriate property or method";
inline constexpr const char* SCollectionReadOnly = "Collection is readonly";
inline constexpr const char* SResponseTooLarge = "HTTP response is too large";
inline constexpr const char* SInvalidHeaderValue = "The '%s' header contains a line break";
inline constexpr const char* SInsecureRedirect = "Redirection from https to http is not allowed";
inline constexpr const char* SUseProxyRefused = "Redirection to a proxy chosen by the server is not followed";
}  // namespace kqhttp

enum TKqRequestMethod : int { rmGET, rmHEAD, rmOPTIONS, rmPOST, rmPUT, rmDELETE, rmTRACE, rmCONNECT, rmPATCH };
const char* RequestMethodName(TKqRequestMethod Method) noexcept;

// Raises HttpException when a header name or value holds CR or LF (a value
// with a line break would let its author add headers or a second request).
void CheckHeaderText(const std::string& Name, const std::string& Value);

using TKqOnCheckNewStrValueEvent = std::function<void(const std::string& Key, const std::string& Value)>;

class TKqWebHeaderCollection : public TStrValueStringList {
  TAVRIN_CLASS(TKqWebHeaderCollection, TStrValueStringList)

 public:
  TKqWebHeaderCollection() = default;
  std::string ToText(const std::string& Separator) const;
  std::string ToNameValueText() const { return ToText("="); }
  virtual std::string GetText() const { return ToText(": "); }
  void SetText(const std::string& Text);

  TKqOnCheckNewStrValueEvent OnCheckNewStrValue;

 protected:
  void BeforeInsert(const std::string& Key, const std::string& Value) override;
  virtual void CheckNewEntry(const std::string& /*Key*/, const std::string& /*Value*/) {}
};

class TKqHttpWebRequest;

class TKqWebRequestHeaderCollection : public TKqWebHeaderCollection {
  TAVRIN_CLASS(TKqWebRequestHeaderCollection, TKqWebHeaderCollection)

 public:
  explicit TKqWebRequestHeaderCollection(TKqHttpWebRequest* ARequest = nullptr) : Request(ARequest) {}
  // The whole request header block of the owning request.
  std::string GetText() const override;
  static bool IsProtectedHeader(const std::string& Name);

 protected:
  void CheckNewEntry(const std::string& Key, const std::string& Value) override;

 private:
  TKqHttpWebRequest* Request;
};

class TKqHttpWebResponse;

class TKqWebResponseHeaderCollection : public TKqWebHeaderCollection {
  TAVRIN_CLASS(TKqWebResponseHeaderCollection, TKqWebHeaderCollection)

 public:
  explicit TKqWebResponseHeaderCollection(TKqHttpWebResponse* AResponse = nullptr) : Response(AResponse) {}

 private:
  [[maybe_unused]] TKqHttpWebResponse* Response;
};

using TKqOnProgressEvent = std::function<void(TObject* Sender, int64_t Total, int64_t Current, bool& Cancel)>;

class TKqHttpWebResponse : public TObject {
  TAVRIN_CLASS(TKqHttpWebResponse, TObject)

 public:
  static constexpr int32_t MaxHeadBytes = 100 * 1024;
  static constexpr int32_t MaxHeadLines = 500;

  TKqHttpWebResponse();
  ~TKqHttpWebResponse() override;
  TKqHttpWebResponse(const TKqHttpWebResponse&) = delete;
  TKqHttpWebResponse& operator=(const TKqHttpWebResponse&) = delete;

  void RetrieveHeaders(const TKqCancellationToken* Token = nullptr);
  int32_t ReadBuffer(uint8_t* Buffer, int32_t Offset, int32_t Count);
  // Sequential-stream forms.
  int32_t Read(void* Buffer, int32_t Count, int32_t& ReadCount);
  int32_t Write(const void* Buffer, int32_t Count, int32_t& Written);
  std::string ReadAsString();
  void ReadAsBytes(TBytes& Bytes);
  int64_t ReadToStream(TStream& Stream);
  bool HasData(int32_t Timeout);
  void SkipBody();
  void Abort();

  std::string GetResponseHeader(const std::string& Name) const;
  std::string GetContentType() const { return Headers->GetValue("Content-Type"); }
  std::string GetContentEncoding() const { return Headers->GetValue("Content-Encoding"); }
  std::string GetServer() const { return Headers->GetValue("Server"); }
  TDateTime GetLastModified() const;
  TKqHttpStatusCode GetStatusCode() const noexcept { return StatusCodeIndex(StatusCode); }
  bool GetIsSecure();

  const TStringList& GetCookies() const { return *Cookies; }
  TKqWebResponseHeaderCollection& GetHeaders() { return *Headers; }
  const TKqVersion& GetProtocolVersion() const { return *ProtocolVersion; }
  const std::string& GetLocation() const { return Location; }
  const std::string& GetAuthenticate() const { return Authenticate; }
  int32_t GetStatusCodeValue() const noexcept { return StatusCode; }
  const std::string& GetStatusDescription() const { return StatusDescription; }
  int32_t GetRetryAfter() const noexcept { return RetryAfter; }
  int64_t GetContentLength() const noexcept { return ContentLength; }
  int64_t GetBytesRead() const noexcept { return BytesRead; }
  bool GetChunked() const noexcept { return Chunked; }

  TKqRequestMethod Method = rmGET;
  std::string ResponseUri;
  TKqOnProgressEvent OnProgress;

 protected:
  friend class TKqHttpWebRequest;
  friend class TKqHttpWebResponseHelper;
  // Takes over one reference (may be null); releases the one held before.
  void SetConnection(TKqSecureConnection* AConnection);
  void ReleaseConnection();
  void SetStatusCode(int32_t Value) { StatusCode = Value; }
  void NotReusableOnError() noexcept { NotReusable = true; }

 private:
  int32_t ReadPlain(uint8_t* Buffer, int32_t Offset, int32_t Count);
  void ReadHeadLine(std::string& Line, const TKqCancellationToken* Token, int32_t& Bytes, int32_t& Lines);
  void ReadTrailer();
  [[noreturn]] void RaiseTransportError();

  std::unique_ptr<TStringList> Cookies;
  std::unique_ptr<TKqWebResponseHeaderCollection> Headers;
  std::unique_ptr<TKqVersion> ProtocolVersion;
  std::string Location;
  std::string Authenticate;
  int32_t StatusCode = 0;
  std::string StatusDescription;
  int32_t RetryAfter = 0;
  int64_t ContentLength = -1;
  int64_t BytesRead = 0;
  bool Chunked = false;
  bool ReadToClose = false;  // unknown length: the body ends when the peer closes
  bool NotReusable = false;
  TBytes ReadBufferBytes;
  TKqSecureConnection* Connection = nullptr;
};

// The database client's variant: the same behaviour.
class TCRHttpWebResponse : public TKqHttpWebResponse {
  TAVRIN_CLASS(TCRHttpWebResponse, TKqHttpWebResponse)
};

class TKqHttpWebResponseHelper {
 public:
  TKqHttpWebResponseHelper() = delete;
  // Neither changes a reference count (see the source).
  static TKqSecureConnection* GetSecureConnection(TKqHttpWebResponse& Response) { return Response.Connection; }
  static void SetSecureConnection(TKqHttpWebResponse& Response, TKqSecureConnection* AConnection) {
    Response.Connection = AConnection;
  }
};

}  // namespace tavrin
