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

void SYSDAT1_DAT::Open() { SysDat1_Dat.Open(UnderNode1(layout::kSysDat1.name).c_str()); }
void SYSDAT2_DAT::Open() { SysDat2_Dat.Open(UnderNode(layout::kSysDat2.name).c_str()); }
void NODE_DAT::Open() { Node_Dat.Open(UnderNode(layout::kNodeDat.name).c_str()); }
void USERS_DAT::Open() { Users_Dat.Open(UnderNode1(layout::kUsersDat.name).c_str()); }

void USERS_IDX::Open(int16_t which) {
  if (which == 0) {
    Users_Idx.Open(UnderNode1(layout::kUsersIdx.name).c_str());
  } else if (which == 1) {
    Users_Idx.Open(UnderNode1(layout::kAliasIdx.name).c_str());
  }
}

void USERS_SPM::Open() { Users_Spm.Open(UnderNode1(layout::kUsersSpm.name).c_str()); }
void USERS_SPF::Open() { Users_Spf.Open(UnderNode1(layout::kUsersSpf.name).c_str()); }
void MCONF_DAT::Open() { Mconf_Dat.Open(UnderNode1(layout::kMconfDat.name).c_str()); }
void NETWORK_DAT::Open() { Network_Dat.Open(UnderNode1(layout::kNetworkDat.name).c_str()); }

void MNNNN_HDR::Open(int16_t conference) {
  char name[32];
  std::snprintf(name, sizeof name, layout::kHeaderFile.name, conference);
  Mnnnn_Hdr.Open(UnderNode1(name).c_str());
}

void FAREA_DAT::Open() { Farea_Dat.Open(UnderNode1(layout::kFareaDat.name).c_str()); }
void DOORS_TMP::Open() { Doors_Tmp.Open(UnderNode(layout::kDoorsTmp.name).c_str()); }
void WHOSON_DAT::Open() { Whoson_Dat.Open(UnderNode1(layout::kWhosonDat.name).c_str()); }

void EVENTS_DAT::Open(const char* name) {
  Events_Dat.Open(UnderNode((std::string("NWORK\\") + (name != nullptr ? name : "")).c_str()).c_str());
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

// The board names none of the flag bits of the conference, file-area,
// network and event records, so only their reserved areas are the library's
// to clear; every bit of BitFields goes to the file as set.
bool MCONF_DAT::Write(int32_t n) { return WriteClearing(Mconf_Dat, n); }
bool NETWORK_DAT::Write(int32_t n) { return WriteClearing(Network_Dat, n); }
bool FAREA_DAT::Write(int32_t n) { return WriteClearing(Farea_Dat, n); }
bool EVENTS_DAT::Write(int32_t n) { return WriteClearing(Events_Dat, n); }
