// The SSH client component and its channel components against real
// servers: OpenSSH's sshd and dropbear, reached directly, through
// microsocks (SOCKS5 with a password), danted (SOCKS4), tinyproxy (HTTP
// CONNECT) and the project's HTTP tunnel endpoint; host-key checks with the
// stored keys and the validation event; the settings' guards; shell, exec,
// subsystem, direct-tcpip stream, event delivery and concurrent use; and a
// throwaway account for passwords with blanks and the password change.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "base/kq_async_events.h"
#include "base/kq_errors.h"
#include "base/rtl_streams.h"
#include "base/rtl_threads.h"
#include "crypto/crypto_library.h"
#include "pki/keys/kq_key.h"
#include "pki/pki_library.h"
#include "pki/storage/kq_memory_storage.h"
#include "ssh/ssh_client.h"
#include "ssh/ssh_client_channels.h"
#include "ssh/ssh_client_rig.h"
#include "ssh/ssh_test_util.h"
#include "ssh/sshd_fixture.h"
#include "vio/tcp_test_util.h"

namespace tavrin {
namespace {

using testing::MessageOf;
using testing::TRig;
using testing::Trimmed;
using testing::TValidator;
using testing::WaitUntil;
using testing::TEchoServer;
using testing::TSshServerProcess;
using testing::TSshTestUser;
using TKind = TSshServerProcess::TKind;

class SshClientTest : public testing::TSshServersTest<::testing::Test> {
 protected:
  // The banner is written after the start because its path comes from the running fixture, and
  // before any test connects. StartServers assigns both pointers even when a server failed; SetUp
  // then reports the error for each test.
  static void SetUpTestSuite() {
    StartServers("AcceptEnv LANG\nBanner %D/banner\n");
    std::ofstream(sshd_->File("banner")) << "tavrin test banner\n";
  }
};

// --- Settings without a server ---------------------------------------------------

TEST(SshClientSettings, TextsAreNormalisedAndPasswordsKeptAsGiven) {
  TKqSSHClient c;
  // Blanks are dropped and the unit is put in upper case. A text that cannot be converted raises
  // and leaves the earlier limit in force.
  c.Options().SetRekeyLimit(" 1.5g ");
  EXPECT_EQ(c.Options().RekeyLimit(), "1.5G");
  EXPECT_THROW(c.Options().SetRekeyLimit("many"), EConvertError);
  EXPECT_EQ(c.Options().RekeyLimit(), "1.5G");
  c.Options().SetRekeyLimit("512");
  EXPECT_EQ(c.Options().RekeyLimit(), "512");
  // The pairs fit the absolute value modulo 101: 250 leaves 48 after taking away 202, 101 leaves
  // 0, and 100 stays as it is.
  for (auto [in, out] : {std::pair{-250, 48}, {101, 0}, {100, 100}, {-1, 1}}) {
    c.Options().SetMsgIgnoreRate(in);
    EXPECT_EQ(c.Options().MsgIgnoreRate(), out) << in;
  }
  // Blanks at the ends are part of a password, while the host, user and bind address below lose
  // theirs, tabs included.
  c.SetPassword("  edge pw  ");
  EXPECT_EQ(std::string(c.Password().View()), "  edge pw  ");
  c.SetHostName(" host ");
  c.SetUser("\tuser ");
  c.Options().SetBindAddress(" 127.0.0.2 ");
  EXPECT_EQ(c.HostName(), "host");
  EXPECT_EQ(c.User(), "user");
  EXPECT_EQ(c.Options().BindAddress(), "127.0.0.2");
  EXPECT_FALSE(c.Options().AllowLegacyAlgorithms());
  EXPECT_EQ(c.Options().ClientVersion(), "SSH-2.0-Korvex_10.5");
}

TEST(SshClientSettings, ConnectNeedsStorageAndUser) {
  TKqSSHClient c;
  c.SetUser("someone");
  // MessageOf gives the text of the exception raised and stores its error code through the
  // pointer. The user is already set here, so the storage alone is what is lacking.
  int code = 0;
  EXPECT_EQ(MessageOf([&] { c.Connect(); }, &code), "Storage is no set");
  EXPECT_EQ(code, seStorageNoSet);
  TKqMemoryStorage storage;
  c.SetKeyStorage(&storage);
  // A user of blanks is trimmed to nothing and counts as not set.
  c.SetUser("  ");
  EXPECT_EQ(MessageOf([&] { c.Connect(); }, &code), "User name is not set");
  EXPECT_EQ(code, seEmptyUsername);
  EXPECT_FALSE(c.GetConnected());
}

// A new channel is not in direct mode and has no client, so each call is refused for its mode or
// for the missing client. Once direct mode is on, the same object fails differently: writes raise
// for want of a connection, while a read returns 0.
TEST(SshClientSettings, ChannelsRefuseWhatTheirModeCannotDo) {
  TKqSSHChannel channel;
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(MessageOf([&] { channel.Read(b, 0, 4); }), "Direct mode must be set");
  EXPECT_EQ(MessageOf([&] { channel.Stream(); }), "Direct mode must be set");
  EXPECT_EQ(MessageOf([&] { TKqSSHStream s(nullptr); }), "Direct mode must be set");
  EXPECT_EQ(MessageOf([&] { channel.Connect(); }), "Client not defined");
  channel.SetDirect(true);
  int code = 0;
  EXPECT_EQ(MessageOf([&] { channel.Write(b, 0, 4); }, &code), "Cannot send data to server");
  EXPECT_EQ(code, seCannotSendData);
  EXPECT_EQ(MessageOf([&] { channel.Stream().Write(b, 4); }), "Cannot send data to server");
  EXPECT_EQ(MessageOf([&] { channel.Stream().Seek(0, TSeekOrigin::soBeginning); }), "Seek not implemented");
  EXPECT_EQ(MessageOf([&] { channel.Stream().SetSize(1); }), "SetSize not implemented");
  EXPECT_EQ(channel.Read(b, 0, 4), 0);  // no SSH channel yet
  // The value 7 lies outside the enumeration and is caught by an assertion, not stored.
  EXPECT_THROW(channel.SetEventsCallMode(static_cast<TKqEventCallMode>(7)), EAssertionFailed);
}

// The link runs both ways: a channel that lets go lowers the client's count, and a client that is
// destroyed clears the pointer in its remaining channels. That lets a channel outlive its client
// without a dangling pointer.
TEST(SshClientSettings, ChannelsLeaveAFreedClient) {
  auto client = std::make_unique<TKqSSHClient>();
  TKqSSHShell shell;
  TKqSSHChannel channel;
  shell.SetClient(client.get());
  channel.SetClient(client.get());
  EXPECT_EQ(client->ChannelCount(), 2);
  channel.SetClient(nullptr);
  EXPECT_EQ(client->ChannelCount(), 1);
  channel.SetClient(client.get());
  client.reset();
  EXPECT_EQ(shell.Client(), nullptr);
  EXPECT_EQ(channel.Client(), nullptr);
}

TEST(SshClientSettings, AssignToCopiesSettingsNotEvents) {
  TKqSSHClient from, to;
  TKqMemoryStorage storage;
  TValidator validator;
  from.SetHostName("example.test");
  from.SetPort(2222);
  from.SetUser("u");
  from.SetPassword(TSecretString(" p "));
  from.SetTimeout(7);
  from.SetKeyStorage(&storage);
  from.SetHostKeyName("hk");
  from.Options().SetRekeyLimit("2m");
  from.Options().SetAllowLegacyAlgorithms(true);
  // A single cipher differs from a default list, so finding it in the copy shows that the list
  // itself was carried over.
  const TKqSymmetricAlgorithm one[] = {saAES128_ctr};
  from.CiphersClient().SetAlgorithms(one);
  from.OnServerKeyValidate = TKqServerKeyValidationEvent::Bind<&TValidator::Validate>(&validator);
  from.AssignTo(to);
  EXPECT_EQ(to.HostName(), "example.test");
  EXPECT_EQ(to.Port(), 2222);
  EXPECT_EQ(to.User(), "u");
  EXPECT_EQ(std::string(to.Password().View()), " p ");
  EXPECT_EQ(to.Timeout(), 7);
  // Both clients refer to the same storage object afterwards; its keys are not duplicated.
  EXPECT_EQ(to.KeyStorage(), &storage);
  EXPECT_EQ(to.HostKeyName(), "hk");
  EXPECT_EQ(to.Options().RekeyLimit(), "2M");
  EXPECT_TRUE(to.Options().AllowLegacyAlgorithms());
  EXPECT_TRUE(to.CiphersClient().Holds(one));
  // The event stays unbound, so the copy never calls into the validator that belongs to the source
  // client.
  EXPECT_FALSE(to.OnServerKeyValidate);
}

// --- Connecting ---------------------------------------------------------------------

TEST_F(SshClientTest, ConnectsDisconnectsAndReconnectsDirectly) {
  for (TKind kind : {TKind::OpenSSH, TKind::Dropbear}) {
    SCOPED_TRACE(kind == TKind::OpenSSH ? "sshd" : "dropbear");
    TRig rig(Server(kind)->Port());
    // Declared inside the loop, so each server kind starts counting from 0 and must reach exactly
    // 2, one for each round.
    struct TCount : TObject {
      int N = 0;
      void Fire(TObject*) { ++N; }
    } count;
    rig.Client.AfterConnect = TNotifyEvent::Bind<&TCount::Fire>(&count);
    // The second round reuses the same client object, which shows that Disconnect leaves nothing
    // behind that hinders a new login.
    for (int round = 0; round < 2; ++round) {
      rig.Client.Connect();
      EXPECT_TRUE(rig.Client.GetConnected());
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(rig.Client.ServerVersion().rfind("SSH-2.0-", 0), 0u) << rig.Client.ServerVersion();
      EXPECT_EQ(rig.Whoami(), TSshTestUser::Name);
      rig.Client.Disconnect();
      EXPECT_FALSE(rig.Client.GetConnected());
      EXPECT_EQ(rig.Client.ServerVersion(), "");
    }
    EXPECT_EQ(count.N, 2);
  }
}

// One way to reach the server: a proxy or the tunnel started for it.
struct TRoute {
  const char* Name;
  // Looked up on the PATH before Start is called, so a missing program is reported by name.
  const char* Program;
  bool NeedsRoot;
  // Starts the program on the Listen port and points the client at it. The caller owns the
  // returned process and must keep it for as long as it connects. Target matters only to the
  // tunnel; the proxies learn the destination from the client.
  std::function<std::unique_ptr<tcp_test::Process>(tcp_test::TempDir&, int Listen, int Target, TKqSSHClient&)> Start;
};

const TRoute kRoutes[] = {
    {"microsocks SOCKS5 with password", "microsocks", false,
     [](tcp_test::TempDir& D, int L, int, TKqSSHClient& C) {
       // The user and password on this command line must equal those put into the proxy options
       // below, or the proxy turns the client away.
       auto p = std::make_unique<tcp_test::Process>(
           std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(L), "-u", "tsocks", "-P",
                                    "tsocks-pw"},
           D.File("log"));
       TProxyOptions o;
       o.Hostname = "127.0.0.1";
       o.Port = L;
       o.SocksVersion = svSocks5;
       o.Username = "tsocks";
       o.Password = "tsocks-pw";
       C.SetProxyOptions(o);
       return p;
     }},
    {"danted SOCKS4", "danted", true,
     [](tcp_test::TempDir& D, int L, int, TKqSSHClient& C) {
       // No method asks for credentials, in keeping with the options below, which set no user or
       // password. The socks rule lets connections through to loopback addresses only, which is
       // where the test servers listen.
       D.Write("d.conf", "logoutput: stderr\ninternal: 127.0.0.1 port = " + std::to_string(L) +
                             "\nexternal: 127.0.0.1\nclientmethod: none\nsocksmethod: none\n"
                             "user.privileged: root\nuser.unprivileged: nobody\n"
                             "client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n}\n"
                             "socks pass {\n  from: 127.0.0.0/8 to: 127.0.0.0/8\n  command: connect\n}\n");
       auto p = std::make_unique<tcp_test::Process>(
           std::vector<std::string>{"danted", "-f", D.File("d.conf"), "-p", D.File("d.pid"), "-N", "1"},
           D.File("log"));
       TProxyOptions o;
       o.Hostname = "127.0.0.1";
       o.Port = L;
       o.SocksVersion = svSocks4;
       C.SetProxyOptions(o);
       return p;
     }},
    {"tinyproxy CONNECT", "tinyproxy", false,
     [](tcp_test::TempDir& D, int L, int, TKqSSHClient& C) {
       // The proxy is told to run as nobody, who could not enter an owner-only scratch directory;
       // hence the wider mode set on it before the start.
       D.Write("t.conf", "User nobody\nGroup nogroup\nPort " + std::to_string(L) +
                             "\nListen 127.0.0.1\nTimeout 60\nMaxClients 20\nAllow 127.0.0.1\n");
       ::chmod(D.Path().c_str(), 0755);
       auto p = std::make_unique<tcp_test::Process>(
           std::vector<std::string>{"tinyproxy", "-d", "-c", D.File("t.conf")}, D.File("log"));
       // SocksVersion is left at its default here, unlike in the two SOCKS routes.
       TProxyOptions o;
       o.Hostname = "127.0.0.1";
       o.Port = L;
       C.SetProxyOptions(o);
       return p;
     }},
    {"HTTP tunnel endpoint", "/usr/bin/python3", false,
     [](tcp_test::TempDir& D, int L, int Target, TKqSSHClient& C) {
       ::setenv("PYTHONPATH", testing::SourceDir().c_str(), 1);
       // The child inherits PYTHONPATH, so it has to be set before this line for the testserver
       // package to be found. The target is fixed on the command line because the tunnel is
       // started for one server only.
       auto p = std::make_unique<tcp_test::Process>(
           std::vector<std::string>{"/usr/bin/python3", "-m", "testserver.http_tunnel", "--port",
                                    std::to_string(L), "--target", "127.0.0.1:" + std::to_string(Target)},
           D.File("log"));
       THttpOptions o;
       o.Enabled = true;
       o.Url = "http://127.0.0.1:" + std::to_string(L) + "/tunnel.php";
       C.SetHttpOptions(o);
       return p;
     }},
};

// Runs each route against both server kinds, with a fresh directory, port, client and proxy for
// each pair. A missing program fails the test but lets the other routes run, whereas a route that
// needs root is passed over without a failure.
TEST_F(SshClientTest, ConnectsThroughProxiesAndTheTunnel) {
  for (const TRoute& route : kRoutes) {
    SCOPED_TRACE(route.Name);
    if (!tcp_test::OnPath(route.Program)) {
      ADD_FAILURE() << "peer missing: " << route.Program;
      continue;
    }
    if (route.NeedsRoot && ::geteuid() != 0) continue;  // danted needs root for its privileged user
    for (TKind kind : {TKind::OpenSSH, TKind::Dropbear}) {
      SCOPED_TRACE(kind == TKind::OpenSSH ? "sshd" : "dropbear");
      tcp_test::TempDir dir;
      const int listen = tcp_test::FreePort();
      // The order of declaration matters at the end of the scope: the proxy process goes first,
      // then the client, and last the directory that holds the proxy's files.
      TRig rig(Server(kind)->Port());
      auto proxy = route.Start(dir, listen, Server(kind)->Port(), rig.Client);
      // A started process is not yet a listening one, so connecting without this wait could be
      // refused.
      ASSERT_TRUE(proxy->WaitListening(listen)) << dir.Read("log");
      for (int round = 0; round < 2; ++round) {
        // Stops the whole test on failure, since the command and the second round depend on this
        // login; the proxy's log goes into the message.
        ASSERT_EQ(MessageOf([&] { rig.Client.Connect(); }), "<none>") << dir.Read("log");
        EXPECT_EQ(rig.Whoami(), TSshTestUser::Name);
        rig.Client.Disconnect();
        EXPECT_FALSE(rig.Client.GetConnected());
      }
    }
  }
}

TEST_F(SshClientTest, BindAddressIsTheSourceTheServerSees) {
  TRig rig(sshd_->Port());
  rig.Client.Options().SetBindAddress("127.0.0.2");
  rig.Client.Connect();
  EXPECT_TRUE(rig.Client.GetConnected());
  rig.Client.Disconnect();
  EXPECT_TRUE(WaitUntil([&] { return sshd_->Log().find("from 127.0.0.2 ") != std::string::npos; }))
      << sshd_->Log();
}

// --- Host keys -----------------------------------------------------------------------

TEST_F(SshClientTest, UnknownHostKeysNeedTheValidationEvent) {
  {
    // The last argument leaves the validation event unbound, and the storage is empty, so nothing
    // can vouch for the key.
    TRig rig(sshd_->Port(), TSshTestUser::Name, TSshTestUser::Password, false);
    EXPECT_EQ(MessageOf([&] { rig.Client.Connect(); }), "Host key not verified");
  }
  {
    TRig rig(sshd_->Port());
    // A refusal by the handler is final: it is asked once, and no second attempt follows as it
    // would after an accepted key.
    rig.Validator.Answer = false;
    EXPECT_EQ(MessageOf([&] { rig.Client.Connect(); }), "Host key not verified");
    EXPECT_EQ(rig.Validator.Calls, 1);
  }
  {
    TRig rig(sshd_->Port());
    rig.Client.Connect();
    EXPECT_EQ(rig.Validator.Calls, 1);
  }
}

// The first attempt fails after the key was accepted: one more attempt runs,
// expecting that key (so the event is not asked again), and no third.
TEST_F(SshClientTest, AnAcceptedKeyGivesExactlyOneRetry) {
  // Raising from the banner event breaks the attempt at a point where the host key has been
  // accepted but the login is not finished.
  struct TBannerFailure : TObject {
    int Calls = 0;
    int FailFor = 1;
    void Banner(TObject*, const std::string&) {
      // With FailFor 1 the first call raises and the second passes, since 2 is not below or equal
      // to 1. With FailFor 2 both raise, and a third would have passed.
      if (++Calls <= FailFor) throw EKqError(seInvalidMessage);
    }
  };
  for (int failFor : {1, 2}) {
    SCOPED_TRACE(failFor);
    TRig rig(sshd_->Port());
    TBannerFailure banner;
    banner.FailFor = failFor;
    rig.Client.OnBanner = TKqBannerEvent::Bind<&TBannerFailure::Banner>(&banner);
    const std::string error = MessageOf([&] { rig.Client.Connect(); });
    EXPECT_EQ(rig.Validator.Calls, 1);
    // Two calls in both cases: one success on the retry, or two failures with no further attempt.
    // Validator.Calls stays at 1 because the retry already knows the key.
    EXPECT_EQ(banner.Calls, 2);
    EXPECT_EQ(error, failFor == 1 ? "<none>" : "Protocol error: message is invalid");
    EXPECT_EQ(rig.Client.GetConnected(), failFor == 1);
  }
}

TEST_F(SshClientTest, StoredHostKeysAreHonouredAndOthersRefused) {
  // Allowing RSA alone makes sshd present its RSA host key, the one in host_rsa.pub; with the
  // default list another type could be agreed and no stored key would match.
  const TKqAsymmetricAlgorithm rsa[] = {aaRSA};
  // StoredAs is the name the key gets in the storage. The client looks for HostKeyName or, when
  // that is empty, for the host name. The last case stores a different key under the right name,
  // so a matching name alone must not be enough.
  struct TCase {
    const char* HostName;
    const char* HostKeyName;
    const char* StoredAs;
    std::string File;
    const char* Expect;
  } cases[] = {
      {"127.0.0.1", "server", "server", sshd_->File("host_rsa.pub"), "<none>"},
      {"127.0.0.1", "", "127.0.0.1", sshd_->File("host_rsa.pub"), "<none>"},
      // An empty host name is "localhost", for the connect and the key.
      {"", "", "localhost", sshd_->File("host_rsa.pub"), "<none>"},
      {"127.0.0.1", "server", "server", sshd_->ClientKey("rsa") + ".pub", "Host key not verified"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(std::string(c.StoredAs) + " " + c.File);
    // Without a validation event the stored key alone decides the outcome.
    TRig rig(sshd_->Port(), TSshTestUser::Name, TSshTestUser::Password, false);
    rig.Client.HostKeyAlgorithms().SetAlgorithms(rsa);
    rig.Client.SetHostName(c.HostName);
    rig.Client.SetHostKeyName(c.HostKeyName);
    rig.StoreKey(c.StoredAs, c.File);
    EXPECT_EQ(MessageOf([&] { rig.Client.Connect(); }), c.Expect);
  }
}

// --- Settings of a connected client ---------------------------------------------------

TEST_F(SshClientTest, ConnectedClientRefusesChangedSettings) {
  TRig rig(sshd_->Port());
  rig.Client.Connect();
  // Each entry sets a value that differs from the current one, since an equal value is accepted;
  // that is why the port is raised by 1 and not just set again.
  const std::vector<std::pair<const char*, std::function<void()>>> changes = {
      {"Port", [&] { rig.Client.SetPort(rig.Client.Port() + 1); }},
      {"User", [&] { rig.Client.SetUser("other"); }},
      {"Password", [&] { rig.Client.SetPassword("other"); }},
      {"MsgIgnoreRate", [&] { rig.Client.Options().SetMsgIgnoreRate(7); }},
      {"RekeyLimit", [&] { rig.Client.Options().SetRekeyLimit("1G"); }},
      {"AllowLegacyAlgorithms", [&] { rig.Client.Options().SetAllowLegacyAlgorithms(true); }},
      {"cipher list", [&] { rig.Client.CiphersClient().Add(saAES128_ctr); }},
  };
  for (const auto& [name, change] : changes) {
    int code = 0;
    EXPECT_EQ(MessageOf(change, &code), "Changing an option is not allowed when the client is open") << name;
    EXPECT_EQ(code, seClientOpened) << name;
  }
  // Equal values, events and socket buffers are always allowed.
  rig.Client.SetPort(rig.Client.Port());
  rig.Client.SetUser(TSshTestUser::Name);
  rig.Client.Options().SetSocketReceiveBufferSize(65536);
  rig.Client.AfterDisconnect = TNotifyEvent();
  EXPECT_TRUE(rig.Client.GetConnected());
  // Another key storage means another login: the connection ends.
  TKqMemoryStorage other;
  // Unlike the settings above, this one does not raise on an open client; it takes the new storage
  // and disconnects.
  rig.Client.SetKeyStorage(&other);
  EXPECT_FALSE(rig.Client.GetConnected());
}

// The server ends the connection (its session process is killed): the
// client reports it and is not connected any more.
TEST_F(SshClientTest, APeerCloseFiresAfterDisconnect) {
  struct TCount : TObject {
    // Atomic because the event may run on a thread other than the one polling the count.
    std::atomic<int> N{0};
    void Fire(TObject*) { ++N; }
  } count;
  TRig rig(sshd_->Port());
  rig.Client.AfterDisconnect = TNotifyEvent::Bind<&TCount::Fire>(&count);
  rig.Client.Connect();
  TKqSSHShell shell;
  shell.SetClient(&rig.Client);
  // Without this, ExecuteCommand would wait for the end of a command whose session is being
  // killed.
  shell.SetNonBlocking(true);
  // PPID is the parent of the shell that runs the command, here the server's process for this
  // session; the listening sshd is not touched, so the client can connect again below.
  shell.ExecuteCommand("kill -TERM $PPID");
  EXPECT_TRUE(WaitUntil([&] { return count.N == 1; }));
  EXPECT_FALSE(rig.Client.GetConnected());
  EXPECT_EQ(rig.Client.ServerVersion(), "");
  rig.Client.Connect();  // and it connects again
  EXPECT_TRUE(rig.Client.GetConnected());
}

// Port 0 connects to 22: an sshd listening there too, in a network
// namespace of the test's own (the machine's port 22 is not ours).
TEST(SshClientPort, PortZeroConnectsToPort22) {
  // Outside the private network the test only launches itself again inside one and returns. In
  // that second run this condition is false and the rest is carried out.
  if (!testing::InPrivateNetwork()) {
    TAVRIN_REQUIRE_PEER("unshare");
    // The text must equal this test's suite and name, since it selects what is run inside the
    // namespace.
    testing::ExpectPassesInPrivateNetwork("SshClientPort.PortZeroConnectsToPort22");
    return;
  }
  // sshd runs as the test user: inside this namespace (only) any user may
  // bind port 22.
  std::ofstream("/proc/sys/net/ipv4/ip_unprivileged_port_start") << "22\n";
  // Adds port 22 to the fixture's own port, which rig is built with before SetPort(0) replaces it.
  TSshServerProcess sshd(TSshServerProcess::TKind::OpenSSH, "ListenAddress 127.0.0.1:22\n");
  ASSERT_TRUE(sshd.Ok()) << sshd.Error();
  TRig rig(sshd.Port());
  rig.Client.SetPort(0);
  EXPECT_EQ(MessageOf([&] { rig.Client.Connect(); }), "<none>") << sshd.Log();
  EXPECT_TRUE(rig.Client.GetConnected());
  // After the connect the client reports the port it really used, not the 0 it was given.
  EXPECT_EQ(rig.Client.Port(), 22);
  rig.Client.Disconnect();
}

// --- Shell, exec and subsystem ----------------------------------------------------------

TEST_F(SshClientTest, ShellCommandsSeeTheEnvironment) {
  TRig rig(sshd_->Port());
  TKqSSHShell shell;
  shell.SetClient(&rig.Client);
  TStringList env;
  // An entry with no name before the equals sign is passed over and does not spoil the ones after
  // it.
  env.Add("=skipped");
  // Blanks around both name and value are dropped. The variable reaches the command only because
  // the suite's sshd configuration accepts LANG.
  env.Add(" LANG = tavrin_TEST.UTF-8 ");
  shell.SetEnvironment(env);
  EXPECT_EQ(Trimmed(shell.ExecuteCommand("echo $LANG")), "tavrin_TEST.UTF-8");
  EXPECT_EQ(Trimmed(shell.ExecuteCommand("id -un")), TSshTestUser::Name);
  // An interactive shell answers what it is typed.
  shell.Connect();
  EXPECT_TRUE(shell.GetConnected());
  // The terminal echoes what is typed, so the text is written such that the echo never contains
  // the expected result: the quotes split the word and the sum is not yet worked out. Only the
  // shell's output reads tavrin-42. The carriage return stands for the Enter key.
  shell.WriteString("echo tav''rin-$((40+2))\r");
  std::string out;
  EXPECT_TRUE(WaitUntil([&] {
    // Output arrives in pieces, so it is gathered across polls and the whole of it is searched.
    out += shell.ReadString();
    return out.find("tavrin-42") != std::string::npos;
  })) << out;
  EXPECT_EQ(MessageOf([&] { shell.SetEnvironment(TStringList()); }),
            "Changing an option is not allowed when the client is open");
  shell.Disconnect();
  EXPECT_FALSE(shell.GetConnected());
}

TEST_F(SshClientTest, SftpSubsystemAnswersInit) {
  TRig rig(sshd_->Port());
  TKqSSHSubSystem sftp;
  sftp.SetClient(&rig.Client);
  sftp.SetSubsystem("sftp");
  sftp.Connect();
  EXPECT_TRUE(sftp.GetConnected());
  // The first four bytes give the length of what follows: 5, made up of one type byte and a
  // four-byte version. That makes nine bytes in all.
  const uint8_t init[] = {0, 0, 0, 5, 1, 0, 0, 0, 3};  // SSH_FXP_INIT, version 3
  EXPECT_EQ(sftp.Write(init, 0, sizeof init), static_cast<int32_t>(sizeof init));
  // Nine bytes cover the length, the type at index 4 and the version, whose lowest byte is at
  // index 8. Any extensions the server lists after them are left unread.
  uint8_t reply[9] = {};
  ASSERT_EQ(sftp.Read(reply, 0, sizeof reply), 9);
  EXPECT_EQ(reply[4], 2);  // SSH_FXP_VERSION
  EXPECT_EQ(reply[8], 3);
  EXPECT_EQ(MessageOf([&] { sftp.SetSubsystem("other"); }),
            "Changing an option is not allowed when the client is open");
}

// --- Direct channels ----------------------------------------------------------------------

// Accepts one connection, sends Greeting and keeps the connection until
// Close (or its end).
class TTalker {
 public:
  // The socket is listening and both members are set before the thread starts, so Port() is valid
  // at once and an early connection waits in the queue for accept.
  explicit TTalker(std::string Greeting) {
    auto [fd, port] = tcp_test::Listen();
    fd_ = fd;
    port_ = port;
    thread_ = std::thread([this, g = std::move(Greeting)] {
      client_ = ::accept(fd_, nullptr, nullptr);
      // MSG_NOSIGNAL turns a peer that has already gone into an error return; otherwise SIGPIPE
      // would end the test process.
      if (client_ >= 0) (void)!::send(client_, g.data(), g.size(), MSG_NOSIGNAL);
    });
  }
  ~TTalker() { Close(); }
  // Shutting down the listening socket wakes an accept that never got a connection, so the join
  // cannot wait for ever. client_ is written by the thread and may be read only after that join.
  // The -1 values and joinable() make a second call, such as the destructor's, do nothing.
  void Close() {
    if (thread_.joinable()) {
      ::shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    if (client_ >= 0) ::close(client_);
    if (fd_ >= 0) ::close(fd_);
    client_ = fd_ = -1;
  }
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int client_ = -1;
  std::thread thread_;
};

// Opens Channel as a direct-tcpip tunnel to Port on loopback.
void OpenDirect(TKqSSHChannel& Channel, TKqSSHClient& Client, int Port, int32_t Timeout = 20) {
  // All settings come before Connect because an open channel refuses to change them.
  Channel.SetClient(&Client);
  Channel.SetDirect(true);
  Channel.SetDestHost("127.0.0.1");
  Channel.SetDestPort(Port);
  Channel.SetTimeout(Timeout);
  Channel.Connect();
}

TEST_F(SshClientTest, StreamOverDirectTcpipEchoes) {
  TEchoServer echo;
  TRig rig(sshd_->Port());
  TKqSSHChannel channel;
  OpenDirect(channel, rig.Client, echo.Port());
  EXPECT_TRUE(channel.GetConnected());
  TStream& stream = channel.Stream();
  std::string sent(100000, '\0');
  // The pattern repeats only every 256 bytes, since 7 and 256 share no factor, so lost or shifted
  // data shows up in the comparison.
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7);
  EXPECT_EQ(stream.Write(sent.data(), static_cast<int64_t>(sent.size())), static_cast<int64_t>(sent.size()));
  std::string got(sent.size(), '\0');
  // A stream read of this size must return all 100000 bytes, however many pieces the echo comes
  // back in.
  EXPECT_EQ(stream.Read(got.data(), static_cast<int64_t>(got.size())), static_cast<int64_t>(got.size()));
  EXPECT_EQ(got, sent);
  EXPECT_EQ(MessageOf([&] { stream.Seek(0, TSeekOrigin::soCurrent); }), "Seek not implemented");
  EXPECT_EQ(MessageOf([&] { channel.SetDestPort(1); }), "Changing an option is not allowed when the client is open");
  EXPECT_EQ(MessageOf([&] { channel.SetEventsCallMode(ecDirectly); }),
            "Changing an option is not allowed when the client is open");

  // Skip drops bytes; a read into a stream takes all that is buffered.
  channel.WriteString("abcdef");
  // Waits for the full echo, because Skip and ReadToStream below are expected to work on six
  // buffered bytes: two are dropped and four remain.
  ASSERT_TRUE(WaitUntil([&] { return channel.InCount() == 6; }));
  EXPECT_EQ(channel.Skip(2), 2);
  TMemoryStream into;
  EXPECT_EQ(channel.ReadToStream(&into), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(into.Memory()), 4), "cdef");
  EXPECT_EQ(MessageOf([&] { channel.ReadToStream(nullptr); }), "Invalid input arguments");
  channel.WriteString("");  // nothing to send, nothing raised
}

TEST_F(SshClientTest, ReadsReturnWhatArrivedAndWritesAfterACloseRaise) {
  TTalker talker("0123456789");
  TRig rig(sshd_->Port());
  TKqSSHChannel channel;
  // The short limit of 2 matters because the reads of 100 bytes below can never be filled and wait
  // it out.
  OpenDirect(channel, rig.Client, talker.Port(), 2);
  uint8_t buf[100];
  // Ten bytes of the hundred asked for: they come once the wait limit ran out.
  EXPECT_EQ(channel.Read(buf, 0, 100), 10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "0123456789");
  // A read that gets nothing before the limit returns 0 and does not raise; the channel is still
  // open.
  EXPECT_EQ(channel.Read(buf, 0, 100), 0);
  const uint8_t b[3] = {'a', 'b', 'c'};
  // The talker never reads, yet the write succeeds: it reports bytes handed to the SSH channel,
  // not bytes taken by the far end.
  EXPECT_EQ(channel.Write(b, 0, 3), 3);
  talker.Close();
  // The close travels through sshd before the client learns of it, so the state is polled before a
  // failing write is expected.
  EXPECT_TRUE(WaitUntil([&] { return !channel.GetConnected(); }));
  int code = 0;
  EXPECT_EQ(MessageOf([&] { channel.Write(b, 0, 3); }, &code), "Cannot send data to server");
  EXPECT_EQ(code, seCannotSendData);
}

TEST_F(SshClientTest, ReadNoWaitReturnsAtTheFirstBytes) {
  TTalker talker("0123456789");
  TRig rig(sshd_->Port());
  TKqSSHChannel channel;
  OpenDirect(channel, rig.Client, talker.Port(), 600);  // waiting for all 100 bytes would stall
  uint8_t buf[100];
  int32_t got = 0;
  while (got < 10) {
    // The ten bytes may come in several pieces, so each call goes on at the offset reached. A
    // result of 0 would mean a wait without data and fails the test.
    const int32_t n = channel.ReadNoWait(buf, got, 100 - got);
    ASSERT_GT(n, 0);
    got += n;
  }
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 10), "0123456789");
}

// What OnAsyncReceive read, on whichever thread it ran.
struct TReceiver : TObject {
  // Set before the data is added, so a test that sees the expected text also sees the thread it
  // was delivered on.
  std::atomic<bool> OnMain{false};
  TKqSSHChannel* Channel = nullptr;
  void Receive(TObject*) {
    OnMain = TThread::IsMainThread();
    // Reads from the channel before taking the lock, so Data() is never held up by channel work.
    const std::string got = Channel->ReadString();
    std::lock_guard<std::mutex> guard(lock_);
    data_ += got;
  }
  std::string Data() {
    std::lock_guard<std::mutex> guard(lock_);
    return data_;
  }

 private:
  std::mutex lock_;
  std::string data_;
};

TEST_F(SshClientTest, AsyncReceiveRunsAsTheCallModeSays) {
  const std::pair<TKqEventCallMode, const char*> modes[] = {
      {ecDirectly, "ecDirectly"}, {ecAsynchronous, "ecAsynchronous"}, {ecSynchronous, "ecSynchronous"}};
  for (const auto& [mode, name] : modes) {
    SCOPED_TRACE(name);
    TEchoServer echo;
    TRig rig(sshd_->Port());
    TKqSSHChannel channel;
    TReceiver receiver;
    receiver.Channel = &channel;
    // The mode and handler are in place before the channel opens: an open channel refuses a new
    // mode, and the first bytes should find the handler bound.
    channel.SetEventsCallMode(mode);
    channel.OnAsyncReceive = TNotifyEvent::Bind<&TReceiver::Receive>(&receiver);
    OpenDirect(channel, rig.Client, echo.Port());
    channel.WriteString("ping");
    // Deliveries through the main thread need it to serve its queue, which
    // the wait does; ecDirectly runs on the receiving thread.
    EXPECT_TRUE(WaitUntil([&] { return receiver.Data() == "ping"; })) << receiver.Data();
    // Both queued modes deliver on the main thread, and only ecDirectly does not.
    EXPECT_EQ(receiver.OnMain.load(), mode != ecDirectly);
    // The receiver is declared after the channel and so destroyed before it; the channel is closed
    // while its handler still exists.
    channel.Disconnect();
  }
}

TEST_F(SshClientTest, AnErrorOfOnAsyncReceiveGoesToOnAsyncError) {
  struct THandlers : TObject {
    std::mutex Lock;
    std::string Error;
    void Receive(TObject*) { throw EKqError(seInvalidMessage); }
    void Failed(TObject*, const Exception& E) {
      // In this mode the handler runs on the receiving thread while the test polls Get(), so the
      // text is guarded on both sides.
      std::lock_guard<std::mutex> guard(Lock);
      Error = E.Message();
    }
    std::string Get() {
      std::lock_guard<std::mutex> guard(Lock);
      return Error;
    }
  } handlers;
  TEchoServer echo;
  TRig rig(sshd_->Port());
  TKqSSHChannel channel;
  channel.SetEventsCallMode(ecDirectly);
  channel.OnAsyncReceive = TNotifyEvent::Bind<&THandlers::Receive>(&handlers);
  channel.OnAsyncError = TKqErrorEvent::Bind<&THandlers::Failed>(&handlers);
  OpenDirect(channel, rig.Client, echo.Port());
  channel.WriteString("x");
  EXPECT_TRUE(WaitUntil([&] { return !handlers.Get().empty(); }));
  EXPECT_EQ(handlers.Get(), "Protocol error: message is invalid");
  // The channel carries on.
  uint8_t b = 0;
  // The failing handler raised without reading, so the echoed byte is still buffered and can be
  // fetched here.
  EXPECT_EQ(channel.Read(&b, 0, 1), 1);
  EXPECT_TRUE(channel.GetConnected());
}

// A handler run through the main thread may end its own channel: the
// receiving thread, waiting for that handler, is not waited for in turn.
TEST_F(SshClientTest, ASynchronousHandlerDisconnectsItsChannel) {
  // Calls is counted before Disconnect, so the wait below can tell a close made by the handler
  // from one that came about without it.
  struct TCloser : TObject {
    TKqSSHChannel* Channel = nullptr;
    std::atomic<int> Calls{0};
    void Receive(TObject*) {
      ++Calls;
      Channel->Disconnect();
    }
  } closer;
  TEchoServer echo;
  TRig rig(sshd_->Port());
  TKqSSHChannel channel;
  closer.Channel = &channel;
  // The handler runs on the main thread, inside the WaitUntil below, while the receiving thread
  // waits for it to return.
  channel.SetEventsCallMode(ecSynchronous);
  channel.OnAsyncReceive = TNotifyEvent::Bind<&TCloser::Receive>(&closer);
  OpenDirect(channel, rig.Client, echo.Port());
  channel.WriteString("bye");
  EXPECT_TRUE(WaitUntil([&] { return closer.Calls > 0 && !channel.GetConnected(); }));
  // The client and its other channels carry on.
  EXPECT_TRUE(rig.Client.GetConnected());
  // Opens a further channel on the same client, which shows that the connection itself outlived
  // the handler's disconnect.
  EXPECT_EQ(rig.Whoami(), TSshTestUser::Name);
}

// A reader and a writer on one channel while a third thread disconnects the
// client: every call returns or raises, nothing crashes or hangs.
TEST_F(SshClientTest, ReaderWriterAndDisconnectThreads) {
  TEchoServer echo;
  TRig rig(sshd_->Port());
  TKqSSHChannel channel;
  OpenDirect(channel, rig.Client, echo.Port(), 5);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> read{0}, written{0};
  // An exception leaving a thread function would end the process, so both workers catch it and
  // take it as the sign that the channel is gone.
  std::thread reader([&] {
    uint8_t buf[4096];
    while (!stop) {
      try {
        read += channel.ReadNoWait(buf, 0, sizeof buf);
      } catch (const Exception&) {
        return;
      }
    }
  });
  std::thread writer([&] {
    const TBytes data(8192, 0x5a);
    while (!stop) {
      try {
        written += channel.Write(data.data(), 0, static_cast<int32_t>(data.size()));
      } catch (const Exception&) {
        return;
      }
    }
  });
  // Lets traffic build up first, so that the disconnect meets a busy reader and writer. The result
  // is not tested; a slow run only needs to have read something.
  WaitUntil([&] { return read > 100000; });
  std::thread closer([&] { rig.Client.Disconnect(); });
  closer.join();
  // Needed for a worker whose calls return normally after the disconnect and never raise. The flag
  // is set before the joins, which would otherwise wait on an endless loop.
  stop = true;
  writer.join();
  reader.join();
  EXPECT_GT(read.load(), 0);
  EXPECT_FALSE(rig.Client.GetConnected());
  EXPECT_FALSE(channel.GetConnected());
}

// --- A throwaway account ---------------------------------------------------------------------

// Account changes land in the test process's private copies of /etc and
// /home (testing::EnterPrivateAccounts), which no other process sees.
int AccountCommand(const std::string& Command) {
  // Gives the status of std::system, which is 0 on success. The braces of output are dropped, so
  // callers have the status alone to go by.
  return std::system((Command + " >/dev/null 2>&1").c_str());
}

bool SetPassword(const std::string& User, const std::string& Password) {
  FILE* p = ::popen("chpasswd", "w");
  if (p == nullptr) return false;
  // The line goes through standard input, so no shell splits it and blanks at the ends of the
  // password survive.
  const std::string line = User + ":" + Password + "\n";
  std::fwrite(line.data(), 1, line.size(), p);
  return ::pclose(p) == 0;
}

class SshThrowawayUserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp with Account still empty, and TearDown relies on that to remove
    // nothing.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a throwaway account";
    // Has to succeed before the first account command, because from then on changes reach only the
    // private copies.
    const std::string why = testing::EnterPrivateAccounts();
    ASSERT_EQ(why, "");
    // The process id keeps test processes running side by side from using one name; a leftover
    // account of that name is removed before useradd, which would fail on it.
    Account = "tavrinpw" + std::to_string(::getpid());
    (void)AccountCommand("userdel -r -f " + Account);
    ASSERT_EQ(AccountCommand("useradd -l -m -s /bin/sh " + Account), 0);
    ASSERT_TRUE(SetPassword(Account, Password));
    server_ = std::make_unique<TSshServerProcess>(TKind::OpenSSH, std::string(), Account);
    ASSERT_TRUE(server_->Ok()) << server_->Error();
  }
  void TearDown() override {
    // The server that serves this account is stopped before the account is deleted.
    server_.reset();
    if (!Account.empty()) (void)AccountCommand("userdel -r -f " + Account);
  }
  std::string Account;
  const std::string Password = "  blanks at both ends  ";
  std::unique_ptr<TSshServerProcess> server_;
};

TEST_F(SshThrowawayUserTest, EdgeBlanksBelongToThePassword) {
  TRig rig(server_->Port(), Account, Password);
  EXPECT_EQ(MessageOf([&] { rig.Client.Connect(); }), "<none>");
  EXPECT_EQ(rig.Whoami(), Account);
  // The same password without its outer blanks must be refused. This shows that the server does
  // compare them, so the first login proves that the client sent them.
  TRig trimmed(server_->Port(), Account, "blanks at both ends");
  int code = 0;
  MessageOf([&] { trimmed.Client.Connect(); }, &code);
  EXPECT_EQ(code, seAuthenticationFailed);
}

TEST_F(SshThrowawayUserTest, ChangePasswordThroughTheShell) {
  const std::string fresh = "Qx7-tavrin-Fresh-pw!";
  {
    // Logged in by key, passwd is typed a wrong current password: the
    // dialogue stops before "New password: ".
    TRig wrong(server_->Port(), Account, "not the password");
    // The key does the login, so the wrong password in the rig comes into play only when passwd
    // asks for the current one.
    wrong.StoreKey("client", server_->ClientKey("ed25519"));
    wrong.Client.SetAuthentication(atPublicKey);
    wrong.Client.SetPrivateKeyName("client");
    wrong.Client.SetTimeout(5);  // the missing prompt is waited for this long
    int code = 0;
    EXPECT_EQ(MessageOf([&] { wrong.Client.ChangePassword(fresh); }, &code), "Protocol error: message is invalid");
    EXPECT_EQ(code, seInvalidMessage);
  }
  TRig rig(server_->Port(), Account, Password);
  // No Connect comes first: the call on a fresh client has to log in by itself.
  EXPECT_TRUE(rig.Client.ChangePassword(fresh));
  TRig fresh_login(server_->Port(), Account, fresh);
  EXPECT_EQ(MessageOf([&] { fresh_login.Client.Connect(); }), "<none>");
  // The new password working is not enough; the old one must fail too, which shows that it was
  // replaced.
  TRig old_login(server_->Port(), Account, Password);
  int code = 0;
  MessageOf([&] { old_login.Client.Connect(); }, &code);
  EXPECT_EQ(code, seAuthenticationFailed);
}

}  // namespace
}  // namespace tavrin
