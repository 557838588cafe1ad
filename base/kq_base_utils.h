// Small services of the secure library: its enumerations, the charset-name
// table, stream slices, Base32, file masks, two light semaphores, stream line
// routines, the compression interface, a logger, and the home, temporary
// directory, time and text routines.
// Invariants: masks are compiled once and only read while matching; the
// semaphores and the logger are safe to share between threads (each has its
// own lock); everything else belongs to one thread at a time. Nothing here
// writes a log file or reports success for work it did not do.
#pragma once

#include <bitset>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/cr_parser_services.h"  // LockSection, UnlockSection
#include "base/encoding.h"
#include "base/kq_async_events.h"  // TKqEventCallMode
#include "base/kq_errors.h"
#include "base/rtl_classes.h"
#include "base/rtl_stream.h"
#include "base/rtl_threads.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Enumerations of the cryptographic, TLS and SSH layers (values in order).

enum TKqSymmetricAlgorithm : uint8_t {
  saAES256_ctr, saAES192_ctr, saAES128_ctr, saAES256_gcm, saAES128_gcm, saAES256_cbc, saAES192_cbc,
  saAES128_cbc, saChacha20Poly1305, saBlowfish_ctr, saBlowfish_cbc, saCast128_cbc, saTripleDES_ctr,
  saTripleDES_cbc
};

enum TKqSymmetricAlgorithmEx : uint8_t {
  sa_DES, sa_TripleDES, sa_Blowfish, sa_AES128, sa_AES192, sa_AES256, sa_Cast128, sa_RC2, sa_RC4
};

enum TKqHashAlgorithm : uint8_t {
  haNone, haSHA1, haSHA2_256, haSHA2_512, haSHA2_224, haSHA2_384, haMD5, haMD4, haMD2
};

enum TKqHMACAlgorithm : uint8_t {
  hmacSHA2_256, hmacSHA2_512, hmacSHA2_224, hmacSHA2_384, hmacSHA2_256_etm, hmacSHA2_512_etm,
  hmacSHA2_224_etm, hmacSHA2_384_etm, hmacSHA1, hmacSHA1_etm, hmacMD5
};

enum TKqKeyExchangeAlgorithm : uint8_t {
  keCurve25519Sha256, keECDHSha2Nistp521, keECDHSha2Nistp384, keECDHSha2Nistp256, keDHExchSha256,
  keDHGroup16Sha512, keDHGroup18Sha512, keDHGroup14Sha256, keDHGroup14Sha1, keDHGroup1Sha1, keDHExchSha1
};

enum TKqAsymmetricAlgorithm : uint8_t { aaDSA, aaRSA, aaEC };

enum TKqSignatureAlgorithm : uint8_t {
  saUnknown, saRSA_Encryption, saRSA_PSS_Encryption, saSHA1_RSA_Encryption, saSHA256_RSA_Encryption,
  saSHA224_RSA_Encryption, saSHA512_RSA_Encryption, saSHA384_RSA_Encryption, saMD5_RSA_Encryption,
  saMD4_RSA_Encryption, saMD2_RSA_Encryption, saDSA_Encryption, saDSA_SHA1, saDSA_SHA256, saDSA_SHA224,
  saEC_SHA1, saEC_SHA224, saEC_SHA256, saEC_SHA384, saEC_SHA512
};

enum TKqECName : uint8_t {
  x25519, secp160r1, secp160r2, secp160k1, secp192r1, secp192k1, secp224r1, secp224k1, secp256r1,
  secp256k1, secp384r1, secp521r1, sect163r1, sect163r2, sect163k1, sect193r1, sect193r2, sect233r1,
  sect233k1, sect239k1, sect283r1, sect283k1, sect409r1, sect409k1, sect571r1, sect571k1
};

enum TKqCompressionAlgorithm : uint8_t { csaNone, csaZLib, csaZLibOpenSSH };

enum TKqCompression : uint8_t { csNone, csAllowed, csRequired };
using TKqCompressionArray = std::vector<TKqCompression>;

enum TKqSSHChannelPermission : uint8_t {
  cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP
};

enum TKqTLSMode : uint8_t { tmDisableTLS, tmImplicitTLS, tmRequireExplicitTLS, tmAllowExplicitTLS };

// ---------------------------------------------------------------------------
// Character-set names.

struct TKqCharsetSpec {
  const char* CharsetName;
  int32_t CodePage;
};

// The IANA names and aliases of character sets with their code pages.
std::span<const TKqCharsetSpec> KqCharsetTable() noexcept;
// The encoding of the first table entry named Name (ASCII case ignored);
// Encoding::Default() for an empty or unknown name.
Encoding& GetEncodingByCharsetName(const std::string& Name);

// ---------------------------------------------------------------------------
// A slice of a stream (the stream is not owned).

struct TKqStreamInfoRecord {
  TStream* Stream = nullptr;
  int64_t Position = 0;
  int64_t Count = 0;
};

class TKqStreamInfo {
 public:
  TKqStreamInfo() = default;
  TKqStreamInfo(TStream* Stream, int64_t Position, int64_t Count) { SetInfo(Stream, Position, Count); }

  void SetInfo(TStream* Stream, int64_t Position, int64_t Count) noexcept;
  // A null Source raises EKqError seInvalidInputArgs.
  void Assign(const TKqStreamInfo* Source);
  void AssignRecord(const TKqStreamInfoRecord& Source) noexcept;

  TStream* Stream() const noexcept { return stream_; }
  int64_t Position() const noexcept { return position_; }
  int64_t Count() const noexcept { return count_; }

 private:
  TStream* stream_ = nullptr;
  int64_t position_ = 0;
  int64_t count_ = 0;
};

// ---------------------------------------------------------------------------
// Base32 (RFC 4648, upper-case alphabet, "=" padding).

class TBase32 {
 public:
  TBase32() = delete;

  // 8 characters per 5 bytes; a shorter last group is padded with "=".
  static TBytes Encode(const TBytes& Data);
  // Characters outside the alphabet are skipped; "=" ends the decoding.
  static TBytes Decode(const TBytes& Data);
  // The same over Count bytes from Offset; a range outside Data raises
  // EKqError seInvalidInputArgs.
  static TBytes DecodeRange(const TBytes& Data, int32_t Offset, int32_t Count);
};

// ---------------------------------------------------------------------------
// File masks: "*" any run, "?" one character, "[...]" a set ("[!...]"
// negated, "a-z" ranges); ASCII letters compare without case.

class TKqMask {
 public:
  // At most this many steps may follow a "*".
  static constexpr int MaxCards = 30;

  // An invalid mask raises Exception "'<mask>' is an invalid mask at (<pos>)".
  explicit TKqMask(const std::string& Mask);
  // True when the whole text matches.
  bool Matches(const std::string& Text) const;

 private:
  enum class TMaskKind : uint8_t { Literal, Any, Set, End };
  struct TMaskState {
    bool SkipTo = false;
    TMaskKind Kind = TMaskKind::Literal;
    uint8_t Literal = 0;  // upper-cased
    bool Negate = false;
    std::bitset<256> CharSet;  // upper-cased members
  };
  static bool Accepts(const TMaskState& State, uint8_t UpperChar) noexcept;

  std::vector<TMaskState> steps_;
};

// Compiles Mask and matches Text; an invalid mask raises as TKqMask does.
// Plain mask semantics: certificate host names are matched by the TLS
// layer's own rules, not through masks.
bool MatchesMask(const std::string& Text, const std::string& Mask);

// ---------------------------------------------------------------------------
// Semaphores.

// One slot, re-entrant for its owner thread, with a time-out.
class TSimpleSemaphore {
 public:
  TSimpleSemaphore() = default;
  TSimpleSemaphore(const TSimpleSemaphore&) = delete;
  TSimpleSemaphore& operator=(const TSimpleSemaphore&) = delete;

  // True when acquired within TimeoutMs (INFINITE: no limit).
  bool Acquire(uint32_t TimeoutMs);
  // Gives one acquisition back; a release without a hold does nothing.
  void Release();

 private:
  bool TryTake();  // under the lock

  TCriticalSection lock_;
  TEvent event_{true};
  int32_t freeCount_ = 1;
  int32_t recursionCount_ = 0;
  std::thread::id ownerThread_{};
};

// Shared through std::shared_ptr (the reference count).
class IKqSemaphore {
 public:
  virtual ~IKqSemaphore() = default;
  // Never waits: the first hold makes the caller the owner; every call counts.
  virtual void Acquire() = 0;
  // Drops one hold; at none the owner is cleared and waiters go on.
  virtual void Release() = 0;
  // Waits (no limit) while another thread owns the semaphore.
  virtual void WaitFor() = 0;
};

class TKqSemaphore : public TObject, public IKqSemaphore {
 public:
  TAVRIN_CLASS(TKqSemaphore, TObject)

  TKqSemaphore() = default;
  void Acquire() override;
  void Release() override;
  void WaitFor() override;
  int32_t HoldCount() const;

 private:
  TEvent event_{true};
  mutable TCriticalSection lock_;
  int32_t holdCount_ = 0;
  std::thread::id ownerThread_{};
};

// ---------------------------------------------------------------------------
// Stream line routines.

class TStreamUtils {
 public:
  static constexpr int64_t ChunkSize = 16384;

  // The text's bytes (UTF-8) and one LF.
  static void WriteLine(TStream& Stream, const std::string& Text);
  // Reads one line ending at LF, CR or CR LF (at most MaxLength bytes of it;
  // negative: no limit) from the stream's position, leaves the position just
  // after the line end (or after the bytes taken) and decodes the line with
  // Enc (UTF-8 when null). False with an empty text for an empty line or at
  // the end of the stream.
  bool ReadLine(TStream& Stream, std::string& Line, int64_t MaxLength = -1, const Encoding* Enc = nullptr);

 private:
  TBytes buffer_;
};

// ---------------------------------------------------------------------------
// Compression. No compressor is built: every operation raises, so that a
// negotiated compression can never drop data silently.

// Shared through std::shared_ptr (the reference count).
class IKqCompression {
 public:
  virtual ~IKqCompression() = default;
  // Compresses Count bytes of Input from Offset into Output.
  virtual bool Compress(const TBytes& Input, int32_t Offset, int32_t Count, TBytes& Output, int32_t& OutCount,
                        bool Flush) = 0;
  // Decompresses Count bytes of Input from Offset into Output.
  virtual bool Decompress(const TBytes& Input, int32_t Offset, int32_t Count, TBytes& Output,
                          int32_t& InUsed, int32_t& OutCount) = 0;
  virtual TBytes CompressBuffer(const TBytes& Input) = 0;
  virtual TBytes DecompressBuffer(const TBytes& Input) = 0;
};

// Every operation raises Exception "Operation is not implemented".
class TKqZCompression : public TObject, public IKqCompression {
 public:
  TAVRIN_CLASS(TKqZCompression, TObject)

  bool Compress(const TBytes& Input, int32_t Offset, int32_t Count, TBytes& Output, int32_t& OutCount,
                bool Flush) override;
  bool Decompress(const TBytes& Input, int32_t Offset, int32_t Count, TBytes& Output, int32_t& InUsed,
                  int32_t& OutCount) override;
  TBytes CompressBuffer(const TBytes& Input) override;
  TBytes DecompressBuffer(const TBytes& Input) override;
};

// ---------------------------------------------------------------------------
// Logger: four levels, each passed to its handler (when set) under the
// logger's lock, and a plain log file. Nothing in the library logs.

class TKqLogger;
using TKqLogEvent = TMethod<void(TKqLogger* Sender, const std::string& Text)>;
using TKqLogErrorEvent = TMethod<void(TKqLogger* Sender, const std::string& Text, const Exception* E)>;

class TKqLogger : public TObject {
  TAVRIN_CLASS(TKqLogger, TObject)

 public:
  TKqLogger() = default;
  TKqLogger(const TKqLogger&) = delete;
  TKqLogger& operator=(const TKqLogger&) = delete;

  virtual void Debug(const std::string& Text);
  virtual void Info(const std::string& Text);
  virtual void Warning(const std::string& Text);
  virtual void Error(const std::string& Text, const Exception* E);

  void SetOnDebug(const TKqLogEvent& Handler);
  void SetOnInfo(const TKqLogEvent& Handler);
  void SetOnWarning(const TKqLogEvent& Handler);
  void SetOnError(const TKqLogErrorEvent& Handler);

 private:
  void Call(const TKqLogEvent& Handler, const std::string& Text);

  TCriticalSection lock_;
  TKqLogEvent onDebug_;
  TKqLogEvent onInfo_;
  TKqLogEvent onWarning_;
  TKqLogErrorEvent onError_;
};

// The process-wide logger (no handlers until someone sets them).
TKqLogger& KqLogger();

// Logging helpers: a null logger does nothing; the format forms format with
// KqFormat first. Error passes the text, CR LF and the exception's message
// when an exception is given.
class Log {
 public:
  Log() = delete;
  static void Debug(TKqLogger* Logger, const std::string& Text);
  static void Debug(TKqLogger* Logger, std::string_view Fmt, std::initializer_list<TKqFormatArg> Args);
  static void Info(TKqLogger* Logger, const std::string& Text);
  static void Info(TKqLogger* Logger, std::string_view Fmt, std::initializer_list<TKqFormatArg> Args);
  static void Warning(TKqLogger* Logger, const std::string& Text);
  static void Warning(TKqLogger* Logger, std::string_view Fmt, std::initializer_list<TKqFormatArg> Args);
  static void Error(TKqLogger* Logger, const std::string& Text, const Exception* E = nullptr);
  static void Error(TKqLogger* Logger, std::string_view Fmt, std::initializer_list<TKqFormatArg> Args,
                    const Exception* E = nullptr);
  // Appends "<local date and time> TAB Text CR LF" (UTF-8) to LogFileName in
  // the current directory, under one process-wide lock. A new file is made
  // owner-only (0600) and a symbolic link in its place is refused: what is
  // logged may be private. A file that cannot be opened or created raises
  // EStreamError.
  static void WriteToFile(const std::string& Text);
};

// The log file of Log::WriteToFile; the backslash is part of the name here.
inline constexpr const char* LogFileName = ".\\log.log";

// ---------------------------------------------------------------------------
// Files and environment.

// $HOME, or empty when unset.
std::string GetHomePath();
// The system's temporary directory: $TMPDIR, $TMP or $TEMP, else "/tmp".
std::string GetTempDirectory();
// Creates a new directory inside Directory (the system's temporary directory
// when empty) and returns its path: Directory + "/SVenmora" + a random part +
// ".tmp". The name is unpredictable and made with one mkdir, mode 0700, so a
// file, directory or symbolic link planted under any name is never used.
// Raises EKqError seInternalError with the system's reason on failure.
std::string CreateTempFileName(const std::string& Directory);

// ---------------------------------------------------------------------------
// Time (whole seconds).

// The current local offset from UTC in days (seconds / 86400).
double GetUtcOffsetDays();
// The current local wall-clock time counted as seconds since 1970-01-01.
int64_t GetUnixTimeLocal();
// The current time in seconds since 1970-01-01 00:00:00 UTC.
int64_t GetUnixTimeUTC();

// ---------------------------------------------------------------------------
// Text routines.

// Clears List, then adds each piece of Text between delimiters that is not
// empty (with Trim: TAB, LF, CR and blanks stripped from both ends first). A
// null List raises EKqError seInvalidInputArgs.
void ParseDelimitedText(TStringList* List, const std::string& Text, char Delimiter, bool Trim);
// The calling thread's last operating-system error number.
int GetLastOSError() noexcept;
// Text without any blank (character 32).
std::string RemoveBlanks(const std::string& Text);
// Base64 (RFC 4648) with "-" for "+", "_" for "/" and no trailing "=".
std::string Base64UrlEncode(const TBytes& Data);
bool IsAsciiLetter(char C) noexcept;
// A non-empty text with "<" in front and ">" at the end unless already there.
std::string AddAngleBrackets(const std::string& Text);
// For a text that starts with a double quote: up to the next double quote
// (the rest when there is none). Other texts unchanged.
std::string UnquoteText(const std::string& Text);
// The 1-based position, from Start on, of the first character that is (is
// not) one of Chars; 0 when there is none.
int FindFirstOf(const std::string& Chars, const std::string& Text, int Start);
int FindFirstNotOf(const std::string& Chars, const std::string& Text, int Start);
// Unreserved bytes of RFC 3986 kept, every other byte as "%XX".
std::string UrlEncodeBytes(const std::string& Text);

}  // namespace tavrin
