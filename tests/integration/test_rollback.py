"""`rollback`: the group's last good revision deployed again from what retention keeps."""

import os
import unittest

from pipeline_harness import PipelineCase, write


class RollbackTest(PipelineCase):
    def broken_revision(self, name, version):
        revision = self.revision(name, version)
        write(os.path.join(revision, "scripts", "check_status_page.sh"), "#!/bin/sh\nexit 1\n",
              0o755)
        return revision

    def test_rollback_after_two_successes_and_a_failure(self):
        first, second = self.revision("a", "A"), self.revision("b", "B")
        broken = self.broken_revision("c", "C")
        for revision, status in ((first, 0), (second, 0), (broken, 1)):
            r = self.run_agent("deploy-local", "-l", revision, "-g", "web")
            self.assertEqual(r.returncode, status, r.stderr)
        self.assertEqual(self.installed_version(), "C")

        r, doc = self.json_run("rollback", "-g", "web")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed_version(), "B")
        self.assertEqual((doc["bundle"], doc["status"]), (second, "Succeeded"))
        self.assertIn("Rolling back deployment group web to deployment ", r.stderr)
        self.assertEqual([e["name"] for e in doc["events"]][:4],
                         ["BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop",
                          "DownloadBundle"])

        # After a success, rollback goes to the success before it: here the rollback itself,
        # which deployed B.
        r = self.run_agent("deploy-local", "-l", first, "-g", "web")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_agent("rollback", "-g", "web")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed_version(), "B")

    def test_rollback_after_two_successes_goes_to_the_first(self):
        for revision in (self.revision("a", "A"), self.revision("b", "B")):
            r = self.run_agent("deploy-local", "-l", revision, "-g", "web")
            self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_agent("rollback", "-g", "web")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed_version(), "A")

    def test_rollback_with_nothing_to_go_back_to(self):
        message = ("Nothing to roll back to: no deployment of group 'web' succeeded before its "
                   "most recent one\n")
        r = self.run_agent("rollback", "-g", "web")
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, "", message))
        broken = self.broken_revision("c", "C")
        for _ in range(2):
            self.run_agent("deploy-local", "-l", broken, "-g", "web")
        r, doc = self.json_run("rollback", "-g", "web")
        self.assertEqual((r.returncode, r.stderr), (1, message))
        self.assertEqual((doc["status"], doc["events"]), ("Failed", []))

    def test_retention_keeps_the_rollback_target(self):
        config = os.path.join(self.tmp, "agent.yml")
        write(config, "max_revisions: 1\n")
        first, second = self.revision("a", "A"), self.revision("b", "B")
        for revision in (first, second, second):
            r = self.run_agent("deploy-local", "-l", revision, "-g", "web", "-c", config)
            self.assertEqual(r.returncode, 0, r.stderr)
        r = self.run_agent("rollback", "-g", "web", "-c", config)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.installed_version(), "B")


if __name__ == "__main__":
    unittest.main()
