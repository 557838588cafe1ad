# An SSH server on python3-paramiko for one client, scripted at the level of
# channels. It prints its port, lets user "u" in with password "pw", then:
#  - grants "tcpip-forward" for port 0 as port 40000;
#  - refuses a "direct-tcpip" open to port 4 with reason 4 and no text;
#  - accepts one to any other port announcing a window of 10 bytes, and
#    once 25 bytes have arrived writes back the sizes of the data messages
#    that carried them ("10,10,5\n" for a sender that keeps to the window);
#  - then opens a "session" and an "x11" channel to the client and prints
#    "session <reason>" and "x11 <reason>" (the client's refusal codes);
#  - then sends a global request without want-reply, and a "tcpip-forward"
#    with it, and prints "forward success" or "forward failure" (an answer
#    to the first request would be taken for the second's);
#  - then opens "forwarded-tcpip" channels for the granted port and for
#    port 1 and prints "forwarded <reason>" and "unforwarded <reason>", and
#    a "direct-tcpip" one for the granted port: "direct <reason>".
import socket, sys, threading, warnings
warnings.simplefilter("ignore")
import paramiko

pieces = []
orig_feed = paramiko.Channel._feed

def feed(self, m):
    data = m if isinstance(m, bytes) else m.get_binary()
    pieces.append(len(data))
    orig_feed(self, data)

# The transport dispatches through its own table.
paramiko.Transport._channel_handler_table[paramiko.common.MSG_CHANNEL_DATA] = feed

class Server(paramiko.ServerInterface):
    def get_allowed_auths(self, username):
        return "password"
    def check_auth_password(self, username, password):
        ok = (username, password) == ("u", "pw")
        return paramiko.AUTH_SUCCESSFUL if ok else paramiko.AUTH_FAILED
    def check_channel_request(self, kind, chanid):
        return paramiko.OPEN_SUCCEEDED if kind == "direct-tcpip" else paramiko.OPEN_FAILED_ADMINISTRATIVELY_PROHIBITED
    def check_port_forward_request(self, address, port):
        return 40000 if port == 0 else port
    def check_channel_direct_tcpip_request(self, chanid, origin, destination):
        return 4 if destination[1] == 4 else paramiko.OPEN_SUCCEEDED

def refusal(open_channel):
    try:
        open_channel()
        return "opened"
    except paramiko.ChannelException as e:
        return str(e.code)
    except Exception as e:
        return type(e).__name__

def main():
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    print(listener.getsockname()[1], flush=True)
    sock, _ = listener.accept()
    t = paramiko.Transport(sock)
    # Set after the constructor, which would raise it to paramiko's minimum,
    # and before start_server: that returns only at its next 0.1 s look
    # after the key exchange, by which time the client may have logged in
    # and opened its channels with the default window.
    t.default_window_size = 10
    t.add_server_key(paramiko.ECDSAKey.generate())
    t.start_server(server=Server())
    chan = t.accept(60)
    if chan is None:
        return
    got = b""
    while len(got) < 25:
        data = chan.recv(100)
        if not data:
            break
        got += data
    chan.sendall((",".join(str(n) for n in pieces) + "\n").encode())
    print("session", refusal(lambda: t.open_session(timeout=10)), flush=True)
    print("x11", refusal(lambda: t.open_x11_channel(("127.0.0.1", 6000))), flush=True)
    t.global_request("no-reply@tavrin", wait=False)
    reply = t.global_request("tcpip-forward", ("127.0.0.1", 7777), wait=True)
    print("forward", "failure" if reply is None else "success", flush=True)
    for name, port in (("forwarded", 40000), ("unforwarded", 1)):
        opener = lambda: t.open_forwarded_tcpip_channel(("127.0.0.1", 5555), ("127.0.0.1", port))
        print(name, refusal(opener), flush=True)
    direct = lambda: t.open_channel("direct-tcpip", ("127.0.0.1", 40000), ("127.0.0.1", 5555), timeout=10)
    print("direct", refusal(direct), flush=True)
    t.close()

main()
