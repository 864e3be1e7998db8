// The members of the wrapper classes that every wrapper has: Open, which
// finds the wrapper's file under this node's or node 1's main directory, and
// Write, which clears the spare bits and reserved areas the library owns
// before the record goes to the file. The members that serve one purpose of
// their own live with it (the header searches in headers.cc, the chat rings
// in chat.cc, the name indexes in name_index.cc, the set-up in setup.cc).
#include <cstdio>
#include <string>

#include "internal.h"
#include "lock_layout.h"
#include "zebapi.h"

using zeb::detail::UnderNode;
using zeb::detail::UnderNode1;
namespace layout = zeb::layout;

// --- Opens -------------------------------------------------------------------

namespace {

using zeb::detail::CreateIn;

// A wrapper's file, opened by its DATAFILE; a missing one is created only
// inside the board (`where`), and with no access for other users when it
// holds passwords.
template <typename Record>
void OpenBoardFile(DATAFILE<Record>& file, const std::string& path, CreateIn where, bool passwords = false) {
  const zeb::detail::CreateScope scope({where, passwords});
  file.Open(path.c_str());
}

// Where node 1's files and this node's own are created.
constexpr CreateIn kNode1 = CreateIn::kNode1Board;
constexpr CreateIn kNode = CreateIn::kNodeOfBoard;

}  // namespace

// SYSDAT1.DAT holds the system password, USERS.DAT every user's password.
void SYSDAT1_DAT::Open() { OpenBoardFile(SysDat1_Dat, UnderNode1(layout::kSysDat1.name), kNode1, true); }
void SYSDAT2_DAT::Open() { OpenBoardFile(SysDat2_Dat, UnderNode(layout::kSysDat2.name), kNode); }
void NODE_DAT::Open() { OpenBoardFile(Node_Dat, UnderNode(layout::kNodeDat.name), kNode); }
void USERS_DAT::Open() { OpenBoardFile(Users_Dat, UnderNode1(layout::kUsersDat.name), kNode1, true); }

void USERS_IDX::Open(int16_t which) {
  if (which == 0) {
    OpenBoardFile(Users_Idx, UnderNode1(layout::kUsersIdx.name), kNode1);
  } else if (which == 1) {
    OpenBoardFile(Users_Idx, UnderNode1(layout::kAliasIdx.name), kNode1);
  }
}

void USERS_SPM::Open() { OpenBoardFile(Users_Spm, UnderNode1(layout::kUsersSpm.name), kNode1); }
void USERS_SPF::Open() { OpenBoardFile(Users_Spf, UnderNode1(layout::kUsersSpf.name), kNode1); }
void MCONF_DAT::Open() { OpenBoardFile(Mconf_Dat, UnderNode1(layout::kMconfDat.name), kNode1); }
void NETWORK_DAT::Open() { OpenBoardFile(Network_Dat, UnderNode1(layout::kNetworkDat.name), kNode1); }

void MNNNN_HDR::Open(int16_t conference) {
  char name[32];
  std::snprintf(name, sizeof name, layout::kHeaderFile.name, conference);
  OpenBoardFile(Mnnnn_Hdr, UnderNode1(name), kNode1);
}

void FAREA_DAT::Open() { OpenBoardFile(Farea_Dat, UnderNode1(layout::kFareaDat.name), kNode1); }
void DOORS_TMP::Open() { OpenBoardFile(Doors_Tmp, UnderNode(layout::kDoorsTmp.name), kNode); }
void WHOSON_DAT::Open() { OpenBoardFile(Whoson_Dat, UnderNode1(layout::kWhosonDat.name), kNode1); }

void EVENTS_DAT::Open(const char* name) {
  OpenBoardFile(Events_Dat, UnderNode((std::string("NWORK\\") + (name != nullptr ? name : "")).c_str()), kNode);
}

// --- Writes that clear spare bits and reserved areas ---------------------------

namespace {

// Record n of the file with its reserved area cleared.
template <typename Record>
bool WriteClearing(DATAFILE<Record>& file, int32_t n) {
  ZeroField(file.Data.ReservedDataArea, sizeof file.Data.ReservedDataArea);
  return file.Write(n);
}

// The same, and the spare bits of the 10-byte BitFields after the `named`
// flags the board defines.
template <typename Record>
bool WriteClearing(DATAFILE<Record>& file, int32_t n, int16_t named) {
  ZeroBits(file.Data.BitFields, named, 10);
  return WriteClearing(file, n);
}

}  // namespace

bool SYSDAT1_DAT::Write() { return WriteClearing(SysDat1_Dat, 1, 19); }
bool SYSDAT2_DAT::Write() { return WriteClearing(SysDat2_Dat, 1); }
bool NODE_DAT::Write() { return WriteClearing(Node_Dat, 1, 11); }
bool USERS_DAT::Write(uint16_t n) { return WriteClearing(Users_Dat, static_cast<int32_t>(n), 10); }

// Bits 0 and 1 are the record's flags; 2 to 7 are spare.
bool USERS_SPM::Write(uint16_t user, int16_t conference) {
  const int32_t n = RecordNumber(user, conference);
  if (n == 0) return false;
  ZeroBits(Users_Spm.Data.BitFields, 2, sizeof Users_Spm.Data.BitFields);
  return Users_Spm.Write(n);
}

// The board names none of the flag bits of the conference, file-area,
// network and event records, so only their reserved areas are the library's
// to clear; every bit of BitFields goes to the file as set.
bool MCONF_DAT::Write(int32_t n) { return WriteClearing(Mconf_Dat, n); }
bool NETWORK_DAT::Write(int32_t n) { return WriteClearing(Network_Dat, n); }
bool FAREA_DAT::Write(int32_t n) { return WriteClearing(Farea_Dat, n); }
bool EVENTS_DAT::Write(int32_t n) { return WriteClearing(Events_Dat, n); }
