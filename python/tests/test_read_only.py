"""Nodes opened with read_only=True: a script of a user who may only read
the board's files (run as the user nobody) reads everything and writes
nothing; the writing calls are refused before anything is opened for
writing; nothing missing is created; nodes of one board opened both ways,
and boards in turn, keep to their modes."""

import json
import os
import pathlib

import pytest

import zeb
from conftest import Board, readable_only, run_as_nobody, tree
from test_documents import header

# The calls, run here and by the child alike: read(node) gives what the
# reading calls give, as plain data; WRITING_CALLS, each writing call.
CALLS = r"""
def read(node):
    return {
        "number": node.number, "user_count": node.user_count, "users": [u.to_dict() for u in node.users()],
        "user": node.user("annie").to_dict(), "door_user": node.door_user().record_number,
        "door_record": node.door_record().to_dict(), "who": node.who().to_dict(), "check": node.check().to_dict(),
        "messages": node.messages(1).to_dict(), "waiting": node.waiting("Bob Two").to_dict(),
    }


WRITING_CALLS = {
    "update_user": lambda node: node.update_user(1),
    "add_user": lambda node: node.add_user("Eve Five", "pw"),
    "set_door_user": lambda node: node.set_door_user(1),
    "chat": lambda node: node.chat(1),
}
"""
exec(CALLS)

# What the user nobody does with the board: argv[1] the node, argv[2] a
# file of it. Prints what it found as JSON.
READER = "import json, os, sys\nimport zeb\n" + CALLS + r"""
path = sys.argv[1]
out = {"uid": os.geteuid()}
try:
    open(sys.argv[2], "r+b").close()
    out["may_write"] = True
except PermissionError:
    out["may_write"] = False
try:
    zeb.open_node(path).close()
    out["default_open"] = None
except zeb.Error as e:
    out["default_open"] = [type(e).__name__, str(e)]
with zeb.open_node(path, read_only=True) as node:
    out["read_only"] = node.read_only
    out.update(read(node))
    out["own_locks"] = sum(h["pid"] == os.getpid() for lock in node.locks().locks for h in lock["holders"])
    out["refused"] = {}
    for call, make in WRITING_CALLS.items():
        try:
            make(node)
            out["refused"][call] = None
        except zeb.ReadOnlyError as e:
            out["refused"][call] = [e.call, str(e)]
print(json.dumps(out))
"""


def own_opens(node):
    """How this process has the board's files open, as the board sees it:
    file (under the board's directory) to the access of each open, from the
    sharing bytes that every open holds ("read", "write", "read-write")."""
    opens = {}
    for lock in node.locks().locks:
        if lock.covers == "sharing" and any(h.pid == os.getpid() for h in lock.holders):
            opens.setdefault(lock.file, set()).add(lock.access)
    return opens


def accesses(opens):
    return set().union(*opens.values()) if opens else set()


def as_nobody(source, *args):
    """What `source`, run as the user nobody, prints as JSON."""
    result = run_as_nobody("-c", source, *args)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def fill(board):
    """Two users, one on node 2's door, a message in conference 1."""
    with zeb.open_node(board.node(2)) as node:
        node.add_user("Ann One", "pw1", alias="Annie")
        node.add_user("Bob Two", "pw2")
        node.set_door_user("Bob Two")
    (board.mwork / "M0001.HDR").write_bytes(header(1, "Ann One", "Bob Two", "hello"))


@pytest.mark.parametrize("by", ["other", "group"])
def test_a_user_who_may_only_read_reads_everything_and_changes_nothing(root, by):
    board = Board(root)
    fill(board)
    readable_only(root, by)
    before = tree(root)
    found = as_nobody(READER, board.node(2), board.users_dat())
    assert tree(root) == before
    assert found.pop("uid") != 0 and not found.pop("may_write")
    # The open for update fails, and says which open works.
    kind, message = found.pop("default_open")
    assert kind == "Error" and message.startswith("Unable to open: ")
    assert "the board may only be read here: zeb.open_node(path, read_only=True)" in message
    assert found.pop("read_only") and found.pop("own_locks") > 0
    refused = found.pop("refused")
    for call, (named, message) in refused.items():
        assert named == call
        assert message == (f"{call} writes to the board, and the node {board.node(2)} was opened with read_only=True "
                           "(users, user, who, locks, check, messages, waiting and door_user only read it)")
    assert sorted(refused) == sorted(WRITING_CALLS)
    # The same facts as root reads through a node open for update.
    with zeb.open_node(board.node(2)) as node:
        assert found == json.loads(json.dumps(read(node)))
    assert found["user_count"] == 2 and found["door_user"] == 2 and len(found["messages"]["messages"]) == 1


def test_a_board_the_user_may_not_even_read_is_a_zeb_error_either_way(root):
    board = Board(root)
    fill(board)
    readable_only(root, "other")
    os.chmod(board.users_dat(), 0o600)
    before = tree(root)
    found = as_nobody(r"""
import json, sys, zeb
said = []
for read_only in (False, True):
    try:
        zeb.open_node(sys.argv[1], read_only=read_only)
        said.append(None)
    except zeb.Error as e:
        said.append([type(e).__name__, str(e)])
print(json.dumps(said))
""", board.node(2))
    assert tree(root) == before
    # Not offered read_only=True where that cannot help either.
    assert found[0][0] == "Error" and "read_only" not in found[0][1]
    assert found[1][0] == "Error" and found[1][1].startswith("Unable to open: ")
    assert found[1][1].endswith("USERS.DAT")


def test_writing_calls_are_refused_before_anything_is_opened_for_writing(board):
    fill(board)
    before = tree(board.root)
    with zeb.open_node(board.node(2), read_only=True) as node:
        assert node.read_only and repr(node) == f"zeb.open_node({board.node(2)!r}, read_only=True)"
        for call, make in WRITING_CALLS.items():
            with pytest.raises(zeb.ReadOnlyError, match=f"^{call} writes to the board") as raised:
                make(node)
            assert isinstance(raised.value, zeb.Error) and raised.value.call == call
        assert node.user(2).name == "Bob Two"
        opens = own_opens(node)
        assert "node1/MWORK/USERS.DAT" in opens and "node1/MWORK/WHOSON.DAT" not in opens
        assert accesses(opens) == {"read"}, opens
    assert tree(board.root) == before
    with pytest.raises(TypeError):
        zeb.open_node(board.node(2), True)  # read_only is given by name


def test_a_read_only_node_creates_no_missing_file_and_reads_it_as_empty(board):
    fill(board)
    for name in ("USERS.IDX", "ALIAS.IDX", "USERS.SPM", "USERS.SPF"):
        (board.mwork / name).unlink()
    before = tree(board.root)
    with zeb.open_node(board.node(2), read_only=True) as node:
        with pytest.raises(zeb.NoSuchUserError, match="no user named 'Ann One'"):
            node.user("Ann One")
        assert node.user(1).name == "Ann One"
        assert [c.waiting_message_counter for c in node.waiting(1).conferences] == [None, None]
        assert accesses(own_opens(node)) == {"read"}
    (board.mwork / "USERS.DAT").unlink()
    before = tree(board.root)
    with zeb.open_node(board.node(2), read_only=True) as node:
        assert node.user_count == 0 and list(node.users()) == []
        with pytest.raises(zeb.NoSuchUserError, match="USERS.DAT holds 0 users"):
            node.user(1)
        with pytest.raises(zeb.NoSuchUserError, match="names user 2, but USERS.DAT holds 0 users"):
            node.door_user()
        assert node.who().total_nodes == 3 and len(node.messages(1).messages) == 1
        node.check()
        assert own_opens(node) == {}
    assert tree(board.root) == before
    # Opened for update, the board gets them back empty.
    zeb.open_node(board.node(2)).close()
    assert (board.mwork / "USERS.DAT").stat().st_size == 0


def test_nodes_of_one_board_opened_both_ways_share_its_files(board):
    with zeb.open_node(board.node(1)) as writer:
        writer.add_user("Ann One", "pw")
        reader = zeb.open_node(board.node(2), read_only=True)
        # The reader's open left the files open for reading: the writer's
        # next call opens them for update again.
        writer.add_user("Bob Two", "pw")
        assert reader.user("bob two").record_number == 2
        with writer.update_user(1) as ann:
            ann.security_level = 99
            # The record the block holds is read through the block's open, not waited for.
            assert reader.user(1, timeout=0).security_level == 10
        assert reader.user(1).security_level == 99
        with pytest.raises(zeb.ReadOnlyError):
            reader.update_user(1)
        assert accesses(own_opens(reader)) == {"read-write"}
    # Its last writer closed, the board is open for reading only again.
    assert reader.user_count == 2
    assert accesses(own_opens(reader)) == {"read"}
    reader.close()


def test_a_read_only_board_stays_read_only_as_calls_turn_between_boards(root):
    first = Board(root / "a", nodes=2)
    second = Board(root / "b", nodes=2)
    with zeb.open_node(first.node(1)) as setup:
        setup.add_user("Ann One", "pw")
    with zeb.open_node(first.node(2), read_only=True) as reader, zeb.open_node(second.node(1)) as writer:
        for k in range(3):
            assert reader.user(1).name == "Ann One"
            writer.add_user(f"User {k}", "pw")
            assert accesses(own_opens(writer)) == {"read-write"}
            # The reader's call opens its board again, for reading only.
            assert accesses(own_opens(reader)) == {"read"}
        assert reader.user_count == 1 and writer.user_count == 3
