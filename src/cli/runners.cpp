/*
 * Builds the dispatch table, binding each subcommand's field in Runners to its command function.
 */
#include "cli/runners.h"

namespace lumra::cli {

Runners default_runners() {
  return Runners{
      .train = &train_command,
      .align = &align_command,
      .import = &import_command,
      .serve = &serve_command,
  };
}

}  // namespace lumra::cli
