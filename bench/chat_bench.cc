// Chat through WHOSON.DAT between two processes: characters per second
// through putch and getch, 80-character lines through puts, and the round
// trip of one character (and putch + getch within one process), each beside a raw baseline that makes the same
// locked record transfers (lock, read 4096 bytes, write 4096 bytes, unlock)
// straight through the platform layer, with the ring logic inlined.
//
// The retry delay is replaced by a yield in both processes: a refused lock
// is retried at once, as the raw baseline does.
//
//   chat_bench [--rounds=N] [--quick] [google benchmark flags]
#include <benchmark/benchmark.h>
#include <zebapi.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "paired_rounds.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/os_layer.h"

namespace {

namespace fs = std::filesystem;
using zeb::test::Child;
using zeb::test::ChildPipe;

constexpr int16_t kForward = 1;  // the ring the parent writes and the child reads
constexpr int16_t kBack = 2;     // the ring the child answers on
constexpr int16_t kStop = 0xFF;  // data bytes are 0 to 254

// The data bytes in turn, 0 to 254 and round again.
class DataBytes {
 public:
  int16_t Next() {
    const int16_t byte = next_;
    next_ = static_cast<int16_t>((next_ + 1) % kStop);
    return byte;
  }

 private:
  int16_t next_ = 0;
};
constexpr std::size_t kRecord = sizeof(WHOSONDATA);

void Yield(unsigned) { std::this_thread::yield(); }

// A board with a two-record WHOSON.DAT, and the library set up on it.
class Board {
 public:
  Board() {
    fs::create_directories(dir_.path() / "MWORK");
    zeb::test::WriteFile(path(), zeb::test::Bytes(2 * kRecord, 0));
    Enter(dir_.path().string());
  }
  fs::path path() const { return dir_.path() / "MWORK" / "WHOSON.DAT"; }
  std::string node1() const { return dir_.path().string(); }

  // What each process does for itself (a forked child too).
  static void Enter(const std::string& node1) {
    std::memcpy(ZebNode1sMainDirectory, node1.c_str(), node1.size() + 1);
    ZebDelayRoutine = &Yield;
    ZebCheckForShareExe();
  }

 private:
  zeb::test::TempDir dir_{"zeb-bench"};
};

// --- The library side -------------------------------------------------------

class LibraryChat {
 public:
  explicit LibraryChat(const std::string&) { chat_.Open(); }
  bool Put(int16_t node, int16_t ch) { return chat_.putch(node, ch); }
  int16_t Get(int16_t node) { return chat_.getch(node); }
  int16_t Puts(int16_t node, const char* text) { return chat_.puts(node, text); }

 private:
  WHOSON_DAT chat_;
};

// --- The raw baseline: the same transfers, no library ------------------------

class RawChat {
 public:
  explicit RawChat(const std::string& path) : file_(path) {}

  bool Put(int16_t node, int16_t ch) {
    const char text[2] = {static_cast<char>(ch), '\0'};
    return Update(node, [&](WHOSONDATA& r) { return Append(r, text, 1) == 1; });
  }
  int16_t Get(int16_t node) {
    int16_t ch = -1;
    Update(node, [&](WHOSONDATA& r) {
      if (r.Head == r.Tail) return false;
      ch = r.ChatBuffer[r.Tail];
      r.Tail = static_cast<int16_t>((r.Tail + 1) % 1024);
      return true;
    });
    return ch;
  }
  int16_t Puts(int16_t node, const char* text) {
    int16_t stored = 0;
    Update(node, [&](WHOSONDATA& r) {
      stored = Append(r, text, std::strlen(text));
      return stored > 0;
    });
    return stored;
  }

 private:
  static int16_t Append(WHOSONDATA& r, const char* text, std::size_t length) {
    int16_t stored = 0;
    for (std::size_t i = 0; i < length && (r.Head - r.Tail + 1024) % 1024 != 1023; ++i) {
      r.ChatBuffer[r.Head] = static_cast<unsigned char>(text[i]);
      r.Head = static_cast<int16_t>((r.Head + 1) % 1024);
      ++stored;
    }
    return stored;
  }

  // Lock, read, change, write when changed, unlock; a refused lock is
  // retried after a yield.
  template <typename Change>
  bool Update(int16_t node, Change change) {
    const uint32_t offset = static_cast<uint32_t>(node - 1) * kRecord;
    while (file_.Lock(offset, kRecord) == zeb::test::RawFile::kBusy) std::this_thread::yield();
    bool changed = false;
    if (file_.ReadAt(offset, &record_, kRecord) && change(record_)) {
      std::memset(record_.ReservedDataArea, 0, sizeof record_.ReservedDataArea);
      changed = file_.WriteAt(offset, &record_, kRecord);
    }
    file_.Unlock(offset, kRecord);
    return changed;
  }

  zeb::test::RawFile file_;
  WHOSONDATA record_{};
};

// --- The benchmarks -----------------------------------------------------------

// Puts `ch` on the ring of `node`, yielding while the ring is full (the
// other side catches up).
template <typename Chat>
void PutWaiting(Chat& chat, int16_t node, int16_t ch) {
  while (!chat.Put(node, ch)) std::this_thread::yield();
}

// The child takes characters from the forward ring until the stop byte;
// when `echo` is set it sends each back on the other ring.
template <typename Chat>
std::unique_ptr<Child> StartReader(const Board& board, bool echo) {
  const std::string node1 = board.node1();
  const std::string path = board.path().string();
  auto child = std::make_unique<Child>([node1, path, echo](ChildPipe& pipe) {
    Board::Enter(node1);
    Chat chat(path);
    pipe.Signal();
    for (;;) {
      const int16_t ch = chat.Get(kForward);
      if (ch == kStop) return 0;
      if (ch >= 0 && echo) PutWaiting(chat, kBack, ch);
    }
  });
  child->WaitReady();
  return child;
}

// A board, the child that reads the forward ring, and this process's side.
template <typename Chat>
struct Session {
  explicit Session(bool echo) : reader(StartReader<Chat>(board, echo)), chat(board.path().string()) {}

  // Sends the stop byte and waits for the reader.
  void Finish(benchmark::State& state) {
    PutWaiting(chat, kForward, kStop);
    if (reader->Join() != 0) state.SkipWithError("reader failed");
  }

  Board board;
  std::unique_ptr<Child> reader;
  Chat chat;
};

template <typename Chat>
void BM_PutchGetchThroughput(benchmark::State& state) {
  Session<Chat> session(false);
  DataBytes bytes;
  for (auto _ : state) PutWaiting(session.chat, kForward, bytes.Next());
  session.Finish(state);
  state.SetItemsProcessed(state.iterations());
}

template <typename Chat>
void BM_Puts80Throughput(benchmark::State& state) {
  Session<Chat> session(false);
  const std::string line(80, 'L');
  for (auto _ : state) {
    int16_t sent = 0;
    while (sent < 80) {
      const int16_t stored = session.chat.Puts(kForward, line.c_str() + sent);
      if (stored == 0) std::this_thread::yield();
      sent = static_cast<int16_t>(sent + stored);
    }
  }
  session.Finish(state);
  state.SetItemsProcessed(state.iterations() * 80);
  state.SetBytesProcessed(state.iterations() * 80);
}

template <typename Chat>
void BM_RoundTrip(benchmark::State& state) {
  Session<Chat> session(true);
  DataBytes bytes;
  for (auto _ : state) {
    const int16_t sent = bytes.Next();
    PutWaiting(session.chat, kForward, sent);
    int16_t back;
    while ((back = session.chat.Get(kBack)) < 0) {
    }
    if (back != sent) {
      state.SkipWithError("echo out of order");
      break;
    }
  }
  session.Finish(state);
}

// The same transfers without a second process: the cost of the library's
// layer over the raw transfers, free of the scheduler's noise.
template <typename Chat>
void BM_PutchGetchOneProcess(benchmark::State& state) {
  Board board;
  Chat chat(board.path().string());
  DataBytes bytes;
  for (auto _ : state) {
    const int16_t sent = bytes.Next();
    if (!chat.Put(kForward, sent) || chat.Get(kForward) != sent) {
      state.SkipWithError("ring lost a character");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = zeb::bench::InitializePairs(&argc, argv);
  if (rounds == 0) return 1;
  using Bench = void (*)(benchmark::State&);
  struct Config {
    const char* name;
    Bench library;
    Bench raw;
  };
  const Config configs[] = {
      {"Chat/putch_getch_one_process", &BM_PutchGetchOneProcess<LibraryChat>, &BM_PutchGetchOneProcess<RawChat>},
      {"Chat/putch_getch", &BM_PutchGetchThroughput<LibraryChat>, &BM_PutchGetchThroughput<RawChat>},
      {"Chat/puts80_getch", &BM_Puts80Throughput<LibraryChat>, &BM_Puts80Throughput<RawChat>},
      {"Chat/round_trip", &BM_RoundTrip<LibraryChat>, &BM_RoundTrip<RawChat>},
  };
  zeb::bench::PairOptions options;
  options.min_time = 0.5;
  for (const Config& c : configs) {
    zeb::bench::RegisterRounds(c.name, rounds, options,
                               [c](benchmark::State& state, bool library) { (library ? c.library : c.raw)(state); });
  }
  zeb::bench::TitledPairReporter reporter("WHOSON.DAT chat, library / raw transfers, per character or line");
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
