// Single-channel routines: zero-filling, shifting, slicing, convolution and
// statistics on one channel of samples. They allocate only their results.
#pragma once

#include <span>
#include <vector>

// n zeros (empty for n <= 0).
std::vector<double> zero_vector(int n);

// A copy of v.
std::vector<double> copy_vector(const std::vector<double>& v);

// a becomes a copy of b; nothing happens when a and b are the same object.
void assign_vector(std::vector<double>& a, const std::vector<double>& b);

// s * v[i] for every i.
std::vector<double> scale_vector(double s, const std::vector<double>& v);

// Length max(len a, len b): a[i] - b[i] where both have the index, a[i] where
// only a has it, -b[i] where only b has it.
std::vector<double> subtract_vectors(const std::vector<double>& a, const std::vector<double>& b);

// Full linear convolution, len x + len h - 1 samples, each output accumulated
// over increasing x index. Empty when both inputs are empty.
std::vector<double> convolve_vectors(const std::vector<double>& x, const std::vector<double>& h);

// n zeros followed by v. Throws NegativeIndexEx when n < 0.
std::vector<double> delay_vector(const std::vector<double>& v, int n);

// v without its first n samples; empty when n >= len v.
// Throws NegativeIndexEx when n < 0.
std::vector<double> advance_vector(const std::vector<double>& v, int n);

// b - a + 1 samples: v[a..min(b, len v - 1)] at positions 0.., zeros after.
// Empty when b < a. Throws NegativeIndexEx when a < 0. Reads v in place (a
// vector or a view's channel).
std::vector<double> slice_vector(std::span<const double> v, int a, int b);

// Population standard deviation, computed as sqrt(w * sum((v - mean)^2)) with
// w = 1.0 / n and mean = w * sum(v). NaN for an empty vector.
double vector_std_dev(const std::vector<double>& v);

// 41 counts: value v goes to bin trunc(v * 40.0) when that bin is 0..40;
// values outside that range (and NaN) are not counted.
std::vector<int> unit_histogram(const std::vector<double>& v);

// Index of the first maximum of v: a running maximum that starts at -DBL_MAX
// with index 0 and is replaced only by a strictly greater value, so the
// earliest of equal values wins and NaN never does. 0 for an empty vector
// (callers test for an empty vector first).
int first_max_index(const std::vector<double>& v);
