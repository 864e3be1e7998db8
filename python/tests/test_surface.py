"""The module's surface: opening nodes, users, updates, adding users, the
door record, chat, several nodes and boards in one process, and the errors
each raises."""

import contextlib
import pathlib
import pydoc
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import zeb
from conftest import (USER_CITY, USER_NAME, USER_NUMBER_OF_CALLS, USER_SECURITY_LEVEL, USER_SIZE, Board,
                      child_env, user_held)


def add_three(node):
    node.add_user("Ann One", "pw1", alias="Annie")
    node.add_user("Bob Two", "pw2", level=20)
    node.add_user("Cat Three", "pw3")


# --- open_node ----------------------------------------------------------------

@pytest.mark.parametrize("make, words", [
    (lambda root, b: root / "missing", "no such node directory"),
    (lambda root, b: root, "is not a node directory: it has no SYSDAT2.DAT"),
    (lambda root, b: root / "board", "is a board's directory, not a node's: its nodes are"),
])
def test_a_wrong_directory_is_not_a_node_and_nothing_is_created(root, board, make, words):
    path = make(root, board)
    before = sorted(p for p in root.rglob("*"))
    with pytest.raises(zeb.NotANodeError, match=words) as raised:
        zeb.open_node(path)
    assert isinstance(raised.value, zeb.Error)
    assert "\n" not in str(raised.value)
    assert sorted(p for p in root.rglob("*")) == before


def test_an_unmapped_drive_letter_is_named_with_the_variable_to_set(monkeypatch):
    monkeypatch.delenv("ZEB_DRIVE_Q", raising=False)
    with pytest.raises(zeb.NotANodeError, match="ZEB_DRIVE_Q"):
        zeb.open_node("Q:\\BBS\\NODE2")


def test_a_dos_path_reaches_the_node_through_its_drive_letter(board, monkeypatch):
    monkeypatch.setenv("ZEB_DRIVE_C", str(board.root / "board"))
    with zeb.open_node("C:\\NODE2") as node:
        node.add_user("Dos Path", "pw")
        assert node.path == "C:\\NODE2"
    assert board.read_user(1)[:8] == b"Dos Path"


def test_a_node_is_a_context_manager_and_closed_nodes_refuse_work(board):
    with zeb.open_node(pathlib.Path(board.node(1))) as node:
        assert not node.closed and node.number == 1
        assert node.user_count == 0
    assert node.closed
    with pytest.raises(zeb.Error, match="is closed"):
        node.user_count
    node.close()  # twice does nothing


# --- users and user -----------------------------------------------------------

def test_users_gives_every_record_as_a_snapshot(node):
    add_three(node)
    users = list(node.users())
    assert [u.record_number for u in users] == [1, 2, 3]
    assert [u.name for u in users] == ["Ann One", "Bob Two", "Cat Three"]
    assert users[0].alias == "Annie" and users[1].security_level == 20
    with pytest.raises(AttributeError, match="snapshot"):
        users[0].security_level = 5
    assert not users[0].writable


def test_users_sees_the_records_there_at_its_first_step(node):
    add_three(node)
    it = node.users()
    first = next(it)
    node.add_user("Dan Four", "pw")
    assert [first.record_number] + [u.record_number for u in it] == [1, 2, 3]


@pytest.mark.parametrize("key, number", [(1, 1), (3, 3), ("ann one", 1), ("ANNIE", 1), ("Bob Two", 2)])
def test_a_user_is_found_by_number_name_or_alias(node, key, number):
    add_three(node)
    assert node.user(key).record_number == number


@pytest.mark.parametrize("key, words", [
    (0, "no user 0: USERS.DAT holds 3 users"),
    (4, "no user 4: USERS.DAT holds 3 users"),
    ("Nobody", "no user named 'Nobody'"),
    ("x" * 61, "at most 60 characters"),
    ("\u20ac", "not in the board's character set"),
])
def test_an_absent_user_is_a_key_error_with_zebs_line(node, key, words):
    add_three(node)
    with pytest.raises(KeyError) as raised:
        node.user(key)
    assert isinstance(raised.value, zeb.NoSuchUserError)
    assert words in str(raised.value)


def test_a_user_key_must_be_an_int_or_a_str(node):
    with pytest.raises(TypeError):
        node.user(1.0)
    with pytest.raises(TypeError):
        node.user(True)


def test_a_stale_index_entry_is_said_and_not_acted_on(board, node):
    add_three(node)
    # Bob's record renamed behind the index's back, Cat's cut from the file.
    board.patch_user(2, USER_NAME, b"Newcomer\0")
    with open(board.users_dat(), "r+b") as f:
        f.truncate(2 * USER_SIZE)
    with pytest.raises(zeb.StaleIndexError, match=r"USERS.IDX entry for 'Bob Two' \(slot \d+\) names user 2, "
                       r"whose name is 'Newcomer'") as raised:
        node.user("Bob Two")
    assert (raised.value.index, raised.value.user) == ("USERS.IDX", 2)
    with pytest.raises(zeb.StaleIndexError, match="names user 3, but USERS.DAT holds 2 users"):
        node.user("Cat Three")
    with pytest.raises(zeb.StaleIndexError):
        with node.update_user("Cat Three"):
            pass
    with pytest.raises(zeb.StaleIndexError, match="run zeb reindex, then add the user"):
        node.add_user("Cat Three", "pw")


def test_a_users_fields_are_every_field_of_the_record(board, node):
    add_three(node)
    user = node.user(1)
    fields = user.to_dict()
    assert "password" not in fields
    assert list(fields)[:3] == ["record_number", "name", "alias"]
    assert len(fields) == 1 + 14 + 13 + 6 + 1 + 10
    with pytest.raises(AttributeError, match="never shown"):
        user.password
    assert user.check_password("pw1") and not user.check_password("PW1") and not user.check_password("pw")


# --- update_user --------------------------------------------------------------

def test_an_update_writes_at_a_clean_exit_and_clears_the_spare_bits(board, node):
    add_three(node)
    # Spare bits and the reserved area set by another program.
    board.patch_user(2, 459, b"\xfc")
    board.patch_user(2, 468, b"\xff" * 556)
    with node.update_user("bob two") as user:
        assert user.writable
        user.security_level += 5
        user.number_of_calls = 7
        user.city = "Zürich"
        user.locked_out = True
        user.network_flags = {1, 16}
    assert not user.writable
    record = board.read_user(2)
    assert struct.unpack_from("<hh", record, USER_SECURITY_LEVEL) == (25, 7)
    assert record[USER_CITY:USER_CITY + 7] == b"Z\x81rich\0"
    assert record[459] == 0 and record[468:] == b"\0" * 556
    again = node.user(2)
    assert again.locked_out and again.network_flags == frozenset({1, 16}) and again == user


def test_an_update_that_raises_writes_nothing_and_lets_go(board, node):
    add_three(node)
    before = board.read_user(2)
    with pytest.raises(RuntimeError):
        with node.update_user(2) as user:
            user.security_level = 99
            raise RuntimeError("changed my mind")
    assert board.read_user(2) == before
    with node.update_user(2, timeout=0):
        pass


@pytest.mark.parametrize("field, value, error", [
    ("security_level", 32768, ValueError),
    ("number_of_messages_posted", 2 ** 31, ValueError),
    ("security_level", "10", TypeError),
    ("city", "x" * 31, ValueError),
    ("city", "Tab\there", ValueError),
    ("city", "\u20ac", ValueError),
    ("network_flags", {17}, ValueError),
    ("name", "New Name", AttributeError),
    ("qwk_network_node", 1, AttributeError),
    ("password", "x" * 16, ValueError),
])
def test_a_bad_value_is_refused_and_changes_nothing(board, node, field, value, error):
    add_three(node)
    before = board.read_user(1)
    with node.update_user(1) as user:
        with pytest.raises(error):
            setattr(user, field, value)
    assert board.read_user(1) == before


def test_the_password_can_be_set_but_never_read(node):
    add_three(node)
    with node.update_user(1) as user:
        user.password = "new-secret"
    assert node.user(1).check_password("new-secret")


def test_a_record_locked_elsewhere_is_a_lock_timeout_naming_file_and_record(board, node):
    add_three(node)
    with user_held(board, 2):
        for key, first in [(2, "cannot lock user 2"), ("Bob Two", "cannot look 'Bob Two' up")]:
            with pytest.raises(zeb.LockTimeout) as raised:
                with node.update_user(key, timeout=0.02):
                    pass
            timeout = raised.value
            assert isinstance(timeout, TimeoutError)
            assert timeout.record == 2 and timeout.path.endswith("USERS.DAT") and timeout.attempts == 21
            assert str(timeout).startswith(first + ": record 2 of ")
            assert "USERS.DAT stays locked by another program (gave up after 21 attempts)" in str(timeout)
        with pytest.raises(zeb.LockTimeout, match="cannot read user 2"):
            node.user(2, timeout=0)
        with pytest.raises(zeb.LockTimeout):
            list(node.users(timeout=0.005))
        # Other users are not held.
        with node.update_user(1, timeout=0):
            pass
    with node.update_user(2, timeout=0):
        pass


def test_a_block_inside_another_for_the_same_user_is_refused_not_waited(node):
    add_three(node)
    with node.update_user(1) as held:
        held.number_of_calls = 5
        # What the block holds reads through its open, without waiting.
        assert node.user(1).name == "Ann One" and node.user("annie").record_number == 1
        assert [u.record_number for u in node.users(timeout=0)] == [1, 2, 3]
        with pytest.raises(zeb.Error, match="being updated already by this thread"):
            with node.update_user("Ann One"):
                pass
        with pytest.raises(zeb.Error, match="held by an update_user block of this thread"):
            node.add_user("Dan", "pw", alias="Ann One")
        with pytest.raises(zeb.Error, match="cannot check the board: record 1 of .* is held by an update_user block"):
            node.check()
        with pytest.raises(zeb.Error, match="update_user block of its board is still open"):
            node.close()


def test_updates_from_many_threads_lose_nothing(node):
    add_three(node)
    rounds, threads = 150, 6
    failures = []

    def bump():
        try:
            for _ in range(rounds):
                with node.update_user(2, timeout=None) as user:
                    user.number_of_calls += 1
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    workers = [threading.Thread(target=bump) for _ in range(threads)]
    readers = [threading.Thread(target=lambda: [list(node.users()) for _ in range(20)]) for _ in range(2)]
    for t in workers + readers:
        t.start()
    for t in workers + readers:
        t.join()
    assert failures == []
    assert node.user(2).number_of_calls == rounds * threads


def test_a_wait_lets_other_threads_and_calls_go_on(board, node):
    """While one thread waits for a record another process holds, neither
    the GIL nor the library is held: the main thread's calls go through."""
    add_three(node)
    result = []

    def wait_for_three():
        with node.update_user(3, timeout=None) as user:
            user.number_of_calls += 1
        result.append("done")

    with user_held(board, 3):
        waiter = threading.Thread(target=wait_for_three)
        waiter.start()
        calls = 0
        for _ in range(50):
            assert node.user(1).name == "Ann One"
            with node.update_user(2, timeout=0) as user:
                user.number_of_calls += 1
            calls += 1
        assert waiter.is_alive() and calls == 50
    waiter.join(timeout=30)
    assert result == ["done"]
    assert node.user(3).number_of_calls == 1 and node.user(2).number_of_calls == 50


# --- add_user -------------------------------------------------------------------

def test_add_user_writes_the_record_the_indexes_and_the_conference_records(board, node):
    user = node.add_user("  Müller  ", "secret", alias="Mü", level=30)
    assert (user.record_number, user.name, user.alias, user.security_level) == (1, "Müller", "Mü", 30)
    assert board.read_user(1)[:7] == b"M\x81ller\0"
    # Only the letters a to z fold: ü and Ü are other bytes.
    assert node.user("MüLLER").record_number == 1
    with pytest.raises(KeyError):
        node.user("MÜLLER")
    assert node.user("mü").record_number == 1
    assert (board.mwork / "USERS.SPM").stat().st_size == 2 * 13
    second = node.add_user("Next", "pw")
    assert second.security_level == 10 and second.time_left_for_today == 60  # the system record's


@pytest.mark.parametrize("name, password, alias, words", [
    ("", "pw", None, "the name is empty"),
    ("   ", "pw", None, "the name is empty"),
    ("x" * 61, "pw", None, "longer than 60"),
    ("Tab\tName", "pw", None, "control character"),
    ("Euro \u20ac", "pw", None, r"'€' \(U\+20AC\), which the board's character set"),
    ("Name", "", None, "the password is empty"),
    ("Name", "x" * 16, None, "longer than 15"),
    ("Name", "pw", "", "the alias is empty"),
])
def test_add_user_refuses_bad_text_with_value_error(board, node, name, password, alias, words):
    with pytest.raises(ValueError, match=words):
        node.add_user(name, password, alias=alias)
    assert board.users_dat().stat().st_size == 0


def test_a_taken_name_or_alias_is_name_taken(board, node):
    add_three(node)
    for name, alias, words in [("ANN ONE", None, "'ANN ONE' is already the name of user 1"),
                               ("Dan", "annie", "'annie' is already the alias of user 1"),
                               ("bob two", None, "of user 2")]:
        with pytest.raises(zeb.NameTakenError, match=words):
            node.add_user(name, "pw", alias=alias)
    assert node.user_count == 3


# --- the door -------------------------------------------------------------------

def test_the_door_user_is_the_one_doors_tmp_names_on_each_node(board):
    with zeb.open_node(board.node(1)) as one, zeb.open_node(board.node(2)) as two:
        add_three(one)
        assert one.door_user() is None and two.door_record() is None
        one.set_door_user("Bob Two")
        two.set_door_user(3)
        assert one.door_user().name == "Bob Two"
        assert two.door_user().name == "Cat Three"
        assert two.door_record().user_record_number == 3
        assert two.door_record().time_left_at_logon == 60
    # rankit agrees about who is on the door.
    doors = pathlib.Path(board.node(2)) / "NWORK" / "DOORS.TMP"
    assert struct.unpack_from("<i", doors.read_bytes(), 16)[0] == 3


def test_a_door_record_naming_no_user_is_said(board, node):
    add_three(node)
    node.set_door_user(1)
    doors = pathlib.Path(board.node(2)) / "NWORK" / "DOORS.TMP"
    data = bytearray(doors.read_bytes())
    struct.pack_into("<i", data, 16, 9)
    doors.write_bytes(bytes(data))
    with pytest.raises(zeb.NoSuchUserError, match="names user 9, but USERS.DAT holds 3 users"):
        node.door_user()
    struct.pack_into("<i", data, 16, 0)
    doors.write_bytes(bytes(data))
    assert node.door_user() is None


# --- chat -----------------------------------------------------------------------

def test_two_nodes_chat_in_one_process(board):
    with zeb.open_node(board.node(1)) as one, zeb.open_node(board.node(2)) as two:
        with one.chat(2) as a, two.chat(1) as b:
            assert (a.node, a.other_node) == (1, 2) and a.partner_in_chat and b.partner_in_chat
            assert a.send("hello Bob\n") == 10
            assert b.receive() == "hello Bob\n"
            assert b.receive() == ""
            b.send("grüß dich")
            assert a.receive(timeout=1) == "grüß dich"
            with pytest.raises(ValueError):
                a.send("\u20ac")
        with one.chat(2) as again:
            assert not again.partner_in_chat


def test_a_full_ring_waits_then_says_how_much_went(board):
    with zeb.open_node(board.node(1)) as one:
        chat = one.chat(2)
        with pytest.raises(zeb.RingFullError) as raised:
            chat.send("x" * 1500, timeout=0.01)
        assert raised.value.sent == 1023
        chat.close()
    with zeb.open_node(board.node(2)) as two, two.chat(1) as reader:
        assert reader.receive() == "x" * 1023


def test_chat_needs_both_records_and_a_node_number(board):
    with zeb.open_node(board.node(1)) as one:
        with pytest.raises(zeb.NotFoundError, match="no record for node 7"):
            one.chat(7)
        with pytest.raises(ValueError):
            one.chat(1)
    (pathlib.Path(board.node(3)) / "NODE.DAT").unlink()
    with zeb.open_node(board.node(3)) as three:
        assert three.number is None
        with pytest.raises(zeb.Error, match="give node="):
            three.chat(1)
        three.chat(1, node=3).close()


# --- several boards ---------------------------------------------------------------

def test_nodes_of_two_boards_work_side_by_side(root):
    first = Board(root / "a", nodes=2)
    second = Board(root / "b", nodes=2)
    a = zeb.open_node(first.node(2))
    b = zeb.open_node(second.node(1))
    a.add_user("Only On A", "pw")
    b.add_user("Only On B", "pw")
    b.add_user("Second On B", "pw")
    with a.update_user(1) as user:
        # Another board's calls inside the block: the block's record is A's.
        assert [u.name for u in b.users()] == ["Only On B", "Second On B"]
        user.number_of_calls = 42
        assert b.user("only on b").record_number == 1
    assert [u.name for u in a.users()] == ["Only On A"]
    assert a.user(1).number_of_calls == 42 and first.int16(1, USER_NUMBER_OF_CALLS) == 42
    with pytest.raises(KeyError):
        a.user("Only On B")
    assert (a.user_count, b.user_count) == (1, 2)
    a.close()
    b.close()


def test_two_spellings_of_one_board_are_one_board(board, monkeypatch):
    monkeypatch.setenv("ZEB_DRIVE_C", str(board.root / "board"))
    with zeb.open_node(board.node(2)) as host, zeb.open_node("C:\\NODE3") as dos:
        host.add_user("Same Board", "pw")
        assert dos.user("same board").record_number == 1


# --- the module ---------------------------------------------------------------------

def test_every_public_name_has_a_docstring_that_help_shows():
    names = [n for n in dir(zeb) if not n.startswith("_")]
    for cls in (zeb.Node, zeb.User, zeb.Document, zeb.Node.Chat):
        names += [f"{cls.__name__}.{n}" for n in vars(cls) if not n.startswith("_")]
    missing = []
    for name in names:
        target = zeb
        for part in name.split("."):
            target = getattr(target, part) if part != "Chat" else zeb.Node.Chat
        if not (getattr(target, "__doc__", None) or "").strip():
            missing.append(name)
    assert missing == []
    text = pydoc.render_doc(zeb.Node.update_user, renderer=pydoc.plaintext)
    assert "with node.update_user" in text and "zeb.LockTimeout" in text


def test_printable_hides_control_characters():
    assert zeb.printable("Bob\x1b[2J\x7f") == "Bob?[2J?"
    assert zeb.printable("Müller") == "Müller"


def test_create_board_refuses_what_zeb_init_refuses(root):
    with pytest.raises(ValueError):
        zeb.create_board(str(root / "b"), nodes=0)
    zeb.create_board(str(root / "c"))
    with pytest.raises(zeb.Error, match="exist"):
        zeb.create_board(str(root / "c"))


def test_timeouts_and_retry_delays_must_make_sense(node):
    for bad in (-1, float("nan"), "soon"):
        with pytest.raises(ValueError):
            node.user(1, timeout=bad)
    with pytest.raises(ValueError):
        zeb.set_retry_delay(-1)
    zeb.set_retry_delay(0.25)
    assert zeb.retry_delay() == 0.25


# --- waits that are ended -------------------------------------------------------------

GATE = 65536 * 65  # the index gate: the byte of an index file that Insert and Replace lock


@contextlib.contextmanager
def gate_held(board):
    """For the length of the block a process holds USERS.IDX's gate with a
    classic lock, as a program of the board adding a user would."""
    holder = subprocess.Popen(
        [sys.executable, "-c", "import fcntl, os, sys\n"
         "fd = os.open(sys.argv[1], os.O_RDWR)\n"
         "fcntl.lockf(fd, fcntl.LOCK_EX | fcntl.LOCK_NB, 1, int(sys.argv[2]))\n"
         "print('held', flush=True)\n"
         "sys.stdin.readline()\n", str(board.mwork / "USERS.IDX"), str(GATE)],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "held\n"
        yield holder
    finally:
        holder.communicate("\n", timeout=30)


def test_add_user_waits_for_the_index_gate_and_says_so(board, node):
    with gate_held(board):
        with pytest.raises(zeb.LockTimeout, match=r"cannot add the user: the index gate of .*USERS.IDX stays locked"):
            node.add_user("Gated", "pw", timeout=0.01)
        assert node.user_count == 0
    assert node.add_user("Gated", "pw", timeout=0).record_number == 1


@pytest.mark.parametrize("wait", ["update_user", "add_user"])
def test_ctrl_c_ends_a_wait_without_end(board, node, wait):
    """A wait with timeout=None, outside the library (update_user) or inside
    it (add_user, at the index gate), ends at SIGINT with KeyboardInterrupt."""
    node.add_user("Ann One", "pw")
    if wait == "update_user":
        holding = user_held(board, 1)
        call = "node.update_user(1, timeout=None).__enter__()"
    else:
        holding = gate_held(board)
        call = "node.add_user('Bob Two', 'pw', timeout=None)"
    with holding:
        waiter = subprocess.Popen(
            [sys.executable, "-c", "import sys, zeb\n"
             "zeb.set_retry_delay(0.001)\n"
             "node = zeb.open_node(sys.argv[1])\n"
             "print('waiting', flush=True)\n"
             "try:\n"
             f"    {call}\n"
             "except KeyboardInterrupt:\n"
             "    print('interrupted', node.user_count, flush=True)\n", board.node(2)],
            stdout=subprocess.PIPE, text=True, env=child_env())
        assert waiter.stdout.readline() == "waiting\n"
        # A moment to reach the wait, which would otherwise go on for ever.
        time.sleep(0.2)
        waiter.send_signal(signal.SIGINT)
        out, _ = waiter.communicate(timeout=30)
    assert out == "interrupted 1\n"
    assert node.user_count == 1
