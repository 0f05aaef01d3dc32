"""velmora-agent.exe deploy-local under Wine given hooks and revisions that go wrong: a hook past its
time-out ends with everything it started, a PowerShell hook with no powershell.exe to find, hook
locations written with forward slashes or spaces, a destination on a drive that does not exist,
and bundles with entries naming a drive."""

import io
import os
import random
import shutil
import tarfile
import tempfile
import unittest
import zipfile

import wine_agent
from agent_harness import wait_for
from wine_agent import WineAgent, winpath


def setUpModule():
    if wine_agent.SKIP_REASON is None:
        wine_agent.keep_wine_running()


@unittest.skipIf(wine_agent.SKIP_REASON, wine_agent.SKIP_REASON)
class HooksAndBadInputWindowsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-win-hooks-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.agent = WineAgent(self.tmp)
        self.target = os.path.join(self.tmp, "app")

    def revision(self, hooks="", files=None, destination=None):
        """A revision installing its site\\ folder, with `hooks` as its hooks section and
        `files` (relative name: text) beside it; batch files get Windows line ends."""
        path = os.path.join(self.tmp, "revision")
        os.makedirs(os.path.join(path, "site"))
        with open(os.path.join(path, "site", "index.html"), "w") as f:
            f.write("site")
        with open(os.path.join(path, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: windows\nfiles:\n  - source: site\n    destination: %s\n%s"
                    % (destination or winpath(self.target), hooks))
        for name, text in (files or {}).items():
            os.makedirs(os.path.dirname(os.path.join(path, name)), exist_ok=True)
            with open(os.path.join(path, name), "w", newline="\r\n") as f:
                f.write(text)
        return path

    def deploy(self, *args, **kwargs):
        return self.agent.run("deploy-local", *args, **kwargs)

    def test_a_hook_past_its_time_out_ends_with_what_it_started(self):
        # Ping counts no other process uses: they find the hook's processes afterwards.
        background, foreground = random.sample(range(100000, 999999), 2)
        started = os.path.join(self.tmp, "started.txt")
        revision = self.revision(
            "hooks:\n  BeforeInstall:\n    - location: scripts\\linger.bat\n      timeout: 3\n",
            {"scripts/linger.bat": "@echo off\nstart /b ping -n %d 127.0.0.1 >nul\n"
                                   "echo started>\"%s\"\nping -n %d 127.0.0.1 >nul\n"
                                   % (background, winpath(started), foreground)})
        self.addCleanup(wine_agent.kill_processes, "ping", str(background))
        self.addCleanup(wine_agent.kill_processes, "ping", str(foreground))
        r = self.deploy("-l", winpath(revision), "-e", "BeforeInstall")
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertEqual(r.stderr, "    BeforeInstall failed: scripts\\linger.bat: Script at "
                                   "specified location: scripts\\linger.bat failed to complete in "
                                   "3 seconds\n")
        self.assertTrue(os.path.exists(started))
        # Both pings would run for days: only ending the hook's job ends them.
        wait_for(lambda: not wine_agent.wine_processes("ping", str(background))
                 and not wine_agent.wine_processes("ping", str(foreground)), timeout=60.0)

    def test_a_powershell_hook_runs_the_systems_powershell_whatever_the_path(self):
        # The hook's PowerShell is the system's, by absolute path: a PATH without it (or with a
        # planted one first) changes nothing.
        revision = self.revision(
            "hooks:\n  BeforeInstall:\n    - location: scripts\\check.ps1\n      timeout: 30\n",
            {"scripts/check.ps1": "Write-Output 'ran'\n"})
        r = self.deploy("-l", winpath(revision), "-e", "BeforeInstall",
                        path="C:\\windows\\system32;C:\\windows")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_hook_locations_with_forward_slashes_and_spaces(self):
        record = "@echo off\n>>\"%s\" echo %%LIFECYCLE_EVENT%% %%~nx0\n" % winpath(
            os.path.join(self.tmp, "ran.txt"))
        revision = self.revision(
            "hooks:\n  BeforeInstall:\n    - location: scripts/nested/forward.bat\n"
            "  AfterInstall:\n    - location: scripts\\with space\\my hook.cmd\n"
            "  ApplicationStart:\n    - location: /scripts/nested/forward.bat\n",
            {"scripts/nested/forward.bat": record, "scripts/with space/my hook.cmd": record})
        r = self.deploy("-l", winpath(revision), "-e", "BeforeInstall,AfterInstall,ApplicationStart")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.tmp, "ran.txt")) as f:
            self.assertEqual(f.read().splitlines(), ["BeforeInstall forward.bat",
                                                     "AfterInstall my hook.cmd",
                                                     "ApplicationStart forward.bat"])

    def test_a_destination_on_a_missing_drive(self):
        good = self.revision()
        r = self.deploy("-l", winpath(good))
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        shutil.rmtree(good)
        bad = self.revision(destination="Q:\\velmora-missing-drive\\site")
        r = self.deploy("-l", winpath(bad))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("  Executing: Install\n", r.stdout)
        self.assertNotIn("    Install succeeded\n", r.stdout)
        self.assertTrue(r.stderr.startswith("    Install failed: "), r.stderr)
        # The walk to the destination names where it stopped: the missing drive.
        self.assertIn("No such file or directory: Q:\\", r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)

    def bundles_with_a_drive_entry(self):
        appspec = ("version: 0.0\nos: windows\nfiles:\n  - source: site\n    destination: %s\n"
                   % winpath(self.target))
        entry = "C:\\velmora-drive-entry-%d.txt" % os.getpid()
        zipped = os.path.join(self.tmp, "drive.zip")
        with zipfile.ZipFile(zipped, "w") as z:
            z.writestr("appspec.yml", appspec)
            z.writestr("site/index.html", "site")
            z.writestr(entry, "outside")
        tarred = os.path.join(self.tmp, "drive.tgz")
        with tarfile.open(tarred, "w:gz") as t:
            for name, text in (("appspec.yml", appspec), ("site/index.html", "site"),
                               (entry, "outside")):
                info = tarfile.TarInfo(name)
                info.size = len(text)
                t.addfile(info, io.BytesIO(text.encode()))
        drive_c = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c")
        return entry, [(zipped, "zip"), (tarred, "tgz")], os.path.join(drive_c, entry[3:])

    def deploy_with_config(self, bundle, kind, config_text):
        config = os.path.join(self.tmp, "conf.yml")
        with open(config, "w") as f:
            f.write(config_text)
        return self.deploy("-l", winpath(bundle), "-t", kind, "-c", winpath(config),
                           "-b", "OVERWRITE")

    def test_a_bundle_with_a_drive_entry_is_refused_by_the_entry_check(self):
        entry, bundles, outside = self.bundles_with_a_drive_entry()
        for bundle, kind in bundles:
            with self.subTest(kind=kind):
                r = self.deploy_with_config(bundle, kind, "reject_path_traversal_in_bundle: true\n")
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                # The zip reader gives a stored name's backslashes as slashes.
                what, name = ("zip entry", entry.replace("\\", "/")) if kind == "zip" else (
                    "entry", entry)
                self.assertEqual(r.stderr, "    DownloadBundle failed: Archive extraction "
                                           "rejected: %s '%s' contains path-traversal component "
                                           "'C:'; set reject_path_traversal_in_bundle: false to "
                                           "allow\n" % (what, name), r.stdout)
                self.assertFalse(os.path.exists(outside))
                self.assertFalse(os.path.exists(self.target))

    def test_without_the_entry_check_the_readers_skip_a_drive_entry(self):
        entry, bundles, outside = self.bundles_with_a_drive_entry()
        self.addCleanup(lambda: os.path.exists(outside) and os.remove(outside))
        for bundle, kind in bundles:
            with self.subTest(kind=kind):
                r = self.deploy_with_config(bundle, kind, "reject_path_traversal_in_bundle: false\n")
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertFalse(os.path.exists(outside))
                self.assertTrue(os.path.isfile(os.path.join(self.target, "index.html")))

if __name__ == "__main__":
    unittest.main()
