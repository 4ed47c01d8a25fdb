// The HMM transition structure of a training graph: self-loops and transition
// weights.
//
// After add_self_loops every state is entered by arcs of one kind only (epsilon, or
// the emitting arcs of one transition state) and carries the self-loop of that
// transition state, so a frame spent in an HMM state is a self-loop on the graph
// state that follows the state's forward transition. add_transition_probs then
// sets every arc's weight from its base weight and the transition model:
//   epsilon arc:  base_weight + t
//   self-loop:    -self_loop_scale * ln p(loop)
//   other arc:    base_weight - transition_scale * (ln p(arc) - ln p(leave state)) + t
// with t = -self_loop_scale * ln p(leave state) of the state's self-loop kind (0
// for a state without one): a forward arc carries its probability renormalised
// over the non-self-loop transitions, and the probability of leaving a state is
// charged on the arcs that leave the graph state carrying its self-loop.
// Single-precision arithmetic throughout.
//
// Each call changes only the graph it is given; the model is read only, so graphs
// are processed on several threads at once.
#pragma once

#include "kaldi/hmm/graph.h"

namespace lumra::kaldi {

class TransitionModel;

// Splits states entered by arcs of several kinds (the first kind met keeps the
// state; each further kind gets a new state with a copy of its arcs and of its
// final cost), redirects arcs to the state of their kind, fills
// `self_loop_states`, appends the self-loop arcs and rebuilds `final_costs`.
// Runs once, on a graph without self-loop arcs. A transition id outside the model
// or an arc to a state that does not exist is a fatal error.
void add_self_loops(TrainingGraph& graph, const TransitionModel& model);

// Recomputes every arc's `weight` from `base_weight`, `self_loop_states` and the
// model's current probabilities; repeatable (the result does not depend on earlier
// runs). Fatal error for a transition id or transition state outside the model.
void add_transition_probs(TrainingGraph& graph, const TransitionModel& model, float transition_scale,
                          float self_loop_scale);

}  // namespace lumra::kaldi
