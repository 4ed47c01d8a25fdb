// Import of a Montreal Forced Aligner acoustic model into a `ModelBundle`.
//
// The model is a ZIP archive or the same members unpacked into a directory:
// "meta.json", "phones.txt", "tree", "final.mdl" (required) and "final.alimdl",
// "lda.mat" (optional). Inside an archive the members may lie in one folder,
// found from the first entry (central-directory order) whose name ends with
// "meta.json". The Kaldi members are read by kaldi_io/objects.h; meta.json by
// mfa_meta.h.
//
// The transition model is not taken from final.mdl as stored: it is rebuilt
// from the tree and topology by our own constructor, checked against final.mdl
// (transition states, pdfs), and given final.mdl's transition probabilities
// tuple by tuple. The finished bundle must pass find_inconsistency (bundle.h),
// like any model file, before it is returned.
//
// Every failure is a base::Error whose root is an `MfaImportError` (errors.h);
// nothing is written. Hostile input is bounded: each member's declared and
// decompressed size, and the sum over the members read, are capped
// (`MfaImportLimits`), and a tree and topology too large to rebuild in bounded
// time and memory are refused as `Inconsistent`. One call runs on the calling
// thread; several may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "model/model_file/bundle.h"

namespace lumra::model {

// What the import reports beside the bundle (the command line prints it).
struct ImportSummary {
  // The shape of "lda.mat" when the model holds one, used or not.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> lda_shape;
  std::uint64_t num_pdfs = 0;
  std::uint64_t num_gaussians = 0;
  std::uint64_t num_transition_ids = 0;
  std::uint64_t num_transition_states = 0;
  // final.mdl's own count; equal to num_transition_states after a success.
  std::uint64_t mdl_transition_states = 0;
  std::uint64_t feature_dim = 0;
  std::uint64_t num_phones = 0;  // "<eps>" included
  bool speaker_adapted = false;

  bool operator==(const ImportSummary&) const = default;
};

// Caps on what an import decompresses: per member (declared and streamed size)
// and over all members read. Far above real models (final.mdl of a large MFA
// model is tens of MB).
struct MfaImportLimits {
  std::size_t member_bytes = std::size_t(256) << 20;
  std::size_t total_bytes = std::size_t(512) << 20;
};

struct MfaImport {
  ModelBundle bundle;
  ImportSummary summary;
};

// Imports the model at `path` (an archive or a directory; symbolic links are
// followed). Failures (MfaImportError variants): Io when the path cannot be
// examined or opened, or a member cannot be read (then naming the member, and
// also when a member exceeds a size cap); Zip when the file is not a readable
// archive or an entry cannot be opened; Missing for an absent required member;
// BadContent for meta.json or phones.txt; Parse for a Kaldi member;
// Inconsistent when tree, topology and final.mdl disagree or the bundle fails
// the model-file consistency check.
MfaImport import_mfa_model(const std::filesystem::path& path, const MfaImportLimits& limits = {});

}  // namespace lumra::model
