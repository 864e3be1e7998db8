// Chat with a DOS node: a DOS chat node in DOSBox-X and the library's
// WHOSON_DAT::putch / kbhit / getch, through the global ZebWhoson_Dat as
// `zeb chat` uses it, exchange some hundreds of characters both ways at the
// same time through the rings of WHOSON.DAT, each side changing a ring only
// under its record's lock. Every character arrives once, in order, across
// the wrap of both rings.
#include <unistd.h>

#include <chrono>
#include <string>

#include "dos_fixture.h"
#include "support/delay.h"
#include "support/directory_globals.h"

namespace zeb::test {
namespace {

namespace fs = std::filesystem;

constexpr int kCount = 600;

// What each side sends: character i.
uint8_t FromDos(int i) { return static_cast<uint8_t>(7 * i + 3); }
uint8_t FromZeb(int i) { return static_cast<uint8_t>(13 * i + 5); }

class DosChatTest : public DosTest {
 protected:
  void TearDown() override {
    ZebWhoson_Dat.Close();
    SetDirectory(ZebNode1sMainDirectory, "");
  }
};

TEST_F(DosChatTest, EveryCharacterArrivesOnceAndInOrderBothWays) {
  // Two nodes' records, both rings empty and starting near their end, so
  // that both wrap from index 1023 to 0 on the way.
  Bytes whoson(2 * layout::kWhosonSize, 0);
  for (std::size_t record = 0; record < 2; ++record) {
    PutInt16(whoson, record * layout::kWhosonSize + layout::kWhosonHead, 900);
    PutInt16(whoson, record * layout::kWhosonSize + layout::kWhosonTail, 900);
  }
  WriteFile(board_.Mwork("WHOSON.DAT"), whoson);
  WriteFile(board_.root() / "RECEIVED.BIN", Bytes{});

  // The DOS node is node 2: it sends into node 1's ring and takes from its own.
  DosRun node2(board_.root(),
               std::string("DOSCHAT ") + kDosWhoson + " 2 1 " + std::to_string(kCount) + " RECEIVED.BIN START");

  SetDirectory(ZebNode1sMainDirectory, board_.NodeDir(1).string());
  ZebWhoson_Dat.Open();
  ASSERT_EQ(ZebWhoson_Dat.Length(), 2);
  // A refused lock waits a little for real: the DOS node must get on.
  ScopedDelayCounter delays([](unsigned, unsigned) { ::usleep(200); });
  node2.Touch("START");

  Bytes taken;
  int sent = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((sent < kCount || taken.size() < kCount) && std::chrono::steady_clock::now() < deadline) {
    bool moved = false;
    if (sent < kCount && ZebWhoson_Dat.putch(2, FromZeb(sent))) {
      ++sent;
      moved = true;
    }
    while (taken.size() < kCount && ZebWhoson_Dat.kbhit(1) != 0) {
      const int16_t c = ZebWhoson_Dat.getch(1);
      if (c < 0) break;
      taken.push_back(static_cast<uint8_t>(c));
      moved = true;
    }
    if (!moved) {
      if (!node2.Running()) break;
      ::usleep(100);
    }
  }
  ASSERT_TRUE(node2.Finish()) << node2.Describe();
  EXPECT_EQ(node2.Value("sent"), kCount) << node2.Output();
  EXPECT_EQ(node2.Value("received"), kCount) << node2.Output();
  std::printf("chat: %d characters each way; the DOS node met %ld lock violations, the library waited %u times\n",
              kCount, node2.Value("refused").value_or(-1), delays.count());

  Bytes expected_by_zeb;
  Bytes expected_by_dos;
  for (int i = 0; i < kCount; ++i) {
    expected_by_zeb.push_back(FromDos(i));
    expected_by_dos.push_back(FromZeb(i));
  }
  EXPECT_EQ(taken, expected_by_zeb) << "what the library took from node 1's ring";
  EXPECT_EQ(ReadFile(board_.root() / "RECEIVED.BIN"), expected_by_dos) << "what the DOS node took from node 2's ring";
  const Bytes after = ReadFile(board_.Mwork("WHOSON.DAT"));
  for (std::size_t record = 0; record < 2; ++record) {
    const int16_t head = GetInt16(after, record * layout::kWhosonSize + layout::kWhosonHead);
    EXPECT_EQ(head, GetInt16(after, record * layout::kWhosonSize + layout::kWhosonTail))
        << "ring " << record + 1 << " not empty";
    EXPECT_EQ(head, (900 + kCount) % static_cast<int>(layout::kWhosonChatBufferSize)) << "ring " << record + 1;
  }
}

}  // namespace
}  // namespace zeb::test
