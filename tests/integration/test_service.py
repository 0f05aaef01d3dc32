"""The agent under the service manager: systemd's notify protocol stands in for the Service
Control Manager, a stub systemctl and a private unit directory for the real ones."""

import os
import socket
import stat
import subprocess
import tempfile
import textwrap
import unittest
from pathlib import Path

AGENT = os.environ["VELMORA_AGENT_BIN"]
NOT_UNDER_SCM = (
    "`run-as-service` must be invoked by the Windows Service Control Manager. To run the "
    "worker in a console for debugging, use `velmora-agent worker` instead."
)


class ServiceTestCase(unittest.TestCase):
    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = Path(self._tmp.name)
        self.programdata = self.tmp / "programdata"
        self.base = self.programdata / "Tandrel" / "Velmora"
        self.base.mkdir(parents=True)
        self.units = self.tmp / "units"
        self.units.mkdir()
        self.calls = self.tmp / "systemctl-calls"
        systemctl = self.tmp / "systemctl"
        systemctl.write_text(textwrap.dedent(f"""\
            #!/bin/sh
            echo "$*" >> '{self.calls}'
            if [ "$1" = show ]; then echo inactive; fi
            exit 0
            """))
        systemctl.chmod(systemctl.stat().st_mode | stat.S_IXUSR)
        self.env = dict(os.environ)
        for name in ("NOTIFY_SOCKET", "VELMORA_AGENT_CONFIG_FILE"):
            self.env.pop(name, None)
        self.env.update(
            PROGRAMDATA=str(self.programdata),
            HOME=str(self.tmp / "home"),
            ULVAX_REGION="us-east-1",
            ULVAX_HOST_IDENTIFIER="qrn:ulvax:ec2:us-east-1:123456789012:instance/i-0123",
            VELMORA_SYSTEMD_UNIT_DIR=str(self.units),
            VELMORA_SYSTEMCTL=str(systemctl),
        )

    def tearDown(self):
        self._tmp.cleanup()

    def agent(self, *args, timeout=120):
        return subprocess.run([AGENT, *args], env=self.env, capture_output=True, text=True,
                              timeout=timeout, stdin=subprocess.DEVNULL)

    def notify_socket(self):
        sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        path = self.tmp / "notify"
        sock.bind(str(path))
        self.addCleanup(sock.close)
        self.env["NOTIFY_SOCKET"] = str(path)
        return sock

    @staticmethod
    def messages(sock):
        sock.setblocking(False)
        out = []
        while True:
            try:
                out.append(sock.recv(4096).decode())
            except BlockingIOError:
                return out

    def systemctl_calls(self):
        return self.calls.read_text().splitlines() if self.calls.exists() else []


class RunAsServiceTest(ServiceTestCase):
    def test_outside_the_service_manager_it_refuses(self):
        result = self.agent("run-as-service")
        self.assertEqual(result.returncode, 1)
        self.assertIn(f"Service failed: {NOT_UNDER_SCM}", result.stdout + result.stderr)

    def test_sigterm_is_the_stop_control_and_the_service_reports_stopped_cleanly(self):
        # The commands endpoint leads nowhere, so the worker may also end by itself at start-up;
        # either way the service stops with exit code 0.
        (self.base / "conf.yml").write_text("deploy_control_endpoint: https://127.0.0.1:9\n")
        sock = self.notify_socket()
        agent = subprocess.Popen([AGENT, "run-as-service"], env=self.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.addCleanup(agent.kill)
        sock.settimeout(60)
        received = [sock.recv(4096).decode(), sock.recv(4096).decode()]
        self.assertEqual(received, ["STATUS=Starting", "READY=1\nSTATUS=Running"])
        agent.terminate()
        _, stderr = agent.communicate(timeout=120)
        self.assertEqual(agent.returncode, 0, stderr)
        self.assertEqual(self.messages(sock), ["STOPPING=1\nSTATUS=Stopped\nEXIT_STATUS=0"])
        self.assertEqual((self.base / ".version").read_text(), "agent_version: 2.1.0-9745926189")
        self.assertIn(" INFO Worker ", (self.base / "log" / "velmora-agent.log").read_text())
        self.assertFalse((self.base / "log" / "service-bootstrap.log").exists())

    def test_a_broken_default_configuration_stops_the_service_with_a_bootstrap_line(self):
        # The service reads only the default file, whatever the environment names.
        good = self.tmp / "good.yml"
        good.write_text("verbose: false\n")
        self.env["VELMORA_AGENT_CONFIG_FILE"] = str(good)
        (self.base / "conf.yml").write_text("verbose: [unclosed\n")
        sock = self.notify_socket()
        result = self.agent("run-as-service")
        # A failure status, so that systemd shows the unit failed (and restarts it).
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.messages(sock), [
            "STATUS=Starting",
            "STOPPING=1\nSTATUS=Stopped\nEXIT_STATUS=1",
        ])
        lines = (self.base / "log" / "service-bootstrap.log").read_text().splitlines()
        self.assertEqual(len(lines), 1)
        self.assertRegex(lines[0], r"^\[SystemTime \{ intervals: \d+ \}\] .*conf\.yml")
        self.assertFalse((self.base / "log" / "velmora-agent.log").exists())


class InstallServiceTest(ServiceTestCase):
    def test_install_from_outside_the_install_directory_is_refused(self):
        result = self.agent("install-service")
        self.assertEqual(result.returncode, 1)
        exe = os.path.realpath(AGENT)
        self.assertIn(
            "Failed to install service: Refusing to register service binary from a potentially "
            f"writable location: {exe}. Install under /opt/Tandrel/Velmora/ first.",
            result.stdout + result.stderr)
        self.assertEqual(list(self.units.iterdir()), [])
        self.assertEqual(self.systemctl_calls(), [])

    def test_uninstall_removes_a_stopped_service(self):
        unit = self.units / "velmoraagent.service"
        unit.write_text("[Service]\n")
        result = self.agent("uninstall-service")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Service 'velmoraagent' uninstalled successfully", result.stdout)
        self.assertFalse(unit.exists())
        self.assertEqual(self.systemctl_calls(), [
            "show --property=ActiveState --value velmoraagent.service",
            "disable velmoraagent.service",
            "daemon-reload",
        ])

    def test_uninstall_of_a_missing_service_fails(self):
        result = self.agent("uninstall-service")
        self.assertEqual(result.returncode, 1)
        self.assertIn("Failed to uninstall service: The specified service does not exist as an "
                      "installed service.", result.stdout + result.stderr)


if __name__ == "__main__":
    unittest.main()
