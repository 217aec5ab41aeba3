"""Fixtures of the end-to-end tests: the daemon binary, a test CA, the mock provider, short
HOME directories, daemon processes that are stopped and checked after each test, and a
per-test time limit. Run through run.sh, which provides the private network namespace."""

import itertools
import os
import resource
import shutil
import signal
import socket
import tempfile
from pathlib import Path

import pytest

from harness import certs, daemon as dmod, providers
from harness.mock import MockProvider

DEFAULT_TEST_SECONDS = 90


def pytest_addoption(parser):
    parser.addoption("--duvuzo-bin", default=os.environ.get("DUVUZO_BIN"),
                     help="path of the daemon binary (default: $DUVUZO_BIN)")
    parser.addoption("--shard", default=None, metavar="I/N",
                     help="run only every N-th of the selected tests, from the I-th (0-based): "
                          "N processes with the same selection share it out between them")


@pytest.hookimpl(trylast=True)
def pytest_collection_modifyitems(config, items):
    # After -m and -k: the tests left are dealt out in turn, so that slow ones that sit
    # together in a file go to different shards.
    shard = config.getoption("--shard")
    if not shard:
        return
    try:
        index, count = (int(part) for part in shard.split("/"))
    except ValueError:
        raise pytest.UsageError(f"--shard {shard}: expected I/N, as 0/2") from None
    if not 0 <= index < count:
        raise pytest.UsageError(f"--shard {shard}: I must be at least 0 and below N")
    kept = [item for k, item in enumerate(items) if k % count == index]
    config.hook.pytest_deselected(items=[item for k, item in enumerate(items)
                                         if k % count != index])
    items[:] = kept


def pytest_sessionstart(session):
    # The tests bind port 443 and point every provider host at loopback; refuse to run
    # anywhere but inside the private namespaces that run.sh sets up.
    problems = []
    if os.geteuid() != 0:
        problems.append("not running as root")
    names = [name for _, name in socket.if_nameindex()]
    if names != ["lo"]:
        problems.append(f"network interfaces other than loopback: {names}")
    for host in providers.TLS_HOSTS:
        try:
            addr = socket.gethostbyname(host)
        except OSError:
            addr = None
        if addr != "127.0.0.1":
            problems.append(f"{host} does not resolve to 127.0.0.1")
            break
    if problems:
        pytest.exit("end-to-end tests must run through tests/e2e/run.sh: " + "; ".join(problems),
                    returncode=2)
    dmod.become_subreaper()


@pytest.fixture(scope="session")
def duvuzo_bin(pytestconfig):
    path = pytestconfig.getoption("--duvuzo-bin")
    if not path:
        pytest.fail("no daemon binary given (--duvuzo-bin or DUVUZO_BIN)")
    if not os.access(path, os.X_OK):
        pytest.fail(f"daemon binary {path} does not exist or is not executable")
    return os.path.realpath(path)


@pytest.fixture(scope="session")
def sanitized(pytestconfig):
    """True when the binary is the AddressSanitizer build (slower: time limits double)."""
    path = pytestconfig.getoption("--duvuzo-bin")
    return bool(path) and dmod.is_sanitized_binary(path)


@pytest.fixture(scope="session")
def session_dir():
    # Short on purpose: socket paths stay far below the 107-character limit.
    d = tempfile.mkdtemp(prefix="dz", dir="/tmp")
    os.chmod(d, 0o755)
    yield Path(d)
    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture(scope="session")
def ca(session_dir):
    return certs.CertAuthority(session_dir / "ca", providers.TLS_HOSTS)


@pytest.fixture(scope="session")
def mock_server(ca):
    server = MockProvider(ca).start()
    yield server
    server.stop()


@pytest.fixture
def mock(mock_server):
    """The mock provider with empty routes and records."""
    mock_server.reset()
    yield mock_server
    errors = list(mock_server.errors)
    mock_server.reset()
    assert not errors, f"mock provider failed: {errors}"


_home_numbers = itertools.count(1)


@pytest.fixture
def make_home(session_dir):
    """Makes a fresh HOME directory (mode 0700) and returns its path."""
    made = []

    def make():
        home = session_dir / f"h{next(_home_numbers)}"
        home.mkdir(mode=0o700)
        made.append(home)
        return home

    yield make
    for home in made:
        shutil.rmtree(home, ignore_errors=True)


@pytest.fixture
def home(make_home):
    return make_home()


@pytest.fixture
def start_daemon(duvuzo_bin, ca, mock, make_home, request):
    """Factory: start_daemon(flags=("-d",), home=None, env=None, extra_env=None, drop_env=(),
    wait_ready=True, **Daemon options) starts a foreground daemon with SSL_CERT_FILE set to
    the test CA. Daemons still running after the test are stopped with SIGTERM and their
    shutdown is checked (status 0, shutdown line, socket gone, no sanitizer report)."""
    started = []

    def start(flags=("-d",), home=None, env=None, extra_env=None, drop_env=(), wait_ready=True,
              **options):
        home = home if home is not None else make_home()
        if env is None:
            env = dmod.daemon_env(home, ca.ca_file, extra_env, drop_env)
        d = dmod.Daemon(duvuzo_bin, home, flags, env, **options)
        started.append(d)
        return d.start(wait_ready=wait_ready)

    yield start
    failures = []
    for d in started:
        try:
            if d.running():
                d.stop()
            elif not d.checked:
                d.wait_exit()
                d.check_no_sanitizer_report()
        except AssertionError as e:
            failures.append(str(e))
        finally:
            d.kill()
    if failures:
        pytest.fail("daemon shutdown check failed:\n" + "\n".join(failures))


@pytest.fixture
def daemon(start_daemon):
    """A daemon in debug mode (-d)."""
    return start_daemon()


@pytest.fixture(autouse=True)
def _time_limit(request, sanitized):
    """Fails a test that runs longer than its limit instead of letting it block the suite."""
    marker = request.node.get_closest_marker("time_limit")
    seconds = marker.args[0] if marker else DEFAULT_TEST_SECONDS
    if sanitized:
        seconds *= 2

    def on_alarm(signo, frame):
        raise TimeoutError(f"test exceeded its time limit of {seconds} s")

    previous = signal.signal(signal.SIGALRM, on_alarm)
    signal.alarm(int(seconds))
    yield
    signal.alarm(0)
    signal.signal(signal.SIGALRM, previous)


@pytest.fixture(scope="session")
def user_name():
    import pwd
    return pwd.getpwuid(os.geteuid()).pw_name


@pytest.fixture
def many_files():
    """Room for about a thousand clients in this process and in the daemons it starts (they
    inherit the limit)."""
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 8192
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, max(hard, want)))
    yield
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
