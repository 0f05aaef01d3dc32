"""`velmora-agent status` and the metrics file against a running console worker on the real
binary: what it is doing during a waiting hook, how commands ended, a failed poll, a hook
time-out, and no agent at all."""

import json
import os
import re
import shutil
import subprocess
import unittest

import test_worker
from agent_harness import wait_for
from test_agent_locks import WorkerFixture

AGENT = os.environ.get("VELMORA_AGENT_BIN", "")

SAMPLE = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*"'
                    r'(,[a-zA-Z_][a-zA-Z0-9_]*="(\\.|[^"\\])*")*)?\})? (\S+)$')


def metrics_problems(text):
    """What `promtool check metrics` would object to in the text format, for hosts without it:
    every sample belongs to a family declared once with HELP and TYPE before its samples, the
    families do not interleave, counters end in _total, no series repeats, values are numbers,
    and a histogram's buckets rise to its +Inf bucket, which equals its count."""
    problems, types, seen, order = [], {}, set(), []
    buckets = {}
    for line in text.splitlines():
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            parts = line.split(" ", 3)
            if line.startswith("# TYPE "):
                if parts[2] in types:
                    problems.append("family declared twice: " + parts[2])
                types[parts[2]] = parts[3]
                if parts[3] == "counter" and not parts[2].endswith("_total"):
                    problems.append("counter without _total: " + parts[2])
            continue
        match = SAMPLE.match(line)
        if not match:
            problems.append("not a sample: " + line)
            continue
        name, labels, value = match.group(1), match.group(3) or "", match.group(7)
        family = re.sub(r"_(bucket|sum|count)$", "", name) if name not in types else name
        if family not in types:
            problems.append("sample before its TYPE: " + line)
        if order and order[-1] != family and family in order:
            problems.append("family interleaved: " + family)
        order.append(family)
        if (name, labels) in seen:
            problems.append("series repeated: " + line)
        seen.add((name, labels))
        try:
            number = float(value)
        except ValueError:
            problems.append("value not a number: " + line)
            continue
        if name.endswith("_bucket"):
            buckets.setdefault(family, []).append(number)
        if name.endswith("_count") and types.get(family) == "histogram":
            rising = buckets.get(family, [])
            if rising != sorted(rising) or not rising or rising[-1] != number:
                problems.append("histogram buckets do not rise to its count: " + family)
    return problems


@unittest.skipUnless(AGENT, "needs the agent binary")
class StatusTest(WorkerFixture, unittest.TestCase):

    def status(self, *args):
        return subprocess.run([AGENT, "--config-file", self.config, "status", *args],
                              env=self.env, capture_output=True, text=True, timeout=60)

    def status_json(self):
        r = self.status("--json")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return json.loads(r.stdout)

    def completions(self, command_id):
        return [c["request"]["CommandStatus"] for c in self.service.calls("PutHostCommandComplete")
                if c["request"]["HostCommandIdentifier"] == command_id]

    def test_status_and_metrics_follow_the_worker(self):
        metrics = os.path.join(self.tmp, "velmora.prom")
        with open(self.config, "a") as f:
            f.write("metrics_file: %s\n" % metrics)
        release = os.path.join(self.tmp, "release")
        started = os.path.join(self.tmp, "started")
        with open(os.path.join(self.revision, "appspec.yml"), "w") as f:
            f.write("version: 0.0\nos: linux\nhooks:\n"
                    "  BeforeInstall:\n    - location: wait.sh\n      timeout: 120\n"
                    "  ApplicationStart:\n    - location: slow.sh\n      timeout: 1\n")
        for name, body in (("wait.sh", "touch '%s'\nwhile [ ! -e '%s' ]; do sleep 0.1; done\n"
                            % (started, release)),
                           ("slow.sh", "exec sleep 30\n")):
            with open(os.path.join(self.revision, name), "w") as f:
                f.write("#!/bin/sh\n" + body)
            os.chmod(os.path.join(self.revision, name), 0o755)

        r = self.status()
        self.assertEqual((r.returncode, r.stdout), (3, "velmora-agent is not running\n"))
        self.assertEqual(json.loads(self.status("--json").stdout), {"running": False})

        self.queue_download("hc-dl", "dx-1", "d-1")
        agent = self.start_agent()
        wait_for(lambda: self.completions("hc-dl"))
        self.service.queue_command("hc-wait", test_worker.HOST_QRN, "dx-1", "BeforeInstall")
        wait_for(lambda: os.path.exists(started), timeout=60)

        r = self.status()
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertTrue(r.stdout.startswith("velmora-agent is running (pid %d)\n" % agent.pid))
        self.assertRegex(r.stdout, r"\nCommands endpoint: +%s\n" % re.escape(self.service.url()))
        self.assertRegex(r.stdout, r"\nHost identity: +%s\n" % re.escape(test_worker.HOST_QRN))
        self.assertRegex(r.stdout, r"\nLast successful poll: +\d{4}-\d\d-\d\d ")
        self.assertRegex(r.stdout, r"\nIn flight: +BeforeInstall of d-1 since ")
        self.assertRegex(r.stdout, r"\n  \S+ \S+ UTC  d-1  DownloadBundle  Succeeded  ")
        during = self.status_json()
        self.assertEqual((during["running"], during["pid"]), (True, agent.pid))
        self.assertEqual([(c["deployment_id"], c["command"]) for c in during["in_flight"]],
                         [("d-1", "BeforeInstall")])

        with open(release, "w"):
            pass
        wait_for(lambda: self.completions("hc-wait"), timeout=60)
        self.service.queue_command("hc-slow", test_worker.HOST_QRN, "dx-1", "ApplicationStart")
        wait_for(lambda: self.completions("hc-slow"), timeout=60)
        self.service.fault("PollHostCommand", status=500,
                           body='{"__type":"ServerException","message":"unavailable"}')
        wait_for(lambda: self.status_json().get("last_failed_poll"), timeout=60)

        after = self.status_json()
        self.assertEqual(after["in_flight"], [])
        self.assertEqual([(c["command"], c["outcome"]) for c in after["recent_commands"]],
                         [("DownloadBundle", "Succeeded"), ("BeforeInstall", "Succeeded"),
                          ("ApplicationStart", "Failed")])
        self.assertIn("unavailable", after["last_poll_error"])
        with open(metrics) as f:
            text = f.read()
        for line in ('velmora_agent_info{version="2.1.0-9745926189"} 1',
                     "velmora_agent_up 1",
                     'velmora_agent_poll_errors_total{kind="server_exception"} 1',
                     'velmora_agent_commands_total{command="BeforeInstall",status="Succeeded"} 1',
                     'velmora_agent_commands_total{command="ApplicationStart",status="Failed"} 1',
                     "velmora_agent_command_duration_seconds_count 3",
                     "velmora_agent_hook_timeouts_total 1",
                     "velmora_agent_in_flight_commands 0"):
            self.assertIn(line + "\n", text)
        self.assertEqual(metrics_problems(text), [])
        promtool = shutil.which("promtool")
        if promtool:
            checked = subprocess.run([promtool, "check", "metrics"], input=text, text=True,
                                     capture_output=True, timeout=60)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)

        self.assertEqual(self.stop_agent(agent), 0)
        self.assertEqual(self.status().returncode, 3)
        with open(metrics) as f:
            self.assertIn("velmora_agent_up 0\n", f.read())


class MetricsCheckerTest(unittest.TestCase):
    """The checker above finds what it is there to find."""

    def test_faults_are_found(self):
        good = ("# HELP a_total A.\n# TYPE a_total counter\na_total{k=\"v\"} 1\n"
                "# HELP h H.\n# TYPE h histogram\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\n"
                "h_sum 3\nh_count 2\n")
        self.assertEqual(metrics_problems(good), [])
        for bad in ("x 1\n", "# TYPE a counter\na 1\n", good + "a_total{k=\"v\"} 2\n",
                    good.replace("h_count 2", "h_count 3"), "# TYPE g gauge\ng one\n"):
            self.assertNotEqual(metrics_problems(bad), [], bad)


if __name__ == "__main__":
    unittest.main()
