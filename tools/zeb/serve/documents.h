// zeb's JSON documents for the server: the one place the server asks for
// them, so that they come from the same code as `zeb SUBCOMMAND --json`.
// Each call returns the document or zeb's refusal; the board's lock is held
// by the caller.
#ifndef ZEB_TOOLS_ZEB_SERVE_DOCUMENTS_H_
#define ZEB_TOOLS_ZEB_SERVE_DOCUMENTS_H_

#include <string>
#include <vector>

#include "board_views.h"

namespace zebserve {

// The document `zeb SUBCOMMAND NODE-DIR ARGS... --json` prints, with its
// refusal (exit code and line) when it fails; `check`'s exit code 1 (problems
// found) is a document, not a refusal.
Outcome ZebDocument(const zebcli::BoardInfo& board, const std::string& subcommand,
                    const std::vector<std::string>& args);

}  // namespace zebserve

#endif  // ZEB_TOOLS_ZEB_SERVE_DOCUMENTS_H_
