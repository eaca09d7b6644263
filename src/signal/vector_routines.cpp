#include "signal/vector_routines.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <limits>

#include "model/exceptions.h"

std::vector<double> zero_vector(int n) {
    return std::vector<double>(static_cast<std::size_t>(std::max(n, 0)), 0.0);
}

std::vector<double> copy_vector(const std::vector<double>& v) { return v; }

void assign_vector(std::vector<double>& a, const std::vector<double>& b) {
    if (&a != &b) a = b;
}

std::vector<double> scale_vector(double s, const std::vector<double>& v) {
    std::vector<double> y(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) y[i] = s * v[i];
    return y;
}

std::vector<double> subtract_vectors(const std::vector<double>& a, const std::vector<double>& b) {
    const std::size_t common = std::min(a.size(), b.size());
    std::vector<double> y(std::max(a.size(), b.size()));
    for (std::size_t i = 0; i < common; ++i) y[i] = a[i] - b[i];
    for (std::size_t i = common; i < a.size(); ++i) y[i] = a[i];
    for (std::size_t i = common; i < b.size(); ++i) y[i] = -b[i];
    return y;
}

std::vector<double> convolve_vectors(const std::vector<double>& x, const std::vector<double>& h) {
    const std::ptrdiff_t nx = static_cast<std::ptrdiff_t>(x.size());
    const std::ptrdiff_t nh = static_cast<std::ptrdiff_t>(h.size());
    const std::ptrdiff_t ny = nx + nh - 1;
    if (ny <= 0) return {};
    std::vector<double> y(static_cast<std::size_t>(ny));
    for (std::ptrdiff_t n = 0; n < ny; ++n) {
        // Terms are added in order of increasing x index, starting from 0.0,
        // so the result does not depend on how the loop is arranged.
        const std::ptrdiff_t k_first = std::max<std::ptrdiff_t>(0, n - (nh - 1));
        const std::ptrdiff_t k_last = std::min(n, nx - 1);
        double sum = 0.0;
        for (std::ptrdiff_t k = k_first; k <= k_last; ++k) sum += x[k] * h[n - k];
        y[n] = sum;
    }
    return y;
}

std::vector<double> delay_vector(const std::vector<double>& v, int n) {
    if (n < 0) throw NegativeIndexEx();
    std::vector<double> y(v.size() + static_cast<std::size_t>(n), 0.0);
    std::copy(v.begin(), v.end(), y.begin() + n);
    return y;
}

std::vector<double> advance_vector(const std::vector<double>& v, int n) {
    if (n < 0) throw NegativeIndexEx();
    if (static_cast<std::size_t>(n) >= v.size()) return {};
    return std::vector<double>(v.begin() + n, v.end());
}

std::vector<double> slice_vector(std::span<const double> v, int a, int b) {
    if (a < 0) throw NegativeIndexEx();
    const long long length = static_cast<long long>(b) - a + 1;
    if (length <= 0) return {};
    // The samples are copied straight in and only the part past the end of
    // v is zero-filled: every output sample is written once.
    std::vector<double> y;
    y.reserve(static_cast<std::size_t>(length));
    const long long available = static_cast<long long>(v.size()) - a;
    const long long copied = std::min(length, available);
    if (copied > 0) y.assign(v.begin() + a, v.begin() + a + copied);
    y.resize(static_cast<std::size_t>(length), 0.0);
    return y;
}

double vector_std_dev(const std::vector<double>& v) {
    if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
    // Weighting by w = 1/n rather than dividing by n keeps the rounding of
    // the values the later thresholds were tuned on.
    const double w = 1.0 / static_cast<double>(v.size());
    double sum = 0.0;
    for (double value : v) sum += value;
    const double mean = w * sum;
    double squares = 0.0;
    for (double value : v) {
        const double d = value - mean;
        squares += d * d;
    }
    return std::sqrt(w * squares);
}

std::vector<int> unit_histogram(const std::vector<double>& v) {
    std::vector<int> counts(41, 0);
    for (double value : v) {
        const double q = value * 40.0;
        // Convert only what lands in a bin: converting NaN or a value far out
        // of int range is undefined. (-1, 41) truncates to exactly -0..40.
        if (!(q > -1.0 && q < 41.0)) continue;
        const int bin = static_cast<int>(q);
        if (bin >= 0 && bin <= 40) ++counts[bin];
    }
    return counts;
}

int first_max_index(const std::vector<double>& v) {
    double best = -DBL_MAX;
    int index = 0;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] > best) {
            best = v[i];
            index = static_cast<int>(i);
        }
    }
    return index;
}
