// Encoding and decoding of the model bundle's parts in the model-file codec.
//
// `ModelFile` (model_file.h) is the interface for files; these functions are the
// pieces it is made of, open to tests and tools that build or inspect payloads.
// Each record's layout is described once, in fields.h, and both directions follow
// from that description.
// Decoders throw codec::CodecError; the ones that assemble a part whose own
// invariants they can check (the phone table, the context dependency, the
// transition model) refuse an inconsistent one with "invalid model: ...".
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "model/model_file/bundle.h"
#include "model/model_file/codec.h"

namespace lumra::model::encoding {

// Throws CodecError "invalid model: {what}".
[[noreturn]] void invalid(const std::string& what);

// SymbolTable: the symbols, then the index as (symbol, id) pairs. The writer puts
// the index pairs in ascending byte order of the symbols; the reader accepts any
// order (a repeated symbol keeps its last id) and requires "<eps>" at id 0 and an
// index that maps each symbol to its own position and nothing else.
void put_phones(codec::Writer& w, const base::SymbolTable& phones);
base::SymbolTable get_phones(codec::Reader& r);

void put_mfcc(codec::Writer& w, const kaldi::MfccOptions& o);
kaldi::MfccOptions get_mfcc(codec::Reader& r);

void put_topology(codec::Writer& w, const kaldi::Topology& topology);
kaldi::Topology get_topology(codec::Reader& r);

// An EventMap node at nesting level `depth` (the root is level 1); deeper than
// kMaxEventMapDepth is refused on both sides, so neither recurses further.
void put_event_map(codec::Writer& w, const kaldi::EventMap& map, std::size_t depth = 1);
kaldi::EventMap get_event_map(codec::Reader& r, std::size_t depth = 1);

// Context width, central position, tree. The width must lie in 1..kMaxContext and
// the central position inside the window.
void put_context_dependency(codec::Writer& w, const kaldi::ContextDependency& ctx);
kaldi::ContextDependency get_context_dependency(codec::Reader& r);

// The eight stored fields; the reader hands them to TransitionModel::from_fields,
// which checks every table against the topology and the tuples.
void put_transition_model(codec::Writer& w, const kaldi::TransitionModel& tm);
kaldi::TransitionModel get_transition_model(codec::Reader& r);

// A sequence of DiagGmm (the stored part of an AmDiagGmm).
void put_gmms(codec::Writer& w, const kaldi::AmDiagGmm& am);
std::vector<kaldi::DiagGmm> get_gmms(codec::Reader& r);

void put_graph(codec::Writer& w, const kaldi::GraphOptions& g);
kaldi::GraphOptions get_graph(codec::Reader& r);

void put_pron_probs(codec::Writer& w, const PronProbs& pp);
PronProbs get_pron_probs(codec::Reader& r);

// The seventeen fields in order. The reader does not run find_inconsistency.
void put_bundle(codec::Writer& w, const ModelBundle& b);
ModelBundle get_bundle(codec::Reader& r);

// A rough size of the encoded bundle, to reserve the output once.
std::size_t size_hint(const ModelBundle& b);

}  // namespace lumra::model::encoding
