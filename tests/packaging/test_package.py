"""The Debian package built by scripts/package-deb: its contents, an installation into a throwaway
root with the maintainer scripts run against stand-in systemd tools, and the unit, sample
configuration, manual page and completion it generates from the program's own definitions.

VELMORA_DEB names the package, VELMORA_DOCGEN the generator built beside it. Nothing here touches
the real system: dpkg works on a root below a temporary directory (DPKG_ROOT for the scripts),
systemctl / deb-systemd-helper / deb-systemd-invoke are stand-ins that log their calls, and the
agent's data directory (PROGRAMDATA) lies inside that root.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
DEB = os.environ.get("VELMORA_DEB", "")
DOCGEN = os.environ.get("VELMORA_DOCGEN", os.path.join(SOURCE, "build", "velmora-docgen"))
BASE = "opt/Tandrel/Velmora"
AGENT = BASE + "/bin/velmora-agent"
UNIT = "lib/systemd/system/velmoraagent.service"
SAMPLE = os.path.join(SOURCE, "examples", "sample-app")

# Logs each call as one line "<tool> <args>". While $STUBS/service.running exists the service runs a
# deployment; stopping it lets that deployment finish and waits for its exit status in
# $STUBS/service.exit, as systemctl stop waits for the agent.
STUB = textwrap.dedent("""\
    #!/bin/sh
    tool=${0##*/}
    echo "$tool $*" >>"$STUBS/calls.log"
    case "$tool $1" in
      "deb-systemd-helper was-enabled") [ ! -e "$STUBS/disabled" ] ;;
      "deb-systemd-invoke stop")
        if [ -e "$STUBS/service.running" ]; then
          echo "state present at stop: $(test -d "$PROGRAMDATA/Tandrel/Velmora/state" && echo yes)" \\
            >>"$STUBS/calls.log"
          touch "$STUBS/release"
          while [ ! -e "$STUBS/service.exit" ]; do sleep 0.05; done
          rm -f "$STUBS/service.running"
        fi ;;
    esac
    """)


def run(args, **kwargs):
    kwargs.setdefault("capture_output", True)
    kwargs.setdefault("text", True)
    kwargs.setdefault("timeout", 300)
    result = subprocess.run(args, **kwargs)
    if result.returncode != 0:
        raise AssertionError("%s exited %d\nstdout:\n%s\nstderr:\n%s" %
                             (args, result.returncode, result.stdout, result.stderr))
    return result


def field(control, name):
    return re.search(r"^%s: (.*)$" % name, control, re.M).group(1)


def revision_into(dest, target, release=None):
    """The sample application with `target` as its destination; with `release`, ApplicationStart
    waits for that file to appear (a deployment that is still running)."""
    shutil.copytree(SAMPLE, dest, symlinks=True)
    for name in ("appspec.yml", os.path.join("scripts", "common.sh")):
        path = os.path.join(dest, name)
        with open(path) as f:
            text = f.read().replace("/tmp/velmora-sample-app", target)
        with open(path, "w") as f:
            f.write(text)
    if release:
        with open(os.path.join(dest, "scripts", "write_status_page.sh"), "a") as f:
            f.write('\ntouch "%s.started"\nwhile [ ! -e "%s" ]; do sleep 0.05; done\n'
                    % (release, release))


@unittest.skipUnless(DEB, "VELMORA_DEB names no package (scripts/package-deb builds one)")
class PackageTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-deb-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def contents(self):
        lines = run(["dpkg-deb", "--contents", DEB]).stdout.splitlines()
        return {re.sub(r"^\./", "", l.split()[5]).rstrip("/"): l.split() for l in lines}

    def extract(self, root):
        run(["dpkg-deb", "-x", DEB, root])

    def test_contents_and_control(self):
        entries = self.contents()
        expected = {
            AGENT: "-rwxr-xr-x",
            "usr/bin/velmora-agent": "lrwxrwxrwx",
            BASE + "/conf.yml": "-rw-r--r--",
            UNIT: "-rw-r--r--",
            "usr/share/man/man8/velmora-agent.8.gz": "-rw-r--r--",
            "usr/share/bash-completion/completions/velmora-agent": "-rw-r--r--",
            "usr/share/doc/velmora-agent/copyright": "-rw-r--r--",
        }
        for path, mode in expected.items():
            self.assertIn(path, entries)
            self.assertEqual((entries[path][0], entries[path][1]), (mode, "root/root"), path)
        self.assertEqual(entries["usr/bin/velmora-agent"][-1], "/" + AGENT)
        self.assertEqual({l[1] for l in entries.values()}, {"root/root"})

        info = run(["dpkg-deb", "--info", DEB]).stdout
        control = run(["dpkg-deb", "--field", DEB]).stdout
        self.assertEqual(field(control, "Package"), "velmora-agent")
        self.assertEqual(field(control, "Architecture"), "amd64")
        self.assertRegex(field(control, "Depends"), r"\blibc6 \(>= [^)]+\)")
        for script in ("postinst", "prerm", "postrm", "conffiles", "md5sums"):
            self.assertRegex(info, r"\b%s\b" % script)
        self.assertEqual(run(["dpkg-deb", "--info", DEB, "conffiles"]).stdout,
                         "/%s/conf.yml\n" % BASE)
        root = os.path.join(self.tmp, "root")
        self.extract(root)
        version = run([os.path.join(root, AGENT), "--version"]).stdout
        self.assertEqual(version, "velmora-agent %s\n" % field(control, "Version"))
        self.assertTrue(os.path.basename(DEB).startswith(
            "velmora-agent_%s_amd64.deb" % field(control, "Version")))

    def test_unit_is_what_install_service_writes(self):
        root = os.path.join(self.tmp, "root")
        self.extract(root)
        units = os.path.join(self.tmp, "units")
        os.makedirs(units)
        # install-service accepts only an executable below /opt/Tandrel/Velmora, so the test runs
        # it in a mount namespace of its own where the throwaway root's /opt is /opt.
        probe = subprocess.run(["unshare", "-m", "true"], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here (needs root): %s" % probe.stderr)
        env = dict(os.environ, HOME=self.tmp, VELMORA_SYSTEMD_UNIT_DIR=units,
                   VELMORA_SYSTEMCTL="true")
        env.pop("PROGRAMDATA", None)
        env.pop("VELMORA_AGENT_CONFIG_FILE", None)
        out = run(["unshare", "-m", "sh", "-c",
                   'mount --bind "$1/opt" /opt && exec /%s install-service' % AGENT, "sh", root],
                  env=env)
        self.assertEqual(out.stdout, "Service 'velmoraagent' installed successfully\n")
        with open(os.path.join(units, "velmoraagent.service"), "rb") as written, \
                open(os.path.join(root, UNIT), "rb") as packaged:
            self.assertEqual(written.read(), packaged.read())

    def test_sample_configuration_states_the_built_in_defaults(self):
        root = os.path.join(self.tmp, "root")
        self.extract(root)
        with open(os.path.join(root, BASE, "conf.yml")) as f:
            lines = f.read().splitlines()
        env = {k: v for k, v in os.environ.items() if k != "PROGRAMDATA"}

        def check(text):
            path = os.path.join(self.tmp, "conf.yml")
            with open(path, "w") as f:
                f.write(text)
            return json.loads(run([DOCGEN, "check-config", path], env=env).stdout)

        self.assertEqual(check("\n".join(lines)), {"unknown": [], "equals_defaults": True})
        key_lines = [i for i, l in enumerate(lines) if re.match(r"#[a-z_]+:", l)]
        self.assertGreater(len(key_lines), 30)
        # One key at a time, so a failure names the key whose stated default is wrong.
        for i in key_lines:
            uncommented = lines[:i] + [lines[i][1:]] + lines[i + 1:]
            self.assertEqual(check("\n".join(uncommented)),
                             {"unknown": [], "equals_defaults": True}, lines[i])

    def test_manual_page_renders_every_command_key_and_section(self):
        root = os.path.join(self.tmp, "root")
        self.extract(root)
        page = os.path.join(root, "usr/share/man/man8/velmora-agent.8.gz")
        env = dict(os.environ, MANWIDTH="200", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
        rendered = run(["man", "--warnings", "-P", "cat", "-l", page], env=env)
        self.assertEqual(rendered.stderr, "")
        text = re.sub(r".\x08", "", rendered.stdout)
        cli = json.loads(run([DOCGEN, "cli"]).stdout)
        for command in cli["commands"]:
            self.assertRegex(text, r"(?m)^ {7}%s\s" % re.escape(command["name"]))
        for option in cli["commands"][5]["options"]:
            self.assertIn(option["names"][-1], text)
        with open(os.path.join(root, BASE, "conf.yml")) as f:
            keys = re.findall(r"^#?([a-z_]+):", f.read(), re.M)
        for key in keys:
            self.assertRegex(text, r"\n {7}%s \(default: " % key)
        for heading in ("NAME", "SYNOPSIS", "COMMANDS", "CONFIGURATION", "FILES", "ENVIRONMENT",
                        "EXIT STATUS"):
            self.assertRegex(text, r"\n%s\n" % heading)
        self.assertIn("VELMORA_AGENT_CONFIG_FILE", text)
        self.assertIn("/opt/Tandrel/Velmora/conf.yml", text)

    def test_bash_completion(self):
        root = os.path.join(self.tmp, "root")
        self.extract(root)
        script = os.path.join(root, "usr/share/bash-completion/completions/velmora-agent")
        cases = [
            (["velmora-agent", ""], "deploy-local", "worker"),
            (["velmora-agent", "--config-file", "x", "de"], "deploy-local", "update"),
            (["velmora-agent", "deploy-local", "--ty"], "--type", "--version"),
            (["velmora-agent", "deploy-local", "-t", ""], "directory tgz tar zip", "DISALLOW"),
            (["velmora-agent", "deploy-local", "-b", "O"], "OVERWRITE", "DISALLOW"),
            (["velmora-agent", "--"], "--config-file", "--bundle-location"),
        ]
        for words, present, absent in cases:
            bash = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); ' \
                   '_velmora_agent; echo "${COMPREPLY[*]}"'
            got = run(["bash", "-c", bash, "bash", script] + words).stdout.split()
            for word in present.split():
                self.assertIn(word, got, words)
            self.assertNotIn(absent, got, words)


@unittest.skipUnless(DEB, "VELMORA_DEB names no package (scripts/package-deb builds one)")
class MaintainerScriptsTest(unittest.TestCase):
    """dpkg itself installs, upgrades, removes and purges the package in a throwaway root."""

    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-dpkg-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "root")
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers",
                  "run/systemd/system"):  # the last one: systemd runs this root
            os.makedirs(os.path.join(self.root, d))
        open(os.path.join(self.root, "var/lib/dpkg/status"), "w").close()
        self.stubs = os.path.join(self.tmp, "stubs")
        os.makedirs(self.stubs)
        for tool in ("systemctl", "deb-systemd-helper", "deb-systemd-invoke"):
            path = os.path.join(self.stubs, tool)
            with open(path, "w") as f:
                f.write(STUB)
            os.chmod(path, 0o755)
        self.base = os.path.join(self.root, BASE)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("VELMORA_AGENT_CONFIG_FILE", "NOTIFY_SOCKET", "ULVAX_REGION")}
        os.makedirs(os.path.join(self.tmp, "home"))
        self.env.update(PATH=self.stubs + ":" + os.environ["PATH"], STUBS=self.stubs,
                        PROGRAMDATA=os.path.join(self.root, "opt"),
                        HOME=os.path.join(self.tmp, "home"),
                        ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9")

    def dpkg(self, *args):
        return run(["dpkg", "--root=" + self.root, "--force-script-chrootless",
                    "--force-depends", "--force-not-root", "--log=/dev/null", *args],
                   env=self.env)

    def calls(self):
        """The stand-ins' calls since the last look."""
        path = os.path.join(self.stubs, "calls.log")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            lines = f.read().splitlines()
        os.remove(path)
        return lines

    def assert_in_order(self, calls, expected):
        positions = []
        for call in expected:
            self.assertIn(call, calls)
            positions.append(calls.index(call))
        self.assertEqual(positions, sorted(positions), calls)

    def upgraded_package(self):
        """The same package with a higher version: what an upgrade installs."""
        tree = os.path.join(self.tmp, "tree")
        run(["dpkg-deb", "-R", DEB, tree])
        control = os.path.join(tree, "DEBIAN", "control")
        with open(control) as f:
            text = f.read()
        with open(control, "w") as f:
            f.write(re.sub(r"^Version: (.*)$", r"Version: \1+1", text, flags=re.M))
        deb = os.path.join(self.tmp, "upgrade.deb")
        run(["dpkg-deb", "--root-owner-group", "-b", tree, deb])
        return deb

    def deploy_local(self, revision, **kwargs):
        return subprocess.Popen(
            [os.path.join(self.root, AGENT), "deploy-local", "--bundle-location", revision],
            env=self.env, cwd=self.tmp, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, **kwargs)

    def test_install_upgrade_remove_purge(self):
        unit = "velmoraagent.service"
        self.dpkg("-i", DEB)
        self.assert_in_order(self.calls(), [
            "deb-systemd-helper --quiet was-enabled " + unit, "deb-systemd-helper enable " + unit,
            "systemctl --system daemon-reload", "deb-systemd-invoke start " + unit])

        # The installed agent deploys the sample application; its data lives in the root.
        app = os.path.join(self.tmp, "app")
        revision = os.path.join(self.tmp, "revision")
        revision_into(revision, app)
        deployment = self.deploy_local(revision)
        out, err = deployment.communicate(timeout=300)
        self.assertEqual(deployment.returncode, 0, out + err)
        self.assertTrue(os.path.isfile(os.path.join(app, "status.html")))
        group = os.path.join(self.base, "default-local-deployment-group")
        self.assertTrue(os.listdir(group))

        conf = os.path.join(self.base, "conf.yml")
        with open(conf, "a") as f:
            f.write("verbose: true\n")
        with open(conf) as f:
            edited = f.read()
        # What purge must keep: the administrator's files, a directory that is no deployment, and
        # whatever a linked directory leads to, even when it looks like a deployment archive.
        with open(os.path.join(self.base, "conf.onpremises.yml"), "w") as f:
            f.write("region: test-1\n")
        os.makedirs(os.path.join(self.base, "unrelated", "keep"))
        elsewhere = os.path.join(self.tmp, "elsewhere", "d-1", "deployment-archive")
        os.makedirs(elsewhere)
        os.symlink(os.path.dirname(os.path.dirname(elsewhere)),
                   os.path.join(self.base, "linked-group"))

        self.dpkg("-i", self.upgraded_package())
        self.assert_in_order(self.calls(), [
            "deb-systemd-invoke stop " + unit, "deb-systemd-helper unmask " + unit,
            "systemctl --system daemon-reload", "deb-systemd-invoke start " + unit])
        with open(conf) as f:
            self.assertEqual(f.read(), edited)
        self.assertFalse(os.path.exists(conf + ".dpkg-dist"))

        self.dpkg("-r", "velmora-agent")
        self.assert_in_order(self.calls(), [
            "deb-systemd-invoke stop " + unit, "systemctl --system daemon-reload",
            "deb-systemd-helper mask " + unit])
        self.assertFalse(os.path.exists(os.path.join(self.root, AGENT)))
        self.assertTrue(os.path.exists(conf))
        self.assertTrue(os.path.isdir(os.path.join(self.base, "state")))

        self.dpkg("-P", "velmora-agent")
        self.assert_in_order(self.calls(), [
            "deb-systemd-helper purge " + unit, "deb-systemd-helper unmask " + unit])
        left = sorted(os.listdir(self.base))
        self.assertEqual(left, ["conf.onpremises.yml", "linked-group", "unrelated"])
        self.assertTrue(os.path.isdir(os.path.join(self.base, "unrelated", "keep")))
        self.assertTrue(os.path.isdir(elsewhere))
        self.assertTrue(os.path.isfile(os.path.join(app, "status.html")))
        self.assertTrue(os.path.isdir(os.path.join(app, "site")))

    def service_output(self):
        path = os.path.join(self.stubs, "service.out")
        if not os.path.exists(path):
            return ""
        with open(path) as f:
            return f.read()

    def test_self_update_from_inside_the_service_queues_the_restart(self):
        # UpdateDeploymentAgent: dpkg runs inside the agent's own service. Stopping it would wait
        # for the command that runs dpkg, so the upgrade leaves it running and queues a restart.
        self.dpkg("-i", DEB)
        self.calls()
        os.makedirs(os.path.join(self.root, "proc/self"))
        with open(os.path.join(self.root, "proc/self/cgroup"), "w") as f:
            f.write("0::/system.slice/velmoraagent.service\n")
        self.dpkg("-i", self.upgraded_package())
        calls = self.calls()
        self.assertIn("systemctl --no-block try-restart velmoraagent.service", calls)
        self.assertEqual([c for c in calls if c.startswith("deb-systemd-invoke")], [])

    def test_without_systemd_the_unit_is_only_enabled(self):
        # An image build or a chroot: the unit starts at the next boot, nothing runs now.
        os.rmdir(os.path.join(self.root, "run/systemd/system"))
        self.dpkg("-i", DEB)
        calls = self.calls()
        self.assertIn("deb-systemd-helper enable velmoraagent.service", calls)
        self.assertEqual([c for c in calls if not c.startswith("deb-systemd-helper ")], [])
        self.dpkg("-r", "velmora-agent")
        self.assertEqual([c for c in self.calls() if not c.startswith("deb-systemd-helper ")], [])

    def test_purge_during_a_deployment_stops_the_service_first(self):
        self.dpkg("-i", DEB)
        self.calls()
        app = os.path.join(self.tmp, "app")
        release = os.path.join(self.stubs, "release")
        revision = os.path.join(self.tmp, "revision")
        revision_into(revision, app, release=release)
        # The running service: a deployment that waits in ApplicationStart until stopped. A shell
        # records its exit status, since the test cannot reap it while dpkg runs.
        open(os.path.join(self.stubs, "service.running"), "w").close()
        service = subprocess.Popen(
            ["sh", "-c", '"$@" >"$STUBS/service.out" 2>&1; echo $? >"$STUBS/service.exit"', "sh",
             os.path.join(self.root, AGENT), "deploy-local", "--bundle-location", revision],
            env=self.env, cwd=self.tmp, start_new_session=True)
        self.addCleanup(service.wait)
        self.addCleanup(lambda: service.poll() is None and os.killpg(service.pid, signal.SIGKILL))
        deadline = time.monotonic() + 120
        while not os.path.exists(release + ".started"):
            self.assertIsNone(service.poll(), self.service_output())
            self.assertLess(time.monotonic(), deadline, self.service_output())
            time.sleep(0.05)
        self.assertFalse(os.path.exists(release))

        self.dpkg("-P", "velmora-agent")
        self.assert_in_order(self.calls(), [
            "deb-systemd-invoke stop velmoraagent.service", "state present at stop: yes",
            "deb-systemd-helper purge velmoraagent.service"])
        with open(os.path.join(self.stubs, "service.exit")) as f:
            self.assertEqual(f.read(), "0\n", self.service_output())
        self.assertFalse(os.path.exists(self.base), os.listdir(self.base)
                         if os.path.exists(self.base) else "")
        self.assertTrue(os.path.isfile(os.path.join(app, "status.html")))
        self.assertTrue(os.path.isdir(os.path.join(app, "site")))


if __name__ == "__main__":
    unittest.main()
