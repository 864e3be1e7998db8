// The chat rings of WHOSON.DAT: bytes and order through the ring and across
// its wrap, full and damaged rings, records that do not exist, the record
// lock held from read to write, and writers and a reader in separate
// processes sharing one ring without losing or repeating a character.
#include <gtest/gtest.h>
#include <zebapi.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../lib/platform/platform.h"
#include "support/board_fixture.h"
#include "support/child.h"
#include "support/delay.h"
#include "support/directory_globals.h"
#include "support/instrumented_platform.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;
namespace zp = zeb::platform;

// One record with its ring indexes as given, every other byte of the ring
// and of the reserved area filled so that a stray write shows.
Bytes WhosonRecord(int16_t head, int16_t tail, uint8_t seed = 1) {
  Bytes r(layout::kWhosonSize, 0);
  PutText(r, layout::kWhosonName, layout::kWhosonNameWidth, "Node user " + std::to_string(seed));
  for (std::size_t i = 0; i < layout::kWhosonChatBufferSize; ++i)
    r[layout::kWhosonChatBuffer + i] = static_cast<uint8_t>(i * 7 + seed);
  PutInt16(r, layout::kWhosonChatStatus, static_cast<int16_t>(seed + 100));
  PutInt16(r, layout::kWhosonNodeChattingWith, static_cast<int16_t>(seed + 1));
  PutInt16(r, layout::kWhosonHead, head);
  PutInt16(r, layout::kWhosonTail, tail);
  std::fill_n(r.begin() + layout::kWhosonReservedDataArea, layout::kWhosonReservedDataAreaSize,
              static_cast<uint8_t>(0xA0 + seed));
  return r;
}

Bytes Concat(const std::vector<Bytes>& records) {
  Bytes file;
  for (const Bytes& r : records) file.insert(file.end(), r.begin(), r.end());
  return file;
}

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "MWORK");
    SetDirectory(ZebNode1sMainDirectory, dir_.path().string());
    ASSERT_EQ(ZebCheckForShareExe(), 1) << "byte-range locks are needed for these tests";
  }
  void TearDown() override {
    chat_.Close();
    IsShare = 0;
  }

  fs::path WhosonPath() const { return dir_.path() / "MWORK" / "WHOSON.DAT"; }
  Bytes File() const { return ReadFile(WhosonPath()); }
  Bytes Record(int n) const { return RecordOf(File(), layout::kWhosonSize, n); }

  void OpenWith(const std::vector<Bytes>& records) {
    WriteFile(WhosonPath(), Concat(records));
    chat_.Open();
    ASSERT_EQ(chat_.Whoson_Dat.OpenCloseFlag, 1);
  }

  TempDir dir_{"zeb-chat"};
  WHOSON_DAT chat_;
};

TEST_F(ChatTest, EmptyRingGivesNothingAndIsNotWritten) {
  OpenWith({WhosonRecord(100, 100)});
  const Bytes before = File();
  EXPECT_EQ(chat_.kbhit(1), 0);
  EXPECT_EQ(chat_.getch(1), -1);
  EXPECT_EQ(File(), before);
}

TEST_F(ChatTest, EveryByteValueComesBackAsPut) {
  OpenWith({WhosonRecord(0, 0)});
  struct Case {
    int16_t put;
    int16_t stored;
  };
  const Case cases[] = {{0, 0}, {0xFF, 255}, {0x141, 0x41}, {-1, 255}, {'A', 'A'}, {0x100, 0}};
  for (const Case& c : cases) {
    const int16_t head = GetInt16(Record(1), layout::kWhosonHead);
    ASSERT_TRUE(chat_.putch(1, c.put)) << c.put;
    EXPECT_EQ(Record(1)[layout::kWhosonChatBuffer + head], c.stored) << c.put;
    EXPECT_EQ(chat_.kbhit(1), 1) << c.put;
    EXPECT_EQ(chat_.getch(1), c.stored) << c.put;
    EXPECT_EQ(chat_.kbhit(1), 0) << c.put;
  }
  // puts stops at the NUL: only putch can send a zero byte.
  EXPECT_EQ(chat_.puts(1, "a\0b"), 1);
  EXPECT_EQ(chat_.getch(1), 'a');
  EXPECT_EQ(chat_.getch(1), -1);
}

TEST_F(ChatTest, OrderIsKeptAcrossTheWrapAt1023) {
  OpenWith({WhosonRecord(1020, 1020)});
  EXPECT_EQ(chat_.puts(1, "ABCDEFGH"), 8);
  ASSERT_TRUE(chat_.putch(1, 'I'));
  ASSERT_TRUE(chat_.putch(1, 'J'));
  const Bytes r = Record(1);
  EXPECT_EQ(GetInt16(r, layout::kWhosonHead), 6);
  EXPECT_EQ(GetInt16(r, layout::kWhosonTail), 1020);
  EXPECT_EQ(std::string(r.begin() + layout::kWhosonChatBuffer + 1020, r.begin() + layout::kWhosonChatBuffer + 1024),
            "ABCD");
  EXPECT_EQ(std::string(r.begin() + layout::kWhosonChatBuffer, r.begin() + layout::kWhosonChatBuffer + 6), "EFGHIJ");
  std::string out;
  for (int16_t c; (c = chat_.getch(1)) != -1;) out += static_cast<char>(c);
  EXPECT_EQ(out, "ABCDEFGHIJ");
  EXPECT_EQ(GetInt16(Record(1), layout::kWhosonTail), 6);
}

TEST_F(ChatTest, WritesCarryTheRecordBackWithOnlyTheReservedAreaCleared) {
  const Bytes original = WhosonRecord(10, 10);
  OpenWith({original});
  Bytes expected = original;
  std::fill_n(expected.begin() + layout::kWhosonReservedDataArea, layout::kWhosonReservedDataAreaSize, 0);

  EXPECT_EQ(chat_.puts(1, ""), 0);
  EXPECT_EQ(Record(1), expected) << FormatOffsets(DiffOffsets(Record(1), expected));
  WriteFile(WhosonPath(), original);
  EXPECT_EQ(chat_.puts(1, nullptr), 0);
  EXPECT_EQ(Record(1), expected);

  // A character in and out: the ring byte and both indexes moved, nothing
  // else but the reserved area.
  WriteFile(WhosonPath(), original);
  ASSERT_TRUE(chat_.putch(1, 'x'));
  ASSERT_EQ(chat_.getch(1), 'x');
  expected[layout::kWhosonChatBuffer + 10] = 'x';
  PutInt16(expected, layout::kWhosonHead, 11);
  PutInt16(expected, layout::kWhosonTail, 11);
  EXPECT_EQ(Record(1), expected) << FormatOffsets(DiffOffsets(Record(1), expected));
}

TEST_F(ChatTest, OtherNodesRecordsAreNotTouched) {
  OpenWith({WhosonRecord(0, 0, 1), WhosonRecord(0, 0, 2), WhosonRecord(0, 0, 3)});
  const Bytes before = File();
  ASSERT_TRUE(chat_.putch(2, 'p'));
  EXPECT_EQ(chat_.puts(2, "uts"), 3);
  EXPECT_EQ(chat_.kbhit(1), 0);
  EXPECT_EQ(chat_.getch(1), -1);
  EXPECT_EQ(chat_.kbhit(3), 0);
  EXPECT_EQ(chat_.getch(3), -1);
  EXPECT_EQ(chat_.getch(2), 'p');
  const Bytes after = File();
  EXPECT_EQ(RecordOf(after, layout::kWhosonSize, 1), RecordOf(before, layout::kWhosonSize, 1));
  EXPECT_EQ(RecordOf(after, layout::kWhosonSize, 3), RecordOf(before, layout::kWhosonSize, 3));
}

TEST_F(ChatTest, AFullRingKeepsItsCharactersAndRefusesTheNext) {
  OpenWith({WhosonRecord(500, 500)});
  std::string sent;
  for (int i = 0; i < 1020; ++i) {
    sent += static_cast<char>('a' + i % 26);
    ASSERT_TRUE(chat_.putch(1, sent.back())) << i;
  }
  // Three places left: puts stores what fits and says how much.
  EXPECT_EQ(chat_.puts(1, "XYZ!?"), 3);
  sent += "XYZ";
  const Bytes full = File();
  EXPECT_EQ(GetInt16(full, layout::kWhosonHead), 499);
  EXPECT_FALSE(chat_.putch(1, '#'));
  EXPECT_EQ(chat_.puts(1, "#"), 0);
  EXPECT_EQ(File(), full);  // refused: not written at all
  EXPECT_EQ(chat_.kbhit(1), 1);

  std::string received;
  for (int16_t c; (c = chat_.getch(1)) != -1;) received += static_cast<char>(c);
  EXPECT_EQ(received.size(), 1023u);
  EXPECT_EQ(received, sent);
  // Room again once taken.
  EXPECT_TRUE(chat_.putch(1, '#'));
  EXPECT_EQ(chat_.getch(1), '#');
}

TEST_F(ChatTest, ADamagedRingReadsAsEmptyAndIsRepairedByTheNextWrite) {
  struct Case {
    int16_t head;
    int16_t tail;
  };
  const Case cases[] = {{1024, 0}, {-1, 5}, {5, 2000}, {32767, -32768}, {0, 1024}, {-1024, -1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE("Head " + std::to_string(c.head) + " Tail " + std::to_string(c.tail));
    chat_.Close();
    OpenWith({WhosonRecord(0, 0, 1), WhosonRecord(c.head, c.tail, 2)});
    const Bytes before = File();
    EXPECT_EQ(chat_.kbhit(2), 0);
    EXPECT_EQ(chat_.getch(2), -1);
    EXPECT_EQ(File(), before);

    ASSERT_TRUE(chat_.putch(2, 'Z'));
    Bytes r = Record(2);
    EXPECT_EQ(GetInt16(r, layout::kWhosonHead), 1);
    EXPECT_EQ(GetInt16(r, layout::kWhosonTail), 0);
    EXPECT_EQ(r[layout::kWhosonChatBuffer], 'Z');
    EXPECT_EQ(chat_.puts(2, "ok"), 2);
    EXPECT_EQ(chat_.getch(2), 'Z');
    EXPECT_EQ(chat_.getch(2), 'o');
    EXPECT_EQ(chat_.getch(2), 'k');
    EXPECT_EQ(chat_.getch(2), -1);
    EXPECT_EQ(RecordOf(File(), layout::kWhosonSize, 1), RecordOf(before, layout::kWhosonSize, 1));
  }
  // puts repairs the same way.
  chat_.Close();
  OpenWith({WhosonRecord(4000, 3, 1)});
  EXPECT_EQ(chat_.puts(1, "hi"), 2);
  EXPECT_EQ(GetInt16(Record(1), layout::kWhosonHead), 2);
  EXPECT_EQ(GetInt16(Record(1), layout::kWhosonTail), 0);
}

TEST_F(ChatTest, RecordsThatDoNotExistAreNeitherReadNorWritten) {
  OpenWith({WhosonRecord(0, 3, 1), WhosonRecord(0, 3, 2)});
  const Bytes before = File();
  chat_.Whoson_Dat.Data.Head = 77;
  for (int16_t node : {int16_t{0}, int16_t{-1}, int16_t{3}, int16_t{4}, int16_t{32767}, int16_t{-32768}}) {
    EXPECT_EQ(chat_.kbhit(node), 0) << node;
    EXPECT_EQ(chat_.getch(node), -1) << node;
    EXPECT_FALSE(chat_.putch(node, 'x')) << node;
    EXPECT_EQ(chat_.puts(node, "xyz"), 0) << node;
  }
  EXPECT_EQ(File(), before);
  EXPECT_EQ(chat_.Whoson_Dat.Data.Head, 77);  // nothing read into the buffer
  EXPECT_EQ(chat_.Length(), 2);

  chat_.Close();
  EXPECT_EQ(chat_.kbhit(1), 0);
  EXPECT_EQ(chat_.getch(1), -1);
  EXPECT_FALSE(chat_.putch(1, 'x'));
  EXPECT_EQ(chat_.puts(1, "x"), 0);
  EXPECT_EQ(File(), before);
}

// Every open, close, lock, unlock and positioned transfer, in order.
struct CallRecorder : InstalledPlatform {
  std::vector<std::string> calls() const {
    return Trace({Call::kOpen, Call::kClose, Call::kLock, Call::kUnlock, Call::kReadAt, Call::kWriteAt});
  }
};

TEST_F(ChatTest, EachChangeHoldsTheRecordLockFromItsReadToItsWrite) {
  OpenWith({WhosonRecord(0, 0, 1), WhosonRecord(0, 0, 2)});
  const std::vector<std::string> changed = {"Lock 4096+4096", "ReadAt 4096+4096", "WriteAt 4096+4096",
                                            "Unlock 4096+4096"};
  {
    CallRecorder recorder;
    ASSERT_TRUE(chat_.putch(2, 'a'));
    EXPECT_EQ(recorder.calls(), changed) << "putch";
  }
  {
    CallRecorder recorder;
    ASSERT_EQ(chat_.puts(2, "bc"), 2);
    EXPECT_EQ(recorder.calls(), changed) << "puts";
  }
  {
    CallRecorder recorder;
    ASSERT_EQ(chat_.getch(2), 'a');
    EXPECT_EQ(recorder.calls(), changed) << "getch";
  }
  {
    CallRecorder recorder;
    ASSERT_EQ(chat_.kbhit(2), 1);
    EXPECT_EQ(recorder.calls(), (std::vector<std::string>{"Lock 4096+4096", "ReadAt 4096+4096", "Unlock 4096+4096"}))
        << "kbhit";
  }
}

// ---------------------------------------------------------------------------
// Between processes. Each child is another node: it opens its own files and
// sets the directory globals and the retry delay itself, from its arguments
// (args[0] is node 1's main directory).

void ShortDelay(unsigned) { std::this_thread::sleep_for(std::chrono::microseconds(200)); }

void EnterChild(const std::string& node1) {
  SetDirectory(ZebNode1sMainDirectory, node1);
  ZebDelayRoutine = &ShortDelay;
  ZebCheckForShareExe();
}

// Holds node 1's record locked until released, then lets go and waits again.
ZEB_CHILD_BODY(ChatLockHolder) {
  EnterChild(args.at(0));
  WHOSON_DAT other;
  other.Open();
  if (!other.Whoson_Dat.LockRecord(1)) return 2;
  pipe.Signal();
  if (!pipe.Wait()) return 3;
  other.Whoson_Dat.UnlockRecord(1);
  pipe.Signal();
  pipe.Wait();
  return 0;
}

// Writer args[1] puts args[2] characters into node 1's ring: the writer in
// the top two bits, a running count below.
ZEB_CHILD_BODY(ChatWriter) {
  EnterChild(args.at(0));
  const int w = std::stoi(args.at(1));
  const int count = std::stoi(args.at(2));
  WHOSON_DAT chat;
  chat.Open();
  pipe.Signal();
  if (!pipe.Wait()) return 3;
  for (int seq = 0; seq < count; ++seq) {
    const int16_t ch = static_cast<int16_t>((w << 6) | (seq % 64));
    long attempts = 0;
    while (!chat.putch(1, ch)) {
      if (++attempts > 200000) return 4;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
  return 0;
}

// Takes args[2] characters out of node 1's ring, and any that follow, and
// writes them all to args[1].
ZEB_CHILD_BODY(ChatReader) {
  EnterChild(args.at(0));
  const std::size_t expected = std::stoul(args.at(2));
  WHOSON_DAT chat;
  chat.Open();
  pipe.Signal();
  if (!pipe.Wait()) return 3;
  Bytes received;
  // Lost characters would leave the reader waiting: it gives up once
  // nothing has come for a few seconds.
  auto last_arrival = std::chrono::steady_clock::now();
  while (received.size() < expected) {
    const int16_t c = chat.getch(1);
    if (c >= 0) {
      received.push_back(static_cast<uint8_t>(c));
      last_arrival = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - last_arrival > std::chrono::seconds(5)) {
      break;
    }
  }
  // Anything beyond the expected count would be a repeated character.
  for (int16_t c; (c = chat.getch(1)) != -1;) received.push_back(static_cast<uint8_t>(c));
  WriteFile(args.at(1), received);
  return 0;
}

TEST_F(ChatTest, AChangeWaitsForAnotherNodesLockAndGivesUpAfterAMinute) {
  const Bytes original = Concat({WhosonRecord(0, 0)});
  WriteFile(WhosonPath(), original);
  Child holder("ChatLockHolder", {dir_.path().string()});
  ASSERT_TRUE(holder.WaitReady());
  chat_.Open();
  // A change that failed to give up would wait forever; the holder is
  // killed then, so that the test fails instead of hanging.
  bool killed = false;
  auto guard = [&](unsigned call) {
    if (call > 1000 && !killed) {
      holder.Kill();
      killed = true;
    }
  };
  {
    ScopedDelayCounter delays([&](unsigned call, unsigned) { guard(call); });
    EXPECT_FALSE(chat_.putch(1, 'q'));
    EXPECT_EQ(delays.count(), 60u);
    EXPECT_EQ(chat_.getch(1), -1);
    EXPECT_EQ(delays.count(), 120u);
    EXPECT_EQ(chat_.puts(1, "q"), 0);
    EXPECT_EQ(delays.count(), 180u);
  }
  ASSERT_FALSE(killed);
  // The refused changes wrote nothing. The file is read once the holder has
  // let go: on Windows a read of locked bytes fails.
  bool released = false;
  Bytes after_refusals;
  {
    ScopedDelayCounter delays([&](unsigned call, unsigned) {
      if (call == 3) {
        holder.Release();
        released = holder.WaitReady();
        after_refusals = File();
      }
    });
    EXPECT_TRUE(chat_.putch(1, 'q'));
    EXPECT_EQ(delays.count(), 3u);
  }
  ASSERT_TRUE(released);
  EXPECT_EQ(after_refusals, original);
  holder.Release();
  EXPECT_EQ(holder.Join(), 0);
  EXPECT_EQ(chat_.getch(1), 'q');
}

TEST_F(ChatTest, FourWritersAndAReaderInSeparateProcessesLoseAndRepeatNothing) {
  constexpr int kWriters = 4;
  constexpr int kPerWriter = 250;
  WriteFile(WhosonPath(), Concat({WhosonRecord(0, 0, 1), WhosonRecord(0, 0, 2)}));
  const Bytes other_node = Record(2);
  const std::string node1 = dir_.path().string();
  const fs::path received_path = dir_.path() / "received.bin";

  std::vector<std::unique_ptr<Child>> children;
  for (int w = 0; w < kWriters; ++w) {
    children.push_back(
        std::make_unique<Child>("ChatWriter", ChildArgs{node1, std::to_string(w), std::to_string(kPerWriter)}));
  }
  children.push_back(std::make_unique<Child>(
      "ChatReader", ChildArgs{node1, received_path.string(), std::to_string(kWriters * kPerWriter)}));

  for (auto& child : children) ASSERT_TRUE(child->WaitReady());
  for (auto& child : children) child->Release();
  for (std::size_t i = 0; i < children.size(); ++i) EXPECT_EQ(children[i]->Join(), 0) << "child " << i;

  const Bytes received = ReadFile(received_path);
  EXPECT_EQ(received.size(), static_cast<std::size_t>(kWriters * kPerWriter));
  int count[kWriters] = {};
  for (std::size_t i = 0; i < received.size(); ++i) {
    const int w = received[i] >> 6;
    const int seq = received[i] & 63;
    ASSERT_EQ(seq, count[w] % 64) << "writer " << w << " out of order at byte " << i;
    ++count[w];
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(count[w], kPerWriter) << "writer " << w;
  EXPECT_EQ(Record(2), other_node);
  chat_.Open();
  EXPECT_EQ(chat_.kbhit(1), 0);
}

}  // namespace
}  // namespace zeb::test
