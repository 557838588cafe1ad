"""The database connection through an SSH tunnel ("Use SSH=True"), end to
end: OpenSSH's sshd and dropbear run as the unprivileged test user on free
loopback ports, the test server stands behind them. Client keys of every
file format, host keys pinned and learnt on first use, keyboard-interactive
through PAM, the client's algorithm offer as sshd logs it, an ssh-dss-only
server, a tunnel cut in the middle of a query and a key file that never
appears; TLS inside PRELOGIN carried by the tunnel, with the certificate
checked as on a direct connection."""

import os
import pathlib
import pwd
import shutil
import socket
import subprocess
import tempfile
import time

import pytest

from private_accounts import enter_private_accounts

# The TLS tests' certificates, servers and child-process probe.
from test_tls import (EXPIRED, UNTRUSTED, WRONG_NAME, certs, check_full_encryption, probe,  # noqa: F401
                      servers, trust_folder)

USER = "tavrinssh"
USER_PASSWORD = "tavrin-Test-pw1"
# The C++ sshd fixture's tag: lines of folders that are gone get dropped by
# either side.
TAG = "tavrin-fixture:"
SUFFIX = "17134A5DBEDF"
PASSPHRASE = "ppk pass phrase"

pytestmark = pytest.mark.skipif(shutil.which("sshd", path="/usr/sbin") is None,
                                reason="openssh-server is not installed")


# Helpers run without the sanitizer preload of the interpreter.
ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "LSAN_OPTIONS")}


def _run(argv):
    subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)


def _free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_listening(port, proc, log, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited: {pathlib.Path(log).read_text()}")
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"server does not listen: {pathlib.Path(log).read_text()}")


class SshPeers:
    """Keys, authorised lines and server processes in one scratch folder
    owned by the test user."""

    def __init__(self):
        # Under /tmp itself: the test user must reach it.
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="tavrin-ssh-"))
        pw = pwd.getpwnam(USER)
        self.uid, self.gid, home = pw.pw_uid, pw.pw_gid, pw.pw_dir
        self.authorized = pathlib.Path(home) / ".ssh" / "authorized_keys"
        self.as_user = ["setpriv", f"--reuid={USER}", f"--regid={self.gid}", "--init-groups"] \
            if os.geteuid() == 0 else []
        os.chown(self.dir, self.uid, self.gid)
        os.chmod(self.dir, 0o755)
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.procs = []
        comment = TAG + str(self.dir)
        for t in ("ed25519", "rsa", "ecdsa", "dsa"):
            self.keygen("-t", t, "-N", "", "-f", self.file(f"host_{t}"))
        # Client keys: OpenSSH's own format, PEM (PKCS#1), PKCS#8, and a
        # passphrase-protected PPK v3 made by puttygen.
        self.keygen("-t", "ed25519", "-N", "", "-C", comment, "-f", self.file("id_openssh"))
        for name, fmt in (("id_pem", "PEM"), ("id_pkcs8", "PKCS8")):
            self.keygen("-t", "rsa", "-b", "2048", "-m", fmt, "-N", "", "-C", comment, "-f", self.file(name))
        pathlib.Path(self.file("pp.txt")).write_text(PASSPHRASE + "\n")
        self.keygen("-t", "ecdsa", "-N", "", "-C", comment, "-f", self.file("id_ppk_src"))
        _run(["puttygen", self.file("id_ppk_src"), "-O", "private", "-o", self.file("id_ppk.ppk"),
              "--ppk-param", "version=3", "--new-passphrase", self.file("pp.txt")])
        lines = "".join(pathlib.Path(self.file(n + ".pub")).read_text()
                        for n in ("id_openssh", "id_pem", "id_pkcs8", "id_ppk_src"))
        self._rewrite_authorized(lines)

    def file(self, name):
        return str(self.dir / name)

    def keygen(self, *args):
        _run(self.as_user + ["ssh-keygen", "-q", *args])

    def _rewrite_authorized(self, add, drop=False):
        kept = []
        text = self.authorized.read_text() if self.authorized.exists() else ""
        for line in text.splitlines():
            at = line.find(TAG)
            if at >= 0:
                folder = line[at + len(TAG):]
                if not os.path.isdir(folder) or (drop and folder == str(self.dir)):
                    continue
            kept.append(line + "\n")
        temp = self.authorized.with_name(f"authorized_keys.tavrin-{os.getpid()}")
        temp.write_text("".join(kept) + add)
        os.chmod(temp, 0o600)
        if os.geteuid() == 0:
            os.chown(temp, self.uid, self.gid)
        os.replace(temp, self.authorized)

    def sshd(self, name, host_keys=("host_ed25519", "host_rsa", "host_ecdsa"), extra="", port=None):
        """An sshd as the test user with the host key files named; returns
        (port, process, log path)."""
        port = port or _free_port()
        config = self.dir / f"{name}.conf"
        log = self.dir / f"{name}.log"
        keys = "".join(f"HostKey {self.file(k)}\n" for k in host_keys)
        config.write_text(
            f"ListenAddress 127.0.0.1\nPort {port}\n{keys}PidFile {self.file(name + '.pid')}\n"
            f"{extra}"
            "UsePAM yes\nPasswordAuthentication yes\nKbdInteractiveAuthentication yes\n"
            "PubkeyAuthentication yes\nAuthorizedKeysFile .ssh/authorized_keys\nPermitRootLogin no\n"
            f"AllowUsers {USER}\nAllowTcpForwarding yes\nPermitOpen any\nX11Forwarding no\n"
            "StrictModes yes\nLogLevel DEBUG2\n")
        os.chmod(config, 0o644)
        with open(log, "wb") as out:
            proc = subprocess.Popen(self.as_user + ["/usr/sbin/sshd", "-D", "-e", "-f", str(config)],
                                    stdout=out, stderr=subprocess.STDOUT, env=ENV)
        self.procs.append(proc)
        _wait_listening(port, proc, log)
        return port, proc, log

    def dropbear(self):
        keys = []
        for t, extra in (("ed25519", []), ("rsa", ["-s", "2048"])):
            keys += ["-r", self.file(f"db_{t}")]
            if not os.path.exists(self.file(f"db_{t}")):
                _run(self.as_user + ["dropbearkey", "-t", t, *extra, "-f", self.file(f"db_{t}")])
        port = _free_port()
        log = self.dir / "dropbear.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen(self.as_user + ["/usr/sbin/dropbear", "-F", "-E", "-p", f"127.0.0.1:{port}",
                                                    *keys, "-P", self.file("dropbear.pid")],
                                    stdout=out, stderr=subprocess.STDOUT, env=ENV)
        self.procs.append(proc)
        _wait_listening(port, proc, log)
        return port, proc

    @staticmethod
    def stop(proc):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait(10)

    def close(self):
        for p in self.procs:
            self.stop(p)
        self._rewrite_authorized("", drop=True)
        shutil.rmtree(self.dir, ignore_errors=True)


def _make_test_user():
    """As root: the test user in this process's private copies of /etc and
    /home (private_accounts.py), made when it is not there; the machine's
    own accounts and home folders never change."""
    enter_private_accounts()
    try:
        pw = pwd.getpwnam(USER)
    except KeyError:
        # -l: no lastlog and faillog entries (files outside the private copies).
        _run(["useradd", "-l", "-m", "-s", "/bin/sh", USER])
        subprocess.run(["chpasswd"], input=f"{USER}:{USER_PASSWORD}\n".encode(), check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=ENV)
        # sshd running as the user gives a pseudo-terminal to the tty group,
        # which only a member may do.
        _run(["usermod", "-a", "-G", "tty", USER])
        pw = pwd.getpwnam(USER)
    # A home folder left by an earlier run with another owner (or none) is
    # made the user's, in the private copy only.
    home = pathlib.Path(pw.pw_dir)
    if not home.is_dir() or home.stat().st_uid != pw.pw_uid:
        home.mkdir(mode=0o755, exist_ok=True)
        _run(["chown", "-R", f"{pw.pw_uid}:{pw.pw_gid}", str(home)])
    dot_ssh = home / ".ssh"
    if not dot_ssh.is_dir():
        dot_ssh.mkdir(mode=0o700)
        os.chown(dot_ssh, pw.pw_uid, pw.pw_gid)


@pytest.fixture(scope="module")
def peers():
    if os.geteuid() == 0:
        _make_test_user()
    elif pwd.getpwuid(os.geteuid()).pw_name != USER:
        pytest.skip("needs root or the test user to run sshd as that user")
    p = SshPeers()
    yield p
    p.close()


@pytest.fixture(scope="module")
def sshd(peers):
    port, _, log = peers.sshd("main")
    return port, log


def tunnel(server, ssh_port, **keys):
    """The connection string to the test server through the SSH host."""
    parts = [f"Server=127.0.0.1;Port={server.port};User ID=sa;Password={server.password}",
             "Use SSH=True", "SSH Host Name=127.0.0.1", f"SSH Port={ssh_port}", f"SSH User Name={USER}"]
    parts += [f"{k.replace('_', ' ')}={v}" for k, v in keys.items()]
    return ";".join(parts)


def round_trip(conn):
    """Login already done: a query with rows, a change committed, close."""
    try:
        cur = conn.cursor()
        cur.execute("SELECT 40 + 2 AS answer, N'through the tunnel' AS text "
                    "UNION ALL SELECT 7, N'second row'")
        assert cur.fetchall() == [(42, "through the tunnel"), (7, "second row")]
        cur.execute("CREATE TABLE #t (n INT)")
        cur.execute("INSERT INTO #t VALUES (1), (2)")
        conn.commit()
        cur.execute("SELECT COUNT(*) FROM #t")
        assert cur.fetchone() == (2,)
    finally:
        conn.close()


@pytest.mark.parametrize("key, password", [
    ("id_openssh", None), ("id_pem", None), ("id_pkcs8", None), ("id_ppk.ppk", PASSPHRASE)])
def test_client_key_files_of_every_format(tavrin, test_server, peers, sshd, key, password):
    keys = {"SSH_Client_Key": peers.file(key), "SSH_Server_Key": peers.file("host_ecdsa.pub")}
    if password:
        keys["SSH_Client_Key_Password"] = password
    before = len(test_server.events("login"))
    round_trip(tavrin.connect(tunnel(test_server, sshd[0], **keys)))
    assert len(test_server.wait_events("login", before + 1)) == before + 1


@pytest.mark.parametrize("host_key", ["host_ed25519.pub", "host_rsa.pub", "host_ecdsa.pub"])
def test_any_of_the_servers_host_keys_can_be_pinned(tavrin, test_server, peers, sshd, host_key):
    # sshd holds all three; the pinned one must be the one it signs with
    round_trip(tavrin.connect(tunnel(test_server, sshd[0], SSH_Password=USER_PASSWORD,
                                     SSH_Server_Key=peers.file(host_key))))


def test_password_login_and_a_wrong_passphrase(tavrin, test_server, peers, sshd):
    round_trip(tavrin.connect(tunnel(test_server, sshd[0], SSH_Password=USER_PASSWORD,
                                     SSH_Server_Key=peers.file("host_rsa.pub"))))
    with pytest.raises(tavrin.Error):
        tavrin.connect(tunnel(test_server, sshd[0], SSH_Client_Key=peers.file("id_ppk.ppk"),
                              SSH_Client_Key_Password="not the phrase",
                              SSH_Server_Key=peers.file("host_rsa.pub")))


def test_host_keys_trusted_on_first_use_only_in_a_given_directory(tavrin, test_server, peers, tmp_path):
    host_keys = ("tofu_ed25519", "tofu_rsa")

    def new_host_keys():
        for name in host_keys:
            for f in (name, name + ".pub"):
                if os.path.exists(peers.file(f)):
                    os.remove(peers.file(f))
            peers.keygen("-t", name.split("_")[1], "-N", "", "-f", peers.file(name))

    new_host_keys()
    port, proc, _ = peers.sshd("tofu", host_keys=host_keys)
    key = {"SSH_Client_Key": peers.file("id_openssh")}
    # No storage directory: a host key nobody pinned is refused, every time.
    for _ in range(2):
        with pytest.raises(tavrin.Error, match="Host key not verified"):
            tavrin.connect(tunnel(test_server, port, **key))

    store = tmp_path / "known"
    round_trip(tavrin.connect(tunnel(test_server, port, SSH_Storage_Path=str(store), **key)))
    stored = store / f"127.0.0.1_{port}{SUFFIX}.key"
    assert stored.exists() and (stored.stat().st_mode & 0o777) == 0o600
    assert [p.name for p in store.iterdir()] == [stored.name]  # no private key copied
    round_trip(tavrin.connect(tunnel(test_server, port, SSH_Storage_Path=str(store), **key)))

    # The same host and port with other host keys: refused.
    peers.stop(proc)
    new_host_keys()
    peers.sshd("tofu", host_keys=host_keys, port=port)
    with pytest.raises(tavrin.Error, match="Host key not verified"):
        tavrin.connect(tunnel(test_server, port, SSH_Storage_Path=str(store), **key))

    # A directory others may write to is not a place to learn keys in.
    os.chmod(store, 0o777)
    with pytest.raises(tavrin.Error, match="may be written by other users"):
        tavrin.connect(tunnel(test_server, port, SSH_Storage_Path=str(store), **key))


def test_keyboard_interactive_through_pam(tavrin, test_server, peers):
    port, _, log = peers.sshd("pam", extra="PasswordAuthentication no\n")
    pin = {"SSH_Server_Key": peers.file("host_ecdsa.pub")}
    round_trip(tavrin.connect(tunnel(test_server, port, SSH_Password=USER_PASSWORD, **pin)))
    assert "keyboard-interactive" in log.read_text()
    with pytest.raises(tavrin.Error, match="Authentication failed "):
        tavrin.connect(tunnel(test_server, port, SSH_Password="wrong password", **pin))


def _client_proposal(log, count):
    """The lines sshd logged for the client's count-th KEXINIT proposal (the
    server may log it after the client has given up)."""
    marker = "peer client KEXINIT proposal"
    end = time.monotonic() + 10
    while True:
        lines = log.read_text().splitlines()
        starts = [i for i, l in enumerate(lines) if marker in l]
        if len(starts) >= count and len(lines) > starts[count - 1] + 10 or time.monotonic() > end:
            break
        time.sleep(0.05)
    assert len(starts) >= count, log.read_text()
    return "\n".join(lines[starts[count - 1] + 1:starts[count - 1] + 11])


def _proposals(log):
    return log.read_text().count("peer client KEXINIT proposal")


def test_default_offer_has_no_cbc_and_no_dss(tavrin, test_server, peers, sshd, tmp_path):
    seen = _proposals(sshd[1])
    round_trip(tavrin.connect(tunnel(test_server, sshd[0], SSH_Client_Key=peers.file("id_openssh"),
                                     SSH_Storage_Path=str(tmp_path / "k"))))
    proposal = _client_proposal(sshd[1], seen + 1)
    assert "ciphers ctos:" in proposal and "host key algorithms:" in proposal, proposal
    assert "-cbc" not in proposal and "ssh-dss" not in proposal, proposal


def test_dss_only_server_needs_its_key_pinned(tavrin, test_server, peers, tmp_path):
    port, _, log = peers.sshd("dss", host_keys=("host_dsa",), extra="HostKeyAlgorithms +ssh-dss\n")
    key = {"SSH_Client_Key": peers.file("id_openssh")}
    round_trip(tavrin.connect(tunnel(test_server, port, SSH_Server_Key=peers.file("host_dsa.pub"), **key)))
    assert "ssh-dss" in _client_proposal(log, 1)
    # Not pinned: ssh-dss is never offered, so there is nothing to agree on.
    with pytest.raises(tavrin.Error):
        tavrin.connect(tunnel(test_server, port, SSH_Storage_Path=str(tmp_path / "k"), **key))
    assert "ssh-dss" not in _client_proposal(log, 2)


RELAY = r"""
import socket, sys, threading
listener = socket.socket(); listener.bind(("127.0.0.1", 0)); listener.listen(4)
print("port", listener.getsockname()[1], flush=True)
target = int(sys.argv[1]); pairs = []; lock = threading.Lock()
def pump(a, b):
    try:
        while data := a.recv(65536): b.sendall(data)
    except OSError: pass
def serve():
    while True:
        c, _ = listener.accept(); s = socket.create_connection(("127.0.0.1", target))
        with lock: pairs.append((c, s))
        for a, b in ((c, s), (s, c)): threading.Thread(target=pump, args=(a, b), daemon=True).start()
threading.Thread(target=serve, daemon=True).start()
for line in sys.stdin:
    threading.Event().wait(float(line.split()[1]))
    with lock:
        for c, s in pairs:
            for x in (c, s):
                try: x.shutdown(socket.SHUT_RDWR)
                except OSError: pass
                x.close()
        pairs.clear()
    print("cut", flush=True)
"""


@pytest.mark.parametrize("encrypt", [False, True], ids=["plain", "tls"])
def test_tunnel_cut_mid_query(tavrin, test_server, servers, certs, peers, sshd, encrypt):
    server = servers("good") if encrypt else test_server
    keys = {"SSH_Client_Key": peers.file("id_openssh"), "SSH_Server_Key": peers.file("host_ecdsa.pub")}
    if encrypt:
        keys.update(tls_keys(certs))
    relay = subprocess.Popen(["/usr/bin/python3", "-c", RELAY, str(sshd[0])], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True, env=ENV)
    try:
        relay_port = int(relay.stdout.readline().split()[1])
        before = len(server.events("login"))
        conn = tavrin.connect(tunnel(server, relay_port, **keys))
        cur = conn.cursor()
        cur.execute("SELECT 1")
        assert cur.fetchone() == (1,)
        # The relay drops the SSH connection while the server sits on the
        # query (the module holds the interpreter lock meanwhile, so the cut
        # comes from the relay's own clock).
        relay.stdin.write("cut 1.0\n")
        relay.stdin.flush()
        with pytest.raises(tavrin.OperationalError):
            cur.execute("SELECT 2 /* tavrin:fault=delay=6000 */")
            cur.fetchall()
        assert relay.stdout.readline().strip() == "cut"
        assert repr(conn).endswith("connected=False, broken=True>")
        with pytest.raises(tavrin.OperationalError, match="Connection is broken"):
            cur.execute("SELECT 3")
        conn.close()
        if encrypt:
            events = server.wait_events("login", before + 1)
            conn_id = events[before]["conn"]
            requests = [e for e in server.events("request") if e.get("conn") == conn_id]
            assert len(requests) >= 2 and all(e["transport"] == "tls" for e in requests), requests
    finally:
        relay.kill()
        relay.wait(10)
        relay.stdin.close()
        relay.stdout.close()


def test_a_key_file_that_never_appears(tavrin, test_server, peers, sshd, tmp_path):
    start = time.monotonic()
    with pytest.raises(tavrin.Error):
        tavrin.connect(tunnel(test_server, sshd[0], SSH_Client_Key=str(tmp_path / "missing_key"),
                              SSH_Server_Key=peers.file("host_ecdsa.pub")))
    # Ten reads 500 ms apart before giving up.
    assert time.monotonic() - start >= 4.0


def test_through_dropbear(tavrin, test_server, peers, tmp_path):
    port, _ = peers.dropbear()
    store = tmp_path / "known"
    for _ in range(2):
        round_trip(tavrin.connect(tunnel(test_server, port, SSH_Client_Key=peers.file("id_openssh"),
                                         SSH_Storage_Path=str(store))))
    assert (store / f"127.0.0.1_{port}{SUFFIX}.key").exists()


def tls_keys(certs, pin="good"):
    """Encryption on, the certificate checked: the target is an address, the
    name to check is given, and the test server's certificate is pinned (the
    pin is the trust anchor; name and validity are still checked)."""
    keys = {"Encrypt": "True", "Host_Name_In_Certificate": "localhost"}
    if pin:
        keys["Server_Certificate"] = str(certs / f"{pin}.pem")
    return keys


@pytest.mark.parametrize("ssh_server", ["sshd", "dropbear"])
def test_tls_inside_prelogin_through_the_tunnel(tavrin, servers, certs, peers, sshd, tmp_path, ssh_server):
    server = servers("good")
    if ssh_server == "sshd":
        port, host_key = sshd[0], {"SSH_Server_Key": peers.file("host_ecdsa.pub")}
    else:
        port, host_key = peers.dropbear()[0], {"SSH_Storage_Path": str(tmp_path / "known")}
    before = len(server.events("login"))
    round_trip(tavrin.connect(tunnel(server, port, SSH_Client_Key=peers.file("id_openssh"), **host_key,
                                     **tls_keys(certs))))
    # PRELOGIN, the handshake inside it, then LOGIN7 and every request in
    # TLS records, nothing in the clear.
    hello = check_full_encryption(server, before, "TLSv1.2")
    assert hello["server_name"] == "localhost"


def test_certificate_checks_hold_inside_the_tunnel(tavrin, test_server, servers, certs, trust_folder, peers, sshd,
                                                   tmp_path):
    ssh = {"SSH_Client_Key": peers.file("id_openssh"), "SSH_Server_Key": peers.file("host_ecdsa.pub")}
    # A server without TLS: asked to encrypt, the tunnel is no reason to go
    # on in the clear.
    plain_logins = len(test_server.events("login7"))
    with pytest.raises(tavrin.OperationalError, match="SQL Server does not support encryption"):
        tavrin.connect(tunnel(test_server, sshd[0], **ssh, **tls_keys(certs)))
    # (server certificate, pin, extra keys, the engine's text)
    refused = [("good", None, {}, UNTRUSTED),  # the test CA is no system root here
               ("self", None, {}, UNTRUSTED),
               ("good", "other", {"Trust_Server_Certificate": "True"}, UNTRUSTED),
               ("wrong", "wrong", {}, WRONG_NAME),
               ("expired", "expired", {}, EXPIRED)]
    logins = {cert: len(servers(cert).events("login7")) for cert, *_ in refused}
    for cert, pin, extra, text in refused:
        with pytest.raises(tavrin.OperationalError) as failure:
            tavrin.connect(tunnel(servers(cert), sshd[0], **ssh, **tls_keys(certs, pin), **extra))
        assert str(failure.value) == text, (cert, pin)
    # A refused certificate lets no LOGIN7 out.
    time.sleep(0.5)
    assert {cert: len(servers(cert).events("login7")) for cert in logins} == logins
    assert len(test_server.events("login7")) == plain_logins

    # The test CA as the only trusted root (a child process with a test
    # certificate folder): the CA-signed certificate passes unpinned, the
    # one of an unknown CA does not.
    good, unknown = servers("good"), servers("unknown")
    cases = [tunnel(good, sshd[0], **ssh, **tls_keys(certs, None)),
             tunnel(unknown, sshd[0], **ssh, **tls_keys(certs, None))]
    assert probe(cases, trust_folder, tmp_path) == [
        {"rows": [[42, "over tls"]]}, {"error_type": "TdsOperationalError", "error": UNTRUSTED}]
