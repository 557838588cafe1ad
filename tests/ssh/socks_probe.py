# Sends one line through a SOCKS proxy with PySocks and prints what comes
# back: socks_probe.py <4|5> <proxy port> <host> <port>. SOCKS 4 resolves
# the name here (plain SOCKS 4 carries an address), SOCKS 5 sends the name.
import socket
import sys

import socks

version, proxy_port, host, port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socks.socksocket(socket.AF_INET, socket.SOCK_STREAM)
s.set_proxy(socks.SOCKS4 if version == "4" else socks.SOCKS5, "127.0.0.1", proxy_port, rdns=version == "5")
s.settimeout(20)
s.connect((host, port))
line = b"through socks %s\n" % version.encode()
s.sendall(line)
got = b""
while len(got) < len(line):
    chunk = s.recv(4096)
    if not chunk:
        break
    got += chunk
s.close()
sys.stdout.write(got.decode())
