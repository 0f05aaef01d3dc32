"""The real worker on an instance: region, host identifier and credentials all come from the
instance-metadata stand-in, with no on-premises file and no identity variables; and a host command
that runs no lifecycle event is acknowledged as a no-op."""

import json
import os
import shutil
import signal
import subprocess
import tempfile
import unittest
import urllib.request

from fakes import fakeserver
from fakes.commands_service import CommandsService
from agent_harness import wait_for

AGENT = os.environ.get("VELMORA_AGENT_BIN", "")
ROLE = "worker-role"
KEY = "AKIDINSTANCEROLE"
SECRET = "instance-role-secret"
TOKEN = "instance-role-session-token"
REGION = "eu-west-3"
PARTITION = "ulvax-test"
HOST = "qrn:ulvax-test:nimbrel:eu-west-3:210987654321:instance/i-0feedface0000001"


@unittest.skipUnless(AGENT, "needs the agent binary")
class WorkerIdentityTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-identity-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.imds = fakeserver.Fake("imds.py", "--region", REGION, "--account-id", "210987654321",
                                    "--instance-id", "i-0feedface0000001", "--role", ROLE,
                                    "--access-key-id", KEY, "--secret-access-key", SECRET,
                                    "--session-token", TOKEN, "--partition", PARTITION,
                                    "--require-token")
        self.addCleanup(self.imds.stop)
        # Only the instance role's key, with its session token, is accepted, and only for the
        # region the identity document names.
        self.service = CommandsService("--key", "%s:%s:%s" % (KEY, SECRET, TOKEN),
                                       "--region", REGION)
        self.addCleanup(self.service.stop)
        self.base = os.path.join(self.tmp, "pd", "Tandrel", "Velmora")
        self.config = os.path.join(self.tmp, "conf.yml")
        with open(self.config, "w") as f:
            f.write("deploy_control_endpoint: %s\nwait_between_runs: 1\n"
                    "kill_agent_max_wait_time_seconds: 5\nhttp_read_timeout: 5\nverbose: true\n"
                    % self.service.url())
        self.env = dict(os.environ,
                        PROGRAMDATA=os.path.join(self.tmp, "pd"),
                        HOME=os.path.join(self.tmp, "home"),
                        VELMORA_DEVELOPER_MODE="true",
                        ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT=self.imds.url())
        for name in ("ULVAX_REGION", "ULVAX_HOST_IDENTIFIER", "VELMORA_AGENT_CONFIG_FILE",
                     "ULVAX_ACCESS_KEY_ID", "ULVAX_SECRET_ACCESS_KEY", "ULVAX_SESSION_TOKEN",
                     "ULVAX_PROFILE"):
            self.env.pop(name, None)

    def run_worker_until(self, predicate):
        agent = subprocess.Popen([AGENT, "--config-file", self.config, "worker"], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        try:
            wait_for(predicate)
            agent.send_signal(signal.SIGTERM)
            self.assertEqual(agent.wait(timeout=20), 0)
        finally:
            if agent.poll() is None:
                agent.kill()
                agent.wait()

    def log_text(self):
        try:
            with open(os.path.join(self.base, "log", "velmora-agent.log"), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def imds_requests(self):
        with urllib.request.urlopen(self.imds.url() + "/_control/requests", timeout=10) as r:
            return json.loads(r.read())

    def queue_hook(self, host_command_id, command_name):
        document = {
            "DeploymentId": "d-identity",
            "DeploymentGroupId": "g-identity",
            "DeploymentGroupName": "identity-group",
            "ApplicationName": "identity-app",
            "Revision": {"RevisionType": "Local Directory",
                         "LocalRevision": {"Location": self.tmp, "BundleType": "directory"}},
        }
        self.service.set_specification("dx-identity", {
            "DeploymentSystem": "Velmora",
            "DeploymentSpecification": {"GenericEnvelope": {
                "Format": "JSON", "Payload": json.dumps(document)}}})
        self.service.queue_command(host_command_id, HOST, "dx-identity", command_name)

    def test_identity_and_credentials_come_from_instance_metadata(self):
        self.run_worker_until(lambda: len(self.service.calls("PollHostCommand")) > 1)
        polls = self.service.calls("PollHostCommand")
        for call in polls:
            self.assertTrue(call["signature_ok"], call["reason"])
            self.assertEqual(call["access_key_id"], KEY)
            self.assertEqual(call["headers"].get("x-qzt-security-token"), TOKEN)
            self.assertEqual(call["request"]["HostIdentifier"], HOST)
        log = self.log_text()
        self.assertIn("Resolved region: %s" % REGION, log)
        self.assertIn("Resolved host identifier: %s" % HOST, log)
        paths = [r["path"] for r in self.imds_requests() if r["method"] == "GET"]
        self.assertIn("/latest/dynamic/instance-identity/document", paths)
        self.assertIn("/latest/meta-data/iam/security-credentials/%s" % ROLE, paths)
        # The stand-in refuses token-less reads, so every data request carried the token.
        self.assertTrue(all(r["token"] for r in self.imds_requests() if r["method"] == "GET"))

    def test_command_outside_the_hook_mapping_is_acknowledged_as_noop(self):
        self.queue_hook("hc-custom", "NotALifecycleEvent")
        self.run_worker_until(lambda: self.service.calls("PutHostCommandComplete"))
        ack = self.service.calls("PutHostCommandAcknowledgement")[0]["request"]
        self.assertEqual(ack["HostCommandIdentifier"], "hc-custom")
        self.assertEqual(ack["Diagnostics"], {"Format": "JSON",
                                              "Payload": '{"IsCommandNoop":true}'})
        self.assertIn("Command NotALifecycleEvent is not in hook mapping; treating as noop.",
                      self.log_text())
        # Told to run it anyway, the dispatcher has no handler for the name.
        complete = self.service.calls("PutHostCommandComplete")[0]["request"]
        self.assertEqual(complete["CommandStatus"], "Failed")
        self.assertEqual(complete["Diagnostics"], {
            "Format": "JSON",
            "Payload": '{"error_code":5,"log":"","message":"Unsupported command type: '
                       'NotALifecycleEvent","script_name":""}'})

    def test_noop_acknowledged_as_failed_completes_as_succeeded(self):
        self.service.set_ack_status("Failed")
        self.queue_hook("hc-failed", "NotALifecycleEvent")
        self.run_worker_until(lambda: self.service.calls("PutHostCommandComplete"))
        complete = self.service.calls("PutHostCommandComplete")[0]["request"]
        self.assertEqual(complete["CommandStatus"], "Succeeded")
        self.assertEqual(complete["Diagnostics"], {
            "Format": "JSON",
            "Payload": '{"error_code":0,"log":"","message":"Succeeded: CompletedNoopCommand",'
                       '"script_name":""}'})


if __name__ == "__main__":
    unittest.main()
