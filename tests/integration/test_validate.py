"""`validate`: the findings for broken revisions, each once, and nothing written outside its
temporary directory."""

import os
import subprocess
import unittest

from pipeline_harness import PipelineCase, tree, write


class ValidateTest(PipelineCase):
    def test_validate_findings_for_broken_revisions(self):
        existing = os.path.join(self.tmp, "taken")
        write(os.path.join(existing, "index.html"), "someone else's\n")

        def broken(name, appspec):
            revision = self.revision(name)
            write(os.path.join(revision, "appspec.yml"), appspec.replace("TARGET", self.target)
                  .replace("TAKEN", existing))
            return revision

        hook = "hooks:\n  ApplicationStart:\n    - location: scripts/write_status_page.sh\n"
        cases = [
            ("clean", "version: 0.0\nos: linux\n" + hook, []),
            ("yaml", "version: 0.0\nos: linux\nhooks: [\n",
             [("appspec", "error at line 4, column 1")]),
            ("script", "version: 0.0\nos: linux\nhooks:\n  ApplicationStart:\n"
                       "    - location: scripts/missing.sh\n  ValidateService:\n"
                       "    - location: scripts/missing.sh\n",
             [("hooks", "ApplicationStart: script scripts/missing.sh does not exist in the "
                        "revision"),
              ("hooks", "ValidateService: script scripts/missing.sh does not exist in the "
                        "revision")]),
            ("runas", "version: 0.0\nos: linux\nhooks:\n  ApplicationStart:\n"
                      "    - location: scripts/write_status_page.sh\n      runas: nosuchuser9\n"
                      "    - location: scripts/record_event.sh\n      runas: nosuchuser9\n",
             [("runas", "user 'nosuchuser9' does not exist on this host")]),
            ("owners", "version: 0.0\nos: linux\nfiles:\n  - source: site\n"
                       "    destination: TARGET/site\npermissions:\n  - object: TARGET/site\n"
                       "    owner: nosuchuser9\n    group: nosuchgroup9\n"
                       "    acls:\n      - u:nosuchuser8:rw\n",
             [("permissions", "owner 'nosuchuser9' of %s/site does not exist on this host"
               % self.target),
              ("permissions", "group 'nosuchgroup9' of %s/site does not exist on this host"
               % self.target),
              ("permissions", "user 'nosuchuser8' in the acls of %s/site does not exist on this "
                              "host" % self.target)]),
            ("sources", "version: 0.0\nos: linux\nfiles:\n  - source: nowhere\n"
                        "    destination: TARGET/x\n",
             [("files", "source nowhere does not exist in the revision")]),
            ("collision", "version: 0.0\nos: linux\nfiles:\n  - source: site/index.html\n"
                          "    destination: TAKEN\n",
             [("files", "%s/index.html already exists and is not from this deployment group's "
                        "last install (file exists behavior DISALLOW)" % existing)]),
        ]
        revisions = [broken(name, appspec) for name, appspec, _ in cases]
        # The agent's directories exist before the first run, as on a host with the agent.
        self.run_agent("validate", "-l", revisions[0])
        before = tree(self.tmp, [self.scratch])
        for revision, (name, _, expected) in zip(revisions, cases):
            r, doc = self.json_run("validate", "-l", revision)
            found = [(f["check"], f["message"]) for f in doc["findings"]]
            self.assertEqual(len(found), len(expected), (name, found))
            for (check, message), (want_check, want) in zip(found, expected):
                self.assertEqual(check, want_check, name)
                self.assertIn(want, message, name)
            self.assertEqual(r.returncode, 1 if expected else 0, (name, r.stderr))
            self.assertEqual(doc["status"], "Findings" if expected else "Clean", name)
            for check, message in found:
                self.assertIn("  %s: %s\n" % (check, message), r.stderr, name)
        self.assertEqual(tree(self.tmp, [self.scratch]), before)
        self.assertEqual(os.listdir(self.scratch), [])

    def test_validate_usage_errors_and_an_unpacked_bundle(self):
        r = self.run_agent("validate", "-l", self.revision("x"), "-b", "sometimes")
        self.assertEqual(r.returncode, 2)
        self.assertIn("Validation error: invalid --file-exists-behavior 'sometimes'", r.stderr)
        bundle = os.path.join(self.tmp, "no-appspec.tgz")
        subprocess.run(["tar", "-czf", bundle, "-C", self.revision("y"), "site"], check=True)
        r, doc = self.json_run("validate", "-l", bundle, "-t", "tgz")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual([f["check"] for f in doc["findings"]], ["bundle"])
        self.assertIn("does not exist at the expected location", doc["findings"][0]["message"])
        self.assertEqual(os.listdir(self.scratch), [])



if __name__ == "__main__":
    unittest.main()
