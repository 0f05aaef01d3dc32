"""The command line of the real binary: texts, exit statuses, configuration and FIPS start-up."""

import os
import shutil
import subprocess
import tempfile
import unittest

AGENT = os.environ.get("VELMORA_AGENT_BIN", "build/velmora-agent")
VERSION = "2.1.0-9745926189"

GUIDANCE = {
    "update": "`update` is not supported on Windows. Update via the agent MSI installer, or let "
              "the Velmora service deliver UpdateDeploymentAgent.",
}
NOT_INSTALLED = ("The service 'velmoraagent' is not installed; run `velmora-agent "
                 "install-service` first\n")
# A systemctl that knows no unit and records what it was asked.
SYSTEMCTL = """#!/bin/sh
echo "$*" >> "$0.calls"
if [ "$1" = show ]; then echo not-found; fi
"""

FIPS_UNRESOLVED = (
    "Failed to resolve Ulvax region for FIPS validation: could not determine Ulvax region from "
    "environment or IMDS. Set ULVAX_REGION env var or run on an Nimbrel instance with IMDS "
    "enabled, or set use_fips_mode: false in the agent config.\n")


class CliTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-cli-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        os.makedirs(os.path.join(self.tmp, "home"))
        self.base = os.path.join(self.tmp, "Tandrel", "Velmora")
        self.env = dict(os.environ)
        for name in ("VELMORA_AGENT_CONFIG_FILE", "ULVAX_REGION", "ULVAX_HOST_IDENTIFIER",
                     "NOTIFY_SOCKET", "VELMORA_GITHUB_TOKEN"):
            self.env.pop(name, None)
        self.systemctl = self.write("systemctl", SYSTEMCTL)
        os.chmod(self.systemctl, 0o755)
        self.env.update(PROGRAMDATA=self.tmp, HOME=os.path.join(self.tmp, "home"),
                        ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9",
                        VELMORA_SYSTEMCTL=self.systemctl)

    def run_agent(self, *args, program=AGENT, env=None):
        return subprocess.run([program, *args], env=env or self.env, cwd=self.tmp,
                              capture_output=True, text=True, timeout=60)

    def write(self, name, text):
        path = os.path.join(self.tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_version_and_help_exit_zero(self):
        for flag in ("--version", "-v"):
            r = self.run_agent(flag)
            self.assertEqual((r.returncode, r.stdout), (0, "velmora-agent %s\n" % VERSION))
        r = self.run_agent("--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn("Ulvax Velmora Agent\n\nThe Velmora agent is a background process", r.stdout)
        # The paths this agent uses, here below PROGRAMDATA.
        self.assertIn("Configuration: %s/conf.yml\nLogs:          %s/log/\nState:         %s/\n"
                      % (self.base, self.base, self.base), r.stdout)
        self.assertIn("Install the agent as a system service", r.stdout)
        for hidden in ("worker", "run-as-service"):
            self.assertNotIn(hidden, r.stdout)
        self.assertIn("Private GitHub repos require --github-token.",
                      self.run_agent("deploy-local", "--help").stdout)

    def test_syntax_errors_exit_two(self):
        for args in ([], ["--bogus", "status"], ["status", "--bogus"], ["bogus"],
                     ["deploy-local", "--type"], ["status", "stop"]):
            r = self.run_agent(*args)
            self.assertEqual(r.returncode, 2, args)
            self.assertNotEqual(r.stderr, "", args)
        self.assertIn("Usage:", self.run_agent().stderr)

    def test_guidance_subcommands_exit_one(self):
        for command, text in GUIDANCE.items():
            r = self.run_agent(command)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", text + "\n"), command)
        for command in ("start", "stop", "restart"):
            r = self.run_agent(command)
            self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", NOT_INSTALLED), command)
        with open(self.systemctl + ".calls") as f:
            self.assertEqual(f.read().splitlines(),
                             ["show --property=LoadState --value velmoraagent.service"] * 3)
        r = self.run_agent("status")
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (3, "velmora-agent is not running\n", ""))
        # The start-up sequence ran first: the agent directories exist.
        for sub in ("state", "log", "ongoing-deployment"):
            self.assertTrue(os.path.isdir(os.path.join(self.base, sub)), sub)

    def test_broken_configuration_fails_every_subcommand(self):
        broken = self.write("broken.yml", "verbose: true\nverbose: false\n")
        expected_prefix = "Failed to load config: failed to parse config file %s: " % broken
        for command in ("start", "status", "update", "deploy-local", "worker", "install-service",
                        "uninstall-service", "run-as-service"):
            for args in (["--config-file", broken, command], [command, "--config-file", broken]):
                r = self.run_agent(*args)
                self.assertEqual(r.returncode, 1, args)
                self.assertTrue(r.stderr.startswith(expected_prefix), r.stderr)
                self.assertIn("duplicate field `verbose`", r.stderr)
        env = dict(self.env, VELMORA_AGENT_CONFIG_FILE=broken)
        r = self.run_agent("status", env=env)
        self.assertTrue(r.stderr.startswith(expected_prefix), r.stderr)

    def test_missing_and_default_configuration_files(self):
        missing = os.path.join(self.tmp, "absent.yml")
        r = self.run_agent("status", "--config-file", missing)
        self.assertEqual(r.stderr, "Failed to load config: failed to read config file %s: "
                                   "No such file or directory\n" % missing)
        os.makedirs(self.base)
        with open(os.path.join(self.base, "conf.yml"), "w") as f:
            f.write(":max_revisions: -3\r\n")
        r = self.run_agent("status")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Failed to load config: failed to parse config file %s" %
                      os.path.join(self.base, "conf.yml"), r.stderr)

    def test_config_file_choice_and_directory_failure(self):
        blocker = self.write("blocker", "a file, not a directory")
        config = self.write("conf.yml", "pid_dir: %s/state\n" % blocker)
        for args in (["--config-file", config, "status"], ["status", "--config-file", config]):
            r = self.run_agent(*args)
            # The folder is named, so the operator knows where to look.
            self.assertEqual((r.returncode, r.stderr),
                             (1, "Failed to create required directories: %s/state: "
                                 "Not a directory\n" % blocker))

    def test_fips_without_a_region_fails_every_subcommand(self):
        config = self.write("fips.yml", "use_fips_mode: true\n")
        for command in ("start", "status", "deploy-local"):
            r = self.run_agent("--config-file", config, command)
            self.assertEqual((r.returncode, r.stderr), (1, FIPS_UNRESOLVED), command)

    def test_fips_region_check(self):
        config = self.write("fips.yml", "use_fips_mode: true\n")
        r = self.run_agent("--config-file", config, "status",
                           env=dict(self.env, ULVAX_REGION="eu-west-1"))
        self.assertEqual(r.stderr, (
            "use_fips_mode is enabled but the resolved region 'eu-west-1' does not have FIPS "
            "endpoints: use_fips_mode can only be enabled in US regions, got \"eu-west-1\". Set "
            "use_fips_mode: false in the agent config or deploy the agent in a US region "
            "(us-east-*, us-west-*, us-gov-*).\n"))
        r = self.run_agent("--config-file", config, "status",
                           env=dict(self.env, ULVAX_REGION="us-gov-east-1"))
        self.assertEqual((r.returncode, r.stderr), (3, ""))

    def test_run_as_service_from_a_console_fails(self):
        r = self.run_agent("run-as-service")
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("Service failed: "), r.stderr)

    def test_legacy_name_is_deploy_local(self):
        legacy = os.path.join(self.tmp, "VELMORA-LOCAL.EXE")
        os.symlink(os.path.abspath(AGENT), legacy)
        r = self.run_agent("--type", "nonsense", "-v", program=legacy)
        self.assertEqual((r.returncode, r.stdout), (0, "velmora-local %s\n" % VERSION))
        r = self.run_agent("--help", program=legacy)
        self.assertEqual(r.returncode, 0)
        self.assertIn("Usage: velmora-agent deploy-local", r.stdout)
        r = self.run_agent("--no-such-option", program=legacy)
        self.assertEqual(r.returncode, 2)


if __name__ == "__main__":
    unittest.main()
