// Pieces shared by the benchmark programs: random models and the table of
// figures printed after the runs.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <utility>

#include "base/matrix.h"
#include "kaldi/gmm/diag.h"

namespace lumra::bench {

// A diagonal GMM with equal weights and the given means and variances, one row
// per Gaussian.
inline kaldi::DiagGmm equal_weight_gmm(const base::MatrixF& means, const base::MatrixF& vars) {
  const std::size_t gauss = means.rows(), dim = means.cols();
  kaldi::DiagGmm g;
  g.weights.assign(gauss, 1.0f / static_cast<float>(gauss));
  g.means_invvars = base::MatrixF(gauss, dim);
  g.inv_vars = base::MatrixF(gauss, dim, 1.0f);
  g.set_means_vars(means, vars);
  return g;
}

// Figures the benchmarks record by name, for the summary printed after the runs.
inline std::map<std::string, double>& rates() {
  static std::map<std::string, double> r;
  return r;
}

// Runs the benchmarks named on the command line; false on an unknown argument.
inline bool run_benchmarks(int& argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return true;
}

}  // namespace lumra::bench
