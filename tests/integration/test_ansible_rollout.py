"""The Ansible rollout of examples/ansible against three local "hosts", each with its own agent
directory and destination: the second host's ValidateService fails, so it is rolled back and
the rollout stops before the third."""

import json
import os
import shutil
import subprocess
import tarfile
import tempfile
import unittest

from agent_harness import isolated_env

AGENT = os.environ.get("VELMORA_AGENT_BIN", "build/velmora-agent")
SOURCE = os.environ.get("VELMORA_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
PLAYBOOK = os.path.join(SOURCE, "examples", "ansible", "rolling-deploy.yml")

APPSPEC = """version: 0.0
os: linux
files:
  - source: site
    destination: ~/app
hooks:
  ValidateService:
    - location: check.sh
      timeout: 30
"""


class AnsibleRolloutTest(unittest.TestCase):
    def setUp(self):
        # The rollout is the point of the test: without the engine it fails, it does not skip.
        self.playbook_program = shutil.which("ansible-playbook")
        self.assertIsNotNone(self.playbook_program,
                             "ansible-playbook not found: install ansible-core (scripts/bootstrap)")
        self.tmp = tempfile.mkdtemp(prefix="velmora-ansible-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def bundle(self, version, check):
        revision = os.path.join(self.tmp, "revision-" + version)
        os.makedirs(os.path.join(revision, "site"))
        with open(os.path.join(revision, "appspec.yml"), "w") as f:
            f.write(APPSPEC)
        with open(os.path.join(revision, "site", "VERSION"), "w") as f:
            f.write(version + "\n")
        with open(os.path.join(revision, "check.sh"), "w") as f:
            f.write("#!/bin/sh\n" + check)
        os.chmod(os.path.join(revision, "check.sh"), 0o755)
        bundle = os.path.join(self.tmp, "app-%s.tgz" % version)
        with tarfile.open(bundle, "w:gz") as t:
            for name in os.listdir(revision):
                t.add(os.path.join(revision, name), name)
        return bundle

    def host(self, name):
        top = os.path.join(self.tmp, name)
        env = isolated_env(top)
        return {"ansible_connection": "local",
                "velmora_agent": AGENT,
                "velmora_bundle_dir": os.path.join(top, "bundles"),
                "velmora_environment": {key: env[key] for key in (
                    "PROGRAMDATA", "HOME", "ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT")}}

    def version_on(self, name):
        path = os.path.join(self.tmp, name, "home", "app", "VERSION")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read().strip()

    def history(self, name):
        path = os.path.join(self.tmp, name, "programdata", "Tandrel", "Velmora",
                            "deployment-instructions", "web_history.jsonl")
        with open(path) as f:
            return [json.loads(line) for line in f]

    def rollout(self, inventory, bundle):
        env = dict(os.environ)
        # Ansible's own files stay in the test's directory too.
        env.update(HOME=os.path.join(self.tmp, "controller"),
                   ANSIBLE_LOCAL_TEMP=os.path.join(self.tmp, "ansible-local"),
                   ANSIBLE_REMOTE_TEMP=os.path.join(self.tmp, "ansible-remote"),
                   ANSIBLE_NOCOLOR="1", ANSIBLE_RETRY_FILES_ENABLED="0",
                   ANSIBLE_PYTHON_INTERPRETER="/usr/bin/python3")
        env.pop("ANSIBLE_CONFIG", None)
        return subprocess.run([self.playbook_program, "-i", inventory, PLAYBOOK,
                               "-e", "bundle=" + bundle],
                              env=env, cwd=self.tmp, capture_output=True, text=True, timeout=600)

    def test_second_host_fails_validation_and_is_rolled_back(self):
        hosts = {name: self.host(name) for name in ("host1", "host2", "host3")}
        inventory = os.path.join(self.tmp, "inventory.json")
        with open(inventory, "w") as f:
            json.dump({"app": {"hosts": hosts}}, f)
        # The new revision's check fails where the host has a "broken" marker; the old one's
        # passes everywhere, so the rollback validates.
        old = self.bundle("1", "exit 0\n")
        new = self.bundle("2", '[ ! -e "$HOME/broken" ] || { echo broken >&2; exit 1; }\n')

        r = self.rollout(inventory, old)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertEqual([self.version_on(h) for h in hosts], ["1", "1", "1"])

        open(os.path.join(self.tmp, "host2", "home", "broken"), "w").close()
        r = self.rollout(inventory, new)
        self.assertNotEqual(r.returncode, 0, r.stdout)
        self.assertIn("The deployment failed on host2", r.stdout)
        self.assertEqual([self.version_on(h) for h in hosts], ["2", "1", "1"])
        self.assertEqual([e["outcome"] for e in self.history("host1")], ["Succeeded"] * 2)
        host2 = self.history("host2")
        self.assertEqual([e["outcome"] for e in host2], ["Succeeded", "Failed", "Succeeded"])
        self.assertEqual(host2[-1]["location"], host2[0]["location"])
        self.assertEqual(len(self.history("host3")), 1)


if __name__ == "__main__":
    unittest.main()
