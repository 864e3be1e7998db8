// Setting up a board and its nodes: default SYSDAT1.DAT, SYSDAT2.DAT and
// NODE.DAT records, and the numbering of new nodes through the node count
// in the system record.
#include <cstdint>
#include <cstring>
#include <string>

#include "internal.h"
#include "zebapi.h"

namespace {

using zeb::detail::Directory;
using zeb::detail::UnderNode;
using zeb::detail::UnderNode1;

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
  if (ZebFileExist(UnderNode1("SYSDAT1.DAT").c_str()) != 0) return false;
  StoreSystemDefaults(*this);
  Open();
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
  const std::string directory = Directory(ZebNodesMainDirectory);
  if (ZebFileExist(zeb::detail::JoinPath(directory.c_str(), "SYSDAT2.DAT").c_str()) != 0) return false;
  // The directory, its backslash and the NUL must fit the field.
  if (directory.size() + 2 > sizeof SysDat2_Dat.Data.Node1sMainDirectory) return false;
  ClearIt();
  const std::string node1 = directory + '\\';
  std::memcpy(SysDat2_Dat.Data.Node1sMainDirectory, node1.c_str(), node1.size() + 1);
  Open();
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
  if (ZebFileExist(path.c_str()) == 0 && system.Read() && system.TotalNodes() >= 0 &&
      system.TotalNodes() < INT16_MAX) {
    const int16_t number = static_cast<int16_t>(system.TotalNodes() + 1);
    system.TotalNodes(number);
    if (system.Write()) {
      StoreNodeDefaults(*this, number);
      Open();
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
