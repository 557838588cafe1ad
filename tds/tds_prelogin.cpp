// Connection start-up of TTDS7Protocol up to LOGIN7: PRELOGIN request and
// reply, the encryption decision, then LOGIN7 and its reply (tds_login.cpp).
// Invariants: with Encrypt on, nothing of LOGIN7 is sent unless TLS is up;
// a failed start-up leaves no TLS objects behind.
#include "tds/tds_prelogin.h"

#include <string>

#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "tds/tds_command_context.h"
#include "tds/tds_protocol.h"
#include "tds/tds_streams.h"

namespace tavrin {

using namespace tdsprelogin;

// Brings a connection from the opened transport to an answered login. State of an earlier login is
// cleared first, then the base class stores the settings that the later steps read and connects
// the transport. Versions above 0x71000000 exchange PRELOGIN, whose reply sets the encryption
// answer and the MARS grant before LOGIN7 goes out; other versions go straight to LOGIN7 and
// refuse Encrypt. The order is fixed, since each step relies on what the one before it left in the
// protocol object.
void TTDS7Protocol::Connect(const TTDSConnectionSettings& ASettings, bool Encrypt,
                            TTDSConnectionErrorEvent AOnConnectionError, TTDSServerErrorsEvent AOnServerErrors,
                            TTDSServerMessageEvent AOnServerMessage) {
  DropTLS();
  // Sessions of an earlier login belong to its transport.
  CloseSMP();
  SetMARSGranted(false);
  LoginAcknowledged = false;
  // Preset to the refusing answer, so a reply without an ENCRYPTION option fails a connection that
  // asked for Encrypt.
  EncryptionAnswer = EncryptNotSup;
  TTDSProtocol::Connect(ASettings, Encrypt, AOnConnectionError, AOnServerErrors, AOnServerMessage);
  try {
    if (GetTDSVersion() > 0x71000000) {
      WritePreLogin(Encrypt);
      TTDSReadMemoryStream& rs = Context->GetReadStream();
      rs.BeginResponse();
      // The whole reply must be in memory first, because the parser peeks ahead from the option
      // table to the data.
      rs.ReadRemaining();
      ReadPreLoginResponse(rs);
      if (Encrypt && EncryptionAnswer != EncryptOn) throw Exception(tdsloginmsg::SNotSupportEncryption);
    } else if (Encrypt) {
      // Without PRELOGIN there is no way to negotiate TLS.
      throw Exception(tdsloginmsg::SNotSupportEncryption);
    }
    WriteLogin7(Settings);
    ReadLoginReply();
  } catch (...) {
    DropTLS();
    throw;
  }
}

void TTDS7Protocol::WritePreLogin(bool Encrypt) {
  const bool v72 = GetTDSVersion() >= TDS_VERSION_72;
  const std::string& instance = Settings.InstanceName;
  const int32_t l = static_cast<int32_t>(instance.size());
  const int32_t count = v72 ? 5 : 4;
  struct Entry {
    uint8_t Token;
    int32_t Length;
  };
  // The instance name counts one byte more for its closing zero. The fifth entry is used from TDS
  // 7.2 only.
  const Entry entries[5] = {{OptVersion, 6}, {OptEncryption, 1}, {OptInstOpt, l + 1}, {OptThreadId, 4}, {OptMars, 1}};

  TTDSWriteMemoryStream& ws = Context->GetWriteStream();
  ws.Clear();
  ws.Reserve(TDS_HEADER_SIZE);
  // Data starts after the 5-byte entries and the terminator. With five entries that is 26, so
  // VERSION is at 26, ENCRYPTION at 32 and INSTOPT at 33.
  int32_t offset = count * 5 + 1;
  for (int32_t i = 0; i < count; ++i) {
    ws.WriteByte(entries[i].Token);
    ws.WriteByte(static_cast<uint8_t>(offset >> 8));
    ws.WriteByte(static_cast<uint8_t>(offset));
    ws.WriteByte(static_cast<uint8_t>(entries[i].Length >> 8));
    ws.WriteByte(static_cast<uint8_t>(entries[i].Length));
    offset += entries[i].Length;
  }
  ws.WriteByte(OptTerminator);
  static const uint8_t version72[6] = {0x09, 0x00, 0x00, 0x00, 0x00, 0x00};
  static const uint8_t version71[6] = {0x08, 0x00, 0x01, 0x55, 0x00, 0x00};
  // The data must follow in table order with exactly the declared lengths, or the offsets already
  // written point elsewhere.
  ws.WriteBytes(v72 ? version72 : version71, 6);
  ws.WriteByte(Encrypt ? EncryptOn : EncryptOff);
  if (l > 0) ws.WriteBytes(instance.data(), l);
  ws.WriteByte(0);
  ws.WriteInt32(0);
  if (v72) ws.WriteByte(Settings.MultipleActiveResultSets ? 1 : 0);
  Context->SendPacket(TDS_PKT_PRELOGIN, 0);
}

void TTDS7Protocol::ReadPreLoginResponse(TTDSReadMemoryStream& Stream) {
  const int64_t received = Stream.GetReceivedLength();
  while (Stream.GetPosition() < received) {
    const uint8_t token = Stream.ReadByte();
    if (token == OptTerminator || token > OptTraceId) break;
    uint8_t e[4];
    Stream.ReadBytes(e, 4);
    const int32_t offset = (e[0] << 8) | e[1];
    const int32_t length = (e[2] << 8) | e[3];
    if (length == 0) continue;
    // Distance from the read position to the data. With ENCRYPTION as second entry the position is
    // 10, so offset 32 gives 22. Peek leaves the position in the table for the next entry.
    const int64_t skip = offset - Stream.GetPosition();
    // Data inside the option table or past the reply would be read from the
    // wrong place.
    if (skip < 0 || offset + int64_t{length} > received)
      throw Exception(Format(tdsloginmsg::SInvalidPreLoginResponse, token, offset, length));
    switch (token) {
      case OptEncryption: {
        uint8_t v = 0;
        Stream.Peek(&v, 1, static_cast<int32_t>(skip));
        // A value outside these four keeps the preset answer.
        if (v == EncryptOff) EncryptionAnswer = EncryptOff;
        else if (v == EncryptOn || v == EncryptReq) EncryptionAnswer = EncryptOn;
        else if (v == EncryptNotSup) EncryptionAnswer = EncryptNotSup;
        break;
      }
      case OptInstOpt: {
        uint8_t v = 0;
        Stream.Peek(&v, 1, static_cast<int32_t>(skip));
        if (v == 1) {
          if (Vio) {
            // A failure to close is swallowed so that the caller gets the mismatch error.
            try {
              Vio->Close();
            } catch (...) {
            }
          }
          throw Exception(std::string(tdsloginmsg::SInstOptMismatch) + Settings.InstanceName);
        }
        break;
      }
      case OptMars: {
        uint8_t v = 0;
        if (length > 0) Stream.Peek(&v, 1, static_cast<int32_t>(skip));
        // MARS needs the server's consent, the user's setting and TDS 7.2 together.
        SetMARSGranted(v == 1 && Settings.MultipleActiveResultSets && GetTDSVersion() >= TDS_VERSION_72);
        break;
      }
      default:
        break;  // VERSION, THREADID, TRACEID: nothing this side uses
    }
  }
}

}  // namespace tavrin
