// zeb.User (user.h): the record's fields as attributes, through the user
// class's own accessors.
#include "user.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "library.h"
#include "text.h"

namespace zebpy {

namespace {

// The attribute names in record order, for to_dict() and dir().
std::vector<const char*>& FieldNames() {
  // Filled by RegisterUser as it defines the attributes, and never freed, so the list outlives any
  // static destructor. It holds bare pointers: the names put in must be string literals or live as
  // long.
  static auto* names = new std::vector<const char*>();
  return *names;
}

// The setters call this before they convert the value, so assigning to a snapshot gives this
// AttributeError even when the value is bad too. The message spells out the update_user block for
// this very record number.
void MustBeWritable(const User& user, const char* field) {
  if (user.writable) return;
  throw py::attribute_error("cannot set " + std::string(field) + ": user " + std::to_string(user.number) +
                            " is a snapshot; change it inside 'with node.update_user(" + std::to_string(user.number) +
                            ") as user:'");
}

// The text setters refuse control characters as zeb refuses them in names:
// board text is shown on the sysop's terminal and the callers' screens.
std::string BoardField(const py::handle& value, const char* field, std::size_t width) {
  // One byte of the field is kept for the closing NUL: a field of 16 bytes takes 15 characters.
  const std::string text = ToBoard(value, std::string("the ") + field, width - 1);
  // The bytes are taken as unsigned: an e with an acute accent is 0x82 in code page 437, which as
  // a signed char would be negative and be refused as less than 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) throw Failure(Kind::kValue, std::string("the ") + field + " holds a control character");
  }
  return text;
}

// Both limits are allowed values. A wrong type gives TypeError and a number out of range
// ValueError, so a caller may narrow the result to a type that holds least to most. Python's bool
// is a subclass of int, so True passes as 1.
int64_t IntValue(const py::handle& value, const char* field, int64_t least, int64_t most) {
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error(std::string(field) + " must be an int, not " + Py_TYPE(value.ptr())->tp_name);
  }
  int overflow = 0;
  const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  // -1 is also a proper value, so only a pending Python error tells a failure from it.
  if (v == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
  // For an int beyond 64 bits the call sets overflow and returns -1 without a Python error.
  // Testing v alone would let such a number pass as -1 where -1 is in range; the message prints
  // the Python value, not v, to show the number as it was given.
  if (overflow != 0 || v < least || v > most) {
    throw Failure(Kind::kValue, std::string(field) + " must be " + std::to_string(least) + " to " +
                                    std::to_string(most) + ", not " + py::str(value).cast<std::string>());
  }
  return v;
}

// The check is for int, which bool derives from: True, False, 0 and 1 pass, and so does 2, which
// counts as True. None and texts are refused rather than judged by their truth.
bool FlagValue(const py::handle& value, const char* field) {
  if (!PyLong_Check(value.ptr())) {
    throw py::type_error(std::string(field) + " must be True or False, not " + Py_TYPE(value.ptr())->tp_name);
  }
  return PyObject_IsTrue(value.ptr()) == 1;
}

// Builds a new frozenset from the record at each read. Being frozen, it cannot be changed in place
// by a script that expects the record to follow; a change has to assign the attribute.
py::frozenset Networks(const User& user) {
  py::set networks;
  for (int16_t n = 1; n <= 16; ++n) {
    if (user.record.Network(n) != 0) networks.add(py::int_(n));
  }
  return py::frozenset(networks);
}

// Replaces the whole set rather than adding to it. An empty iterable clears all 16 networks, and a
// number given twice does no harm.
void SetNetworks(User& user, const py::handle& value) {
  MustBeWritable(user, "network_flags");
  std::vector<int16_t> networks;
  // Every item is checked before the record is touched, so a 17 in the middle, or an iterator that
  // raises, leaves the old flags as they were.
  for (const py::handle item : py::iter(value)) {
    networks.push_back(static_cast<int16_t>(IntValue(item, "a network number", 1, 16)));
  }
  // Clearing comes first, or networks missing from the new value would stay set. With 1 and 3
  // given, bits 0 and 2 remain.
  for (int16_t n = 1; n <= 16; ++n) user.record.Network(n, 0);
  for (int16_t n : networks) user.record.Network(n, 1);
}

}  // namespace

// Copies the record into a new object that Python then owns, so later changes to `data` do not
// show in it, and setting attributes does not touch `data`. `writable` decides whether the setters
// work.
py::object NewUser(uint16_t number, const USERSDATA& data, bool writable) {
  auto user = std::make_unique<User>();
  user->number = number;
  user->record.Users_Dat.Data = data;
  user->writable = writable;
  return py::cast(std::move(user));
}

// The reference points into the Python object and is good only while that object lives. An object
// of another type makes the cast throw.
User& UserOf(const py::handle& object) { return object.cast<User&>(); }

// The order of the statements matters: each field's name joins FieldNames() right after its
// attribute is defined, and to_dict() gives the fields in that order. A new field belongs at its
// place in the record.
void RegisterUser(py::module_& module) {
  py::class_<User> user(module, "User", R"doc(One user record of USERS.DAT: record_number and every field of the record
as an attribute (snake_case of the record's field names: SecurityLevel is
security_level). Texts are str (the board's code page 437), numbers int,
the ten flags bool, network_flags the frozenset of the networks set (1 to
16).

The users that Node.users(), Node.user() and Node.door_user() give are
snapshots: read-only copies of the record as it was read. The user that
'with node.update_user(key) as user:' gives is writable inside the block,
and its record is written when the block ends without an exception.

The password is never shown: there is no attribute to read it, only
check_password() and, inside update_user, an attribute to set it. The name
and alias are read-only (a new name needs new index entries).)doc");
  user.def_property_readonly(
      "record_number", [](const User& u) { return u.number; },
      "The user's record number in USERS.DAT (1 for the first).");
  // Attributes defined without the macros must add their names by hand, or to_dict() and dir()
  // miss them.
  FieldNames().push_back("record_number");

  // One attribute per field, in record order. Setters change the object
  // only (update_user writes it).
#define ZEB_PY_TEXT(name, Field, writable_text)                                                                        \
  user.def_property(                                                                                                   \
      name, [](const User& u) { return FromBoard(u.record.Field(), sizeof(USERSDATA::Field)); },                       \
      [](User& u, const py::handle& v) {                                                                               \
        if (!(writable_text)) throw py::attribute_error(name " is read-only: a new " name " needs new index entries"); \
        MustBeWritable(u, name);                                                                                       \
        u.record.Field(BoardField(v, name, sizeof(USERSDATA::Field)).c_str());                                         \
      },                                                                                                               \
      (std::string(#Field " (str, at most ") + std::to_string(sizeof(USERSDATA::Field) - 1) + " characters)")          \
          .c_str());                                                                                                   \
  FieldNames().push_back(name)
// The limits must fit the field's own type, because the setter narrows the checked value to what
// the field's getter returns. The macro expands to two statements, the last closed by the
// semicolon at its use, so it cannot stand as the single body of an if.
#define ZEB_PY_NUMBER(name, Field, least, most, type_name)                                       \
  user.def_property(                                                                             \
      name, [](const User& u) { return static_cast<int64_t>(u.record.Field()); },                \
      [](User& u, const py::handle& v) {                                                         \
        MustBeWritable(u, name);                                                                 \
        u.record.Field(static_cast<decltype(u.record.Field())>(IntValue(v, name, least, most))); \
      },                                                                                         \
      #Field " (int, " type_name ")");                                                           \
  FieldNames().push_back(name)
// Without the range check 40000 would wrap to -25536 in a 16-bit field; with it, it raises
// ValueError.
#define ZEB_PY_INT(name, Field) ZEB_PY_NUMBER(name, Field, INT16_MIN, INT16_MAX, "-32768 to 32767")
#define ZEB_PY_LONG(name, Field) ZEB_PY_NUMBER(name, Field, INT32_MIN, INT32_MAX, "-2147483648 to 2147483647")
// Any value but 0 reads as True, while setting True stores exactly 1.
#define ZEB_PY_FLAG(name, Field)                                          \
  user.def_property(                                                      \
      name, [](const User& u) { return u.record.Field() != 0; },          \
      [](User& u, const py::handle& v) {                                  \
        MustBeWritable(u, name);                                          \
        u.record.Field(static_cast<int16_t>(FlagValue(v, name) ? 1 : 0)); \
      },                                                                  \
      "The flag " #Field " (bool)");                                      \
  FieldNames().push_back(name)

  // With false the setter raises before it asks whether the user is writable, so name and alias
  // stay read-only inside update_user as well.
  ZEB_PY_TEXT("name", Name, false);
  ZEB_PY_TEXT("alias", Alias, false);
  // Reading raises AttributeError, so hasattr() says False and getattr() with a default returns
  // the default. The name is kept out of FieldNames(), since to_dict() reads every attribute
  // listed there and would fail on this one.
  user.def_property(
      "password",
      [](const User&) -> py::object {
        throw py::attribute_error("the password is never shown: compare it with check_password()");
      },
      [](User& u, const py::handle& v) {
        MustBeWritable(u, "password");
        const std::string password = BoardField(v, "password", sizeof(USERSDATA::Password));
        // BoardField lets an empty text through, as the other fields may be emptied; the password
        // may not.
        if (password.empty()) throw Failure(Kind::kValue, "the password is empty");
        u.record.Password(password.c_str());
      },
      "Password: set only (str, 1 to 15 characters); never shown, see check_password()");
  ZEB_PY_TEXT("street_address1", StreetAddress1, true);
  ZEB_PY_TEXT("street_address2", StreetAddress2, true);
  ZEB_PY_TEXT("city", City, true);
  ZEB_PY_TEXT("state", State, true);
  ZEB_PY_TEXT("country", Country, true);
  ZEB_PY_TEXT("zip_code", ZipCode, true);
  ZEB_PY_TEXT("phone_number", PhoneNumber, true);
  // Dates are plain text here: BoardField checks their characters and length, not that they form a
  // date.
  ZEB_PY_TEXT("birthday", Birthday, true);
  ZEB_PY_TEXT("date_of_first_call", DateOfFirstCall, true);
  ZEB_PY_TEXT("date_of_last_file_check", DateOfLastFileCheck, true);
  ZEB_PY_TEXT("subscription_expiration_date", SubscriptionExpirationDate, true);
  ZEB_PY_TEXT("date_and_time_of_last_call", DateAndTimeOfLastCall, true);
  ZEB_PY_INT("expert_mode", ExpertMode);
  ZEB_PY_INT("security_level", SecurityLevel);
  ZEB_PY_INT("number_of_calls", NumberOfCalls);
  ZEB_PY_INT("time_left_for_today", TimeLeftForToday);
  ZEB_PY_INT("last_message_conference", LastMessageConference);
  ZEB_PY_INT("last_file_area", LastFileArea);
  ZEB_PY_INT("default_protocol", DefaultProtocol);
  ZEB_PY_INT("number_of_calls_today", NumberOfCallsToday);
  // The user class has no setter for it, and zeb sets it nowhere either.
  user.def_property_readonly(
      "qwk_network_node", [](const User& u) { return static_cast<int64_t>(u.record.Users_Dat.Data.QWKNetworkNode); },
      "QWKNetworkNode (int, read-only)");
  // Added here, between its neighbours, to keep the record order.
  FieldNames().push_back("qwk_network_node");
  ZEB_PY_INT("default_editor", DefaultEditor);
  ZEB_PY_INT("initial_chat_status", InitialChatStatus);
  ZEB_PY_INT("number_of_files_downloaded_today", NumberOfFilesDownloadedToday);
  ZEB_PY_INT("archive_used_in_qwk", ArchiveUsedInQWK);
  // The running totals are 32-bit. Adding 1 to 2147483647 in a script raises ValueError and leaves
  // the record unchanged.
  ZEB_PY_LONG("number_of_files_uploaded", NumberOfFilesUploaded);
  ZEB_PY_LONG("number_of_files_downloaded", NumberOfFilesDownloaded);
  ZEB_PY_LONG("number_of_kbytes_uploaded", NumberOfKBytesUploaded);
  ZEB_PY_LONG("number_of_kbytes_downloaded", NumberOfKBytesDownloaded);
  ZEB_PY_LONG("number_of_messages_posted", NumberOfMessagesPosted);
  ZEB_PY_LONG("number_of_bytes_downloaded_today", NumberOfBytesDownloadedToday);
  // An in-place union such as user.network_flags |= {5} works: Python reads the frozenset, makes a
  // new one and assigns it, which runs SetNetworks.
  user.def_property("network_flags", &Networks, &SetNetworks,
                    "NetworkFlags: the frozenset of the networks set, 1 to 16 (network n is bit n - 1); set it\n"
                    "with any iterable of network numbers");
  FieldNames().push_back("network_flags");
  ZEB_PY_FLAG("locked_out", LockedOut);
  ZEB_PY_FLAG("marked_for_deletion", MarkedForDeletion);
  ZEB_PY_FLAG("include_logon1_in_qwk", IncludeLOGON1InQWK);
  ZEB_PY_FLAG("include_goodbye_in_qwk", IncludeGOODBYEInQWK);
  ZEB_PY_FLAG("include_bulletins_in_qwk", IncludeBulletinsInQWK);
  ZEB_PY_FLAG("include_new_files_in_qwk", IncludeNewFilesInQWK);
  ZEB_PY_FLAG("include_newsletter_in_qwk", IncludeNewsletterInQWK);
  ZEB_PY_FLAG("check_waiting_messages", CheckWaitingMessages);
  ZEB_PY_FLAG("goodbye_after_upload", GoodbyeAfterUpload);
  ZEB_PY_FLAG("attached_files_in_qwk", AttachedFilesInQWK);
#undef ZEB_PY_TEXT
#undef ZEB_PY_NUMBER
#undef ZEB_PY_INT
#undef ZEB_PY_LONG
#undef ZEB_PY_FLAG

  user.def(
      "check_password",
      [](const User& u, const py::handle& text) {
        // The text is encoded as for the setter, so one that is too long or has a character
        // outside the code page raises ValueError instead of giving False. A control character is
        // not refused here, only compared.
        const std::string given = ToBoard(text, "the password", sizeof(USERSDATA::Password) - 1);
        const char* stored = u.record.Users_Dat.Data.Password;
        // The lengths are compared first: a mere beginning of the password does not match, and
        // memcmp stays within both texts. strnlen also ends at the field's width if there is no
        // NUL.
        return given.size() == strnlen(stored, sizeof(USERSDATA::Password)) &&
               std::memcmp(given.data(), stored, given.size()) == 0;
      },
      py::arg("password"),
      "True when `password` is the user's password, byte for byte in the board's code page (letter\n"
      "case counts). Nothing of the password is ever shown.");
  user.def_property_readonly(
      "writable", [](const User& u) { return u.writable; },
      "True inside update_user's with block, where setting an attribute changes the record to be\n"
      "written; False for a snapshot.");
  user.def(
      "to_dict",
      [](const py::object& self) {
        py::dict fields;
        // The values are read through the Python attributes, so they are converted just as a
        // script sees them.
        for (const char* name : FieldNames()) fields[name] = self.attr(name);
        // A frozenset is no JSON: the list of the networks set, as zeb gives it.
        py::list networks = py::module_::import("builtins").attr("sorted")(fields["network_flags"]);
        // Assigning to a key already there keeps its place in the dict, so the record order holds.
        fields["network_flags"] = networks;
        return fields;
      },
      "The user as a dict: record_number and every field but the password, in record order, as\n"
      "zeb user --json gives them (network_flags as the sorted list of the networks set).");
  // This replaces Python's own listing: a new method or property outside FieldNames() shows in
  // dir() only when it is named among the extras. The password is listed because it can be set.
  // dir() sorts what it gets, so the order here is free.
  user.def("__dir__", [](const py::object&) {
    py::list names;
    for (const char* name : FieldNames()) names.append(name);
    for (const char* extra : {"check_password", "password", "to_dict", "writable"}) names.append(extra);
    return names;
  });
  user.def("__repr__", [](const User& u) {
    return "zeb.User(" + std::to_string(u.number) +
           ", name=" + py::repr(FromBoard(u.record.Name(), sizeof(USERSDATA::Name))).cast<std::string>() + ")";
  });
  // NotImplemented leaves the answer to Python, which ends up with False for a user compared with,
  // say, a number. Two users are equal when the number and the raw record are, the password and
  // whatever follows a text's NUL included; `writable` does not count, so a snapshot can equal the
  // user of an update block.
  user.def("__eq__", [](const User& a, const py::object& other) -> py::object {
    if (!py::isinstance<User>(other)) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
    const User& b = other.cast<const User&>();
    return py::bool_(a.number == b.number &&
                     std::memcmp(&a.record.Users_Dat.Data, &b.record.Users_Dat.Data, sizeof(USERSDATA)) == 0);
  });
  // Users compare by contents, and those can change inside an update block, so they have no hash:
  // using one as a dict key or set member raises TypeError. The record number can serve as the key
  // instead.
  user.attr("__hash__") = py::none();
}

}  // namespace zebpy
