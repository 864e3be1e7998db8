// The checks at the end of zeb-soak: what the board's files must show
// after the nodes' results (soak.h).
#include <algorithm>
#include <cstring>

#include "soak.h"
#include "zeb/field_text.h"

namespace zebsoak {

namespace {

// How often each name occurs in an index file, folded to capitals.
std::map<std::string, int> IndexNames(const Bytes& file) {
  // Empty slots never reach this map, so the sum of its counts is the number of entries in the
  // file, duplicates included.
  std::map<std::string, int> names;
  // A trailing piece shorter than a slot is left out, and an empty file gives an empty map.
  for (std::size_t base = 0; base + kSlotSize <= file.size(); base += kSlotSize) {
    const char* field = reinterpret_cast<const char*>(file.data() + base);
    // A zero first byte marks a slot without an entry.
    if (field[0] == '\0') continue;
    // The cast pointer no longer carries the array's length, so the size of the Name field is
    // passed with it.
    std::string name = zebcli::FieldText(field, sizeof(USERSINDEX::Name));
    for (char& c : name) c = ZebUpperAscii(c);
    ++names[name];
  }
  return names;
}

// Folds the way IndexNames folds its keys, so a name spelled in either case finds its count in
// that map.
std::string Upper(std::string s) {
  for (char& c : s) c = ZebUpperAscii(c);
  return s;
}

// What all nodes did, added up.
struct Totals {
  std::map<int, long> posted;                    // sender -> posts
  std::map<std::pair<int, int>, long> received;  // (recipient, conference) -> posts
  // A set, because the results don't say which of several nodes wrote a user's level last.
  std::map<int, std::set<int>> levels;           // user -> levels set
  long appended = 0;
};

Totals TotalsOf(const std::vector<NodeResult>& results) {
  Totals t;
  for (const NodeResult& r : results) {
    // Several nodes may have posted for the same sender, so their counts add up: 2 from one node
    // and 3 from another make 5.
    for (const auto& [u, n] : r.posted) t.posted[u] += n;
    for (const auto& [k, n] : r.received) t.received[k] += n;
    // Levels are merged rather than summed; a level that two nodes set is kept once.
    for (const auto& [u, l] : r.levels) t.levels[u].insert(l.begin(), l.end());
    t.appended += r.appended;
  }
  return t;
}

// USERS.DAT: each user's posts counted, no record torn, each level one
// that a node set.
void CheckUsers(const Board& b, Totals& t, Check* check) {
  const Bytes users = ReadWhole(b.Mwork("USERS.DAT"));
  check->Require(users.size() == static_cast<std::size_t>(b.users) * sizeof(USERSDATA), "USERS.DAT changed its length");
  int bad_posted = 0;
  int bad_records = 0;
  int bad_levels = 0;
  // The size test ends the loop at the first record that isn't wholly in the file, so the copy
  // below never reads past the buffer. The length check above has already reported a short file.
  for (int u = 1; u <= b.users && users.size() >= static_cast<std::size_t>(u) * sizeof(USERSDATA); ++u) {
    USERSDATA r;
    std::memcpy(&r, users.data() + static_cast<std::size_t>(u - 1) * sizeof r, sizeof r);
    // User 3 starts at 300, so 5 posts by all nodes together must give 305. Indexing with [] adds
    // a zero entry for a user who posted nothing, which is why Totals is passed as non-const here
    // and in CheckCounters.
    if (r.NumberOfMessagesPosted != FirstPosted(u) + t.posted[u]) {
      // Each kind of failure is listed for the first five users only; one entry is enough to fail
      // the run.
      if (bad_posted++ < 5) {
        check->Require(false, UserName(u) + ": NumberOfMessagesPosted " + std::to_string(r.NumberOfMessagesPosted) +
                                  ", expected " + std::to_string(FirstPosted(u) + t.posted[u]));
      }
    }
    // These fields keep the values CreateBoard gave them, each derived from the user number, so
    // another user's record in this place shows up as well as damaged bytes.
    const bool intact =
        zebcli::FieldText(r.Name) == UserName(u) && zebcli::FieldText(r.City) == City(u) && r.NumberOfCalls == u * 3;
    if (!intact && bad_records++ < 5) check->Require(false, UserName(u) + "'s record is torn");
    // Which write came last is unknown, so membership in the set is tested and not one final
    // value.
    const bool level_ok = r.SecurityLevel == FirstLevel(u) || t.levels[u].count(r.SecurityLevel) != 0;
    if (!level_ok && bad_levels++ < 5) {
      check->Require(false, UserName(u) + " has level " + std::to_string(r.SecurityLevel) + ", which no node set");
    }
  }
}

// USERS.SPM: each waiting-message counter the posts its user got.
void CheckCounters(const Board& b, Totals& t, Check* check) {
  const Bytes spm = ReadWhole(b.Mwork("USERS.SPM"));
  check->Require(spm.size() == static_cast<std::size_t>(b.users * kConferences) * sizeof(USERSSUPMESSAGES),
                 "USERS.SPM changed its length");
  int bad_counters = 0;
  for (int u = 1; u <= b.users; ++u) {
    for (int c = 1; c <= kConferences; ++c) {
      // Records are numbered from 1, grouped by user and then by conference: with two conferences,
      // user 3's conference 2 is record (3 - 1) * 2 + 2 = 6.
      const int record = (u - 1) * kConferences + c;
      if (spm.size() < static_cast<std::size_t>(record) * sizeof(USERSSUPMESSAGES)) continue;
      USERSSUPMESSAGES s;
      std::memcpy(&s, spm.data() + static_cast<std::size_t>(record - 1) * sizeof s, sizeof s);
      // The expected count stops at the largest 16-bit signed value: 40,000 posts must show as
      // 32767, not as a wrapped number.
      const long want = std::min<long>(t.received[{u, c}], 32767);
      // LastMessageRead differs in every record (7006 in record 6), so it reveals a record written
      // to the wrong place even when the counters happen to agree.
      if ((s.WaitingMessageCounter != want || s.LastMessageRead != SpmMark(record)) && bad_counters++ < 5) {
        check->Require(false, UserName(u) + " conference " + std::to_string(c) + ": counter " +
                                  std::to_string(s.WaitingMessageCounter) + ", expected " + std::to_string(want));
      }
    }
  }
}

// USERS.IDX: every name in it once (a renamed one under its new name
// only), as the library finds them.
void CheckIndex(const Board& b, const std::vector<NodeResult>& results, Check* check) {
  const std::map<std::string, int> names = IndexNames(ReadWhole(b.Mwork("USERS.IDX")));
  // CreateBoard enters each user once. The names each node holds at the end are added below, while
  // a rename only swaps one entry for another, so names in gone add nothing.
  std::size_t expected_entries = static_cast<std::size_t>(b.users);
  int bad_names = 0;
  // A name missing from the map counts as zero, so the same test serves names that must be there
  // and names that must not. All calls share one limit of five reports.
  auto expect_count = [&](const std::string& name, int want) {
    auto it = names.find(Upper(name));
    const int got = it == names.end() ? 0 : it->second;
    if (got != want && bad_names++ < 5) {
      check->Require(false,
                     name + " is in USERS.IDX " + std::to_string(got) + " times, expected " + std::to_string(want));
    }
  };
  for (int u = 1; u <= b.users; ++u) expect_count(UserName(u), 1);
  for (const NodeResult& r : results) {
    for (const std::string& n : r.names) expect_count(n, 1);
    for (const std::string& n : r.gone) expect_count(n, 0);
    expected_entries += r.names.size();
  }
  // The lookups above see only names they ask for; the total also exposes entries that no node or
  // user accounts for.
  std::size_t entries = 0;
  for (const auto& [name, n] : names) entries += static_cast<std::size_t>(n);
  check->Require(entries == expected_entries, "USERS.IDX holds " + std::to_string(entries) + " entries, expected " +
                                                  std::to_string(expected_entries));
  // And the library finds them all.
  SetDirectories(b, 1);
  ZebUsers_Idx.Open(0);
  ZebAlias_Idx.Open(1);
  int not_found = 0;
  for (const NodeResult& r : results) {
    for (const std::string& n : r.names) {
      // The counts above come from the raw bytes. This search shows that the library can also
      // reach each entry, with 0xFFFF taken as not found.
      if (ZebSearchIndices(n.c_str()) == 0xFFFF && not_found++ < 5)
        check->Require(false, "the library does not find " + n);
    }
  }
  ZebUsers_Idx.Close();
  ZebAlias_Idx.Close();
}

// WHOSON.DAT: every ring empty again and intact, every character arrived.
void CheckChat(const Board& b, const std::vector<NodeResult>& results, Check* check) {
  const Bytes whoson = ReadWhole(b.Mwork("WHOSON.DAT"));
  check->Require(whoson.size() == static_cast<std::size_t>(b.nodes) * sizeof(WHOSONDATA),
                 "WHOSON.DAT changed its length");
  for (int n = 1; n <= b.nodes && whoson.size() >= static_cast<std::size_t>(n) * sizeof(WHOSONDATA); ++n) {
    WHOSONDATA w;
    std::memcpy(&w, whoson.data() + static_cast<std::size_t>(n - 1) * sizeof w, sizeof w);
    // Equal indices mean an empty ring. The check relies on each node having drained its own ring
    // before it exited.
    check->Require(w.Head == w.Tail, "node " + std::to_string(n) + "'s ring is not empty after the drain");
    check->Require(zebcli::FieldText(w.Name) == "NODE " + std::to_string(n),
                   "node " + std::to_string(n) + "'s WHOSON record is torn");
  }
  for (int n = 1; n <= b.nodes; ++n) {
    const int partner = Partner(n, b.nodes);
    // With 5 nodes, node 5 would pair with node 6, so Partner gives 0 and there is nothing to
    // compare.
    if (partner == 0) continue;
    const NodeResult& me = results[static_cast<std::size_t>(n - 1)];
    const NodeResult& them = results[static_cast<std::size_t>(partner - 1)];
    // Both nodes of a pair come up in this loop, so each direction of the chat is compared once.
    check->Require(me.chat_received == them.chat_sent,
                   "node " + std::to_string(n) + " got " + std::to_string(me.chat_received) + " of the " +
                       std::to_string(them.chat_sent) + " characters node " + std::to_string(partner) + " sent");
  }
}

// LOG.TXT: every appended line once, whole.
void CheckLog(const Board& b, const std::vector<NodeResult>& results, const Totals& t, Check* check) {
  const Bytes log = ReadWhole(b.Mwork("LOG.TXT"));
  // Maps (node, sequence number) to the number of times the line occurs. CheckText stops at its
  // first bad line, so later lines are then absent here.
  std::map<std::pair<int, int>, int> seen;
  std::string problem;
  check->Require(CheckText(std::string(log.begin(), log.end()), false, &seen, &problem), "LOG.TXT: " + problem);
  int bad_lines = 0;
  for (int n = 1; n <= b.nodes; ++n) {
    // A node's sequence numbers must run from 1 to its appended count without a gap.
    for (long s = 1; s <= results[static_cast<std::size_t>(n - 1)].appended; ++s) {
      auto it = seen.find({n, static_cast<int>(s)});
      const int count = it == seen.end() ? 0 : it->second;
      if (count != 1 && bad_lines++ < 5) {
        check->Require(false,
                       "line " + Line(n, static_cast<int>(s)) + " is in LOG.TXT " + std::to_string(count) + " times");
      }
    }
  }
  // Catches lines beyond those counts: if two nodes appended 3 and 4 lines, an eighth distinct
  // line fails here although the loop above never looks for it.
  check->Require(static_cast<long>(seen.size()) == t.appended, "LOG.TXT holds " + std::to_string(seen.size()) +
                                                                   " distinct lines, " + std::to_string(t.appended) +
                                                                   " were appended");
}

}  // namespace

// Expects one result per node, in node order, and all node processes ended, since the files are
// read without locks. A failed check is recorded and the remaining ones still run.
void CheckBoard(const Board& b, const std::vector<NodeResult>& results, Check* check) {
  Totals totals = TotalsOf(results);
  CheckUsers(b, totals, check);
  CheckCounters(b, totals, check);
  CheckIndex(b, results, check);
  CheckChat(b, results, check);
  CheckLog(b, results, totals, check);
  // What the nodes saw going wrong themselves.
  for (std::size_t i = 0; i < results.size(); ++i) {
    // Limits the report to five errors from each node.
    for (std::size_t e = 0; e < results[i].errors.size() && e < 5; ++e) {
      check->Require(false, "node " + std::to_string(i + 1) + ": " + results[i].errors[e]);
    }
  }
}

}  // namespace zebsoak
