// The field lists of the model file's records: each record's stored fields, in
// file order, described once. The encoder and the decoder (encoding.cpp) both walk
// these lists, so reading and writing cannot disagree about a record's layout.
//
// A record is listed as a tuple of pointers to its members, `kFields<T>`. A value
// is encoded by its type alone (codec.h): unsigned 32-bit integers as varint-u32,
// 64-bit sizes as varint-u64, signed 32-bit integers as zigzag, floats, bools,
// strings, enums (with their variant count in `kEnumCount`), matrices, and
// vectors, options, pairs and maps of these.
//
// Classes that keep invariants of their own (the phone table, the context
// dependency, the transition model) are stored through a plain record,
// `Stored<T>`, whose `to` copies the class's fields out and whose `from` builds
// the class back, refusing what the class would not hold ("invalid model: ...").
// The acoustic model is stored as the sequence of its mixtures; the tree as an
// enum over its three node kinds, each a record listed here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/model_file/bundle.h"

namespace lumra::model::encoding {

using kaldi::ContextDependency;
using kaldi::DeltaOptions;
using kaldi::DiagGmm;
using kaldi::EventMap;
using kaldi::FmllrOptions;
using kaldi::FmllrUpdateType;
using kaldi::GraphOptions;
using kaldi::HmmState;
using kaldi::MfccOptions;
using kaldi::Topology;
using kaldi::TopologyEntry;
using kaldi::TransitionModel;
using kaldi::Tuple;
using kaldi::WindowType;

// The members of record T in file order; defined for every record below.
template <class T>
inline constexpr auto kFields = nullptr;

// Variant count and name (for messages) of each stored enum.
template <class E>
struct EnumInfo;
template <>
struct EnumInfo<WindowType> {
  static constexpr std::uint32_t kCount = 6;
  static constexpr std::string_view kName = "WindowType";
};
template <>
struct EnumInfo<FmllrUpdateType> {
  static constexpr std::uint32_t kCount = 4;
  static constexpr std::string_view kName = "FmllrUpdateType";
};

// A class stored through a plain record; specialised below.
template <class T>
struct Stored;

// The phone table: the symbols in id order, then the index from symbol to id.
// Written sorted by symbol (byte order) so that a table always gives the same
// bytes; read in any order, a repeated symbol keeping its last id.
struct StoredPhones {
  std::vector<std::string> symbols;
  std::map<std::string, std::uint32_t> index;
};
template <>
struct Stored<base::SymbolTable> {
  using Record = StoredPhones;
  static StoredPhones to(const base::SymbolTable& phones);
  // Requires "<eps>" at id 0 and an index that maps each symbol to its own
  // position and nothing else.
  static base::SymbolTable from(StoredPhones&& stored);
};

// The context dependency: width, central position and tree. The width must lie
// in 1..kMaxContext and the central position inside the window.
struct StoredContext {
  std::uint64_t context_width = 0;
  std::uint64_t central_position = 0;
  EventMap to_pdf;
};
template <>
struct Stored<ContextDependency> {
  using Record = StoredContext;
  static StoredContext to(const ContextDependency& ctx);
  static ContextDependency from(StoredContext&& stored);
};

// The transition model's eight stored fields; TransitionModel::from_fields checks
// every table against the topology and the tuples.
struct StoredTransitions {
  Topology topology;
  std::vector<Tuple> tuples;
  std::vector<std::uint32_t> state_to_id;
  std::vector<std::uint32_t> id_to_state;
  std::vector<std::uint32_t> id_to_pdf;
  std::vector<float> log_probs;
  std::vector<float> non_self_loop_log_probs;
  std::uint64_t num_pdfs = 0;
};
template <>
struct Stored<TransitionModel> {
  using Record = StoredTransitions;
  static StoredTransitions to(const TransitionModel& tm);
  static TransitionModel from(StoredTransitions&& stored);
};

// ---------------------------------------------------------------------------
// The records, in the order they first appear in a file.

template <>
inline constexpr auto kFields<MfccOptions> =
    std::tuple{&MfccOptions::sample_rate,     &MfccOptions::frame_length_ms,
               &MfccOptions::frame_shift_ms,  &MfccOptions::dither,
               &MfccOptions::preemph,         &MfccOptions::remove_dc_offset,
               &MfccOptions::window,          &MfccOptions::round_to_power_of_two,
               &MfccOptions::snip_edges,      &MfccOptions::num_mel_bins,
               &MfccOptions::low_freq,        &MfccOptions::high_freq,
               &MfccOptions::num_ceps,        &MfccOptions::use_energy,
               &MfccOptions::energy_floor,    &MfccOptions::raw_energy,
               &MfccOptions::cepstral_lifter, &MfccOptions::htk_compat,
               &MfccOptions::vtln_warp,       &MfccOptions::blackman_coeff,
               &MfccOptions::vtln_low,        &MfccOptions::vtln_high};

template <>
inline constexpr auto kFields<DeltaOptions> = std::tuple{&DeltaOptions::order, &DeltaOptions::window};

template <>
inline constexpr auto kFields<StoredPhones> = std::tuple{&StoredPhones::symbols, &StoredPhones::index};

template <>
inline constexpr auto kFields<HmmState> = std::tuple{&HmmState::pdf_class, &HmmState::transitions};

template <>
inline constexpr auto kFields<TopologyEntry> = std::tuple{&TopologyEntry::phones, &TopologyEntry::states};

template <>
inline constexpr auto kFields<Topology> = std::tuple{&Topology::entries};

// The tree's node kinds, by variant index: Constant 0, Table 1, Split 2.
template <>
inline constexpr auto kFields<EventMap::Constant> = std::tuple{&EventMap::Constant::answer};
template <>
inline constexpr auto kFields<EventMap::Table> = std::tuple{&EventMap::Table::key, &EventMap::Table::children};
template <>
inline constexpr auto kFields<EventMap::Split> =
    std::tuple{&EventMap::Split::key, &EventMap::Split::yes_set, &EventMap::Split::yes, &EventMap::Split::no};

template <>
inline constexpr auto kFields<StoredContext> =
    std::tuple{&StoredContext::context_width, &StoredContext::central_position, &StoredContext::to_pdf};

template <>
inline constexpr auto kFields<Tuple> =
    std::tuple{&Tuple::phone, &Tuple::hmm_state, &Tuple::forward_pdf, &Tuple::self_loop_pdf};

template <>
inline constexpr auto kFields<StoredTransitions> = std::tuple{&StoredTransitions::topology,
                                                              &StoredTransitions::tuples,
                                                              &StoredTransitions::state_to_id,
                                                              &StoredTransitions::id_to_state,
                                                              &StoredTransitions::id_to_pdf,
                                                              &StoredTransitions::log_probs,
                                                              &StoredTransitions::non_self_loop_log_probs,
                                                              &StoredTransitions::num_pdfs};

template <>
inline constexpr auto kFields<DiagGmm> =
    std::tuple{&DiagGmm::weights, &DiagGmm::means_invvars, &DiagGmm::inv_vars, &DiagGmm::gconsts};

template <>
inline constexpr auto kFields<FmllrOptions> =
    std::tuple{&FmllrOptions::update_type, &FmllrOptions::min_count, &FmllrOptions::num_iters};

template <>
inline constexpr auto kFields<GraphOptions> = std::tuple{&GraphOptions::transition_scale,
                                                         &GraphOptions::self_loop_scale,
                                                         &GraphOptions::silence_phone,
                                                         &GraphOptions::silence_prob,
                                                         &GraphOptions::initial_silence_prob,
                                                         &GraphOptions::final_silence_correction,
                                                         &GraphOptions::final_non_silence_correction,
                                                         &GraphOptions::position_dependent};

template <>
inline constexpr auto kFields<PronProbEntry> =
    std::tuple{&PronProbEntry::pron_prob, &PronProbEntry::silence_after_prob, &PronProbEntry::silence_before_correction,
               &PronProbEntry::non_silence_before_correction};

template <>
inline constexpr auto kFields<PronProbs> =
    std::tuple{&PronProbs::by_word, &PronProbs::silence_prob, &PronProbs::initial_silence_prob,
               &PronProbs::final_silence_correction, &PronProbs::final_non_silence_correction};

// The seventeen fields of a model file's payload. The bundle has no empty form
// (nor has its transition model), so the decoder builds it from this list in one
// aggregate initialisation: the list must follow the members' declaration order,
// which a test checks.
template <>
inline constexpr auto kFields<ModelBundle> = std::tuple{&ModelBundle::origin,
                                                        &ModelBundle::phones,
                                                        &ModelBundle::silence_phones,
                                                        &ModelBundle::position_dependent,
                                                        &ModelBundle::mfcc,
                                                        &ModelBundle::deltas,
                                                        &ModelBundle::splice,
                                                        &ModelBundle::lda,
                                                        &ModelBundle::topology,
                                                        &ModelBundle::context_dependency,
                                                        &ModelBundle::transition_model,
                                                        &ModelBundle::am,
                                                        &ModelBundle::alignment_model,
                                                        &ModelBundle::fmllr,
                                                        &ModelBundle::graph,
                                                        &ModelBundle::pron_probs,
                                                        &ModelBundle::metadata};

}  // namespace lumra::model::encoding
