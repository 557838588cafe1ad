// Fuzz target: the SQL Server Browser's reply datagram to the "list every
// instance" request, read as the connector reads it: the 3-byte header
// skipped, the text searched for a "ServerName" record over TCP of the
// instance asked for, whose port is taken.
//
// Input: byte 0 picks the instance asked for (MSSQLSERVER, SQLEXPRESS or
// one named by the reply's own first record); the rest is the datagram.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/rtl_exception.h"
#include "fuzz_common.h"
#include "mssql/tds_connector.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  using namespace tavrin;
  using namespace tavrin::fuzz;
  static const char* const kName = "sql_browser";
  TInput in(Data, Size);
  const uint8_t pick = in.Byte();
  const Bytes datagram = in.TakeRest();
  if (datagram.size() <= 3) return 0;
  const std::string text(reinterpret_cast<const char*>(datagram.data()) + 3, datagram.size() - 3);
  if (text.find("ServerName") == std::string::npos) return 0;
  std::string instance = (pick & 1) ? "SQLEXPRESS" : "MSSQLSERVER";
  if ((pick & 2) != 0) {
    // The name in the first record: ServerName;host;InstanceName;<name>;...
    size_t p = text.find(';');
    for (int field = 0; field < 2 && p != std::string::npos; ++field) p = text.find(';', p + 1);
    if (p != std::string::npos) {
      const size_t e = text.find(';', p + 1);
      instance = text.substr(p + 1, e == std::string::npos ? std::string::npos : e - p - 1);
    }
  }
  try {
    const int32_t port = FindInstancePort(text, instance);
    (void)port;
  } catch (const Exception& e) {
    NoteRefusal(kName, e.Message());
  }
  return 0;
}
