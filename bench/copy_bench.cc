// ZebCopyFile on a 512 MB file (32 MB under --quick), beside a plain
// read/write loop with the same 61440-byte blocks and beside the kernel's
// copy_file_range.
//
//   copy_bench [--rounds=N] [--quick] [google benchmark flags]
//
// The source is written once under /tmp and removed at the end; the target
// is removed (untimed) before every iteration so that each copy creates it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <zebapi.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "paired_rounds.h"

namespace {

namespace fs = std::filesystem;

// 512 MB; 32 MB under --quick.
std::size_t g_file_bytes = 512u * 1024u * 1024u;
constexpr std::size_t kBlock = 61440;

std::string g_source;
std::string g_target;

bool WriteSource(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return false;
  std::vector<unsigned char> chunk(1u << 20);
  uint32_t x = 99;
  for (std::size_t done = 0; done < g_file_bytes; done += chunk.size()) {
    for (auto& b : chunk) {
      x = x * 1103515245u + 12345u;
      b = static_cast<unsigned char>(x >> 16);
    }
    if (::write(fd, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
      ::close(fd);
      return false;
    }
  }
  // On disk before the first copy, so that no benchmark pays for its
  // write-back.
  const bool synced = ::fsync(fd) == 0;
  return ::close(fd) == 0 && synced;
}

void RemoveTarget(benchmark::State& state) {
  state.PauseTiming();
  ::unlink(g_target.c_str());
  state.ResumeTiming();
}

void Finish(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * g_file_bytes));
  std::error_code ignored;
  if (fs::file_size(g_target, ignored) != g_file_bytes) state.SkipWithError("short copy");
}

// IsShare 0: no locks; 1: each block locked on both sides.
void BM_ZebCopyFile(benchmark::State& state, int share) {
  IsShare = share != 0 ? ZebCheckForShareExe() : 0;
  for (auto _ : state) {
    RemoveTarget(state);
    ZebCopyFile(g_source.c_str(), g_target.c_str());
  }
  IsShare = 0;
  Finish(state);
}

// A raw copy of the source: both files opened straight through the system
// calls, `copy` moving the bytes from the first descriptor to the second.
template <typename Copy>
void RawCopy(benchmark::State& state, Copy copy) {
  for (auto _ : state) {
    RemoveTarget(state);
    const int in = ::open(g_source.c_str(), O_RDONLY);
    const int out = ::open(g_target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
      state.SkipWithError("open failed");
      break;
    }
    copy(in, out);
    ::close(out);
    ::close(in);
  }
  Finish(state);
}

void BM_ReadWriteLoop(benchmark::State& state) {
  std::vector<char> buffer(kBlock);
  RawCopy(state, [&buffer](int in, int out) {
    for (;;) {
      const ssize_t n = ::read(in, buffer.data(), buffer.size());
      if (n <= 0) break;
      if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) break;
    }
  });
}

void BM_CopyFileRange(benchmark::State& state) {
  RawCopy(state, [](int in, int out) {
    while (::copy_file_range(in, nullptr, out, nullptr, 1u << 30, 0) > 0) {
    }
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  if (zeb::bench::Quick()) g_file_bytes = 32u * 1024u * 1024u;
  zeb::bench::PairOptions options;
  options.iterations = 3;
  for (int share : {0, 1}) {
    options.raw_side = "ReadWrite";
    zeb::bench::RegisterRounds("ZebCopyFile/IsShare:" + std::to_string(share), rounds, options,
                               [share](benchmark::State& state, bool library) {
                                 library ? BM_ZebCopyFile(state, share) : BM_ReadWriteLoop(state);
                               });
  }
  options.raw_side = "copy_file_range";
  zeb::bench::RegisterRounds(
      "ZebCopyFile/IsShare:1 vs copy_file_range", rounds, options,
      [](benchmark::State& state, bool library) { library ? BM_ZebCopyFile(state, 1) : BM_CopyFileRange(state); });
  char pattern[] = "/tmp/zeb-copy-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = pattern;
  g_source = (dir / "source.dat").string();
  g_target = (dir / "target.dat").string();
  int status = 0;
  if (WriteSource(g_source)) {
    zeb::bench::TitledPairReporter reporter("ZebCopyFile of one file, library / raw copies, per copy");
    benchmark::RunSpecifiedBenchmarks(&reporter);
  } else {
    std::perror("writing the source");
    status = 1;
  }
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return status;
}
