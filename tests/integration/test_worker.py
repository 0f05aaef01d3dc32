"""The real `velmora-agent worker` against the commands-service stand-in, everything on
127.0.0.1: the call sequence of a host command, crash recovery after kill -9, and shutdown on
SIGINT and SIGTERM."""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import unittest

from fakes.commands_service import CommandsService
from agent_harness import wait_for

AGENT = os.environ.get("VELMORA_AGENT_BIN", "")
KEY = "AKIDWORKERTEST"
SECRET = "secret-worker-test"
HOST_QRN = "qrn:ulvax:iam::123456789012:user/worker-test"


@unittest.skipUnless(AGENT, "needs the agent binary")
class WorkerTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.service = CommandsService("--key", "%s:%s" % (KEY, SECRET), "--region", "us-east-1")
        self.addCleanup(self.service.stop)
        self.base = os.path.join(self.tmp, "pd", "Tandrel", "Velmora")
        self.tracking = os.path.join(self.base, "ongoing-deployment")
        self.revision = os.path.join(self.tmp, "revision")
        os.makedirs(self.revision)
        with open(os.path.join(self.revision, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: linux\n")
        onprem = os.path.join(self.tmp, "conf.onpremises.yml")
        with open(onprem, "w") as f:
            f.write("region: us-east-1\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                    "ulvax_secret_access_key: %s\n" % (HOST_QRN, KEY, SECRET))
        self.config = os.path.join(self.tmp, "conf.yml")
        with open(self.config, "w") as f:
            f.write("deploy_control_endpoint: %s\non_premises_config_file: %s\n"
                    "wait_between_runs: 1\nkill_agent_max_wait_time_seconds: 5\n"
                    "http_read_timeout: 5\nverbose: true\n" % (self.service.url(), onprem))
        self.env = dict(os.environ,
                        PROGRAMDATA=os.path.join(self.tmp, "pd"),
                        HOME=os.path.join(self.tmp, "home"),
                        VELMORA_DEVELOPER_MODE="true",
                        ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9")
        for name in ("ULVAX_REGION", "ULVAX_HOST_IDENTIFIER", "VELMORA_AGENT_CONFIG_FILE"):
            self.env.pop(name, None)
        self.agents = []

    def tearDown(self):
        for agent in self.agents:
            if agent.poll() is None:
                agent.kill()
                agent.wait()

    def start_agent(self):
        agent = subprocess.Popen([AGENT, "--config-file", self.config, "worker"], env=self.env,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.agents.append(agent)
        return agent

    def stop_agent(self, agent, signo=signal.SIGTERM):
        agent.send_signal(signo)
        return agent.wait(timeout=20)

    def log_lines(self):
        try:
            with open(os.path.join(self.base, "log", "velmora-agent.log"), encoding="utf-8") as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def polls(self):
        return len(self.service.calls("PollHostCommand"))

    def queue_download(self, host_command_id, execution_id, deployment_id):
        document = {
            "DeploymentId": deployment_id,
            "DeploymentGroupId": "g-worker",
            "DeploymentGroupName": "worker-group",
            "ApplicationName": "worker-app",
            "Revision": {"RevisionType": "Local Directory",
                         "LocalRevision": {"Location": self.revision,
                                           "BundleType": "directory"}},
        }
        self.service.set_specification(execution_id, {
            "DeploymentSystem": "Velmora",
            "DeploymentSpecification": {"GenericEnvelope": {
                "Format": "JSON", "Payload": json.dumps(document)}}})
        self.service.queue_command(host_command_id, HOST_QRN, execution_id, "DownloadBundle")

    def service_calls(self):
        return [c for c in self.service.calls() if not c["operation"].startswith("IMDS")]

    def test_host_command_call_sequence(self):
        self.queue_download("hc-1", "dx-1", "d-1")
        agent = self.start_agent()
        wait_for(lambda: self.service.calls("PutHostCommandComplete"))
        self.assertEqual(self.stop_agent(agent), 0)

        calls = self.service_calls()
        self.assertTrue(all(c["signature_ok"] for c in calls))
        sequence = [c["operation"] for c in calls]
        first = sequence.index("GetDeploymentSpecification")
        self.assertEqual(sequence[first - 1], "PollHostCommand")
        # The poller polls again at once after a dispatch, so its polls may fall anywhere
        # between the command thread's calls; those calls keep their order.
        command_calls = [c for c in calls[first:] if c["operation"] != "PollHostCommand"]
        self.assertEqual([c["operation"] for c in command_calls[:3]],
                         ["GetDeploymentSpecification", "PutHostCommandAcknowledgement",
                          "PutHostCommandComplete"])
        spec_request = command_calls[0]["request"]
        self.assertEqual(spec_request["DeploymentExecutionId"], "dx-1")
        self.assertEqual(spec_request["HostIdentifier"], HOST_QRN)
        ack = command_calls[1]["request"]
        self.assertEqual(ack["HostCommandIdentifier"], "hc-1")
        self.assertEqual(ack["Diagnostics"], {"Format": "JSON",
                                              "Payload": '{"IsCommandNoop":false}'})
        complete = command_calls[2]["request"]
        self.assertEqual(complete["HostCommandIdentifier"], "hc-1")
        self.assertEqual(complete["CommandStatus"], "Succeeded")
        self.assertEqual(complete["Diagnostics"], {
            "Format": "JSON",
            "Payload": '{"error_code":0,"log":"","message":"Succeeded: BundleSource=downloaded",'
                       '"script_name":""}'})
        self.assertEqual(os.listdir(self.tracking), [])

    def test_command_acknowledged_as_succeeded_is_not_reported(self):
        self.service.set_ack_status("Succeeded")
        self.queue_download("hc-2", "dx-2", "d-2")
        agent = self.start_agent()
        wait_for(lambda: self.service.calls("PutHostCommandAcknowledgement"))
        count = self.polls()
        wait_for(lambda: self.polls() > count + 1)
        self.assertEqual(self.stop_agent(agent), 0)
        self.assertEqual(self.service.calls("PutHostCommandComplete"), [])

    def test_crash_while_reporting_sends_the_recorded_outcome_after_restart(self):
        # The completion report hangs, so the command stays tracked, with the outcome it is
        # reporting, until the agent is killed.
        self.service.fault("PutHostCommandComplete", delay=60)
        self.queue_download("hc-3", "dx-3", "d-3")
        agent = self.start_agent()
        wait_for(lambda: self.service.calls("PutHostCommandComplete"))
        succeeded = ('{"error_code":0,"log":"","message":"Succeeded: BundleSource=downloaded",'
                     '"script_name":""}')
        with open(os.path.join(self.tracking, "d-3")) as f:
            self.assertEqual(f.read(), "hc-3\noutcome Succeeded\ndiagnostics " + succeeded)
        agent.kill()
        agent.wait()
        self.service.reset()

        # The first restart's report fails: the record stays for the next start.
        self.service.fault("PutHostCommandComplete", status=500,
                           body='{"__type":"ServerException","message":"unavailable"}')
        agent = self.start_agent()
        wait_for(lambda: self.polls() > 0)
        self.assertEqual(self.stop_agent(agent, signal.SIGINT), 0)
        self.assertTrue(os.path.exists(os.path.join(self.tracking, "d-3")))
        self.assertTrue(any("Failed to report crash recovery for d-3: " in line
                            for line in self.log_lines()))
        self.service.reset()

        agent = self.start_agent()
        wait_for(lambda: self.polls() > 0)
        self.assertEqual(self.stop_agent(agent), 0)
        calls = self.service_calls()
        self.assertEqual(calls[0]["operation"], "PutHostCommandComplete")
        self.assertEqual(calls[0]["request"]["HostCommandIdentifier"], "hc-3")
        self.assertEqual(calls[0]["request"]["CommandStatus"], "Succeeded")
        self.assertEqual(calls[0]["request"]["Diagnostics"],
                         {"Format": "JSON", "Payload": succeeded})
        self.assertFalse(os.path.exists(os.path.join(self.tracking, "d-3")))

    def test_junk_in_the_tracking_directory_does_not_stop_the_worker(self):
        os.makedirs(os.path.join(self.tracking, "a-directory"))
        for name, content in (("d-empty", b""), ("d-huge", b"h" * 5000),
                              ("d-\xc3\xa9".encode(), b"hc-\xff"), ("x..y", b"hc-x")):
            with open(os.path.join(os.fsencode(self.tracking), os.fsencode(name)), "wb") as f:
                f.write(content)
        agent = self.start_agent()
        wait_for(lambda: self.polls() > 1)
        self.assertEqual(self.stop_agent(agent), 0)

    def test_signals_stop_the_worker_after_the_pause(self):
        for signo in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=signo):
                agent = self.start_agent()
                wait_for(lambda: any("Sleeping" in line for line in self.log_lines()))
                agent.send_signal(signo)
                self.assertEqual(agent.wait(timeout=20), 0)
                lines = self.log_lines()
                self.assertIn("INFO Polling loop stopped — waiting for in-flight commands",
                              lines[-3])
                self.assertIn("INFO All command threads finished — shutdown complete", lines[-2])
                self.assertRegex(lines[-1], r"INFO Worker \d+ shutting down$")
                os.remove(os.path.join(self.base, "log", "velmora-agent.log"))

    def test_a_broken_pipe_does_not_end_the_worker(self):
        agent = self.start_agent()
        wait_for(lambda: self.polls() > 0)
        agent.send_signal(signal.SIGPIPE)
        count = self.polls()
        wait_for(lambda: self.polls() > count + 1)
        self.assertEqual(self.stop_agent(agent), 0)

    def run_hook(self, name, script):
        """Deploys a revision whose BeforeInstall hook runs `script`, which writes the process
        ids it names to the file in its first argument; returns the agent and those ids once
        they are written."""
        revision = os.path.join(self.tmp, name + "-revision")
        os.makedirs(revision)
        with open(os.path.join(revision, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: linux\nhooks:\n  BeforeInstall:\n"
                    "    - location: hook.sh\n      timeout: 120\n")
        started = os.path.join(self.tmp, name + ".pids")
        with open(os.path.join(revision, "hook.sh"), "w") as f:
            f.write("#!/bin/sh\nset -- '%s'\n%s" % (started, script))
        os.chmod(os.path.join(revision, "hook.sh"), 0o755)
        self.revision = revision
        self.queue_download("hc-dl", "dx-" + name, "d-" + name)
        agent = self.start_agent()
        wait_for(lambda: self.service.calls("PutHostCommandComplete"))
        self.service.queue_command("hc-hook", HOST_QRN, "dx-" + name, "BeforeInstall")
        wait_for(lambda: os.path.exists(started), timeout=30.0)
        with open(started) as f:
            return agent, [int(word) for word in f.read().split()]

    def test_at_the_shutdown_timeout_running_hooks_are_ended_and_the_log_is_complete(self):
        # Deaf to SIGTERM, and longer than the agent is willing to wait at shutdown.
        agent, (script_pid,) = self.run_hook(
            "stubborn", "trap '' TERM\necho $$ > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\nsleep 60\n")
        self.addCleanup(kill_group_if_alive, script_pid)

        agent.send_signal(signal.SIGTERM)
        self.assertEqual(agent.wait(timeout=60), 0)
        wait_for(lambda: not process_alive(script_pid), timeout=10.0)
        lines = self.log_lines()
        self.assertTrue(any("Shutdown timeout reached, 1 commands still in flight" in line
                            for line in lines), lines[-5:])
        # Command threads may still add lines while the process ends; the worker's own last line
        # made it to the file.
        self.assertTrue(any(re.search(r"INFO Worker \d+ shutting down$", line) for line in lines))

    def test_what_a_hook_started_dies_after_kill_9_once_the_agent_restarts(self):
        # A background job of the script's own shell: it is no child of the agent.
        agent, (background, script) = self.run_hook(
            "forking", "sleep 300 >/dev/null 2>&1 &\necho $! $$ > \"$1.tmp\"\n"
            "mv \"$1.tmp\" \"$1\"\nsleep 300\n")
        self.addCleanup(kill_group_if_alive, script)
        self.addCleanup(kill_if_alive, background)
        tracking_file = os.path.join(self.tracking, "d-forking")
        wait_for(lambda: len(read_text(tracking_file).splitlines()) == 2)
        self.assertEqual(read_text(tracking_file).splitlines()[0], "hc-hook")

        agent.kill()
        agent.wait()
        wait_for(lambda: not process_alive(script), timeout=10.0)
        self.assertTrue(process_alive(background))
        self.service.reset()

        agent = self.start_agent()
        wait_for(lambda: self.polls() > 0)
        self.assertEqual(self.stop_agent(agent), 0)
        wait_for(lambda: not process_alive(background), timeout=10.0)
        completions = self.service.calls("PutHostCommandComplete")
        self.assertEqual([(c["request"]["HostCommandIdentifier"], c["request"]["CommandStatus"])
                          for c in completions], [("hc-hook", "Failed")])
        self.assertFalse(os.path.exists(tracking_file))
        self.assertTrue(any("Killed the processes the interrupted hook script of d-forking left "
                            "running" in line for line in self.log_lines()))


def read_text(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def kill_if_alive(pid):
    """Leaves no process of a failed test behind."""
    if process_alive(pid):
        os.kill(pid, signal.SIGKILL)



def kill_group_if_alive(pid):
    """Leaves no script of a failed test behind."""
    if process_alive(pid):
        os.killpg(pid, signal.SIGKILL)


def process_alive(pid):
    """True while `pid` runs; a zombie waiting for its parent counts as ended."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


if __name__ == "__main__":
    unittest.main()
