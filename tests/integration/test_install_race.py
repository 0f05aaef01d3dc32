"""The installer on the real binary while another user changes the destination: a racing thread
swaps the application user's directories for links to a victim, which must never change; and the
clean-up file's lines reach the disk before the first destination file is created."""

import os
import re
import shutil
import subprocess
import tempfile
import threading
import unittest

from agent_harness import isolated_env

AGENT = os.environ.get("VELMORA_AGENT_BIN", "build/velmora-agent")
NOBODY = 65534
DIRECTORIES = 30
FILES_PER_DIRECTORY = 60


@unittest.skipUnless(os.geteuid() == 0, "owners and other users' links need root")
class InstallRaceTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-race-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = isolated_env(self.tmp)
        # The application's user owns the directory the site is installed into.
        self.srv = os.path.join(self.tmp, "srv")
        os.mkdir(self.srv)
        os.chown(self.srv, NOBODY, NOBODY)
        self.site = os.path.join(self.srv, "site")
        self.victim = os.path.join(self.tmp, "victim")
        os.mkdir(self.victim, 0o755)
        for i in range(FILES_PER_DIRECTORY):
            path = os.path.join(self.victim, "file-%d" % i)
            with open(path, "w") as f:
                f.write("host file\n")
            os.chmod(path, 0o644)
        self.revision = os.path.join(self.tmp, "revision")
        for d in range(DIRECTORIES):
            directory = os.path.join(self.revision, "site", "dir-%d" % d)
            os.makedirs(directory)
            for i in range(FILES_PER_DIRECTORY):
                with open(os.path.join(directory, "file-%d" % i), "w") as f:
                    f.write("site file %d/%d\n" % (d, i))
        with open(os.path.join(self.revision, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: linux\nfiles:\n"
                    "  - source: site\n    destination: %s\n"
                    "permissions:\n  - object: %s\n    owner: nobody\n    mode: 600\n"
                    % (self.site, self.site))

    def deploy(self, *prefix):
        return subprocess.run([*prefix, AGENT, "deploy-local", "-l", self.revision],
                              env=self.env, cwd=self.tmp, capture_output=True, text=True,
                              timeout=300)

    def victim_state(self):
        state = {}
        for name in [""] + sorted(os.listdir(self.victim)):
            st = os.lstat(os.path.join(self.victim, name))
            state[name] = (st.st_uid, st.st_gid, st.st_mode)
        return state

    def test_a_racing_user_never_reaches_the_victim(self):
        before = self.victim_state()
        done = threading.Event()
        swaps = []

        def race():
            # What the owner of srv can do at any moment: rename a directory of the site away and
            # leave a link of its own in its place.
            n = 0
            while not done.is_set():
                for d in range(DIRECTORIES):
                    path = os.path.join(self.site, "dir-%d" % d)
                    try:
                        if os.path.isdir(path) and not os.path.islink(path):
                            os.rename(path, "%s.old-%d" % (path, n))
                            os.symlink(self.victim, path)
                            os.lchown(path, NOBODY, NOBODY)
                            swaps.append(path)
                            n += 1
                    except OSError:
                        pass

        outcomes = []
        for _ in range(3):
            shutil.rmtree(self.site, True)
            racer = threading.Thread(target=race)
            done.clear()
            racer.start()
            try:
                r = self.deploy()
            finally:
                done.set()
                racer.join()
            outcomes.append(r.returncode)
            self.assertIn(r.returncode, (0, 1), r.stdout + r.stderr)
            if r.returncode == 1:
                self.assertIn(self.site, r.stdout + r.stderr)
            self.assertEqual(self.victim_state(), before)
        self.assertTrue(swaps, "the racing thread never swapped a directory")

    def test_cleanup_lines_are_synced_before_the_first_file_is_created(self):
        if shutil.which("strace") is None:
            self.skipTest("strace is not installed")
        trace = os.path.join(self.tmp, "trace")
        # The leak checker of a sanitizer build cannot run under ptrace.
        self.env["ASAN_OPTIONS"] = ":".join(
            filter(None, [self.env.get("ASAN_OPTIONS", ""), "detect_leaks=0"]))
        r = self.deploy("strace", "-f", "-qq", "-e", "trace=openat,fdatasync,mkdirat",
                        "-o", trace)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(trace) as f:
            calls = f.read().splitlines()
        opened = [(i, m.group(1)) for i, line in enumerate(calls)
                  for m in [re.search(r'openat\(.*-cleanup", O_WRONLY\|O_CREAT\|O_EXCL.*= (\d+)$',
                                      line)] if m]
        self.assertEqual(len(opened), 1, "\n".join(calls))
        start, fd = opened[0]
        synced = next((i for i, line in enumerate(calls)
                       if i > start and re.search(r"fdatasync\(%s\)\s+= 0" % fd, line)), None)
        # The first file or directory the install makes; the bundle's copy into its archive
        # creates files of the same names earlier, before the clean-up file exists.
        created = next(i for i, line in enumerate(calls)
                       if i > start and
                       re.search(r'(openat\(\d+, "file-\d+", [^)]*O_CREAT|mkdirat\(\d+, "site")',
                                 line))
        self.assertIsNotNone(synced, "the clean-up file is never synced")
        self.assertLess(synced, created, "\n".join(calls[start:created + 1]))


if __name__ == "__main__":
    unittest.main()
