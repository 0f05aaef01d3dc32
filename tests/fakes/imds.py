"""Stand-in instance metadata service.

    python3 tests/fakes/imds.py [options]        (prints `PORT n`, serves until stdin closes)

Routes (as the agent and its credential provider use them):
    PUT  /latest/api/token                              token; needs the TTL header
    GET  /latest/dynamic/instance-identity/document     identity document (JSON)
    GET  /latest/meta-data/services/partition           partition (plain text)
    GET  /latest/meta-data/iam/security-credentials/    the role name
    GET  /latest/meta-data/iam/security-credentials/R   JSON AccessKeyId, SecretAccessKey, Token,
                                                        Expiration for role R

Options (all optional):
    --region R --account-id A --instance-id I    fields of the identity document
    --document TEXT         serve TEXT as the identity document instead
    --partition TEXT        serve the partition (without it the route answers 404)
    --token-status N        answer token requests with status N (e.g. 403, 404) and no token
    --require-token         data requests without a valid token get 401 (token-less use refused)
    --data-status N         answer every data request with status N
    --role NAME             the instance profile role (without it the credential routes answer 404)
    --access-key-id K --secret-access-key S --session-token T --expiration ISO

Control routes (for tests):
    GET  /_control/requests     JSON list of {"method", "path", "token"} in arrival order, where
                                "token" is whether a valid token header came with the request
    POST /_control/config       JSON object of option names (underscored: "token_status",
                                "require_token", "document", ...) merged into the settings
    POST /_control/reset        forget the recorded requests
"""

import argparse
import datetime
import json
import os
import secrets
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakeserver  # noqa: E402

TOKEN_HEADER = "X-ulvax-nimbrel-metadata-token"
TTL_HEADER = "X-ulvax-nimbrel-metadata-token-ttl-seconds"
CREDENTIALS_PREFIX = "/latest/meta-data/iam/security-credentials/"


def parse_args(argv):
    p = argparse.ArgumentParser(description="stand-in instance metadata service")
    p.add_argument("--region", default="us-east-1")
    p.add_argument("--account-id", default="123456789012")
    p.add_argument("--instance-id", default="i-0123456789abcdef0")
    p.add_argument("--document")
    p.add_argument("--partition")
    p.add_argument("--token-status", type=int, default=200)
    p.add_argument("--require-token", action="store_true")
    p.add_argument("--data-status", type=int, default=200)
    p.add_argument("--role")
    p.add_argument("--access-key-id", default="AKIDSTANDIN")
    p.add_argument("--secret-access-key", default="standin-secret")
    p.add_argument("--session-token", default="standin-session-token")
    p.add_argument("--expiration")
    return vars(p.parse_args(argv))


class State:
    def __init__(self, settings):
        self.lock = threading.Lock()
        self.settings = settings
        self.tokens = set()
        self.requests = []


class Handler(fakeserver.http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body=b"", content_type="text/plain"):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def do_PUT(self):
        state = self.server.state
        self.read_body()
        with state.lock:
            s = state.settings
            state.requests.append({"method": "PUT", "path": self.path, "token": False})
            if self.path != "/latest/api/token":
                return self.reply(404)
            if s["token_status"] != 200:
                return self.reply(s["token_status"])
            if not self.headers.get(TTL_HEADER):
                return self.reply(400, "missing TTL header")
            token = secrets.token_hex(16)
            state.tokens.add(token)
        self.reply(200, token)

    def do_GET(self):
        state = self.server.state
        if self.path == "/_control/requests":
            with state.lock:
                body = json.dumps(state.requests)
            return self.reply(200, body, "application/json")
        with state.lock:
            s = dict(state.settings)
            has_token = self.headers.get(TOKEN_HEADER) in state.tokens
            state.requests.append({"method": "GET", "path": self.path, "token": has_token})
        if s["require_token"] and not has_token:
            return self.reply(401)
        if s["data_status"] != 200:
            return self.reply(s["data_status"])
        if self.path == "/latest/dynamic/instance-identity/document":
            doc = s["document"]
            if doc is None:
                doc = json.dumps({"region": s["region"], "accountId": s["account_id"],
                                  "instanceId": s["instance_id"], "architecture": "x86_64"})
            return self.reply(200, doc, "application/json")
        if self.path == "/latest/meta-data/services/partition":
            if s["partition"] is None:
                return self.reply(404)
            return self.reply(200, s["partition"])
        if self.path.startswith(CREDENTIALS_PREFIX) and s["role"]:
            role = self.path[len(CREDENTIALS_PREFIX):]
            if role == "":
                return self.reply(200, s["role"])
            if role == s["role"]:
                expiration = s["expiration"] or (
                    datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=6)
                ).strftime("%Y-%m-%dT%H:%M:%SZ")
                return self.reply(200, json.dumps({
                    "Code": "Success", "Type": "Nimbrel-HMAC",
                    "AccessKeyId": s["access_key_id"], "SecretAccessKey": s["secret_access_key"],
                    "Token": s["session_token"], "Expiration": expiration}), "application/json")
        self.reply(404)

    def do_POST(self):
        state = self.server.state
        body = self.read_body()
        if self.path == "/_control/config":
            with state.lock:
                state.settings.update(json.loads(body or b"{}"))
            return self.reply(200, "ok")
        if self.path == "/_control/reset":
            with state.lock:
                state.requests.clear()
            return self.reply(200, "ok")
        self.reply(404)


def main():
    settings = parse_args(sys.argv[1:])

    def setup(server):
        server.state = State(settings)

    fakeserver.serve(Handler, setup=setup)


if __name__ == "__main__":
    main()
