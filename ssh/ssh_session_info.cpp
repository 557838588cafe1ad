// Connection, channel and terminal records of the SSH client.
#include "ssh/ssh_session_info.h"

#include "base/rtl_sysutils.h"
#include "vio/vio_tcp.h"

namespace tavrin {

// Builds and updates the connection, client and terminal records. A connection record gets its
// three algorithm collections at construction, and the static setters copy values into them, so
// pointers from the getters stay good for the record's life. The TCP description is instead
// replaced whole, or made on first request. Terminal settings travel as name=value lines or by
// assignment to another terminal record.
TCRListItem::~TCRListItem() {
  // A destructor must not throw: the hook's failure cannot stop the item
  // from going away.
  try {
    if (OnDestroy) OnDestroy(this);
  } catch (...) {
  }
}

TKqSSHConnectionInfo::TKqSSHConnectionInfo()
    : ciphersClient_(std::make_unique<TKqSSHCiphers>()),
      ciphersServer_(std::make_unique<TKqSSHCiphers>()),
      macs_(std::make_unique<TKqSSHHMacAlgorithms>()) {}

TKqSSHConnectionInfo::~TKqSSHConnectionInfo() = default;

// The pointer is borrowed: the record keeps the reference, and SetTCPConnection drops it.
IKqTCPConnection* TKqSSHConnectionInfo::TCPConnection() {
  if (!tcpConnection_) tcpConnection_ = TKqTCPConnection::Create();
  return tcpConnection_.get();
}

TKqSSHClientInfo::TKqSSHClientInfo() {
  TKqSSHUserInfoUtils::SetChannelPermissions(*this, AllSSHChannelPermissions);
}

namespace {
template <class TList>
void AssignUnlessSame(TList& Own, const TList& Value) {
  // Compares addresses, not contents: an equal but separate collection is still copied.
  if (&Own != &Value) Own.Assign(&Value);
}
}  // namespace

void TKqSSHConnectionInfoUtils::AssignCiphersClient(TKqSSHConnectionInfo& Info, const TKqSSHCiphers& Value) {
  AssignUnlessSame(*Info.ciphersClient_, Value);
}

void TKqSSHConnectionInfoUtils::AssignCiphersServer(TKqSSHConnectionInfo& Info, const TKqSSHCiphers& Value) {
  AssignUnlessSame(*Info.ciphersServer_, Value);
}

void TKqSSHConnectionInfoUtils::AssignHMACAlgorithms(TKqSSHConnectionInfo& Info, const TKqSSHHMacAlgorithms& Value) {
  AssignUnlessSame(*Info.macs_, Value);
}

void TKqSSHConnectionInfoUtils::SetTCPConnection(TKqSSHConnectionInfo& Info, TCRVioTcp* Vio) {
  // A null Vio leaves no description, so the next TCPConnection() call makes an empty one.
  Info.tcpConnection_ = nullptr;
  if (Vio != nullptr) Info.tcpConnection_ = TKqTCPConnection::CreateFromVio(Vio, false);
}

namespace {
constexpr const char* kTerminalTypeName = "TerminalType";
}  // namespace

void TKqTerminalInfo::WriteProperties(TStringList& Lines) const {
  Lines.AddPair("Cols", std::to_string(Cols));
  Lines.AddPair("Rows", std::to_string(Rows));
  Lines.AddPair("Height", std::to_string(Height));
  Lines.AddPair("Width", std::to_string(Width));
  // A fresh record starts with the default type, so reading lines without this entry gives it
  // back.
  if (TerminalType != DefaultTerminalType) Lines.AddPair(kTerminalTypeName, TerminalType);
}

void TKqTerminalInfo::ReadProperties(const TStringList& Lines) {
  auto readInt = [&Lines](const char* Name, int32_t& Field) {
    // The name is looked up first, so an absent entry never reaches StrToInt as empty text. Lines
    // holding only Cols=132 give a fresh record 132 columns and leave its 25 rows.
    if (Lines.IndexOfName(Name) >= 0) Field = StrToInt(Lines.Values(Name));
  };
  readInt("Cols", Cols);
  readInt("Rows", Rows);
  readInt("Height", Height);
  readInt("Width", Width);
  if (Lines.IndexOfName(kTerminalTypeName) >= 0) TerminalType = Lines.Values(kTerminalTypeName);
}

void TKqTerminalInfo::AssignTo(TPersistent& Dest) const {
  auto* d = dynamic_cast<TKqTerminalInfo*>(&Dest);
  if (d == nullptr) {
    TPersistent::AssignTo(Dest);
    return;
  }
  d->Cols = Cols;
  d->Rows = Rows;
  d->Height = Height;
  d->Width = Width;
  d->TerminalType = TerminalType;
}

}  // namespace tavrin
