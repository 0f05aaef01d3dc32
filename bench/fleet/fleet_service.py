"""Commands-service stand-in for a fleet of agents, built to stay out of the measurement's way.

    python3 fleet_service.py [--rate REQUESTS_PER_SECOND] [--burst N]

Prints `PORT <n>` and serves http://127.0.0.1:<n>/ until its standard input closes. Unlike
tests/fakes/commands_service.py it checks no signatures and keeps only counters, so one Python
process can answer hundreds of agents. Service requests are rate-limited with a token bucket:
a request with no token left gets 429 {"__type": "ThrottlingException"}.

Service replies: PollHostCommand hands out the next command queued for the poll's HostIdentifier
once the host has completed the one before it, as the real service orders a deployment (else {}), GetDeploymentSpecification the reply stored for the DeploymentExecutionId,
PutHostCommandAcknowledgement {"CommandStatus": "InProgress"}, PutHostCommandComplete {} (and
records the command's status).

Control (no rate limit):
  POST /__queue   {"host": id, "commands": [HostCommand...], "specifications": {exec id: reply}}
  POST /__outage  {"seconds": s[, "hold": h]}   every service request resets its connection for
                  s seconds; with hold, those of the first h seconds are held until then and
                  reset together, so every agent loses the service at the same instant (a
                  balancer dropping the connections it held for a service that went away)
  GET  /__stats   counters: calls per operation, throttled replies, completions per status,
                  the diagnostics of the first failures, the time spent answering (to show
                  the stand-in is not the bottleneck), and every poll's arrival time per host
"""

import collections
import http.server
import json
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests",
                                "fakes"))
import fakeserver  # noqa: E402


class State:
    def __init__(self, rate, burst):
        self.lock = threading.Lock()
        self.rate, self.burst = rate, burst
        self.tokens, self.refilled = float(burst), time.monotonic()
        self.queues = collections.defaultdict(collections.deque)
        self.outstanding = {}  # host -> the command handed out and not yet completed
        self.specifications = {}
        self.calls = collections.Counter()
        self.throttled = 0
        self.completions = collections.Counter()
        self.completed_ids = []
        self.failures = []  # diagnostics of the first failed completions
        self.polls = collections.defaultdict(list)
        self.outage_until = 0.0
        self.hold_until = 0.0
        self.busy_seconds = 0.0
        self.handled = 0

    def take_token(self):
        now = time.monotonic()
        self.tokens = min(self.burst, self.tokens + (now - self.refilled) * self.rate)
        self.refilled = now
        if self.tokens < 1:
            return False
        self.tokens -= 1
        return True


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def reply(self, status, body):
        data = json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/x-amz-json-1.1")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def reset(self):
        self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        self.close_connection = True

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return json.loads(self.rfile.read(length) or b"null")

    def do_GET(self):
        state = self.server.state
        if self.path != "/__stats":
            return self.reply(404, {})
        with state.lock:
            self.reply(200, {"calls": dict(state.calls), "throttled": state.throttled,
                             "completions": dict(state.completions),
                             "completed": len(state.completed_ids),
                             "failures": state.failures,
                             "handled": state.handled, "busy_seconds": state.busy_seconds,
                             "polls": state.polls})

    def do_POST(self):
        state = self.server.state
        started = time.monotonic()
        if self.path == "/__queue":
            request = self.body()
            with state.lock:
                state.queues[request["host"]].extend(request.get("commands", []))
                state.specifications.update(request.get("specifications", {}))
            return self.reply(200, {"ok": True})
        if self.path == "/__outage":
            request = self.body()
            with state.lock:
                state.outage_until = time.monotonic() + request["seconds"]
                state.hold_until = time.monotonic() + request.get("hold", 0)
            return self.reply(200, {"ok": True})
        target = self.headers.get("x-qzt-target", "")
        operation = target.rsplit(".", 1)[-1]
        request = self.body()
        with state.lock:
            now = time.monotonic()
            outage, hold = now < state.outage_until, state.hold_until - now
        if outage:
            if hold > 0:
                time.sleep(hold)
            return self.reset()
        with state.lock:
            state.calls[operation] += 1
            if not state.take_token():
                state.throttled += 1
                self.reply(429, {"__type": "ThrottlingException", "message": "Rate exceeded"})
            elif operation == "PollHostCommand":
                host = request.get("HostIdentifier", "")
                state.polls[host].append(time.time())
                queue = state.queues.get(host)
                if queue and host not in state.outstanding:
                    command = queue.popleft()
                    state.outstanding[host] = command["HostCommandIdentifier"]
                    self.reply(200, {"HostCommand": command})
                else:
                    self.reply(200, {})
            elif operation == "GetDeploymentSpecification":
                reply = state.specifications.get(request.get("DeploymentExecutionId"))
                if reply is None:
                    self.reply(400, {"__type": "ClientException", "message": "No deployment"})
                else:
                    self.reply(200, reply)
            elif operation == "PutHostCommandAcknowledgement":
                self.reply(200, {"CommandStatus": "InProgress"})
            elif operation == "PutHostCommandComplete":
                state.completions[request.get("CommandStatus", "")] += 1
                if request.get("CommandStatus") == "Failed" and len(state.failures) < 5:
                    state.failures.append(request.get("Diagnostics"))
                command_id = request.get("HostCommandIdentifier")
                state.completed_ids.append(command_id)
                for host, outstanding in list(state.outstanding.items()):
                    if outstanding == command_id:
                        del state.outstanding[host]
                self.reply(200, {})
            else:
                self.reply(200, {"CommandStatus": "InProgress"})
            state.handled += 1
            state.busy_seconds += time.monotonic() - started


def main():
    rate, burst = 50.0, 50
    args = sys.argv[1:]
    while args:
        flag, value = args.pop(0), args.pop(0)
        if flag == "--rate":
            rate = float(value)
        elif flag == "--burst":
            burst = int(value)
        else:
            sys.exit("unknown option %s" % flag)
    state = State(rate, burst)
    def setup(server):
        server.state = state
        # A fleet connects at once: the default backlog of 5 made agents time out at start-up.
        server.socket.listen(1024)

    fakeserver.serve(Handler, setup=setup)


if __name__ == "__main__":
    main()
