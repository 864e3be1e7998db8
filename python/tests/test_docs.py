"""The scripts of docs/python.md, taken from the document itself and run as
printed: at most ten lines each, doing what the document says."""

import re
import struct
import subprocess
import sys

import zeb
from conftest import REPO, child_env
from test_documents import header

DOCUMENT = REPO / "docs" / "python.md"


def examples():
    text = DOCUMENT.read_text(encoding="utf-8")
    found = {}
    for match in re.finditer(r"<!-- example: (\w+) -->\n```python\n(.*?)\n```", text, re.S):
        found[match.group(1)] = match.group(2) + "\n"
    return found


EXAMPLES = examples()


def run(root, name, *args, stdin=""):
    script = root / f"{name}.py"
    script.write_text(EXAMPLES[name], encoding="utf-8")
    # A session of its own: no terminal, so that getpass reads standard input.
    return subprocess.run([sys.executable, str(script), *args], input=stdin, capture_output=True, text=True,
                          env=child_env(), timeout=120, start_new_session=True)


def test_the_document_has_the_five_scripts_each_of_ten_lines_at_most():
    assert sorted(EXAMPLES) == ["adduser", "level", "new", "say", "who"]
    for name, code in EXAMPLES.items():
        assert len(code.splitlines()) <= 10, name
        compile(code, name, "exec")


def test_who_is_online(board, root):
    whoson = board.mwork / "WHOSON.DAT"
    data = bytearray(whoson.read_bytes())
    for node, name in ((1, b"Ann One\0"), (3, b"Bob \x1b[2J\x81\0")):
        data[(node - 1) * 4096:(node - 1) * 4096 + len(name)] = name
    whoson.write_bytes(bytes(data))
    result = run(root, "who", board.node(2))
    assert result.returncode == 0, result.stderr
    assert result.stdout == "node 1: Ann One\nnode 3: Bob ?[2Jü\n"


def test_add_a_user(board, root):
    result = run(root, "adduser", board.node(2), "Dan Four", stdin="s3cret\n")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "added user 1: Dan Four\n"
    with zeb.open_node(board.node(1)) as node:
        assert node.user("dan four").check_password("s3cret")
    again = run(root, "adduser", board.node(2), "DAN FOUR", stdin="other\n")
    assert again.returncode == 1
    assert "not added: 'DAN FOUR' is already the name of user 1" in again.stderr


def test_raise_the_door_users_level(board, root):
    nobody = run(root, "level", board.node(2), "255")
    assert nobody.returncode == 1 and "nobody is on this node's door" in nobody.stderr
    with zeb.open_node(board.node(2)) as node:
        node.add_user("Ann One", "pw")
        node.add_user("Bob Two", "pw")
        node.set_door_user("Bob Two")
    result = run(root, "level", board.node(2), "255")
    assert result.returncode == 0, result.stderr
    assert board.int16(2, 408) == 255 and board.int16(1, 408) == 10


def test_list_a_conferences_new_messages(board, root):
    with zeb.open_node(board.node(2)) as node:
        node.add_user("Ann One", "pw")
        node.add_user("Bob Two", "pw")
    (board.mwork / "M0002.HDR").write_bytes(b"".join(
        [header(4, "Ann One", "Bob Two", "old news"), header(7, "Cat", "All", "new: Ünicode"),
         header(9, "Ann One", "Bob Two", "newer")]))
    spm = bytearray((board.mwork / "USERS.SPM").read_bytes())
    struct.pack_into("<i", spm, 3 * 13, 4)  # Bob has read conference 2 up to message 4
    (board.mwork / "USERS.SPM").write_bytes(bytes(spm))
    result = run(root, "new", board.node(2), "Bob Two", "2")
    assert result.returncode == 0, result.stderr
    assert result.stdout == "7: Cat to All: new: Ünicode\n9: Ann One to Bob Two: newer\n"
    everything = run(root, "new", board.node(2), "Ann One", "2")
    assert everything.stdout.count("\n") == 3


def test_send_a_chat_line(board, root):
    result = run(root, "say", board.node(1), "3", "hello", "from", "Python")
    assert result.returncode == 0, result.stderr
    with zeb.open_node(board.node(3)) as three, three.chat(1) as chat:
        assert chat.receive() == "hello from Python\n"
    nowhere = run(root, "say", board.node(1), "9", "x")
    assert nowhere.returncode == 1 and "zeb.NotFoundError: WHOSON.DAT has no record for node 9" in nowhere.stderr
