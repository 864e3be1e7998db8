"""The module beside other programs on one user's record: a Python updater,
a C++ program of the library and rankit at once, with and without a DOS
door in DOSBox-X; and a Python process killed while it holds a record."""

import os
import pathlib
import signal
import subprocess
import tempfile
import threading
import time

import pytest

import zeb
from conftest import USER_NUMBER_OF_CALLS, dosbox, program, user_held

PYTHON_ROUNDS = 1000
CXX_ROUNDS = 3000
DOS_ROUNDS = 300


def prepare(node):
    node.add_user("Ann One", "pw")
    node.add_user("Bob Two", "pw")
    node.add_user("Cat Three", "pw")
    node.set_door_user(2)


class Rankits(threading.Thread):
    """rankit on the door user, again and again, until told to stop; the
    last level it set, and how often it ran."""

    def __init__(self, node_dir, env=None):
        super().__init__()
        self.node_dir = node_dir
        self.env = env
        self.stop = threading.Event()
        self.runs = 0
        self.level = None
        self.failure = None

    def run(self):
        rankit = program("rankit_fast_retry")
        while not self.stop.is_set():
            level = 1000 + self.runs
            result = subprocess.run([rankit, self.node_dir, str(level)], capture_output=True, text=True,
                                    env=self.env, timeout=60)
            if result.returncode != 0:
                self.failure = f"rankit exit {result.returncode}: {result.stdout}{result.stderr}"
                return
            self.runs += 1
            self.level = level


def python_updates(node, rounds, field):
    for _ in range(rounds):
        with node.update_user(2, timeout=None) as user:
            setattr(user, field, getattr(user, field) + 1)


def test_python_cxx_and_rankit_changing_one_user_lose_nothing(board, node, capsys):
    prepare(node)
    other_user = board.read_user(1)
    updater = subprocess.Popen([program("updater"), board.node(1), "2", str(CXX_ROUNDS)],
                               stdout=subprocess.PIPE, text=True)
    rankits = Rankits(board.node(2))
    rankits.start()
    python_rounds = 0
    try:
        # The Python updater goes on for as long as the C++ program runs.
        while updater.poll() is None or python_rounds < PYTHON_ROUNDS:
            python_updates(node, 10, "number_of_kbytes_uploaded")
            python_rounds += 10
        out, _ = updater.communicate(timeout=120)
    finally:
        rankits.stop.set()
        rankits.join()
    assert updater.returncode == 0, out
    assert rankits.failure is None, rankits.failure
    counts = dict(line.split() for line in out.splitlines())
    user = node.user(2)
    with capsys.disabled():
        print(f"\n  one user, three programs: Python {user.number_of_kbytes_uploaded} of {python_rounds} updates, "
              f"C++ {user.number_of_files_uploaded} of {CXX_ROUNDS} (it met {counts['waits']} refused locks), "
              f"rankit {rankits.runs} runs, level {user.security_level} (last set {rankits.level})")
    assert user.number_of_kbytes_uploaded == python_rounds, "Python's increments lost"
    assert user.number_of_files_uploaded == CXX_ROUNDS, "the C++ program's increments lost"
    assert rankits.runs > 0 and user.security_level == rankits.level, "rankit's last level lost"
    assert board.read_user(1) == other_user


def run_dos(drive_c, command, timeout=120):
    """DOSBox-X running `command` (a program of the DOS tests' directory, as
    D:) with drive_c as C:, its output appended to C:\\RUN.TXT."""
    home = tempfile.mkdtemp(prefix="zebdos")
    conf = pathlib.Path(home) / "dosbox-x.conf"
    conf.write_text("[sdl]\noutput=surface\n[dosbox]\nfastbioslogo=true\nstartbanner=false\n"
                    "[dos]\nshare=true\nfile access tries=3\n[mixer]\nnosound=true\n[cpu]\ncycles=max\n")
    # DOSBox-X appends to a file that exists: one it creates itself cannot be
    # written with direct file access on.
    (drive_c / "RUN.TXT").write_bytes(b"")
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY",)}
    env.update(HOME=home, SDL_VIDEODRIVER="dummy", SDL_AUDIODRIVER="dummy")
    args = [dosbox(), "-conf", str(conf), "-nogui", "-nomenu", "-fastlaunch",
            "-c", f'mount c "{drive_c}"', "-c", f'mount d "{program("dos_programs")}"', "-c", "c:",
            "-c", f"D:\\{command} >> C:\\RUN.TXT", "-exit"]
    log = open(pathlib.Path(home) / "dosbox-x.log", "wb")
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=env, cwd=home,
                            start_new_session=True), home


def test_with_a_dos_door_in_dosbox_too_nothing_is_lost(board, node, capsys):
    if dosbox() is None:
        pytest.skip("DOSBox-X not found: set ZEB_DOSBOX_X to the dosbox-x program "
                    "(scripts/test.sh finds the project's copy)")
    program("dos_programs")
    prepare(node)
    drive_c = board.root / "board"
    # The board as its DOS nodes know it: C:\NODE1 is node 1.
    door, home = run_dos(drive_c, f"DOSDOOR NODE1\\MWORK\\USERS.DAT 1024 2 {USER_NUMBER_OF_CALLS} {DOS_ROUNDS} "
                                  "START DONE")
    updater = None
    rankits = Rankits(board.node(2))
    try:
        (drive_c / "START").touch()
        updater = subprocess.Popen([program("updater"), board.node(1), "2", str(CXX_ROUNDS)],
                                   stdout=subprocess.PIPE, text=True)
        rankits.start()
        python_rounds = 0
        # The Python updater goes on for as long as the door runs.
        while not (drive_c / "DONE").exists() and door.poll() is None:
            python_updates(node, 10, "number_of_kbytes_uploaded")
            python_rounds += 10
        deadline = time.monotonic() + 120
        while not (drive_c / "DONE").exists() and time.monotonic() < deadline and door.poll() is None:
            time.sleep(0.05)
        out, _ = updater.communicate(timeout=120)
    finally:
        rankits.stop.set()
        if rankits.is_alive():
            rankits.join()
        try:
            door.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(door.pid, signal.SIGKILL)
            door.wait()
    report = (drive_c / "RUN.TXT").read_text(errors="replace")
    values = dict(line.split()[:2] for line in report.splitlines() if len(line.split()) >= 2)
    assert (drive_c / "DONE").exists() and "END" in report, report + open(pathlib.Path(home) / "dosbox-x.log",
                                                                          errors="replace").read()[-2000:]
    assert updater.returncode == 0, out
    assert rankits.failure is None, rankits.failure
    user = node.user(2)
    with capsys.disabled():
        print(f"\n  one user, four programs: DOS door {user.number_of_calls} of {DOS_ROUNDS} updates "
              f"({values.get('retries')} lock violations met), Python {user.number_of_kbytes_uploaded} of "
              f"{python_rounds}, C++ {user.number_of_files_uploaded} of {CXX_ROUNDS}, rankit {rankits.runs} runs, "
              f"level {user.security_level} (last set {rankits.level})")
    assert int(values["rounds"]) == DOS_ROUNDS, report
    assert user.number_of_calls == DOS_ROUNDS, "the DOS door's increments lost"
    assert user.number_of_kbytes_uploaded == python_rounds, "Python's increments lost"
    assert user.number_of_files_uploaded == CXX_ROUNDS, "the C++ program's increments lost"
    assert rankits.runs > 0 and user.security_level == rankits.level, "rankit's last level lost"


def record_locks(node, pid):
    """The record locks that process `pid` holds on USERS.DAT, as the
    module's lock view sees them."""
    return [lock for lock in node.locks().locks if lock.file.endswith("MWORK/USERS.DAT") and lock.covers == "records"
            and pid in [h.pid for h in lock.holders]]


def test_a_killed_python_process_leaves_no_lock_behind(board, node):
    prepare(node)
    with user_held(board, 2, node=3, change="user.number_of_calls = 999") as holder:
        held = record_locks(node, holder.pid)
        assert [(lock.first, lock.lock) for lock in held] == [(2, "write")], held
        with pytest.raises(zeb.LockTimeout):
            with node.update_user(2, timeout=0.01):
                pass
        holder.send_signal(signal.SIGKILL)
        holder.wait(timeout=30)
        assert record_locks(node, holder.pid) == []
        assert not [lock for lock in node.locks().locks if holder.pid in [h.pid for h in lock.holders]]
        with node.update_user(2, timeout=0) as user:
            assert user.number_of_calls == 0  # the killed block wrote nothing
            user.number_of_calls = 1
    assert board.int16(2, USER_NUMBER_OF_CALLS) == 1
