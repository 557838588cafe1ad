// https through the HTTP client with the TLS transport handler plugged in
// as "ssl": GETs from a Python ssl http.server and from nginx, directly and
// through tinyproxy's CONNECT, trusting the test root by the request's TLS
// options; a certificate for another host refuses the connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/kq_errors.h"
#include "scratch_dir.h"
#include "source_dir.h"
#include "ssh/ssl_io_handler.h"
#include "ssl_rev_server.h"
#include "tls/tls_peer.h"
#include "vio/http_request.h"
#include "vio/http_response.h"

namespace tavrin {
namespace {

using ssltest::Rsa;

constexpr const char* kBody = "hello over tls";

// One peer process on a free port, stopped when the object goes.
struct TPeer {
  TPeer(std::vector<std::string> Argv, int APort, const std::string& Name) : Port(APort) {
    Process = std::make_unique<tlspeer::PeerProcess>(std::move(Argv), tlspeer::ScratchPath() + "/" + Name + ".log");
    EXPECT_TRUE(Process->WaitListening(Port)) << Process->Log();
  }
  int Port;
  std::unique_ptr<tlspeer::PeerProcess> Process;
};

std::unique_ptr<TPeer> PythonServer(const std::string& Chain) {
  const int port = tlspeer::FreePort();
  return std::make_unique<TPeer>(
      std::vector<std::string>{"/usr/bin/python3", testing::SourceDir() + "/tests/ssh/https_server.py",
                               std::to_string(port), Chain, Rsa().LeafKey, kBody},
      port, "https-python-" + std::to_string(port));
}

class SslHttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ssltest::StartLibrariesWithSslHandler(); }
  static void TearDownTestSuite() { UnregisterSSLIOHandler(); }

  // GET Url trusting the test root; the response's status and body.
  static std::pair<int32_t, std::string> Get(const std::string& Url, int ProxyPort = 0) {
    TKqHttpWebRequest request(Url);
    request.SSLOptions().CA = Rsa().RootCert;
    if (ProxyPort) {
      request.Proxy().Address = "127.0.0.1";
      request.Proxy().Port = ProxyPort;
    }
    std::unique_ptr<TKqHttpWebResponse> response = request.GetResponse();
    return {response->GetStatusCodeValue(), response->ReadAsString()};
  }
  testing::ScratchDir Dir;
};

TEST_F(SslHttpsTest, GetFromPythonAndNginx) {
  std::unique_ptr<TPeer> python = PythonServer(Rsa().LeafChain);
  EXPECT_EQ(Get("https://localhost:" + std::to_string(python->Port) + "/a"),
            (std::pair<int32_t, std::string>{200, kBody}));

  const int port = tlspeer::FreePort();
  const std::string d = Dir.Path();
  std::filesystem::create_directories(d + "/www");
  std::ofstream(d + "/www/index.txt") << kBody;
  std::ofstream(d + "/nginx.conf")
      << "daemon off; master_process off; worker_processes 1;\n"
      << "pid " << d << "/nginx.pid; error_log " << d << "/error.log info;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n  access_log " << d << "/access.log;\n"
      << "  client_body_temp_path " << d << "/tb; proxy_temp_path " << d << "/tp; fastcgi_temp_path " << d
      << "/tf; uwsgi_temp_path " << d << "/tu; scgi_temp_path " << d << "/ts;\n"
      << "  types { text/plain txt; }\n"
      << "  server {\n    listen 127.0.0.1:" << port << " ssl;\n"
      << "    ssl_certificate " << Rsa().LeafChain << ";\n    ssl_certificate_key " << Rsa().LeafKey << ";\n"
      << "    root " << d << "/www;\n  }\n}\n";
  TPeer nginx({"nginx", "-c", d + "/nginx.conf"}, port, "nginx-" + std::to_string(port));
  EXPECT_EQ(Get("https://localhost:" + std::to_string(port) + "/index.txt"),
            (std::pair<int32_t, std::string>{200, kBody}));
}

TEST_F(SslHttpsTest, GetThroughProxyConnect) {
  std::unique_ptr<TPeer> python = PythonServer(Rsa().LeafChain);
  const int port = tlspeer::FreePort();
  std::ofstream(Dir.File("tinyproxy.conf"))
      << "User nobody\nGroup nogroup\nPort " << port << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\n"
      << "MaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n";
  TPeer proxy({"tinyproxy", "-d", "-c", Dir.File("tinyproxy.conf")}, port, "tinyproxy-" + std::to_string(port));
  EXPECT_EQ(Get("https://localhost:" + std::to_string(python->Port) + "/via", port),
            (std::pair<int32_t, std::string>{200, kBody}));
  EXPECT_NE(proxy.Process->Log().find("CONNECT"), std::string::npos) << proxy.Process->Log();
  // The transport connected to the proxy (127.0.0.1), but the TLS name is
  // the URL's: sent in server_name and checked against the certificate.
  EXPECT_NE(python->Process->Log().find("server_name=localhost"), std::string::npos) << python->Process->Log();
}

TEST_F(SslHttpsTest, CertificateForAnotherHostIsRefused) {
  std::unique_ptr<TPeer> python = PythonServer(Rsa().WrongNameChain);
  try {
    Get("https://localhost:" + std::to_string(python->Port) + "/");
    ADD_FAILURE() << "a certificate for wrong.example was accepted for localhost";
  } catch (const EKqError& e) {
    EXPECT_EQ(e.ErrorCode, seInvalidSubjectName) << e.what();
  }
}

}  // namespace
}  // namespace tavrin
