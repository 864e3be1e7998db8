// zeb.Chat: a chat with another node through the rings of WHOSON.DAT, as
// zeb chat keeps it (methods.h). Each node reads the ring of its own record
// and writes into its partner's; while a chat is entered (with), this
// node's record names the partner in NodeChattingWith with a ChatStatus
// other than 0, and both fields go back when it ends, so that 'zeb chat' on
// the other node shows this one as in the chat.
#include <string>

#include "library.h"
#include "methods.h"
#include "text.h"

namespace zebpy {

namespace {

// Text moves one way per ring: Send puts bytes into the partner's record and Receive takes them
// out of this node's, both through the one WHOSON.DAT object that StartChat opens and hands to the
// Chat. Each pass of theirs takes the library lock, calls Enter to refuse a closed chat, makes a
// single attempt and lets the lock go before it pauses. Mark and End are a pair: Mark saves two
// fields of this node's record and overwrites them, End writes them back and drops the file
// object. End runs from close, the with block's exit or the destructor, whichever comes first.
constexpr int kRing = static_cast<int>(sizeof(WHOSONDATA::ChatBuffer));

std::string UnderNode1(const char* name) {
  char path[256];
  ZebMakePathName(path, ZebNode1sMainDirectory, name);
  return path;
}

// One slot of a full ring stays empty, so that Head equal to Tail can only mean an empty ring.
// With Head 5 and Tail 6 the distance is (5 - 6 + kRing) % kRing, which is kRing - 1: full. An
// index outside the ring gives false, so Send reports an error for such a record instead of
// waiting for a reader.
bool RingFull(const WHOSONDATA& record) {
  return record.Head >= 0 && record.Head < kRing && record.Tail >= 0 && record.Tail < kRing &&
         (record.Head - record.Tail + kRing) % kRing == kRing - 1;
}

struct Chat {
  // Shared, so the node lives at least as long as the chat; declared before whoson, it is also
  // destroyed after it.
  std::shared_ptr<Node> node;
  int16_t me = 0;
  int16_t other = 0;
  // Null until StartChat has succeeded and again after End, so nothing may use it before Enter has
  // checked closed.
  std::unique_ptr<WHOSON_DAT> whoson;
  bool closed = false;
  // The fields of this node's record before the chat marked it.
  bool marked = false;
  int16_t status = 0;
  int16_t with = 0;

  // A chat that was dropped without close is ended here. One whose opening failed has no file and
  // nothing to put back.
  ~Chat() {
    if (closed || whoson == nullptr) return;
    // While the interpreter shuts down the file object is given up undestroyed, and neither the
    // GIL nor the library lock is touched.
    if (Finalizing()) {
      static_cast<void>(whoson.release());
      return;
    }
    // The GIL goes first: waiting for the library lock with it held would stop the other Python
    // threads, perhaps the very one that has the lock.
    py::gil_scoped_release release;
    std::lock_guard<std::mutex> hold(LibraryMutex());
    const SingleAttempt single;
    End();
  }

  // Under the library lock.
  void Enter() {
    if (closed) throw Failure(Kind::kError, "the chat with node " + std::to_string(other) + " is closed");
    node->Enter();
  }

  // The status that the mark writes, and the one End looks for later: a saved 0 becomes 1, while a
  // saved 3 stays 3. Both sides must use this one rule, or End would not recognize its own mark.
  int16_t MarkedStatus() const { return status != 0 ? status : 1; }

  // Under the library lock: this node's record marked as chatting with the
  // other, the record held from its read to its write so that a character
  // moved meanwhile is not undone. Nullopt when a wait gave up.
  std::optional<bool> Mark() {
    DATAFILE<WHOSONDATA>& file = whoson->Whoson_Dat;
    if (!file.LockRecord(me)) {
      if (SingleAttempt::GaveUp()) return std::nullopt;
      throw Failure(Kind::kError, "cannot lock node " + std::to_string(me) + "'s record of WHOSON.DAT");
    }
    if (whoson->Read(me)) {
      // These two values are what End writes back, so they must be taken before the setters below
      // change the buffer.
      status = whoson->ChatStatus();
      with = whoson->NodeChattingWith();
      whoson->ChatStatus(MarkedStatus());
      whoson->NodeChattingWith(other);
      marked = whoson->Write(me);
    }
    // Reached whether or not the read and the write worked, so the record does not stay locked.
    file.UnlockRecord(me);
    return marked;
  }

  // Under the library lock: the mark taken back (unless another program
  // changed the fields meanwhile), the file closed.
  void End() {
    if (closed) return;
    // Set before the work, so that a close inside a with block, the block's exit and the
    // destructor can follow each other and only the first does something.
    closed = true;
    if (marked && whoson->Whoson_Dat.LockRecord(me)) {
      // Both fields must still hold the mark. With a saved status of 0 and partner 2 that is
      // status 1 and node 2; if the record now names node 5, somebody else's change is kept.
      if (whoson->Read(me) && whoson->ChatStatus() == MarkedStatus() && whoson->NodeChattingWith() == other) {
        whoson->ChatStatus(status);
        whoson->NodeChattingWith(with);
        // A record that stays marked says no more than that.
        static_cast<void>(whoson->Write(me));
      }
      whoson->Whoson_Dat.UnlockRecord(me);
    }
    marked = false;
    whoson.reset();
  }

  int64_t Send(const py::object& text, const py::object& timeout) {
    if (!PyUnicode_Check(text.ptr())) throw py::type_error("the text must be a str");
    // Done on the Python string before the conversion, so each line end counts as one character in
    // the result.
    const py::object line = text.attr("replace")("\n", "\r");
    const std::string bytes = ToBoard(line, "the text", static_cast<std::size_t>(1) << 30);
    // Worked out while the GIL is held, since it reads a Python object; the loop below runs
    // without it. Empty text skips the loop and returns 0 without touching the file.
    const Patience patience = PatienceFor(timeout);
    py::gil_scoped_release release;
    std::size_t sent = 0;
    int64_t tried = 0;
    while (sent < bytes.size()) {
      bool gave_up = false;
      bool full = false;
      ZebWait waited{};
      int16_t stored = 0;
      {
        std::lock_guard<std::mutex> hold(LibraryMutex());
        const SingleAttempt single;
        Enter();
        // puts stores at most what the ring has room for, from the first byte.
        const std::string rest = bytes.substr(sent, kRing);
        stored = whoson->puts(other, rest.c_str());
        gave_up = SingleAttempt::GaveUp();
        waited = SingleAttempt::Refusal();
        // Looked at under the same hold of the library lock as puts. Nothing stored then has three
        // meanings: a wait gave up or the ring is full, which are both tried again, or the record
        // could not be written, which ends the call at once.
        full = stored == 0 && !gave_up && RingFull(whoson->Whoson_Dat.Data);
        if (stored == 0 && !gave_up && !full) {
          throw Failure(Kind::kError, "cannot write node " + std::to_string(other) + "'s record of WHOSON.DAT");
        }
      }
      if (stored > 0) {
        sent += static_cast<std::size_t>(stored);
        // Progress starts the count anew, so the timeout limits the time without progress and not
        // the whole call. If 4 of 10 bytes went, the next pass begins at byte 4 with all its
        // attempts left.
        tried = 0;
        continue;
      }
      // Checked before the pause: with 3 attempts the third fruitless pass in a row throws, after
      // two pauses. The last pass decides the exception, a lock that was refused or a ring that
      // stayed full.
      if (!patience.forever && ++tried >= patience.attempts) {
        if (gave_up) throw TimedOut("cannot send to node " + std::to_string(other), waited, tried);
        Failure failure(Kind::kRingFull, "node " + std::to_string(other) +
                                             "'s chat ring stays full: " + std::to_string(sent) + " of " +
                                             std::to_string(bytes.size()) + " characters sent (nobody reads it)");
        failure.sent = static_cast<int64_t>(sent);
        throw failure;
      }
      // The library lock is free here, so other threads can use the library, one that reads the
      // ring among them.
      PauseBetweenAttempts();
    }
    return static_cast<int64_t>(bytes.size());
  }

  // Takes out what the ring holds in one pass and repeats only while nothing has come. Empty
  // passes and refused locks are counted apart, because the first end in an empty string and the
  // second in an exception.
  py::str Receive(const py::object& timeout) {
    // Locked records are waited for as long as any call waits; `timeout`
    // is how long to wait for text to come.
    const Patience for_text = PatienceFor(timeout);
    const Patience for_lock = PatienceFor(py::int_(60));
    std::string got;
    {
      py::gil_scoped_release release;
      int64_t text_tries = 0;
      int64_t lock_tries = 0;
      for (;;) {
        bool gave_up = false;
        ZebWait waited{};
        {
          std::lock_guard<std::mutex> hold(LibraryMutex());
          const SingleAttempt single;
          Enter();
          // The bound keeps a partner that writes as fast as this loop reads from holding the
          // library lock without end.
          for (int taken = 0; taken < kRing; ++taken) {
            // Kept as int16_t until the test, so that bytes from 128 to 255 are not taken for the
            // negative value that ends the loop.
            const int16_t c = whoson->getch(me);
            if (c < 0) break;
            got.push_back(static_cast<char>(c));
          }
          gave_up = SingleAttempt::GaveUp();
          waited = SingleAttempt::Refusal();
        }
        // Comes before the look at gave_up: characters already taken are gone from the ring and
        // would be lost if a later refusal threw.
        if (!got.empty()) break;
        if (gave_up) {
          if (++lock_tries >= for_lock.attempts) {
            throw TimedOut("cannot read node " + std::to_string(me) + "'s chat ring", waited, lock_tries);
          }
        } else if (!for_text.forever && ++text_tries >= for_text.attempts) {
          break;
        }
        PauseBetweenAttempts();
      }
    }
    // Outside the block above, because it makes Python objects and needs the GIL back.
    return py::str(FromBoardBytes(got).attr("replace")("\r", "\n"));
  }

  bool PartnerInChat() {
    return Attempts(PatienceFor(py::int_(60)), "cannot read node " + std::to_string(other) + "'s record",
                    [&]() -> std::optional<bool> {
                      Enter();
                      if (!whoson->Read(other)) {
                        if (SingleAttempt::GaveUp()) return std::nullopt;
                        throw Failure(Kind::kError,
                                      "cannot read node " + std::to_string(other) + "'s record of WHOSON.DAT");
                      }
                      // Both are needed: a record that still names this node but has status 0 is
                      // not in the chat.
                      return whoson->NodeChattingWith() == me && whoson->ChatStatus() != 0;
                    });
  }
};

std::unique_ptr<Chat> StartChat(const std::shared_ptr<Node>& node, const py::object& other_node,
                                const py::object& this_node) {
  const auto number = [](const py::object& value, const char* what) {
    // Python's bool is a kind of int, so True would otherwise pass as node 1.
    if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
      throw py::type_error(std::string(what) + " must be an int");
    const int64_t n = value.cast<int64_t>();
    // Tested at 64 bits before the narrowing; 32769 cast straight to int16_t would turn into
    // -32767.
    if (n < 1 || n > 32767) throw Failure(Kind::kValue, std::string(what) + " must be a node number from 1 to 32767");
    return static_cast<int16_t>(n);
  };
  auto chat = std::make_unique<Chat>();
  chat->node = node;
  chat->other = number(other_node, "other_node");
  const bool me_given = !this_node.is_none();
  if (me_given) chat->me = number(this_node, "node");
  Attempts(PatienceFor(py::int_(60)), "cannot open the chat", [&]() -> std::optional<bool> {
    node->Enter();
    if (!me_given) {
      char path[256];
      ZebMakePathName(path, ZebNodesMainDirectory, "NODE.DAT");
      NODE_DAT node_dat;
      const int16_t before = ZebReadOnly;
      // Set for this one open and put back right after it, so that later opens keep the caller's
      // setting.
      ZebReadOnly = 1;
      const bool read = ZebFileExist(path) != 0 && node_dat.OpenReadClose();
      ZebReadOnly = before;
      // A refused lock is tried again; only a file that is missing or unreadable for another
      // reason leads to the error below.
      if (!read && SingleAttempt::GaveUp()) return std::nullopt;
      if (!read || node_dat.NodeNumber() < 1) {
        throw Failure(Kind::kError, "give node=: " + node->path() + " has no NODE.DAT with this node's number");
      }
      chat->me = node_dat.NodeNumber();
    }
    // Checked here and not beside the arguments, since this node's number may have come from
    // NODE.DAT just above.
    if (chat->me == chat->other)
      throw Failure(Kind::kValue, "a node cannot chat with itself (node " + std::to_string(chat->me) + ")");
    const std::string path = UnderNode1("MWORK\\WHOSON.DAT");
    if (ZebFileExist(path.c_str()) == 0)
      throw Failure(Kind::kNotFound, "the board has no MWORK\\WHOSON.DAT (" + path + ")");
    // Local until all checks have passed: an attempt that gives up or throws drops its own file
    // object, and the chat's destructor then finds none.
    auto whoson = std::make_unique<WHOSON_DAT>();
    whoson->Open();
    if (whoson->Whoson_Dat.OpenCloseFlag == 0) {
      if (SingleAttempt::GaveUp()) return std::nullopt;
      const std::string failure = TakeOpenFailure();
      throw Failure(Kind::kError, failure.empty() ? "cannot open " + path : failure);
    }
    const int32_t records = whoson->Length();
    for (int16_t n : {chat->me, chat->other}) {
      // Node n uses record n, so with 3 records node 3 passes and node 4 is refused.
      if (n > records) {
        throw Failure(Kind::kNotFound, "WHOSON.DAT has no record for node " + std::to_string(n) + " (it holds " +
                                           std::to_string(records) + (records == 1 ? " record)" : " records)"));
      }
    }
    chat->whoson = std::move(whoson);
    return true;
  });
  return chat;
}

}  // namespace

void AddChatMethods(NodeClass& node) {
  // The class has no constructor for Python, so a Chat comes only from the node's chat method.
  py::class_<Chat>(node, "Chat", R"doc(A chat with another node through the board's MWORK\WHOSON.DAT, as 'zeb
chat' keeps it: send() puts text into the other node's chat ring, receive()
takes what arrived in this node's. A context manager: inside the with
block, this node's record says it chats with the other node (so 'zeb chat'
there shows it joined), and the chat is closed at the end.)doc")
      .def_property_readonly(
          "node", [](const Chat& c) { return c.me; }, "This node's number (its WHOSON.DAT record).")
      .def_property_readonly(
          "other_node", [](const Chat& c) { return c.other; }, "The other node's number.")
      .def("send", &Chat::Send, py::arg("text"), py::arg("timeout") = 60,
           R"doc(Sends `text` to the other node: its characters go into the other node's
ring in code page 437 (ValueError for characters it lacks), "\n" as the
carriage return that ends a line in a chat. When the ring is full the rest
waits until the other node has read some, up to `timeout` seconds without
progress (then zeb.RingFullError, whose `sent` says how much went).
Returns the number of characters sent.)doc")
      .def("receive", &Chat::Receive, py::arg("timeout") = 0,
           R"doc(What arrived in this node's ring, taken out of it, as str ("" when nothing
did), each carriage return as "\n". Waits up to `timeout` seconds for the
first character to come (0: only what is there).)doc")
      .def_property_readonly("partner_in_chat", &Chat::PartnerInChat,
                             "True when the other node's record says it chats with this node.")
      .def(
          "close",
          [](Chat& c) {
            Locked([&] {
              c.End();
              return true;
            });
          },
          "Ends the chat: this node's record is put back, the file closed.")
      .def("__enter__",
           [](const py::object& self) {
             Chat& c = self.cast<Chat&>();
             // Waits up to 60 seconds for this node's record. The same Python object is returned,
             // so "as" gives the chat itself.
             Attempts(PatienceFor(py::int_(60)), "cannot mark node " + std::to_string(c.me) + " as chatting",
                      [&]() -> std::optional<bool> {
                        c.Enter();
                        return c.Mark();
                      });
             return self;
           })
      .def("__exit__", [](Chat& c, const py::object&, const py::object&, const py::object&) {
        Locked([&] {
          c.End();
          return true;
        });
        // False lets an exception from the with block go on to the caller. The chat is closed by
        // then and cannot be entered again.
        return false;
      });

  node.def("chat", &StartChat, py::arg("other_node"), py::arg("node") = py::none(),
           R"doc(A zeb.Chat with node `other_node` through MWORK\WHOSON.DAT. This node's
number is `node`, by default the NodeNumber of its NODE.DAT. Both nodes
need a record in WHOSON.DAT (zeb init makes one per node);
zeb.NotFoundError otherwise. Use it in a with block, or close() it.)doc");
}

}  // namespace zebpy
