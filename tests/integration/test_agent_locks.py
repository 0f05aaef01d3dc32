"""One at a time: a second worker on an agent directory leaves the running one alone, and two
deployments of one deployment group take turns, on the real binary."""

import os
import shutil
import subprocess
import tempfile
import unittest

import test_worker
from agent_harness import isolated_env, wait_for

AGENT = os.environ.get("VELMORA_AGENT_BIN", "")


class WorkerFixture:
    """The worker tests' set-up and helpers (a console worker against the commands-service
    stand-in), without their tests."""
    setUp = test_worker.WorkerTest.setUp
    tearDown = test_worker.WorkerTest.tearDown
    start_agent = test_worker.WorkerTest.start_agent
    stop_agent = test_worker.WorkerTest.stop_agent
    log_lines = test_worker.WorkerTest.log_lines
    polls = test_worker.WorkerTest.polls
    queue_download = test_worker.WorkerTest.queue_download
    run_hook = test_worker.WorkerTest.run_hook


@unittest.skipUnless(AGENT, "needs the agent binary")
class SecondWorkerTest(WorkerFixture, unittest.TestCase):

    def test_a_second_worker_exits_naming_the_first_and_touches_nothing(self):
        release = os.path.join(self.tmp, "release")
        agent, (script,) = self.run_hook(
            "held", "echo $$ > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n"
            "while [ ! -e '%s' ]; do sleep 0.1; done\n" % release)
        self.addCleanup(test_worker.kill_group_if_alive, script)
        tracking_file = os.path.join(self.tracking, "d-held")
        wait_for(lambda: len(test_worker.read_text(tracking_file).splitlines()) == 2)

        second = subprocess.Popen([AGENT, "--config-file", self.config, "worker"], env=self.env,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        self.agents.append(second)
        out, err = second.communicate(timeout=60)
        self.assertEqual(second.returncode, 1, err)
        self.assertEqual(out, "")
        self.assertEqual(err, "Another agent is already running on %s (pid %d); not starting a "
                              "second one\n" % (os.path.join(self.base, "state"), agent.pid))
        # No recovery: the hook runs on, still tracked, and the second left no line in the log.
        self.assertTrue(test_worker.process_alive(script))
        self.assertEqual(test_worker.read_text(tracking_file).splitlines()[0], "hc-hook")
        self.assertFalse(any("Worker %d " % second.pid in line for line in self.log_lines()))

        with open(release, "w"):
            pass
        hook_reports = lambda: [c["request"]["CommandStatus"]
                                for c in self.service.calls("PutHostCommandComplete")
                                if c["request"]["HostCommandIdentifier"] == "hc-hook"]
        wait_for(hook_reports, timeout=60)
        self.assertEqual(self.stop_agent(agent), 0)
        self.assertEqual(hook_reports(), ["Succeeded"])


# Each run writes "<start|end> <deployment id> <nanoseconds>" around its hook; the first hook to
# start waits for the test to release it.
HOOK = """#!/bin/sh
echo "start $DEPLOYMENT_ID $(date +%%s%%N)" >> '%(events)s'
if mkdir '%(first)s' 2>/dev/null; then
  while [ ! -e '%(release)s' ]; do sleep 0.1; done
fi
echo "end $DEPLOYMENT_ID $(date +%%s%%N)" >> '%(events)s'
"""


class DeploymentGroupLockTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="velmora-locks-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.env = isolated_env(self.tmp)
        self.events = os.path.join(self.tmp, "events")
        self.release = os.path.join(self.tmp, "release")
        self.revision = os.path.join(self.tmp, "revision")
        os.makedirs(self.revision)
        with open(os.path.join(self.revision, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: linux\nhooks:\n  BeforeInstall:\n"
                    "    - location: hook.sh\n      timeout: 120\n"
                    "  ApplicationStart:\n    - location: hook.sh\n      timeout: 120\n")
        with open(os.path.join(self.revision, "hook.sh"), "w") as f:
            f.write(HOOK % {"events": self.events, "first": os.path.join(self.tmp, "first"),
                            "release": self.release})
        os.chmod(os.path.join(self.revision, "hook.sh"), 0o755)
        self.runs = []

    def tearDown(self):
        with open(self.release, "w"):
            pass
        for run in self.runs:
            if run.poll() is None:
                run.kill()
            run.communicate()

    def deploy(self, group="g-shared"):
        run = subprocess.Popen([AGENT, "deploy-local", "-l", self.revision, "-t", "directory",
                                "-g", group], env=self.env, cwd=self.tmp,
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True)
        self.runs.append(run)
        return run

    def event_lines(self):
        try:
            with open(self.events) as f:
                return [line.split() for line in f]
        except FileNotFoundError:
            return []

    def test_a_second_run_of_the_group_waits_for_the_first_and_says_for_whom(self):
        first = self.deploy()
        wait_for(lambda: self.event_lines(), timeout=60)
        second = self.deploy()
        waiting = second.stdout.readline()
        while waiting.startswith("  ") or waiting.startswith("Starting"):
            waiting = second.stdout.readline()
        self.assertEqual(waiting, "Waiting for deployment group g-shared: process %d "
                                  "(deploy-local) is deploying it\n" % first.pid)
        self.assertEqual(len(self.event_lines()), 1)

        with open(self.release, "w"):
            pass
        first_out, _ = first.communicate(timeout=120)
        second_rest, second_err = second.communicate(timeout=120)
        self.assertEqual(first.returncode, 0)
        self.assertEqual(second.returncode, 0, second_err)
        self.assertNotIn("Waiting", first_out)
        self.assertNotIn("Waiting", second_rest)

        # Every hook of the first run ended before any of the second's started.
        lines = self.event_lines()
        runs = [deployment for _, deployment, _ in lines]
        self.assertEqual(runs, ["local-%d" % first.pid] * 4 + ["local-%d" % second.pid] * 4)
        self.assertEqual([kind for kind, _, _ in lines], ["start", "end"] * 4)
        stamps = [int(stamp) for _, _, stamp in lines]
        self.assertEqual(stamps, sorted(stamps))

    def test_runs_of_different_groups_do_not_wait(self):
        first = self.deploy("g-one")
        wait_for(lambda: self.event_lines(), timeout=60)
        second = self.deploy("g-two")
        out, err = second.communicate(timeout=120)
        self.assertEqual(second.returncode, 0, err)
        self.assertNotIn("Waiting", out)
        self.assertEqual(self.event_lines()[0][:2], ["start", "local-%d" % first.pid])
        self.assertIsNone(first.poll())


if __name__ == "__main__":
    unittest.main()
