// Setting up a board and its nodes: default SYSDAT1.DAT, SYSDAT2.DAT and
// NODE.DAT records, the numbering of new nodes through the node count in
// the system record, and a whole new board with its directories and shared
// files.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "lock_layout.h"
#include "platform/platform.h"
#include "range_locks.h"
#include "zebapi.h"

namespace {

using zeb::detail::FieldText;
using zeb::detail::UnderNode;
using zeb::detail::UnderNode1;

// The set-up operations' open: they create their file on purpose, in the
// directory the caller set, which is not a board's yet.
template <typename Record>
void OpenToCreate(DATAFILE<Record>& file, const std::string& path, bool passwords = false) {
  const zeb::detail::CreateScope scope({zeb::detail::CreateIn::kAnywhere, passwords});
  file.Open(path.c_str());
}

void StoreSystemDefaults(SYSDAT1_DAT& system) {
  system.ClearIt();
  system.BoardName("Unnamed BBS");
  system.SysopName("Joe Sysop");
  system.DefaultArchiveExtension("ZIP");
  system.SystemPassword("");
  system.VirusCheckerCommandLine("SCAN.EXE %F /ALL /NOMEM");
  system.ZIPCompressCommandLine("PKZIP.EXE -a -ex %F");
  system.ZIPUnCompressCommandLine("PKUNZIP.EXE -o %F");
  system.ARJCompressCommandLine("ARJ.EXE a %F");
  system.ARJUnCompressCommandLine("ARJ.EXE e %F");
  system.LZHCompressCommandLine("LHA.EXE a /m %F");
  system.LZHUnCompressCommandLine("LHA.EXE e %F");
  system.ARCCompressCommandLine("PAK.EXE a /c %F");
  system.ARCUnCompressCommandLine("PAK.EXE e %F");
  system.PAKCompressCommandLine("PAK.EXE a %F");
  system.PAKUnCompressCommandLine("PAK.EXE e %F");
  system.SDNCompressCommandLine("PKZIP.EXE -a -ex %F");
  system.SDNUnCompressCommandLine("PKUNZIP.EXE -o %F");
  system.RARCompressCommandLine("RAR.EXE a %F");
  system.RARUnCompressCommandLine("RAR.EXE e %F");
  system.BoardStartDate("01/01/90");

  system.TotalNodes(0);
  system.CallsToday(0);
  system.MessagesToday(0);
  system.UploadsToday(0);
  system.DownloadsToday(0);
  system.DefaultDailyTimeLimit(60);
  system.DefaultDailyLogons(5);
  system.DefaultTimePerLogon(60);
  system.MinimumSysopSecurityLevel(100);
  system.NewUserSecurityLevel(10);
  system.NewUserTimeLimit(60);
  system.UploadTimeCompensationRatio(1);
  system.MinimumFileAttachmentSecurityLev(0);
  system.MinimumAtVariableSecurityLevel(0);
  system.FastLogonSecurityLevel(0);
  system.TotalCalls(0);

  for (int16_t bit = 0; bit < 19; ++bit) system.Option(bit, bit == 0 || bit == 3 || bit == 4);
}

void StoreNodeDefaults(NODE_DAT& node, int16_t number) {
  node.ClearIt();
  node.InitializationString("ATS0=0Q0E0M0V1H0S2=43X1^M");
  node.ErrorCorrectingConnectionMessage("ARQ");
  node.ATZString("ATZ^M");
  node.ATAString("ATA^M");
  node.ATH0String("ATH0^M");
  node.ATH1String("ATH1^M");
  node.NodeNumber(number);
  node.SerialPort(1);
  node.DelayBeforeATA(5);
  node.NumberOfRings(1);
  node.NodeSecurityLevel(0);
  node.MaximumKeyboardIdleTime(3);
  node.NonStandardIRQNumber(0);
  node.DelayAfterCONNECT(0);
  node.MaximumBaudRate(2400);
  node.DateOfLastCall("01/01/90");
  for (int16_t bit = 0; bit < 11; ++bit) node.Option(bit, bit == 5);
}

}  // namespace

bool SYSDAT1_DAT::Initialize() {
  const std::string path = UnderNode1("SYSDAT1.DAT");
  if (ZebFileExist(path.c_str()) != 0) return false;
  StoreSystemDefaults(*this);
  // Made on purpose, where the caller's directory says (the board starts
  // here); it holds the system password.
  OpenToCreate(SysDat1_Dat, path, true);
  if (SysDat1_Dat.OpenCloseFlag == 0) return false;
  // Another set-up program may have created and filled the file since the
  // test above; its record (perhaps already counting nodes) is kept.
  bool written = false;
  if (SysDat1_Dat.LockRecord(1)) {
    if (SysDat1_Dat.Length() == 0) written = Write();
    SysDat1_Dat.UnlockRecord(1);
  }
  Close();
  return written;
}

bool SYSDAT2_DAT::Initialize() {
  const std::string directory = FieldText(ZebNodesMainDirectory);
  if (ZebFileExist(zeb::detail::JoinPath(directory.c_str(), "SYSDAT2.DAT").c_str()) != 0) return false;
  // The directory, its backslash and the NUL must fit the field.
  if (directory.size() + 2 > sizeof SysDat2_Dat.Data.Node1sMainDirectory) return false;
  ClearIt();
  const std::string node1 = directory + '\\';
  std::memcpy(SysDat2_Dat.Data.Node1sMainDirectory, node1.c_str(), node1.size() + 1);
  OpenToCreate(SysDat2_Dat, UnderNode("SYSDAT2.DAT"));
  if (SysDat2_Dat.OpenCloseFlag == 0) return false;
  const bool written = Write();
  Close();
  return written;
}

bool NODE_DAT::Initialize() {
  const std::string path = UnderNode("NODE.DAT");
  if (ZebFileExist(path.c_str()) != 0) return false;
  // Opening a missing SYSDAT1.DAT would create an empty one, which has no
  // node count to raise.
  if (ZebFileExist(UnderNode1("SYSDAT1.DAT").c_str()) == 0) return false;

  SYSDAT1_DAT& system = ZebSysDat1_Dat;
  system.Open();
  if (system.SysDat1_Dat.OpenCloseFlag == 0) return false;
  // Held from the read of TotalNodes to the write of NODE.DAT: nodes set up
  // at the same moment wait for each other and so take different numbers.
  if (!system.SysDat1_Dat.LockRecord(1)) {
    system.Close();
    return false;
  }
  bool created = false;
  // Another program may have set up this very node while we waited.
  if (ZebFileExist(path.c_str()) == 0 && system.Read() && system.TotalNodes() >= 0 && system.TotalNodes() < INT16_MAX) {
    const int16_t number = static_cast<int16_t>(system.TotalNodes() + 1);
    system.TotalNodes(number);
    if (system.Write()) {
      StoreNodeDefaults(*this, number);
      OpenToCreate(Node_Dat, path);
      if (Node_Dat.OpenCloseFlag != 0) {
        created = Write();
        Close();
      }
    }
  }
  system.SysDat1_Dat.UnlockRecord(1);
  system.Close();
  return created;
}

// --- A new board -------------------------------------------------------------

namespace {

using zeb::platform::Error;

// The board directory as the board's files will name it (BoardPathForm):
// a DOS path as given, a host path absolute (SYSDAT2.DAT must hold up from
// any working directory) and on a mapped drive its DOS path; either
// without separators at the end; "" for the root.
bool BoardDirectory(const char* given, std::string* board, char* separator) {
  zeb::detail::BoardPath form;
  if (!zeb::detail::BoardPathForm(given, &form)) return false;
  *board = form.path;
  *separator = form.separator;
  return true;
}

std::string NodeDirectory(const std::string& board, char separator, int k) {
  return board + separator + "node" + std::to_string(k);
}

class BoardMaker {
 public:
  using Progress = void (*)(void* context, int32_t done, int32_t total);

  BoardMaker(int16_t nodes, int16_t conferences, char* message, std::size_t size, Progress progress, void* context)
      : nodes_(nodes),
        conferences_(conferences),
        message_(message),
        size_(size),
        progress_(progress),
        context_(context) {}

  int16_t Make(const char* given) {
    if (given == nullptr) return Fail(kZebBoardBadArgument, "no board directory");
    if (nodes_ < 1 || nodes_ > 999) return Fail(kZebBoardBadArgument, "the number of nodes must be 1 to 999");
    if (conferences_ < 0 || conferences_ > 9999) {
      return Fail(kZebBoardBadArgument, "the number of conferences must be 0 to 9999");
    }
    zeb::detail::BoardPath form;
    if (!zeb::detail::BoardPathForm(given, &form)) {
      return Fail(kZebBoardNotFound, std::string("cannot make ") + given + " an absolute path");
    }
    board_ = form.path;
    separator_ = form.separator;
    for (int k = 1; k <= nodes_; ++k) node_dirs_.push_back(NodeDirectory(board_, separator_, k));
    if (int16_t rc = Check(); rc != kZebBoardCreated) return rc;
    if (int16_t rc = MakeDirectories(); rc != kZebBoardCreated) return rc;
    if (int16_t rc = SetUpNodes(); rc != kZebBoardCreated) return rc;
    const int16_t made = MakeSharedFiles();
    if (made == kZebBoardCreated) Note(form);
    return made;
  }

 private:
  std::string Shown() const { return board_.empty() ? std::string(1, separator_) : board_; }

  // Everything that could stop the set-up, before anything is made.
  int16_t Check() {
    zeb::platform::Platform& os = zeb::platform::Current();
    // A board inside a node's directory of another board (zeb init
    // BOARD/node1) would mix its files with that node's. Only a real one
    // counts: a stray file of the name (an empty SYSDAT1.DAT at the root,
    // say) is no board.
    for (std::string dir = board_;;) {
      const std::string shown = dir.empty() || dir.back() == ':' ? dir + separator_ : dir;
      const char* what = zeb::detail::IsBoardDirectory(shown, nullptr)
                             ? " is a board's node 1 directory (it holds SYSDAT1.DAT and MWORK)"
                         : zeb::detail::IsNodeDirectory(shown)
                             ? " is a node's main directory (it holds SYSDAT2.DAT and NWORK)"
                             : nullptr;
      if (what != nullptr) {
        return Fail(kZebBoardExists,
                    Shown() + " lies inside a board: " + shown + what + "; give a directory outside that board");
      }
      const std::size_t cut = dir.find_last_of("/\\");
      if (dir.empty() || dir.back() == ':' || cut == std::string::npos) break;
      dir.resize(cut == 0 && separator_ == '/' ? 0 : cut);
    }
    if (const std::string bad = zeb::detail::NonAsciiIn(node_dirs_.back()); !bad.empty()) {
      return Fail(kZebBoardBadArgument,
                  "the board's files would name its directories " + bad +
                      ", which has characters outside ASCII: they hold code page 437, which neither the DOS nodes "
                      "nor zeb can turn into that path; give a directory whose path is ASCII");
    }
    if (node_dirs_.back().size() > kZebMaxNodeDirectory) {
      return Fail(kZebBoardBadArgument, "the board directory is too long: " + node_dirs_.back() + " has more than " +
                                            std::to_string(kZebMaxNodeDirectory) + " characters");
    }
    std::string host;
    if (os.HostPath(Shown().c_str(), &host) != Error::kNone) {
      char hint[512];
      return Fail(kZebBoardNotFound,
                  "cannot find " + Shown() + " on this machine" +
                      (ZebDriveHint(Shown().c_str(), hint, sizeof hint) ? std::string("; ") + hint : std::string()));
    }
    for (const std::string& dir : node_dirs_) {
      if (os.Exists(dir.c_str())) return Fail(kZebBoardExists, dir + " exists already");
      if (os.HostPath(dir.c_str(), &host) != Error::kNone) {
        return Fail(kZebBoardNotFound, "cannot find " + dir + " on this machine");
      }
    }
    return kZebBoardCreated;
  }

  int16_t MakeDirectories() {
    zeb::platform::Platform& os = zeb::platform::Current();
    // The board's directory first: when it is a file, nothing is made.
    if (const Error e = os.MakeDirectory(Shown().c_str()); e != Error::kNone) {
      if (e == Error::kExists) return Fail(kZebBoardExists, Shown() + " exists and is not a directory");
      return Fail(kZebBoardFailed, "cannot create " + Shown() + ": " + zeb::platform::ErrorText(e));
    }
    for (std::size_t k = 0; k < node_dirs_.size(); ++k) {
      for (const char* sub : {"NWORK", "MWORK"}) {
        if (k > 0 && sub[0] == 'M') continue;  // MWORK is node 1's alone
        const std::string dir = node_dirs_[k] + separator_ + sub;
        if (const Error e = os.MakeDirectory(dir.c_str()); e != Error::kNone) {
          return Fail(kZebBoardFailed, "cannot create " + dir + ": " + zeb::platform::ErrorText(e));
        }
      }
    }
    return kZebBoardCreated;
  }

  int16_t SetUpNodes() {
    // Locks from the start: another node could already be looking.
    ZebCheckForShareExe();
    const std::string& node1 = node_dirs_.front();
    // Node 1 first: its SYSDAT2.DAT names itself, which is what node 1's must.
    zeb::detail::StoreCut(ZebNodesMainDirectory, node1);
    if (!ZebSysDat2_Dat.Initialize()) return CannotCreate(node1, "SYSDAT2.DAT");
    const std::string link = FieldText(ZebSysDat2_Dat.SysDat2_Dat.Data.Node1sMainDirectory);
    zeb::detail::StoreCut(ZebNode1sMainDirectory, link);
    if (!ZebSysDat1_Dat.Initialize()) return CannotCreate(node1, "SYSDAT1.DAT");

    for (std::size_t k = 0; k < node_dirs_.size(); ++k) {
      const std::string& dir = node_dirs_[k];
      zeb::detail::StoreCut(ZebNodesMainDirectory, dir);
      if (k > 0) {
        if (!ZebSysDat2_Dat.Initialize()) return CannotCreate(dir, "SYSDAT2.DAT");
        // A new node's SYSDAT2.DAT names the node itself; point it at node 1.
        ZebSysDat2_Dat.Node1sMainDirectory(link.c_str());
        if (!ZebSysDat2_Dat.OpenWriteClose()) {
          return Fail(kZebBoardFailed, "cannot write " + zeb::detail::JoinPath(dir.c_str(), "SYSDAT2.DAT"));
        }
      }
      if (!ZebNode_Dat.Initialize()) return CannotCreate(dir, "NODE.DAT");
      if (ZebNode_Dat.NodeNumber() != static_cast<int16_t>(k + 1)) {
        return Fail(kZebBoardExists, zeb::detail::JoinPath(dir.c_str(), "NODE.DAT") + " was given node number " +
                                         std::to_string(ZebNode_Dat.NodeNumber()) +
                                         ": another program set up nodes meanwhile");
      }
      Step();
    }
    zeb::detail::StoreCut(ZebNodesMainDirectory, node1);
    return kZebBoardCreated;
  }

  int16_t MakeSharedFiles() {
    // Node 1 is a board's now (SYSDAT1.DAT with its record, MWORK): its
    // files are made on purpose, without looking it over for each.
    const zeb::detail::MakingBoard making;
    // One record per conference, all zero but the name (as ClearIt and the
    // Name setter leave them), written in one transfer under one lock.
    ZebMconf_Dat.Open();
    DATAFILE<MCONFDATA>& mconf = ZebMconf_Dat.Mconf_Dat;
    if (conferences_ > 0) {
      std::vector<MCONFDATA> records(static_cast<std::size_t>(conferences_));
      for (int k = 1; k <= conferences_; ++k) {
        const std::string name = k == 1 ? "Main" : "Conference " + std::to_string(k);
        zeb::detail::StoreCut(records[static_cast<std::size_t>(k - 1)].Name, name);
      }
      const auto length = static_cast<uint32_t>(records.size() * sizeof(MCONFDATA));
      std::size_t done = 0;
      const bool written =
          mconf.OpenCloseFlag != 0 && zeb::detail::HoldRange(mconf.File, 0, length, zeb::detail::Wait::Minute()) &&
          zeb::platform::Current().WriteAt(mconf.File, 0, records.data(), length, &done) == Error::kNone &&
          done == length;
      if (mconf.OpenCloseFlag != 0) zeb::detail::DropHeldRange(mconf.File, 0, length);
      if (!written) {
        ZebMconf_Dat.Close();
        return Fail(kZebBoardFailed, "cannot write MCONF.DAT");
      }
    }
    ZebMconf_Dat.Close();

    // The shared user files, created empty.
    ZebInitialize();

    // Complete, empty name tables: all 65521 slots present and zero.
    for (USERS_IDX* index : {&ZebUsers_Idx, &ZebAlias_Idx}) {
      index->Users_Idx.ClearIt();
      if (!index->Users_Idx.Write(kZebIndexSlots)) {
        return Fail(kZebBoardFailed, "cannot write " + std::string(index->Users_Idx.FileName));
      }
    }

    // One chat record per node: the library never adds records to WHOSON.DAT.
    ZebWhoson_Dat.Open();
    for (int k = 1; k <= nodes_; ++k) {
      ZebWhoson_Dat.ClearIt();
      if (!ZebWhoson_Dat.Write(k)) {
        ZebWhoson_Dat.Close();
        return Fail(kZebBoardFailed, "cannot write WHOSON.DAT");
      }
    }
    ZebWhoson_Dat.Close();

    // Each conference's header and text files, made empty and closed at
    // once: nobody has them open yet, so no sharing state is taken for
    // them (a few thousand conferences make tens of thousands of files).
    zeb::platform::Platform& os = zeb::platform::Current();
    for (int k = 1; k <= conferences_; ++k) {
      for (const char* pattern : {zeb::layout::kHeaderFile.name, zeb::layout::kMessageText.name}) {
        char name[32];
        std::snprintf(name, sizeof name, pattern, k);
        const std::string path = zeb::detail::UnderNode1(name);
        const Error made = os.CreateEmptyFile(path.c_str());
        if (made != Error::kNone && made != Error::kExists) {
          return Fail(kZebBoardFailed, "cannot create " + path + ": " + zeb::platform::ErrorText(made));
        }
      }
      Step();
    }
    return kZebBoardCreated;
  }

  // One node set up, or one conference's files made.
  void Step() {
    ++done_;
    if (progress_ != nullptr) progress_(context_, done_, int32_t{nodes_} + conferences_);
  }

  int16_t CannotCreate(const std::string& dir, const char* name) {
    return Fail(kZebBoardFailed, "cannot create " + zeb::detail::JoinPath(dir.c_str(), name));
  }

  int16_t Fail(int16_t kind, const std::string& text) {
    zeb::detail::SetMessage(message_, size_, text);
    return kind;
  }

  // What a sysop should know of the paths the board's files hold.
  void Note(const zeb::detail::BoardPath& form) {
    const std::string variable = zeb::platform::DriveVariable(form.drive != 0 ? form.drive : form.long_names_on);
    if (form.drive != 0) {
      zeb::detail::SetMessage(message_, size_,
                              "the board's files name its directories as DOS paths on drive " +
                                  std::string(1, form.drive) + ": (through " + variable + "), as its DOS nodes see them");
    } else if (form.long_names_on != 0) {
      zeb::detail::SetMessage(message_, size_,
                              "the board's files name its directories by host paths: " + form.path +
                                  " lies on drive " + std::string(1, form.long_names_on) + ": (through " +
                                  variable + ") but has names DOS cannot use (at most eight characters, a dot and three), "
                                  "so DOS nodes cannot reach it");
    }
  }

  int16_t nodes_;
  int16_t conferences_;
  char* message_;
  std::size_t size_;
  Progress progress_;
  void* context_;
  int32_t done_ = 0;
  std::string board_;
  char separator_ = '/';
  std::vector<std::string> node_dirs_;
};

}  // namespace

bool ZebBoardNodeDirectory(const char* board, int16_t node, char* buffer, std::size_t size) {
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  std::string directory;
  char separator;
  if (board == nullptr || buffer == nullptr || !BoardDirectory(board, &directory, &separator)) return false;
  const std::string dir = NodeDirectory(directory, separator, node);
  if (dir.size() >= size) return false;
  std::memcpy(buffer, dir.c_str(), dir.size() + 1);
  return true;
}

int16_t ZebCountBoardNodes(const char* directory) {
  int16_t count = 0;
  for (int16_t k = 1; k <= 999; ++k) {
    char node[256];
    if (!ZebBoardNodeDirectory(directory, k, node, sizeof node)) break;
    if (ZebFileExist(zeb::detail::JoinPath(node, "SYSDAT2.DAT").c_str()) == 0) break;
    count = k;
  }
  return count;
}

int16_t ZebCreateBoard(const char* board, int16_t nodes, int16_t conferences, char* message, std::size_t size) {
  return ZebCreateBoard(board, nodes, conferences, message, size, nullptr, nullptr);
}

int16_t ZebCreateBoard(const char* board, int16_t nodes, int16_t conferences, char* message, std::size_t size,
                       void (*progress)(void* context, int32_t done, int32_t total), void* context) {
  if (message != nullptr && size > 0) message[0] = '\0';
  return BoardMaker(nodes, conferences, message, size, progress, context).Make(board);
}
