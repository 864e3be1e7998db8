// zeb's documents from a zeb.Node: who, locks, check, messages, waiting,
// the same facts as the zeb subcommands' --json (methods.h).
#include "document.h"
#include "library.h"
#include "methods.h"

namespace zebpy {

void AddDocumentMethods(NodeClass& /*node*/) {}

}  // namespace zebpy
