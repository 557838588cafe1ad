// LOGIN7 and the login reply of TTDS7Protocol: the limit checks, the
// message built field by field, the password encoding, the readers of
// LOGINACK, ENVCHANGE and SSPI, the current transaction, and the client
// collation from the locale.
// Invariants: LOGIN7 is sent only through TLS when the server offered
// encryption (answer 0 or 1); login-only TLS is dropped right after the
// send, also when the send fails; the request buffer that held the encoded
// password is wiped once sent.
#include "tds/tds_login.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/byte_conv.h"
#include "base/encoding.h"
#include "base/rtl_exception.h"
#include "base/secure_wipe.h"
#include "tds/tds_command_context.h"
#include "tds/tds_messages.h"
#include "tds/tds_prelogin.h"
#include "tds/tds_protocol.h"
#include "tds/tds_streams.h"
#include "tds/tds_token.h"
#include "vio/vio_options.h"

namespace tavrin {
namespace {

// The UTF-8 copy is wiped because S may be the password. The returned string is not, so a caller
// converting a secret must zero it.
WideString ToWide(std::string_view S) {
  if (S.empty()) return WideString();
  TBytes b(S.begin(), S.end());
  WideString w = Encoding::UTF8().GetWideString(b);
  WipeBytes(b);
  return w;
}

// Writes the text as UTF-16, low byte first whatever the host's byte order. With Encode each byte
// has its halves swapped and is then XORed with 0xA5: "a" is 61 00, becomes 16 00 after the swap
// and goes out as B3 A5. This is reversible and hides nothing by itself, which is why login
// depends on TLS.
void AppendWide(TTDSWriteMemoryStream& Ws, const WideString& W, bool Encode) {
  TBytes b(W.size() * 2);
  for (size_t i = 0; i < W.size(); ++i) {
    b[2 * i] = static_cast<uint8_t>(W[i]);
    b[2 * i + 1] = static_cast<uint8_t>(W[i] >> 8);
  }
  if (Encode)
    for (uint8_t& c : b) c = static_cast<uint8_t>((((c << 4) | (c >> 4)) & 0xFF) ^ 0xA5);
  Ws.WriteBytes(b.data(), static_cast<int32_t>(b.size()));
  WipeBytes(b);
}

// An absent field still carries the current offset, with length 0, and does not move the offset
// for the next field.
void WriteEmpty(uint8_t* Pair, int32_t CurrentOffset) {
  StoreLE<uint16_t>(Pair, static_cast<uint32_t>(CurrentOffset));
  StoreLE<uint16_t>(Pair + 2, 0);
}

// Gives null for a protocol of another class; the token readers then return without reading
// anything.
TTDS7Protocol* AsTDS7(TTDSProtocol& Protocol) { return dynamic_cast<TTDS7Protocol*>(&Protocol); }

void SkipBVarBytes(TTDSReadMemoryStream& S) {
  const uint8_t n = S.ReadByte();
  if (n > 0) S.Skip(n);
}

// Length byte 0 or 8, then the descriptor.
uint64_t ReadDescriptor(TTDSReadMemoryStream& S) {
  const uint8_t n = S.ReadByte();
  if (n == 0) return 0;
  if (n != 8) throw EAssertionFailed(Format("Transaction descriptor of %d bytes", n));
  return static_cast<uint64_t>(S.ReadInt64());
}

void ReadTransactionValues(TTDSReadMemoryStream& S, uint64_t& New) {
  New = ReadDescriptor(S);
  const uint8_t old = S.ReadByte();
  // The old descriptor is not needed, only stepped over.
  if (old == 8) S.Skip(8);
}

// A decimal text as a number; 0 when it is not one.
int64_t TextToInt(const std::string& S) {
  if (S.empty()) return 0;
  // strtoll sets errno on overflow but never clears it, so a stale value would make a good number
  // look bad. "4096" gives 4096; "4096x" and an overflowing text give 0.
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(S.c_str(), &end, 10);
  if (errno != 0 || end == S.c_str() || *end != '\0') return 0;
  return v;
}

// Registers the token readers during static initialisation. ReadLoginReply registers them again,
// which only stores the same pointers.
struct LoginReadersInstaller {
  LoginReadersInstaller() { InstallTDSLoginTokenReaders(); }
} GInstallLoginReaders;

}  // namespace

// Runs the password through a temporary stream and wipes both the wide text and the stream buffer.
// The result can be decoded back to the password, so the caller must treat it as a secret.
TBytes EncodePasswordBytes(const std::string& Password) {
  TTDSWriteMemoryStream ws;
  WideString w = ToWide(Password);
  AppendWide(ws, w, true);
  SecureZero(w.data(), w.size() * sizeof(char16_t));
  TBytes out(ws.GetBuffer(), ws.GetBuffer() + ws.GetSize());
  SecureZero(ws.GetBuffer(), static_cast<size_t>(ws.GetSize()));
  return out;
}

// Appends Text to the stream and fills its four-byte Pair: the offset in bytes, then the length in
// UTF-16 units. CurrentOffset moves on by two bytes per unit: "sa" at offset 100 stores 100 and 2,
// and the next field starts at 104. Fields must therefore be written in the same order as their
// offsets are taken.
void WriteLoginString(TTDSWriteMemoryStream& Ws, const std::string& Text, uint8_t* Pair, int32_t& CurrentOffset) {
  const WideString w = ToWide(Text);
  StoreLE<uint16_t>(Pair, static_cast<uint32_t>(CurrentOffset));
  StoreLE<uint16_t>(Pair + 2, static_cast<uint32_t>(w.size()));
  AppendWide(Ws, w, false);
  CurrentOffset += static_cast<int32_t>(w.size() * 2);
}

// Works as WriteLoginString does, but encodes the bytes and wipes the wide copy. The encoding
// keeps the size, so length and offset are counted alike.
void EncodePassword(TTDSWriteMemoryStream& Ws, std::string_view Password, uint8_t* Pair, int32_t& CurrentOffset) {
  WideString w = ToWide(Password);
  StoreLE<uint16_t>(Pair, static_cast<uint32_t>(CurrentOffset));
  StoreLE<uint16_t>(Pair + 2, static_cast<uint32_t>(w.size()));
  AppendWide(Ws, w, true);
  CurrentOffset += static_cast<int32_t>(w.size() * 2);
  SecureZero(w.data(), w.size() * sizeof(char16_t));
}

std::string ProgramFileName() {
  char buf[PATH_MAX + 1];
  // readlink adds no terminating zero, so the string is built from the returned length. A failure
  // gives an empty name.
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::string();
  std::string path(buf, static_cast<size_t>(n));
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ---------------------------------------------------------------------------
// LOGIN7

void TTDS7Protocol::WriteLogin7(const TTDSConnectionSettings& S) {
  using namespace tdsloginmsg;
  const std::string app = S.ApplicationName.empty() ? ProgramFileName() : S.ApplicationName;
  const std::string server = S.InstanceName.empty() ? S.Server : S.Server + "\\" + S.InstanceName;
  // Counts UTF-8 bytes, which are never fewer than the UTF-16 units sent, so a text that passes
  // also fits after conversion. These checks run before TLS starts and before anything is written.
  auto tooLong = [](std::string_view V) { return V.size() > static_cast<size_t>(MaxLoginTextLength); };
  if (tooLong(S.UserName)) throw Exception(Format(SUserNameTooLong, S.UserName.c_str(), MaxLoginTextLength));
  // Unlike the other messages, this one leaves out the offending text, which is the password.
  if (tooLong(S.Password)) throw Exception(Format(SPasswordTooLong, MaxLoginTextLength));
  if (tooLong(app)) throw Exception(Format(SAppNameTooLong, app.c_str(), MaxLoginTextLength));
  if (tooLong(server)) throw Exception(Format(SServerNameTooLong, server.c_str(), MaxLoginTextLength));
  if (tooLong(ClientInterfaceName))
    throw Exception(Format(SCltIntNameTooLong, ClientInterfaceName.c_str(), MaxLoginTextLength));
  if (tooLong(S.Language)) throw Exception(Format(SLanguageTooLong, S.Language.c_str(), MaxLoginTextLength));
  if (tooLong(S.Database)) throw Exception(Format(SDatabaseTooLong, S.Database.c_str(), MaxLoginTextLength));
  if (S.IntegratedSecurity) throw Exception(SWindowsAuthNotSupported);

  if (EncryptionAnswer < tdsprelogin::EncryptNotSup) {
    StartTLS();
    // The state is checked as well as the call: the password follows, and must not go out if TLS
    // is not up.
    if (GetTLSState() != 1) throw Exception(tdsloginmsg::STLSNotEstablished);
  }

  const uint32_t version = GetTDSVersion();
  TTDSWriteMemoryStream& ws = Context->GetWriteStream();
  ws.Clear();
  ws.EnsureCapacity(TDS_HEADER_SIZE + TDS_LOGIN7_FIXED_SIZE);
  // Keeps room for the packet header and the fixed part, so the strings can be appended behind
  // them. The fixed part is written into the gap by WriteAt once all offsets are known.
  ws.Reserve(TDS_HEADER_SIZE + TDS_LOGIN7_FIXED_SIZE);
  uint8_t fixed[TDS_LOGIN7_FIXED_SIZE] = {};
  // Offsets count from the start of the LOGIN7 message, not from the packet header, so the first
  // string lies right behind the fixed part.
  int32_t current = TDS_LOGIN7_FIXED_SIZE;

  const char* host = std::getenv("COMPUTERNAME");
  WriteLoginString(ws, host ? std::string(host) : std::string(), fixed + 36, current);
  WriteLoginString(ws, S.UserName, fixed + 40, current);
  EncodePassword(ws, S.Password, fixed + 44, current);
  WriteLoginString(ws, app, fixed + 48, current);
  WriteLoginString(ws, server, fixed + 52, current);
  WriteEmpty(fixed + 56, current);  // Extension
  WriteLoginString(ws, ClientInterfaceName, fixed + 60, current);
  WriteLoginString(ws, S.Language, fixed + 64, current);
  WriteLoginString(ws, S.Database, fixed + 68, current);
  // ClientID (72..77) stays zero.
  WriteEmpty(fixed + 78, current);  // SSPI
  WriteEmpty(fixed + 82, current);  // AtchDBFile
  if (version >= TDS_VERSION_72) WriteEmpty(fixed + 86, current);  // ChangePassword; cbSSPILong 0

  // After the last string the running offset equals the message length, again without the packet
  // header.
  StoreLE<uint32_t>(fixed + 0, static_cast<uint32_t>(current));
  StoreLE<uint32_t>(fixed + 4, version);
  StoreLE<uint32_t>(fixed + 8, GetPacketSize());
  StoreLE<uint32_t>(fixed + 12, TDS_CLIENT_PROG_VER);
  fixed[24] = 0xE0;
  fixed[25] = 0x03;
  // A read-only request is left out without an error when the version is 0x74000003 or lower.
  fixed[26] = (S.ReadOnlyIntent && version > 0x74000003) ? 0x20 : 0x00;
  ws.WriteAt(fixed, TDS_LOGIN7_FIXED_SIZE, TDS_HEADER_SIZE);

  auto wipeAndDrop = [&] {
    // Zeroing comes before Clear, since the number of bytes to wipe is taken from the stream's
    // size.
    SecureZero(ws.GetBuffer(), static_cast<size_t>(ws.GetSize()));
    ws.Clear();
    // Only the login-only answer drops TLS; with any other answer an established TLS stays for the
    // packets that follow.
    if (EncryptionAnswer == tdsprelogin::EncryptOff && GetTLSState() == 1) DropTLS();
  };
  try {
    Context->SendPacket(TDS_PKT_LOGIN7, 0);
  } catch (...) {
    wipeAndDrop();
    throw;
  }
  wipeAndDrop();
}

void TTDS7Protocol::ReadLoginReply() {
  InstallTDSLoginTokenReaders();
  // The own context sent LOGIN7, so its packet type selects the login-time
  // reading of DONE.
  Context->BeginReadResponse();
  // ReadLoginAck sets the flag while the reply is being read, so a reply that ends without that
  // token fails here.
  if (!LoginAcknowledged) throw Exception("The server did not acknowledge the login");
}

void TTDS7Protocol::SetCurrentTransaction(TTDS7TransactionContext* AContext) noexcept {
  // Changes the pointer only when exactly one side is null. Null clears it and a context fills an
  // empty slot, but a second context is ignored until the first has been cleared.
  if ((CurrentTransaction == nullptr) != (AContext == nullptr)) CurrentTransaction = AContext;
}

// ---------------------------------------------------------------------------
// Token readers

void ReadLoginAck(TTDSProtocol& Protocol, TTDSReadMemoryStream& Stream) {
  TTDS7Protocol* p = AsTDS7(Protocol);
  if (!p) return;
  Stream.ReadByte();  // interface
  uint8_t v[4];
  Stream.ReadBytes(v, 4);
  // The version arrives high byte first: 74 00 00 04 reads as 0x74000004.
  const uint32_t version = (uint32_t{v[0]} << 24) | (uint32_t{v[1]} << 16) | (uint32_t{v[2]} << 8) | v[3];
  switch (version) {
    case 0x07000000:
    case 0x07010000: p->SetTDSVersion(TDS_VERSION_70); break;
    case TDS_VERSION_70:
    case TDS_VERSION_71:
    case TDS_VERSION_72:
    case TDS_VERSION_73:
    case TDS_VERSION_73B:
    case TDS_VERSION_74: p->SetTDSVersion(version); break;
    // Thrown before LoginAcknowledged is set, so an unknown version never counts as a login.
    default: throw Exception(Format(tdsloginmsg::SUnknownServerProtocolVersion, version));
  }
  p->LoginAcknowledged = true;
  std::string prog;
  Stream.ReadBVarChar(prog, false);
  const int32_t major = Stream.ReadByte();
  const int32_t minor = Stream.ReadByte();
  const int32_t hi = Stream.ReadByte();
  const int32_t lo = Stream.ReadByte();
  // The last two bytes form the build number, high byte first: 15, 0, 7, 208 is reported as
  // "15.0.2000".
  if (p->OnLoginAck) p->OnLoginAck(prog, Format("%d.%d.%d", major, minor, hi * 256 + lo), major, minor);
}

void ReadEnvChange(TTDSProtocol& Protocol, TTDSReadMemoryStream& Stream) {
  TTDS7Protocol* p = AsTDS7(Protocol);
  if (!p) return;
  const uint8_t type = Stream.ReadByte();
  switch (type) {
    case 1:
    case 2:
    case 3:
    case 4: {
      std::string newValue, oldValue;
      Stream.ReadBVarChar(newValue, false);
      Stream.ReadBVarChar(oldValue, false);
      // All four types carry a new and an old text, but only type 4, the packet size, has an
      // effect here.
      if (type == 4) {
        const int64_t size = TextToInt(newValue);
        // TDS allows 512..32767. A size outside is not applied: the packets
        // that follow would be cut at a size the client does not follow.
        const bool number = size != 0 || (!newValue.empty() && newValue.find_first_not_of('0') == std::string::npos);
        // TextToInt gives 0 both for a zero and for a text that is no number. "0" or "000" counts
        // as a number and is refused, while an empty text or "abc" is ignored and the packet size
        // stays.
        if (number && (size < 512 || size > 32767))
          throw ETDSFramingError(Format(tdsmsg::SPacketSizeRefused, newValue.c_str()));
        if (size > 0) p->SetPacketSize(static_cast<uint16_t>(size));
      }
      break;
    }
    case 7: {
      const uint8_t n = Stream.ReadByte();
      if (n < 4) throw EAssertionFailed(Format("Collation of %d bytes", n));
      // With only four bytes sent, the fifth stays zero; bytes beyond the fifth are skipped.
      uint8_t b[5] = {};
      const int32_t keep = n < 5 ? n : 5;
      Stream.ReadBytes(b, keep);
      if (n > keep) Stream.Skip(n - keep);
      SkipBVarBytes(Stream);
      // All five bytes are kept: the code page comes from the sort id first,
      // then from the LCID.
      p->DefaultCollation = TTDSCollation::FromBytes(b);
      p->SetCodePage(CodePageByCollation(p->DefaultCollation));
      if (p->OnCollationChanged) {
        // The callback gets the first four bytes, lowest first, without the fifth.
        const uint32_t first4 = uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
        p->OnCollationChanged(static_cast<int32_t>(first4));
      }
      break;
    }
    case 8:
    case 11: {
      uint64_t d = 0;
      ReadTransactionValues(Stream, d);
      // The new descriptor is held in one place: the current transaction if there is one, with the
      // protocol's copy zeroed, otherwise the protocol itself.
      if (TTDS7TransactionContext* t = p->GetCurrentTransaction()) {
        t->TransactionDescriptor = d;
        p->TransactionDescriptor = 0;
      } else {
        p->TransactionDescriptor = d;
      }
      break;
    }
    case 9:
    case 10:
    case 12:
    case 17: {
      uint64_t d = 0;
      // The descriptor is read only to move past it, as these types end the transaction state kept
      // here.
      ReadTransactionValues(Stream, d);
      p->TransactionDescriptor = 0;
      if (TTDS7TransactionContext* t = p->GetCurrentTransaction()) {
        t->Reset();
        // Frees the slot, so that SetCurrentTransaction accepts the next context.
        p->SetCurrentTransaction(nullptr);
      }
      break;
    }
    case 20: {
      const uint16_t length = Stream.ReadWord();
      if (length == 0) break;
      if (Stream.ReadByte() != 0) throw Exception(tdsloginmsg::SRoutingProtocol);
      const uint16_t port = Stream.ReadWord();
      if (port == 0) throw Exception(tdsloginmsg::SRoutingPort);
      std::string server;
      Stream.ReadUSVarChar(server, false);
      // Stored only after protocol byte, port and server name have been read, so a bad or broken
      // token leaves no half-filled routing target.
      p->RoutingPort = port;
      p->RoutingServer = server;
      p->RoutingRequested = true;
      break;
    }
    default:
      break;  // left to the reader's skip
  }
}

// Reads nothing, since WriteLogin7 refuses integrated security and so no SSPI exchange is started.
void ReadSSPI(TTDSProtocol&, TTDSReadMemoryStream&) {}

void InstallTDSLoginTokenReaders() noexcept {
  TTDSLoginTokenReaders r;
  r.ReadLoginAck = &ReadLoginAck;
  r.ReadEnvChange = &ReadEnvChange;
  r.ReadSSPI = &ReadSSPI;
  SetTDSLoginTokenReaders(r);
}

// ---------------------------------------------------------------------------
// Client collation

TTDSCollation ClientCollationFor(const char* LcAddress) {
  uint32_t lcid = 0;
  if (LcAddress) {
    const std::string v(LcAddress);
    // Only the language letters count: "de_DE.UTF-8" is looked up as "de". A one-letter locale
    // such as "C" is not looked up and ends at the default 1033.
    if (v.size() >= 2) lcid = LCIDByLanguageCode(v.substr(0, 2));
  }
  if (lcid == 0) lcid = 1033;
  // An LCID without a sublanguage gets the default one: 0x0007 becomes 0x0407.
  if ((lcid & 0xFF00) == 0) lcid |= 0x0400;
  TTDSCollation c;
  c.LCIDLow = static_cast<uint16_t>(lcid & 0xFFFF);
  // For 1033 (0x0409) bits 16 to 19 are zero, so FlagsWord is 0xD0.
  c.FlagsWord = static_cast<uint16_t>(((lcid >> 16) & 0x0F) | 0xD0);
  c.SortId = 0;
  return c;
}

const TTDSCollation& ClientCollation() {
  // Worked out on the first call and kept; a later change of the environment has no effect.
  static const TTDSCollation c = ClientCollationFor(std::getenv("LC_ADDRESS"));
  return c;
}

}  // namespace tavrin
