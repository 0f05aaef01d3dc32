"""Common ground of the stand-in servers.

Every stand-in is a script run as `python3 tests/fakes/<name>.py [options]`. It binds 127.0.0.1
on a port chosen by the system, prints one line `PORT <n>` on standard output, flushes, and serves
until killed or until its standard input closes (so a crashed test never leaves it behind).
The same module is imported by Python integration tests, which start stand-ins with `start()`.
"""

import http.server
import os
import socket
import socketserver
import ssl
import subprocess
import sys
import threading

FAKES_DIR = os.path.dirname(os.path.abspath(__file__))


class ThreadingServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def serve(handler_class, tls_cert=None, tls_key=None, setup=None):
    """Binds, announces the port, and serves until stdin closes. `setup(server)` may attach
    state to the server before the first request."""
    server = ThreadingServer(("127.0.0.1", 0), handler_class)
    if tls_cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(tls_cert, tls_key)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    if setup:
        setup(server)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    control_port = os.environ.get("VELMORA_FAKE_CONTROL_PORT")
    try:
        if control_port:
            # Started by a Windows test program under Wine, which cannot hand us pipes: its
            # loopback socket carries the announcement and stands for stdin.
            with socket.create_connection(("127.0.0.1", int(control_port))) as control:
                control.sendall(b"PORT %d\n" % server.server_address[1])
                while control.recv(4096):
                    pass
        else:
            sys.stdout.write("PORT %d\n" % server.server_address[1])
            sys.stdout.flush()
            sys.stdin.read()  # returns when the parent closes our stdin or dies
    finally:
        server.shutdown()


class Fake:
    """A running stand-in started from a Python test."""

    def __init__(self, script, *args):
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(FAKES_DIR, script), *args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        if not line.startswith("PORT "):
            self.stop()
            raise RuntimeError("stand-in %s did not start: %r" % (script, line))
        self.port = int(line.split()[1])

    def url(self, scheme="http"):
        return "%s://127.0.0.1:%d" % (scheme, self.port)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
