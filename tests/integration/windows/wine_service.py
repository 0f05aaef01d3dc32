"""A Wine prefix of its own for the tests of the Windows service: the service control manager keeps
its state in the prefix's registry, so every test class boots a fresh one and ends its wineserver.

Services under Wine start with the environment the service manager builds from the registry (the
system's and the user's "Environment" keys), never with the Linux environment of the test, so the
stand-in endpoints reach the agent through the registry. Wine's service environment also sets
ProgramData to the Public folder where Windows gives services C:\\ProgramData; the user
"Environment" key is read last and puts it back.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.normpath(os.path.join(HERE, "..", "..", ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "integration"))

from agent_harness import wait_for  # noqa: E402  (found through the path above)
from fakes.commands_service import CommandsService  # noqa: E402

# Long enough for a loaded machine; nothing is asserted about how long a wait took.
WAIT_SECONDS = 180.0

AGENT_EXE = os.environ.get("VELMORA_AGENT_EXE", "")
SERVICE = "velmoraagent"
INSTALL_DIR = r"C:\ProgramData\Tandrel\Velmora"
INSTALLED_EXE = INSTALL_DIR + r"\bin\velmora-agent.exe"
SERVICE_KEY = r"HKLM\System\CurrentControlSet\Services" + "\\" + SERVICE
SYSTEM_ENVIRONMENT_KEY = r"HKLM\System\CurrentControlSet\Control\Session Manager\Environment"

# Every endpoint the agent could resolve on its own, pointed at a loopback port where nothing
# listens; the tests add the stand-ins they use.
LOOPBACK_ENDPOINTS = {
    "ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT": "http://127.0.0.1:9",
    "ULVAX_ENDPOINT_URL_BLUVO": "http://127.0.0.1:9",
    "ULVAX_ENDPOINT_URL": "http://127.0.0.1:9",
    "VELMORA_GITHUB_API_URL": "http://127.0.0.1:9",
    "VELMORA_GITHUB_WEB_URL": "http://127.0.0.1:9",
}


def skip_reason():
    """Why the service tests cannot run here, or None."""
    if not AGENT_EXE:
        return "VELMORA_AGENT_EXE does not name the Windows agent"
    if shutil.which("wine") is None or shutil.which("wineserver") is None:
        return "Wine is not installed (Debian packages wine and wine64)"
    return None


class WinePrefix:
    """A fresh prefix below `root`, booted with `environment` in the services' environment."""

    def __init__(self, root, environment):
        self.path = os.path.join(root, "wineprefix")
        self.system_log = os.path.join(root, "wine-system.log")
        self.env = dict(os.environ, WINEPREFIX=self.path, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")
        for name in ("VELMORA_AGENT_CONFIG_FILE", "ULVAX_REGION", "ULVAX_HOST_IDENTIFIER"):
            self.env.pop(name, None)
        self.env.update(LOOPBACK_ENDPOINTS)
        subprocess.run([os.path.join(SOURCE_DIR, "scripts", "wine-run"), "cmd", "/c", "exit 0"],
                       env=self.env, check=True, timeout=600, stdout=subprocess.DEVNULL)
        try:
            self.boot()
            for name, value in dict(LOOPBACK_ENDPOINTS, **environment).items():
                self.reg("add", SYSTEM_ENVIRONMENT_KEY, "/v", name, "/d", value, "/f")
            self.reg("add", r"HKCU\Environment", "/v", "ProgramData", "/d", r"C:\ProgramData",
                     "/f")
            # The service manager reads the environment once, when the prefix boots.
            self.wineserver("-k")
            self.wineserver("-w")
            self.boot()
        except BaseException:
            self.close()
            raise

    def boot(self):
        """Starts the wineserver and the prefix's system processes. The wineserver then stays up
        between the commands of a test (it would otherwise boot anew each time and auto-start the
        service), but not for ever should a test die. The system processes live as long as the
        wineserver, so they get no pipe of ours: a command with its output captured would
        otherwise wait for them."""
        self.wineserver("-p300")
        env = dict(self.env, WINEDEBUG=os.environ.get("VELMORA_WINE_SYSTEM_DEBUG", "-all"))
        with open(self.system_log, "ab") as log:
            subprocess.run(["wine", "cmd", "/c", "exit 0"], env=env, check=True,
                           timeout=300, stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def system_output(self):
        """What the system processes and the services they started wrote to their output, Wine's
        reports of crashed processes included."""
        with open(self.system_log, encoding="utf-8", errors="replace") as f:
            return f.read()

    def close(self):
        self.wineserver("-k")

    def wineserver(self, *args):
        subprocess.run(["wineserver", *args], env=self.env, timeout=120,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def wine(self, *args, check=False, timeout=300):
        result = subprocess.run(["wine", *args], env=self.env, capture_output=True, text=True,
                                timeout=timeout, cwd=self.path, stdin=subprocess.DEVNULL)
        if check and result.returncode != 0:
            raise AssertionError("wine %s: exit %d\n%s%s" % (" ".join(args), result.returncode,
                                                              result.stdout, result.stderr))
        return result

    def reg(self, *args):
        return self.wine("reg", *args, check=True)

    def unix_path(self, windows_path):
        """The Linux path of a path on drive C."""
        assert windows_path[:3].upper() == "C:\\", windows_path
        return os.path.join(self.path, "drive_c", *windows_path[3:].split("\\"))

    def runs_agent(self):
        """Whether a process of this prefix runs velmora-agent.exe."""
        prefix = ("WINEPREFIX=" + self.path).encode()
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    if b"velmora-agent.exe" not in f.read():
                        continue
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if prefix in f.read().split(b"\0"):
                        return True
            except OSError:
                continue
        return False

    def start_service(self, *command, check=True):
        """Starts the service with `command` (sc start, net start) once the process of its last
        run has ended: Wine's service manager hands a start to that process while it is still
        ending, which then ends with the new run inside it. Without `check` the command's own
        answer is not judged (for a service that stops as it starts)."""
        wait_for(lambda: not self.runs_agent(), WAIT_SECONDS)
        result = self.wine(*command)
        if check and result.returncode != 0:
            raise AssertionError("%s: exit %d\n%s%s" % (" ".join(command), result.returncode,
                                                       result.stdout, result.stderr))

    def agent(self, *args, exe=INSTALLED_EXE):
        return self.wine(exe, *args)

    def service_registration(self):
        """The service's registry values by name, or None when it is not registered."""
        result = self.wine("reg", "query", SERVICE_KEY)
        if result.returncode != 0:
            if "Unable to find the specified registry key" in result.stdout + result.stderr:
                return None
            raise AssertionError("reg query: exit %d\n%s%s" % (result.returncode, result.stdout,
                                                                 result.stderr))
        values = {}
        for line in result.stdout.splitlines():
            match = re.match(r"^\s+(\S+)\s+REG_\w+\s+(.*)$", line)
            if match:
                values[match.group(1)] = match.group(2)
        return values

    def service_status(self):
        """`sc query` of the service as (state name, Win32 exit code), or None when the service
        manager does not know it."""
        result = self.wine("sc", "query", SERVICE)
        if result.returncode != 0:
            # Wine's sc says nothing about a service it does not know.
            if result.stdout + result.stderr == "":
                return None
            raise AssertionError("sc query: exit %d\n%s%s" % (result.returncode, result.stdout,
                                                                result.stderr))
        state = re.search(r"^\s+STATE\s+:\s+\d+\s+(\w+)", result.stdout, re.M)
        code = re.search(r"^\s+WIN32_EXIT_CODE\s+:\s+(\d+)", result.stdout, re.M)
        if state is None or code is None:
            raise AssertionError("unreadable sc query output: %r" % result.stdout)
        return state.group(1), int(code.group(1))

    def service_state(self):
        status = self.service_status()
        return None if status is None else status[0]

    def wait_for_state(self, state):
        return wait_for(lambda: self.service_state() == state, WAIT_SECONDS)


class PrefixTestCase(unittest.TestCase):
    """A test class with a temporary folder (`tmp`), a commands stand-in (`service`) that knows
    the key KEY:SECRET, and a prefix (`prefix`) whose services see SERVICE_ENVIRONMENT; all three
    end with the class. `prepare` runs before the prefix boots."""

    KEY = SECRET = ""
    SERVICE_ENVIRONMENT = {}

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="velmora-%s-" % cls.__name__)
        try:
            cls.service = CommandsService("--key", "%s:%s" % (cls.KEY, cls.SECRET),
                                          "--region", "us-east-1")
            cls.prepare()
            cls.prefix = WinePrefix(cls.tmp, cls.SERVICE_ENVIRONMENT)
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def prepare(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "prefix"):
            cls.prefix.close()
        if hasattr(cls, "service"):
            cls.service.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)
