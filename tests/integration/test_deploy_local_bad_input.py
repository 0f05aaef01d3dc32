"""deploy-local given hostile or broken input: an AppSpec that cannot be read, a bundle that
disappears after it was validated, object keys and buckets with odd characters. Each ends with a
clear message and status 1 or 2, and whatever is on the host is covered by a clean-up record."""

import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

from fakes import fakeserver
from agent_harness import isolated_env

AGENT = os.environ.get("VELMORA_AGENT_BIN", "build/velmora-agent")
GROUP = "default-local-deployment-group"


class DeployLocalBadInputTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-dl-bad-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "programdata", "Tandrel", "Velmora")
        self.target = os.path.join(self.tmp, "app")
        self.env = isolated_env(self.tmp)

    def deploy(self, *args):
        return subprocess.run([AGENT, "deploy-local", *args], env=self.env, cwd=self.tmp,
                              capture_output=True, text=True, timeout=120)

    def revision(self, name, appspec_extra="", files=None):
        """A revision that installs its site/ folder into the test's target directory."""
        path = os.path.join(self.tmp, name)
        os.makedirs(os.path.join(path, "site"))
        with open(os.path.join(path, "site", "index.html"), "w") as f:
            f.write(name)
        with open(os.path.join(path, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: linux\nfiles:\n  - source: site\n    destination: %s\n%s"
                    % (self.target, appspec_extra))
        for relative, (text, mode) in (files or {}).items():
            with open(os.path.join(path, relative), "w") as f:
                f.write(text)
            os.chmod(os.path.join(path, relative), mode)
        return path

    def installed(self):
        return sorted(os.path.join(folder, name) for folder, dirs, files in os.walk(self.target)
                      for name in files + dirs)

    def cleanup_record(self):
        path = os.path.join(self.root, "deployment-instructions", GROUP + "-cleanup")
        with open(path) as f:
            return f.read().splitlines()

    def test_appspec_that_cannot_be_read(self):
        as_directory = self.revision("appspec-is-a-directory")
        os.remove(os.path.join(as_directory, "appspec.yml"))
        os.makedirs(os.path.join(as_directory, "appspec.yml"))
        dangling = self.revision("appspec-is-dangling")
        os.remove(os.path.join(dangling, "appspec.yml"))
        os.symlink(os.path.join(self.tmp, "nowhere.yml"), os.path.join(dangling, "appspec.yml"))
        for bundle, message in (
                (as_directory, "Validation error: failed to parse appspec.yml: "),
                (dangling, "Validation error: appspec.yml not found in bundle directory: %s\n"
                 % dangling)):
            with self.subTest(bundle=bundle):
                r = self.deploy("-l", bundle)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertTrue(r.stderr.startswith(message), r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertFalse(os.path.exists(os.path.join(self.root, GROUP)))
                self.assertFalse(os.path.exists(self.target))

    def test_appspec_that_links_to_a_host_file(self):
        # Whatever the link reaches is never read: its first line would be quoted in the error.
        host_file = os.path.join(self.tmp, "host-secret.yml")
        with open(host_file, "w") as f:
            f.write("HOST-SECRET-LINE\n")
        directory = self.revision("linked-directory")
        os.remove(os.path.join(directory, "appspec.yml"))
        os.symlink(host_file, os.path.join(directory, "appspec.yml"))
        archive = os.path.join(self.tmp, "linked.tgz")
        with tarfile.open(archive, "w:gz") as t:
            link = tarfile.TarInfo("appspec.yml")
            link.type, link.linkname = tarfile.SYMTYPE, host_file
            t.addfile(link)
        for bundle, args, message in (
                (directory, (), "Validation error: failed to parse appspec.yml: "),
                (archive, ("-t", "tgz"),
                 "Validation error: failed to parse appspec.yml after extraction: ")):
            with self.subTest(bundle=bundle):
                r = self.deploy("-l", bundle, *args)
                self.assertEqual(r.returncode, 2, r.stdout + r.stderr)
                self.assertTrue(r.stderr.startswith(message), r.stderr)
                self.assertIn("the AppSpec file resolves outside the revision", r.stderr)
                self.assertNotIn("HOST-SECRET-LINE", r.stdout + r.stderr)
                self.assertFalse(os.path.exists(self.target))

    def test_bundle_that_vanishes_after_validation(self):
        # The first revision's ApplicationStop script removes the second bundle, so the second
        # deployment passes validation and loses its bundle before DownloadBundle.
        second = os.path.join(self.tmp, "second")
        first = self.revision("first", "hooks:\n  ApplicationStop:\n    - location: stop.sh\n",
                              {"stop.sh": ("#!/bin/sh\nrm -rf '%s'\n" % second, 0o755)})
        r = self.deploy("-l", first)
        self.assertEqual(r.returncode, 0, r.stderr)
        first_files = self.installed()
        first_record = self.cleanup_record()
        self.assertLessEqual(set(first_files), set(first_record))

        self.revision("second")
        r = self.deploy("-l", second, "-e", "ApplicationStop,DownloadBundle,Install")
        self.assertFalse(os.path.exists(second))
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("    ApplicationStop succeeded\n  Executing: DownloadBundle\n", r.stdout)
        self.assertNotIn("Executing: Install", r.stdout)
        self.assertIn("    DownloadBundle failed: Failed to copy %s to " % second, r.stderr)
        # The host still holds only the first revision, and its record still covers it.
        self.assertEqual(self.installed(), first_files)
        with open(os.path.join(self.target, "index.html")) as f:
            self.assertEqual(f.read(), "first")
        self.assertEqual(self.cleanup_record(), first_record)

    def test_object_locations_with_odd_characters(self):
        bundle = os.path.join(self.tmp, "bundle.zip")
        with zipfile.ZipFile(bundle, "w") as z:
            z.writestr("appspec.yml", "version: 0.0\nos: linux\nfiles:\n  - source: site\n"
                       "    destination: %s\n" % self.target)
            z.writestr("site/index.html", "odd")
        odd_key = "dir with space/100%/what?x=1#frag/\u00fcml\u00e4ut/../b.zip"
        log = os.path.join(self.tmp, "store.log")
        onprem = os.path.join(self.tmp, "conf.onpremises.yml")
        with open(onprem, "w") as f:
            f.write("iam_user_qrn: qrn:ulvax:iam::1:user/local\nregion: eu-west-3\n"
                    "ulvax_access_key_id: AKIDODD\nulvax_secret_access_key: odd-secret\n")
        config = os.path.join(self.tmp, "agent.yml")
        with open(config, "w") as f:
            f.write("on_premises_config_file: %s\n" % onprem)
        with fakeserver.Fake("object_store.py", "--key", "AKIDODD:odd-secret",
                             "--region", "eu-west-3", "--object", "odd-bucket", odd_key, bundle,
                             "--log", log) as store:
            self.env["ULVAX_ENDPOINT_URL_BLUVO"] = store.url()
            # The key is taken literally: no query, no fragment, no folding of "..".
            r = self.deploy("-l", "bluvo://odd-bucket/" + odd_key, "-t", "zip", "-c", config)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(os.path.join(self.target, "index.html")) as f:
                self.assertEqual(f.read(), "odd")
            self.assertLessEqual(set(self.installed()), set(self.cleanup_record()))
            with open(log) as f:
                self.assertEqual(f.read().splitlines()[0].split(" ")[-1], "SIGNED")
            shutil.rmtree(self.target)
            os.remove(os.path.join(self.root, "deployment-instructions", GROUP + "-cleanup"))

            for location in ("bluvo://odd bucket/b.zip", "bluvo://odd-bucket/../b.zip",
                             "bluvo://odd-bucket/%2e%2e/b.zip", "bluvo://odd-bucket/b.zip?x#y",
                             "bluvo://\u00fcml\u00e4ut/b.zip"):
                with self.subTest(location=location):
                    r = self.deploy("-l", location, "-t", "zip", "-c", config)
                    self.assertIn(r.returncode, (1, 2), r.stdout + r.stderr)
                    self.assertTrue(r.stderr.startswith("    DownloadBundle failed: ")
                                    or r.stderr.startswith("Validation error: "), r.stderr)
                    self.assertFalse(os.path.exists(self.target))


if __name__ == "__main__":
    unittest.main()
