"""What the integration tests share: an isolated environment for the agent and polling."""

import os
import time

# Variables of the developer's shell that would change what the agent does under test.
_INHERITED = ("VELMORA_AGENT_CONFIG_FILE", "ULVAX_REGION", "NOTIFY_SOCKET", "VELMORA_GITHUB_TOKEN")


def isolated_env(tmp):
    """An environment whose agent data directory and HOME live in `tmp` and whose metadata
    endpoint is a loopback port where nothing listens."""
    os.makedirs(os.path.join(tmp, "home"), exist_ok=True)
    env = dict(os.environ)
    for name in _INHERITED:
        env.pop(name, None)
    env.update(PROGRAMDATA=os.path.join(tmp, "programdata"), HOME=os.path.join(tmp, "home"),
               ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9")
    return env


def wait_for(predicate, timeout=20.0):
    """Polls `predicate` until it returns something true, and returns that."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("condition not met within %s seconds" % timeout)
