// The users and user documents: records of USERS.DAT (documents.h).
#include <algorithm>
#include <cerrno>
#include <vector>

#include "codepage.h"
#include "documents.h"
#include "user_fields.h"

namespace zebcli {

void ForEachUser(const std::string& search, const std::function<void(uint16_t, const USERS_DAT&)>& each) {
  std::string part;
  if (!ToBoardText(search, &part)) {
    throw Failure(kBadValue, "the search text '" + search + "' is not in the board's character set");
  }
  int32_t count = ZebUsers_Dat.Length();
  if (count > 65535) count = 65535;  // user numbers are 16-bit
  // In blocks of records, each read under one lock of them, and each
  // record handed on through ZebUsers_Dat's buffer, as a Read leaves it.
  constexpr int32_t kBlock = 64;
  std::vector<USERSDATA> block(kBlock);
  for (int32_t n = 1; n <= count; ++n) {
    const int32_t at = (n - 1) % kBlock;
    if (at == 0) {
      const int32_t wanted = std::min(kBlock, count - n + 1);
      const int32_t read = ZebReadUsers(n, wanted, block.data());
      if (read != wanted) throw IoFailure("cannot read user " + std::to_string(n + read) + " of USERS.DAT", errno);
    }
    const auto user = static_cast<uint16_t>(n);
    ZebUsers_Dat.Users_Dat.Data = block[static_cast<std::size_t>(at)];
    const USERS_DAT& u = ZebUsers_Dat;
    if (!part.empty() && !HoldsBoardName(FieldText(u.Name(), sizeof(USERSDATA::Name)), part) &&
        !HoldsBoardName(FieldText(u.Alias(), sizeof(USERSDATA::Alias)), part)) {
      continue;
    }
    each(user, u);
  }
}

Json UsersDocument(const std::string& search) {
  Json users = Json::array();
  ForEachUser(search, [&users](uint16_t n, const USERS_DAT& u) { users.push_back(UserJson(n, u)); });
  return {{"users", std::move(users)}};
}

Json UserDocument(const std::string& key) {
  const uint16_t user = ResolveUser(key);
  return UserJson(user, ZebUsers_Dat);
}

}  // namespace zebcli
