"""Stand-in for the commands service, plus the instance-profile credential routes of the instance
metadata service (standard library only).

Start:  python3 commands_service.py [--key AKID:SECRET[:TOKEN]]... [--region REGION]
                                   [--call-log FILE]
        (from Python: fakeserver.Fake("commands_service.py", "--key", "AK:SK"))
It prints `PORT <n>` and serves http://127.0.0.1:<n>/ until its standard input closes.

Service requests. Every request is a POST whose "x-qzt-target" header names the operation
("VelmoraCommandService_v20141006.PollHostCommand", or with the secure prefix
"VelmoraCommandService."). Each is checked with sigv4.py against the known keys (a key added with a
token must send that token); the signing service must be "velmora-commands" for the default
prefix and "velmora-commands-secure" for the secure one, and the region must be --region when
given. A request that fails the check gets 403 {"__type": "InvalidSignatureException", "message":
reason}. Replies, unless a fault is queued:
  PollHostCommand               {"HostCommand": next queued command} or {} when none is queued
  PutHostCommandAcknowledgement {"CommandStatus": the ack status, default "InProgress"}
  GetDeploymentSpecification    the reply stored for the DeploymentExecutionId, else 400
                                {"__type": "ClientException", "message": "No deployment ..."}
  PutHostCommandComplete        {}
  PostHostCommandUpdate         {"CommandStatus": "InProgress"}

Instance metadata routes (instance-profile credentials, token required):
  PUT /latest/api/token                                  (header
      "X-ulvax-nimbrel-metadata-token-ttl-seconds") -> a token
  GET /latest/meta-data/iam/security-credentials/        -> the role name, or 404 when none set
  GET /latest/meta-data/iam/security-credentials/{role}  -> {"Code": "Success", "AccessKeyId",
      "SecretAccessKey", "Token", "Expiration"}
The credentials set through /__control/imds are also added to the known keys (with their token).

Control routes (no signature; JSON bodies; reply {"ok": true} unless noted):
  POST /__control/keys            {"access_key_id", "secret", "token"?}
  POST /__control/commands        a HostCommand object ("HostCommandIdentifier", "HostIdentifier",
                                  "DeploymentExecutionId", "CommandName", "Nonce"?) queued for
                                  the next poll; or a list of them
  POST /__control/specifications  {"DeploymentExecutionId": id, "reply": the whole reply object}
  POST /__control/ack_status      {"status": "Succeeded" | "Failed" | "InProgress" | null}
  POST /__control/faults          {"operation": name or "*", "count": n (default 1), and one of:
                                    "status": code, "body": text, "content_type"?: text
                                        -> that reply instead of the normal one ("body_base64"
                                        instead of "body" for bytes that are not UTF-8)
                                    "delay": seconds -> wait, then reply normally (or with
                                        "status"/"body" when given)
                                    "reset": true -> close the connection without a reply
                                    "truncate": true -> send the normal reply with a
                                        Content-Length larger than the body, then close}
                                  Faults are used in the order queued, per operation first,
                                  then "*".
  POST /__control/imds            {"role": name, "AccessKeyId", "SecretAccessKey", "Token",
                                  "Expiration"}; {"role": null} removes the role
  GET  /__control/calls           the call log: a list of {"operation", "request" (parsed JSON
                                  body or null), "body" (raw text), "headers" (lower-case names),
                                  "signature_ok", "reason", "access_key_id", "service",
                                  "fault" (the fault applied or null), "proxied" (the request
                                  came through this server used as an HTTP proxy: the service
                                  routes also answer proxy requests)}; IMDS requests appear with
                                  "operation" "IMDS <path>"
  POST /__control/reset           forget calls, faults, queued commands and specifications
--call-log FILE also appends each call as one JSON line to FILE.

From a Python test, `CommandsService` starts the stand-in and wraps the control routes:

    from fakes.commands_service import CommandsService
    with CommandsService("--key", "AKID:SECRET") as svc:
        svc.queue_command("hc-1", "host-1", "d-1", "DownloadBundle")
        svc.set_specification("d-1", {"DeploymentSystem": "Velmora", "DeploymentSpecification":
                                      {"GenericEnvelope": {"Format": "TEXT/JSON", "Payload": doc}}})
        svc.fault("PollHostCommand", status=429, body="", count=2)
        ... run the agent with deploy_control_endpoint = svc.url() ...
        completes = svc.calls("PutHostCommandComplete")
"""

import argparse
import base64
import json
import os
import re
import socket
import struct
import sys
import threading
import time
import http.server
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fakeserver  # noqa: E402
import sigv4  # noqa: E402

DEFAULT_PREFIX = "VelmoraCommandService_v20141006."
SECURE_PREFIX = "VelmoraCommandService."
OPERATIONS = ("PollHostCommand", "PutHostCommandAcknowledgement", "GetDeploymentSpecification",
              "PutHostCommandComplete", "PostHostCommandUpdate")
IMDS_CREDENTIALS = "/latest/meta-data/iam/security-credentials/"


class State:
    def __init__(self, region, call_log):
        self.lock = threading.Lock()
        self.keys = sigv4.KeyStore()
        self.region = region
        self.call_log = call_log
        self.reset()

    def reset(self):
        with self.lock:
            self.calls = []
            self.faults = {}
            self.commands = []
            self.specifications = {}
            self.ack_status = "InProgress"
            self.imds = None
            self.imds_tokens = set()

    def record(self, entry):
        with self.lock:
            self.calls.append(entry)
            if self.call_log:
                with open(self.call_log, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry) + "\n")

    def take_fault(self, operation):
        with self.lock:
            for name in (operation, "*"):
                queue = self.faults.get(name)
                if queue:
                    fault = queue[0]
                    fault["_left"] -= 1
                    if fault["_left"] <= 0:
                        queue.pop(0)
                    return {k: v for k, v in fault.items() if not k.startswith("_")}
        return None


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    @property
    def state(self):
        return self.server.state

    def _body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def _send(self, status, body, content_type="application/x-qzt-json-1.1", declared=None):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
        data = body.encode("utf-8") if isinstance(body, str) else body
        try:
            self.send_response(status)
            self.send_header("Content-Type", content_type)
            self.send_header("Content-Length",
                             str(declared if declared is not None else len(data)))
            if declared is not None:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            self.wfile.write(data)
            self.wfile.flush()
        except OSError:
            # The client gave up first (a reply slower than its time limit).
            self.close_connection = True

    def _reset_connection(self):
        # SO_LINGER 0: the close sends a TCP reset instead of an orderly shutdown.
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True
        self.connection.close()

    # ---- control -------------------------------------------------------------------------

    def _control(self, method):
        path = self.path[len("/__control/"):]
        body = self._body()
        try:
            data = json.loads(body) if body else None
        except ValueError:
            return self._send(400, {"error": "control body is not JSON"}, "application/json")
        st = self.state
        if method == "GET" and path == "calls":
            with st.lock:
                return self._send(200, list(st.calls), "application/json")
        if method != "POST":
            return self._send(404, {"error": "unknown control route"}, "application/json")
        if path == "keys":
            st.keys.add(data["access_key_id"], data["secret"], data.get("token"))
        elif path == "commands":
            with st.lock:
                st.commands.extend(data if isinstance(data, list) else [data])
        elif path == "specifications":
            with st.lock:
                st.specifications[data["DeploymentExecutionId"]] = data["reply"]
        elif path == "ack_status":
            with st.lock:
                st.ack_status = data.get("status")
        elif path == "faults":
            operation = data.pop("operation", "*")
            count = int(data.pop("count", 1))
            data["_left"] = count
            with st.lock:
                st.faults.setdefault(operation, []).append(data)
        elif path == "imds":
            with st.lock:
                st.imds = data if data.get("role") else None
            if data.get("role"):
                st.keys.add(data["AccessKeyId"], data["SecretAccessKey"], data.get("Token"))
        elif path == "reset":
            st.reset()
        else:
            return self._send(404, {"error": "unknown control route"}, "application/json")
        return self._send(200, {"ok": True}, "application/json")

    # ---- instance metadata ---------------------------------------------------------------

    def _imds(self, method):
        st = self.state
        self._body()
        st.record({"operation": "IMDS %s %s" % (method, self.path), "request": None, "body": "",
                   "headers": {k.lower(): v for k, v in self.headers.items()},
                   "signature_ok": None, "reason": "", "access_key_id": None, "service": None,
                   "fault": None})
        if method == "PUT" and self.path == "/latest/api/token":
            if not self.headers.get("X-ulvax-nimbrel-metadata-token-ttl-seconds"):
                return self._send(400, "missing TTL", "text/plain")
            token = "imds-token-%d" % len(st.imds_tokens)
            with st.lock:
                st.imds_tokens.add(token)
            return self._send(200, token, "text/plain")
        if method != "GET" or not self.path.startswith(IMDS_CREDENTIALS):
            return self._send(404, "not found", "text/plain")
        with st.lock:
            token_ok = self.headers.get("X-ulvax-nimbrel-metadata-token") in st.imds_tokens
            imds = dict(st.imds) if st.imds else None
        if not token_ok:
            return self._send(401, "", "text/plain")
        role = self.path[len(IMDS_CREDENTIALS):]
        if imds is None:
            return self._send(404, "not found", "text/plain")
        if role == "":
            return self._send(200, imds["role"], "text/plain")
        if role != imds["role"]:
            return self._send(404, "not found", "text/plain")
        doc = {"Code": "Success", "Type": "AWS-HMAC"}
        for key in ("AccessKeyId", "SecretAccessKey", "Token", "Expiration"):
            if key in imds:
                doc[key] = imds[key]
        return self._send(200, doc, "application/json")

    # ---- service -------------------------------------------------------------------------

    def _service(self):
        st = self.state
        body = self._body()
        target = self.headers.get("x-qzt-target", "")
        if target.startswith(DEFAULT_PREFIX):
            operation, expected_service = target[len(DEFAULT_PREFIX):], "velmora-commands"
        elif target.startswith(SECURE_PREFIX):
            operation, expected_service = target[len(SECURE_PREFIX):], "velmora-commands-secure"
        else:
            operation, expected_service = target, None
        # A request that came through this server as an HTTP proxy names the absolute URL.
        target_path, proxied = self.path, False
        if self.path.startswith(("http://", "https://")):
            parts = urllib.parse.urlsplit(self.path)
            target_path = parts.path + ("?" + parts.query if parts.query else "")
            proxied = True
        check = sigv4.verify(self.command, target_path, self.headers, body, st.keys,
                             service=expected_service, region=st.region)
        try:
            request = json.loads(body) if body else None
        except ValueError:
            request = None
        fault = None
        if check.ok and operation in OPERATIONS:
            fault = st.take_fault(operation)
        m = re.search(r"Credential=[^/]+/\d{8}/[^/]+/([^/]+)/",
                      self.headers.get("authorization", ""))
        st.record({"operation": operation, "request": request,
                   "body": body.decode("utf-8", "replace"),
                   "headers": {k.lower(): v for k, v in self.headers.items()},
                   "signature_ok": check.ok, "reason": check.reason,
                   "access_key_id": check.access_key_id, "service": m.group(1) if m else None,
                   "fault": fault, "proxied": proxied})
        if not check.ok:
            return self._send(403, {"__type": "InvalidSignatureException", "message": check.reason})
        if operation not in OPERATIONS:
            return self._send(400, {"__type": "UnknownOperationException",
                                    "message": "unknown operation %s" % target})
        if fault:
            if fault.get("reset"):
                return self._reset_connection()
            if "delay" in fault:
                time.sleep(float(fault["delay"]))
            if "status" in fault:
                body = fault.get("body", "")
                if "body_base64" in fault:
                    body = base64.b64decode(fault["body_base64"])
                return self._send(int(fault["status"]), body,
                                  fault.get("content_type", "application/x-qzt-json-1.1"))
        status, reply = self._normal_reply(operation, request or {})
        if fault and fault.get("truncate"):
            data = json.dumps(reply, separators=(",", ":")).encode("utf-8")
            return self._send(status, data[: max(1, len(data) // 2)], declared=len(data) + 10)
        return self._send(status, reply)

    def _normal_reply(self, operation, request):
        st = self.state
        with st.lock:
            if operation == "PollHostCommand":
                return 200, ({"HostCommand": st.commands.pop(0)} if st.commands else {})
            if operation == "PutHostCommandAcknowledgement":
                return 200, ({"CommandStatus": st.ack_status} if st.ack_status else {})
            if operation == "GetDeploymentSpecification":
                reply = st.specifications.get(request.get("DeploymentExecutionId"))
                if reply is None:
                    return 400, {"__type": "ClientException",
                                 "message": "No deployment specification for %s"
                                 % request.get("DeploymentExecutionId")}
                return 200, reply
            if operation == "PostHostCommandUpdate":
                return 200, {"CommandStatus": "InProgress"}
            return 200, {}

    # ---- dispatch ------------------------------------------------------------------------

    def do_GET(self):
        if self.path.startswith("/__control/"):
            return self._control("GET")
        if self.path.startswith("/latest/"):
            return self._imds("GET")
        self._body()
        return self._send(404, "not found", "text/plain")

    def do_PUT(self):
        if self.path.startswith("/latest/"):
            return self._imds("PUT")
        self._body()
        return self._send(404, "not found", "text/plain")

    def do_POST(self):
        if self.path.startswith("/__control/"):
            return self._control("POST")
        return self._service()


class CommandsService(fakeserver.Fake):
    """The stand-in, started from a Python test, with its control routes as methods."""

    def __init__(self, *args):
        super().__init__("commands_service.py", *args)

    def control(self, route, body=None):
        data = None if body is None else json.dumps(body).encode("utf-8")
        request = urllib.request.Request("%s/__control/%s" % (self.url(), route), data=data,
                                         method="GET" if body is None else "POST")
        with urllib.request.urlopen(request, timeout=10) as reply:
            return json.loads(reply.read())

    def add_key(self, access_key_id, secret, token=None):
        body = {"access_key_id": access_key_id, "secret": secret}
        if token is not None:
            body["token"] = token
        self.control("keys", body)

    def queue_command(self, host_command_identifier, host_identifier, deployment_execution_id,
                      command_name, **extra):
        self.control("commands", dict({"HostCommandIdentifier": host_command_identifier,
                                       "HostIdentifier": host_identifier,
                                       "DeploymentExecutionId": deployment_execution_id,
                                       "CommandName": command_name}, **extra))

    def set_specification(self, deployment_execution_id, reply):
        self.control("specifications", {"DeploymentExecutionId": deployment_execution_id,
                                        "reply": reply})

    def set_ack_status(self, status):
        self.control("ack_status", {"status": status})

    def fault(self, operation="*", count=1, **fault):
        self.control("faults", dict(fault, operation=operation, count=count))

    def set_imds_credentials(self, role, access_key_id, secret_access_key, token=None,
                             expiration=None):
        body = {"role": role, "AccessKeyId": access_key_id, "SecretAccessKey": secret_access_key}
        if token is not None:
            body["Token"] = token
        if expiration is not None:
            body["Expiration"] = expiration
        self.control("imds", body)

    def calls(self, operation=None):
        calls = self.control("calls")
        return [c for c in calls if operation is None or c["operation"] == operation]

    def reset(self):
        self.control("reset", {})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", action="append", default=[],
                        help="AKID:SECRET[:TOKEN], may be repeated")
    parser.add_argument("--region")
    parser.add_argument("--call-log")
    args = parser.parse_args()
    state = State(args.region, args.call_log)
    for key in args.key:
        parts = key.split(":", 2)
        state.keys.add(parts[0], parts[1], parts[2] if len(parts) > 2 else None)

    def setup(server):
        server.state = state

    fakeserver.serve(Handler, setup=setup)


if __name__ == "__main__":
    main()
