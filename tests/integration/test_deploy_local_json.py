"""`--output json`: one result document on standard output, the human text on standard error."""

import os
import unittest

from pipeline_harness import PipelineCase, write


class ResultDocumentTest(PipelineCase):
    def test_json_document_for_a_success(self):
        revision = self.revision("ok")
        r, doc = self.json_run("deploy-local", "-l", revision, "-g", "web")
        self.assertEqual(r.returncode, 0, r.stderr)
        # The human text moved to standard error.
        self.assertIn("Local deployment succeeded.\n", r.stderr)
        self.assertRegex(doc.pop("deployment_id"), r"^local-\d+$")
        self.assertIsInstance(doc.pop("duration_ms"), int)
        events = doc.pop("events")
        self.assertEqual(doc, {"deployment_group": "web", "bundle": revision,
                               "bundle_type": "directory", "status": "Succeeded",
                               "exit_code": 0})
        self.assertEqual([e["name"] for e in events][:4],
                         ["BeforeBlockTraffic", "AfterBlockTraffic", "ApplicationStop",
                          "DownloadBundle"])
        self.assertTrue(all(e["status"] == "Succeeded" and isinstance(e["duration_ms"], int)
                            and "error" not in e for e in events), events)

    def test_json_document_for_a_failing_hook_and_a_time_out(self):
        revision = self.revision("failing")
        write(os.path.join(revision, "scripts", "check_status_page.sh"),
              "#!/bin/sh\necho 'checking the page'\necho 'status page not running' >&2\nexit 3\n",
              0o755)
        r, doc = self.json_run("deploy-local", "-l", revision)
        self.assertEqual(r.returncode, 1)
        self.assertEqual((doc["status"], doc["exit_code"]), ("Failed", 1))
        self.assertTrue(doc["message"].startswith("    ValidateService failed: "), doc["message"])
        last = doc["events"][-1]
        self.assertEqual((last["name"], last["status"]), ("ValidateService", "Failed"))
        error = last["error"]
        self.assertEqual(sorted(error), ["error_code", "log", "message", "script_name"])
        self.assertEqual((error["error_code"], error["script_name"]),
                         (4, "scripts/check_status_page.sh"))
        self.assertIn("[stdout]checking the page", error["log"])
        self.assertIn("[stderr]status page not running", error["log"])

        slow = self.revision("timing-out")
        write(os.path.join(slow, "scripts", "hang.sh"), "#!/bin/sh\nsleep 60\n", 0o755)
        with open(os.path.join(slow, "appspec.yml"), "a") as f:
            f.write("  Custom:\n    - location: scripts/hang.sh\n      timeout: 1\n")
        r, doc = self.json_run("deploy-local", "-l", slow, "-e", "Custom", "-b", "OVERWRITE")
        self.assertEqual(r.returncode, 1, r.stderr)
        error = doc["events"][-1]["error"]
        self.assertEqual((error["error_code"], error["script_name"]), (3, "scripts/hang.sh"))

    def test_unknown_output_format_is_a_usage_error(self):
        r = self.run_agent("deploy-local", "--output", "yaml")
        self.assertEqual((r.returncode, r.stdout), (2, ""))
        self.assertIn("--output", r.stderr)

    def test_json_document_for_a_validation_error(self):
        r, doc = self.json_run("deploy-local", "-l", os.path.join(self.tmp, "missing"))
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr,
                         "Validation error: bundle not found: %s\n" % os.path.join(self.tmp,
                                                                                    "missing"))
        self.assertEqual((doc["status"], doc["exit_code"], doc["events"]), ("Invalid", 2, []))
        self.assertEqual(doc["message"], r.stderr.rstrip("\n"))


if __name__ == "__main__":
    unittest.main()
