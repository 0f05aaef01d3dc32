"""The commands-service stand-in of tests/fakes/commands_service.py with what the soaks add.

Start:  python3 soak_service.py --key AKID:SECRET [--region REGION] [--seed N]
It prints `PORT <n>` and serves http://127.0.0.1:<n>/ until its standard input closes, with every
route of the test stand-in, and these changes:

- A second completion of a host command that was already completed is refused with 400
  {"__type": "ClientException", "message": "Host command ... is already completed"}, as the
  service does.
- POST /__control/soak {"complete_delay": seconds, "fault_rate": 0..1, "kinds": [...],
  "stall": seconds, "huge_bytes": n}: completion reports wait a random time up to
  "complete_delay" before their answer (so a kill can land while one is in flight); with
  "fault_rate" above 0 each service request is answered, with that probability, by one fault
  drawn from "kinds":
      throttle  429 {"__type": "ThrottlingException", "message": "Rate exceeded"}
      5xx       500, 502 or 503 with an HTML or JSON body
      garbage   200 with random bytes
      truncated 200 whose Content-Length promises more than is sent, then the connection closes
      huge      200 with a "huge_bytes" long JSON body (default 50 MB), streamed
      stall     no answer for "stall" seconds (past the client's time limit), then a 500
      reset     the connection closed with a TCP reset
- GET /__control/soak_stats {"faults": {kind: count}, "completing": [host command ids whose
  completion report is being answered now], "operations": {operation: answered requests},
  "acks": {host command id: acknowledgements}, "completes": {host command id: [[CommandStatus,
  HTTP status of the answer], ...]}, "queued": [host command ids not yet polled]}: a compact view that stays small over a long soak.
"""

import argparse
import io
import json
import os
import random
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "fakes"))
import commands_service  # noqa: E402
import fakeserver  # noqa: E402

KINDS = ("throttle", "5xx", "garbage", "truncated", "huge", "stall", "reset")


class SoakState(commands_service.State):
    def __init__(self, region, seed):
        super().__init__(region, None)
        self.rng = random.Random(seed)
        self.settings = {"complete_delay": 0.0, "fault_rate": 0.0, "kinds": list(KINDS),
                         "stall": 10.0, "huge_bytes": 50 * 1024 * 1024}
        self.fault_counts = {}
        self.completed = set()
        self.completing = set()
        self.operations = {}
        self.acks = {}
        self.completes = {}

    def draw_fault(self):
        with self.lock:
            if self.settings["fault_rate"] <= 0 or self.rng.random() >= self.settings["fault_rate"]:
                return None
            kind = self.rng.choice(self.settings["kinds"])
            self.fault_counts[kind] = self.fault_counts.get(kind, 0) + 1
            return kind

    def random_delay(self):
        with self.lock:
            return self.rng.uniform(0, self.settings["complete_delay"])


class SoakHandler(commands_service.Handler):
    def _control(self, method):
        st = self.state
        if self.path == "/__control/soak_stats" and method == "GET":
            with st.lock:
                body = {"faults": dict(st.fault_counts), "completing": sorted(st.completing),
                        "operations": dict(st.operations), "acks": dict(st.acks),
                        "completes": {k: list(v) for k, v in st.completes.items()},
                        "queued": [c.get("HostCommandIdentifier") for c in st.commands]}
            return self._send(200, body, "application/json")
        if self.path == "/__control/soak" and method == "POST":
            data = json.loads(self._body() or b"{}")
            with st.lock:
                st.settings.update(data)
            return self._send(200, {"ok": True}, "application/json")
        return super()._control(method)

    def send_response(self, code, message=None):
        self.status_sent = code
        super().send_response(code, message)

    def _service(self):
        st = self.state
        kind = st.draw_fault()
        if kind:
            return self._soak_fault(kind)
        operation = self.headers.get("x-qzt-target", "").rsplit(".", 1)[-1]
        body = self._body()
        try:
            hcid = json.loads(body).get("HostCommandIdentifier")
        except (ValueError, AttributeError):
            hcid = None
        completing = operation == "PutHostCommandComplete"
        if completing:
            with st.lock:
                st.completing.add(hcid)
        try:
            if completing:
                time.sleep(st.random_delay())
                with st.lock:
                    duplicate = hcid in st.completed
                if duplicate:
                    self._send(400, {"__type": "ClientException",
                                     "message": "Host command %s is already completed" % hcid})
                    return self._count(operation, hcid, body)
            # The base handler reads the body itself.
            self.status_sent = None
            original, self.rfile = self.rfile, io.BytesIO(body)
            try:
                super()._service()
            finally:
                self.rfile = original
            self._count(operation, hcid, body)
        finally:
            if completing:
                with st.lock:
                    st.completing.discard(hcid)

    def _count(self, operation, hcid, body):
        st = self.state
        with st.lock:
            st.operations[operation] = st.operations.get(operation, 0) + 1
            if operation == "PutHostCommandAcknowledgement":
                st.acks[hcid] = st.acks.get(hcid, 0) + 1
            elif operation == "PutHostCommandComplete":
                try:
                    status = json.loads(body).get("CommandStatus")
                except (ValueError, AttributeError):
                    status = None
                st.completes.setdefault(hcid, []).append([status, self.status_sent])
                if self.status_sent == 200:
                    st.completed.add(hcid)

    def _soak_fault(self, kind):
        st = self.state
        self._body()
        st.record({"operation": self.headers.get("x-qzt-target", "").rsplit(".", 1)[-1],
                   "request": None, "body": "", "headers": {}, "signature_ok": None,
                   "reason": "", "access_key_id": None, "service": None,
                   "fault": {"soak": kind}, "proxied": False})
        if kind == "throttle":
            return self._send(429, {"__type": "ThrottlingException", "message": "Rate exceeded"})
        if kind == "5xx":
            status = st.rng.choice((500, 502, 503))
            body = st.rng.choice(("<html><body>%d</body></html>" % status,
                                  {"__type": "ServerException", "message": "internal"}))
            return self._send(status, body, "text/html" if isinstance(body, str) else
                              "application/x-qzt-json-1.1")
        if kind == "garbage":
            return self._send(200, bytes(st.rng.getrandbits(8) for _ in range(st.rng.randrange(1, 2048))))
        if kind == "truncated":
            return self._send(200, b'{"HostCommand":{"HostCommandIdentifier":"hc-tr',
                              declared=4096)
        if kind == "huge":
            return self._send_huge(int(st.settings["huge_bytes"]))
        if kind == "stall":
            time.sleep(float(st.settings["stall"]))
            return self._send(500, {"__type": "ServerException", "message": "late"})
        return self._reset_connection()

    def _send_huge(self, size):
        head, tail = b'{"HostCommand":null,"Padding":"', b'"}'
        chunk = b"x" * 65536
        try:
            self.send_response(200)
            self.send_header("Content-Type", "application/x-qzt-json-1.1")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            self.wfile.write(head)
            left = size - len(head) - len(tail)
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
            self.wfile.write(tail)
            self.wfile.flush()
        except OSError:
            # The agent stopped reading at its body limit.
            self.close_connection = True


class SoakService(commands_service.CommandsService):
    """The soak stand-in started from a soak script."""

    def __init__(self, *args):
        fakeserver.Fake.__init__(self, os.path.join(HERE, "soak_service.py"), *args)

    def soak(self, **settings):
        self.control("soak", settings)

    def stats(self):
        return self.control("soak_stats")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", action="append", default=[])
    parser.add_argument("--region")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    state = SoakState(args.region, args.seed)
    for key in args.key:
        parts = key.split(":", 2)
        state.keys.add(parts[0], parts[1], parts[2] if len(parts) > 2 else None)

    def setup(server):
        server.state = state
        # Killed agents and faults cut connections all the time; that is the point, not news.
        server.handle_error = lambda request, client_address: None

    fakeserver.serve(SoakHandler, setup=setup)


if __name__ == "__main__":
    main()
