// The TDS connector: login settings from the connection, server-text and
// named-instance resolution, protocol set-up, connect with one routing
// reconnect, the spare connection, and the error and message callbacks.
// Every raise path goes through RaiseError, so a handler that clears the
// fail flag yields ETDSCancelled rather than a silent return.
#include "mssql/tds_connector.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "base/ascii.h"
#include "base/rtl_sysutils.h"
#include "mssql/ms_connection.h"
#include "mssql/ms_sql_info.h"
#include "tds/tds_command_context.h"
#include "vio/vio_udp.h"

namespace tavrin {

namespace {

// A whole decimal number that fits 32 bits (optional sign), else false.
bool ParseInt32(const std::string& S, int32_t& Value) {
  if (S.empty()) return false;
  size_t i = 0;
  bool negative = false;
  if (S[0] == '+' || S[0] == '-') {
    negative = S[0] == '-';
    i = 1;
  }
  if (i >= S.size()) return false;
  int64_t v = 0;
  for (; i < S.size(); ++i) {
    if (S[i] < '0' || S[i] > '9') return false;
    v = v * 10 + (S[i] - '0');
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL || v < -2147483648LL) return false;
  Value = static_cast<int32_t>(v);
  return true;
}

// The host text as lexical tokens: blanks skipped; identifiers (a letter or
// "_" first), numbers (digits only, so dots come apart) and single symbols.
struct HostToken {
  enum Kind { Ident, Number, Symbol } Type;
  std::string Text;
};

std::vector<HostToken> LexHost(const std::string& S) {
  std::vector<HostToken> out;
  size_t i = 0;
  while (i < S.size()) {
    const unsigned char c = static_cast<unsigned char>(S[i]);
    if (c <= ' ') {
      ++i;
    } else if (std::isalpha(c) || c == '_' || c >= 0x80) {
      size_t j = i + 1;
      while (j < S.size()) {
        const unsigned char d = static_cast<unsigned char>(S[j]);
        if (!(std::isalnum(d) || d == '_' || d >= 0x80)) break;
        ++j;
      }
      out.push_back({HostToken::Ident, S.substr(i, j - i)});
      i = j;
    } else if (std::isdigit(c)) {
      size_t j = i + 1;
      while (j < S.size() && std::isdigit(static_cast<unsigned char>(S[j]))) ++j;
      out.push_back({HostToken::Number, S.substr(i, j - i)});
      i = j;
    } else {
      out.push_back({HostToken::Symbol, std::string(1, static_cast<char>(c))});
      ++i;
    }
  }
  return out;
}

}  // namespace

TTDSServerAddress ParseServerAddress(const std::string& Host, const std::string& Instance, int32_t DefaultPort) {
  TTDSServerAddress a;
  a.Host = Host;
  a.Instance = Instance;
  int32_t collected = 0;

  const std::vector<HostToken> tokens = LexHost(Host);
  if (!tokens.empty() && tokens[0].Type != HostToken::Symbol) {
    size_t i = 0;
    bool parse = true;
    if (tokens[0].Type == HostToken::Ident && SameTextAscii(tokens[0].Text, "tcp")) {
      if (tokens.size() > 1 && tokens[1].Type == HostToken::Symbol && tokens[1].Text == ":")
        i = 2;
      else
        parse = false;  // "tcp" without its colon: a host of that name
    }
    if (parse) {
      std::string host;
      for (; i < tokens.size() && tokens[i].Text != ","; ++i) host += tokens[i].Text;
      if (i < tokens.size() && i + 1 < tokens.size() && tokens[i + 1].Type == HostToken::Number) {
        int32_t p = 0;
        if (ParseInt32(tokens[i + 1].Text, p)) collected = p;
      }
      a.Host = host;
    }
  }

  const size_t comma = Instance.find(',');
  if (comma != std::string::npos) {
    a.Instance = Trim(Instance.substr(0, comma));
    int32_t p = 0;
    collected = ParseInt32(Trim(Instance.substr(comma + 1)), p) ? p : 0;
  }
  a.Port = collected != 0 ? collected : DefaultPort;
  return a;
}

std::string MapLocalHost(const std::string& Host) {
  if (Host == "." || SameTextAscii(Host, "(local)")) return "localhost";
  return Host;
}

int32_t FindInstancePort(const std::string& ReplyText, const std::string& Instance) {
  static const std::string key = "ServerName";
  std::vector<size_t> starts;
  for (size_t p = ReplyText.find(key); p != std::string::npos; p = ReplyText.find(key, p + key.size()))
    starts.push_back(p);
  for (size_t r = 0; r < starts.size(); ++r) {
    size_t end;
    if (r + 1 < starts.size())
      end = starts[r + 1];
    else
      end = ReplyText.empty() ? 0 : ReplyText.size() - 1;  // the reply's last character is not part of it
    if (end < starts[r]) end = starts[r];
    const std::string record = ReplyText.substr(starts[r], end - starts[r]);
    std::vector<std::string> parts;
    size_t b = 0;
    for (size_t e = record.find(';'); e != std::string::npos; e = record.find(';', b)) {
      parts.push_back(record.substr(b, e - b));
      b = e + 1;
    }
    parts.push_back(record.substr(b));
    if (parts.size() >= 10 && SameTextAscii(parts[8], "TCP") && SameTextAscii(parts[3], Instance)) return StrToInt(parts[9]);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TTDSConnector

TTDSConnector::TTDSConnector(TCRConnection* Owner) : TSqlConnector(Owner) {}

TTDSConnector::~TTDSConnector() {
  // The spare connection first: it may refer to this connector's owner.
  SpareConnection.reset();
  Protocol.reset();
}

std::unique_ptr<Exception> TTDSConnector::CreateError(const Exception& E) { return ETDSError::CreateError(E); }

std::unique_ptr<TTDS7Protocol> TTDSConnector::NewProtocol() { return std::make_unique<TTDS7Protocol>(); }

std::string TTDSConnector::GetProtocolVersionText() {
  const uint16_t v = static_cast<uint16_t>(TDSVersionToEnum(Protocol->GetTDSVersion()));
  return std::to_string(v >> 8) + "." + std::to_string(v & 0xFF);
}

int32_t TTDSConnector::GetProtocolMajorVersion() {
  return static_cast<uint16_t>(TDSVersionToEnum(Protocol->GetTDSVersion())) >> 8;
}

void TTDSConnector::InitProtocol() {
  Protocol->IPVersion = GetIPVersion();
  // The protocol keeps copies: a change on the connection counts from the
  // next connect.
  if (ProxyOptions) Protocol->GetProxyOptions().Assign(ProxyOptions);
  if (HttpOptions) Protocol->GetHttpOptions().Assign(HttpOptions);
  if (SSLOptions) Protocol->GetSSLOptions().Assign(SSLOptions);
  if (SSHOptions) Protocol->GetSSHOptions().Assign(SSHOptions);
  Protocol->CreateVio(Settings.Server, Settings.Port);
  Protocol->OnLoginAck = TTDSLoginAckEvent::Bind<&TTDSConnector::HandleServerInfo>(this);
}

void TTDSConnector::ConnectProtocol() {
  ++LoginCount;
  Protocol->Connect(Settings, GetEncrypt(), TTDSConnectionErrorEvent::Bind<&TTDSConnector::RaiseConnectionError>(this),
                    TTDSServerErrorsEvent::Bind<&TTDSConnector::HandleServerErrors>(this),
                    TTDSServerMessageEvent::Bind<&TTDSConnector::HandleInfoMessage>(this));
}

namespace {
void DisconnectQuietly(TTDS7Protocol& P) noexcept {
  try {
    P.Disconnect();
  } catch (...) {
    // The transport is gone either way; the first failure is what counts.
  }
}
}  // namespace

namespace {
// The socket's wait for data ran out (its receive time-out).
bool IsTimeOutCode(int32_t Code) { return Code == EAGAIN || Code == EWOULDBLOCK || Code == ETIMEDOUT; }
}  // namespace

void TTDSConnector::Connect() {
  std::lock_guard<TCriticalSection> guard(Lock);
  int32_t seconds = 0;
  // The deadline ends with the login, whichever way it goes.
  struct DeadlineEnd {
    TTDS7Protocol& P;
    ~DeadlineEnd() { P.EndLoginDeadline(); }
  } deadlineEnd{*Protocol};
  // Raises the time-out text: the transport's own ("Resource temporarily
  // unavailable", or a TLS failure that came of it) does not tell the user
  // which setting ran out.
  const auto raiseTimedOut = [&](int32_t Code, int32_t TDSCode) {
    ETDSError timedOut(Code, Format(SLoginTimeout, seconds));
    timedOut.TDSErrorCode = TDSCode;
    throw timedOut;
  };
  try {
    if (!Settings.ServerCertificate.empty()) {
      std::ifstream f(Settings.ServerCertificate, std::ios::binary);
      if (!f.good() || f.peek() == std::ifstream::traits_type::eof())
        throw Exception(Format(SServerCertificateUnreadable, Settings.ServerCertificate.c_str()));
    }
    if (!Protocol->GetVio()) InitProtocol();
    seconds = Protocol->GetVio() != nullptr ? Protocol->GetVio()->GetConnectionTimeout() : 0;
    Protocol->StartLoginDeadline(seconds);
    ConnectProtocol();
    if (Protocol->RoutingRequested) {
      // Followed once; the protocol keeps the version the first login settled.
      Protocol->Disconnect();
      Settings.Server = Protocol->RoutingServer;
      Settings.Port = Protocol->RoutingPort;
      InitProtocol();
      // The routed login has what is left of the one deadline.
      const int32_t left = Protocol->LoginSecondsLeft();
      if (left == 0) raiseTimedOut(0, ETIMEDOUT);
      if (left > 0 && Protocol->GetVio() != nullptr) Protocol->GetVio()->SetConnectionTimeout(left);
      ConnectProtocol();
    }
  } catch (const ETDSError& e) {
    const bool timedOut = Protocol->GetLoginTimedOut() || IsTimeOutCode(e.TDSErrorCode);
    DisconnectQuietly(*Protocol);
    if (!timedOut || seconds <= 0) throw;
    raiseTimedOut(e.ErrorCode(), IsTimeOutCode(e.TDSErrorCode) ? e.TDSErrorCode : ETIMEDOUT);
  } catch (const EFailOver&) {
    DisconnectQuietly(*Protocol);
    throw;
  } catch (const std::exception& e) {
    const bool timedOut = Protocol->GetLoginTimedOut();
    DisconnectQuietly(*Protocol);
    if (timedOut && seconds > 0) raiseTimedOut(0, ETIMEDOUT);
    RaiseConnectionError(-1, e.what(), nullptr);
  }
}

void TTDSConnector::Disconnect() {
  std::lock_guard<TCriticalSection> guard(Lock);
  // A connection that shares this connector never closes the owner's
  // transport.
  if (Connection == nullptr || Connection->GetOwnsConnector()) Protocol->Disconnect();
  DropIdleSpareConnection();
}

std::unique_ptr<TCRConnection> TTDSConnector::AcquireSpareConnection() {
  std::lock_guard<TCriticalSection> guard(Lock);
  if (SpareConnection) return std::move(SpareConnection);
  std::unique_ptr<TCRConnection> c = GetConnectionClass().Create();
  c->Assign(*Connection);
  return c;
}

void TTDSConnector::ReleaseSpareConnection(std::unique_ptr<TCRConnection> C) {
  std::lock_guard<TCriticalSection> guard(Lock);
  if (!C) return;
  if (C->IsValid && !SpareConnection)
    SpareConnection = std::move(C);
  else
    C.reset();
  DropIdleSpareConnection();
}

void TTDSConnector::DropIdleSpareConnection() {
  std::lock_guard<TCriticalSection> guard(Lock);
  if (!SpareConnection) return;
  TCRVio* vio = Protocol ? Protocol->GetVio() : nullptr;
  const bool busy = vio != nullptr && vio->GetConnected() && !Protocol->IsReadyForRequest();
  if (!busy) SpareConnection.reset();
}

bool TTDSConnector::HasSpareConnection() {
  std::lock_guard<TCriticalSection> guard(Lock);
  return SpareConnection != nullptr;
}

void TTDSConnector::NotifyInfo(ETDSError& E) {
  if (Connection != nullptr && Connection->OnInfoMessage) Connection->OnInfoMessage(E);
}

void TTDSConnector::RaiseError(ETDSError& E) {
  bool fail = true;
  if (Connection != nullptr && Connection->OnError) Connection->ReconnectOnError(E, fail);
  if (fail) E.Raise();
  // The handler took care of the failure, but the operation did not
  // complete: the caller must still see a failure.
  throw ETDSCancelled(E);
}

void TTDSConnector::RaiseConnectionError(int32_t ErrorCode, const std::string& Message, TObject* /*Owner*/) {
  ETDSError e(0, Message);
  e.TDSErrorCode = ErrorCode;
  if (ErrorCode == 0) {
    NotifyInfo(e);
    return;
  }
  // The session is gone with its transport, whatever the handler does next
  // (a reconnect clears the mark).
  if (Connection != nullptr) Connection->MarkBroken();
  RaiseError(e);
}

void TTDSConnector::HandleServerErrors(const std::vector<TTDSServerErrorContext>& Messages, TObject* /*Owner*/) {
  if (Messages.empty()) return;
  ETDSError e(Messages.front());
  std::string text = Messages.front().Message;
  uint8_t highest = Messages.front().Class;
  for (size_t i = 1; i < Messages.size(); ++i) {
    text = Messages[i].Message + "\r\n" + text;
    if (Messages[i].Class > highest) highest = Messages[i].Class;
  }
  e.SetMessage(text);
  if (highest <= 10) {
    NotifyInfo(e);
    return;
  }
  RaiseError(e);
}

void TTDSConnector::HandleInfoMessage(const TTDSServerErrorContext& Message) {
  ETDSError e(Message);
  NotifyInfo(e);
}

void TTDSConnector::HandleServerInfo(const std::string& ProgName, const std::string& Version, int32_t MajorVer,
                                     int32_t MinorVer) {
  ServerProgName = ProgName;
  ServerVersionText = Version;
  ServerMajorVersion = MajorVer;
  ServerMinorVersion = MinorVer;
}

void TTDSConnector::HandleCollation(int32_t /*Value*/) {}

int32_t TTDSConnector::ResolveInstancePort(const std::string& Host, const std::string& Instance) {
  const std::string host = MapLocalHost(Host);
  const std::string instance = Instance.empty() ? std::string("MSSQLSERVER") : Instance;
  TCRVioUdp udp(host, BrowserPort, GetIPVersion());
  udp.CreateSocket();
  udp.SetReceiveTimeout(1);
  std::vector<uint8_t> buffer(8192);
  static const uint8_t request[1] = {0x03};  // list every instance of the host
  for (int attempt = 0; attempt < 16; ++attempt) {
    if (udp.Write(request, 0, 1) <= 0) return 0;
    bool fromTarget = false;
    const int32_t n = udp.ReceiveFrom(buffer.data(), 0, static_cast<int32_t>(buffer.size()), fromTarget);
    if (n <= 0) return 0;
    if (!fromTarget) continue;  // another sender: ask again
    if (n <= 3) continue;
    const std::string text(reinterpret_cast<const char*>(buffer.data()) + 3, static_cast<size_t>(n - 3));
    if (text.find("ServerName") == std::string::npos) continue;
    return FindInstancePort(text, instance);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// TTDS7Connector

TTDS7Connector::TTDS7Connector(TMSSQLConnection* Owner, int32_t ABrowserPort) : TTDSConnector(Owner) {
  BrowserPort = ABrowserPort;
  FillLoginParams();
  Protocol = NewProtocol();
}

TTDS7Connector::~TTDS7Connector() = default;

TMSSQLConnection& TTDS7Connector::GetMSConnection() const noexcept {
  return *static_cast<TMSSQLConnection*>(Connection);
}

const TCRConnectionClass& TTDS7Connector::GetConnectionClass() { return TCRConnectionClass::Of<TMSSQLConnection>(); }

TIPVersion TTDS7Connector::GetIPVersion() { return GetMSConnection().IPVersion; }

bool TTDS7Connector::GetEncrypt() { return GetMSConnection().Encrypt; }

bool TTDS7Connector::GetMultipleConnections() { return GetMSConnection().MultipleConnections; }

void TTDS7Connector::InitProtocol() {
  TTDSConnector::InitProtocol();
  TMSSQLConnection& c = GetMSConnection();
  Protocol->SetPacketSize(static_cast<uint16_t>(c.PacketSize < MSMaxPacketSize + 1 ? c.PacketSize : MSMaxPacketSize));
  Protocol->OnCollationChanged = TTDSCollationChangedEvent::Bind<&TTDSConnector::HandleCollation>(this);
  Protocol->SetConnectionTimeout(c.ConnectionTimeout);
  Protocol->ClientInterfaceName = "Korvex TDS";
  Protocol->GetContext().GuidWithBraces = c.GetGuidWithBraces();
}

void TTDS7Connector::HandleCollation(int32_t Value) { GetMSConnection().LocaleIdentifier = Value & 0xFFFFFF; }

void TTDS7Connector::FillLoginParams() {
  TMSSQLConnection& c = GetMSConnection();
  if (c.Authentication == 0) throw Exception(SWindowsAuthNotSupported);
  TTDSServerAddress a = ParseServerAddress(c.GetHost(), c.GetInstance(), c.Port);
  if ((a.Port == 0 || a.Port == MSDefaultPort) && !a.Instance.empty()) a.Port = ResolveInstancePort(a.Host, a.Instance);
  if (a.Port == 0) a.Port = MSDefaultPort;
  a.Host = MapLocalHost(a.Host);

  Settings.UserName = c.GetUsername();
  Settings.Password = c.GetPassword();  // the old one is wiped as it goes
  Settings.ApplicationName = c.ApplicationName;
  Settings.InstanceName = a.Instance;
  Settings.Server = a.Host;
  Settings.Language.clear();
  Settings.Database = c.GetDatabase();
  Settings.IntegratedSecurity = false;
  const char* domain = std::getenv("USERDOMAIN");
  Settings.Domain = domain ? domain : "";
  Settings.Port = a.Port;
  Settings.TrustServerCertificate = c.TrustServerCertificate;
  Settings.TrustSelfSignedCertificate = c.TrustSelfSignedCertificate;
  Settings.MultipleActiveResultSets = c.MultipleActiveResultSets;
  Settings.ReadOnlyIntent = c.ApplicationIntent == aiReadOnly;
  Settings.Charset = c.Charset;
  // The TLS check uses both: the name looked for in the certificate and the
  // certificate the server must present.
  Settings.HostNameInCertificate = c.HostNameInCertificate;
  Settings.ServerCertificate = c.ServerCertificate;
}

void TTDS7Connector::ChangeDatabase(const std::string& Name) {
  Settings.Database = Name;
  if (!Protocol->GetVio()) return;
  TMSSQLConnection& c = GetMSConnection();
  if (c.IsSqlAzure()) {
    // SQL Azure has no USE: log in again into the new database.
    Disconnect();
    Connect();
    c.SessionSetup();
    return;
  }
  c.RunBatch("USE " + MSSQLInfo().TSQLInfo::Quote(Name, '[', ']'));
}

}  // namespace tavrin
