// TLS inside PRELOGIN for TTDS7Protocol: set-up with the client's offer,
// records inside PRELOGIN messages while the handshake runs, records
// straight on the transport afterwards, the TLS-aware Read/Write, the
// certificate decision and the tear-down.
// Invariants: TLSState is 1 only while Controller exists and its handshake
// has finished; DropTLS frees the controller before the options and the
// extension lists it refers to; a failed StartTLS leaves nothing behind.
#include "tds/tds_tls.h"

#include <algorithm>

#include "base/net_exceptions.h"
#include "base/rtl_exception.h"
#include "base/rtl_threads.h"
#include "tds/tds_command_context.h"
#include "tds/tds_prelogin.h"
#include "tds/tds_protocol.h"
#include "tds/tds_reader.h"
#include "tds/tds_security_options.h"
#include "tds/tds_streams.h"

namespace tavrin {

using tdstls::TKqSecurityOptions;
using tdstls::TTLSHelloExtensions;

const std::vector<TKqSSLCipherAlgorithm>& TDSCipherOffer() {
  using A = TKqSSLCipherAlgorithm;
  static const std::vector<A> offer = {
      // TLS 1.3, and ChaCha20 for the machines without AES instructions.
      A::caAES_128_GCM_SHA256,
      A::caAES_256_GCM_SHA384,
      A::caCHACHA20_POLY1305_SHA256,
      A::caECDHE_ECDSA_CHACHA20_POLY1305_SHA256,
      A::caECDHE_RSA_CHACHA20_POLY1305_SHA256,
      A::caDHE_RSA_CHACHA20_POLY1305_SHA256,
      // Forward-secret AEAD.
      A::caECDHE_ECDSA_AES_128_GCM_SHA256,
      A::caECDHE_RSA_AES_128_GCM_SHA256,
      A::caECDHE_ECDSA_AES_256_GCM_SHA384,
      A::caECDHE_RSA_AES_256_GCM_SHA384,
      A::caDHE_RSA_AES_128_GCM_SHA256,
      A::caDHE_RSA_AES_256_GCM_SHA384,
      // Forward-secret CBC, for servers that stop at TLS 1.0 or 1.1.
      A::caECDHE_ECDSA_AES_128_CBC_SHA256,
      A::caECDHE_RSA_AES_128_CBC_SHA256,
      A::caECDHE_ECDSA_AES_256_CBC_SHA384,
      A::caECDHE_RSA_AES_256_CBC_SHA384,
      A::caECDHE_ECDSA_AES_128_CBC_SHA,
      A::caECDHE_RSA_AES_128_CBC_SHA,
      A::caECDHE_ECDSA_AES_256_CBC_SHA,
      A::caECDHE_RSA_AES_256_CBC_SHA,
      A::caDHE_RSA_AES_128_CBC_SHA256,
      A::caDHE_RSA_AES_256_CBC_SHA256,
      A::caDHE_RSA_AES_128_CBC_SHA,
      A::caDHE_RSA_AES_256_CBC_SHA,
      // Static RSA last: no forward secrecy.
      A::caRSA_AES_128_GCM_SHA256,
      A::caRSA_AES_256_GCM_SHA384,
      A::caRSA_AES_128_CBC_SHA256,
      A::caRSA_AES_256_CBC_SHA256,
      A::caRSA_AES_128_CBC_SHA,
      A::caRSA_AES_256_CBC_SHA,
  };
  return offer;
}

const std::vector<TKqKExNamedGroupType>& TDSGroupOffer() {
  static const std::vector<TKqKExNamedGroupType> groups = {kex_x25519, kex_secp256r1, kex_secp384r1};
  return groups;
}

TKqSSLProtocols TDSProtocolOffer(TKqSSLProtocols EngineSupported) noexcept {
  TKqSSLProtocols offer{spTls1, spTls11, spTls12};
  if (EngineSupported.Contains(spTls13)) offer.Include(spTls13);
  return offer;
}

void TTDS7Protocol::StartTLS() {
  if (!TLSEngineInstalled()) throw SocketException(crvio::SSecureConnectionNotAvailable, -1);
  DropTLS();
  Context->GetReadStream().BeginResponse();
  try {
    SecurityOptions = std::make_unique<TKqSecurityOptions>();
    TKqSecurityOptions& o = *SecurityOptions;
    o.Protocols = TDSProtocolOffer(GetTLSEngine().SupportedProtocols);
    o.SetCipherAlgorithms(TDSCipherOffer());
    o.NamedGroups = TDSGroupOffer();
    o.DisableInsertEmptyFragment = true;
    o.SkipCloseOnDestroy = true;
    o.OnNeedVerifyCertificate = [this](bool& NeedVerify) { NeedVerifyCertificate(NeedVerify); };
    o.Timeout = Vio ? TimeoutSecondsToMs(Vio->GetTimeout()) : 0;
    o.TrustSelfSignedCertificate = Settings.TrustSelfSignedCertificate;
    // The name is always checked: the one the certificate is said to carry,
    // else the server's own.
    o.ServerHostName = Settings.HostNameInCertificate.empty() ? Settings.Server : Settings.HostNameInCertificate;
    o.PinnedServerCertificateFile = Settings.ServerCertificate;
    ClientHelloExtensions = std::make_unique<TTLSHelloExtensions>();
    ClientHelloExtensions->Add(tdstls::TLS_EXT_SIGNATURE_ALGORITHMS);
    ClientHelloExtensions->Add(tdstls::TLS_EXT_RENEGOTIATION_INFO);
    ClientHelloExtensions->Add(tdstls::TLS_EXT_EXTENDED_MASTER_SECRET);
    ClientHelloExtensions->Add(tdstls::TLS_EXT_SUPPORTED_GROUPS);
    ClientHelloExtensions->Add(tdstls::TLS_EXT_SERVER_NAME);
    o.ClientHelloExtensions = ClientHelloExtensions.get();

    Controller = CreateTLSClientController(o);
    Controller->OnSendDataToTarget = [this](const uint8_t* B, int32_t Off, int32_t N) { WriteTLSRecord(B, Off, N); };
    Controller->OnReceiveDataFromSource = [this](uint8_t* B, int32_t Off, int32_t N) {
      return ReadTLSData(B, Off, N);
    };
    Controller->OnClose = [this](const std::string& Reason) { RaiseTLSError(Reason); };
    Controller->Connect();
  } catch (...) {
    DropTLS();
    throw;
  }
  TLSState.store(1, std::memory_order_release);
}

void TTDS7Protocol::DropTLS() noexcept {
  TLSState.store(0, std::memory_order_release);
  Controller.reset();
  ClientHelloExtensions.reset();
  SecurityOptions.reset();
  TLSRecord.clear();
  TLSRecordPos = 0;
}

void TTDS7Protocol::WriteTLSRecord(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (GetTLSState() == 0) {
    TTDSWriteMemoryStream& ws = Context->GetWriteStream();
    ws.Clear();
    ws.Reserve(TDS_HEADER_SIZE);
    ws.WriteBytes(Buffer + Offset, Count);
    Context->SendPacket(TDS_PKT_PRELOGIN, 0);
    return;
  }
  if (!Vio) {
    NotifyConnectionError(-1, tdsloginmsg::SSocketErrorOnWriting, nullptr);
    throw SocketException(tdsloginmsg::SSocketErrorOnWriting, -1);
  }
  if (TTDSProtocol::Write(Buffer, Offset, Count) < Count) {
    const int32_t code = Vio ? Vio->GetLastErrorCode() : -1;
    const std::string msg = Vio ? Vio->GetLastError() : std::string(tdsloginmsg::SSocketErrorOnWriting);
    NotifyConnectionError(code, msg, nullptr);
    throw SocketException(msg, code);
  }
}

int32_t TTDS7Protocol::ReadTLSData(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (GetTLSState() != 0) {
    if (TLSRecordPos >= TLSRecord.size()) {
      // A read may bring fewer bytes than asked (under a login deadline
      // each read is one receive).
      const auto readAll = [this](int32_t From, int32_t N) {
        for (int32_t got = 0; got < N;) {
          const int32_t n = TTDSProtocol::Read(TLSRecord.data(), From + got, N - got);
          if (n <= 0) return false;
          got += n;
        }
        return true;
      };
      TLSRecord.assign(5, 0);
      TLSRecordPos = 0;
      if (!readAll(0, 5)) {
        TLSRecord.clear();
        return 0;
      }
      const int32_t length = (TLSRecord[3] << 8) | TLSRecord[4];
      TLSRecord.resize(5 + static_cast<size_t>(length));
      if (length > 0 && !readAll(5, length)) {
        TLSRecord.clear();
        return 0;
      }
    }
    const size_t n = std::min(static_cast<size_t>(Count), TLSRecord.size() - TLSRecordPos);
    std::copy_n(TLSRecord.data() + TLSRecordPos, n, Buffer + Offset);
    TLSRecordPos += n;
    return static_cast<int32_t>(n);
  }
  TTDSReadMemoryStream& rs = Context->GetReadStream();
  if (rs.GetPosition() >= rs.GetReceivedLength()) {
    // A server flight may span several PRELOGIN messages: each read past
    // the last one asks for the next message, sent or not in between.
    Context->SetResponseComplete(false);
    SetResponseComplete(false);
    rs.BeginResponse();
    rs.ReadRemaining();
  }
  const int64_t avail = rs.GetReceivedLength() - rs.GetPosition();
  const int32_t n = static_cast<int32_t>(std::min<int64_t>(Count, avail));
  if (n > 0) rs.ReadBytes(Buffer + Offset, n);
  return n;
}

void TTDS7Protocol::RaiseTLSError(const std::string& Reason) {
  if (Vio) {
    try {
      Vio->Close();
    } catch (...) {
    }
  }
  // The engine's own text says what went wrong (which check refused the
  // certificate, which alert came); the generic text only without one.
  throw SocketException(Reason.empty() ? std::string(tdsloginmsg::SSSLError) : Reason, -1);
}

void TTDS7Protocol::NeedVerifyCertificate(bool& NeedVerify) { NeedVerify = !Settings.TrustServerCertificate; }

int32_t TTDS7Protocol::Read(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (GetTLSState() != 1) return TTDSProtocol::Read(Buffer, Offset, Count);
  try {
    return Controller->ReadData(Buffer, Offset, Count);
  } catch (...) {
  }
  // The connection hears of it from the reader of the stream, in the
  // caller's thread: this read may run on the read-ahead thread.
  throw SocketException(tdsloginmsg::SSocketErrorOnReading, -1);
}

int32_t TTDS7Protocol::Write(const uint8_t* Buffer, int32_t Offset, int32_t Count) {
  if (GetTLSState() != 1) return TTDSProtocol::Write(Buffer, Offset, Count);
  Controller->WriteData(Buffer, Offset, Count);
  return Count;
}

void TTDS7Protocol::Disconnect() {
  std::exception_ptr failure;
  try {
    ReleaseHandles();
  } catch (...) {
    failure = std::current_exception();
  }
  // The sessions end inside TLS, before it goes.
  CloseSMP();
  // A read-ahead blocked inside the TLS read must end before the controller
  // goes.
  if (Reader) {
    if (Vio && (!Reader->IsQuiet() || Reader->IsReadingAhead())) {
      try {
        Vio->ShutdownIO();
      } catch (...) {
      }
    }
    Reader->StopReadAhead();
  }
  DropTLS();
  FreeTransport();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tavrin
