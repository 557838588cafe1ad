// Starting and stopping the SSH test servers.
#include "ssh/sshd_fixture.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace tavrin::testing {

namespace {

// The comment of every key line a fixture adds, followed by its folder.
constexpr const char* kTag = "tavrin-fixture:";

// A port the kernel has just handed out on loopback.
int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool Accepts(int Port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(Port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether User is a member of Group (its list of members, not its primary group).
bool InGroup(const std::string& User, const char* Group) {
  const group* g = ::getgrnam(Group);
  if (g == nullptr) return false;
  for (char** m = g->gr_mem; *m != nullptr; ++m)
    if (User == *m) return true;
  return false;
}

bool Run(const std::string& Command, std::string& Error) {
  const int rc = std::system((Command + " >/dev/null 2>&1").c_str());
  if (rc == 0) return true;
  Error = "failed: " + Command;
  return false;
}

std::string ReadFile(const std::string& Path) {
  std::ifstream in(Path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Config text with each "%D" replaced by Folder.
std::string WithFolder(std::string Text, const std::string& Folder) {
  for (size_t at = Text.find("%D"); at != std::string::npos; at = Text.find("%D", at + Folder.size()))
    Text.replace(at, 2, Folder);
  return Text;
}

}  // namespace

TSshServerProcess::TSshServerProcess(TKind Kind, const std::string& ExtraConfig, const std::string& User)
    : kind_(Kind), user_(User) {
  if (!Prepare()) return;
  const std::string& user = user_;
  for (int attempt = 0; attempt < 3 && !Ok(); ++attempt) {
    port_ = FreeLoopbackPort();
    std::string command;
    if (kind_ == TKind::OpenSSH) {
      const std::string config = dir_.File("sshd_config");
      std::ofstream out(config);
      out << "ListenAddress 127.0.0.1\nPort " << port_ << "\n"
          << "HostKey " << dir_.File("host_ed25519") << "\nHostKey " << dir_.File("host_rsa") << "\n"
          << "HostKey " << dir_.File("host_ecdsa") << "\nPidFile " << dir_.File("sshd.pid") << "\n"
          << "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
          << "PubkeyAuthentication yes\nAuthorizedKeysFile .ssh/authorized_keys\nPermitRootLogin no\n"
          << "AllowUsers " << user << "\nAllowTcpForwarding yes\nPermitOpen any\nGatewayPorts no\n"
          << "X11Forwarding no\nStrictModes yes\nLogLevel VERBOSE\nSubsystem sftp internal-sftp\n"
          << WithFolder(ExtraConfig, dir_.Path()) << "\n";
      out.close();
      ::chmod(config.c_str(), 0644);
      command = "/usr/sbin/sshd -D -e -f " + config;
    } else {
      command = "/usr/sbin/dropbear -F -E -p 127.0.0.1:" + std::to_string(port_) + " -r " +
                dir_.File("db_ed25519") + " -r " + dir_.File("db_rsa") + " -P " + dir_.File("dropbear.pid");
    }
    if (!Launch(command)) break;
  }
}

TSshServerProcess::~TSshServerProcess() { Stop(); }

bool TSshServerProcess::Prepare() {
  const std::string& user = user_;
  // As root every account change below lands in this process's private
  // copies of /etc and /home (tests/private_accounts.h).
  if (::geteuid() == 0) {
    error_ = EnterPrivateAccounts();
    if (!error_.empty()) return false;
  }
  if (::getpwnam(user.c_str()) == nullptr) {
    if (::geteuid() != 0) {
      error_ = "the test user " + user + " does not exist and the tests do not run as root";
      return false;
    }
    // -l: no lastlog and faillog entries (files outside the private copies).
    if (!Run("useradd -l -m -s /bin/sh " + user, error_)) return false;
    if (!Run("echo '" + user + ":" + TSshTestUser::Password + "' | chpasswd", error_)) return false;
  }
  const passwd* pw = ::getpwnam(user.c_str());
  const std::string home = pw->pw_dir;
  // A home folder left by an earlier run with another owner (or none) is
  // made the user's, in the private copy only.
  if (::geteuid() == 0) {
    struct stat st {};
    if ((::stat(home.c_str(), &st) != 0 || st.st_uid != pw->pw_uid) &&
        !Run("install -d -m 755 " + home + " && chown -R " + std::to_string(pw->pw_uid) + ":" +
                 std::to_string(pw->pw_gid) + " " + home,
             error_))
      return false;
  }
  const std::string d = dir_.Path();
  const std::string owner = user + ":" + std::to_string(pw->pw_gid);
  // The server reads its keys as the test user.
  if (::geteuid() == 0 && !Run("chown " + owner + " " + d + " && chmod 755 " + d, error_)) return false;
  const std::string as = ::geteuid() == 0 ? "setpriv --reuid=" + user + " --regid=" + std::to_string(pw->pw_gid) +
                                                " --init-groups "
                                          : std::string();
  if (kind_ == TKind::OpenSSH) {
    for (const char* t : {"ed25519", "rsa", "ecdsa"})
      if (!Run(as + "ssh-keygen -q -t " + t + " -N '' -f " + d + "/host_" + t, error_)) return false;
  } else {
    if (!Run(as + "dropbearkey -t ed25519 -f " + d + "/db_ed25519", error_)) return false;
    if (!Run(as + "dropbearkey -t rsa -s 2048 -f " + d + "/db_rsa", error_)) return false;
  }
  std::string lines;
  for (const char* t : {"ed25519", "ecdsa", "rsa"}) {
    if (!Run(as + "ssh-keygen -q -t " + std::string(t) + " -N '' -C " + kTag + d + " -f " + d + "/client_" + t,
             error_))
      return false;
    lines += ReadFile(d + "/client_" + t + ".pub");
    // The same key as PKCS#8 PEM, the form every key reader takes.
    if (!Run(std::string("/usr/bin/python3 -c \"import sys; from cryptography.hazmat.primitives import "
                         "serialization as s; k = s.load_ssh_private_key(open(sys.argv[1], 'rb').read(), None); "
                         "open(sys.argv[2], 'wb').write(k.private_bytes(s.Encoding.PEM, s.PrivateFormat.PKCS8, "
                         "s.NoEncryption()))\" ") +
                 d + "/client_" + t + " " + d + "/client_" + t + ".pem",
             error_))
      return false;
  }
  if (!Run(as + "install -d -m 700 " + home + "/.ssh", error_)) return false;
  // sshd running as the user gives a pseudo-terminal to the tty group, which
  // only a member may do.
  if (kind_ == TKind::OpenSSH && ::geteuid() == 0 && !InGroup(user, "tty") &&
      !Run("usermod -a -G tty " + user, error_))
    return false;
  as_ = as;
  authorizedKeys_ = home + "/.ssh/authorized_keys";
  // Servers of several tests share the user: each adds and removes its own.
  return RewriteAuthorizedKeys(false, lines);
}

bool TSshServerProcess::RewriteAuthorizedKeys(bool Drop, const std::string& Add) {
  std::istringstream in(ReadFile(authorizedKeys_));
  std::string kept, line;
  while (std::getline(in, line)) {
    const size_t tag = line.find(kTag);
    if (tag != std::string::npos) {
      const std::string dir = line.substr(tag + std::strlen(kTag));
      struct stat st {};
      if (::stat(dir.c_str(), &st) != 0 || (Drop && dir == dir_.Path())) continue;
    }
    kept += line + "\n";
  }
  kept += Add;
  // Written next to the file and renamed over it, as the test user would.
  const std::string temp = authorizedKeys_ + ".tavrin-" + std::to_string(::getpid());
  {
    std::ofstream out(temp, std::ios::trunc);
    out << kept;
    if (!out) {
      error_ = "cannot write " + temp;
      return false;
    }
  }
  ::chmod(temp.c_str(), 0600);
  if (const passwd* pw = ::getpwnam(user_.c_str()); pw != nullptr && ::geteuid() == 0)
    (void)!::chown(temp.c_str(), pw->pw_uid, pw->pw_gid);
  if (::rename(temp.c_str(), authorizedKeys_.c_str()) != 0) {
    error_ = "cannot replace " + authorizedKeys_;
    return false;
  }
  return true;
}

bool TSshServerProcess::Launch(const std::string& Command) {
  const std::string log = dir_.File("server.log");
  // dropbear checks passwords itself, against the shadow file: it runs as
  // root when the tests do (it drops to the user for the session).
  const std::string as = kind_ == TKind::Dropbear ? std::string() : as_;
  const std::string line = "exec " + as + Command + " >" + log + " 2>&1";
  const pid_t pid = ::fork();
  if (pid < 0) {
    error_ = "fork failed";
    return false;
  }
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  pid_ = pid;
  // Accepting connections, or gone (a port taken meanwhile gives another
  // attempt).
  for (int i = 0; i < 400; ++i) {
    if (Accepts(port_)) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the server ended: " + Log();
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the server did not start listening: " + Log();
  Stop();
  return false;
}

std::string TSshServerProcess::Log() const { return ReadFile(dir_.File("server.log")); }

void TSshServerProcess::Stop() {
  if (pid_ > 0) {
    // A server can lose a SIGTERM that lands between its exit check and its
    // select (dropbear does): ask again every 500 ms, and after 5 s kill it.
    int status = 0;
    for (int i = 0; i < 250 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
      if (i % 25 == 0) ::kill(pid_, SIGTERM);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (::waitpid(pid_, &status, WNOHANG) == 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (!authorizedKeys_.empty()) {
    RewriteAuthorizedKeys(true, std::string());
    authorizedKeys_.clear();
  }
}

}  // namespace tavrin::testing
