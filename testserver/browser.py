"""SQL Server Browser responder (UDP): names the TCP port of an instance.

Requests: 0x02/0x03 (all instances) and 0x04 followed by an instance name
(up to 32 bytes, NUL-terminated or not). The answer is 0x05, a 2-byte
little-endian length and the ASCII text
"ServerName;H;InstanceName;I;IsClustered;No;Version;V;tcp;PORT;;".
A 0x04 request for another instance gets no answer, as real servers do.
Modes: "normal"; "silent" (reads and logs, never answers); "wrong-source"
(answers from a socket bound to another loopback address, which a careful
client ignores). The socket is bound to a loopback address only.
"""
import socket
import struct
import threading

CLNT_BCAST_EX, CLNT_UCAST_EX, CLNT_UCAST_INST, CLNT_UCAST_DAC = 0x02, 0x03, 0x04, 0x0F
SVR_RESP = 0x05
BROWSER_VERSION = "15.0.2000.5"


def response_text(server_name, instance, port):
    return "ServerName;%s;InstanceName;%s;IsClustered;No;Version;%s;tcp;%d;;" % (
        server_name, instance, BROWSER_VERSION, port)


def svr_resp(text):
    data = text.encode("ascii")
    return bytes([SVR_RESP]) + struct.pack("<H", len(data)) + data


class Browser:
    def __init__(self, server, host="127.0.0.1", port=1434, mode="normal"):
        self.server = server
        self.mode = mode
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, port))
        self.sock.settimeout(0.2)
        self.host = host
        self.port = self.sock.getsockname()[1]
        self.other = None
        if mode == "wrong-source":
            # Another loopback address: the answer arrives from a host the
            # client did not ask.
            other = "127.0.0.2" if host != "127.0.0.2" else "127.0.0.3"
            self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.other.bind((other, 0))
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="browser", daemon=True)
        server.log.write(0, "browser_listen", host=host, port=self.port, mode=mode)

    def start(self):
        self._thread.start()

    def stop(self):
        self._stop.set()
        self._thread.join(5)
        self.sock.close()
        if self.other is not None:
            self.other.close()

    def answer(self, data):
        """The reply datagram for a request, or None."""
        if not data:
            return None
        srv = self.server
        text = response_text(srv.server_name.upper(), srv.instance_name, srv.port)
        if data[0] in (CLNT_BCAST_EX, CLNT_UCAST_EX):
            return svr_resp(text)
        if data[0] == CLNT_UCAST_INST:
            name = data[1:33].split(b"\x00", 1)[0].decode("latin-1")
            if name.upper() == srv.instance_name.upper():
                return svr_resp(text)
        return None

    def _run(self):
        log = self.server.log
        while not self._stop.is_set():
            try:
                data, peer = self.sock.recvfrom(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            kind = data[0] if data else None
            inst = None
            if kind == CLNT_UCAST_INST:
                inst = data[1:33].split(b"\x00", 1)[0].decode("latin-1")
            log.write(0, "browser_request", peer="%s:%d" % peer, type=kind, instance=inst,
                      length=len(data))
            reply = self.answer(data)
            if reply is None or self.mode == "silent":
                log.write(0, "browser_reply", sent=False, mode=self.mode)
                continue
            out = self.other if self.other is not None else self.sock
            try:
                out.sendto(reply, peer)
            except OSError:
                continue
            log.write(0, "browser_reply", sent=True, mode=self.mode, source=out.getsockname()[0],
                      bytes=len(reply), text=reply[3:].decode("ascii"))
