# An SSH server on python3-asyncssh for one public-key login: it prints its
# port, announces exactly the given names in "server-sig-algs" (and accepts
# only those), lets user "u" in with the key of the given public key file,
# and exits when that connection ends (or after 60 s). The names are set on
# the connection itself, so they may be any text (a certificate name, say).
# argv: authorized_public_key_file sig_alg[,sig_alg...]
import asyncio, sys, warnings
warnings.simplefilter("ignore")
import asyncssh

async def main():
    authorized, algs = sys.argv[1], sys.argv[2].split(",")
    done = asyncio.get_running_loop().create_future()

    class Server(asyncssh.SSHServer):
        def connection_made(self, conn):
            conn._sig_algs = [a.encode() for a in algs]
        def connection_lost(self, exc):
            if not done.done():
                done.set_result(None)
        def begin_auth(self, username):
            return True

    key = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.create_server(Server, "127.0.0.1", 0, server_host_keys=[key],
                                          authorized_client_keys=authorized)
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.wait_for(done, 60)
    except asyncio.TimeoutError:
        pass
    server.close()

asyncio.run(main())
