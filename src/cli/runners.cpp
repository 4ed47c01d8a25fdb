#include "cli/runners.h"

#include <fmt/format.h>

namespace lumra::cli {

void not_available(std::string_view name) { throw NotAvailable(fmt::format("`lumra {}` is not available yet", name)); }

Runners default_runners() {
  return Runners{
      .train = &train_command,
      .align = &align_command,
      .import = &import_command,
      .serve = &serve_command,
  };
}

}  // namespace lumra::cli
