"""A stop from the service manager while a lifecycle script runs: the stop is taken at once, but
the service keeps running, lets the script finish and report, and only then reports stopped. As
under the unit's KillMode=process, only the agent gets SIGTERM; while it waits it asks the service
manager for more time."""

import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import unittest

from fakes.commands_service import CommandsService
from agent_harness import wait_for

AGENT = os.environ.get("VELMORA_AGENT_BIN", "")
KEY = "AKIDSERVICESTOP"
SECRET = "secret-service-stop"
HOST_QRN = "qrn:ulvax:iam::123456789012:user/service-stop"
HOOK_SECONDS = 4


@unittest.skipUnless(AGENT, "needs the agent binary")
class StopDuringDeploymentTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-svc-stop-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.service = CommandsService("--key", "%s:%s" % (KEY, SECRET), "--region", "us-east-1")
        self.addCleanup(self.service.stop)
        self.base = os.path.join(self.tmp, "pd", "Tandrel", "Velmora")
        os.makedirs(self.base)
        self.started = os.path.join(self.tmp, "hook-started")
        self.finished = os.path.join(self.tmp, "hook-finished")
        self.revision = os.path.join(self.tmp, "revision")
        os.makedirs(self.revision)
        with open(os.path.join(self.revision, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: linux\nhooks:\n  BeforeInstall:\n"
                    "    - location: slow.sh\n      timeout: 60\n")
        script = os.path.join(self.revision, "slow.sh")
        with open(script, "w") as f:
            f.write("#!/bin/sh\ntouch '%s'\nsleep %d\ntouch '%s'\necho slow hook done\n"
                    % (self.started, HOOK_SECONDS, self.finished))
        os.chmod(script, 0o755)
        # The service reads only the default files below its base directory.
        with open(os.path.join(self.base, "conf.onpremises.yml"), "w") as f:
            f.write("region: us-east-1\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                    "ulvax_secret_access_key: %s\n" % (HOST_QRN, KEY, SECRET))
        with open(os.path.join(self.base, "conf.yml"), "w") as f:
            f.write("deploy_control_endpoint: %s\nwait_between_runs: 1\n"
                    "kill_agent_max_wait_time_seconds: 60\nhttp_read_timeout: 5\n"
                    % self.service.url())
        self.notify_path = os.path.join(self.tmp, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.notify_path)
        self.addCleanup(self.notify.close)
        self.env = dict(os.environ,
                        PROGRAMDATA=os.path.join(self.tmp, "pd"),
                        HOME=os.path.join(self.tmp, "home"),
                        NOTIFY_SOCKET=self.notify_path,
                        VELMORA_DEVELOPER_MODE="true",
                        ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9")
        for name in ("ULVAX_REGION", "ULVAX_HOST_IDENTIFIER", "VELMORA_AGENT_CONFIG_FILE"):
            self.env.pop(name, None)

    def queue(self, host_command_id, command_name):
        self.service.queue_command(host_command_id, HOST_QRN, "dx-stop", command_name)

    def messages(self):
        self.notify.setblocking(False)
        out = []
        while True:
            try:
                out.append(self.notify.recv(4096).decode())
            except BlockingIOError:
                return out

    def log_text(self):
        try:
            with open(os.path.join(self.base, "log", "velmora-agent.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def test_stop_waits_for_the_running_script_and_its_report(self):
        document = {
            "DeploymentId": "d-stop",
            "DeploymentGroupId": "g-stop",
            "DeploymentGroupName": "stop-group",
            "ApplicationName": "stop-app",
            "Revision": {"RevisionType": "Local Directory",
                         "LocalRevision": {"Location": self.revision,
                                           "BundleType": "directory"}},
        }
        self.service.set_specification("dx-stop", {
            "DeploymentSystem": "Velmora",
            "DeploymentSpecification": {"GenericEnvelope": {
                "Format": "JSON", "Payload": json.dumps(document)}}})
        self.queue("hc-download", "DownloadBundle")

        agent = subprocess.Popen([AGENT, "run-as-service"], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: agent.poll() is None and (agent.kill(), agent.wait()))
        self.notify.settimeout(30)
        self.assertEqual([self.notify.recv(4096).decode() for _ in range(2)],
                         ["STATUS=Starting", "READY=1\nSTATUS=Running"])
        wait_for(lambda: self.service.calls("PutHostCommandComplete"), timeout=30.0)
        self.queue("hc-hook", "BeforeInstall")
        wait_for(lambda: os.path.exists(self.started), timeout=30.0)

        agent.send_signal(signal.SIGTERM)
        # Taken at once: the poll loop stops while the script is still sleeping.
        wait_for(lambda: "Polling loop stopped" in self.log_text(), timeout=HOOK_SECONDS - 1)
        self.assertFalse(os.path.exists(self.finished))
        self.assertIsNone(agent.poll())

        # Still running for the service manager: while the worker waits it only asks for more
        # time (the 60 seconds it may still wait plus the 300-second stop margin), and reports
        # stopped once it has returned.
        self.notify.setblocking(True)
        self.notify.settimeout(60)
        waiting = []
        while True:
            message = self.notify.recv(4096).decode()
            if not message.startswith("EXTEND_TIMEOUT_USEC="):
                stopped = message
                break
            waiting.append(int(message.split("=", 1)[1]))
        self.assertTrue(waiting)
        self.assertTrue(all(300_000_000 < usec <= 360_000_000 for usec in waiting), waiting)
        # By the time stopped is reported, the script has ended and its outcome has been sent.
        self.assertTrue(os.path.exists(self.finished))
        completes = {c["request"]["HostCommandIdentifier"]: c["request"]
                     for c in self.service.calls("PutHostCommandComplete")}
        self.assertEqual(completes["hc-hook"]["CommandStatus"], "Succeeded")
        self.assertEqual(completes["hc-hook"]["Diagnostics"], {
            "Format": "JSON",
            "Payload": '{"error_code":0,"log":"","message":"Succeeded","script_name":""}'})
        self.assertEqual(stopped, "STOPPING=1\nSTATUS=Stopped\nEXIT_STATUS=0")
        self.assertEqual(agent.wait(timeout=30), 0)
        self.assertEqual(self.messages(), [])
        self.assertIn("All command threads finished", self.log_text())


if __name__ == "__main__":
    unittest.main()
