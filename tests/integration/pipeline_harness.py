"""What the tests of deploy-local, rollback and validate share: a test directory with its own agent
directory, the sample revision pointed into it, and ways to run the agent."""

import json
import os
import pty
import select
import shutil
import subprocess
import tempfile
import unittest

from agent_harness import isolated_env

AGENT = os.environ.get("VELMORA_AGENT_BIN", "build/velmora-agent")
SOURCE = os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
SAMPLE = os.path.join(SOURCE, "examples", "sample-app")


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    if mode is not None:
        os.chmod(path, mode)


def tree(top, skip=()):
    """Every path below `top` (but those below `skip`) with its size and modification time."""
    found = {}
    for folder, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in skip]
        for name in dirs + files:
            path = os.path.join(folder, name)
            st = os.lstat(path)
            found[os.path.relpath(path, top)] = (st.st_size, st.st_mtime_ns)
    return found


class PipelineCase(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-pipe-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.root = os.path.join(self.tmp, "programdata", "Tandrel", "Velmora")
        self.target = os.path.join(self.tmp, "app")
        self.env = isolated_env(self.tmp)
        # validate's private directory lives in the test's own tree.
        self.scratch = os.path.join(self.tmp, "scratch")
        os.makedirs(self.scratch)
        self.env["TMPDIR"] = self.scratch

    def revision(self, name, version="1"):
        """The sample application pointed at this test's destination, its VERSION file `version`."""
        revision = os.path.join(self.tmp, name)
        shutil.copytree(SAMPLE, revision, symlinks=True)
        for rel in ("appspec.yml", os.path.join("scripts", "common.sh")):
            path = os.path.join(revision, rel)
            with open(path) as f:
                text = f.read().replace("/tmp/velmora-sample-app", self.target)
            write(path, text)
        write(os.path.join(revision, "site", "VERSION"), version + "\n")
        return revision

    def run_agent(self, *args):
        return subprocess.run([AGENT, *args], env=self.env, cwd=self.tmp, capture_output=True,
                              text=True, timeout=300)

    def installed_version(self):
        with open(os.path.join(self.target, "site", "VERSION")) as f:
            return f.read().strip()

    def on_terminal(self, *args):
        """Runs the agent with standard output on a pseudo-terminal; returns (status, output)."""
        master, slave = pty.openpty()
        proc = subprocess.Popen([AGENT, *args], env=self.env, cwd=self.tmp, stdout=slave,
                                stderr=subprocess.PIPE, text=False)
        os.close(slave)
        chunks = []
        while True:
            ready, _, _ = select.select([master], [], [], 120)
            if not ready:
                proc.kill()
                self.fail("no output from the agent within 120 s")
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal is closed once the agent has ended
                break
            if not data:
                break
            chunks.append(data)
        os.close(master)
        proc.wait(timeout=60)
        proc.stderr.close()
        return proc.returncode, b"".join(chunks).decode(errors="replace")

    def json_run(self, *args):
        """Runs the agent with `--output json`; returns the run and its document."""
        r = self.run_agent(*args, "--output", "json")
        return r, json.loads(r.stdout)
