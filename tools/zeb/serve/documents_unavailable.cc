// ZebDocument where the documents' bridge cannot run (the Windows build).
#include "documents.h"

#include "../errors.h"

namespace zebserve {

Outcome ZebDocument(const zebcli::BoardInfo&, const std::string& subcommand, const std::vector<std::string>&) {
  return Outcome::Refused(zebcli::kUsage, "the " + subcommand + " document is not built into this program");
}

}  // namespace zebserve
