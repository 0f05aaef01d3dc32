"""The agent as the Windows service "velmoraagent" under Wine's service control manager: install
and uninstall, a deployment run by the started service, a stop that waits for the running hook,
and a start that fails in the service body."""

import json
import os
import shutil
import unittest

import wine_service
from wine_service import INSTALL_DIR, INSTALLED_EXE, SERVICE, WAIT_SECONDS, wait_for

KEY = "AKIDWINSERVICE"
SECRET = "secret-win-service"
HOST_QRN = "qrn:ulvax:iam::123456789012:user/win-service"
TEST_DIR = r"C:\velmora-test"
REVISION = TEST_DIR + r"\revision"
APP_DIR = r"C:\velmora-app"
MAIN_CONFIG = TEST_DIR + r"\main-conf.yml"

HOLD_HOOK = r"""@echo off
echo started> C:\velmora-test\hook-started
:wait
if exist C:\velmora-test\hook-release goto done
ping -n 2 127.0.0.1 >nul
goto wait
:done
echo finished> C:\velmora-test\hook-finished
echo hold hook done
"""


@unittest.skipIf(wine_service.skip_reason(), wine_service.skip_reason())
class WindowsServiceTest(wine_service.PrefixTestCase):
    KEY = KEY
    SECRET = SECRET
    # `main` of the service process reads this file; the service body only ever reads the
    # default conf.yml.
    SERVICE_ENVIRONMENT = {"VELMORA_DEVELOPER_MODE": "true",
                           "VELMORA_AGENT_CONFIG_FILE": MAIN_CONFIG}

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls.install_files()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def install_files(cls):
        cls.write(INSTALLED_EXE, None)
        shutil.copyfile(wine_service.AGENT_EXE, cls.prefix.unix_path(INSTALLED_EXE))
        cls.write(MAIN_CONFIG, "wait_between_runs: 1\n")
        cls.write(INSTALL_DIR + r"\conf.onpremises.yml",
                  "region: us-east-1\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                  "ulvax_secret_access_key: %s\n" % (HOST_QRN, KEY, SECRET))
        cls.default_config = ("deploy_control_endpoint: %s\nwait_between_runs: 1\n"
                              "kill_agent_max_wait_time_seconds: 300\nhttp_read_timeout: 5\n"
                              "verbose: true\n"
                              % cls.service.url())
        cls.write(INSTALL_DIR + r"\conf.yml", cls.default_config)
        cls.write(REVISION + r"\appspec.yml",
                  "version: 0.0\nos: windows\nfiles:\n  - source: app.txt\n"
                  "    destination: %s\nhooks:\n  ApplicationStart:\n"
                  "    - location: hold.bat\n      timeout: 600\n" % APP_DIR)
        cls.write(REVISION + r"\app.txt", "deployed by the service\n")
        cls.write(REVISION + r"\hold.bat", HOLD_HOOK.replace("\n", "\r\n"))

    @classmethod
    def write(cls, windows_path, text):
        path = cls.prefix.unix_path(windows_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        if text is not None:
            with open(path, "w", encoding="utf-8", newline="") as f:
                f.write(text)

    def setUp(self):
        self.prefix.agent("uninstall-service")
        self.assertIsNone(self.prefix.service_registration())
        self.service.reset()
        self.clear_hook_files()

    def clear_hook_files(self):
        for name in ("hook-started", "hook-release", "hook-finished"):
            path = self.prefix.unix_path(TEST_DIR + "\\" + name)
            if os.path.exists(path):
                os.remove(path)

    def read(self, windows_path):
        try:
            with open(self.prefix.unix_path(windows_path), encoding="utf-8") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def agent_log(self):
        return self.read(INSTALL_DIR + r"\log\velmora-agent.log")

    def wait(self, predicate):
        """`wait_for`, with the end of the agent log when the wait fails."""
        try:
            return wait_for(predicate, WAIT_SECONDS)
        except AssertionError as e:
            raise AssertionError("%s; service %s; agent log ends:\n%s\nWine's output ends:\n%s" % (
                e, self.prefix.service_status(), self.agent_log()[-3000:],
                self.prefix.system_output()[-3000:])) from None

    def assert_absent(self):
        self.assertIsNone(self.prefix.service_status())
        self.assertIsNone(self.prefix.service_registration())
        result = self.prefix.agent("uninstall-service")
        self.assertEqual((result.returncode, result.stderr),
                         (1, "Failed to uninstall service: Service does not exist.\n"))

    def install(self):
        result = self.prefix.agent("install-service")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "Service 'velmoraagent' installed successfully\n", ""))

    def test_install_registers_the_service_once(self):
        self.install()
        registration = self.prefix.service_registration()
        self.assertEqual(registration["ImagePath"], r"\\?\%s run-as-service" % INSTALLED_EXE)
        self.assertEqual(registration["DisplayName"], "Velmora Host Agent Service")
        self.assertEqual(registration["Type"], "0x10")  # own process
        self.assertEqual(registration["Start"], "0x2")  # automatic
        self.assertEqual(registration["ErrorControl"], "0x1")  # normal
        self.assertEqual(registration["ObjectName"], "LocalSystem")
        self.assertNotIn("DependOnService", registration)
        self.assertNotIn("Description", registration)
        # The system waits at shutdown for the longest drain a stop may take, and 30 seconds.
        self.assertEqual(registration["PreshutdownTimeout"], hex((7200 + 30) * 1000))
        self.assertEqual(self.prefix.service_status(), ("STOPPED", 1077))  # never started

        again = self.prefix.agent("install-service")
        self.assertEqual((again.returncode, again.stdout, again.stderr),
                         (1, "", "Failed to install service: Service exists.\n"))
        self.assertEqual(self.prefix.service_registration(), registration)

        result = self.prefix.agent("uninstall-service")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "Service 'velmoraagent' uninstalled successfully\n", ""))
        self.assert_absent()

    def test_install_refuses_a_copy_in_a_temporary_folder(self):
        temp = self.prefix.wine("cmd", "/c", "echo %TEMP%", check=True).stdout.strip()
        copy = temp + r"\velmora-agent.exe"
        shutil.copyfile(wine_service.AGENT_EXE, self.prefix.unix_path(copy))
        result = self.prefix.agent("install-service", exe=copy)
        self.assertEqual(
            (result.returncode, result.stdout, result.stderr),
            (1, "", "Failed to install service: Refusing to register service binary from a "
                    "potentially writable location: \\\\?\\%s. Install under "
                    "C:\\PROGRAMDATA\\TANDREL\\VELMORA\\ first.\n" % copy))
        self.assert_absent()

    def queue_and_wait(self, host_command_id, command_name):
        self.service.queue_command(host_command_id, HOST_QRN, "dx-win-service", command_name)
        return self.wait(lambda: self.completion(host_command_id))

    def completion(self, host_command_id):
        for call in self.service.calls("PutHostCommandComplete"):
            if call["request"]["HostCommandIdentifier"] == host_command_id:
                return call["request"]
        return None

    def test_started_service_deploys_and_a_stop_waits_for_the_running_hook(self):
        document = {
            "DeploymentId": "d-win-service",
            "DeploymentGroupId": "g-win-service",
            "DeploymentGroupName": "win-service-group",
            "ApplicationName": "win-service-app",
            "Revision": {"RevisionType": "Local Directory",
                         "LocalRevision": {"Location": REVISION, "BundleType": "directory"}},
        }
        self.service.set_specification("dx-win-service", {
            "DeploymentSystem": "Velmora",
            "DeploymentSpecification": {"GenericEnvelope": {
                "Format": "JSON", "Payload": json.dumps(document)}}})
        self.install()
        self.prefix.start_service("sc", "start", SERVICE)
        self.wait(lambda: self.prefix.service_state() == "RUNNING")

        for host_command_id, name in (("hc-download", "DownloadBundle"), ("hc-install", "Install")):
            self.assertEqual(self.queue_and_wait(host_command_id, name)["CommandStatus"],
                             "Succeeded", self.agent_log())
        self.assertEqual(self.read(APP_DIR + r"\app.txt"), "deployed by the service\n")

        self.service.queue_command("hc-start", HOST_QRN, "dx-win-service", "ApplicationStart")
        self.wait(lambda: self.read(TEST_DIR + r"\hook-started"))
        result = self.prefix.wine("sc", "stop", SERVICE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # The stop is taken at once; the service says it is stopping while it waits for the hook.
        self.wait(lambda: "Polling loop stopped" in self.agent_log())
        self.assertEqual(self.prefix.service_state(), "STOP_PENDING")
        self.assertIsNone(self.completion("hc-start"))
        self.assertEqual(self.read(TEST_DIR + r"\hook-finished"), "")
        self.write(TEST_DIR + r"\hook-release", "")
        self.wait(lambda: self.prefix.service_state() == "STOPPED")
        # No report lost: the hook ended and its outcome went out before the service stopped.
        self.assertEqual(self.read(TEST_DIR + r"\hook-finished"), "finished\n")
        self.assertEqual(self.completion("hc-start")["CommandStatus"], "Succeeded")
        self.assertEqual(self.prefix.service_status(), ("STOPPED", 0))
        self.assertIn("All command threads finished", self.agent_log())

        # Started again with `net start`. Uninstalling sends the stop itself, but waits for it
        # only so long and then leaves the service as it is.
        self.clear_hook_files()
        self.prefix.start_service("net", "start", SERVICE)
        self.wait(lambda: self.prefix.service_state() == "RUNNING")
        self.service.queue_command("hc-start-2", HOST_QRN, "dx-win-service", "ApplicationStart")
        self.wait(lambda: self.read(TEST_DIR + r"\hook-started"))
        result = self.prefix.agent("uninstall-service")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (1, "", "Failed to uninstall service: Timed out waiting for service to "
                                 "stop\n"))
        self.assertEqual(self.prefix.service_state(), "STOP_PENDING")
        self.assertIsNotNone(self.prefix.service_registration())
        self.assertIsNone(self.completion("hc-start-2"))
        self.write(TEST_DIR + r"\hook-release", "")
        self.wait(lambda: self.prefix.service_state() == "STOPPED")
        self.assertEqual(self.completion("hc-start-2")["CommandStatus"], "Succeeded")

        # A running service is stopped, then removed.
        self.prefix.start_service("sc", "start", SERVICE)
        self.wait(lambda: self.prefix.service_state() == "RUNNING")
        polls = len(self.service.calls("PollHostCommand"))
        self.wait(lambda: len(self.service.calls("PollHostCommand")) > polls)
        result = self.prefix.agent("uninstall-service")
        self.assertEqual((result.returncode, result.stdout, result.stderr),
                         (0, "Service 'velmoraagent' uninstalled successfully\n", ""))
        # Marked for deletion, the service goes once its process has closed its handles.
        self.wait(lambda: self.prefix.service_status() is None)
        self.assert_absent()

    def test_broken_default_configuration_writes_one_bootstrap_line(self):
        bootstrap_log = INSTALL_DIR + r"\log\service-bootstrap.log"
        before = self.read(bootstrap_log)
        agent_log = self.agent_log()
        self.write(INSTALL_DIR + r"\conf.yml", "wait_between_runs: [1\n")
        self.addCleanup(self.write, INSTALL_DIR + r"\conf.yml", self.default_config)
        self.install()
        # The service stops with an error as soon as it has started; whether `sc start` still saw
        # it starting or already stopped depends on the load of the machine, so only what the
        # service left behind is judged.
        self.prefix.start_service("sc", "start", SERVICE, check=False)
        self.wait(lambda: self.read(bootstrap_log) != before)
        self.wait(lambda: self.prefix.service_state() == "STOPPED")
        self.assertEqual(self.prefix.service_status(), ("STOPPED", 1))

        lines = self.read(bootstrap_log)[len(before):].splitlines(keepends=True)
        self.assertEqual(len(lines), 1, lines)
        self.assertRegex(lines[0], r"^\[SystemTime \{ intervals: \d{17,} \}\] .*conf\.yml.*\n$")
        self.assertEqual(self.agent_log(), agent_log)


if __name__ == "__main__":
    unittest.main()
