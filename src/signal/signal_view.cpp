#include "signal/signal_view.h"

#include <cstring>

#include "model/exceptions.h"
#include "signal/multichannel_routines.h"

SignalView::SignalView(const MultiChannelSignal& x)
    : channels_(x.data()), count_(x.size()), first_(0), length_(static_cast<std::size_t>(sample_count(x))) {}

SignalView::SignalView(const MultiChannelSignal& x, std::size_t first, std::size_t length)
    : channels_(x.data()), count_(x.size()), first_(first), length_(x.empty() ? 0 : length) {
    for (const std::vector<double>& channel : x)
        if (first > channel.size() || length > channel.size() - first) throw OutOfRangeEx();
}

MultiChannelSignal SignalView::to_signal() const {
    MultiChannelSignal y;
    y.reserve(count_);
    for (Channel channel : *this) y.emplace_back(channel.begin(), channel.end());
    return y;
}

void SignalView::copy_to(MultiChannelSignal& y) const {
    if (reads(y)) {
        // Copying a channel onto itself would read samples as it overwrites
        // them; instead each channel drops what lies before and after the
        // view, in place. y has at least count_ channels (else the view is
        // invalid), so dropping the others does not move y's storage.
        y.resize(count_);
        for (std::vector<double>& channel : y) {
            channel.erase(channel.begin(), channel.begin() + static_cast<std::ptrdiff_t>(first_));
            channel.resize(length_);
        }
        return;
    }
    y.resize(count_);
    for (std::size_t c = 0; c < count_; ++c) {
        const Channel channel = (*this)[c];
        y[c].assign(channel.begin(), channel.end());
    }
}

bool same_bits(const SignalView& a, const SignalView& b) {
    if (a.size() != b.size() || a.length() != b.length()) return false;
    for (std::size_t c = 0; c < a.size(); ++c) {
        if (a.length() == 0) break;
        if (std::memcmp(a[c].data(), b[c].data(), a.length() * sizeof(double)) != 0) return false;
    }
    return true;
}
