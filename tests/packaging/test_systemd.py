"""The Debian package under a real systemd, booted as PID 1 of private namespaces over an overlay
of this machine's root (nothing it does reaches the real root; its network is loopback only):
the unit reaches active with READY, `status` agrees with systemd, a start without the commands
service recovers once a stand-in appears, a server an ApplicationStart hook left running
outlives `systemctl restart`, `kill -9` of the agent is followed by a restart, and a stop during
a hook waits for it.

Needs root, unshare, nsenter and /lib/systemd/systemd; VELMORA_DEB names the package."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(HERE, "..", "integration"))

from agent_harness import wait_for  # noqa: E402
from fakes import commands_service  # noqa: E402

# Absolute: dpkg runs inside the booted root, whose working directory is not the caller's.
DEB = os.path.abspath(os.environ["VELMORA_DEB"]) if os.environ.get("VELMORA_DEB") else ""
BASE = "/opt/Tandrel/Velmora"
KEY, SECRET = "AKIDSYSTEMDTEST", "secret-systemd-test"
HOST_QRN = "qrn:ulvax:iam::123456789012:user/systemd-test"
# Where the agent looks for the commands service; nothing listens there until the test says so.
ENDPOINT_PORT = 18080

BOOT = r"""
set -e
mount --make-rprivate /
mount -t tmpfs tmpfs "$W"
mkdir "$W/upper" "$W/work" "$W/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$W/upper,workdir=$W/work" "$W/root"
for d in proc sys dev; do mount --rbind "/$d" "$W/root/$d"; done
mount -t tmpfs tmpfs "$W/root/run"
mount -t tmpfs tmpfs "$W/root/tmp"
mkdir "$W/root/.old-root"
cd "$W/root"
pivot_root . .old-root
umount -l /.old-root
ip link set lo up
exec /lib/systemd/systemd --system --unit=basic.target
"""

# Passes connections on ENDPOINT_PORT to the stand-in's own port.
FORWARDER = r"""
import socket, sys, threading
listener = socket.create_server(("127.0.0.1", int(sys.argv[1])))
def pump(a, b):
    try:
        while data := a.recv(65536):
            b.sendall(data)
    except OSError:
        pass
    finally:
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
while True:
    client, _ = listener.accept()
    server = socket.create_connection(("127.0.0.1", int(sys.argv[2])))
    threading.Thread(target=pump, args=(client, server), daemon=True).start()
    threading.Thread(target=pump, args=(server, client), daemon=True).start()
"""

CONTROL = r"""
import json, sys, urllib.request
body = sys.stdin.read()
request = urllib.request.Request(sys.argv[1], data=body.encode() if body else None,
                                 method="POST" if body else "GET")
with urllib.request.urlopen(request, timeout=10) as reply:
    sys.stdout.write(reply.read().decode())
"""


def ended(process):
    process.kill()
    process.communicate()


def skip_reason():
    if os.geteuid() != 0:
        return "needs root"
    if not DEB:
        return "VELMORA_DEB names no package (scripts/package-deb builds one)"
    for tool in ("unshare", "nsenter", "ip"):
        if not shutil.which(tool):
            return "needs %s" % tool
    if not os.path.exists("/lib/systemd/systemd"):
        return "needs /lib/systemd/systemd"
    probe = subprocess.run(["unshare", "--fork", "--pid", "--mount", "--mount-proc", "--uts",
                            "--net", "true"], capture_output=True, text=True)
    if probe.returncode != 0:
        return "cannot create private namespaces here: " + probe.stderr.strip()
    return None


def wait_until(predicate, timeout, what):
    try:
        return wait_for(predicate, timeout)
    except AssertionError as e:
        raise AssertionError("%s: %s" % (what, e)) from None


SKIP = skip_reason()


@unittest.skipIf(SKIP, SKIP)
class SystemdTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velmora-systemd-")
        cls.boot = subprocess.Popen(["unshare", "--fork", "--pid", "--mount", "--mount-proc",
                                     "--uts", "--net", "sh", "-c", BOOT],
                                    env=dict(os.environ, W=cls.tmp),
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        cls.init = wait_until(cls.namespace_init, 30, "the namespace's init")
        wait_until(lambda: cls.inside("systemctl", "is-system-running").stdout.strip()
                   in ("running", "degraded"), 90, "systemd up")

    @classmethod
    def tearDownClass(cls):
        # Its init gone, the kernel ends every process of the namespace.
        os.kill(cls.init, signal.SIGKILL)
        cls.boot.wait(timeout=30)
        subprocess.run(["umount", "-l", cls.tmp], capture_output=True)
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def namespace_init(cls):
        try:
            with open("/proc/%d/task/%d/children" % (cls.boot.pid, cls.boot.pid)) as f:
                children = f.read().split()
        except FileNotFoundError:
            return None
        if not children:
            return None
        init = int(children[0])
        with open("/proc/%d/comm" % init) as f:
            return init if f.read().strip() == "systemd" else None

    @classmethod
    def inside_command(cls, *command):
        return ["nsenter", "-t", str(cls.init), "-m", "-p", "-n", "-u", "-r", "-w", *command]

    @classmethod
    def inside(cls, *command, input=None):
        return subprocess.run(cls.inside_command(*command), input=input, capture_output=True,
                              text=True, timeout=120)

    def checked(self, *command):
        r = self.inside(*command)
        self.assertEqual(r.returncode, 0, "%s: %s%s" % (command, r.stdout, r.stderr))
        return r.stdout

    def write_inside(self, path, text):
        r = self.inside("sh", "-c", 'mkdir -p "$(dirname "$1")" && cat > "$1"', "sh", path,
                        input=text)
        self.assertEqual(r.returncode, 0, r.stderr)

    def main_pid(self):
        return int(self.checked("systemctl", "show", "--property=MainPID", "--value",
                                "velmoraagent.service").strip())

    def active(self):
        return self.inside("systemctl", "is-active", "velmoraagent.service").stdout.strip()

    def alive(self, pid):
        return self.inside("kill", "-0", str(pid)).returncode == 0

    def agent_log(self):
        return self.inside("cat", BASE + "/log/velmora-agent.log").stdout

    def status(self):
        r = self.inside("velmora-agent", "status", "--json")
        return r.returncode, json.loads(r.stdout) if r.stdout.startswith("{") else r.stdout

    def status_names(self, pid):
        code, status = self.status()
        return code == 0 and status.get("pid") == pid

    def start_stand_in(self):
        fake = subprocess.Popen(
            self.inside_command(sys.executable,
                                os.path.join(commands_service.fakeserver.FAKES_DIR,
                                             "commands_service.py"),
                                "--key", "%s:%s" % (KEY, SECRET), "--region", "us-east-1"),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.addCleanup(ended, fake)
        port = int(fake.stdout.readline().split()[1])
        service = commands_service.CommandsService.__new__(commands_service.CommandsService)
        service.proc, service.port = fake, port
        service.control = lambda route, body=None: json.loads(self.checked_input(
            body, sys.executable, "-c", CONTROL, "%s/__control/%s" % (service.url(), route)))
        return service

    def checked_input(self, body, *command):
        r = self.inside(*command, input="" if body is None else json.dumps(body))
        self.assertEqual(r.returncode, 0, r.stderr)
        return r.stdout

    def test_the_service_under_systemd(self):
        self.checked("dpkg", "-i", DEB)
        self.write_inside(BASE + "/conf.onpremises.yml",
                          "region: us-east-1\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                          "ulvax_secret_access_key: %s\n" % (HOST_QRN, KEY, SECRET))
        self.write_inside(BASE + "/conf.yml",
                          "deploy_control_endpoint: http://127.0.0.1:%d\nwait_between_runs: 1\n"
                          "kill_agent_max_wait_time_seconds: 30\nverbose: true\n"
                          % ENDPOINT_PORT)
        # The stand-in's specifications are unsigned, which only a developer's agent accepts.
        self.write_inside("/etc/systemd/system/velmoraagent.service.d/developer.conf",
                          "[Service]\nEnvironment=VELMORA_DEVELOPER_MODE=true\n")
        self.checked("systemctl", "daemon-reload")
        self.assertEqual(self.status()[0], 3)

        # Started while the commands service is away: ready at once, and it keeps trying.
        self.checked("systemctl", "start", "velmoraagent.service")
        self.assertEqual(self.active(), "active")
        first_pid = self.main_pid()
        refused = "SSL validation failed for endpoint http://127.0.0.1:%d" % ENDPOINT_PORT
        wait_until(lambda: refused in self.agent_log(), 60, "the failed TLS check logged")
        code, status = self.status()
        self.assertEqual((code, status["pid"], status["running"]), (0, first_pid, True))

        service = self.start_stand_in()
        forwarder = subprocess.Popen(self.inside_command(sys.executable, "-c", FORWARDER,
                                                         str(ENDPOINT_PORT), str(service.port)))
        self.addCleanup(ended, forwarder)
        wait_until(lambda: service.calls("PollHostCommand"), 60, "the first poll")
        self.assertEqual(self.agent_log().count(refused), 1)
        self.assertEqual(self.main_pid(), first_pid)
        self.assertEqual(self.active(), "active")

        # A server started by a hook outlives a restart of the agent.
        revision = "/root/revision"
        self.write_inside(revision + "/appspec.yml",
                          "version: 0.0\nos: linux\nhooks:\n  ApplicationStart:\n"
                          "    - location: start.sh\n      timeout: 60\n"
                          "  ValidateService:\n    - location: validate.sh\n      timeout: 60\n")
        self.write_inside(revision + "/validate.sh",
                          "#!/bin/sh\ntouch /root/validating\nsleep 5\n")
        self.write_inside(revision + "/start.sh",
                          "#!/bin/sh\nsetsid sleep 1000 </dev/null >/dev/null 2>&1 &\n"
                          "echo $! > /root/server.pid\n")
        self.checked("chmod", "755", revision + "/start.sh", revision + "/validate.sh")
        document = {"DeploymentId": "d-1", "DeploymentGroupId": "g-1",
                    "DeploymentGroupName": "web", "ApplicationName": "shop",
                    "Revision": {"RevisionType": "Local Directory",
                                 "LocalRevision": {"Location": revision,
                                                   "BundleType": "directory"}}}
        service.set_specification("dx-1", {
            "DeploymentSystem": "Velmora",
            "DeploymentSpecification": {"GenericEnvelope": {
                "Format": "JSON", "Payload": json.dumps(document)}}})
        completed = lambda hc: [c["request"]["CommandStatus"]
                                for c in service.calls("PutHostCommandComplete")
                                if c["request"]["HostCommandIdentifier"] == hc]
        for hc, command in (("hc-1", "DownloadBundle"), ("hc-2", "ApplicationStart")):
            service.queue_command(hc, HOST_QRN, "dx-1", command)
            self.assertEqual(wait_until(lambda: completed(hc), 60, command), ["Succeeded"])
        server = int(self.checked("cat", "/root/server.pid"))
        self.assertTrue(self.alive(server))

        self.checked("systemctl", "restart", "velmoraagent.service")
        self.assertEqual(self.active(), "active")
        second_pid = self.main_pid()
        self.assertNotEqual(second_pid, first_pid)
        self.assertTrue(self.alive(server))
        code, status = self.status()
        self.assertEqual((code, status["pid"]), (0, second_pid))

        # Killed, it comes back (the unit's 30 s pause shortened: the policy is what is tested).
        self.write_inside("/etc/systemd/system/velmoraagent.service.d/quick.conf",
                          "[Service]\nRestartSec=1\n")
        self.checked("systemctl", "daemon-reload")
        self.checked("kill", "-9", str(second_pid))
        third_pid = wait_until(lambda: self.active() == "active" and
                               self.main_pid() not in (0, second_pid) and self.main_pid(),
                               60, "the restart after kill -9")
        wait_until(lambda: self.status_names(third_pid), 60, "status naming the new agent")
        self.assertTrue(self.alive(server))

        # A stop while a hook runs waits for the hook, whose result is still reported.
        service.queue_command("hc-3", HOST_QRN, "dx-1", "ValidateService")
        wait_until(lambda: self.inside("test", "-e", "/root/validating").returncode == 0, 60,
                   "the hook running")
        self.checked("systemctl", "stop", "velmoraagent.service")
        self.assertEqual(completed("hc-3"), ["Succeeded"])
        self.assertEqual(self.status()[0], 3)


if __name__ == "__main__":
    unittest.main()
