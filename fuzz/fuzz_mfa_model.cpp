// MFA acoustic models: the first byte picks what the rest is read as: the tree
// member, final.mdl (transition model then GMMs), a matrix file (lda.mat), or a
// whole zip archive imported as a model. Kaldi objects either read or fail with a
// KaldiReadError; an archive either imports into a bundle that passes the model
// file's consistency check, or fails with an import or Kaldi read error.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error.h"
#include "fuzz_support.h"
#include "model/errors.h"
#include "model/kaldi_io/objects.h"
#include "model/mfa_import.h"
#include "model/model_file/bundle.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace lumra;
  if (size == 0) return 0;
  fuzz::quiet_logs();
  const int form = data[0] % 4;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (form == 3) {
    const auto path = fuzz::scratch_file("model.zip", data + 1, size - 1);
    try {
      const model::MfaImport imported = model::import_mfa_model(path);
      if (model::find_inconsistency(imported.bundle)) std::abort();
    } catch (const base::Error& e) {
      // The archive's own faults name it; a damaged member names the member.
      if (!e.root_as<model::MfaImportError>() && !e.root_as<model::KaldiReadError>()) std::abort();
    }
    return 0;
  }
  try {
    switch (form) {
      case 0: {
        model::KaldiReader r = model::check_binary_header(bytes);
        (void)model::read_context_dependency(r);
        break;
      }
      case 1: {
        model::KaldiReader r = model::check_binary_header(bytes);
        (void)model::read_transition_model(r);
        (void)model::read_am_diag_gmm(r);
        break;
      }
      default:
        (void)model::read_matrix_file(bytes);
        break;
    }
  } catch (const base::Error& e) {
    if (!e.root_as<model::KaldiReadError>()) std::abort();
  }
  return 0;
}
