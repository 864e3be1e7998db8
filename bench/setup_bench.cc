// ZebCreateBoard (zeb init) of a board of one node and 1,000 conferences
// (2,018 files), beside a plain loop that makes the same directories and
// files with the same contents straight through the system calls: mkdir,
// open with O_CREAT | O_EXCL, the bytes written, close. The goal is at most
// 1.2 times the loop. Each side's board is removed (untimed) after every
// run.
//
//   setup_bench [--rounds=N] [--quick] [google benchmark flags]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "paired_rounds.h"
#include "support/board_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr int16_t kConferences = 1000;

zeb::test::TempDir& Dir() {
  static zeb::test::TempDir dir("zeb-setup");
  return dir;
}

bool MakeFile(const std::string& path, const void* bytes, std::size_t length, off_t at = 0) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  const bool written = length == 0 || ::pwrite(fd, bytes, length, at) == static_cast<ssize_t>(length);
  return ::close(fd) == 0 && written;
}

// The files ZebCreateBoard makes, with their sizes: node 1's SYSDAT2.DAT,
// SYSDAT1.DAT and NODE.DAT, MCONF.DAT of one record per conference, the
// empty user files, both name tables complete (their last slot written),
// WHOSON.DAT of one record, and every conference's empty header and text
// files.
bool PlainLoop(const fs::path& board) {
  const std::string node = (board / "node1").string();
  const std::string mwork = node + "/MWORK/";
  for (const std::string& dir : {board.string(), node, node + "/NWORK", node + "/MWORK"}) {
    if (::mkdir(dir.c_str(), 0777) != 0) return false;
  }
  static const std::vector<unsigned char> zeros(kConferences * sizeof(MCONFDATA), 0);
  bool ok = MakeFile(node + "/SYSDAT2.DAT", zeros.data(), sizeof(SYSDAT2DATA)) &&
            MakeFile(node + "/SYSDAT1.DAT", zeros.data(), sizeof(SYSDAT1DATA)) &&
            MakeFile(node + "/NODE.DAT", zeros.data(), sizeof(NODEDATA)) &&
            MakeFile(mwork + "MCONF.DAT", zeros.data(), zeros.size());
  for (const char* empty : {"FAREA.DAT", "USERS.DAT", "USERS.SPM", "USERS.SPF"}) {
    ok = ok && MakeFile(mwork + empty, nullptr, 0);
  }
  for (const char* table : {"USERS.IDX", "ALIAS.IDX"}) {
    ok = ok && MakeFile(mwork + table, zeros.data(), sizeof(USERSINDEX),
                        static_cast<off_t>(kZebIndexSlots - 1) * static_cast<off_t>(sizeof(USERSINDEX)));
  }
  ok = ok && MakeFile(mwork + "WHOSON.DAT", zeros.data(), sizeof(WHOSONDATA));
  char name[32];
  for (int k = 1; ok && k <= kConferences; ++k) {
    for (const char* kind : {"HDR", "TXT"}) {
      std::snprintf(name, sizeof name, "M%04d.%s", k, kind);
      ok = ok && MakeFile(mwork + name, nullptr, 0);
    }
  }
  return ok;
}

void Make(benchmark::State& state, bool library) {
  int serial = 0;
  for (auto _ : state) {
    const fs::path board = Dir().path() / ((library ? "z" : "p") + std::to_string(++serial));
    bool made = false;
    if (library) {
      char message[256];
      made = ZebCreateBoard(board.c_str(), 1, kConferences, message, sizeof message) == kZebBoardCreated;
    } else {
      made = PlainLoop(board);
    }
    state.PauseTiming();
    if (library) zeb::test::CloseInitializedFiles();
    std::error_code ignored;
    fs::remove_all(board, ignored);
    state.ResumeTiming();
    if (!made) {
      state.SkipWithError("the board was not made");
      return;
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  zeb::bench::PairOptions options = zeb::bench::SidesNamed("ZebCreateBoard", "PlainLoop");
  options.min_time = 0.5;
  zeb::bench::RegisterRounds("Init/1 node 1000 conferences", rounds, options, Make, zeb::bench::RatioAtMost(1.2));
  zeb::bench::TitledPairReporter reporter("A new board, ZebCreateBoard / a plain create loop of the same files");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
