"""What the Windows integration tests share: velmora-agent.exe run under Wine with a data directory
of the test's own, Windows paths for Linux ones, and the Wine processes a test leaves behind.

Wine takes PROGRAMDATA from its registry whatever the Linux environment says, so the agent is
started through a batch file that sets it; every other variable of the test's environment reaches
the agent as it is. All tests share one prefix (WINEPREFIX, as ctest sets it): each keeps its files
in its own temporary directory, reached through Wine's drive Z:.
"""

import os
import shutil
import signal
import subprocess

AGENT_EXE = os.environ.get("VELMORA_AGENT_EXE", "")
SOURCE = os.environ.get("VELMORA_SOURCE_DIR",
                        os.path.join(os.path.dirname(__file__), "..", "..", ".."))
WINE_RUN = os.path.join(SOURCE, "scripts", "wine-run")
SAMPLE = os.path.join(SOURCE, "examples", "sample-app-windows")
SAMPLE_TARGET = "C:\\VelmoraSampleApp"

# Why a test module cannot run here, or None.
SKIP_REASON = ("wine is not installed (Debian packages wine and wine64)" if not shutil.which("wine")
               else "VELMORA_AGENT_EXE does not name the built velmora-agent.exe"
               if not os.path.isfile(AGENT_EXE) else None)

# Variables of the developer's shell that would change what the agent does under test.
_INHERITED = ("VELMORA_AGENT_CONFIG_FILE", "ULVAX_REGION", "ULVAX_HOST_IDENTIFIER",
              "VELMORA_GITHUB_TOKEN", "ULVAX_ACCESS_KEY_ID", "ULVAX_SECRET_ACCESS_KEY",
              "ULVAX_SESSION_TOKEN", "ULVAX_PROFILE")


def winpath(path):
    """The Windows name of an absolute Linux path, through Wine's drive Z:."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def keep_wine_running():
    """Starts the prefix's Wine services once, with no pipes of ours, and keeps them for a minute
    after the last program ends. A program that finds them running starts in about a second; one
    that starts them hands them its output pipes, which they hold open until they end, so that
    reading its output to the end would wait for that."""
    quiet = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                 check=False)
    env = dict(os.environ, WINEDEBUG="-all")
    # A server that already runs keeps its own setting.
    subprocess.run(["wineserver", "-p60"], env=env, **quiet)
    subprocess.run([WINE_RUN, "cmd", "/c", "exit", "0"], env=env, timeout=600, **quiet)


class WineAgent:
    """velmora-agent.exe with the base directory `tmp`/pd/Tandrel/Velmora."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.programdata = os.path.join(tmp, "pd")
        self.base = os.path.join(self.programdata, "Tandrel", "Velmora")
        os.makedirs(self.programdata, exist_ok=True)
        self.launcher = os.path.join(tmp, "run-agent.cmd")
        with open(self.launcher, "w", newline="\r\n") as f:
            f.write('@echo off\nset "PROGRAMDATA=%s"\n"%s" %%*\n'
                    % (winpath(self.programdata), winpath(AGENT_EXE)))
        self.env = dict(os.environ, WINEDEBUG="-all",
                        ULVAX_NIMBREL_METADATA_SERVICE_ENDPOINT="http://127.0.0.1:9")
        for name in _INHERITED:
            self.env.pop(name, None)

    def command(self, args, path=None):
        """The command line that runs the agent with `args`; with `path`, the agent's PATH
        (and so the programs it finds) is that Windows text."""
        launcher = winpath(self.launcher)
        if path is None:
            return [WINE_RUN, "cmd", "/c", launcher, *args]
        return [WINE_RUN, "cmd", "/c", "set", "PATH=%s&&" % path, "call", launcher, *args]

    def run(self, *args, path=None, timeout=300):
        return subprocess.run(self.command(args, path), env=self.env, cwd=self.tmp,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)

    def start(self, *args):
        return subprocess.Popen(self.command(args), env=self.env, cwd=self.tmp,
                                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)


# The programs a Wine process runs until Wine has finished starting it and put the Windows
# command line in their place.
_LOADERS = (b"wine", b"wine64", b"wine-preloader", b"wine64-preloader")


def _matching_processes(needles):
    """(pid, first word of the command line) of this machine's processes whose command line holds
    every needle."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                words = f.read()
        except OSError:
            continue
        line = words.replace(b"\0", b" ").decode("utf-8", "replace")
        if all(needle in line for needle in needles):
            yield int(entry), words.split(b"\0", 1)[0]


def wine_processes(*needles):
    """Process ids of this machine's processes whose command line holds every needle; Wine shows a
    Windows program's own command line there."""
    return [pid for pid, _ in _matching_processes(needles)]


def running_wine_processes(*needles):
    """Those of wine_processes(*needles) that Wine has finished starting. Until then a process's
    command line is the loader's (/usr/lib/wine/wine64 ping ...). A program still being created
    when the agent that holds its job is killed stays there for good, waiting on the wineserver,
    and never runs a line of its own; Windows creates a process inside its job in one step."""
    return [pid for pid, program in _matching_processes(needles)
            if os.path.basename(program) not in _LOADERS]


def kill_processes(*needles):
    """Leaves no process of a failed or interrupted test behind."""
    for pid in wine_processes(*needles):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def sample_revision(directory, target):
    """A copy of the Windows sample revision in `directory`, installing into the Windows path
    `target` instead of C:\\VelmoraSampleApp."""
    shutil.copytree(SAMPLE, directory)
    for name in ("appspec.yml", os.path.join("scripts", "common.cmd")):
        path = os.path.join(directory, name)
        with open(path, newline="") as f:
            text = f.read().replace(SAMPLE_TARGET, target)
        with open(path, "w", newline="") as f:
            f.write(text)
    return directory
