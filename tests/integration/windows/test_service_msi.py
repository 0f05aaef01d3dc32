"""The agent's MSI package under Wine's msiexec: installation registers the service where the
registration requires it and leaves it stopped, the service starts and polls, an upgrade keeps the
operator's conf.yml, and removal takes the service and the program but leaves logs and
configuration."""

import os
import shutil
import subprocess
import unittest

import wine_service
from wine_service import INSTALL_DIR, INSTALLED_EXE, SERVICE, SOURCE_DIR, WAIT_SECONDS
from wine_service import wait_for

KEY = "AKIDWINMSI"
SECRET = "secret-win-msi"
HOST_QRN = "qrn:ulvax:iam::123456789012:user/win-msi"


def skip_reason():
    if wine_service.skip_reason():
        return wine_service.skip_reason()
    if shutil.which("wixl") is None:
        return "wixl is not installed (Debian package wixl)"
    return None


@unittest.skipIf(skip_reason(), skip_reason())
class WindowsInstallerTest(wine_service.PrefixTestCase):
    KEY = KEY
    SECRET = SECRET

    @classmethod
    def prepare(cls):
        cls.packages = [cls.package(product_version) for product_version in ("", "2.1.1")]

    @classmethod
    def package(cls, product_version):
        """Builds the package, with another product version when one is given, into a folder of
        its own; its Windows path."""
        out = os.path.join(cls.tmp, "msi-" + (product_version or "default"))
        env = dict(os.environ, BUILD_DIR=os.path.dirname(os.path.abspath(wine_service.AGENT_EXE)),
                   OUT_DIR=out)
        if product_version:
            env["MSI_PRODUCT_VERSION"] = product_version
        result = subprocess.run([os.path.join(SOURCE_DIR, "scripts", "package-windows")],
                                env=env, capture_output=True, text=True, timeout=600)
        if result.returncode != 0:
            raise AssertionError("package-windows failed:\n" + result.stdout + result.stderr)
        path = result.stdout.splitlines()[-1]
        name = os.path.basename(path)
        assert name.startswith("velmora-agent-2.1.0-") and name.endswith("-x64.msi"), name
        return "Z:" + os.path.abspath(path).replace("/", "\\")

    def msiexec(self, *args):
        result = self.prefix.wine("msiexec", *args, "/qn")
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def unix(self, windows_path):
        return self.prefix.unix_path(windows_path)

    def read(self, windows_path):
        with open(self.unix(windows_path), encoding="utf-8") as f:
            return f.read()

    def table(self, name):
        """The rows of one table of the package, each a list of its fields."""
        msi = self.packages[0][len("Z:"):].replace("\\", "/")
        text = subprocess.run(["msiinfo", "export", msi, name],
                              check=True, capture_output=True, text=True).stdout
        return [line.rstrip("\r").split("\t") for line in text.splitlines()]

    def test_the_package_restricts_the_agent_folders_and_sets_the_restart_after_a_crash(self):
        # Wine keeps no access lists or failure actions, and its icacls and sc change nothing, so
        # the commands the package runs are read from the package itself; the install below shows
        # that they run and succeed.
        system32 = '"%SystemRoot%\\System32\\'
        icacls = system32 + r'icacls.exe" "[TandrelDir]."'
        expected = {
            "RestrictAgentFolders": (
                '/d /s /c "' + icacls + " /inheritance:r /grant:r "
                "*S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F /Q && " + icacls +
                ' /setowner *S-1-5-32-544 /Q"', "4002"),
            "ConfigureServiceRecovery": (
                '/d /s /c "' + system32 + 'sc.exe" failure velmoraagent reset= 86400 '
                'actions= restart/60000/restart/60000/restart/60000"', "5850"),
        }
        actions = {row[0]: row for row in self.table("CustomAction")}
        sequence = {row[0]: row for row in self.table("InstallExecuteSequence")}
        for name, (command, position) in expected.items():
            self.assertEqual(actions[name][2:4], ["CMDEXE", command], name)
            self.assertEqual(sequence[name][1:], ['NOT REMOVE="ALL"', position], name)
        # The folders once the files are there; the recovery once the service is registered.
        self.assertLess(int(sequence["InstallFiles"][2]), 4002)
        self.assertLess(int(sequence["InstallServices"][2]), 5850)

    def test_install_start_upgrade_and_remove(self):
        self.msiexec("/i", self.packages[0])
        registration = self.prefix.service_registration()
        self.assertEqual(registration["ImagePath"], INSTALLED_EXE + " run-as-service")
        self.assertEqual(registration["DisplayName"], "Velmora Host Agent Service")
        self.assertEqual((registration["Type"], registration["Start"],
                          registration["ErrorControl"], registration["ObjectName"]),
                         ("0x10", "0x2", "0x1", "LocalSystem"))
        self.assertEqual(self.prefix.service_state(), "STOPPED")
        default = self.read(INSTALL_DIR + r"\bin\conf.yml.default")
        self.assertEqual(self.read(INSTALL_DIR + r"\conf.yml"), default)
        self.assertIn("#   sc stop velmoraagent, then sc start velmoraagent\n", default)
        self.assertIn("#log_dir: C:\\ProgramData\\Tandrel\\Velmora\\log\n", default)

        # The operator configures the agent and starts the service.
        with open(self.unix(INSTALL_DIR + r"\conf.onpremises.yml"), "w") as f:
            f.write("region: us-east-1\niam_user_qrn: %s\nulvax_access_key_id: %s\n"
                    "ulvax_secret_access_key: %s\n" % (HOST_QRN, KEY, SECRET))
        edit = "deploy_control_endpoint: %s\nwait_between_runs: 1\n" % self.service.url()
        with open(self.unix(INSTALL_DIR + r"\conf.yml"), "a") as f:
            f.write(edit)
        result = self.prefix.wine("sc", "start", SERVICE)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        wait_for(lambda: self.service.calls("PollHostCommand"), WAIT_SECONDS)
        self.assertTrue(all(c["signature_ok"] for c in self.service.calls("PollHostCommand")))
        self.assertEqual(self.prefix.service_state(), "RUNNING")
        agent_log = self.read(INSTALL_DIR + r"\log\velmora-agent.log")
        self.assertIn("entering polling loop", agent_log)

        # An upgrade replaces the program and keeps the configuration. Windows Installer stops the
        # service and waits for it (Wait="yes"); Wine's sends the stop without waiting, so the
        # program would still be in use when its files are replaced (msiexec then asks for a
        # reboot: exit 3010). The service is stopped first here.
        self.assertEqual(self.prefix.wine("sc", "stop", SERVICE).returncode, 0)
        self.assertTrue(self.prefix.wait_for_state("STOPPED"))
        self.msiexec("/i", self.packages[1])
        self.assertEqual(self.prefix.service_registration(), registration)
        self.assertEqual(self.prefix.service_state(), "STOPPED")
        self.assertEqual(self.read(INSTALL_DIR + r"\conf.yml"), default + edit)

        self.msiexec("/x", self.packages[1])
        self.assertIsNone(self.prefix.service_status())
        self.assertIsNone(self.prefix.service_registration())
        self.assertFalse(os.path.exists(self.unix(INSTALL_DIR + r"\bin")))
        self.assertEqual(self.read(INSTALL_DIR + r"\conf.yml"), default + edit)
        self.assertTrue(self.read(INSTALL_DIR + r"\log\velmora-agent.log").startswith(agent_log))
        self.assertTrue(os.path.isdir(self.unix(INSTALL_DIR + r"\ongoing-deployment")))


if __name__ == "__main__":
    unittest.main()
