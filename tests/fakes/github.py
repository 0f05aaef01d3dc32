"""GitHub archive stand-in over TLS.

    python3 github.py --cert CERT --key KEY --archive FILE
        [--token TOKEN]      require "Authorization: token TOKEN" (401 otherwise)
        [--fail-first N]     answer the first N archive requests with 502
        [--redirect]         answer the archive API with a 302 to /codeload/..., as GitHub does
        [--redirect-loop]    answer the archive API with a 302 to itself, for ever
        [--stall-after N]    announce the whole archive, send N bytes of it, then send nothing more
        [--log FILE]         append "PATH user-agent=UA auth=yes|no" per request

Serves FILE for GET /repos/{account}/{repo}/{zipball|tarball}/{ref}. The certificate is made by
the test at run time (openssl CLI) and signed by a test CA that the agent is told to trust.
"""

import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakeserver  # noqa: E402


class Handler(fakeserver.http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        st = self.server.state
        auth = self.headers.get("Authorization")
        if st.log:
            with st.lock, open(st.log, "a") as f:
                f.write("%s user-agent=%s auth=%s\n" % (
                    self.path, self.headers.get("User-Agent"), "yes" if auth else "no"))
        parts = self.path.split("/")
        is_api = len(parts) == 6 and parts[1] == "repos" and parts[4] in ("zipball", "tarball")
        is_codeload = self.path.startswith("/codeload/")
        if not (is_api or is_codeload):
            self.reply(404, b'{"message": "Not Found"}')
            return
        if is_api and st.token is not None and auth != "token " + st.token:
            self.reply(401, b'{"message": "Bad credentials"}')
            return
        if is_api:
            with st.lock:
                failing = st.fail_first > 0
                st.fail_first -= 1 if failing else 0
            if failing:
                self.reply(502, b"bad gateway")
                return
            if st.redirect_loop:
                self.reply(302, headers=[("Location", self.path)])
                return
            if st.redirect:
                self.reply(302, headers=[("Location", "/codeload" + self.path)])
                return
        with open(st.archive, "rb") as f:
            data = f.read()
        if st.stall_after is not None:
            self.send_response(200)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data[:st.stall_after])
            self.wfile.flush()
            # Hold the connection open without a byte more until the client gives up.
            try:
                while self.connection.recv(1):
                    pass
            except OSError:
                pass
            return
        self.reply(200, data, [("Content-Type", "application/octet-stream")])


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--archive", required=True)
    p.add_argument("--token")
    p.add_argument("--fail-first", type=int, default=0)
    p.add_argument("--redirect", action="store_true")
    p.add_argument("--redirect-loop", action="store_true")
    p.add_argument("--stall-after", type=int)
    p.add_argument("--log")
    args = p.parse_args()

    class State:
        pass
    st = State()
    st.lock = threading.Lock()
    st.archive = args.archive
    st.token = args.token
    st.fail_first = args.fail_first
    st.redirect = args.redirect
    st.redirect_loop = args.redirect_loop
    st.stall_after = args.stall_after
    st.log = args.log
    fakeserver.serve(Handler, tls_cert=args.cert, tls_key=args.key,
                     setup=lambda server: setattr(server, "state", st))


if __name__ == "__main__":
    main()
