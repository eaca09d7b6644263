// A read-only view of a stretch of a multichannel signal: the same samples
// of every channel of a MultiChannelSignal, read in place. A segment's
// samples are such a view, over storage it owns or over the 50 kHz recording.
//
// The view holds no samples of its own. It keeps a pointer to the storage of
// the signal's outer vector (the vector of channels) and reads each
// channel's data() at every access: it follows a channel whose samples move
// (a channel reassigned or grown) and shows whatever the channels hold when
// it is read. It is invalid, and reading it is undefined, once
//   - the outer vector's storage is freed or replaced: the signal destroyed,
//     moved from or into (as by an assignment from a temporary), swapped, or
//     reallocated (grown past its capacity);
//   - the signal holds fewer channels than the view, or a channel fewer than
//     first + length samples.
// It cannot be made from a temporary signal (those constructors are
// deleted): the view would outlive what it reads once the statement ends.
// Nothing can be written through a view; code that needs to change samples
// copies them (to_signal, copy_to) or writes into storage it owns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <vector>

#include "signal/multi_channel_signal.h"

class SignalView {
public:
    using Channel = std::span<const double>;

    // No channels, no samples.
    SignalView() = default;

    // The whole of x. LengthMismatchEx when a channel's length differs from
    // channel 0's. Explicit, so that a view is never made behind the caller's
    // back.
    explicit SignalView(const MultiChannelSignal& x);

    // Samples first .. first + length - 1 of every channel of x.
    // OutOfRangeEx unless every channel holds them all. A signal without
    // channels holds no samples: its view has length 0, whatever was asked.
    SignalView(const MultiChannelSignal& x, std::size_t first, std::size_t length);

    // A view of a temporary would read freed storage once the statement ends.
    SignalView(const MultiChannelSignal&&) = delete;
    SignalView(const MultiChannelSignal&&, std::size_t, std::size_t) = delete;

    // Channel count.
    std::size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // Samples per channel.
    std::size_t length() const { return length_; }

    // Channel c (no bounds check, as for the signal it views).
    Channel operator[](std::size_t c) const { return Channel(channels_[c].data() + first_, length_); }

    // Whether this view reads the storage of x (any of its channels).
    bool reads(const MultiChannelSignal& x) const { return count_ > 0 && channels_ == x.data(); }

    // A copy of the samples, owned by the caller.
    MultiChannelSignal to_signal() const;

    // Copies the samples into y, reusing y's storage where it has room: the
    // same values as y = to_signal(). y may be the very signal this view
    // reads; y then keeps its storage and holds the viewed samples alone, so
    // the view stays valid only when it started at sample 0.
    void copy_to(MultiChannelSignal& y) const;

    // Channels in order, each as a Channel.
    class Iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Channel;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = Channel;

        Iterator() = default;
        Iterator(const SignalView* view, std::size_t c) : view_(view), c_(c) {}
        Channel operator*() const { return (*view_)[c_]; }
        Iterator& operator++() {
            ++c_;
            return *this;
        }
        Iterator operator++(int) {
            Iterator before = *this;
            ++c_;
            return before;
        }
        bool operator==(const Iterator& other) const { return c_ == other.c_; }

    private:
        const SignalView* view_ = nullptr;
        std::size_t c_ = 0;
    };
    Iterator begin() const { return Iterator(this, 0); }
    Iterator end() const { return Iterator(this, count_); }

private:
    const std::vector<double>* channels_ = nullptr;
    std::size_t count_ = 0;
    std::size_t first_ = 0;
    std::size_t length_ = 0;
};

// Samples per channel (a view's channels all have the same length).
inline int sample_count(const SignalView& x) { return static_cast<int>(x.length()); }

// Whether a and b have the same channel count and length and every sample
// has the same bits (so 0.0 and -0.0 differ, and a NaN equals its own bits).
bool same_bits(const SignalView& a, const SignalView& b);
