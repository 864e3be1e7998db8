// An outside program built against the installed zeb package: it includes
// only <zebapi.h>, writes a user record through USERS_DAT and checks the
// bytes that reach the disk. Exit code 0 when everything holds.
#include <zebapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

int failures = 0;

// Counts a failure and carries on, so one run reports each check that fails; main turns the count
// into the exit code.
void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "zeb_consumer: FAILED: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zeb_consumer SCRATCH-DIR\n");
    return 2;
  }
  const std::filesystem::path board = argv[1];
  std::filesystem::create_directories(board / "MWORK");
  const std::string dir = board.string();

  char path[82];
  ZebMakePathName(path, dir.c_str(), "MWORK\\USERS.DAT");
  Check(std::string(path) == dir + "\\MWORK\\USERS.DAT", "ZebMakePathName joins with one backslash");

  std::strcpy(ZebNode1sMainDirectory, dir.c_str());
  // A board starts with its system record; only then does the library
  // create its shared files.
  Check(ZebSysDat1_Dat.Initialize(), "SYSDAT1_DAT::Initialize creates SYSDAT1.DAT");

  USERS_DAT users;
  users.Open();  // creates MWORK\USERS.DAT
  Check(users.Users_Dat.OpenCloseFlag == 1, "USERS_DAT::Open opens or creates the file");
  users.ClearIt();
  users.Name("Consumer Check");
  users.SecurityLevel(1234);
  Check(users.Write(1), "USERS_DAT::Write reports record 1 written");
  users.Close();

  std::ifstream in(board / "MWORK" / "USERS.DAT", std::ios::binary);
  const std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Check(bytes.size() == 1024, "one 1024-byte record written");
  if (bytes.size() == 1024) {
    Check(std::memcmp(bytes.data(), "Consumer Check", 15) == 0, "Name at offset 0");
    Check(bytes[408] == (1234 & 0xFF) && bytes[409] == (1234 >> 8), "SecurityLevel at 408, little-endian");
  }

  USERS_DAT again;
  Check(again.OpenReadClose(1), "USERS_DAT::OpenReadClose reads record 1");
  Check(again.SecurityLevel() == 1234, "SecurityLevel reads back");

  if (failures == 0) std::printf("zeb_consumer: ok\n");
  return failures == 0 ? 0 : 1;
}
