/*
 * Tests how TransitionModel numbers its transition states and transition ids, and the tables and
 * queries built on that numbering. Each transition state is one (phone, hmm state, forward pdf,
 * self-loop pdf) tuple, taken in ascending order. Each transition id is one arc of that state's
 * HMM state, counted from 1, and index 0 of the per-id tables is a placeholder. Most tests start
 * from the Monophone fixture and check exact ids, log probabilities and error messages. checked()
 * reports construction failures as base::Error and enforces BuildLimits. import_log_probs replaces
 * probabilities by tuple, and from_fields rebuilds a model from its stored tables, rejecting any
 * inconsistent set.
 */
#include "kaldi/hmm/transition.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../alloc_counter.h"
#include "../fatal_matchers.h"
#include "base/log.h"

namespace lumra::test {

using namespace lumra::kaldi;

namespace {

using Ids = std::vector<std::uint32_t>;

// Silence phone 1 (5 states), non-silence phones 2 and 3 (3 states), one pdf per
// (phone, pdf class): pdfs 0-4 for phone 1, 5-7 for phone 2, 8-10 for phone 3.
struct Monophone {
  // Phone 1 gets the 5-state silence entry, and phones 2 and 3 get the 3-state non-silence entry.
  Topology topo = build_topology(Ids{1}, Ids{2, 3}, 5, 3);
  ContextDependency ctx = make_ctx(topo, {{1}, {2}, {3}});

  // Phones in one inner set end up with the same pdfs, as the shared-pdf test shows with {2, 3};
  // leaves counts the pdf numbers handed out.
  static ContextDependency make_ctx(const Topology& t, std::vector<std::vector<std::uint32_t>> sets) {
    std::int32_t leaves = 0;
    std::vector<bool> share(sets.size(), false);
    return ContextDependency(1, 0, stub_map_for_phone_sets(sets, t, share, leaves));
  }
};

TEST(Tuple, OrderAndText) {
  // Tuples compare field by field, so hmm_state decides before any pdf: (3, 0, 9, 9) sorts before
  // (3, 1, 2, 2).
  EXPECT_LT((Tuple{3, 0, 9, 9}), (Tuple{3, 1, 2, 2}));
  EXPECT_LT((Tuple{3, 1, 2, 2}), (Tuple{4, 0, 0, 0}));
  EXPECT_EQ(fmt::format("{}", Tuple{4, 1, 17, 17}),
            "Tuple { phone: 4, hmm_state: 1, forward_pdf: 17, self_loop_pdf: 17 }");
}

TEST(TransitionModel, DefaultMonophoneNumbering) {
  const Monophone m;
  const TransitionModel tm(m.ctx, m.topo);
  // One tuple per emitting state, in ascending order.
  std::vector<Tuple> expected;
  // Transition states 1..5 belong to phone 1, 6..8 to phone 2 and 9..11 to phone 3.
  for (std::uint32_t j = 0; j < 5; ++j) expected.push_back({1, j, j, j});
  for (std::uint32_t j = 0; j < 3; ++j) expected.push_back({2, j, 5 + j, 5 + j});
  for (std::uint32_t j = 0; j < 3; ++j) expected.push_back({3, j, 8 + j, 8 + j});
  EXPECT_EQ(tm.tuples(), expected);
  EXPECT_EQ(tm.num_transition_states(), 11u);
  EXPECT_EQ(tm.num_pdfs(), 11u);
  // Silence: 4 + 4 + 4 + 4 + 2 = 18 ids; each non-silence phone 3 + 2 + 1 = 6.
  EXPECT_EQ(tm.state_to_id(), (Ids{0, 1, 5, 9, 13, 17, 19, 22, 24, 25, 28, 30, 31}));
  // The per-id tables have 31 entries because index 0 is a placeholder with state 0, pdf 0 and log
  // probability 0.
  EXPECT_EQ(tm.num_transition_ids(), 30u);
  EXPECT_EQ(tm.id_to_state().size(), 31u);
  EXPECT_EQ(tm.id_to_state()[0], 0u);
  EXPECT_EQ(tm.id_to_pdf()[0], 0u);
  EXPECT_EQ(tm.log_probs()[0], 0.0f);
  EXPECT_EQ(tm.non_self_loop_log_probs()[0], 0.0f);

  // Self-loops: silence states 0..4 loop at arc 0, 0, 1, 2, 0; non-silence only
  // the middle state.
  const std::vector<std::optional<std::uint32_t>> loops = {
      1, 5, 10, 15, 17, std::nullopt, 22, std::nullopt, std::nullopt, 28, std::nullopt};
  // A self-loop id is its state's first id plus the arc's index, for example state 3: 9 + 1 = 10
  // and state 4: 13 + 2 = 15.
  for (std::uint32_t s = 1; s <= 11; ++s) EXPECT_EQ(tm.self_loop_of(s), loops[s - 1]) << "state " << s;
  Ids self_loops, finals;
  for (std::uint32_t id = 1; id <= 30; ++id) {
    if (tm.is_self_loop(id)) self_loops.push_back(id);
    if (tm.is_final(id)) finals.push_back(id);
  }
  EXPECT_EQ(self_loops, (Ids{1, 5, 10, 15, 17, 22, 28}));
  // Final ids are arcs into the final state: silence state 5's exit 18, and for each non-silence
  // phone both state 0's third arc (21, 27) and state 2's exit (24, 30).
  EXPECT_EQ(finals, (Ids{18, 21, 24, 27, 30}));

  // Per-id queries for the arcs of phone 2.
  for (std::uint32_t id = 19; id <= 24; ++id) {
    EXPECT_EQ(tm.transition_id_to_phone(id), 2u);
    EXPECT_EQ(tm.transition_id_to_pdf(id), 5 + tm.transition_id_to_hmm_state(id));
  }
  // Id 23 lies in state 7 (phone 2, hmm state 1), whose ids start at 22, so it is arc index 1.
  EXPECT_EQ(tm.transition_id_to_transition_state(23), 7u);
  EXPECT_EQ(tm.transition_id_to_transition_index(23), 1u);
  EXPECT_EQ(tm.transition_id_to_hmm_state(23), 1u);
  // Transition state 5 is silence hmm state 4, so its pdf class is 4.
  EXPECT_EQ(tm.transition_state_to_pdf_class(5), 4);
  // Id 19 is one of three equal arcs of non-silence state 0, and id 18 is the last silence state's
  // 0.25 exit.
  EXPECT_EQ(tm.transition_log_prob(19), std::log(1.0f / 3.0f));
  EXPECT_EQ(tm.transition_log_prob(18), std::log(0.25f));
  // ln(1 - p) of the self-loop probability, in single precision at run time.
  auto non_self_loop = [](float p) {
    volatile float log_p = std::log(p);
    return std::log(1.0f - std::exp(log_p));
  };
  // State 1 loops with 0.25, giving ln 0.75, and state 5 loops with 0.75, giving ln 0.25.
  EXPECT_EQ(tm.non_self_loop_log_prob(1), non_self_loop(0.25f));
  EXPECT_EQ(tm.non_self_loop_log_prob(5), non_self_loop(0.75f));
  EXPECT_EQ(tm.non_self_loop_log_prob(6), 0.0f);  // no self-loop

  // A pdf that the tree does not give that (phone, hmm state) is fatal.
  EXPECT_EQ(TupleToTransitionState(tm, 1, 0, 0, 0), 1u);
  EXPECT_EQ(TupleToTransitionState(tm, 3, 2, 10, 10), 11u);
  EXPECT_FATAL(TupleToTransitionState(tm, 3, 2, 9, 9),
               "TupleToTransitionState: no tuple (3, 2, 9, 9) -- incompatible tree and model?");

  // The result is the sorted union of the listed phones' pdfs, whatever order the phones come in,
  // and empty for no phones.
  EXPECT_EQ(tm.pdfs_for_phones(Ids{}), Ids{});
  EXPECT_EQ(tm.pdfs_for_phones(Ids{1}), (Ids{0, 1, 2, 3, 4}));
  EXPECT_EQ(tm.pdfs_for_phones(Ids{3, 1}), (Ids{0, 1, 2, 3, 4, 8, 9, 10}));

  // Index errors name the list's length and the index.
  EXPECT_FATAL(tm.transition_id_to_pdf(31), "index out of bounds: the len is 31 but the index is 31");
  EXPECT_FATAL(tm.non_self_loop_log_prob(12), "index out of bounds: the len is 12 but the index is 12");
  EXPECT_FATAL(tm.transition_state_to_tuple(12), "index out of bounds: the len is 11 but the index is 11");
  EXPECT_FATAL_PREFIX(tm.transition_state_to_tuple(0), "index out of bounds: the len is 11 but the index is ");

  // Sized by id plus one so ids index it directly; accumulate adds each weight, so 1.0 + 0.5 gives
  // 1.5.
  std::vector<double> counts(tm.num_transition_ids() + 1, 0.0);
  TransitionModel::accumulate(5, 1.0, counts);
  TransitionModel::accumulate(5, 0.5, counts);
  EXPECT_EQ(counts[5], 1.5);
  EXPECT_FATAL(TransitionModel::accumulate(31, 1.0, counts), "index out of bounds: the len is 31 but the index is 31");

  const TransitionModel copy = tm.clone();
  EXPECT_EQ(copy, tm);
}

TEST(TransitionModel, SharedPdfsKeepTheirOwnIds) {
  Monophone m;
  // Phones 2 and 3 share one set of pdfs, which leaves 8 pdfs, while their tuples still differ by
  // phone and keep separate ids.
  m.ctx = Monophone::make_ctx(m.topo, {{1}, {2, 3}});
  const TransitionModel tm(m.ctx, m.topo);
  EXPECT_EQ(tm.num_pdfs(), 8u);
  EXPECT_EQ(tm.transition_state_to_tuple(6), (Tuple{2, 0, 5, 5}));
  EXPECT_EQ(tm.transition_state_to_tuple(9), (Tuple{3, 0, 5, 5}));
  EXPECT_EQ(tm.num_transition_ids(), 30u);
  // Ids 19 and 25 are the first arcs of hmm state 0 of phones 2 and 3, and both map to pdf 5.
  EXPECT_EQ(tm.transition_id_to_pdf(19), tm.transition_id_to_pdf(25));
}

Topology one_entry(std::vector<HmmState> states) {
  Topology t;
  t.entries.push_back({{1}, std::move(states)});
  return t;
}

TEST(TransitionModel, ProbabilityWarningsAndFloors) {
  // A tree that answers pdf 0 for every query.
  const ContextDependency ctx(1, 0, EventMap::constant(0));
  base::log::CaptureLog log;
  // A certain self-loop floors the non-self-loop probability; 1.5 is kept with a warning.
  const TransitionModel tm(ctx, one_entry({{0, {{0, 1.0f}, {1, 1.5f}}}, {-1, {}}}));
  EXPECT_EQ(tm.transition_log_prob(1), 0.0f);
  EXPECT_EQ(tm.transition_log_prob(2), std::log(1.5f));
  EXPECT_EQ(tm.non_self_loop_log_prob(1), std::log(1e-10f));
  EXPECT_NEAR(tm.non_self_loop_log_prob(1), -23.02585f, 1e-4f);
  const auto floor = log.find("non-self-loop probability <= 0", base::log::Level::Warn);
  ASSERT_EQ(floor.size(), 1u);
  EXPECT_EQ(floor[0].target, "lumra_kaldi::hmm::transition");
  EXPECT_EQ(floor[0].field("non_self_loop_prob"), "0");
  const auto above = log.find("transition probability greater than one", base::log::Level::Warn);
  ASSERT_EQ(above.size(), 1u);
  EXPECT_EQ(above[0].field("prob"), "1.5");

  // Zero and NaN probabilities are both fatal, with the same message.
  EXPECT_FATAL(TransitionModel(ctx, one_entry({{0, {{0, 0.5f}, {1, 0.0f}}}, {-1, {}}})),
               "zero probability in topology; remove the entry instead");
  EXPECT_FATAL(TransitionModel(ctx, one_entry({{0, {{0, 0.5f}, {1, NAN}}}, {-1, {}}})),
               "zero probability in topology; remove the entry instead");
}

TEST(TransitionModel, ConstructionErrors) {
  const Monophone m;
  EXPECT_FATAL(TransitionModel(m.ctx, Topology{}), "topology covers no phones");
  // Pdf class 1 has no state in an entry with classes 0 and 2.
  EXPECT_FATAL(TransitionModel(ContextDependency(1, 0, EventMap::constant(0)),
                               one_entry({{0, {{1, 1.0f}}}, {2, {{2, 1.0f}}}, {-1, {}}})),
               "no hmm-state for phone 1 pdf-class 1");
  // A tree with no answers: warnings for every (phone, class), then no tuples.
  base::log::CaptureLog log;
  // A table with no children answers nothing, so each of the 11 (phone, class) pairs warns, no
  // tuples are made, and the empty-model assertion fires.
  EXPECT_FATAL(TransitionModel(ContextDependency(1, 0, EventMap::table(-1, {})), m.topo),
               "assertion failed: self.num_transition_ids() != 0 && self.num_transition_states() != 0");
  const auto warnings = log.find("GetPdfInfo: no pdfs for this (phone, pdf-class)", base::log::Level::Warn);
  ASSERT_EQ(warnings.size(), 11u);
  EXPECT_EQ(warnings[0].target, "lumra_kaldi::hmm::context");
  EXPECT_EQ(warnings[0].field("phone"), "1");
  EXPECT_EQ(warnings[0].field("pdf_class"), "0");
  // A phone the tree does not know is left out after its warnings.
  log.clear();
  // Phone 4 is unknown to m.ctx: its three classes warn, and the model keeps the 11 states of
  // phones 1..3.
  const TransitionModel partial(m.ctx, build_topology(Ids{1}, Ids{2, 3, 4}, 5, 3));
  EXPECT_EQ(partial.num_transition_states(), 11u);
  EXPECT_EQ(log.find("GetPdfInfo: no pdfs for this (phone, pdf-class)").size(), 3u);
}

// A tree and topology read from outside: what the constructor stops on is an
// ordinary error, and limits stop a build before it grows past them.
TEST(TransitionModel, CheckedBuild) {
  const Monophone m;
  // Returns "same" when checked() matches the unchecked constructor, and otherwise the error
  // message.
  auto build = [](const ContextDependency& ctx, const Topology& t, TransitionModel::BuildLimits limits = {}) {
    try {
      const TransitionModel built = TransitionModel::checked(ctx, t, limits);
      return built == TransitionModel(ctx, t) ? std::string("same") : std::string("differs");
    } catch (const base::Error& e) {
      return e.message();
    }
  };
  EXPECT_EQ(build(m.ctx, m.topo), "same");
  EXPECT_EQ(build(m.ctx, Topology{}), "topology covers no phones");
  const ContextDependency flat(1, 0, EventMap::constant(0));
  EXPECT_EQ(build(flat, one_entry({{0, {{1, 1.0f}}}, {2, {{2, 1.0f}}}, {-1, {}}})),
            "no hmm-state for phone 1 pdf-class 1");
  EXPECT_EQ(build(flat, one_entry({{0, {{0, 0.0f}, {1, 1.0f}}}, {-1, {}}})),
            "zero probability in topology; remove the entry instead");
  EXPECT_EQ(build(ContextDependency(1, 0, EventMap::table(-1, {})), m.topo),
            "assertion failed: self.num_transition_ids() != 0 && self.num_transition_states() != 0");
  Topology unordered = m.topo;
  // Entry 1's phones become {3, 2}, and checked() requires each entry's phones in ascending order.
  std::swap(unordered.entries.back().phones[0], unordered.entries.back().phones[1]);
  EXPECT_EQ(build(m.ctx, unordered), "topology entry 1 has phones out of order");
  // 11 transition states with 30 transition ids.
  EXPECT_EQ(build(m.ctx, m.topo, {.max_states = 11, .max_ids = 30}), "same");
  EXPECT_EQ(build(m.ctx, m.topo, {.max_states = 10}), "more than 10 transition states");
  EXPECT_EQ(build(m.ctx, m.topo, {.max_ids = 29}), "more than 29 transition ids");
}

// A tree whose leaves carry huge pdf ids (as a corrupt imported tree may) costs
// memory for the pdfs it reaches, not for every smaller id.
TEST(TransitionModel, HugePdfIdsAllocateNoListPerPossiblePdf) {
  constexpr std::uint32_t kHuge = 1u << 24;
  std::vector<std::optional<EventMap>> leaves;
  // Pdfs kHuge, 7 and kHuge - 1 go to classes 0, 1 and 2 of phone 1.
  leaves.emplace_back(EventMap::constant(kHuge));
  leaves.emplace_back(EventMap::constant(7));
  leaves.emplace_back(EventMap::constant(kHuge - 1));
  const ContextDependency ctx(1, 0, EventMap::table(-1, std::move(leaves)));
  const std::size_t before = test::thread_allocated_bytes();
  const TransitionModel tm(ctx, build_topology(Ids{}, Ids{1}, 5, 3));
  // Under 1 MiB is allocated even though num_pdfs, the largest pdf plus one, is 2^24 + 1.
  EXPECT_LT(test::thread_allocated_bytes() - before, std::size_t{1} << 20);
  EXPECT_EQ(tm.num_pdfs(), kHuge + 1);
  EXPECT_EQ(tm.tuples(), (std::vector<Tuple>{{1, 0, kHuge, kHuge}, {1, 1, 7, 7}, {1, 2, kHuge - 1, kHuge - 1}}));
  // Id 4 is the first arc of transition state 2 (hmm state 1), after the three ids of state 1, so
  // its pdf is 7.
  EXPECT_EQ(tm.transition_id_to_pdf(4), 7u);
}

TEST(TransitionModel, ImportLogProbs) {
  const Monophone m;
  TransitionModel tm(m.ctx, m.topo);
  const TransitionModel before = tm;

  std::map<Tuple, std::vector<float>> probs;
  try {
    // With an empty map, the first tuple in order is reported missing.
    tm.import_log_probs(probs);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "no imported probabilities for tuple Tuple { phone: 1, hmm_state: 0, forward_pdf: 0, self_loop_pdf: 0 }");
  }
  for (std::uint32_t s = 1; s <= tm.num_transition_states(); ++s) {
    std::vector<float> values;
    // Each state's values follow its ids in order, and id k gets -0.1 * k.
    for (auto id = tm.state_to_id()[s]; id < tm.state_to_id()[s + 1]; ++id) values.push_back(-0.1f * float(id));
    probs[tm.transition_state_to_tuple(s)] = values;
  }
  auto short_probs = probs;
  // Tuple (2, 1, 6, 6) is state 7, which has 2 arcs, so one imported value is too few.
  short_probs[Tuple{2, 1, 6, 6}].pop_back();
  try {
    tm.import_log_probs(short_probs);
    ADD_FAILURE() << "no error";
  } catch (const base::Error& e) {
    EXPECT_EQ(e.message(),
              "tuple Tuple { phone: 2, hmm_state: 1, forward_pdf: 6, self_loop_pdf: 6 }: 2 transitions here, 1 "
              "imported");
  }
  // The failed imports left the model unchanged.
  EXPECT_EQ(tm, before);

  base::log::CaptureLog log;
  tm.import_log_probs(probs);
  for (std::uint32_t id = 1; id <= 30; ++id) EXPECT_EQ(tm.transition_log_prob(id), -0.1f * float(id));
  // Id 22 is state 7's self-loop, and its non-self-loop value is recomputed from the imported log
  // probability.
  volatile float self_loop = tm.transition_log_prob(22);  // computed at run time, like the model
  EXPECT_EQ(tm.non_self_loop_log_prob(7), std::log(1.0f - std::exp(self_loop)));
  // Every imported probability is below one, so no warning is logged.
  EXPECT_TRUE(log.events().empty());
}

TEST(TransitionModel, FromFieldsChecksEveryField) {
  const Monophone m;
  const TransitionModel tm(m.ctx, m.topo);
  // Copies every stored field, lets tweak alter them, and rebuilds the model through from_fields.
  auto rebuild = [&](auto&& tweak) {
    Topology topo = tm.topology();
    auto tuples = tm.tuples();
    auto s2i = tm.state_to_id();
    auto i2s = tm.id_to_state();
    auto i2p = tm.id_to_pdf();
    auto lp = tm.log_probs();
    auto nsl = tm.non_self_loop_log_probs();
    std::size_t num_pdfs = tm.num_pdfs();
    tweak(topo, tuples, s2i, i2s, i2p, lp, nsl, num_pdfs);
    return TransitionModel::from_fields(topo, tuples, s2i, i2s, i2p, lp, nsl, num_pdfs);
  };
  EXPECT_EQ(rebuild([](auto&...) {}), tm);
  auto expect_error = [&](auto&& tweak) { EXPECT_THROW(rebuild(tweak), base::Error); };
  // Each tweak breaks one field: an arc past the states, phones out of order, unsorted tuples, a
  // tuple naming no hmm state or phone, no tuples, a shifted id range, an extra id, a wrong pdf, a
  // log-probability list of the wrong length, or num_pdfs.
  expect_error([](Topology& t, auto&...) { t.entries[1].states[0].transitions[0].first = 9; });
  expect_error([](Topology& t, auto&...) { t.entries[1].phones = {3, 2}; });
  expect_error([](Topology&, std::vector<Tuple>& t, auto&...) { std::swap(t[0], t[1]); });
  expect_error([](Topology&, std::vector<Tuple>& t, auto&...) { t.back().hmm_state = 7; });
  expect_error([](Topology&, std::vector<Tuple>& t, auto&...) { t.back().phone = 9; });
  expect_error([](Topology&, std::vector<Tuple>& t, auto&...) { t.clear(); });
  expect_error([](Topology&, auto&, Ids& s2i, auto&...) { s2i[3] += 1; });
  expect_error([](Topology&, auto&, Ids&, Ids& i2s, auto&...) { i2s.push_back(11); });
  expect_error([](Topology&, auto&, Ids&, Ids&, Ids& i2p, auto&...) { i2p[4] = 1; });
  expect_error([](Topology&, auto&, Ids&, Ids&, Ids&, std::vector<float>& lp, auto&...) { lp.pop_back(); });
  expect_error([](Topology&, auto&, Ids&, Ids&, Ids&, auto&, std::vector<float>& nsl, auto&) { nsl.push_back(0); });
  expect_error([](Topology&, auto&, Ids&, Ids&, Ids&, auto&, auto&, std::size_t& n) { n = 12; });
}

}  // namespace
}  // namespace lumra::test
