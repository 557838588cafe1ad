// The wire-value helpers, the RFC 7919 primes, the cipher-suite list and the
// connection settings declared in tls_settings.h.
#include "tls/tls_settings.h"

#include <array>
#include <mutex>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "base/rtl_exception.h"
#include "base/rtl_sysutils.h"
#include "base/rtl_threads.h"
#include "crypto/cipher_suites.h"
#include "tls/tls_session_ticket.h"

namespace tavrin {

// ---------------------------------------------------------------------------
// Versions, compression, record and handshake types.

bool TKqSSLVersionHelper::TryNegotiateProtocol(TKqSSLProtocol Offered, TKqSSLProtocols Enabled,
                                               TKqSSLProtocol& Protocol) noexcept {
  // The search starts at Offered and walks down, so an enabled version above the offered one is
  // not considered. With spTls12 offered and only spTls1 and spTls13 enabled, spTls12 and spTls11
  // miss and spTls1 is chosen.
  int top = Offered > spTls13 ? static_cast<int>(spSsl3) : static_cast<int>(Offered);
  for (int p = top; p >= static_cast<int>(spSsl3); --p) {
    if (Enabled.Contains(static_cast<TKqSSLProtocol>(p))) {
      Protocol = static_cast<TKqSSLProtocol>(p);
      return true;
    }
  }
  return false;
}

TKqSSLProtocol TKqSSLVersionHelper::NegotiateProtocol(TKqSSLProtocol Offered, TKqSSLProtocols Enabled) {
  TKqSSLProtocol result = spSsl3;
  if (!TryNegotiateProtocol(Offered, Enabled, result)) throw EKqError(seNotAgreeOnProtocol);
  return result;
}

TKqSSLProtocol TKqSSLVersionHelper::VersionToProtocol(uint16_t Version) noexcept {
  // Folds major and minor into one number: 0x0301 gives 3 * 10 + 1 = 31, 0x0303 gives 33. The
  // tests then send 0x0304 (34) to spTls12 and 0x0300 (30) to spSsl3.
  const int v = (Version >> 8) * 10 + (Version & 0xFF);
  if (v > 32) return spTls12;
  if (v == 32) return spTls11;
  if (v == 31) return spTls1;
  return spSsl3;
}

void TKqSSLVersionHelper::ProtocolToVersion(TKqSSLProtocol Protocol, uint8_t& Major, uint8_t& Minor) noexcept {
  const uint16_t v = ProtocolToVersion(Protocol);
  Major = static_cast<uint8_t>(v >> 8);
  Minor = static_cast<uint8_t>(v & 0xFF);
}

uint16_t TKqSSLVersionHelper::ProtocolToVersion(TKqSSLProtocol Protocol) noexcept {
  switch (Protocol) {
    case spSsl3: return 0x0300;
    case spTls1: return 0x0301;
    case spTls11: return 0x0302;
    // spTls12 and spTls13 share 0x0303, because TLS 1.3 freezes the legacy version field at that
    // value. The mapping is therefore not reversible for spTls13: VersionToProtocol turns its
    // 0x0303 into spTls12.
    default: return 0x0303;
  }
}

TKqSSLProtocol TKqSSLVersionHelper::LowestProtocol(TKqSSLProtocols Set) noexcept {
  for (int p = spSsl3; p <= spTls13; ++p)
    if (Set.Contains(static_cast<TKqSSLProtocol>(p))) return static_cast<TKqSSLProtocol>(p);
  return spSsl3;
}

TKqSSLProtocol TKqSSLVersionHelper::HighestProtocol(TKqSSLProtocols Set) noexcept {
  for (int p = spTls13; p >= spSsl3; --p)
    if (Set.Contains(static_cast<TKqSSLProtocol>(p))) return static_cast<TKqSSLProtocol>(p);
  return spSsl3;
}

TKqCompression TKqCompressionHelper::MethodToCompression(uint8_t Method) {
  if (Method == 0) return csNone;
  if (Method == 1) return csRequired;
  throw EKqError(seInvalidCompressionAlgorithm);
}

void TKqCompressionHelper::CompressionToMethods(TKqCompression Compression, TBytes& Methods) {
  // Methods is replaced, not appended to. Every value other than csNone yields both bytes, because
  // a TLS hello must list the null method even when compression is wanted.
  if (Compression == csNone)
    Methods = TBytes{0};
  else
    Methods = TBytes{0, 1};
}

TKqContentType TKqLayersHelper::ByteToContentType(uint8_t Value) noexcept {
  // The enumeration follows the wire order, so subtracting 20 is the whole mapping: 22 becomes 2,
  // ctHandshake. Reordering TKqContentType would break both directions.
  if (Value >= 20 && Value <= 24) return static_cast<TKqContentType>(Value - 20);
  return ctUnknown;
}

uint8_t TKqLayersHelper::ContentTypeToByte(TKqContentType Value) noexcept {
  return Value < ctUnknown ? static_cast<uint8_t>(Value + 20) : 0;
}

namespace {

// Wire (or private) code of each handshake type, by ordinal; htNothing last
// has none.
constexpr std::array<uint8_t, static_cast<size_t>(htNothing)> kHandshakeCodes{
    0, 1, 2, 4, 5, 8, 11, 12, 13, 14, 15, 16, 20, 24, 254, 201, 202, 203, 204};

}  // namespace

TKqHandshakeType TKqLayersHelper::ByteToHandshakeType(uint8_t Value) noexcept {
  // The position in the table is the ordinal of the type: byte 11 sits at index 6, which is
  // htCertificate. A type added to the enumeration needs its code at the same position, since
  // std::array fills missing trailing entries with 0, the code of htHelloRequest.
  for (size_t i = 0; i < kHandshakeCodes.size(); ++i)
    if (kHandshakeCodes[i] == Value) return static_cast<TKqHandshakeType>(i);
  return htNothing;
}

uint8_t TKqLayersHelper::HandshakeTypeToByte(TKqHandshakeType Value) noexcept {
  // htNothing has no code of its own; 255 is no handshake type.
  return Value < htNothing ? kHandshakeCodes[Value] : 255;
}

// ---------------------------------------------------------------------------
// FFDHE groups.

namespace {

// Each prime is written as lines of 48 hexadecimal digits. A larger group's
// prime begins with the leading lines of the next smaller one, so each group
// holds only the lines it adds and the count of lines it takes over.
constexpr const char* kOwn2048[] = {
    "FFFFFFFFFFFFFFFFADF85458A2BB4A9AAFDC5620273D3CF1",
    "D8B9C583CE2D3695A9E13641146433FBCC939DCE249B3EF9",
    "7D2FE363630C75D8F681B202AEC4617AD3DF1ED5D5FD6561",
    "2433F51F5F066ED0856365553DED1AF3B557135E7F57C935",
    "984F0C70E0E68B77E2A689DAF3EFE8721DF158A136ADE735",
    "30ACCA4F483A797ABC0AB182B324FB61D108A94BB2C8E3FB",
    "B96ADAB760D7F4681D4F42A3DE394DF4AE56EDE76372BB19",
    "0B07A7C8EE0A6D709E02FCE1CDF7E2ECC03404CD28342F61",
    "9172FE9CE98583FF8E4F1232EEF28183C3FE3B1B4C6FAD73",
    "3BB5FCBC2EC22005C58EF1837D1683B2C6F34A26C1B2EFFA",
    "886B423861285C97FFFFFFFFFFFFFFFF",
};
// Ten shared lines give 480 digits and the six here 288, together 768 digits or 3072 bits. The
// eleventh line of the 2048-bit prime is not shared, because that number ends in it while this one
// goes on differently after the common digits.
constexpr const char* kOwn3072[] = {
    "886B4238611FCFDCDE355B3B6519035BBC34F4DEF99C0238",
    "61B46FC9D6E6C9077AD91D2691F7F7EE598CB0FAC186D91C",
    "AEFE130985139270B4130C93BC437944F4FD4452E2D74DD3",
    "64F2E21E71F54BFF5CAE82AB9C9DF69EE86D2BC522363A0D",
    "ABC521979B0DEADA1DBF9A42D5C4484E0ABCD06BFA53DDEF",
    "3C1B20EE3FD59D7C25E41D2B66C62E37FFFFFFFFFFFFFFFF",
};
// Fifteen shared lines (720 digits) plus six full ones and a short line of 16 make 1024 digits. A
// line shorter than 48 digits may stand only at the end of a prime and cannot be among the lines
// the next group takes over.
constexpr const char* kOwn4096[] = {
    "3C1B20EE3FD59D7C25E41D2B669E1EF16E6F52C3164DF4FB",
    "7930E9E4E58857B6AC7D5F42D69F6D187763CF1D55034004",
    "87F55BA57E31CC7A7135C886EFB4318AED6A1E012D9E6832",
    "A907600A918130C46DC778F971AD0038092999A333CB8B7A",
    "1A1DB93D7140003C2A4ECEA9F98D0ACC0A8291CDCEC97DCF",
    "8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E655F6A",
    "FFFFFFFFFFFFFFFF",
};
constexpr const char* kOwn6144[] = {
    "8EC9B55A7F88A46B4DB5A851F44182E1C68A007E5E0DD902",
    "0BFD64B645036C7A4E677D2C38532A3A23BA4442CAF53EA6",
    "3BB454329B7624C8917BDD64B1C0FD4CB38E8C334C701C3A",
    "CDAD0657FCCFEC719B1F5C3E4E46041F388147FB4CFDB477",
    "A52471F7A9A96910B855322EDB6340D8A00EF092350511E3",
    "0ABEC1FFF9E3A26E7FB29F8C183023C3587E38DA0077D9B4",
    "763E4E4B94B2BBC194C6651E77CAF992EEAAC0232A281BF6",
    "B3A739C1226116820AE8DB5847A67CBEF9C9091B462D538C",
    "D72B03746AE77F5E62292C311562A846505DC82DB854338A",
    "E49F5235C95B91178CCF2DD5CACEF403EC9D1810C6272B04",
    "5B3B71F9DC6B80D63FDD4A8E9ADB1E6962A69526D43161C1",
    "A41D570D7938DAD4A40E329CD0E40E65FFFFFFFFFFFFFFFF",
};
constexpr const char* kOwn8192[] = {
    "A41D570D7938DAD4A40E329CCFF46AAA36AD004CF600C838",
    "1E425A31D951AE64FDB23FCEC9509D43687FEB69EDD1CC5E",
    "0B8CC3BDF64B10EF86B63142A3AB8829555B2F747C932665",
    "CB2C0F1CC01BD70229388839D2AF05E454504AC78B758282",
    "2846C0BA35C35F5C59160CC046FD8251541FC68C9C86B022",
    "BB7099876A460E7451A8A93109703FEE1C217E6C3826E52C",
    "51AA691E0E423CFC99E9E31650C1217B624816CDAD9A95F9",
    "D5B8019488D9C0A0A1FE3075A577E23183F81D4A3F2FA457",
    "1EFC8CE0BA8A4FE8B6855DFE72B0A66EDED2FBABFBE58A30",
    "FAFABE1C5D71A87E2F741EF8C1FE86FEA6BBFDE530677F0D",
    "97D11D49F7A8443D0822E506A9F4614E011E2A94838FF88C",
    "D68C8BB7C5C6424CFFFFFFFFFFFFFFFF",
};

struct TPrimeLines {
  const char* const* Own;
  size_t OwnCount;
  // Leading lines taken from the previous group's prime.
  size_t Shared;
};

template <size_t N>
constexpr TPrimeLines Lines(const char* const (&Own)[N], size_t Shared) {
  return {Own, N, Shared};
}

// Entries stand in the order of TKqFiniteFieldGroupType, which indexes the result, and from
// smallest to largest, because each Shared count refers to the entry just before it.
constexpr std::array<TPrimeLines, kKqFiniteFieldGroupCount> kPrimeLines{
    Lines(kOwn2048, 0), Lines(kOwn3072, 10), Lines(kOwn4096, 15), Lines(kOwn6144, 20), Lines(kOwn8192, 31)};

constexpr size_t kLineDigits = 48;

struct TFFDHEValues {
  std::unique_ptr<TBigInteger> Generator;
  std::array<std::unique_ptr<TBigInteger>, kKqFiniteFieldGroupCount> Primes;
};

// Guards the building and freeing of gFFDHE, not the use of the numbers: the references handed out
// outlive the lock. TlsLibraryStop must therefore run only after the last use of such a reference.
std::mutex gFFDHELock;
std::unique_ptr<TFFDHEValues> gFFDHE;

const TFFDHEValues& FFDHEValues() {
  std::lock_guard<std::mutex> guard(gFFDHELock);
  if (!gFFDHE) {
    // The set is filled in a local and published only when complete, so an exception while a
    // number is created leaves gFFDHE empty and the next call starts again.
    auto values = std::make_unique<TFFDHEValues>();
    values->Generator = TBigInteger::CreateFromInt(2);
    std::string text;
    for (size_t g = 0; g < kKqFiniteFieldGroupCount; ++g) {
      // text still holds the previous prime, and resize cuts it back to the common prefix, so the
      // groups must be built in ascending order. For ffDHE3072 the 512 digits shrink to 480 before
      // 288 are appended; for the first group Shared is 0 and text starts empty.
      text.resize(kPrimeLines[g].Shared * kLineDigits);
      for (size_t i = 0; i < kPrimeLines[g].OwnCount; ++i) text += kPrimeLines[g].Own[i];
      values->Primes[g] = TBigInteger::CreateFromString(text, 16);
    }
    gFFDHE = std::move(values);
  }
  return *gFFDHE;
}

}  // namespace

const TBigInteger& GetFFDHEPrime(TKqFiniteFieldGroupType Group) {
  // An enumeration variable can hold a value outside its members, so the ordinal is checked before
  // it indexes Primes.
  if (static_cast<size_t>(Group) >= kKqFiniteFieldGroupCount)
    throw Exception(KqFormat(SInternalErrorInvalidValue,
                             {"FFDHE_PRIME", "FFGType", std::to_string(static_cast<unsigned>(Group))}));
  return *FFDHEValues().Primes[Group];
}

const TBigInteger& GetFFDHEGenerator() { return *FFDHEValues().Generator; }

void TlsLibraryStart() { FFDHEValues(); }

void TlsLibraryStop() {
  ClearTicketKeys();
  std::lock_guard<std::mutex> guard(gFFDHELock);
  // Invalidates the references returned earlier. A later GetFFDHEPrime or GetFFDHEGenerator finds
  // the pointer empty and builds the values again.
  gFFDHE.reset();
}

// ---------------------------------------------------------------------------
// Cipher suites.

namespace {

// The words of an IANA suite name that differ from the table's short names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kStandardWords{{
    {"DH_ANON_", "ANON_"}, {"3DES_EDE_CBC", "3DES_168_CBC"}, {"_DES_CBC", "_DES_56_CBC"}}};

}  // namespace

std::string TKqSSLCipherSuiteItem::GetText() const { return TCipherSuites::CipherAlgorithmToName(CipherAlgorithm); }

// Tries the trimmed text as it stands first and rewrites it only if the lookup rejects it.
// TLS_RSA_WITH_DES_CBC_SHA, if rejected, is looked up a second time as
// TLS_RSA_WITH_DES_56_CBC_SHA.
void TKqSSLCipherSuiteItem::SetText(const std::string& Value) {
  const std::string name = Trim(Value);
  try {
    CipherAlgorithm = TCipherSuites::NameToCipherAlgorithm(name);
  } catch (const EKqError& e) {
    if (e.ErrorCode != seInvalidCipherAlgorithm) throw;
    std::string n = UpperCaseAscii(name);
    bool changed = false;
    for (char& c : n)
      if (c == '-') c = '_';
    // Each pair is replaced at its first occurrence at most, and the pairs apply one after another
    // to the same text. The leading underscore of _DES_CBC keeps it from matching the DES inside
    // 3DES.
    for (const auto& [from, to] : kStandardWords) {
      const size_t at = n.find(from);
      if (at != std::string::npos) {
        n.replace(at, from.size(), to);
        changed = true;
      }
    }
    // Changing case or dashes does not count as a rewrite. With no word replaced, the first
    // exception is raised again, so the caller sees the original error.
    if (!changed) throw;
    CipherAlgorithm = TCipherSuites::NameToCipherAlgorithm(n);
  }
  // Reached only after a successful lookup. A failed one throws before CipherAlgorithm is
  // assigned, so it neither alters the item nor signals a change.
  Changed(false);
}

void TKqSSLCipherSuiteItem::AssignTo(TPersistent& Dest) const {
  if (auto* item = dynamic_cast<TKqSSLCipherSuiteItem*>(&Dest)) {
    item->CipherAlgorithm = CipherAlgorithm;
    return;
  }
  TCollectionItem::AssignTo(Dest);
}

TKqSSLCipherSuites::TKqSSLCipherSuites(TPersistent* Owner)
    : TCollection(TCollectionItemClass::Of<TKqSSLCipherSuiteItem>(), Owner) {}

TKqSSLCipherSuiteItem* TKqSSLCipherSuites::Items(int Index) const {
  return static_cast<TKqSSLCipherSuiteItem*>(TCollection::Items(Index));
}

TKqSSLCipherSuiteItem* TKqSSLCipherSuites::Add(TKqSSLCipherAlgorithm Algorithm) {
  auto* item = static_cast<TKqSSLCipherSuiteItem*>(TCollection::Add());
  item->CipherAlgorithm = Algorithm;
  return item;
}

const TKqSSLCipherAlgorithmArray& TKqSSLCipherSuites::DefaultCipherAlgorithms() {
  // Initialised once, on the first call, which the language guards against concurrent callers. The
  // order is part of the value: FillDefault copies it and IsDefault compares against it.
  static const TKqSSLCipherAlgorithmArray list{
      caAES_256_GCM_SHA384,
      caAES_128_GCM_SHA256,
      caCHACHA20_POLY1305_SHA256,
      caECDHE_RSA_AES_256_GCM_SHA384,
      caECDHE_RSA_AES_128_GCM_SHA256,
      caECDHE_RSA_CHACHA20_POLY1305_SHA256,
      caECDHE_ECDSA_AES_256_GCM_SHA384,
      caECDHE_ECDSA_AES_128_GCM_SHA256,
      caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
      caDHE_RSA_AES_256_GCM_SHA384,
      caDHE_RSA_AES_128_GCM_SHA256,
      caECDHE_RSA_AES_256_CBC_SHA,
      caECDHE_RSA_AES_128_CBC_SHA,
      caECDHE_RSA_AES_256_CBC_SHA384,
      caECDHE_RSA_AES_128_CBC_SHA256,
      caECDHE_ECDSA_AES_256_CBC_SHA,
      caECDHE_ECDSA_AES_128_CBC_SHA,
      caECDHE_ECDSA_AES_256_CBC_SHA384,
      caECDHE_ECDSA_AES_128_CBC_SHA256,
      caDHE_RSA_AES_256_CBC_SHA,
      caDHE_RSA_AES_128_CBC_SHA,
      caDHE_RSA_AES_256_CBC_SHA256,
      caDHE_RSA_AES_128_CBC_SHA256,
      caRSA_AES_256_GCM_SHA384,
      caRSA_AES_128_GCM_SHA256,
      caRSA_AES_256_CBC_SHA,
      caRSA_AES_128_CBC_SHA,
      caRSA_AES_256_CBC_SHA256,
      caRSA_AES_128_CBC_SHA256,
  };
  return list;
}

void TKqSSLCipherSuites::FillDefault(TKqSSLCipherSuites& Suites) {
  // Appends without clearing, so the list equals the default afterwards only if it was empty
  // before. BeginUpdate needs a matching EndUpdate, hence the call on the exception path as well
  // as on the normal one.
  Suites.BeginUpdate();
  try {
    for (TKqSSLCipherAlgorithm a : DefaultCipherAlgorithms()) Suites.Add(a);
  } catch (...) {
    Suites.EndUpdate();
    throw;
  }
  Suites.EndUpdate();
}

bool TKqSSLCipherSuites::IsDefault(const TKqSSLCipherSuites& Suites) {
  TKqSSLCipherAlgorithmArray current;
  ToArray(Suites, current);
  // Vector equality compares length and each position, so a swapped pair, an extra duplicate or an
  // empty list gives false.
  return current == DefaultCipherAlgorithms();
}

void TKqSSLCipherSuites::ToArray(const TKqSSLCipherSuites& Suites, TKqSSLCipherAlgorithmArray& Algorithms) {
  // Earlier content is dropped; the result keeps the list's order and its duplicates.
  Algorithms.clear();
  Algorithms.reserve(static_cast<size_t>(Suites.Count()));
  for (int i = 0; i < Suites.Count(); ++i) Algorithms.push_back(Suites.Items(i)->CipherAlgorithm);
}

// ---------------------------------------------------------------------------
// Security options.

TKqKExNamedGroupTypes TKqSecurityOptions::DefaultNamedGroups() noexcept {
  return TKqKExNamedGroupTypes{kex_x25519, kex_secp256r1, kex_secp384r1};
}

uint32_t TKqSecurityOptions::EffectiveTimeout() const noexcept {
  // Zero must be translated because a timed wait of 0 would return at once instead of waiting
  // without limit. A value such as 30000 passes through, while 0x80000000 becomes INFINITE.
  return Timeout == 0 || Timeout >= kKqNoTimeout ? INFINITE : Timeout;
}

void TKqSecurityOptions::Assign(const TPersistent* Source) {
  // A null Source fails this cast just as a foreign type does, and both go to the base class.
  const auto* src = dynamic_cast<const TKqSecurityOptions*>(Source);
  if (!src) {
    TPersistent::Assign(Source);
    return;
  }
  if (src == this) return;
  // The fields are copied one by one, so a new member of the class must be added here too, or the
  // target silently keeps its old value.
  CipherAlgorithms = src->CipherAlgorithms;
  Compression = src->Compression;
  Protocols = src->Protocols;
  Entity = src->Entity;
  OnCertificateRequest = src->OnCertificateRequest;
  OnServerCertificateValidation = src->OnServerCertificateValidation;
  OnObtainCRL = src->OnObtainCRL;
  OnNeedVerifyCertificate = src->OnNeedVerifyCertificate;
  // Copies the pointer alone, as for the other pointer members below: the object it leads to must
  // outlive its use through both settings.
  CACertificate = src->CACertificate;
  TrustStorage = src->TrustStorage;
  IgnoreServerCertificateConstraints = src->IgnoreServerCertificateConstraints;
  IgnoreServerCertificateInsecurity = src->IgnoreServerCertificateInsecurity;
  IgnoreServerCertificateValidity = src->IgnoreServerCertificateValidity;
  TrustSelfSignedCertificate = src->TrustSelfSignedCertificate;
  TrustServerCertificate = src->TrustServerCertificate;
  ServerHostName = src->ServerHostName;
  SortCertificateChain = src->SortCertificateChain;
  DisableInsertEmptyFragment = src->DisableInsertEmptyFragment;
  DisableCloseSocketOnShutdownAlert = src->DisableCloseSocketOnShutdownAlert;
  SkipCloseOnDestroy = src->SkipCloseOnDestroy;
  WaitForReceivedData = src->WaitForReceivedData;
  StartBackgroundReceive = src->StartBackgroundReceive;
  MinDHEKeyLength = src->MinDHEKeyLength;
  UseClientInitiatedRenegotiation = src->UseClientInitiatedRenegotiation;
  Timeout = src->Timeout;
  ExtendedMasterSecretMode = src->ExtendedMasterSecretMode;
  ClientHelloExtensions = src->ClientHelloExtensions;
  ServerHelloExtensions = src->ServerHelloExtensions;
  SessionInfo = src->SessionInfo;
  AcceptClientRenegotiation = src->AcceptClientRenegotiation;
  RecordSizeLimit = src->RecordSizeLimit;
  AcceptableCertificateAuthorities = src->AcceptableCertificateAuthorities;
  RequestClientCertificate = src->RequestClientCertificate;
  SessionTicketLifetime = src->SessionTicketLifetime;
  SessionTicketCount = src->SessionTicketCount;
  NamedGroups = src->NamedGroups;
  OnAfterClientHello = src->OnAfterClientHello;
  OnCreateNewSessionTicket = src->OnCreateNewSessionTicket;
  OnDecodeTicket = src->OnDecodeTicket;
  OnGetTicketNameAndPassword = src->OnGetTicketNameAndPassword;
  OnGetPasswordByTicketName = src->OnGetPasswordByTicketName;
}

}  // namespace tavrin
