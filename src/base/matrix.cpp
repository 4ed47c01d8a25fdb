/*
 * Float matrix products on row-major strided views through CBLAS sgemm. Each product checks shapes
 * first (fatal on mismatch), returns early for an empty output, zeroes the output itself when the
 * inner dimension is zero, and only then pins BLAS to one thread. It then calls sgemm with alpha 1
 * and beta 0, passing each view's stride as its leading dimension, so c is overwritten, never
 * accumulated into.
 */
#include "base/matrix.h"

#include <cblas.h>

#include <mutex>

namespace lumra::base {
namespace {

// Parallelism comes from the per-utterance split, so BLAS itself runs one thread.
void blas_single_threaded_once() {
  static std::once_flag once;
  // The static once_flag makes only the first matmul in the process set the thread count;
  // concurrent first callers wait for it.
  std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Requires ac == br, cr == ar and cc == bc; callers pass b's dimensions swapped when b is read
// transposed.
void check_shapes(std::size_t ar, std::size_t ac, std::size_t br, std::size_t bc, std::size_t cr, std::size_t cc,
                  const char* op) {
  if (ac != br || cr != ar || cc != bc)
    fatal("{}: shape mismatch ({}x{} by {}x{} into {}x{})", op, ar, ac, br, bc, cr, cc);
}

}  // namespace

void matmul(MatrixView<const float> a, MatrixView<const float> b, MatrixView<float> c) {
  check_shapes(a.rows(), a.cols(), b.rows(), b.cols(), c.rows(), c.cols(), "matmul");
  if (c.empty()) return;
  // A zero-length inner product is 0, so each row of c is zeroed here without calling BLAS.
  if (a.cols() == 0) {
    for (std::size_t r = 0; r < c.rows(); ++r) std::fill(c.row(r).begin(), c.row(r).end(), 0.0f);
    return;
  }
  blas_single_threaded_once();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, static_cast<int>(a.rows()), static_cast<int>(b.cols()),
              static_cast<int>(a.cols()), 1.0f, a.data(), static_cast<int>(a.stride()), b.data(),
              static_cast<int>(b.stride()), 0.0f, c.data(), static_cast<int>(c.stride()));
}

void matmul_transposed(MatrixView<const float> a, MatrixView<const float> b, MatrixView<float> c) {
  // b is read transposed, so a's columns must equal b's columns: a 2x3 with a 4x3 b gives a 2x4 c.
  check_shapes(a.rows(), a.cols(), b.cols(), b.rows(), c.rows(), c.cols(), "matmul_transposed");
  if (c.empty()) return;
  if (a.cols() == 0) {
    for (std::size_t r = 0; r < c.rows(); ++r) std::fill(c.row(r).begin(), c.row(r).end(), 0.0f);
    return;
  }
  blas_single_threaded_once();
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(a.rows()), static_cast<int>(b.rows()),
              static_cast<int>(a.cols()), 1.0f, a.data(), static_cast<int>(a.stride()), b.data(),
              static_cast<int>(b.stride()), 0.0f, c.data(), static_cast<int>(c.stride()));
}

}  // namespace lumra::base
