// The buffered reader's line reads over a long DOS text file (CR LF line
// ends), beside glibc's fgets on the same file in the same run.
//
//   reader_bench [--benchmark_filter=...]
//
// Two files of 100 MB are written once into a temp directory and removed at
// the end: lines of 0 to 79 printable characters (text for 80-column
// screens: bulletins, menus, logs), and lines of 0 to 119 characters. Each
// line ends in CR LF. bgets folds CR LF into LF; fgets hands the CR on, so
// both move the same bytes into the caller's buffer, less one a line for
// bgets. The first argument picks the file (0: up to 79, 1: up to 119
// characters a line); bgets' second one is IsShare.
#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/board_fixture.h"

namespace {

constexpr std::size_t kFileBytes = 100u * 1000u * 1000u;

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
  while (written < kFileBytes) {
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

// Args: the file, and IsShare (0: no locks; 1: each window locked while it
// is read).
void BM_Bgets(benchmark::State& state) {
  const TextFile& file = g_files[state.range(0)];
  IsShare = state.range(1) != 0 ? ZebCheckForShareExe() : 0;
  char line[256];
  std::size_t lines = 0;
  for (auto _ : state) {
    BFILE* reader = bopen(file.path.c_str());
    if (reader == nullptr) {
      state.SkipWithError("bopen failed");
      break;
    }
    while (bgets(line, sizeof line, reader) != nullptr) ++lines;
    bclose(reader);
  }
  benchmark::DoNotOptimize(lines);
  IsShare = 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}
BENCHMARK(BM_Bgets)
    ->ArgNames({"file", "share"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_Fgets(benchmark::State& state) {
  const TextFile& file = g_files[state.range(0)];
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
BENCHMARK(BM_Fgets)->ArgName("file")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The character path, for comparison (no target).
void BM_Bgetc(benchmark::State& state) {
  const TextFile& file = g_files[state.range(0)];
  std::size_t characters = 0;
  for (auto _ : state) {
    BFILE* reader = bopen(file.path.c_str());
    if (reader == nullptr) {
      state.SkipWithError("bopen failed");
      break;
    }
    while (bgetc(reader) != -1) ++characters;
    bclose(reader);
  }
  benchmark::DoNotOptimize(characters);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size));
}
BENCHMARK(BM_Bgetc)->ArgName("file")->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  zeb::test::TempDir dir("zeb-bench");
  g_files[0] = WriteTextFile((dir.path() / "bulletin.txt").string(), 80);
  g_files[1] = WriteTextFile((dir.path() / "wide.txt").string(), 120);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
