// The users of a board from a zeb.Node: iterating them, finding one,
// updating one under its record's lock, adding one (methods.h).
#include <cstring>
#include <deque>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "library.h"
#include "methods.h"
#include "text.h"
#include "user.h"

namespace zebpy {

namespace {

// The width counts the terminating zero, so the longest name or alias is kNameWidth - 1
// characters.
constexpr std::size_t kNameWidth = sizeof(USERSDATA::Name);
constexpr int32_t kMaxUserNumber = 65535;  // user numbers are 16-bit
// Records read under one hold of the library lock while iterating.
constexpr std::size_t kBatch = 64;

// Adds the plural s for every count but 1: "1 user", "0 users", "12 users".
std::string Counted(int64_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// Python's bool is a subclass of int, so PyLong_Check alone would take True for user 1 or level 1.
bool IsInt(const py::handle& key) { return PyLong_Check(key.ptr()) && !PyBool_Check(key.ptr()); }

// Makes Python objects and so needs the GIL: the texts that use it are built before or after an
// attempt, not inside one.
std::string Quoted(const py::handle& name) { return "'" + Printable(py::str(name)).cast<std::string>() + "'"; }

// What a look-up found, under the library lock; turned into a result or an
// exception with the GIL.
struct LookUp {
  int16_t outcome = kZebUserUnreadable;
  ZebUserLookup found{};
  USERSDATA record{};
  int32_t users = 0;
};

// The user records that update_user blocks hold now: the thread of each
// block, and the open through which it holds the record.
struct Hold {
  std::thread::id thread;
  // Not owned: the block's UserUpdate owns the open, and erases this entry before it gives the
  // open away.
  USERS_DAT* file = nullptr;
};

// Keyed by board and number, because two boards can each have a user 5. The map has no lock of its
// own and is used under the library lock. It is allocated once and not destroyed, so no destructor
// runs for it when the process exits.
std::map<std::pair<const Board*, uint16_t>, Hold>& Held() {
  static auto* held = new std::map<std::pair<const Board*, uint16_t>, Hold>();
  return *held;
}

// This thread's hold of user n of the board, or null.
USERS_DAT* HeldHere(const Board& board, uint16_t n) {
  if (Held().empty()) return nullptr;
  const auto it = Held().find({&board, n});
  // A hold of another thread counts as none here: the caller then goes through the ordinary open
  // and meets the record lock like any other program.
  return it != Held().end() && it->second.thread == std::this_thread::get_id() ? it->second.file : nullptr;
}

// A wait for a record that a block of this thread holds (any board's: the
// path tells the file).
bool WaitOnOwnHold(const ZebWait& wait) {
  // User numbers start at 1, so a lower Record cannot be that of a held user.
  if (wait.Record < 1) return false;
  for (const auto& [key, hold] : Held()) {
    // A wait names a file, not a Board, so the holds are gone through one by one. Number and
    // thread alone would not do: with user 5 of one board held here, a wait for record 5 of
    // another file must give false.
    if (key.second == wait.Record && hold.thread == std::this_thread::get_id() &&
        std::strncmp(hold.file->Users_Dat.FileName, wait.Path, sizeof wait.Path) == 0) {
      return true;
    }
  }
  return false;
}

// Under the library lock: an open of USERS.DAT for an update_user block.
std::unique_ptr<USERS_DAT> TakeOpen(Board& board) {
  // Opens are reused from block to block. One spare is tried; if its file turns out to be closed
  // it is dropped and a new open is made below.
  if (!board.spare_users.empty()) {
    std::unique_ptr<USERS_DAT> file = std::move(board.spare_users.back());
    board.spare_users.pop_back();
    if (file->Users_Dat.OpenCloseFlag != 0) return file;
  }
  auto file = std::make_unique<USERS_DAT>();
  file->Open();
  // Success is read from the flag; the reason for a failure is fetched separately and may be
  // empty, hence the fallback text.
  if (file->Users_Dat.OpenCloseFlag == 0) {
    const std::string failure = TakeOpenFailure();
    throw Failure(Kind::kError, failure.empty() ? "cannot open USERS.DAT" : failure);
  }
  return file;
}

void GiveBack(Board& board, std::unique_ptr<USERS_DAT> file) {
  // The open is taken over in either case: one that is still open joins the spares, a closed one
  // is destroyed on return.
  if (file != nullptr && file->Users_Dat.OpenCloseFlag != 0) board.spare_users.push_back(std::move(file));
}

// zeb.Node.users(): the users one by one, read in batches.
struct UserIterator {
  // Shared, so that the node outlives the Python variable it came from for as long as the iterator
  // is in use.
  std::shared_ptr<Node> node;
  Patience patience;
  // The first record not fetched yet, which is ahead of the user handed out next while ready still
  // holds some.
  int32_t next = 1;
  int32_t end = -1;  // the users at the first read
  std::deque<py::object> ready;
  // Set while a thread is inside Next, so that a second thread gets a ValueError instead of
  // changing next and ready under a running fetch.
  bool busy = false;
  bool done = false;

  py::object Next() {
    if (busy) throw py::value_error("this iterator of users is in use in another thread");
    busy = true;
    try {
      if (ready.empty() && !done) Fetch();
    } catch (...) {
      // Cleared on failure too, or the iterator would refuse every later call. A failed read
      // leaves next as it was, so a later call starts again at the same record.
      busy = false;
      throw;
    }
    busy = false;
    // Fetch either brings at least one record or sets done, so an empty queue here is the end. As
    // done stays set, further calls stop the iteration again without reading.
    if (ready.empty()) throw py::stop_iteration();
    py::object user = std::move(ready.front());
    ready.pop_front();
    return user;
  }

  void Fetch() {
    struct Batch {
      std::vector<USERSDATA> records;
      int32_t first = 0;
      bool ended = false;
    };
    // The attempt fills a plain Batch only; the iterator's position moves after it has succeeded,
    // so a repeated attempt starts from the same record.
    Batch batch =
        Attempts(patience, "cannot read user " + std::to_string(next) + " of USERS.DAT", [&]() -> std::optional<Batch> {
          node->Enter();
          Batch b;
          b.first = next;
          // Fixed at the first fetch, so users added during the iteration are not visited. The cap
          // keeps the cast to a 16-bit number below from wrapping.
          if (end < 0) end = std::min(ZebUsers_Dat.Length(), kMaxUserNumber);
          for (int32_t n = next; n <= end && b.records.size() < kBatch; ++n) {
            USERSDATA record;
            if (!ReadUserRecord(node->board(), static_cast<uint16_t>(n), &record)) {
              // A lock that was not obtained ends the batch early but keeps what was read. With 1
              // to 10 read and 11 locked, the ten users are handed out first, next becomes 11, and
              // the following fetch starts at 11 with an attempt of its own.
              if (SingleAttempt::GaveUp()) break;
              // The file was cut short meanwhile: its users end here.
              if (n > ZebUsers_Dat.Length()) {
                b.ended = true;
                break;
              }
              throw Failure(Kind::kError, "cannot read user " + std::to_string(n) + " of USERS.DAT");
            }
            b.records.push_back(record);
          }
          // Nothing was read before the lock was refused, so there is no progress to hand out and
          // the attempt counts as failed.
          if (b.records.empty() && SingleAttempt::GaveUp()) return std::nullopt;
          // With 100 users, a batch from 65 with 36 records gives 101 > 100 and ends the
          // iteration; the one before, 1 + 64 = 65, does not. An empty file ends at once: 1 + 0 >
          // 0.
          if (b.first + static_cast<int32_t>(b.records.size()) > end) b.ended = true;
          return b;
        });
    // The Python objects are made here, after the attempt, because that needs the GIL. Record i of
    // the batch is user first + i.
    for (std::size_t i = 0; i < batch.records.size(); ++i) {
      ready.push_back(NewUser(static_cast<uint16_t>(batch.first + static_cast<int32_t>(i)), batch.records[i]));
    }
    next = batch.first + static_cast<int32_t>(batch.records.size());
    done = batch.ended;
  }
};

// zeb.Node.update_user(): the context manager.
struct UserUpdate {
  std::shared_ptr<Node> node;
  py::object key;
  Patience patience;
  // Set from the first lock attempt until Release or a failed entry gives it back; null means
  // there is nothing to let go.
  std::unique_ptr<USERS_DAT> file;
  uint16_t number = 0;
  // The same object the block works on: Exit takes the changes from its record.
  py::object user;
  // Becomes kOpen only once the record's lock is held, so a failed entry leaves kNew and may be
  // tried again. Release makes it kDone, after which the block cannot be entered again.
  enum class State { kNew, kOpen, kDone } state = State::kNew;

  UserUpdate(std::shared_ptr<Node> n, py::object k, Patience p) : node(std::move(n)), key(std::move(k)), patience(p) {}

  ~UserUpdate() {
    if (file == nullptr) return;
    if (Finalizing()) {
      // The process ends: its opens and locks go with it.
      static_cast<void>(file.release());
      return;
    }
    // Dropped inside its block (a generator left unfinished): the record is
    // let go unwritten. Opens are closed under the library lock only.
    py::gil_scoped_release release;
    // The GIL was let go first: a thread that has the library lock and wants the GIL would
    // otherwise wait for this one while this one waits for it. On return the library lock goes
    // first and the GIL comes back next, before the members drop their Python references.
    std::lock_guard<std::mutex> hold(LibraryMutex());
    if (state == State::kOpen) {
      Release();
    } else {
      GiveBack(node->board(), std::move(file));
      file.reset();
    }
  }

  // Under the library lock: the hold and the open given back.
  void Release() {
    // The order matters: unlocking needs the open, and the entry in Held points at it, so both
    // steps come before GiveBack moves it away. The decrement matches the increment in Lock.
    Board& board = node->board();
    file->Users_Dat.UnlockRecord(number);
    Held().erase({&board, number});
    --board.updates;
    GiveBack(board, std::move(file));
    state = State::kDone;
  }

  py::object Enter() {
    if (state != State::kNew) throw Failure(Kind::kError, "this update_user block was entered already");
    // A number is taken as it is (the record is read under its lock); a
    // name is looked up first, and the record checked again once held.
    FoundUser found;
    if (IsInt(key)) {
      const int64_t n = key.cast<int64_t>();
      // Checked before the cast to 16 bits, which would turn 65537 into user 1. Whether the file
      // has such a record is found out in Lock.
      if (n < 1 || n > kMaxUserNumber) throw Failure(Kind::kNoSuchUser, "no user " + std::to_string(n));
      found.number = static_cast<uint16_t>(n);
    } else {
      // Leaves by_name and the name in found, which Lock needs to tell whether the record still
      // belongs to that user.
      found = FindUser(*node, key, patience);
    }
    number = found.number;
    const std::string what = "cannot lock user " + std::to_string(number);
    USERSDATA read{};
    try {
      Lock(found, what, &read);
    } catch (...) {
      // Attempts that ended without the lock leave the open in file; it is given back under the
      // library lock, like every change to the spares.
      if (file != nullptr) {
        Locked([&] {
          GiveBack(node->board(), std::move(file));
          file.reset();
          return true;
        });
      }
      throw;
    }
    // Set before the user object is made: should that fail, the destructor still sees a held
    // record and unlocks it.
    state = State::kOpen;
    user = NewUser(number, read, true);
    return user;
  }

  // Takes an open and the record's lock, and reads the record into *read.
  void Lock(const FoundUser& found, const std::string& what, USERSDATA* read) {
    // Each attempt does the whole sequence: own-hold check, open, lock, then the checks of the
    // record. Only when all have passed is the hold entered in Held.
    Attempts(patience, what, [&]() -> std::optional<bool> {
      node->Enter();
      Board& board = node->board();
      const auto it = Held().find({&board, number});
      // Checked before locking, because this thread cannot leave the outer block while it waits
      // here. A hold of another thread is not refused; its end can be waited for.
      if (it != Held().end() && it->second.thread == std::this_thread::get_id()) {
        throw Failure(Kind::kError, "user " + std::to_string(number) +
                                        " is being updated already by this thread: an update_user block for it inside "
                                        "another would wait for itself");
      }
      // An attempt that did not get the lock leaves the open in place, so the next one uses it
      // again.
      if (file == nullptr) file = TakeOpen(board);
      if (!file->Users_Dat.LockRecord(number)) {
        if (SingleAttempt::GaveUp()) return std::nullopt;
        GiveBack(board, std::move(file));
        throw Failure(Kind::kError, what + " of USERS.DAT");
      }
      // Once held, the record is read and checked; what fails lets it go.
      const int32_t users = file->Length();
      // The checks only note their failure, so that one place below unlocks the record and gives
      // the open back for all of them.
      std::optional<Failure> refused;
      if (number > users) {
        refused.emplace(Kind::kNoSuchUser,
                        found.by_name
                            ? "user " + std::to_string(number) + " is no longer in USERS.DAT"
                            : "no user " + std::to_string(number) + ": USERS.DAT holds " + Counted(users, "user"));
      } else if (!file->Read(number)) {
        refused.emplace(Kind::kError, "cannot read user " + std::to_string(number) + " of USERS.DAT");
      } else if (!StillTheUser(found, file->Users_Dat.Data)) {
        refused.emplace(Kind::kNoSuchUser, "user " + std::to_string(number) +
                                               " is no longer named as given (another program changed the record "
                                               "meanwhile); nothing was changed");
      }
      if (refused.has_value()) {
        // Unlocked before the open joins the spares, or a later block for another user would take
        // over an open that still holds this record's lock.
        file->Users_Dat.UnlockRecord(number);
        GiveBack(board, std::move(file));
        throw *refused;
      }
      *read = file->Users_Dat.Data;
      // From here on, reads of this record by this thread go through this open (HeldHere), and a
      // second block for it in this thread is refused.
      Held()[{&board, number}] = Hold{std::this_thread::get_id(), file.get()};
      ++board.updates;
      return true;
    });
  }

  bool Exit(const py::object& type) {
    // Without a held record there is nothing to write or unlock. Every return is false, so an
    // exception raised in the block goes on to the caller.
    if (state != State::kOpen) return false;
    User& u = UserOf(user);
    // Turned off before anything can fail, so a reference kept after the block is read-only
    // however the exit goes.
    u.writable = false;
    const bool write = type.is_none();
    // Copied before the library lock is taken, so that the code under it need not touch the Python
    // object.
    const USERSDATA changed = u.record.Users_Dat.Data;
    struct Written {
      bool ok = true;
      USERSDATA record{};
    };
    const Written written = Locked([&] {
      Written w;
      // The record is let go whatever else fails; the board's context is
      // set first so that the write and the unlock take its locks.
      try {
        node->Enter();
      } catch (const Failure&) {
        Release();
        throw;
      }
      if (write) {
        // The open's own buffer may have been overwritten by reads during the block; the user
        // object holds the changes, so the buffer is filled from it just before the write.
        file->Users_Dat.Data = changed;
        w.ok = file->Write(number);
        w.record = file->Users_Dat.Data;
      }
      // Runs before a failed write is reported, so the lock is gone by the time the exception
      // reaches the caller.
      Release();
      return w;
    });
    if (!written.ok) throw Failure(Kind::kError, "cannot write user " + std::to_string(number) + " of USERS.DAT");
    // The record as written: its spare bits and reserved area cleared.
    if (write) u.record.Users_Dat.Data = written.record;
    return false;
  }
};

// A name or alias to look up, in the board's code page; NoSuchUserError for
// one no user can have.
std::string LookUpName(const py::handle& key) {
  std::string name;
  try {
    // The limit passed is far above a name's length, so an overlong name gets past it to the check
    // below and is reported as an unknown user, like one with characters the board lacks.
    name = ToBoard(key, "the name", 1 << 20);
  } catch (const Failure&) {
    throw Failure(Kind::kNoSuchUser, "no user named " + Quoted(key) + " (not in the board's character set)");
  }
  // 60 characters still leave room for the terminating zero; 61 could not be stored in any record,
  // so the indexes need not be searched.
  if (name.size() > kNameWidth - 1) {
    throw Failure(Kind::kNoSuchUser, "no user named " + Quoted(key) + " (names have at most 60 characters)");
  }
  return name;
}

py::object AddUser(Node& node, const py::object& name_text, const py::object& password_text,
                   const py::object& alias_text, const py::object& level_value, const py::object& timeout) {
  // The name and alias as zeb adduser takes them: without blanks at either
  // end, at most 60 characters, no control characters.
  const auto board_name = [](const py::object& text, const char* what) {
    std::string name = ToBoard(text, std::string("the ") + what, 1 << 20);
    const std::size_t first = name.find_first_not_of(' ');
    // For "  Bob " first is 2 and the last non-blank is at 4, which gives 4 - 2 + 1 = 3
    // characters. A text of blanks alone becomes empty and is refused next. Only spaces are
    // trimmed; a tab at either end is refused as a control character.
    name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
    if (name.empty()) throw Failure(Kind::kValue, std::string("the ") + what + " is empty");
    if (name.size() > kNameWidth - 1)
      throw Failure(Kind::kValue, std::string("the ") + what + " is longer than 60 characters");
    // Unsigned, because code page characters from 0x80 up would be negative as signed char and
    // pass for control characters.
    for (unsigned char c : name) {
      if (c < 0x20 || c == 0x7F) throw Failure(Kind::kValue, std::string("the ") + what + " holds a control character");
    }
    return name;
  };
  const std::string name = board_name(name_text, "name");
  // None means no alias; an alias that is given but blank is an error, not the same as None.
  const std::string alias = alias_text.is_none() ? std::string() : board_name(alias_text, "alias");
  // Blanks are kept here, unlike in the name. The limit is the field's size less its terminating
  // zero.
  std::string password = ToBoard(password_text, "the password", sizeof(USERSDATA::Password) - 1);
  if (password.empty()) throw Failure(Kind::kValue, "the password is empty");
  for (unsigned char c : password) {
    if (c < 0x20 || c == 0x7F) throw Failure(Kind::kValue, "the password holds a control character");
  }
  const bool level_given = !level_value.is_none();
  int16_t level = 0;
  if (level_given) {
    if (!IsInt(level_value)) throw py::type_error("level must be an int");
    const int64_t v = level_value.cast<int64_t>();
    // Checked before the cast, which would turn 40000 into -25536.
    if (v < INT16_MIN || v > INT16_MAX) throw Failure(Kind::kValue, "level must be -32768 to 32767");
    level = static_cast<int16_t>(v);
  }
  // Asked of Python here, while the GIL is held, and not inside the library call below.
  const std::string today =
      py::module_::import("datetime").attr("date").attr("today")().attr("strftime")("%m/%d/%y").cast<std::string>();
  const Patience patience = PatienceFor(timeout);

  struct Added {
    int16_t outcome = kZebAddFailed;
    ZebAddUserReport report{};
    USERSDATA record{};
    ZebWait wait{};
    bool own_hold = false;
    ZebWait own{};
  };
  Added added = Inside(patience, [&] {
    Added a;
    node.Enter();
    // Serves only as a buffer with accessors and is never opened; ClearIt leaves every field not
    // set below at zero.
    USERS_DAT fields;
    fields.ClearIt();
    fields.Name(name.c_str());
    fields.Alias(alias.c_str());
    fields.Password(password.c_str());
    fields.SecurityLevel(level_given ? level : ZebSysDat1_Dat.NewUserSecurityLevel());
    fields.TimeLeftForToday(ZebSysDat1_Dat.NewUserTimeLimit());
    fields.DateOfFirstCall(today.c_str());
    a.outcome = ZebAddUser(&fields.Users_Dat.Data, &a.report);
    // This and ZebLastWait are globals of the library that the next call may overwrite, so they
    // are copied out before the library lock goes.
    a.record = ZebUsers_Dat.Users_Dat.Data;
    a.wait = ZebLastWait;
    a.own_hold = InsideWait::MetOwnHold(&a.own);
    // The password goes no further than the record.
    ZeroField(&fields.Users_Dat.Data, sizeof(USERSDATA));
    return a;
  });
  password.assign(password.size(), '\0');
  const ZebAddUserReport& r = added.report;
  switch (added.outcome) {
    case kZebAddDone:
      return NewUser(r.User, added.record);
    case kZebAddTaken:
    case kZebAddStale: {
      // Conflict tells which of the two given texts clashed, Found.Which whether it met a name or
      // an alias. They can differ: a new name Bob that is user 7's alias gives "'Bob' is already
      // the alias of user 7".
      const py::object& given = r.Conflict == 0 ? name_text : alias_text;
      const char* what = r.Found.Which == 0 ? "name" : "alias";
      // With 10 users in the file, an entry that names user 12 points at nobody, while one that
      // names user 4 points at a record that now holds something else.
      const bool gone = r.Found.User < 1 || r.Found.User > r.Found.Users;
      Failure failure(added.outcome == kZebAddTaken ? Kind::kNameTaken : Kind::kStaleIndex,
                      added.outcome == kZebAddTaken
                          ? Quoted(given) + " is already the " + what + " of user " + std::to_string(r.Found.User)
                          : Quoted(given) + " is still in " + (r.Found.Which == 0 ? "USERS.IDX" : "ALIAS.IDX") +
                                " (slot " + std::to_string(r.Found.Slot) + ") for user " +
                                std::to_string(r.Found.User) +
                                (gone ? ", who no longer exists" : std::string(", whose ") + what + " is another now") +
                                ": run zeb reindex, then add the user");
      failure.index = r.Found.Which == 0 ? "USERS.IDX" : "ALIAS.IDX";
      failure.slot = r.Found.Slot;
      failure.user = r.Found.User;
      throw failure;
    }
    case kZebAddBadName:
      throw Failure(Kind::kValue, r.Message);
    case kZebAddLocked:
      // A wait on a record that a block of this thread holds is reported in preference to the last
      // wait, since that one could not end while the block was open.
      throw TimedOut("cannot add the user", added.own_hold ? added.own : added.wait, added.wait.Attempts);
    default:
      throw Failure(Kind::kError, std::string(r.Message) + (r.User != 0 ? " (run zeb check)" : ""));
  }
}

}  // namespace

bool StillTheUser(const FoundUser& found, const USERSDATA& record) {
  // A user given by number has no name to compare, so whatever record is there is the right one.
  if (!found.by_name) return true;
  const auto holds = [&](const char* field) {
    // The lengths must match first, or Bob would match the start of Bobby. strnlen stops at the
    // field's width even if the field has no terminating zero.
    return strnlen(field, kNameWidth) == found.name.size() &&
           ZebSameAscii(field, found.name.data(), found.name.size()) != 0;
  };
  // Either field will do, whichever index led here: a user found by alias still passes after a
  // change of name.
  return holds(record.Name) || holds(record.Alias);
}

bool ReadUserRecord(const Board& board, uint16_t n, USERSDATA* record) {
  // This thread's own lock would refuse a read through the library's shared open, so a record held
  // here is read through the block's open. That overwrites the open's buffer but not the changes,
  // which are in the user object until Exit.
  USERS_DAT* held = HeldHere(board, n);
  USERS_DAT& file = held != nullptr ? *held : ZebUsers_Dat;
  if (!file.Read(n)) return false;
  *record = file.Users_Dat.Data;
  return true;
}

FoundUser FindUser(Node& node, const py::handle& key, Patience& patience) {
  FoundUser found;
  if (IsInt(key)) {
    const int64_t n = key.cast<int64_t>();
    struct Read {
      bool present = false;
      int32_t users = 0;
      USERSDATA record{};
    };
    const Read read =
        Attempts(patience, "cannot read user " + std::to_string(n) + " of USERS.DAT", [&]() -> std::optional<Read> {
          node.Enter();
          Read r;
          r.users = ZebUsers_Dat.Length();
          // Not an error inside the attempt: it returns with present false and the count, and the
          // exception is made outside. n is still 64 bits wide here, so 65537 is refused and not
          // cut down to 1.
          if (n < 1 || n > std::min(r.users, kMaxUserNumber)) return r;
          if (!ReadUserRecord(node.board(), static_cast<uint16_t>(n), &r.record)) {
            if (SingleAttempt::GaveUp()) return std::nullopt;
            throw Failure(Kind::kError, "cannot read user " + std::to_string(n) + " of USERS.DAT");
          }
          r.present = true;
          return r;
        });
    if (!read.present) {
      throw Failure(Kind::kNoSuchUser,
                    "no user " + std::to_string(n) + ": USERS.DAT holds " + Counted(read.users, "user"));
    }
    found.number = static_cast<uint16_t>(n);
    found.record = read.record;
    return found;
  }
  // True and False end up here too, since IsInt turns them down.
  if (!PyUnicode_Check(key.ptr())) {
    throw py::type_error("a user is given by record number (int) or by name or alias (str), not " +
                         std::string(Py_TYPE(key.ptr())->tp_name));
  }
  found.by_name = true;
  found.name = LookUpName(key);
  const LookUp look = Attempts(patience, "cannot look " + Quoted(key) + " up", [&]() -> std::optional<LookUp> {
    node.Enter();
    LookUp l;
    // The open whose buffer holds the record after the look-up; it changes when the record has to
    // be read through a block's open.
    USERS_DAT* through = &ZebUsers_Dat;
    l.outcome = ZebLookUpUser(found.name.c_str(), through, &l.found);
    // A slot other than 0 means the look-up had reached an index entry, so User names a record;
    // with 0 the indexes themselves could not be read.
    if (l.outcome == kZebUserUnreadable && SingleAttempt::GaveUp() && l.found.Slot != 0) {
      // The record the entry names is held by a block of this thread: read
      // it through that block's open.
      if (USERS_DAT* held = HeldHere(node.board(), l.found.User)) {
        // Forgets the refusal of the first look-up, or the test below would count the second as
        // refused even when it succeeded.
        SingleAttempt::ForgetRefusals();
        through = held;
        l.outcome = ZebLookUpUser(found.name.c_str(), through, &l.found);
      }
    }
    if (l.outcome == kZebUserUnreadable && SingleAttempt::GaveUp()) return std::nullopt;
    l.record = through->Users_Dat.Data;
    l.users = ZebUsers_Dat.Length();
    return l;
  });
  switch (look.outcome) {
    case kZebUserFound:
      found.number = look.found.User;
      found.record = look.record;
      return found;
    case kZebUserAbsent:
      throw Failure(Kind::kNoSuchUser, "no user named " + Quoted(key));
    case kZebUserStale: {
      const char* index = look.found.Which == 0 ? "USERS.IDX" : "ALIAS.IDX";
      const char* what = look.found.Which == 0 ? "name" : "alias";
      std::string holds;
      // The entry names a record outside the file, so there is no field to show. If 'Bob' in slot
      // 4 names user 12 of 10, the text says "names user 12, but USERS.DAT holds 10 users".
      if (look.found.User < 1 || look.found.User > look.found.Users) {
        holds = "but USERS.DAT holds " + Counted(look.found.Users, "user");
      } else {
        const char* field = look.found.Which == 0 ? look.record.Name : look.record.Alias;
        const std::string actual = MessageText(field, kNameWidth);
        holds = std::string("whose ") + what + " is " + (actual.empty() ? std::string("empty") : "'" + actual + "'");
      }
      Failure failure(Kind::kStaleIndex, std::string("the ") + index + " entry for " + Quoted(key) + " (slot " +
                                             std::to_string(look.found.Slot) + ") names user " +
                                             std::to_string(look.found.User) + ", " + holds +
                                             ": the index is stale (run zeb reindex)");
      failure.index = index;
      failure.slot = look.found.Slot;
      failure.user = look.found.User;
      throw failure;
    }
    default:
      if (look.found.Slot == 0) throw Failure(Kind::kError, "cannot look " + Quoted(key) + " up in the indexes");
      throw Failure(Kind::kError, "cannot read user " + std::to_string(look.found.User) + " of USERS.DAT");
  }
}

void AddUserMethods(NodeClass& node) {
  // Lets the code that waits for locks recognise a wait on this thread's own block, which could
  // otherwise only run into its timeout.
  SetOwnHoldCheck(&WaitOnOwnHold);
  // Both classes are registered before the methods that return them, so that pybind11 can put
  // their Python names into the signatures it generates.
  py::class_<UserIterator>(node, "UserIterator", "The users of USERS.DAT one by one (Node.users()).")
      .def("__iter__", [](const py::object& self) { return self; })
      .def("__next__", [](UserIterator& it) { return it.Next(); });
  py::class_<UserUpdate>(node, "UserUpdate",
                         "The context manager of Node.update_user(): holds the user's record lock from\n"
                         "__enter__ to __exit__ and writes the record at a clean exit.")
      .def("__enter__", [](UserUpdate& u) { return u.Enter(); })
      .def("__exit__",
           [](UserUpdate& u, const py::object& type, const py::object&, const py::object&) { return u.Exit(type); });

  node.def(
          "users",
          [](const std::shared_ptr<Node>& n, const py::object& timeout) {
            // Nothing is read yet: the file is first looked at, and its length fixed, when the
            // first user is asked for.
            auto it = std::make_unique<UserIterator>();
            it->node = n;
            it->patience = PatienceFor(timeout);
            return it;
          },
          py::arg("timeout") = 60, R"doc(Iterates the users of USERS.DAT, user 1 first, as zeb.User snapshots with
every field (records with an empty name too). The users are those the file
holds at the first step; each record is read under its lock as it comes
(timeout: per record).)doc")
      .def_property_readonly(
          "user_count",
          [](Node& n) {
            return Locked([&] {
              n.Enter();
              // Capped like the iterator, so that every number up to user_count can be given to
              // user() and update_user().
              return std::min(ZebUsers_Dat.Length(), kMaxUserNumber);
            });
          },
          "The number of records in USERS.DAT (users 1 to user_count).")
      .def(
          "user",
          [](Node& n, const py::object& key, const py::object& timeout) {
            Patience patience = PatienceFor(timeout);
            const FoundUser found = FindUser(n, key, patience);
            return NewUser(found.number, found.record);
          },
          py::arg("key"), py::arg("timeout") = 60,
          R"doc(The user `key` as a zeb.User snapshot: an int is a record number of
USERS.DAT, a str a name or alias, looked up in USERS.IDX, then ALIAS.IDX
(letters a to z match A to Z, every other character must be the same), and
taken only when the record the index entry names holds that name.

Raises zeb.NoSuchUserError (a KeyError) when there is no such user, and
zeb.StaleIndexError when the entry met names a record that is gone or
holds another name (the index is out of step; 'zeb reindex' rebuilds it).)doc")
      .def(
          "update_user",
          [](const std::shared_ptr<Node>& n, const py::object& key, const py::object& timeout) {
            // Only stores the arguments; an unknown user or a lock timeout is raised on entering
            // the with block.
            return std::make_unique<UserUpdate>(n, key, PatienceFor(timeout));
          },
          py::arg("key"), py::arg("timeout") = 60, R"doc(A context manager for a read-modify-write of one user:

    with node.update_user("Bob") as user:
        user.security_level += 10

On entering, the user is found as user() finds it, its record is locked
(waiting up to `timeout` seconds for another program's lock, then
zeb.LockTimeout naming the file and record) and read; the zeb.User it gives
is writable. The lock is held until the block ends, so no other node's
change to the record falls in between; keep the block short, other nodes
wait meanwhile. A block that ends without an exception writes the record
(spare flag bits and the reserved area cleared, as every write of a user);
one that ends with an exception writes nothing. Either way the lock goes.
The name and alias cannot be changed this way.)doc")
      .def(
          "add_user",
          [](Node& n, const py::object& name, const py::object& password, const py::object& alias,
             const py::object& level,
             const py::object& timeout) { return AddUser(n, name, password, alias, level, timeout); },
          py::arg("name"), py::arg("password"), py::arg("alias") = py::none(), py::kw_only(),
          py::arg("level") = py::none(), py::arg("timeout") = 60,
          R"doc(Adds a user as 'zeb adduser' does and returns it as a zeb.User: a record
appended to USERS.DAT with the name, alias, password, security level
(`level`, else the system record's NewUserSecurityLevel), TimeLeftForToday
(the system record's NewUserTimeLimit) and today as DateOfFirstCall
(MM/DD/YY), every other field zero; the user's block of USERS.SPM; the
name in USERS.IDX and the alias in ALIAS.IDX.

The name and alias lose blanks at either end and must then be 1 to 60
characters without control characters; the password 1 to 15 characters
(ValueError otherwise, and for text code page 437 cannot hold). A name or
alias that is already any user's name or alias raises zeb.NameTakenError;
one that an index entry out of step stands in the way of,
zeb.StaleIndexError. The check and the whole add are made under both
index gates, so two programs adding one name at once give one user.)doc");
}

}  // namespace zebpy
