"""who, locks, check, messages and waiting: the same facts as the zeb
command's --json, keys in snake_case."""

import json
import struct

import pytest

import zeb
from conftest import HEADER_SIZE, USER_NAME, user_held


def same_facts(ours, theirs, where="document"):
    """`ours` (plain dicts and lists, snake_case keys) holds what `theirs`
    (zeb's JSON) holds, key by key in the same order."""
    if isinstance(theirs, dict):
        assert isinstance(ours, dict), where
        assert len(ours) == len(theirs), (where, list(ours), list(theirs))
        for (key, value), (json_key, json_value) in zip(ours.items(), theirs.items()):
            assert key.rstrip("_").replace("_", "") == json_key.lower(), (where, key, json_key)
            same_facts(value, json_value, f"{where}.{key}")
    elif isinstance(theirs, list):
        assert isinstance(ours, list) and len(ours) == len(theirs), where
        for i, (a, b) in enumerate(zip(ours, theirs)):
            same_facts(a, b, f"{where}[{i}]")
    else:
        assert ours == theirs, (where, ours, theirs)


def board_hash(name):
    h = 0
    for b in name.encode("cp437"):
        v = b - 32 if 0x61 <= b <= 0x7A else (-1 if b == 0xFF else b)
        total = h * 256 + v
        h = abs(total) % 65521 * (1 if total >= 0 else -1)
    return h


def header(number, sender, to, subject, flags=()):
    record = bytearray(HEADER_SIZE)
    for offset, text in ((0, sender), (61, to), (122, subject), (264, "01/02/27 10:11")):
        encoded = text.encode("cp437")
        record[offset:offset + len(encoded)] = encoded
    struct.pack_into("<hhhhhhhh", record, 279, 1, 2, 3, 4, 5, 6, 7, 8)
    struct.pack_into("<iiiiii", record, 295, number * 100, 42, number, number - 1, board_hash(sender),
                     board_hash(to))
    for bit in flags:
        record[319 + bit // 8] |= 1 << (bit % 8)
    return bytes(record)


def test_name_hash_is_the_boards(node):
    for name in ["", "abc", "ABC", "Bob Two", "Müller", "\u00ff"]:
        assert zeb.name_hash(name) == board_hash(name)
    assert zeb.name_hash("abc") == 17938


def test_who_gives_zebs_facts(board):
    with zeb.open_node(board.node(1)) as one, zeb.open_node(board.node(2)) as two:
        with one.chat(3) as chat:
            chat.send("waiting for node 3")
            whoson = board.mwork / "WHOSON.DAT"
            data = bytearray(whoson.read_bytes())
            data[4096:4096 + 8] = b"Bob Two\0"
            whoson.write_bytes(bytes(data))
            who = two.who()
            assert who.total_nodes == 3 and who.whoson_records == 3
            assert [n.node for n in who.nodes] == [1, 2, 3]
            assert (who.nodes[0].node_chatting_with, who.nodes[0].chat_status) == (3, 1)
            assert who.nodes[1].name == "Bob Two" and who.nodes[2].chat_waiting == 18
            same_facts(who.to_dict(), board.zeb_json("who", board.node(2)))


def test_who_of_a_short_whoson_and_without_one(board, node):
    whoson = board.mwork / "WHOSON.DAT"
    whoson.write_bytes(whoson.read_bytes()[:4096 * 2])
    who = node.who()
    assert who.nodes[2].record is False and who.nodes[2].name is None
    same_facts(who.to_dict(), board.zeb_json("who", board.node(2)))
    whoson.unlink()
    with pytest.raises(zeb.NotFoundError, match="has no MWORK"):
        node.who()
    assert not whoson.exists()


def test_messages_give_zebs_facts(board, node):
    node.add_user("Bob Two", "pw")
    headers = [header(1, "Ann One", "Bob Two", "hello"), header(2, "Bob Two", "All", "hi all", flags=(0, 9)),
               header(5, "Cat Ünal", "bob two", "later")]
    (board.mwork / "M0001.HDR").write_bytes(b"".join(headers))
    found = node.messages(1)
    assert (found.conference, found.name) == (1, "Main")
    assert [(m.number, m.from_, m.subject) for m in found.messages] == [
        (1, "Ann One", "hello"), (2, "Bob Two", "hi all"), (5, "Cat Ünal", "later")]
    assert found.messages[1].bit_fields == [0, 9]
    same_facts(found.to_dict(), board.zeb_json("msgs", board.node(2), "1"))
    since = node.messages(1, from_number=2)
    assert [m.number for m in since.messages] == [2, 5]
    same_facts(since.to_dict(), board.zeb_json("msgs", board.node(2), "1", "--from", "2"))
    to_bob = node.messages(1, to="BOB TWO")
    assert [m.number for m in to_bob.messages] == [1, 5]
    same_facts(to_bob.to_dict(), board.zeb_json("msgs", board.node(2), "1", "--to", "BOB TWO"))
    assert node.messages(2).messages == []
    assert not (board.mwork / "M0003.HDR").exists()
    with pytest.raises(zeb.NotFoundError, match="no conference 3: MCONF.DAT holds 2 conferences"):
        node.messages(3)


def test_waiting_gives_zebs_facts(board, node):
    node.add_user("Ann One", "pw")
    node.add_user("Bob Two", "pw")
    spm = bytearray((board.mwork / "USERS.SPM").read_bytes())
    # User 2, conference 2: record (2 - 1) * 2 + 2.
    struct.pack_into("<iih", spm, 3 * 13, 17, 15, 4)
    (board.mwork / "USERS.SPM").write_bytes(bytes(spm))
    waiting = node.waiting("bob two")
    assert (waiting.record_number, waiting.name) == (2, "Bob Two")
    second = waiting.conferences[1]
    assert (second.name, second.waiting_message_counter, second.last_message_read,
            second.last_waiting_message_read) == ("Conference 2", 4, 17, 15)
    same_facts(waiting.to_dict(), board.zeb_json("waiting", board.node(2), "2"))
    # A USERS.SPM short of the user's records: None, as zeb gives null.
    (board.mwork / "USERS.SPM").write_bytes(bytes(spm[:2 * 13]))
    short = node.waiting(2)
    assert short.conferences[0].waiting_message_counter is None
    same_facts(short.to_dict(), board.zeb_json("waiting", board.node(2), "2"))
    with pytest.raises(KeyError):
        node.waiting("Nobody")


def test_check_gives_zebs_facts(board, node):
    node.add_user("Ann One", "pw")
    node.add_user("Bob Two", "pw")
    assert node.check().to_dict() == {"clean": True, "problems": []}
    board.patch_user(2, USER_NAME, b"Renamed\0")
    with open(board.users_dat(), "ab") as f:
        f.write(b"partial")
    checked = node.check()
    assert not checked.clean
    assert {p.kind for p in checked.problems} >= {"wrong-user", "missing", "partial-record"}
    zebs = board.zeb("check", board.node(2), "--json", check=False)
    assert zebs.returncode == 1
    same_facts(checked.to_dict(), json.loads(zebs.stdout))


def test_locks_give_zebs_facts_and_show_a_holder(board, node):
    node.add_user("Ann One", "pw")
    with user_held(board, 1) as holder:
        ours = node.locks()
        held = [lock for lock in ours.locks if lock.covers == "records" and lock.file.endswith("MWORK/USERS.DAT")]
        assert len(held) == 1 and held[0].first == 1 and held[0].lock == "write" and held[0].kind == "ofd"
        assert held[0].name == "Ann One" and [h.pid for h in held[0].holders] == [holder.pid]

        # A holder's state is that of the moment the view looked (this
        # process runs while it reads the table, and sleeps while zeb does).
        def stateless(document):
            for lock in document["locks"]:
                for h in lock["holders"]:
                    h.pop("state")
            return document
        same_facts(stateless(ours.to_dict()), stateless(board.zeb_json("locks", board.node(2))))
    assert not [lock for lock in node.locks().locks if lock.covers == "records"]
