"""deploy-local on a terminal: the live line, each event's duration and the closing summary; on a
pipe the text stays as it was."""

import os
import unittest

from pipeline_harness import PipelineCase, write


class ProgressTest(PipelineCase):
    def slow_revision(self):
        revision = self.revision("slow")
        write(os.path.join(revision, "scripts", "slow.sh"), "#!/bin/sh\nsleep 1.5\n", 0o755)
        with open(os.path.join(revision, "appspec.yml"), "a") as f:
            f.write("  Custom:\n    - location: scripts/slow.sh\n      timeout: 45\n")
        return revision

    def test_live_line_only_on_a_terminal(self):
        revision = self.slow_revision()
        args = ["deploy-local", "-l", revision, "-e", "Custom"]
        status, shown = self.on_terminal(*args)
        self.assertEqual(status, 0, shown)
        self.assertIn("\r\x1b[K  Custom: scripts/slow.sh ", shown)
        self.assertIn(" s of 45 s", shown)
        self.assertRegex(shown, r"    Custom succeeded \(\d+\.\d+ s\)")
        self.assertRegex(shown, r"  Total \d+\.\d+ s, 2 files installed, revision %s \(local-\d+\)"
                         % revision)

        status, shown = self.on_terminal(*args, "--no-progress")
        self.assertEqual(status, 0, shown)
        self.assertNotIn("\x1b", shown)
        self.assertRegex(shown, r"    Custom succeeded \(\d+\.\d+ s\)")
        self.assertIn("  Total ", shown)

        piped = self.run_agent(*args)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertNotIn("\x1b", piped.stdout + piped.stderr)
        self.assertIn("    Custom succeeded\n", piped.stdout)
        self.assertTrue(piped.stdout.endswith("    Custom succeeded\nLocal deployment succeeded.\n"),
                        piped.stdout)


if __name__ == "__main__":
    unittest.main()
