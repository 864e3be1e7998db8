// Writes of the conference, file-area, network and event records. The board
// names none of their flag bits, so only the reserved areas are the
// library's to clear; every bit of BitFields goes to the file as set.
#include "zebapi.h"

bool MCONF_DAT::Write(int32_t n) {
  ZeroField(Mconf_Dat.Data.ReservedDataArea, sizeof Mconf_Dat.Data.ReservedDataArea);
  return Mconf_Dat.Write(n);
}

bool NETWORK_DAT::Write(int32_t n) {
  ZeroField(Network_Dat.Data.ReservedDataArea, sizeof Network_Dat.Data.ReservedDataArea);
  return Network_Dat.Write(n);
}

bool FAREA_DAT::Write(int32_t n) {
  ZeroField(Farea_Dat.Data.ReservedDataArea, sizeof Farea_Dat.Data.ReservedDataArea);
  return Farea_Dat.Write(n);
}

bool EVENTS_DAT::Write(int32_t n) {
  ZeroField(Events_Dat.Data.ReservedDataArea, sizeof Events_Dat.Data.ReservedDataArea);
  return Events_Dat.Write(n);
}
