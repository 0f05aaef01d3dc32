"""deploy-local on the real binary: validation texts and statuses, event order, progress lines,
and whole deployments of the sample revision from a directory and from archives."""

import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import unittest
import zipfile

from fakes import fakeserver
from agent_harness import isolated_env

AGENT = os.environ.get("VELMORA_AGENT_BIN", "build/velmora-agent")
SOURCE = os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(SOURCE, "examples", "sample-app")


def executed(stdout):
    return re.findall(r"^  Executing: (\S+)$", stdout, re.M)


class DeployLocalTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-dl-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "programdata", "Tandrel", "Velmora")
        self.target = os.path.join(self.tmp, "app")
        self.env = isolated_env(self.tmp)
        self.env.setdefault("VELMORA_GITHUB_WEB_URL", "http://127.0.0.1:9")
        self.env.setdefault("VELMORA_GITHUB_API_URL", "http://127.0.0.1:9")
        self.revision = self.sample_revision()

    def sample_revision(self):
        """The sample application, pointed at this test's own destination."""
        revision = os.path.join(self.tmp, "revision")
        shutil.copytree(SAMPLE, revision, symlinks=True)
        for name in ("appspec.yml", os.path.join("scripts", "common.sh")):
            path = os.path.join(revision, name)
            with open(path) as f:
                text = f.read().replace("/tmp/velmora-sample-app", self.target)
            with open(path, "w") as f:
                f.write(text)
        return revision

    def deploy(self, *args):
        return subprocess.run([AGENT, "deploy-local", *args], env=self.env, cwd=self.tmp,
                              capture_output=True, text=True, timeout=300)

    def group_dir(self, group="default-local-deployment-group"):
        return os.path.join(self.root, group)

    def assert_validation(self, args, message):
        r = self.deploy(*args)
        self.assertEqual((r.returncode, r.stdout, r.stderr),
                         (2, "", "Validation error: %s\n" % message), args)
        self.assertFalse(os.path.exists(self.group_dir()), args)

    def test_option_and_bundle_validation(self):
        bundle_file = os.path.join(self.tmp, "bundle.zip")
        with zipfile.ZipFile(bundle_file, "w") as z:
            z.writestr("appspec.yml", "version: 0.0\nos: linux\n")
        missing = os.path.join(self.tmp, "missing")
        web = self.env["VELMORA_GITHUB_WEB_URL"].rstrip("/")
        api = self.env["VELMORA_GITHUB_API_URL"].rstrip("/")
        cases = [
            (["-l", missing], "bundle not found: %s" % missing),
            (["-l", "/dev/null", "-t", "zip"],
             "bundle path is not a regular file or directory: /dev/null"),
            (["-l", self.revision, "-b", "overwrite"],
             "invalid --file-exists-behavior 'overwrite'. Must be one of: DISALLOW, OVERWRITE, "
             "RETAIN"),
            (["-l", self.revision, "-t", "rar"],
             "invalid bundle type 'rar'. Must be one of: tar, tgz, zip, directory"),
            (["-l", bundle_file],
             "location is a file but bundle type is 'directory'. Use --type tar, tgz, or zip"),
            (["-l", self.revision, "-t", "zip"],
             "location is a directory but bundle type is 'zip'. Use --type directory"),
            (["-l", self.revision, "-e", "Install,DownloadBundle"],
             "The only events that can be specified before DownloadBundle are BeforeBlockTraffic,"
             "AfterBlockTraffic,ApplicationStop. Please fix the order of your specified events"),
            (["-l", self.revision, "-e", "ApplicationStart,Install"],
             "The only events that can be specified before Install are BeforeBlockTraffic,"
             "AfterBlockTraffic,ApplicationStop,DownloadBundle,BeforeInstall. Please fix the "
             "order of your specified events"),
            (["-l", self.tmp], "appspec.yml not found in bundle directory: %s" % self.tmp),
            (["-l", self.revision, "-g", "../outside"],
             "invalid --deployment-group '../outside'. Must be a single directory name"),
            (["-l", self.revision, "-A", "/etc/passwd"],
             "invalid --appspec-filename '/etc/passwd'. Must be a relative path inside the "
             "bundle"),
            (["-l", "bluvo://bucket-only"],
             "invalid Bluvo location 'bluvo://bucket-only': expected bluvo://bucket/key"),
            (["-l", "bluvo://b/k", "-t", "directory"],
             "invalid bundle type 'directory' for an Bluvo bundle. Must be one of: tar, tgz, zip"),
            (["-l", web + "/only-account"],
             "invalid GitHub location '%s/only-account': expected %s/<account>/<repository>"
             % (web, web)),
            (["-l", api + "/repos/o/r/blob/main"],
             "invalid GitHub location '%s/repos/o/r/blob/main': expected "
             "%s/repos/<account>/<repository>/zipball/<ref>" % (api, api)),
            (["-l", web + "/o/.git"],
             "invalid GitHub location '%s/o/.git': expected %s/<account>/<repository>"
             % (web, web)),
        ]
        for args, message in cases:
            self.assert_validation(args, message)

    def test_unparsable_appspec_in_a_directory_fails_before_any_event(self):
        with open(os.path.join(self.revision, "appspec.yml"), "w") as f:
            f.write("version: [\n")
        r = self.deploy("-l", self.revision)
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertTrue(r.stderr.startswith("Validation error: failed to parse appspec.yml: "),
                        r.stderr)

    def test_bluvo_bundle_without_a_region(self):
        r = self.deploy("-l", "bluvo://bucket/key.zip", "-t", "zip")
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, (
            "Failed to resolve Ulvax region for Bluvo bundle download: could not determine Ulvax "
            "region from environment or IMDS. Set ULVAX_REGION or configure 'region' in the "
            "on-premises config.\n"))

    def test_progress_lines_and_run_order(self):
        r = self.deploy("-l", self.revision, "-e", "BeforeInstall,AfterInstall")
        self.assertTrue(r.stdout.startswith(
            "Starting local deployment...\n  Bundle: %s\n  Type: directory\n"
            "  Deployment ID: local-" % self.revision), r.stdout)
        self.assertEqual(executed(r.stdout)[:2], ["DownloadBundle", "Install"])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(executed(r.stdout),
                         ["DownloadBundle", "Install", "BeforeInstall", "AfterInstall"])
        self.assertTrue(r.stdout.endswith("    AfterInstall succeeded\nLocal deployment succeeded.\n"))

    def test_download_first_when_given_after_a_traffic_event(self):
        r = self.deploy("-l", self.revision, "-e", "BeforeBlockTraffic,DownloadBundle,AfterInstall")
        self.assertEqual(executed(r.stdout)[:2], ["DownloadBundle", "BeforeBlockTraffic"])
        self.assertEqual(executed(r.stdout),
                         ["DownloadBundle", "BeforeBlockTraffic", "Install", "AfterInstall"])

    def test_whole_sample_deployment_from_a_directory(self):
        r = self.deploy("-l", self.revision, "-e", "ApplicationStop,BeforeInstall,AfterInstall,"
                        "ApplicationStart,ValidateService,Custom")
        self.assertIn("Warning: lifecycle event 'Custom' requested but not defined in appspec.yml "
                      "(will be skipped)\n", r.stderr)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(os.path.join(self.target, "status.html")) as f:
            page = f.read()
        self.assertIn('<p id="state">running</p>', page)
        # Without -a the application name is the location text.
        self.assertIn("<h1>%s</h1>" % self.revision, page)
        self.assertTrue(os.path.isfile(os.path.join(self.target, "site", "index.html")))

    def test_a_second_deployment_removes_the_first_ones_files(self):
        extra = os.path.join(self.revision, "site", "only-in-first.txt")
        with open(extra, "w") as f:
            f.write("first revision\n")
        r = self.deploy("-l", self.revision)
        self.assertEqual(r.returncode, 0, r.stderr)
        installed = os.path.join(self.target, "site", "only-in-first.txt")
        self.assertTrue(os.path.isfile(installed))
        os.remove(extra)
        r = self.deploy("-l", self.revision)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertFalse(os.path.exists(installed))
        self.assertTrue(os.path.isfile(os.path.join(self.target, "site", "index.html")))

    def test_failing_validate_service_exits_one(self):
        with open(os.path.join(self.revision, "scripts", "check_status_page.sh"), "w") as f:
            f.write("#!/bin/sh\necho 'status page not running' >&2\nexit 3\n")
        r = self.deploy("-l", self.revision)
        self.assertEqual(r.returncode, 1)
        self.assertIn("  Executing: ValidateService\n", r.stdout)
        self.assertNotIn("ValidateService succeeded", r.stdout)
        self.assertTrue(r.stderr.startswith("    ValidateService failed: "), r.stderr)
        self.assertNotIn("Executing: BeforeAllowTraffic", r.stdout)

    def test_whole_sample_deployment_from_archives(self):
        for kind in ("tar", "tgz", "zip"):
            bundle = os.path.join(self.tmp, "bundle." + kind)
            if kind == "zip":
                with zipfile.ZipFile(bundle, "w") as z:
                    for folder, _, files in os.walk(self.revision):
                        for name in files:
                            path = os.path.join(folder, name)
                            z.write(path, os.path.relpath(path, self.revision))
            else:
                with tarfile.open(bundle, "w:gz" if kind == "tgz" else "w") as t:
                    for name in os.listdir(self.revision):
                        t.add(os.path.join(self.revision, name), name)
            r = self.deploy("-l", bundle, "-t", kind, "-b", "OVERWRITE", "-a", "sample")
            self.assertEqual(executed(r.stdout)[:5], ["BeforeBlockTraffic", "AfterBlockTraffic",
                                                      "ApplicationStop", "DownloadBundle",
                                                      "BeforeInstall"], kind)
            self.assertEqual(r.returncode, 0, (kind, r.stderr))
            self.assertTrue(os.path.isfile(os.path.join(self.target, "status.html")), kind)

    def test_bluvo_bundle_with_on_premises_credentials(self):
        bundle = os.path.join(self.tmp, "bundle.zip")
        with zipfile.ZipFile(bundle, "w") as z:
            for folder, _, files in os.walk(self.revision):
                for name in files:
                    path = os.path.join(folder, name)
                    z.write(path, os.path.relpath(path, self.revision))
        log = os.path.join(self.tmp, "store.log")
        with fakeserver.Fake("object_store.py", "--key", "AKIDLOCAL:local-secret",
                             "--region", "eu-west-3", "--object", "my-bucket", "app/b.zip",
                             bundle, "--log", log) as store:
            onprem = os.path.join(self.tmp, "conf.onpremises.yml")
            with open(onprem, "w") as f:
                f.write("iam_user_qrn: qrn:ulvax:iam::1:user/local\nregion: eu-west-3\n"
                        "ulvax_access_key_id: AKIDLOCAL\nulvax_secret_access_key: local-secret\n")
            config = os.path.join(self.tmp, "agent.yml")
            with open(config, "w") as f:
                f.write("on_premises_config_file: %s\n" % onprem)
            self.env["ULVAX_ENDPOINT_URL_BLUVO"] = store.url()
            r = self.deploy("-l", "bluvo://my-bucket/app/b.zip", "-t", "zip", "-c", config,
                            "-e", "DownloadBundle,Install,ApplicationStart")
        self.assertIn("    DownloadBundle succeeded\n", r.stdout, r.stderr)
        with open(log) as f:
            self.assertIn("GET /my-bucket/app/b.zip SIGNED", f.read())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertTrue(os.path.isfile(os.path.join(self.target, "status.html")))

    def github_stand_in(self, *extra):
        """A TLS GitHub stand-in serving the sample revision as a tarball, trusted by the agent
        through ULVAX_SSL_CA_DIRECTORY."""
        cas = os.path.join(self.tmp, "cas")
        os.makedirs(cas)
        script = (
            "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out cas/ca.pem -days 1 "
            "-subj /CN=VelmoraTestCA && "
            "openssl req -new -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr "
            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 && "
            "openssl x509 -req -in srv.csr -CA cas/ca.pem -CAkey ca.key -CAcreateserial "
            "-out srv.pem -days 1 -copy_extensions copy && openssl rehash cas")
        subprocess.run(script, shell=True, cwd=self.tmp, check=True, capture_output=True)
        archive = os.path.join(self.tmp, "repo.tar")
        with tarfile.open(archive, "w") as t:
            for name in os.listdir(self.revision):
                t.add(os.path.join(self.revision, name), "acct-repo-abc123/" + name)
        log = os.path.join(self.tmp, "github.log")
        fake = fakeserver.Fake("github.py", "--cert", os.path.join(self.tmp, "srv.pem"),
                               "--key", os.path.join(self.tmp, "srv.key"), "--archive", archive,
                               "--log", log, *extra)
        self.addCleanup(fake.stop)
        self.env.update(ULVAX_SSL_CA_DIRECTORY=cas, VELMORA_GITHUB_API_URL=fake.url("https"),
                        VELMORA_GITHUB_WEB_URL=fake.url("https"))
        return fake, log

    def test_github_repository_url_with_and_without_token(self):
        fake, log = self.github_stand_in()
        self.env["VELMORA_GITHUB_TOKEN"] = "gh-secret"
        location = fake.url("https") + "/acct/repo.git.git/tree/abc123"
        # An empty --github-token means anonymous even with the variable set.
        for args in (["--github-token", ""], []):
            r = self.deploy("-l", location, "-t", "tar", "-e", "DownloadBundle", *args)
            self.assertIn("  Type: tar\n", r.stdout)
            self.assertIn("    DownloadBundle succeeded\n", r.stdout, r.stderr)
            self.assertNotIn("gh-secret", r.stdout + r.stderr)
        with open(log) as f:
            requests = f.read().splitlines()
        self.assertEqual(len(requests), 2, requests)
        self.assertTrue(requests[0].startswith("/repos/acct/repo/tarball/abc123 "), requests)
        self.assertTrue(requests[0].endswith("auth=no"), requests)
        self.assertTrue(requests[1].endswith("auth=yes"), requests)

    def test_github_archive_url_tgz_is_fetched_as_zip(self):
        fake, log = self.github_stand_in()
        location = fake.url("https") + "/repos/acct/repo/tarball/abc123"
        r = self.deploy("-l", location, "-t", "tgz", "-e", "DownloadBundle")
        self.assertIn("  Type: zip\n", r.stdout)
        with open(log) as f:
            self.assertTrue(f.read().startswith("/repos/acct/repo/zipball/abc123 "))

    def test_archive_without_appspec_fails_after_download(self):
        bundle = os.path.join(self.tmp, "empty.zip")
        with zipfile.ZipFile(bundle, "w") as z:
            z.writestr("readme.txt", "no appspec here")
        r = self.deploy("-l", bundle, "-t", "zip", "-e", "DownloadBundle")
        self.assertEqual(r.returncode, 2 if "DownloadBundle succeeded" in r.stdout else 1,
                         r.stderr)
        self.assertEqual(executed(r.stdout), ["DownloadBundle"])


if __name__ == "__main__":
    unittest.main()
