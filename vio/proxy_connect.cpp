// Proxy negotiation of the TCP transport: the SOCKS 4 and SOCKS 5 (RFC 1928,
// user name and password of RFC 1929) and HTTP CONNECT clients, and the
// SOCKS 4/5 server side used for dynamic port forwarding.
// Rules kept here:
//  - Nothing is sent that a length byte cannot describe (names and
//    credentials over 255 bytes are refused before the first byte goes out),
//    and no header text carries line breaks or control characters.
//  - The password goes only to a SOCKS5 proxy that chose the user name and
//    password method after we offered it; buffers that held it are wiped.
//  - Fixed-size replies are read exactly, so bytes behind them stay in the
//    socket for the tunnel; the HTTP header is read no further than its
//    terminator can still need.
//  - A caller on the main thread waits for a slow proxy's reply serving the
//    synchronise queue (WaitReadable), within the receive time-out.
#include "vio/vio_tcp.h"

#include <string.h>

#include <cstring>

#include "vio/http_url.h"
#include "base/rtl_sysutils.h"

namespace tavrin {

namespace {

constexpr int32_t kReplyBufferSize = 1024;

// Any byte below 0x20 (CR, LF, tab included) or DEL.
bool HasControl(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

std::string DottedIPv4(const uint8_t* a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string HexIPv6(const uint8_t* a) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < 16; i += 2) {
    if (i) out += ':';
    out += kHex[a[i] >> 4];
    out += kHex[a[i] & 15];
    out += kHex[a[i + 1] >> 4];
    out += kHex[a[i + 1] & 15];
  }
  return out;
}

void AppendPort(TBytes& Out, int32_t Port) {
  Out.push_back(static_cast<uint8_t>((Port >> 8) & 0xFF));
  Out.push_back(static_cast<uint8_t>(Port & 0xFF));
}

}  // namespace

void TCRVioTcp::SendRequest(const TBytes& Request) {
  // A failed send shows up as a failed read of the reply.
  (void)Write(Request.data(), 0, static_cast<int32_t>(Request.size()));
}

int32_t TCRVioTcp::ReceiveReply(uint8_t* Buffer, int32_t Offset, int32_t Count) {
  return WaitReadable() ? ReadNoWait(Buffer, Offset, Count) : 0;
}

void TCRVioTcp::ReadExact(uint8_t* Buffer, int32_t Count) {
  int32_t held = 0;
  while (held < Count) {
    int32_t n = ReceiveReply(Buffer, held, Count - held);
    if (n <= 0) RaiseLastError();
    held += n;
  }
}

void TCRVioTcp::AppendSocks5Address(TBytes& Out, const std::string& AHost, int32_t APort) {
  uint32_t a4;
  if (TryTextToIPv4(AHost, a4)) {
    Out.push_back(1);
    const auto* b = reinterpret_cast<const uint8_t*>(&a4);
    Out.insert(Out.end(), b, b + 4);
  } else if (ProxyOptions->ResolveDNS) {
    std::unique_ptr<TResolvedAddress> rec;
    if (ResolveHost(AHost, IPVersion, rec) != 0) {
      const int32_t code = SocketErrorCode();
      std::string msg = KqFormat(TcpMsgs().SUnknownHost, {AHost, code, code});
      SetLastError(msg, code);
      throw SocketException(msg, code);
    }
    Out.push_back(rec->Family == AF_INET6 ? 4 : 1);
    const uint8_t* b = rec->AddressBytes();
    Out.insert(Out.end(), b, b + rec->AddressBytesLength());
  } else {
    if (AHost.size() > 255) RaiseProtocolError(TcpMsgs().SSocksHostNameTooLong);
    Out.push_back(3);
    Out.push_back(static_cast<uint8_t>(AHost.size()));
    Out.insert(Out.end(), AHost.begin(), AHost.end());
  }
  AppendPort(Out, APort);
}

// ---------------------------------------------------------------------------
// Clients

void TCRVioTcp::Socks4Connect() {
  uint32_t a4;
  if (!TryTextToIPv4(Host, a4)) {
    std::unique_ptr<TResolvedAddress> rec;
    if (ResolveHost(Host, ivIPv4, rec) != 0) {
      const int32_t code = SocketErrorCode();
      std::string msg = KqFormat(TcpMsgs().SUnknownHost, {Host, code, code});
      SetLastError(msg, code);
      throw SocketException(msg, code);
    }
    std::memcpy(&a4, rec->AddressBytes(), 4);
  }
  const std::string& user = UseSystemProxyCredentials ? SystemProxyUsername : ProxyOptions->Username;
  TBytes request;
  request.reserve(9 + user.size());
  request.push_back(4);
  request.push_back(1);
  AppendPort(request, Port);
  const auto* b = reinterpret_cast<const uint8_t*>(&a4);
  request.insert(request.end(), b, b + 4);
  request.insert(request.end(), user.begin(), user.end());
  request.push_back(0);
  SendRequest(request);
  uint8_t reply[8];
  ReadExact(reply, 8);
  if (reply[1] != 90) RaiseProtocolError(TcpMsgs().SSocksAccessDenided);
}

void TCRVioTcp::Socks5Connect() {
  const TVioTcpMessages& msgs = TcpMsgs();
  const std::string& user = UseSystemProxyCredentials ? SystemProxyUsername : ProxyOptions->Username;
  const TSecretString& password = UseSystemProxyCredentials ? SystemProxyPassword : ProxyOptions->Password;
  // Everything that could not be sent is refused before the first byte.
  if (!user.empty()) {
    if (user.size() > 255) RaiseProtocolError(msgs.SSocksUserNameTooLong);
    if (password.size() > 255) RaiseProtocolError(msgs.SSocksPasswordTooLong);
  }
  TBytes request{5, 1, 0};
  AppendSocks5Address(request, Host, Port);

  // 1: the method offer; the proxy must choose one of the offered methods.
  const TBytes offer = user.empty() ? TBytes{5, 1, 0} : TBytes{5, 2, 0, 2};
  SendRequest(offer);
  uint8_t reply[2];
  ReadExact(reply, 2);
  const bool offered = reply[1] == 0 || (reply[1] == 2 && !user.empty());
  if (reply[0] != 5 || !offered) RaiseProtocolError(msgs.SSocksAccessDenided);

  // 2: user name and password.
  if (reply[1] == 2) {
    TBytes auth;
    auth.reserve(3 + user.size() + password.size());
    auth.push_back(1);
    auth.push_back(static_cast<uint8_t>(user.size()));
    auth.insert(auth.end(), user.begin(), user.end());
    auth.push_back(static_cast<uint8_t>(password.size()));
    auth.insert(auth.end(), password.data(), password.data() + password.size());
    SendRequest(auth);
    WipeBytes(auth);
    ReadExact(reply, 2);
    if (reply[1] != 0) RaiseProtocolError(msgs.SSocksAccessDenided);
  }

  // 3: CONNECT.
  SendRequest(request);
  uint8_t buf[kReplyBufferSize];
  int32_t held = 0;
  while (held < 5) {
    int32_t n = ReceiveReply(buf, held, kReplyBufferSize - held);
    if (n <= 0) RaiseLastError();
    held += n;
  }
  if (buf[1] != 0) RaiseProtocolError(std::string(msgs.SSocksAccessDenided) + " [" + std::to_string(buf[1]) + "]");
  int32_t need;
  switch (buf[3]) {
    case 1: need = 10; break;
    case 3: need = buf[4] + 7; break;
    case 4: need = 22; break;
    default:
      RaiseProtocolError(std::string(msgs.SUnknownSocksAddressType) + " [" + std::to_string(buf[3]) + "]");
  }
  while (held < need) {
    int32_t n = ReceiveReply(buf, held, need - held);
    if (n <= 0) RaiseLastError();
    held += n;
  }
  // A server that speaks first may have its first bytes in the same read as
  // the reply: they belong to the tunnel.
  if (held > need) KeepTunnelBytes(buf + need, held - need);
}

void TCRVioTcp::KeepTunnelBytes(const uint8_t* Data, int32_t Count) {
  if (ReadBuffer.size() < static_cast<size_t>(ReadBufferSize)) ReadBuffer.assign(ReadBufferSize, 0);
  std::memcpy(ReadBuffer.data(), Data, static_cast<size_t>(Count));
  ReadBufferPos = 0;
  ReadBufferCount = Count;
}

void TCRVioTcp::HttpProxyConnect() {
  const TVioTcpMessages& msgs = TcpMsgs();
  for (unsigned char c : Host)
    if (c <= 0x20 || c == 0x7F) RaiseProtocolError(msgs.SInvalidProxyHost);
  // An IPv6 literal needs brackets in the authority form.
  const std::string host = Host.find(':') != std::string::npos && Host[0] != '[' ? "[" + Host + "]" : Host;
  std::string agentLine;
  if (!Trim(UserAgent).empty()) {
    if (HasControl(UserAgent)) RaiseProtocolError(msgs.SInvalidUserAgent);
    agentLine = "\r\nUser-Agent: " + UserAgent;
  }
  const std::string& user = UseSystemProxyCredentials ? SystemProxyUsername : ProxyOptions->Username;
  const TSecretString& password = UseSystemProxyCredentials ? SystemProxyPassword : ProxyOptions->Password;
  std::string text;
  if (!user.empty()) {
    std::string encoded = BasicCredentials(user, password);
    text = "CONNECT " + host + ":" + std::to_string(Port) + " HTTP/1.1" + agentLine + "\r\nHost: " + host + ":" +
           std::to_string(Port) + "\r\nProxy-Authorization: Basic " + encoded + "\r\n\r\n";
    WipeString(encoded);
  } else {
    text = "CONNECT " + host + ":" + std::to_string(Port) + " HTTP/1.0" + agentLine + "\r\n\r\n";
  }
  TBytes request(text.begin(), text.end());
  WipeString(text);
  SendRequest(request);
  WipeBytes(request);

  // The header up to CR LF CR LF; no read goes past what the terminator can
  // still need, so the tunnel's first bytes stay in the socket.
  uint8_t buf[kReplyBufferSize];
  int32_t held = 0;
  int state = 0;
  auto scan = [&](int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      const uint8_t c = buf[i];
      if (c == '\r')
        state = state == 2 ? 3 : 1;
      else if (c == '\n' && (state == 1 || state == 3))
        state = state + 1;
      else
        state = 0;
      if (state == 4) return i + 1;
    }
    return int32_t{-1};
  };
  int32_t n = ReceiveReply(buf, 0, 16);
  if (n <= 0) RaiseLastError();
  held = n;
  int32_t end = scan(0, held);
  while (end < 0) {
    if (held + 4 >= kReplyBufferSize) RaiseProtocolError(msgs.SHttpResponseTooLarge);
    n = ReceiveReply(buf, held, 4 - state);
    if (n <= 0) RaiseLastError();
    end = scan(held, held + n);
    held += n;
  }
  // Tunnel bytes that came with a very short header are kept for Read.
  if (end < held) KeepTunnelBytes(buf + end, held - end);
  const std::string header(reinterpret_cast<const char*>(buf), static_cast<size_t>(end - 4));
  const std::string version = header.substr(0, 9);
  if (version != "HTTP/1.1 " && version != "HTTP/1.0 ") RaiseProtocolError(msgs.SUnknownHttpVersion + version);
  if (header.compare(9, 3, "200") != 0 || header.size() < 12)
    RaiseProtocolError(msgs.SHttpError + (header.size() > 9 ? header.substr(9) : std::string()));
}

// ---------------------------------------------------------------------------
// Server side

void TCRVioTcp::ReadSocksRequest(std::string& AHost, int32_t& APort) {
  const TVioTcpMessages& msgs = TcpMsgs();
  uint8_t b[262];
  ReadExact(b, 1);
  if (b[0] == 4) {
    ReadExact(b + 1, 7);  // command, port, address
    for (;;) {            // the user id, skipped
      uint8_t c;
      ReadExact(&c, 1);
      if (c == 0) break;
    }
    if (b[1] != 1) RaiseProtocolError(msgs.SUnsupportedCommandType);
    APort = (b[2] << 8) | b[3];
    AHost = DottedIPv4(b + 4);
    SocksServerVersion = 1;
    return;
  }
  if (b[0] != 5) RaiseProtocolError(msgs.SUnknownSocksVersion);
  ReadExact(b + 1, 1);
  const int32_t count = b[1];
  if (count > 0) ReadExact(b + 2, count);
  bool none = false, userPassword = false;
  for (int32_t i = 0; i < count; ++i) {
    none = none || b[2 + i] == 0;
    userPassword = userPassword || b[2 + i] == 2;
  }
  if (!none) {
    // Only "no authentication" is served; a client that did not offer it
    // is told so instead of being given a method it did not ask for.
    if (userPassword) {
      const TBytes refuse{5, 0xFF};
      SendRequest(refuse);
    }
    RaiseProtocolError(msgs.SUnsupportedAuthType);
  }
  const TBytes chosen{5, 0};
  SendRequest(chosen);
  ReadExact(b, 4);  // version, command, reserved, address type
  if (b[0] != 5) RaiseProtocolError(msgs.SUnknownSocksVersion);
  if (b[1] != 1) RaiseProtocolError(msgs.SUnsupportedCommandType);
  switch (b[3]) {
    case 1:
      ReadExact(b, 4);
      AHost = DottedIPv4(b);
      break;
    case 3:
      ReadExact(b, 1);
      if (b[0] > 0) ReadExact(b + 1, b[0]);
      AHost.assign(reinterpret_cast<const char*>(b + 1), b[0]);
      break;
    case 4:
      ReadExact(b, 16);
      AHost = HexIPv6(b);
      break;
    default: RaiseProtocolError(msgs.SUnknownSocksAddressType);
  }
  ReadExact(b, 2);
  APort = (b[0] << 8) | b[1];
  SocksServerVersion = 2;
}

void TCRVioTcp::SendSocksReply(const std::string& AHost, int32_t APort) {
  TBytes reply;
  if (SocksServerVersion == 1) {
    reply = TBytes{0, 90, 0, 0, 0, 0, 0, 0};
  } else if (SocksServerVersion == 2) {
    reply = TBytes{5, 0, 0};
    AppendSocks5Address(reply, AHost, APort);
  } else {
    RaiseProtocolError(TcpMsgs().SUnknownSocksVersion);
  }
  if (Write(reply.data(), 0, static_cast<int32_t>(reply.size())) < static_cast<int32_t>(reply.size()))
    RaiseLastError();
}

}  // namespace tavrin
