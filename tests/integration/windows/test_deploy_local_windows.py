"""velmora-agent.exe deploy-local under Wine: the Windows sample revision from a directory, a .zip
and a .tgz with all nine hooks, a second deployment removing the first one's files, and the same
console texts and exit statuses as the Linux agent."""

import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

import wine_agent
from wine_agent import WineAgent, winpath

HOOKS = ["BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop", "BeforeInstall",
         "AfterInstall", "ApplicationStart", "ValidateService", "BeforeAllowTraffic",
         "AfterAllowTraffic"]
ALL_EVENTS = ["BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop", "DownloadBundle",
              "BeforeInstall", "Install", "AfterInstall", "ApplicationStart", "ValidateService",
              "BeforeAllowTraffic", "AfterAllowTraffic"]


def setUpModule():
    if wine_agent.SKIP_REASON is None:
        wine_agent.keep_wine_running()


def executed(stdout):
    return re.findall(r"^  Executing: (\S+)$", stdout, re.M)


def zip_tree(folder, bundle):
    with zipfile.ZipFile(bundle, "w") as z:
        for parent, _, files in os.walk(folder):
            for name in files:
                path = os.path.join(parent, name)
                z.write(path, os.path.relpath(path, folder))


def tgz_tree(folder, bundle):
    with tarfile.open(bundle, "w:gz") as t:
        for name in os.listdir(folder):
            t.add(os.path.join(folder, name), name)


@unittest.skipIf(wine_agent.SKIP_REASON, wine_agent.SKIP_REASON)
class DeployLocalWindowsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-win-dl-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.agent = WineAgent(self.tmp)
        self.target = os.path.join(self.tmp, "app")
        self.revision = wine_agent.sample_revision(os.path.join(self.tmp, "revision"),
                                                   winpath(self.target))

    def deploy(self, *args):
        return self.agent.run("deploy-local", *args)

    def hooks_log(self):
        """The lifecycle event of each line of the sample's hooks.log, in order."""
        with open(os.path.join(self.target, "hooks.log")) as f:
            return [next(word for word in line.split() if word in HOOKS)
                    for line in f.read().splitlines()]

    def assert_whole_deployment(self, r, bundle, kind):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "")
        lines = r.stdout.splitlines()
        self.assertEqual(lines[:3], ["Starting local deployment...", "  Bundle: %s" % bundle,
                                     "  Type: %s" % kind])
        self.assertRegex(lines[3], r"^  Deployment ID: local-\d+$")
        expected = []
        for event in ALL_EVENTS:
            expected += ["  Executing: %s" % event, "    %s succeeded" % event]
        self.assertEqual(lines[4:], expected + ["Local deployment succeeded."])
        with open(os.path.join(self.target, "status.html")) as f:
            page = f.read()
        self.assertIn('<p id="state">running</p>', page)
        self.assertIn("Version 1.0.0, %s in group LocalFleet." % lines[3].split(": ")[1]
                      .replace("local-", "deployment local-"), page)
        self.assertTrue(os.path.isfile(os.path.join(self.target, "site", "index.html")))

    def test_the_sample_from_a_directory_a_zip_and_a_tgz(self):
        bundles = [(winpath(self.revision), "directory")]
        for kind, pack in (("zip", zip_tree), ("tgz", tgz_tree)):
            bundle = os.path.join(self.tmp, "bundle." + kind)
            pack(self.revision, bundle)
            bundles.append((winpath(bundle), kind))
        for bundle, kind in bundles:
            with self.subTest(kind=kind):
                r = self.deploy("-l", bundle, "-t", kind, "-b", "OVERWRITE")
                self.assert_whole_deployment(r, bundle, kind)
        # Every hook ran once per deployment, in order; the first deployment had no earlier
        # revision whose hooks could run before its DownloadBundle.
        self.assertEqual(self.hooks_log(), HOOKS[3:] + HOOKS * 2)

    def test_there_is_no_tar_or_unzip_for_the_agent_to_find(self):
        # Wine has no tar or unzip program, so the unpacker's fall-back is what reads the
        # bundles above; this proves the premise rather than trusting it. (The worker test reads
        # the fall-back's own log line.)
        for program in ("tar.exe", "unzip.exe"):
            found = subprocess.run([wine_agent.WINE_RUN, "cmd", "/c", program],
                                   env=self.agent.env, stdin=subprocess.DEVNULL,
                                   capture_output=True, text=True, timeout=120)
            self.assertNotEqual(found.returncode, 0, found.stdout)

    def test_a_second_deployment_removes_the_first_ones_files(self):
        extra = os.path.join(self.revision, "site", "only-in-first.txt")
        with open(extra, "w") as f:
            f.write("first revision\n")
        r = self.deploy("-l", winpath(self.revision))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        installed = os.path.join(self.target, "site", "only-in-first.txt")
        self.assertTrue(os.path.isfile(installed))
        os.remove(extra)
        r = self.deploy("-l", winpath(self.revision))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertFalse(os.path.exists(installed))
        self.assertTrue(os.path.isfile(os.path.join(self.target, "site", "index.html")))

    def test_state_files_are_closed_to_everyone_else(self):
        # Wine keeps no security descriptor of its own on this file system: it maps the one the
        # agent sets onto the permission bits, where "SYSTEM and Administrators only" leaves
        # nothing for others, and a file created without a descriptor is readable by all.
        r = self.deploy("-l", winpath(self.revision), "-e", "DownloadBundle,Install")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        group = os.path.join(self.agent.base, "default-local-deployment-group")
        (deployment,) = os.listdir(group)
        instructions = os.path.join(self.agent.base, "deployment-instructions")
        state_files = [os.path.join(group, deployment, ".bundle-source")] + [
            os.path.join(instructions, name) for name in os.listdir(instructions)]
        self.assertGreaterEqual(len(state_files), 4, state_files)
        for path in state_files:
            self.assertEqual(os.stat(path).st_mode & 0o007, 0, path)
        ordinary = os.path.join(self.target, "site", "index.html")
        self.assertEqual(os.stat(ordinary).st_mode & 0o004, 0o004)

    def test_validation_texts_and_statuses(self):
        bundle_file = os.path.join(self.tmp, "bundle.zip")
        with zipfile.ZipFile(bundle_file, "w") as z:
            z.writestr("appspec.yml", "version: 0.0\nos: windows\n")
        revision = winpath(self.revision)
        missing = winpath(os.path.join(self.tmp, "missing"))
        cases = [
            (["-l", missing], "bundle not found: %s" % missing),
            (["-l", revision, "-b", "overwrite"],
             "invalid --file-exists-behavior 'overwrite'. Must be one of: DISALLOW, OVERWRITE, "
             "RETAIN"),
            (["-l", revision, "-t", "rar"],
             "invalid bundle type 'rar'. Must be one of: tar, tgz, zip, directory"),
            (["-l", winpath(bundle_file)],
             "location is a file but bundle type is 'directory'. Use --type tar, tgz, or zip"),
            (["-l", revision, "-t", "zip"],
             "location is a directory but bundle type is 'zip'. Use --type directory"),
            (["-l", revision, "-e", "Install,DownloadBundle"],
             "The only events that can be specified before DownloadBundle are BeforeBlockTraffic,"
             "AfterBlockTraffic,ApplicationStop. Please fix the order of your specified events"),
            (["-l", winpath(self.tmp)],
             "appspec.yml not found in bundle directory: %s" % winpath(self.tmp)),
            (["-l", revision, "-g", "..\\outside"],
             "invalid --deployment-group '..\\outside'. Must be a single directory name"),
            (["-l", revision, "-A", "C:\\Windows\\win.ini"],
             "invalid --appspec-filename 'C:\\Windows\\win.ini'. Must be a relative path inside "
             "the bundle"),
            (["-l", "bluvo://bucket-only"],
             "invalid Bluvo location 'bluvo://bucket-only': expected bluvo://bucket/key"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.deploy(*args)
                self.assertEqual((r.returncode, r.stdout, r.stderr),
                                 (2, "", "Validation error: %s\n" % message))
        self.assertFalse(os.path.exists(os.path.join(self.agent.base,
                                                     "default-local-deployment-group")))

    def test_a_failing_hook_ends_the_deployment_with_status_one(self):
        with open(os.path.join(self.revision, "scripts", "check_status_page.cmd"), "w",
                  newline="\r\n") as f:
            f.write("@echo off\necho status page not running 1>&2\nexit /b 3\n")
        r = self.deploy("-l", winpath(self.revision))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertTrue(r.stdout.endswith("  Executing: ValidateService\n"), r.stdout)
        self.assertEqual(r.stderr, "    ValidateService failed: scripts\\check_status_page.cmd: "
                                   "Script at specified location: scripts\\check_status_page.cmd "
                                   "failed with exit code 3\n")


if __name__ == "__main__":
    unittest.main()
