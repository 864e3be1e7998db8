// zeb locks: every byte-range lock on the board's files, from the system's
// lock table, in the board's terms (ZebListBoardLocks), with the program
// that holds it.
#include <algorithm>
#include <chrono>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "args.h"
#include "codepage.h"
#include "documents.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// Prints the board's locks once, as a table or as JSON, or redraws the table about once a second
// under --watch. Run picks the path; both ways read the locks with ReadBoardLocks and share
// Render, which adds the Seen column only when it is given ages. Watch keeps those ages between
// redraws in a map keyed by Identity, so they count from the first sighting, not from when the
// lock was taken. Watch itself does not test for a terminal: it relies on Check having done so.
constexpr char kCtrlC = 3;
// Also the first byte of what an arrow key sends, so Watch looks at what follows it before taking
// it as the Esc key.
constexpr char kEscape = 27;

// Null means that the state is not worth telling, and HolderText then adds no parentheses. Case
// matters: 'T' and 't' are different states.
const char* StateName(char state) {
  switch (state) {
    case 'T':
      return "stopped";
    case 't':
      return "stopped by a debugger";
    case 'D':
      return "waiting on a file system";
    case 'Z':
      return "ended";
    default:
      return nullptr;
  }
}

// Joins the holders with commas, for example "1234 prog (stopped), 1240 other". A program name
// that comes out empty leaves the bare pid, and a lock with no holders gets a fixed text so that
// its cell is never blank.
std::string HolderText(const ZebBoardLock& lock) {
  if (lock.HolderCount == 0) return "(not visible: another user's process)";
  std::string text;
  for (int16_t i = 0; i < lock.HolderCount; ++i) {
    const ZebLockHolder& h = lock.Holders[i];
    if (i > 0) text += ", ";
    text += std::to_string(h.Pid);
    const std::string program = BoardText(h.Program, sizeof h.Program, true);
    if (!program.empty()) text += " " + program;
    if (const char* state = StateName(h.State)) text += std::string(" (") + state + ")";
  }
  return text;
}

// What identifies one lock from one redraw to the next.
std::string Identity(const ZebBoardLock& lock) {
  // A write lock (1) with OpenFile 1 on bytes 0 to 99 of USERS.DAT, held by pid 1234, gives
  // "USERS.DAT|0|99|11|1234". Program and state are left out, so a holder that is merely stopped
  // keeps its lock's age. Locks with equal keys share one age.
  std::string key = std::string(lock.File) + "|" + std::to_string(lock.Start) + "|" + std::to_string(lock.End) + "|" +
                    std::to_string(lock.Write) + std::to_string(lock.OpenFile);
  // The pids are part of the key, so a lock on the same range that passes to another process
  // counts as new and starts again at 0 s.
  for (int16_t i = 0; i < lock.HolderCount; ++i) key += "|" + std::to_string(lock.Holders[i].Pid);
  return key;
}

// seen_seconds is either null or holds one age per lock in the same order as locks: it is indexed
// by the lock's position without a length check.
std::string Render(const std::vector<ZebBoardLock>& locks, const std::vector<long long>* seen_seconds) {
  if (locks.empty()) return "No locks on the board's files.\n";
  Table table{{"File"}, {"Range"}, {"Lock"}, {"Owner"}, {"Holder"}};
  // The extra heading and the extra cell in each row hang on the same test; change both together,
  // or rows and headings no longer match in number.
  if (seen_seconds != nullptr) table.Column("Seen", Table::kRight);
  for (std::size_t i = 0; i < locks.size(); ++i) {
    const ZebBoardLock& lock = locks[i];
    std::vector<std::string> row{BoardText(lock.File, sizeof lock.File, true),
                                 BoardText(lock.Meaning, sizeof lock.Meaning, true), lock.Write != 0 ? "write" : "read",
                                 lock.OpenFile != 0 ? "OFD" : "classic", HolderText(lock)};
    if (seen_seconds != nullptr) row.push_back(std::to_string((*seen_seconds)[i]) + " s");
    table.Row(row);
  }
  return table.Render();
}

// Gives an empty string when the local time cannot be worked out. The format needs eight
// characters and the terminating zero, which fit the 16 bytes.
std::string Clock() {
  const std::time_t now = std::time(nullptr);
  char text[16] = "";
  if (const std::tm* local = std::localtime(&now)) std::strftime(text, sizeof text, "%H:%M:%S", local);
  return text;
}

// Redraws until Esc, Ctrl-C (or q), the end of input or an ending signal.
int Watch(const std::string& node_dir) {
  RawKeyboard keyboard;
  // Single-key mode has to be on before the first wait, since without it the terminal would hold
  // back a q until Enter is pressed.
  if (!keyboard.Enter()) throw Failure(kIoFailure, "cannot switch the terminal to single keys");
  using Clocked = std::chrono::steady_clock;
  // Ages use the steady clock, so setting the system's time does not make them jump. Only the
  // heading's Clock() shows wall time.
  std::map<std::string, Clocked::time_point> first_seen;
  for (;;) {
    const std::vector<ZebBoardLock> locks = ReadBoardLocks();
    const Clocked::time_point now = Clocked::now();
    // Built anew from the locks present in this round. A lock that has gone is thereby forgotten,
    // which keeps the map from growing, and one that comes back starts from zero.
    std::map<std::string, Clocked::time_point> still;
    std::vector<long long> seen;
    for (const ZebBoardLock& lock : locks) {
      const std::string key = Identity(lock);
      const auto it = first_seen.find(key);
      // A lock not seen in the last round gets this round's time, hence age 0. Whole seconds are
      // cut, not rounded: first seen at 10.0 and drawn at 12.9 shows "2 s".
      const Clocked::time_point since = it != first_seen.end() ? it->second : now;
      still[key] = since;
      seen.push_back(std::chrono::duration_cast<std::chrono::seconds>(now - since).count());
    }
    first_seen.swap(still);
    // Home and clear, then the whole picture: one write, so it never flickers half drawn.
    WriteScreen("\x1b[H\x1b[2J" + TerminalText("zeb locks " + node_dir + "   " + Clock() + "   Esc, Ctrl-C or q ends\n\n" +
                                                   Render(locks, &seen),
                                               true));
    // Asked before waiting, so a signal that came during the read or the drawing ends the loop
    // without another second's delay.
    bool end = RawKeyboard::EndRequested();
    // The deadline is fixed once per redraw. A key that means nothing, pressed after 300 ms,
    // leaves about 700 ms to wait, so typing neither hurries nor holds up the next picture.
    const auto deadline = Clocked::now() + std::chrono::seconds(1);
    while (!end) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clocked::now()).count();
      // The cast to milliseconds cuts fractions, so less than one millisecond left counts as time
      // up.
      if (left <= 0) break;
      unsigned char keys[64];
      const int n = keyboard.Read(keys, sizeof keys, static_cast<int>(left));
      // A negative count ends the watch. Zero skips the key loop, and waiting goes on until the
      // deadline.
      if (n < 0) end = true;
      for (int i = 0; i < n && !end; ++i) {
        // A lone Esc ends; an escape sequence (an arrow key) comes in one
        // read and does not.
        if (keys[i] == kEscape && i + 1 == n) end = true;
        // An up arrow may arrive as Esc, '[' and 'A': the Esc is not the last byte, so everything
        // after it in this read is ignored, even a byte that would end the watch on its own.
        if (keys[i] == kEscape && i + 1 < n) break;
        if (keys[i] == kCtrlC || keys[i] == 'q' || keys[i] == 'Q') end = true;
      }
      if (RawKeyboard::EndRequested()) end = true;
    }
    if (end) break;
  }
  // The normal terminal mode is back before the last newline, which moves the cursor off the
  // picture's final line.
  keyboard.Leave();
  WriteOut("\n");
  return kOk;
}

std::string Help() {
  return "\n"
         "Shows every byte-range lock held on the board's files (SYSDAT1.DAT and\n"
         "node 1's MWORK, each node's SYSDAT2.DAT, NODE.DAT and NWORK), read from\n"
         "the system's lock table (Linux: /proc/locks, and /proc/PID/fdinfo for\n"
         "the process behind a lock owned by an open), one line each: the file,\n"
         "what the range covers (a record, and for USERS.DAT the user's name; index\n"
         "slots, all of them while a rebuild writes the table, or the index gate;\n"
         "the whole file of a text-stream call; a reader's window; zeb's sharing\n"
         "bytes as the sharing mode they stand for; the DOSBox-X sharing byte as\n"
         "'open deny-write' or 'open deny-read or deny-all'), whether it is\n"
         "a read or a write lock, owned by an open (OFD: zeb programs) or by a\n"
         "process (classic: DOSBox-X, Wine, scripts), and the holder's pid and\n"
         "program ('stopped' when it is). Takes no lock and writes nothing.\n"
         "\n"
         "  --json    one JSON document: {\"locks\": [{\"file\": ..., \"start\": ...,\n"
         "            \"end\": ... (null: to the end of every offset), \"covers\": ...,\n"
         "            \"first\": ..., \"last\": ..., \"meaning\": ..., \"name\": ...,\n"
         "            \"mode\": ..., \"access\": ..., \"lock\": \"read\"|\"write\",\n"
         "            \"kind\": \"ofd\"|\"classic\", \"holders\": [{\"pid\": ...,\n"
         "            \"program\": ..., \"state\": ...}]}, ...]}\n"
         "  --watch   redraw once a second on the terminal, with how long each lock\n"
         "            has been seen, until Esc, Ctrl-C or q (needs a terminal)\n"
         "\n" +
         ExitCodesHelp({{kOk, "shown"},
                        {kUsage, "bad command line or no lock view on this system (Windows)"},
                        {kNoBoard, "not a board"},
                        {kIoFailure, "the lock table or the board's directories cannot be read"}});
}

// Without --watch there is nothing to test. Both input and output must be terminals, since Watch
// reads keys from one and draws on the other; a redirected stream is refused as a usage error.
void Check(const ParsedArgs& args) {
  if (!args.Has("watch")) return;
  if (args.Has("json")) throw Failure(kUsage, "--watch redraws a table for people; it does not go with --json");
  if (!IsTerminal(TerminalStream::kIn) || !IsTerminal(TerminalStream::kOut)) {
    throw Failure(kUsage,
                  "--watch redraws the terminal: standard input and output must be a terminal (without --watch "
                  "zeb locks shows the locks once)");
  }
}

// Watch comes first because it does its own reading, over and over. The PrintedJson branch need
// not consider --watch, as Check refuses the two together.
int Run(const Invocation& invocation) {
  if (invocation.args.Has("watch")) return Watch(invocation.Arg(0));
  const std::vector<ZebBoardLock> locks = ReadBoardLocks();
  if (!invocation.PrintedJson([&] { return LocksJson(locks); })) PrintOut(Render(locks, nullptr));
  return kOk;
}

}  // namespace

const SubcommandBody kLocksBody{&Help, &Check, &Run};

}  // namespace zebcli
