"""What the tests of the module zeb share: the programs of the build, a
fresh board per test, and the retry delay made short.

The module under test is the one on PYTHONPATH (scripts/test.sh puts an
install of the build's python component there); ZEB_TEST_MODULE_DIR, when
set, is the directory it must come from. ZEB_TEST_PROGRAMS names the
programs.json that the build writes (python/tests/ in the build directory).
"""

import contextlib
import json
import os
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile

import pytest

import zeb

REPO = pathlib.Path(__file__).resolve().parents[2]

# Offsets in the board's records that the tests read or write directly.
USER_SIZE = 1024
USER_NAME = 0
USER_ALIAS = 61
USER_CITY = 220
USER_SECURITY_LEVEL = 408
USER_NUMBER_OF_CALLS = 410
USER_FILES_UPLOADED = 432
USER_KBYTES_UPLOADED = 440
HEADER_SIZE = 1024


def pytest_report_header(config):
    return f"zeb module: {zeb.__file__}"


def _programs():
    path = os.environ.get("ZEB_TEST_PROGRAMS")
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


PROGRAMS = _programs()


@pytest.fixture(scope="session", autouse=True)
def installed_module():
    """The module tested is the one the stage installed, not another."""
    expected = os.environ.get("ZEB_TEST_MODULE_DIR")
    if expected:
        assert pathlib.Path(zeb.__file__).resolve().parent == pathlib.Path(expected).resolve(), zeb.__file__


@pytest.fixture(autouse=True)
def short_retry_delay():
    """A refused lock is tried again after 1 ms, not a second: the tests
    count attempts, they do not wait them out."""
    zeb.set_retry_delay(0.001)
    yield
    zeb.set_retry_delay(0.001)


def program(name):
    """The path of a program of the build; the test skips without it."""
    path = PROGRAMS.get(name)
    if not path or not os.path.exists(path):
        pytest.skip(f"{name} is not built (ZEB_TEST_PROGRAMS names no {name})")
    return path


@contextlib.contextmanager
def user_held(board, user, node=1, change=""):
    """For the length of the block another process, a Python program of the
    board's node `node`, holds user `user`'s record in an update_user block
    (after running `change` on it, the user as `user`). Yields the process."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import sys, zeb\n"
         "with zeb.open_node(sys.argv[1]).update_user(int(sys.argv[2])) as user:\n"
         f"    {change or 'pass'}\n"
         "    print('held', flush=True)\n"
         "    sys.stdin.readline()\n", board.node(node), str(user)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env())
    try:
        assert holder.stdout.readline() == "held\n"
        yield holder
    finally:
        holder.communicate("\n", timeout=30)


def child_env():
    """The environment of a child that imports zeb as this process did."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(pathlib.Path(zeb.__file__).parent)] + sys.path)
    return env


class Board:
    """A board made by zeb.create_board in a directory of the test's own."""

    def __init__(self, root, nodes=3, conferences=2):
        self.root = root
        self.nodes = zeb.create_board(str(root / "board"), nodes=nodes, conferences=conferences)
        self.mwork = pathlib.Path(self.nodes[0]) / "MWORK"

    def node(self, k=1):
        return self.nodes[k - 1]

    def users_dat(self):
        return self.mwork / "USERS.DAT"

    def read_user(self, n):
        data = self.users_dat().read_bytes()
        return data[(n - 1) * USER_SIZE : n * USER_SIZE]

    def int16(self, n, offset):
        return struct.unpack_from("<h", self.read_user(n), offset)[0]

    def int32(self, n, offset):
        return struct.unpack_from("<i", self.read_user(n), offset)[0]

    def patch_user(self, n, offset, data):
        with open(self.users_dat(), "r+b") as f:
            f.seek((n - 1) * USER_SIZE + offset)
            f.write(data)

    def zeb(self, *args, check=True):
        """The zeb command on this board: (exit code, stdout, stderr)."""
        result = subprocess.run([program("zeb"), *args], capture_output=True, text=True, timeout=120)
        if check:
            assert result.returncode == 0, result.stderr
        return result

    def zeb_json(self, *args):
        return json.loads(self.zeb(*args, "--json").stdout)


@pytest.fixture
def root():
    """A directory of the test's own with a short path: every path of a
    board must fit DOS's 80 characters, which pytest's tmp_path may not."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="zp", dir="/tmp"))
    yield path
    if not os.environ.get("ZEB_KEEP_TEST_DIRS"):
        shutil.rmtree(path, ignore_errors=True)
    else:
        print(f"kept {path}")


@pytest.fixture
def board(root):
    return Board(root)


@pytest.fixture
def node(board):
    n = zeb.open_node(board.node(2))
    yield n
    n.close()


def dosbox():
    """The DOSBox-X program, found as scripts/test.sh finds it, or None."""
    named = os.environ.get("ZEB_DOSBOX_X")
    if named:
        path = pathlib.Path(named)
        if path.is_dir():
            path = path / "dosbox-x"
        return str(path) if os.access(path, os.X_OK) else None
    shared = REPO.parent / "shared" / "tools" / "dosbox-x" / "dosbox-x"
    if os.access(shared, os.X_OK):
        return str(shared)
    return shutil.which("dosbox-x")
