# A TCP relay in front of an SSH server, for the identification exchange:
# it prints its port, takes one client, writes the given lines to it first,
# then passes the server's bytes on one byte per write (the first 4 KiB)
# and the client's bytes unchanged. With no server port it writes the lines
# only and keeps the connection until the client closes it. With a delay it
# holds every chunk of the server's bytes that long (in order), so replies
# arrive while later requests are already out.
# argv: server_port|0 delay_ms line...
import socket, sys, threading, time

def main():
    server_port, delay_ms = int(sys.argv[1]), int(sys.argv[2])
    lines = sys.argv[3:]
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    listener.settimeout(60)
    print(listener.getsockname()[1], flush=True)
    client, _ = listener.accept()
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    for line in lines:
        client.sendall(line.encode("latin-1") + b"\r\n")
    if server_port == 0:
        while client.recv(65536):
            pass
        return
    server = socket.create_connection(("127.0.0.1", server_port))

    def upstream():
        try:
            while True:
                data = client.recv(65536)
                if not data:
                    break
                server.sendall(data)
        except OSError:
            pass
        try:
            server.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    threading.Thread(target=upstream, daemon=True).start()
    sent = 0
    try:
        while True:
            data = server.recv(65536)
            if not data:
                break
            if delay_ms:
                time.sleep(delay_ms / 1000.0)
            while data and sent < 4096:
                client.sendall(data[:1])
                data, sent = data[1:], sent + 1
            if data:
                client.sendall(data)
    except OSError:
        pass
    client.close()

main()
