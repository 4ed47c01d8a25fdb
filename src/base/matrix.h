// Row-major dense matrices with strided views.
//
// `Matrix<T>` owns its elements (rows * cols, contiguous, row-major).
// `MatrixView<T>` / `MatrixView<const T>` refer to a block of rows and columns of
// some matrix: element (r, c) lives at data[r * stride + c]. Views never own.
#pragma once

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <span>
#include <vector>

#include "base/error.h"

namespace lumra::base {

// A view is only a pointer and a shape, so copying one never copies elements, and the viewed
// storage must outlive it.
template <class T>
class MatrixView {
 public:
  MatrixView() = default;
  // Takes pointer and shape as given without checks; a stride larger than cols is how a view
  // covers some columns of a wider matrix.
  MatrixView(T* data, std::size_t rows, std::size_t cols, std::size_t stride)
      : data_(data), rows_(rows), cols_(cols), stride_(stride) {}
  // A const view of a mutable view.
  template <class U>
  requires std::is_same_v<T, const U> MatrixView(const MatrixView<U>& o)
      : MatrixView(o.data(), o.rows(), o.cols(), o.stride()) {}

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t stride() const { return stride_; }
  T* data() const { return data_; }
  // Empty when either side is zero, so a 0x5 or 5x0 view is empty though it has a shape.
  bool empty() const { return rows_ == 0 || cols_ == 0; }

  T& operator()(std::size_t r, std::size_t c) const {
    // Bounds are only asserted, so builds with NDEBUG index without checking.
    assert(r < rows_ && c < cols_);
    return data_[r * stride_ + c];
  }
  std::span<T> row(std::size_t r) const {
    assert(r < rows_);
    return {data_ + r * stride_, cols_};
  }
  // Rows [r0, r0 + n), columns [c0, c0 + m).
  MatrixView block(std::size_t r0, std::size_t n, std::size_t c0, std::size_t m) const {
    assert(r0 + n <= rows_ && c0 + m <= cols_);
    // The block keeps the parent's stride: in a 4x6 matrix, block(1, 2, 3, 2) starts at data + 9,
    // and its element (1, 0) is data[15].
    return MatrixView(data_ + r0 * stride_ + c0, n, m, stride_);
  }
  MatrixView row_range(std::size_t r0, std::size_t n) const { return block(r0, n, 0, cols_); }

 private:
  T* data_ = nullptr;
  std::size_t rows_ = 0, cols_ = 0, stride_ = 0;
};

// Owns exactly rows * cols elements in one vector, row r starting at r * cols; operator(), row and
// view rely on that size.
template <class T>
class Matrix {
 public:
  Matrix() = default;
  // A shape whose element count does not fit in std::size_t is fatal
  // ("Matrix: {}x{} elements overflow"), never a smaller allocation.
  Matrix(std::size_t rows, std::size_t cols, T fill = T{})
      : rows_(rows), cols_(cols), data_(element_count(rows, cols), fill) {}
  // Adopts the vector only when its length is exactly rows * cols; any other length is fatal.
  Matrix(std::size_t rows, std::size_t cols, std::vector<T> data) : rows_(rows), cols_(cols), data_(std::move(data)) {
    if (data_.size() != element_count(rows, cols))
      fatal("Matrix: {} elements for a {}x{} matrix", data_.size(), rows, cols);
  }
  template <class U>
  explicit Matrix(MatrixView<U> v) : rows_(v.rows()), cols_(v.cols()), data_(v.rows() * v.cols()) {
    for (std::size_t r = 0; r < rows_; ++r) std::copy(v.row(r).begin(), v.row(r).end(), data_.begin() + r * cols_);
  }
  static Matrix identity(std::size_t n) {
    Matrix m(n, n);
    for (std::size_t i = 0; i < n; ++i) m(i, i) = T(1);
    return m;
  }

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  std::size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  T* data() { return data_.data(); }
  const T* data() const { return data_.data(); }
  // Direct access to the storage; changing its length outside resize breaks the rows * cols size
  // that indexing relies on.
  std::vector<T>& vec() { return data_; }
  const std::vector<T>& vec() const { return data_; }

  T& operator()(std::size_t r, std::size_t c) {
    assert(r < rows_ && c < cols_);
    return data_[r * cols_ + c];
  }
  const T& operator()(std::size_t r, std::size_t c) const {
    assert(r < rows_ && c < cols_);
    return data_[r * cols_ + c];
  }
  std::span<T> row(std::size_t r) { return {data_.data() + r * cols_, cols_}; }
  std::span<const T> row(std::size_t r) const { return {data_.data() + r * cols_, cols_}; }

  MatrixView<T> view() { return MatrixView<T>(data_.data(), rows_, cols_, cols_); }
  MatrixView<const T> view() const { return MatrixView<const T>(data_.data(), rows_, cols_, cols_); }
  // Implicit conversions let a Matrix be passed wherever a view is taken, such as the arguments of
  // matmul.
  operator MatrixView<T>() { return view(); }
  operator MatrixView<const T>() const { return view(); }

  void resize(std::size_t rows, std::size_t cols, T fill = T{}) {
    // Discards the old contents: every element becomes fill, not a reshape that keeps values; the
    // count is checked before rows_ and cols_ change.
    data_.assign(element_count(rows, cols), fill);
    rows_ = rows;
    cols_ = cols;
  }
  void fill(T v) { std::fill(data_.begin(), data_.end(), v); }

  // Compares rows_, cols_ and data_ in turn, so a 2x3 and a 3x2 matrix holding equal elements
  // differ.
  bool operator==(const Matrix&) const = default;

 private:
  static std::size_t element_count(std::size_t rows, std::size_t cols) {
    std::size_t n = 0;
    // GCC/Clang builtin reporting a wrapped product: 2^33 rows by 2^32 columns on a 64-bit size_t
    // is fatal, not a tiny allocation.
    if (__builtin_mul_overflow(rows, cols, &n)) fatal("Matrix: {}x{} elements overflow", rows, cols);
    return n;
  }

  std::size_t rows_ = 0, cols_ = 0;
  std::vector<T> data_;
};

using MatrixF = Matrix<float>;
using MatrixD = Matrix<double>;

}  // namespace lumra::base
