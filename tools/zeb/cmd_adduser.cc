// zeb adduser: a new user record at the end of USERS.DAT, its entries in
// USERS.IDX and ALIAS.IDX, and its block of conference records in USERS.SPM.
#include <ctime>

#include "args.h"
#include "board.h"
#include "codepage.h"
#include "output.h"
#include "subcommands.h"
#include "terminal.h"
#include "values.h"
#include "zebapi.h"

namespace zebcli {

namespace {

// A name or alias that is taken (kZebAddTaken), or that an index entry
// which does not hold stands in the way of (kZebAddStale): exit code
// kConflict with the entry named.
[[noreturn]] void Conflict(const std::string& text, int16_t outcome, const ZebUserLookup& found) {
  const std::string shown = "'" + BoardText(text, true) + "'";
  const char* what = found.Which == 0 ? "name" : "alias";
  if (outcome == kZebAddTaken) {
    throw Failure(kConflict, shown + " is already the " + what + " of user " + std::to_string(found.User));
  }
  const bool gone = found.User < 1 || found.User > found.Users;
  throw Failure(kConflict, shown + " is still in " + (found.Which == 0 ? "USERS.IDX" : "ALIAS.IDX") + " (slot " +
                               std::to_string(found.Slot) + ") for user " + std::to_string(found.User) +
                               (gone ? ", who no longer exists" : std::string(", whose ") + what + " is another now") +
                               ": run zeb reindex, then add the user");
}

// A name or alias from the command line in the board's character set,
// without blanks at either end (a name that differs only in them would look
// the same in every list, yet the index would not find it).
std::string BoardName(const std::string& what, const std::string& text) {
  std::string name;
  if (!ToBoardText(text, &name)) {
    throw Failure(kBadValue, "the " + what + " '" + text + "' is not in the board's character set");
  }
  const std::size_t first = name.find_first_not_of(' ');
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(' ') - first + 1);
  if (name.empty()) throw Failure(kBadValue, "the " + what + " is empty" + (text.empty() ? "" : " (only blanks)"));
  if (name.size() > 60) throw Failure(kBadValue, "the " + what + " '" + text + "' is longer than 60 characters");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) throw Failure(kBadValue, "the " + what + " holds a control character");
  }
  return name;
}

// The new user's values from the command line.
struct NewUser {
  std::string name;
  std::string alias;
  bool level_given = false;
  int16_t level = 0;
};

NewUser NewUserOf(const ParsedArgs& args) {
  NewUser user;
  user.name = BoardName("name", args.positional[1]);
  if (const std::string* alias = args.Value("alias")) user.alias = BoardName("alias", *alias);
  if (const std::string* level = args.Value("level")) {
    int64_t value = 0;
    if (!ParseInteger(*level, INT16_MIN, INT16_MAX, &value)) {
      throw Failure(kBadValue, "--level must be a whole number from -32768 to 32767, not '" + *level + "'");
    }
    user.level_given = true;
    user.level = static_cast<int16_t>(value);
  }
  return user;
}

constexpr std::size_t kMaxPassword = 15;  // USERSDATA::Password holds 15 and its NUL
constexpr int kPasswordTries = 3;

// What is wrong with one entry of a password, "" when nothing. Never the
// password itself, not even in part.
std::string PasswordFault(const std::string& typed, std::string* password) {
  if (typed.empty()) return "the password is empty";
  if (!ToBoardText(typed, password)) return "the password is not in the board's character set";
  if (password->size() > kMaxPassword) return "the password is longer than 15 characters";
  return "";
}

// On a terminal: asked for with its limit, each entry checked as soon as it
// is typed, and asked for again after an empty, too long or mismatched one,
// three tries in all. From standard input: its first line, refused at once.
void AskPassword(std::string* password) {
  const char* prompt = "Password (at most 15 characters): ";
  if (!IsTerminal(TerminalStream::kIn)) {
    std::string line;
    if (!ReadSecretLine(prompt, &line)) throw Failure(kBadValue, "no password given");
    const std::string fault = PasswordFault(line, password);
    line.assign(line.size(), '\0');
    if (!fault.empty()) throw Failure(kBadValue, fault);
    return;
  }
  std::string fault;
  for (int attempt = 1; attempt <= kPasswordTries; ++attempt) {
    if (attempt > 1) WriteText(TerminalStream::kErr, "zeb adduser: " + fault + "; try again\n");
    std::string first;
    if (!ReadSecretLine(prompt, &first)) throw Failure(kBadValue, "no password given");
    fault = PasswordFault(first, password);
    first.assign(first.size(), '\0');
    if (!fault.empty()) continue;
    std::string again;
    std::string checked;
    if (!ReadSecretLine("Password again: ", &again)) throw Failure(kBadValue, "no password given");
    const bool same = PasswordFault(again, &checked).empty() && checked == *password;
    again.assign(again.size(), '\0');
    checked.assign(checked.size(), '\0');
    if (same) return;
    password->assign(password->size(), '\0');
    fault = "the passwords do not match";
  }
  throw Failure(kBadValue, fault + " (" + std::to_string(kPasswordTries) + " tries)");
}

std::string Today() {
  const std::time_t now = std::time(nullptr);
  char text[16] = "01/01/90";
  // std::localtime's shared result is safe here: zeb runs one thread.
  // (localtime_r is POSIX only, localtime_s differs between C11 and MSVC.)
  if (const std::tm* local = std::localtime(&now)) std::strftime(text, sizeof text, "%m/%d/%y", local);
  return text;
}

std::string Help() {
  return "\n"
         "Adds a user: appends a record to USERS.DAT, enters NAME in USERS.IDX and\n"
         "the alias in ALIAS.IDX, and writes the user's block of USERS.SPM (one\n"
         "empty record per conference of MCONF.DAT). The record gets NAME, the\n"
         "alias, the password, the security level, TimeLeftForToday from the\n"
         "system record's NewUserTimeLimit and today as DateOfFirstCall\n"
         "(MM/DD/YY); every other field is zero. Prints the new user's number.\n"
         "\n"
         "  --alias A           the user's alias (at most 60 characters)\n"
         "  --level L           security level, -32768 to 32767 (default: the\n"
         "                      system record's NewUserSecurityLevel)\n"
         "  --password-prompt   ask for the password (at most 15 characters): on a\n"
         "                      terminal without echo, twice, and again (three\n"
         "                      tries) after an empty, too long or mismatched\n"
         "                      entry; otherwise the first line of standard input,\n"
         "                      refused at once when it is not a password.\n"
         "                      Passwords are never taken from the command line\n"
         "                      and never printed.\n"
         "  --force             change the board even when NODE-DIR's SYSDAT2.DAT\n"
         "                      names a node 1 outside its board (a copied board\n"
         "                      still names the original's node 1, whose files\n"
         "                      would change; zeb check reports it)\n"
         "\n"
         "NAME and the alias lose the blanks at either end (one of only blanks is\n"
         "refused); they are at most 60 characters, without control characters,\n"
         "and must not be any user's name or alias yet (letter case of a to z\n"
         "ignored).\n";
}

void Check(const ParsedArgs& args) { NewUserOf(args); }

int Run(const Invocation& invocation) {
  const NewUser values = NewUserOf(invocation.args);
  const std::string& name = values.name;
  const std::string& alias = values.alias;
  // A name that is taken is refused before the password is asked for; the
  // check that counts is ZebAddUser's, under the index gates, which also
  // catches a run that took the name while this one waited at its prompt.
  for (int which = 0; which < 2; ++which) {
    const std::string& text = which == 0 ? name : alias;
    if (text.empty()) continue;
    ZebUserLookup found{};
    const int16_t outcome = ZebLookUpUser(text.c_str(), nullptr, &found);
    if (outcome == kZebUserAbsent) continue;
    if (outcome == kZebUserUnreadable) {
      throw IoFailure(found.Slot == 0 ? std::string("cannot look the ") + (which == 0 ? "name" : "alias") + " up"
                                      : "cannot read user " + std::to_string(found.User) + " of USERS.DAT");
    }
    Conflict(text, outcome == kZebUserFound ? kZebAddTaken : kZebAddStale, found);
  }
  std::string password;
  if (invocation.args.Has("password-prompt")) AskPassword(&password);

  USERS_DAT& users = ZebUsers_Dat;
  users.ClearIt();
  users.Name(name.c_str());
  users.Alias(alias.c_str());
  users.Password(password.c_str());
  users.SecurityLevel(values.level_given ? values.level : ZebSysDat1_Dat.NewUserSecurityLevel());
  users.TimeLeftForToday(ZebSysDat1_Dat.NewUserTimeLimit());
  users.DateOfFirstCall(Today().c_str());
  password.assign(password.size(), '\0');
  const USERSDATA record = users.Users_Dat.Data;
  users.ClearIt();

  ZebAddUserReport report{};
  const int16_t added = ZebAddUser(&record, &report);
  switch (added) {
    case kZebAddDone:
      break;
    case kZebAddTaken:
    case kZebAddStale:
      Conflict(report.Conflict == 0 ? name : alias, added, report.Found);
    case kZebAddFull:
      throw Failure(kConflict, report.Message);
    case kZebAddBadName:
      throw Failure(kBadValue, report.Message);
    default:
      throw IoFailure(std::string(report.Message) + (report.User != 0 ? " (run zeb check)" : ""));
  }
  WriteOut("added user " + std::to_string(report.User) + ": " + BoardText(users.Name(), sizeof(USERSDATA::Name), true) +
           "\n");
  return kOk;
}

}  // namespace

const SubcommandBody kAddUserBody{&Help, &Check, &Run};

}  // namespace zebcli
