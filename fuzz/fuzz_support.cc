// The fuzz harnesses' shared helpers (fuzz_support.h).
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include <zebapi.h>

#include "support/error_routine.h"

namespace zeb::fuzz {

namespace fs = std::filesystem;

namespace {

unsigned g_delays = 0;
// Where Require reports: a copy of standard error taken at start-up, so that
// the message survives libFuzzer's -close_fd_mask (the code under test
// prints on both standard streams).
int g_report_fd = ::dup(2);

void CountDelay(unsigned /*milliseconds*/) {
  if (++g_delays >= kMaxDelays) {
    Require(false, std::to_string(g_delays) + " retry waits in one input: the library waits for itself");
  }
}

void RemoveScratch() {
  std::error_code ignored;
  fs::remove_all(ScratchDir(), ignored);
}

}  // namespace

const fs::path& ScratchDir() {
  // Never destroyed: the exit handler that removes it runs after static
  // destructors registered later than itself.
  static const fs::path* dir = [] {
    const fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::path("/tmp");
    auto* made = new fs::path(base / ("zfz-" + std::to_string(::getpid())));
    fs::create_directories(*made);
    std::atexit(&RemoveScratch);
    return made;
  }();
  return *dir;
}

void ClearScratch() {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(ScratchDir())) fs::remove_all(entry.path(), ignored);
}

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes ReadBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  return bytes;
}

void InstallQuietRoutines() {
  ZebDelayRoutine = &CountDelay;
  ZebErrorRoutine = &zeb::test::KeepingErrorRoutine;
}

unsigned Delays() { return g_delays; }
std::vector<std::string> ErrorMessages() { return zeb::test::KeptErrorMessages(); }

void ResetCounters() {
  g_delays = 0;
  zeb::test::ClearKeptErrors();
}

void Require(bool ok, const char* what) {
  if (ok) return;
  const std::string text = std::string("zeb fuzz: invariant broken: ") + what + "\n";
  if (::write(g_report_fd, text.data(), text.size()) < 0) {
    // Nothing else to tell it to; the abort below still marks the input.
  }
  std::abort();
}

void Require(bool ok, const std::string& what) { Require(ok, what.c_str()); }

void CloseEverything() {
  ZebSysDat1_Dat.Close();
  ZebSysDat2_Dat.Close();
  ZebNode_Dat.Close();
  ZebUsers_Dat.Close();
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();
  ZebUsers_Spm.Close();
  ZebUsers_Spf.Close();
  ZebMconf_Dat.Close();
  ZebNetwork_Dat.Close();
  ZebMnnnn_Hdr.Close();
  ZebFarea_Dat.Close();
  ZebDoors_Tmp.Close();
  ZebWhoson_Dat.Close();
  ZebEvents_Dat.Close();
  bcloseall();
}

}  // namespace zeb::fuzz
