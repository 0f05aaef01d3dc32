"""UpdateDeploymentAgent on the real worker: the install script comes from the object-store
stand-in, the command from the commands-service stand-in, everything on 127.0.0.1."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest
import urllib.request

from fakes import fakeserver

AGENT = os.environ.get("VELMORA_AGENT_BIN", "")
REGION = "us-east-1"
KEY = "AKIDUPDATETEST"
SECRET = "secret-update-test"
HOST_QRN = "qrn:ulvax:iam::123456789012:user/update-test"


def control(fake, path, body=None):
    data = None if body is None else json.dumps(body).encode()
    request = urllib.request.Request(fake.url() + path, data=data,
                                     method="GET" if body is None else "POST")
    request.add_header("Content-Type", "application/json")
    with urllib.request.urlopen(request, timeout=10) as reply:
        return json.loads(reply.read() or b"null")


def spec_reply():
    document = {
        "DeploymentId": "d-UPDATE1",
        "DeploymentGroupId": "g-update",
        "DeploymentGroupName": "update",
        "ApplicationName": "agent",
        "Revision": {"RevisionType": "Bluvo",
                     "BluvoRevision": {"Bucket": "b", "Key": "k", "BundleType": "zip"}},
    }
    return {"DeploymentSystem": "Velmora",
            "DeploymentSpecification": {"GenericEnvelope": {
                "Format": "JSON", "Payload": json.dumps(document)}}}


@unittest.skipUnless(AGENT and shutil.which("sh"), "needs the agent binary and /bin/sh")
class UpdateAgentOnTheWorker(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.base = os.path.join(self.tmp, "programdata", "Tandrel", "Velmora")
        self.scratch = os.path.join(self.tmp, "scratch")
        os.makedirs(self.base)
        os.makedirs(self.scratch)
        os.makedirs(os.path.join(self.tmp, "home"))

    def run_update(self, script):
        script_path = os.path.join(self.tmp, "install")
        with open(script_path, "wb") as f:
            f.write(script)
        store = fakeserver.Fake("object_store.py", "--key", "%s:%s" % (KEY, SECRET),
                                "--region", REGION, "--object", "ulvax-velmora-" + REGION,
                                "latestv2/install", script_path)
        self.addCleanup(store.stop)
        self.addCleanup(store.proc.stdout.close)
        service = fakeserver.Fake("commands_service.py", "--key", "%s:%s" % (KEY, SECRET),
                                  "--region", REGION)
        self.addCleanup(service.stop)
        self.addCleanup(service.proc.stdout.close)

        onprem = os.path.join(self.base, "conf.onpremises.yml")
        with open(onprem, "w") as f:
            f.write("region: %s\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                    "ulvax_secret_access_key: %s\n" % (REGION, HOST_QRN, KEY, SECRET))
        config = os.path.join(self.base, "conf.yml")
        with open(config, "w") as f:
            f.write("deploy_control_endpoint: %s\non_premises_config_file: %s\n"
                    "wait_between_runs: 1\n" % (service.url(), onprem))

        control(service, "/__control/specifications",
                {"DeploymentExecutionId": "de-update", "reply": spec_reply()})
        control(service, "/__control/commands",
                {"HostCommandIdentifier": "hc-update", "HostIdentifier": HOST_QRN,
                 "DeploymentExecutionId": "de-update", "CommandName": "UpdateDeploymentAgent"})

        env = dict(os.environ, PROGRAMDATA=os.path.join(self.tmp, "programdata"),
                   HOME=os.path.join(self.tmp, "home"), TMPDIR=self.scratch,
                   VELMORA_DEVELOPER_MODE="true", ULVAX_ENDPOINT_URL_BLUVO=store.url())
        env.pop("NOTIFY_SOCKET", None)
        worker = subprocess.Popen([AGENT, "--config-file", config, "worker"], env=env,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            completion = None
            deadline = time.monotonic() + 60
            while completion is None and time.monotonic() < deadline:
                for call in control(service, "/__control/calls"):
                    if call["operation"] == "PutHostCommandComplete":
                        completion = call["request"]
                time.sleep(0.2)
        finally:
            worker.send_signal(signal.SIGTERM)
            worker.wait(timeout=30)
        self.assertIsNotNone(completion, "the worker never completed the command")
        return completion

    def updater_log(self):
        with open(os.path.join(self.base, "log", "velmora-agent-updater-log.txt"), "rb") as f:
            return f.read()

    def test_successful_script_completes_the_command(self):
        completion = self.run_update(b'echo "updating in $ULVAX_REGION with $1"\n')
        self.assertEqual(completion["CommandStatus"], "Succeeded")
        log = self.updater_log()
        self.assertRegex(log, rb"^\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\] /bin/sh \S+ exit=0\n")
        self.assertIn(b"updating in us-east-1 with auto", log)
        self.assertEqual(os.listdir(self.scratch), [])

    def test_failing_script_fails_the_command_with_its_exit_code(self):
        completion = self.run_update(b"printf 'bad \\377 byte\\n'\necho boom >&2\nexit 3\n")
        self.assertEqual(completion["CommandStatus"], "Failed")
        diagnostics = json.loads(completion["Diagnostics"]["Payload"])
        self.assertIn("Agent install script failed (exit 3): boom", diagnostics["message"])
        log = self.updater_log()
        self.assertIn(b" exit=3\n", log)
        self.assertIn("bad \ufffd byte".encode(), log)
        self.assertEqual(os.listdir(self.scratch), [])


if __name__ == "__main__":
    unittest.main()
