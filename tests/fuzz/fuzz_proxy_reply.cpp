// Fuzz target: what a proxy answers the TCP transport's negotiation: the
// SOCKS 4 reply, the SOCKS 5 method choice, user name and password verdict
// and CONNECT reply (every address type), and the HTTP CONNECT reply head
// (status line, headers, the size limit); then the tunnel bytes that came
// with the reply, read through the transport.
//
// Input: byte 0 picks the proxy (low 2 bits: 0 SOCKS 4, 1 SOCKS 5, 2-3
// HTTP CONNECT; bit 2 gives a user name and password); the rest is the
// proxy's bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/rtl_exception.h"
#include "fuzz_common.h"
#include "vio/vio_options.h"
#include "vio/vio_tcp.h"

namespace tavrin::fuzz {
namespace {

// The TCP transport with the proxy's bytes in memory: writes vanish, the
// socket always reads as ready.
class TMemoryTcp : public TCRVioTcp {
 public:
  TMemoryTcp(const TProxyOptions* Options, const uint8_t* Data, size_t Size)
      : TCRVioTcp(Options, "fuzz-agent", "db.example", 1433, ivIPv4), In(Data, Size), Split(static_cast<uint32_t>(Size)) {}
  int32_t ReadNoWait(uint8_t* Buffer, int32_t Offset, int32_t Count) override {
    if (Count <= 0 || In.Left() == 0) return 0;
    const Bytes piece = In.Take(static_cast<size_t>(Split.Size(Count)));
    std::memcpy(Buffer + Offset, piece.data(), piece.size());
    return static_cast<int32_t>(piece.size());
  }
  int32_t WriteNoWait(const uint8_t*, int32_t, int32_t Count) override { return Count; }
  bool WaitReadable() override { return true; }

 private:
  TInput In;
  TSplitter Split;
};

}  // namespace
}  // namespace tavrin::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "proxy_reply";
  TInput in(Data, Size);
  const uint8_t mode = in.Byte();
  TProxyOptions options;
  options.Hostname = "127.0.0.1";
  options.Port = 1080;
  options.ResolveDNS = false;
  options.SocksVersion = (mode & 3) == 0 ? svSocks4 : (mode & 3) == 1 ? svSocks5 : svNoSocks;
  if ((mode & 4) != 0) {
    options.Username = "fuzz-user";
    options.Password = TSecretString(std::string("fuzz-password"));
  }
  TMemoryTcp vio(&options, in.Rest(), in.Left());
  try {
    if ((mode & 3) == 0)
      vio.Socks4Connect();
    else if ((mode & 3) == 1)
      vio.Socks5Connect();
    else
      vio.HttpProxyConnect();
    uint8_t tunnel[256];
    while (vio.Read(tunnel, 0, static_cast<int32_t>(sizeof tunnel)) > 0) {
    }
  } catch (const Exception& e) {
    NoteRefusal(kName, e.Message());
  }
  return 0;
}
