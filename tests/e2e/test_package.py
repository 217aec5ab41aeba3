"""The Debian package: built with CPack from the build directory, unpacked into a scratch
root, and used from there: its duvuzo-ask, its daemon (against the mock provider), its manual
pages and its systemd user unit.

The package is built once, in the plain pass: the sanitizer build (or a run under a wrapper
such as valgrind) is not what users install.
"""

import os
import re
import shutil
import signal
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import pytest

from ask_support import run_client
from harness import client, daemon as dmod
from harness import mock as mockmod

pytestmark = pytest.mark.slow  # builds and unpacks the package

KEY = "sk-package-e2e-5e0a"
EXPECTED_FILES = [
    "usr/bin/duvuzo",
    "usr/bin/duvuzo-ask",
    "usr/share/man/man8/duvuzo.8",
    "usr/share/man/man1/duvuzo-ask.1",
    "usr/lib/systemd/user/duvuzo.service",
    "usr/lib/systemd/user/duvuzo.socket",
    "usr/lib/systemd/user/duvuzo-tcp.socket",
    "usr/share/doc/duvuzo/README.md",
    "usr/share/doc/duvuzo/protocol.md",
    "usr/share/doc/duvuzo/examples/ask.py",
    "usr/share/doc/duvuzo/examples/client.cc",
    "usr/share/doc/duvuzo/examples/credentials.conf",
]


@dataclass
class Package:
    deb: Path
    root: Path  # the unpacked package

    def path(self, relative):
        return self.root / relative


def run(argv, timeout=120, **kwargs):
    return subprocess.run([str(a) for a in argv], capture_output=True, text=True,
                          timeout=timeout, **kwargs)


@pytest.fixture(scope="module")
def package(pytestconfig, sanitized, tmp_path_factory):
    if sanitized or dmod.wrapper_command():
        pytest.skip("the package is built and checked in the plain pass only")
    build = Path(pytestconfig.getoption("--duvuzo-bin")).resolve().parent
    out = tmp_path_factory.mktemp("package")
    r = run(["cpack", "-G", "DEB", "--config", build / "CPackConfig.cmake", "-B", out],
            timeout=300)  # seconds on a built tree; longer only if it must build first
    assert r.returncode == 0, r.stdout + r.stderr
    (deb,) = out.glob("duvuzo_*.deb")
    root = out / "root"
    r = run(["dpkg-deb", "-x", deb, root])
    assert r.returncode == 0, r.stderr
    return Package(deb, root)


@pytest.fixture(scope="module")
def duvuzo_bin(package):
    """The daemon fixtures of this module start the installed daemon."""
    return str(package.path("usr/bin/duvuzo"))


@pytest.fixture
def installed_ask(package):
    return package.path("usr/bin/duvuzo-ask")


def owning_package(daemon, soname):
    """The installed Debian package that holds the library `soname` that `daemon` loads."""
    loaded = run(["ldd", daemon]).stdout
    m = re.search(rf"^\s*{re.escape(soname)} => (\S+)", loaded, re.M)
    assert m, f"{daemon} does not load {soname}:\n{loaded}"
    owner = run(["dpkg-query", "-S", os.path.realpath(m.group(1))])
    assert owner.returncode == 0, owner.stderr
    return owner.stdout.split(":", 1)[0]


def test_metadata_and_files(package):
    # The run-time packages are the release's own names for libcurl and json-c (libcurl4 on
    # Debian 12, libcurl4t64 on Debian 13), libcurl at 8.14 or later.
    depends = run(["dpkg-deb", "-f", package.deb, "Depends"]).stdout
    clauses = [c.strip() for c in depends.split(",")]
    daemon = package.path("usr/bin/duvuzo")
    curl = owning_package(daemon, "libcurl.so.4")
    jsonc = owning_package(daemon, "libjson-c.so.5")
    assert f"{curl} (>= 8.14)" in clauses and jsonc in clauses, depends
    listing = run(["dpkg-deb", "-c", package.deb]).stdout
    for f in EXPECTED_FILES:
        assert f" ./{f}\n" in listing, f"{f} missing from the package:\n{listing}"
    for program in ("duvuzo", "duvuzo-ask"):
        assert os.access(package.path(f"usr/bin/{program}"), os.X_OK)


def test_installed_ask_help(installed_ask):
    r = run_client([installed_ask, "--help"])
    assert r.returncode == 0 and r.stdout.startswith(b"Usage: duvuzo-ask ")
    assert b"systemctl --user start duvuzo" in r.stdout


@pytest.mark.transfer
def test_installed_daemon_answers_installed_ask(start_daemon, mock, package, installed_ask):
    d = start_daemon()
    assert os.path.realpath(f"/proc/{d.proc.pid}/exe") == str(package.path("usr/bin/duvuzo"))
    r = run_client([installed_ask, "-p", "openai", "--key-env", "K", "Hello?"], home=d.home,
                   env={"K": KEY})
    assert (r.returncode, r.stdout, r.stderr) == (0, b"Hello from openai\n", b"")
    assert mock.requests[0].header("Authorization") == f"Bearer {KEY}"
    r = run_client([installed_ask, "--list-models"], home=d.home)
    assert (r.returncode, r.stdout) == (0, b"zai-glm-4.6\n")
    r = run_client([installed_ask, "-p", "ollama", "-l"], home=d.home)
    want = "".join(f"{m}\n" for m in mockmod.default_model_ids("ollama")).encode()
    assert (r.returncode, r.stdout) == (0, want)


def wait_for_exit(pid, timeout=20.0):
    """Exit status of `pid`, a child of the test process once detached (it is a subreaper)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.05)
    os.kill(pid, signal.SIGKILL)
    raise AssertionError(f"daemon {pid} did not exit within {timeout} s")


@pytest.mark.transfer
def test_first_steps_of_a_new_user(mock, ca, home, package, installed_ask):
    # As the README tells it: run `duvuzo`, which detaches, then ask and list models.
    daemon = package.path("usr/bin/duvuzo")
    status, out, err = dmod.run_to_completion(daemon, [], dmod.daemon_env(home, ca.ca_file))
    assert (status, out, err) == (0, b"", b"")

    def listing_once_reachable():
        r = run_client([installed_ask, "-l"], home=home)
        return r if r.returncode != 3 else None  # 3: the socket is not there yet

    listing = client.wait_until(listing_once_reachable, message="the detached daemon to answer")
    [pid] = dmod.find_daemon_pids(daemon, home)
    try:
        assert (listing.returncode, listing.stdout) == (0, b"zai-glm-4.6\n")
        r = run_client([installed_ask, "-p", "anthropic", "--key-env", "K", "Hi"], home=home,
                       env={"K": KEY})
        assert (r.returncode, r.stdout) == (0, b"Hello from anthropic\n")
        assert mock.requests[0].header("x-api-key") == KEY
    finally:
        os.kill(pid, signal.SIGTERM)
        code = wait_for_exit(pid)
        dmod.reap_zombie_children("duvuzo")
    assert code == 0
    assert not os.path.lexists(home / dmod.SOCKET_NAME)


def test_installed_ask_without_daemon_says_how_to_start_it(installed_ask, home):
    r = run_client([installed_ask, "hi"], home=home)
    assert r.returncode == 3
    assert b"systemctl --user start duvuzo" in r.stderr


@pytest.mark.parametrize("page,name,section", [
    ("usr/share/man/man8/duvuzo.8", "duvuzo", "8"),
    ("usr/share/man/man1/duvuzo-ask.1", "duvuzo-ask", "1"),
])
def test_manual_pages(package, page, name, section):
    if shutil.which("groff") is None:
        pytest.skip("groff is not installed")
    source = package.path(page).read_text()
    assert re.search(rf"^\.TH {name.upper()} {section} ", source, re.M)
    headings = re.findall(r"^\.SH (.+)$", source, re.M)
    for h in ("NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EXIT STATUS", "FILES", "SEE ALSO"):
        assert h in headings, f"{page} has no {h} section"
    r = run(["groff", "-man", "-ww", "-z", "-t", package.path(page)])
    assert (r.returncode, r.stderr) == (0, ""), r.stderr
    if shutil.which("man"):
        r = run(["man", "-w", section, name],
                env={"MANPATH": str(package.path("usr/share/man")), "PATH": os.environ["PATH"]})
        assert r.stdout.strip() == str(package.path(page)), r.stderr


def test_user_units_verify(package, tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("systemd-analyze is not installed")
    unit = package.path("usr/lib/systemd/user/duvuzo.service").read_text()
    socket_unit = package.path("usr/lib/systemd/user/duvuzo.socket").read_text()
    tcp_unit = package.path("usr/lib/systemd/user/duvuzo-tcp.socket").read_text()
    # The example TCP port: loopback only, for the same service.
    assert re.search(r"^ListenStream=127\.0\.0\.1:\d+$", tcp_unit, re.M)
    assert re.search(r"^Service=duvuzo\.service$", tcp_unit, re.M)
    # systemd looks a bare command name up in /usr/bin (and /usr/local/bin): where the
    # package puts the daemon.
    assert re.search(r"^ExecStart=duvuzo$", unit, re.M)
    assert re.search(r"^Type=notify$", unit, re.M), "the daemon says when it is ready"
    assert re.search(r"^ListenStream=%h/\.zarnu\.sock$", socket_unit, re.M)
    assert re.search(r"^SocketMode=0600$", socket_unit, re.M), "systemd's default is 0666"
    for hardening in ("NoNewPrivileges=yes", "UMask=0077", "LockPersonality=yes",
                      "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK",
                      "SystemCallArchitectures=native", r"MemoryMax=\d+[KMG]?"):
        assert re.search(f"^{hardening}$", unit, re.M), hardening
    # The check resolves the command on this machine, so point it at the unpacked daemon.
    copy = tmp_path / "duvuzo.service"
    copy.write_text(unit.replace("ExecStart=duvuzo",
                                 f"ExecStart={package.path('usr/bin/duvuzo')}"))
    (tmp_path / "duvuzo.socket").write_text(socket_unit)
    (tmp_path / "duvuzo-tcp.socket").write_text(tcp_unit)
    # The drop-in that passes keys as credentials, where systemd looks for the unit's drop-ins.
    dropin = package.path("usr/share/doc/duvuzo/examples/credentials.conf").read_text()
    assert re.search(r"^LoadCredential=openai:%h/\.config/duvuzo/keys/openai$", dropin, re.M)
    (tmp_path / "duvuzo.service.d").mkdir()
    (tmp_path / "duvuzo.service.d" / "credentials.conf").write_text(dropin)
    runtime = tmp_path / "runtime"
    runtime.mkdir(mode=0o700)
    env = {"PATH": os.environ["PATH"], "XDG_RUNTIME_DIR": str(runtime),
           "MANPATH": str(package.path("usr/share/man"))}
    man = [] if shutil.which("man") else ["--man=no"]
    r = run(["systemd-analyze", "verify", "--user", *man, copy, tmp_path / "duvuzo.socket",
             tmp_path / "duvuzo-tcp.socket"], env=env)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", "")
