"""Board text is code page 437 in the files and str in Python, both ways,
and the module reads every byte as the zeb command does."""

import json

import pytest

import zeb
from conftest import USER_CITY, USER_SIZE

# The text fields of a user record: (attribute, offset, width).
TEXT_FIELDS = [
    ("name", 0, 61), ("alias", 61, 61), ("street_address1", 138, 41), ("street_address2", 179, 41),
    ("city", 220, 31), ("state", 251, 31), ("country", 282, 31), ("zip_code", 313, 11), ("phone_number", 324, 31),
]

PRINTABLE = bytes(range(0x20, 0x7F)) + bytes(range(0x80, 0x100))


def test_every_byte_reads_as_the_zeb_command_reads_it(board, node):
    """Bytes 1 to 255, written by another program into the record's text
    fields, come out of the module as zeb user --json gives them."""
    node.add_user("Placeholder", "pw")
    everything = bytes(range(1, 256))
    record = bytearray(board.read_user(1))
    at = 0
    for _, offset, width in TEXT_FIELDS:
        piece = everything[at:at + width - 1]
        record[offset:offset + width] = piece.ljust(width, b"\0")
        at += len(piece)
    assert at == 255
    board.patch_user(1, 0, bytes(record))
    user = node.user(1)
    got = "".join(getattr(user, name) for name, _, _ in TEXT_FIELDS)
    assert got == everything.decode("cp437")
    shown = board.zeb_json("user", board.node(2), "1")
    assert "".join(shown[name] for name in ["Name", "Alias", "StreetAddress1", "StreetAddress2", "City", "State",
                                            "Country", "ZipCode", "PhoneNumber"]) == got


def test_the_users_fields_are_the_facts_of_zeb_user_json(board, node):
    node.add_user("Ann Ünal", "pw", alias="annü", level=77)
    with node.update_user(1) as user:
        user.city = "Göteborg"
        user.number_of_messages_posted = -5
        user.network_flags = {2, 9}
        user.check_waiting_messages = True
    ours = node.user(1).to_dict()
    theirs = board.zeb_json("user", board.node(2), "1")
    assert len(ours) == len(theirs)
    for (key, value), (json_key, json_value) in zip(ours.items(), theirs.items()):
        assert key.replace("_", "") == json_key.lower(), (key, json_key)
        assert value == json_value, key
    assert [u.to_dict() for u in node.users()] == [
        {k: v for k, v in zip(ours, u.values())} for u in board.zeb_json("users", board.node(2))["users"]]


@pytest.mark.parametrize("start", range(0, len(PRINTABLE), 30))
def test_text_set_in_python_is_stored_in_code_page_437_and_read_back(board, node, start):
    if node.user_count == 0:
        node.add_user("Round Trip", "pw")
    text = PRINTABLE[start:start + 30].decode("cp437")
    with node.update_user(1) as user:
        user.city = text
    stored = board.read_user(1)[USER_CITY:USER_CITY + 31]
    assert stored == PRINTABLE[start:start + 30].ljust(31, b"\0")
    assert node.user(1).city == text
    assert board.zeb_json("user", board.node(2), "1")["City"] == text


def test_a_shorter_text_leaves_nothing_of_the_longer_one_behind(board, node):
    node.add_user("Short", "pw")
    with node.update_user(1) as user:
        user.city = "Long City Name"
    with node.update_user(1) as user:
        user.city = "Ab"
    assert board.read_user(1)[USER_CITY:USER_CITY + 31] == b"Ab".ljust(31, b"\0")


@pytest.mark.parametrize("text", ["\u20ac", "日本", "\U0001F600", "\u0100"])
def test_text_code_page_437_cannot_hold_raises_value_error_everywhere(board, node, text):
    node.add_user("Someone", "pw")
    before = board.users_dat().read_bytes()
    with pytest.raises(ValueError, match="code page 437"):
        node.add_user("Name " + text, "pw")
    with pytest.raises(ValueError, match="code page 437"):
        node.add_user("Name", text)
    with node.update_user(1) as user:
        with pytest.raises(ValueError, match="code page 437"):
            user.city = text
    with pytest.raises(ValueError, match="code page 437"):
        with node.chat(1) as chat:
            chat.send(text)
    with pytest.raises(KeyError, match="not in the board's character set"):
        node.user(text)
    assert board.users_dat().read_bytes() == before


def test_accented_names_match_as_the_indexes_match_them(board, node):
    node.add_user("Ärger Öl", "pw")
    assert node.user("ÄRGER ÖL").record_number == 1  # a to z fold
    for other in ["ärger Öl", "Ärger öl"]:  # ä is not Ä, ö not Ö
        with pytest.raises(KeyError):
            node.user(other)
    # The zeb command finds the user the module added, by the same name.
    assert board.zeb_json("user", board.node(2), "ÄRGER ÖL")["RecordNumber"] == 1
    assert board.read_user(1)[:9] == "Ärger Öl".encode("cp437") + b"\0"


def test_records_of_users_other_than_ascii_count_in_bytes(board, node):
    # 60 characters of code page 437 are 60 bytes, whatever their UTF-8 length.
    name = "é" * 60
    node.add_user(name, "pw")
    assert node.user(1).name == name
    assert len(board.read_user(1)[:61].rstrip(b"\0")) == 60
    assert len(board.read_user(1)) == USER_SIZE
    with pytest.raises(ValueError, match="longer than 60"):
        node.add_user("é" * 61, "pw")


def test_documents_carry_text_as_str(node):
    node.add_user("Doc Ümlaut", "pw")
    assert json.loads(json.dumps(node.user(1).to_dict()))["name"] == "Doc Ümlaut"
