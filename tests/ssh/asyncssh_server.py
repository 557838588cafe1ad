# A legacy-algorithm SSH server on python3-asyncssh for one connection:
# prints its port, serves the key exchange and the service request with
# the algorithms given, and exits when that connection ends (or after 60 s).
# argv: kex cipher mac
# serve_one is also the frame of the other asyncssh fixtures.
import asyncio, sys, warnings
warnings.simplefilter("ignore")
import asyncssh

async def serve_one(server_base, **options):
    """Serves one connection with an Ed25519 host key on a free port."""
    done = asyncio.get_running_loop().create_future()

    class Server(server_base):
        def connection_lost(self, exc):
            if not done.done():
                done.set_result(None)

    key = asyncssh.generate_private_key("ssh-ed25519")
    server = await asyncssh.create_server(Server, "127.0.0.1", 0, server_host_keys=[key], **options)
    print(server.sockets[0].getsockname()[1], flush=True)
    try:
        await asyncio.wait_for(done, 60)
    except asyncio.TimeoutError:
        pass
    server.close()

class PasswordServer(asyncssh.SSHServer):
    def begin_auth(self, username):
        return True
    def password_auth_supported(self):
        return True

if __name__ == "__main__":
    kex, cipher, mac = sys.argv[1:4]
    asyncio.run(serve_one(PasswordServer, kex_algs=[kex], encryption_algs=[cipher], mac_algs=[mac],
                          compression_algs=["none"]))
