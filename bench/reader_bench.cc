// The buffered reader's line reads over a long DOS text file (CR LF line
// ends), beside glibc's fgets on the same file in the same run.
//
//   reader_bench [--rounds=N] [--quick] [google benchmark flags]
//
// Two files of 100 MB (10 MB under --quick) are written once into a temp directory and removed at
// the end: lines of 0 to 79 printable characters (text for 80-column
// screens: bulletins, menus, logs), and lines of 0 to 119 characters. Each
// line ends in CR LF. bgets folds CR LF into LF; fgets hands the CR on, so
// both move the same bytes into the caller's buffer, less one a line for
// bgets. Each pair reads one file with bgets (IsShare 0 and 1) or bgetc
// and with fgets.
#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "paired_rounds.h"
#include "support/board_fixture.h"

namespace {

// 100 MB each; 10 MB under --quick.
std::size_t g_file_bytes = 100u * 1000u * 1000u;

struct TextFile {
  std::string path;
  std::size_t size = 0;
};
TextFile g_files[2];

// Lines of 0 to max_length - 1 printable characters, each ended by CR LF.
TextFile WriteTextFile(const std::string& path, uint32_t max_length) {
  std::ofstream out(path, std::ios::binary);
  std::string chunk;
  uint32_t x = 12345;
  std::size_t written = 0;
  while (written < g_file_bytes) {
    x = x * 1103515245u + 12345u;
    const std::size_t length = (x >> 16) % max_length;
    for (std::size_t i = 0; i < length; ++i) {
      x = x * 1103515245u + 12345u;
      chunk += static_cast<char>(' ' + (x >> 16) % 95);
    }
    chunk += "\r\n";
    if (chunk.size() >= (1u << 20)) {
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      written += chunk.size();
      chunk.clear();
    }
  }
  out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
  written += chunk.size();
  return TextFile{path, written};
}

// Each iteration reads the whole file through a reader of its own: bopen,
// `read_all` with the reader, bclose.
template <typename ReadAll>
void ReadEachIteration(benchmark::State& state, const TextFile& file, ReadAll read_all) {
  for (auto _ : state) {
    BFILE* reader = bopen(file.path.c_str());
    if (reader == nullptr) {
      state.SkipWithError("bopen failed");
      break;
    }
    read_all(reader);
    bclose(reader);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}

// IsShare 0: no locks; 1: each window locked while it is read.
void BM_Bgets(benchmark::State& state, int which, int share) {
  IsShare = share != 0 ? ZebCheckForShareExe() : 0;
  char line[256];
  std::size_t lines = 0;
  ReadEachIteration(state, g_files[which], [&](BFILE* reader) {
    while (bgets(line, sizeof line, reader) != nullptr) ++lines;
  });
  benchmark::DoNotOptimize(lines);
  IsShare = 0;
}

void BM_Fgets(benchmark::State& state, int which) {
  const TextFile& file = g_files[which];
  char line[256];
  std::size_t lines = 0;
  for (auto _ : state) {
    std::FILE* stream = std::fopen(file.path.c_str(), "rb");
    if (stream == nullptr) {
      state.SkipWithError("fopen failed");
      break;
    }
    while (std::fgets(line, sizeof line, stream) != nullptr) ++lines;
    std::fclose(stream);
  }
  benchmark::DoNotOptimize(lines);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}

// The character path, for comparison (no target).
void BM_Bgetc(benchmark::State& state, int which) {
  std::size_t characters = 0;
  ReadEachIteration(state, g_files[which], [&](BFILE* reader) {
    while (bgetc(reader) != -1) ++characters;
  });
  benchmark::DoNotOptimize(characters);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  if (zeb::bench::Quick()) g_file_bytes /= 10;
  zeb::test::TempDir dir("zeb-bench");
  g_files[0] = WriteTextFile((dir.path() / "bulletin.txt").string(), 80);
  g_files[1] = WriteTextFile((dir.path() / "wide.txt").string(), 120);
  zeb::bench::PairOptions options;
  options.raw_side = "fgets";
  options.min_time = 0.5;
  for (int which : {0, 1}) {
    for (int share : {0, 1}) {
      const std::string config =
          std::string("Bgets/") + (which == 0 ? "bulletin" : "wide") + "/IsShare:" + std::to_string(share);
      zeb::bench::RegisterRounds(config, rounds, options, [which, share](benchmark::State& state, bool library) {
        library ? BM_Bgets(state, which, share) : BM_Fgets(state, which);
      });
    }
  }
  zeb::bench::RegisterRounds("Bgetc/bulletin/IsShare:0", rounds, options, [](benchmark::State& state, bool library) {
    library ? BM_Bgetc(state, 0) : BM_Fgets(state, 0);
  });
  zeb::bench::TitledPairReporter reporter("The buffered reader over DOS text files, per pass over the file");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
