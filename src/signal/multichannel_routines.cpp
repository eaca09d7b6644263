#include "signal/multichannel_routines.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <span>

#include "model/exceptions.h"
#include "signal/vector_routines.h"

namespace {

// Index of the first largest |v| (v not empty).
std::size_t first_largest_abs(const std::vector<double>& v) {
    std::size_t best = 0;
    double best_abs = std::fabs(v[0]);
    for (std::size_t i = 1; i < v.size(); ++i) {
        const double a = std::fabs(v[i]);
        if (a > best_abs) {
            best_abs = a;
            best = i;
        }
    }
    return best;
}

// Index of the first largest signed value, searched from -DBL_MAX
// (0 when no sample exceeds it).
std::size_t first_largest_signed(const std::vector<double>& v) {
    std::size_t best = 0;
    double best_value = -DBL_MAX;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] > best_value) {
            best_value = v[i];
            best = i;
        }
    }
    return best;
}

}  // namespace

int sample_count(const MultiChannelSignal& x) {
    if (x.empty()) return 0;
    const std::size_t n = x[0].size();
    for (const auto& channel : x)
        if (channel.size() != n) throw LengthMismatchEx();
    return static_cast<int>(n);
}

void zero_channels(MultiChannelSignal& x) {
    for (auto& channel : x) std::fill(channel.begin(), channel.end(), 0.0);
}

void resize_channels(MultiChannelSignal& x, int n) {
    const std::size_t size = static_cast<std::size_t>(std::max(n, 0));
    for (auto& channel : x) channel.resize(size, 0.0);
}

MultiChannelSignal delay_channels(const MultiChannelSignal& x, int n) {
    MultiChannelSignal y;
    y.reserve(x.size());
    for (const auto& channel : x) y.push_back(delay_vector(channel, n));
    return y;
}

MultiChannelSignal advance_channels(const MultiChannelSignal& x, int n) {
    MultiChannelSignal y;
    y.reserve(x.size());
    for (const auto& channel : x) y.push_back(advance_vector(channel, n));
    return y;
}

MultiChannelSignal convolve_channels(const MultiChannelSignal& x, const std::vector<double>& h) {
    MultiChannelSignal y;
    y.reserve(x.size());
    for (const auto& channel : x) y.push_back(convolve_vectors(channel, h));
    return y;
}

namespace {

// extract_interval of a signal's channels or of a view's: the same checks in
// the same order. A signal's channels are not checked for equal lengths
// (each is sliced on its own), so a signal is not read through a view.
template <class Channels>
MultiChannelSignal extract_channels(const Channels& x, const Interval& r) {
    MultiChannelSignal y;
    y.reserve(x.size());
    for (const std::span<const double> channel : x) {
        // Checked per channel: a signal without channels gives an empty
        // signal whatever the interval.
        if (r.empty) throw EmptyIntervalEx();
        y.push_back(slice_vector(channel, r.first, r.last));
    }
    return y;
}

}  // namespace

MultiChannelSignal extract_interval(const MultiChannelSignal& x, const Interval& r) {
    return extract_channels(x, r);
}

MultiChannelSignal extract_interval(const SignalView& x, const Interval& r) { return extract_channels(x, r); }

double energy(const MultiChannelSignal& x) {
    double sum = 0.0;
    for (const auto& channel : x)
        for (double v : channel) sum += v * v;
    return sum;
}

double inner_product(const MultiChannelSignal& a, const MultiChannelSignal& b) {
    // The walk is over b's channels; a may carry more, but never fewer.
    if (a.size() < b.size())
        throw ChannelMismatchEx(static_cast<int>(b.size()), static_cast<int>(a.size()));
    double sum = 0.0;
    for (std::size_t c = 0; c < b.size(); ++c) {
        const std::size_t n = std::min(a[c].size(), b[c].size());
        double dot = 0.0;
        for (std::size_t i = 0; i < n; ++i) dot += a[c][i] * b[c][i];
        sum += dot;
    }
    return sum;
}

void subtract_scaled(MultiChannelSignal& x, const MultiChannelSignal& t, int position, int offset,
                     double scale) {
    const long long x_count = sample_count(x);
    const long long t_count = sample_count(t);
    // The walk is over x's channels and reads t[c]; t may carry more.
    if (t.size() < x.size())
        throw ChannelMismatchEx(static_cast<int>(x.size()), static_cast<int>(t.size()));
    const long long d = static_cast<long long>(position) - offset;
    const long long begin = std::max(d, 0LL);
    const long long end = std::min(x_count, d + t_count);
    for (std::size_t c = 0; c < x.size(); ++c) {
        double* xc = x[c].data();
        const double* tc = t[c].data();
        for (long long i = begin; i < end; ++i) xc[i] -= scale * tc[i - d];
    }
}

double max_abs(const MultiChannelSignal& x) {
    double best = -1.0;
    for (const auto& channel : x) {
        if (channel.empty()) continue;
        const double a = std::fabs(channel[first_largest_abs(channel)]);
        if (a > best) best = a;
    }
    return best;
}

double max_value(const MultiChannelSignal& x) {
    double best = -1.0;
    for (const auto& channel : x) {
        double m = -DBL_MAX;
        for (double v : channel)
            if (v > m) m = v;
        if (!(best >= m)) best = m;
    }
    return best;
}

int argmax_abs_sample(const MultiChannelSignal& x) {
    int channel = -1;
    int sample = -1;
    double value = -1.0;
    max_abs_location(x, channel, sample, value);
    return sample;
}

namespace {

// Over the channels that have samples, each offering the sample `pick`
// chooses: the channel whose sample has the largest magnitude (the first of
// equal ones) and that sample's index. Returns the magnitude; with no such
// channel, -1.0 and channel and sample unchanged.
double largest_picked(const MultiChannelSignal& x, std::size_t (*pick)(const std::vector<double>&), int& channel,
                      int& sample) {
    double best = -1.0;
    for (std::size_t c = 0; c < x.size(); ++c) {
        if (x[c].empty()) continue;
        const std::size_t i = pick(x[c]);
        const double a = std::fabs(x[c][i]);
        if (a > best) {
            best = a;
            channel = static_cast<int>(c);
            sample = static_cast<int>(i);
        }
    }
    return best;
}

// The signed-maximum rule shared by argmax_channel and argmax_sample.
void signed_argmax(const MultiChannelSignal& x, int& channel, int& sample) {
    channel = -1;
    sample = -1;
    largest_picked(x, first_largest_signed, channel, sample);
}

}  // namespace

int argmax_channel(const MultiChannelSignal& x) {
    int channel, sample;
    signed_argmax(x, channel, sample);
    return channel;
}

int argmax_sample(const MultiChannelSignal& x) {
    int channel, sample;
    signed_argmax(x, channel, sample);
    return sample;
}

void max_abs_location(const MultiChannelSignal& x, int& channel, int& sample, double& value) {
    value = largest_picked(x, first_largest_abs, channel, sample);
}
