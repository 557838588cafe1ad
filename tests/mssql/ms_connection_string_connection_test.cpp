// The SQL Server keys applied to a real TMSSQLConnection: every key's id is
// one the connection takes and gives back unchanged, and the values reach
// the login settings and the protocol the connector builds from them (no
// network: the connector is only built, not connected).
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "mssql/ms_connection.h"
#include "mssql/ms_connection_string.h"
#include "mssql/tds_connector.h"

namespace tavrin {
namespace {

// The callbacks a connection-string builder needs, over a connection.
class TConnectionProps {
 public:
  explicit TConnectionProps(TMSSQLConnection& C) : conn(C) {}
  void GetProp(int32_t Prop, Variant& Value) {
    if (!conn.GetProp(Prop, Value)) throw Exception(Format("property %d not taken", Prop));
  }
  void SetProp(int32_t Prop, const Variant& Value) {
    if (!conn.SetProp(Prop, Value)) throw Exception(Format("property %d not taken", Prop));
  }
  std::unique_ptr<TMSConnectionStringBuilder> Builder() {
    return TConnectionStringBuilder::Create<TMSConnectionStringBuilder>(
        TGetPropMethod::Bind<&TConnectionProps::GetProp>(this), TSetPropMethod::Bind<&TConnectionProps::SetProp>(this));
  }
  TMSSQLConnection& conn;
};

TEST(MSConnectionStringOnConnection, EveryKeyRoundTripsThroughTheConnection) {
  TMSSQLConnection conn;
  TConnectionProps props(conn);
  auto b = props.Builder();
  // Every key away from its default (values the connection accepts while
  // not connected).
  const std::string text =
      "Data Source=db1;Initial Catalog=sales;Port=1500;User ID=app;Password=pw;Connection Timeout=7;"
      "IP Version=IPv6;Application Intent=ReadOnly;Auto Translate=False;MultipleConnections=True;"
      "Application Name=batch;Packet Size=8192;MultipleActiveResultSets=True;Charset=utf8;Use Http=True;"
      "Http Url=http://gw/t;Http User Name=hu;Http Password=hp;Http Token=tk;Http Authentication Type=BearerToken;"
      "Http Trust Server Certificate=True;Proxy Host Name=px;Proxy Port=3128;Proxy User Name=pu;"
      "Proxy Password=pp;Use SSH=True;SSH Host Name=jump;SSH Port=2222;SSH User Name=su;SSH Password=sp;"
      "SSH Client Key=ck;SSH Client Key Password=ckp;SSH Server Key=sk;SSH Storage Path=/keys;"
      "Trust Server Certificate=True;Trust Self Signed Certificate=True;Host Name In Certificate=db.example;"
      "Server Certificate=/etc/db.pem;Use Encryption for Data=True;Use No Browse Table=False";
  b->SetConnectionString(text);
  EXPECT_EQ(b->GetConnectionString(), text);
  // Back to the defaults: nothing differs from them.
  b->SetConnectionString("Server=db1");
  EXPECT_EQ(b->GetConnectionString(), "Data Source=db1");
}

TEST(MSConnectionStringOnConnection, ValuesReachTheLoginSettingsAndTheProtocol) {
  struct Case {
    const char* text;
    int32_t port;          // in the login settings
    uint16_t packetSize;   // proposed by the protocol
  };
  const Case cases[] = {
      {"Server=127.0.0.1;Port=0", 1433, 4096},
      {"Server=127.0.0.1;Port=1500;Packet Size=16384", 1500, 16384},
      {"Server=127.0.0.1;Packet Size=32767", 1433, 16384},
      {"Server=tcp:127.0.0.1,1600;PacketSize=512", 1600, 512},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    TMSSQLConnection conn;
    TConnectionProps props(conn);
    props.Builder()->SetConnectionString(std::string(c.text) +
                                         ";User ID=app;Password=pw;Host Name In Certificate=db.example");
    TTDS7Connector connector(&conn);
    EXPECT_EQ(connector.GetSettings().Port, c.port);
    EXPECT_EQ(connector.GetSettings().Server, "127.0.0.1");
    EXPECT_EQ(connector.GetSettings().UserName, "app");
    EXPECT_EQ(connector.GetSettings().HostNameInCertificate, "db.example");
    connector.InitProtocol();
    EXPECT_EQ(connector.GetProtocol().GetPacketSize(), c.packetSize);
  }
}

}  // namespace
}  // namespace tavrin
