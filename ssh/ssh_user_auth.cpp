// Setting up an SSH-2 session on the client side: the identification lines,
// the first key exchange, the "ssh-userauth" service with the extension
// information of the server, and user authentication by "none", "password",
// "keyboard-interactive" and "publickey".
//
// Invariants:
//  - Everything here runs on the caller's thread with synchronous reads; the
//    asynchronous reception starts only once Connect has succeeded.
//  - Lines before the server's identification are bounded: 255 characters
//    a line, 64 KiB in all.
//  - "server-sig-algs" is split into names and compared name by name; an RSA
//    key signs with SHA-2 (rsa-sha2-256, then rsa-sha2-512) and offers the
//    SHA-1 "ssh-rsa" only when the legacy algorithms are on.
//  - The password never leaves the secret type except into the one message
//    that carries it, whose buffer is wiped when freed.
#include <algorithm>
#include <charconv>

#include "base/ascii.h"
#include "base/kq_errors.h"
#include "base/secret_string.h"
#include "base/net_exceptions.h"
#include "crypto/cipher_factory.h"
#include "crypto/ec/ec_cryptography.h"
#include "crypto/kq_utils.h"
#include "pki/keys/kq_key.h"
#include "pki/x509/kq_padding_mode.h"
#include "ssh/ssh_algorithms.h"
#include "ssh/ssh_connection.h"
#include "ssh/ssh_session_info.h"

namespace tavrin {

namespace {

constexpr const char* kUserAuthService = "ssh-userauth";
constexpr const char* kConnectionService = "ssh-connection";
// Counts the characters before the line feed, so a carriage return uses one of the 255 and a full
// line takes at most 256 bytes in the buffer.
constexpr size_t kMaxVersionLine = 255;
constexpr size_t kMaxVersionPreamble = 64 * 1024;

std::string Text(const TBytes& B) { return std::string(B.begin(), B.end()); }

[[noreturn]] void InvalidVersion(const std::string& Line) {
  throw EKqError::CreateFmt(KqErrorMessage(seInvalidServerVersion), {Line}, seInvalidServerVersion);
}

// The whole of Part must be a number that fits an int: "2" passes, while "", "2x" and an
// overflowing value return false. Comparing r.ptr with the end is what rejects trailing
// characters, since from_chars stops at the first non-digit without an error.
bool ParseNumber(std::string_view Part, int& Value) {
  if (Part.empty()) return false;
  const auto r = std::from_chars(Part.data(), Part.data() + Part.size(), Value);
  return r.ec == std::errc() && r.ptr == Part.data() + Part.size();
}


}  // namespace

// --- Connect -------------------------------------------------------------------

void TSsh2Connection::Connect() {
  // The order is fixed: the key exchange needs both identification lines, and the service request
  // and the login must travel under the new keys. A failure in one of these four steps closes the
  // socket, marks the connection closed and reaches the caller unchanged.
  try {
    ExchangeVersions();
    RunKeyExchange();
    RequestUserAuthService();
    Authenticate();
  } catch (...) {
    if (socket_) {
      try {
        socket_->Close();
      } catch (const Exception&) {
        // The setup's own failure is the one reported.
      }
    }
    MarkClosed();
    throw;
  }
  // Cleared only after the login has succeeded. StartSession and OnConnect run outside the try
  // block, so an exception from them does not pass through the cleanup above.
  closed_ = false;
  StartSession();
  if (parameters_->OnConnect) parameters_->OnConnect(this, parameters_.get());
}

// Tells three cases apart: false means a line the server sent before its identification, true an
// identification this client can talk to, and an exception an identification that is malformed or
// of the wrong version. Only false lets ExchangeVersions read on.
bool TSsh2Connection::CheckServerVersion(const std::string& Line) {
  if (Line.empty()) InvalidVersion(Line);
  if (Line.size() <= 8 || !SameTextAscii(std::string_view(Line).substr(0, 4), "ssh-")) return false;
  std::string line = Line;
  if (!line.empty() && line.back() == '\n') line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The search starts behind "SSH-", so it finds the dash that ends the version. In
  // "SSH-2.0-Server" it is at index 7 and the version is the 3 characters "2.0". A version such as
  // "2.0.1" fails below, because "0.1" is not a number.
  const size_t dash = line.find('-', 4);
  if (dash == std::string::npos) InvalidVersion(line);
  const std::string_view version = std::string_view(line).substr(4, dash - 4);
  const size_t dot = version.find('.');
  if (dot == std::string_view::npos) InvalidVersion(line);
  int major = 0, minor = 0;
  if (!ParseNumber(version.substr(0, dot), major) || !ParseNumber(version.substr(dot + 1), minor))
    InvalidVersion(line);
  // 1.99 is how a server says that it speaks SSH-2 and still accepts older clients. "SSH-1.5-x"
  // parses well but is refused as not compatible.
  if (major == 2 || (major == 1 && minor == 99)) return true;
  throw EKqError::CreateFmt(KqErrorMessage(seNotCompatibleServerVersion), {2}, seNotCompatibleServerVersion);
}

// Sends the client's line without waiting for the server's, then collects the server's lines piece
// by piece, since a line may be spread over several receives. An empty ClientVersion is filled in
// and stays in the parameters, so they hold exactly the text that was sent.
void TSsh2Connection::ExchangeVersions() {
  if (parameters_->ClientVersion.empty()) parameters_->ClientVersion = TSshUtils::GetClientVersion2(false);
  const std::string hello = parameters_->ClientVersion + "\r\n";
  socket_->Write(TBytes(hello.begin(), hello.end()), 0, static_cast<int32_t>(hello.size()));

  size_t seen = 0;  // bytes of the lines before the identification
  std::string line;
  TDataPacket* data = &ReceivePacket(0);
  for (;;) {
    // Both pointers are taken again on each pass, because Compact and ReceivePacket may change the
    // buffer and its positions.
    const uint8_t* begin = data->Buffer.data() + data->ReadPos;
    const uint8_t* end = data->Buffer.data() + data->WritePos;
    const uint8_t* nl = std::find(begin, end, '\n');
    // Stops just behind the line feed. Bytes that follow the identification in the same receive
    // are already part of the key exchange and must stay in the buffer.
    const uint8_t* stop = nl == end ? end : nl + 1;
    // Never more than a line's limit is taken, so the check below sees it.
    const size_t room = kMaxVersionLine + 1 - std::min(line.size(), kMaxVersionLine + 1);
    const size_t take = std::min(static_cast<size_t>(stop - begin), room);
    line.append(reinterpret_cast<const char*>(begin), take);
    data->ReadPos += static_cast<int32_t>(take);
    const bool complete = !line.empty() && line.back() == '\n';
    // With 300 bytes and no line feed, 256 are taken and 256 > 255 fails at once, without waiting
    // for the line's end. With 255 characters and a line feed, 256 is still allowed. The second
    // test counts the current line too, so the identification itself also falls under the 64 KiB.
    if (line.size() > kMaxVersionLine + (complete ? 1 : 0) || seen + line.size() > kMaxVersionPreamble)
      InvalidVersion(line.substr(0, kMaxVersionLine));
    if (complete) {
      if (CheckServerVersion(line)) break;
      seen += line.size();
      line.clear();
      continue;
    }
    data->Compact();
    data = &ReceivePacket(1);
  }
  data->Compact();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Kept without its line ending, because SSH-2 hashes the identification strings without CR and
  // LF. One extra character here would make the exchange hash differ from the server's.
  parameters_->ServerVersion = line;
  if (parameters_->ConnectionInfo != nullptr)
    TKqSSHConnectionInfoUtils::SetPeerVersion(*parameters_->ConnectionInfo, line);
}

// --- Service request -----------------------------------------------------------

void TSsh2Connection::RequestUserAuthService() {
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_SERVICE_REQUEST);
  s.WriteAString(kUserAuthService);
  SendPayload(s.ToBytes());
  TSsh2Packet* packet = &ReceivePacketSync();
  auto r = CreateFromPacket(*packet);
  uint8_t type = r->ReadByte();
  // One extension message may come before the accept. After it the next packet must be the accept,
  // so a second extension message is refused as an unexpected type.
  if (type == SSH_MSG_EXT_INFO) {
    const uint32_t count = r->ReadUInt32();
    for (uint32_t i = 0; i < count; ++i) {
      const std::string name = Text(r->ReadString());
      // The value is read even for an unknown extension, or the next name would be read from the
      // wrong place.
      const std::string value = Text(r->ReadString());
      if (name == "server-sig-algs") {
        serverSigAlgs_ = TSshUtils::SplitNameList(value);
        // Keeps a server that sent an empty list apart from one that sent none. Only without a
        // list does the RSA code try one name after another.
        haveServerSigAlgs_ = true;
      }
    }
    packet = &ReceivePacketSync();
    r = CreateFromPacket(*packet);
    type = r->ReadByte();
  }
  if (type != SSH_MSG_SERVICE_ACCEPT) throw EKqError(seUnexpectedPacketType);
  if (Text(r->ReadString()) != kUserAuthService) throw EKqError(seInvalidMessage);
}

// --- User authentication ---------------------------------------------------------

void TSsh2Connection::DoAuthenticate() {
  // State left from an earlier login is cleared first. The empty signatureAlgorithm_ matters most:
  // ProcessAuthReply takes it as the sign that no public key query has been sent yet.
  authMessage_.clear();
  signatureAlgorithm_.clear();
  triedSignatures_.clear();
  authStep_ = arGetBanner;
  authKind_ = parameters_->Authentication;
  lastAuthFailed_ = false;
  // authStep_ carries the control between the two calls: SendAuthRequest chooses the request by it
  // and moves it on, and ProcessAuthReply may change it again by the answer. A password login goes
  // from "none", refused, to "password", with the step already at arFinish when that answer is
  // read.
  while (authStep_ != arFinish) {
    SendAuthRequest();
    ProcessAuthReply();
  }
  // A refused "none" sets this flag as well, which does no harm because a later success clears it.
  // What counts is the last answer.
  if (lastAuthFailed_)
    throw EKqError(KqErrorMessage(seAuthenticationFailed) + "\r\n" + authMessage_, seAuthenticationFailed);
}

void TSsh2Connection::WriteAuthHeader(TSSH2DataStream& S, const std::string& Method) const {
  S.WriteMessageType(SSH_MSG_USERAUTH_REQUEST);
  S.WriteAString(parameters_->User);
  S.WriteAString(kConnectionService);
  S.WriteAString(Method);
}

// PrivateKey must not be null here; SendAuthRequest checks that first. Other key types have one
// name, given by algorithm and curve, while an RSA key can sign under several.
std::string TSsh2Connection::FirstSignatureAlgorithm() {
  TKqKey& key = *parameters_->PrivateKey;
  if (key.GetAlgorithm() != aaRSA)
    return CipherFactory::GetSSHKeyAlgorithmName(key.GetAlgorithm(), key.ECData().ECName);
  return ChooseRsaSignature(serverSigAlgs_, haveServerSigAlgs_, parameters_->LegacyAlgorithms);
}

std::string TSsh2Connection::ChooseRsaSignature(const std::vector<std::string>& ServerSigAlgs, bool HaveList,
                                                bool Legacy) {
  // Only a first guess: when the server refuses it, ProcessAuthReply moves on to the next name.
  // With a list, the choice made here is the only one tried.
  if (!HaveList) return "rsa-sha2-256";
  for (const char* name : {"rsa-sha2-256", "rsa-sha2-512"})
    if (std::find(ServerSigAlgs.begin(), ServerSigAlgs.end(), name) != ServerSigAlgs.end()) return name;
  // A server that lists neither takes at most the SHA-1 name.
  return Legacy ? "ssh-rsa" : "";
}

// Builds both forms of the request. Unsigned, it only asks whether the server would take this key,
// so the private key is not used before the server agrees; signed, it adds the proof.
TBytes TSsh2Connection::PublicKeyRequest(bool Signed) {
  TKqKey& key = *parameters_->PrivateKey;
  TBytes blob;
  key.ExportSSHPublicKey(blob);
  TSSH2DataStream s;
  WriteAuthHeader(s, "publickey");
  s.WriteBoolean(Signed);
  s.WriteAString(signatureAlgorithm_);
  s.WriteString(blob);
  if (Signed) {
    // RFC 4252 section 7: what the signature covers.
    TSSH2DataStream d;
    // The session identifier comes from the first key exchange and ties the signature to this
    // connection. The fields after it must equal, byte for byte and in order, those written to s
    // above, or the server cannot verify the signature. A change to WriteAuthHeader needs the same
    // change here.
    d.WriteString(sessionId_);
    d.WriteByte(SSH_MSG_USERAUTH_REQUEST);
    d.WriteAString(parameters_->User);
    d.WriteAString(kConnectionService);
    d.WriteAString("publickey");
    d.WriteBoolean(true);
    d.WriteAString(signatureAlgorithm_);
    d.WriteString(blob);
    TKqPaddingMode padding = pmNone;
    if (key.GetAlgorithm() == aaEC) {
      if (!key.ECData().ECCryptography) throw EKqError(seInternalError);
      key.ECData().ECCryptography->SSHSignatureFormat = true;
    } else if (key.GetAlgorithm() == aaRSA) {
      padding = pmPKCS1;
    }
    TBytes signature;
    key.Sign(signature, d.ToBytes(), CipherFactory::SSHSignatureNameToHashAlgorithm(signatureAlgorithm_), padding);
    TSSH2DataStream sig;
    // The signature travels as a string that itself holds two strings, the algorithm name and the
    // raw signature.
    sig.WriteAString(signatureAlgorithm_);
    sig.WriteString(signature);
    s.WriteString(sig.ToBytes());
  }
  return s.ToBytes();
}

// Moves authStep_ on before the answer is read, so ProcessAuthReply sees the state after this
// request. The public key cases send their own payload and return; the others fill s and share the
// send at the end.
void TSsh2Connection::SendAuthRequest() {
  TSSH2DataStream s;
  auto passwordRequest = [&] {
    WriteAuthHeader(s, "password");
    s.WriteBoolean(false);
    std::string password(parameters_->Password.View());
    // Declared after password and so destroyed before it: the characters are wiped while the
    // string still owns its memory.
    TWipeOnExit wipe(password);
    s.WriteAString(password);
  };
  auto interactiveRequest = [&] {
    WriteAuthHeader(s, "keyboard-interactive");
    s.WriteAString("");
    s.WriteAString("");
  };
  switch (authStep_) {
    case arGetBanner:
      // "none" is normally refused; it gives the server a chance to send its banner and to list
      // its methods. If it is accepted, the login is already complete.
      WriteAuthHeader(s, "none");
      authStep_ = arAuthentication;
      break;
    case arAuthentication:
      if (authKind_ == atPassword) {
        passwordRequest();
        authStep_ = arFinish;
      } else if (authKind_ == atKeyboardInteractive) {
        interactiveRequest();
        authStep_ = arFinish;
      } else {
        if (parameters_->PrivateKey == nullptr) throw EKqError(sePrivateKeyNotFound);
        parameters_->PrivateKey->CheckReady();
        if (signatureAlgorithm_.empty()) signatureAlgorithm_ = FirstSignatureAlgorithm();
        if (signatureAlgorithm_.empty()) {
          // Nothing this key may sign with is acceptable to the server.
          lastAuthFailed_ = true;
          authStep_ = arFinish;
          return;
        }
        triedSignatures_.push_back(signatureAlgorithm_);
        // The step stays at arAuthentication, so after a refusal the next pass sends a query
        // again, under the name ProcessAuthReply has put in signatureAlgorithm_.
        SendPayload(PublicKeyRequest(false));
        return;
      }
      break;
    case arSignKey:
      SendPayload(PublicKeyRequest(true));
      authStep_ = arReAuthentication;
      return;
    case arReAuthentication:
      if (authKind_ == atKeyboardInteractive)
        interactiveRequest();
      else
        passwordRequest();
      authStep_ = arFinish;
      break;
    case arFinish:
      return;
  }
  SendPayload(s.ToBytes());
}

void TSsh2Connection::AnswerInfoRequest(TSSHDataReader& Reader) {
  const std::string name = Text(Reader.ReadString());
  const std::string instruction = Text(Reader.ReadString());
  Reader.ReadString();  // language
  const uint32_t count = Reader.ReadUInt32();
  TStringList prompts, responses;
  for (uint32_t i = 0; i < count; ++i) {
    prompts.Add(Text(Reader.ReadString()));
    Reader.ReadBoolean();  // echo
  }
  if (parameters_->OnAuthenticationPrompt) {
    parameters_->OnAuthenticationPrompt(this, name, instruction, &prompts, &responses);
  }
  TSSH2DataStream s;
  s.WriteMessageType(SSH_MSG_USERAUTH_INFO_RESPONSE);
  s.WriteUInt32(count);
  // Without a prompt handler a single prompt is taken as the question for the password. Several
  // prompts without a handler are answered with empty strings.
  if (!parameters_->OnAuthenticationPrompt && count == 1) {
    std::string password(parameters_->Password.View());
    TWipeOnExit wipe(password);
    s.WriteAString(password);
  } else {
    // The server expects as many answers as it sent prompts, so missing ones become empty strings
    // and surplus ones are dropped.
    for (uint32_t i = 0; i < count; ++i)
      s.WriteAString(static_cast<int>(i) < responses.Count() ? responses.Strings(static_cast<int>(i)) : "");
  }
  SendPayload(s.ToBytes());
  authStep_ = arFinish;
}

// Reads until a message settles the current request. Banners and information requests are handled
// on the way and the loop goes on, as the server still owes its verdict.
void TSsh2Connection::ProcessAuthReply() {
  for (;;) {
    TSsh2Packet& packet = ReceivePacketSync();
    auto r = CreateFromPacket(packet);
    const uint8_t type = r->ReadByte();
    switch (type) {
      case SSH_MSG_USERAUTH_BANNER: {
        const std::string banner = Text(r->ReadString());
        if (parameters_->OnBanner) parameters_->OnBanner(this, banner);
        continue;
      }
      case SSH_MSG_USERAUTH_FAILURE:
        // This is the server's list of methods that can continue. It helps to choose the second
        // method below and ends up in the error text of DoAuthenticate.
        authMessage_ = Text(r->ReadString());
        lastAuthFailed_ = true;
        if (authKind_ == atPublicKey) {
          // The refusal of "none" arrives in this same step, and the empty name tells it apart
          // from a refused query. Without a server list and with legacy algorithms on, an RSA key
          // goes through rsa-sha2-256, rsa-sha2-512 and ssh-rsa, then stops.
          if (authStep_ == arAuthentication && !signatureAlgorithm_.empty()) {
            // A rejected query: the next SHA-2 name for RSA when the server
            // did not say which it takes; anything else ends here.
            if (!haveServerSigAlgs_ && signatureAlgorithm_ == "rsa-sha2-256")
              signatureAlgorithm_ = "rsa-sha2-512";
            else if (!haveServerSigAlgs_ && signatureAlgorithm_ == "rsa-sha2-512" && parameters_->LegacyAlgorithms)
              signatureAlgorithm_ = "ssh-rsa";
            else
              authStep_ = arFinish;
          } else if (authStep_ == arReAuthentication) {
            // After a refused signature one more request follows by another method. The list is
            // compared as a whole: "keyboard-interactive" alone selects that method, while
            // "password,keyboard-interactive" selects the password.
            authKind_ = SameTextAscii(authMessage_, "keyboard-interactive") ? atKeyboardInteractive : atPassword;
          }
        }
        return;
      case SSH_MSG_USERAUTH_SUCCESS:
        lastAuthFailed_ = false;
        authStep_ = arFinish;
        return;
      case SSH_MSG_USERAUTH_PK_OK:  // also INFO_REQUEST
        // Message number 60 has a different meaning for each method, so authKind_ decides how to
        // read it. For a password login it would ask for a password change, which ends in the
        // exception below.
        if (authKind_ == atPublicKey && authStep_ == arAuthentication) {
          r->ReadString();
          r->ReadString();
          authStep_ = arSignKey;
          return;
        }
        if (authKind_ == atKeyboardInteractive) {
          AnswerInfoRequest(*r);
          continue;
        }
        throw EKqError(seUnexpectedPacketType);
      default:
        throw EKqError(seUnexpectedPacketType);
    }
  }
}

}  // namespace tavrin
