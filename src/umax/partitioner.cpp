#include "umax/partitioner.h"

#include <iterator>

Partitioner::Partitioner(std::multimap<int, Detection>* firings, std::vector<std::vector<Detection>>* blocks,
                         double rate)
    : rate_(rate), firings_(firings), blocks_(blocks) {
    blocks_->clear();
    if (firings_->empty()) return;

    const Detection& first = firings_->begin()->second;
    // The product 5 * E0 is an integer one; only then is it scaled by the rate.
    const std::int64_t five_e0 = 5 * static_cast<std::int64_t>(first.expected_ipi);
    block_end_ = first_block_end(first.time, static_cast<double>(five_e0) * rate_);

    current_.push_back(first);
    for (auto it = std::next(firings_->begin()); it != firings_->end(); ++it) {
        const Detection& d = it->second;
        if (d.time > block_end_) {
            blocks_->push_back(current_);
            current_.clear();
            // One step per candidate, from the candidate's own expected
            // interval: a candidate far past the boundary does not drag it
            // along to itself.
            block_end_ = static_cast<std::int64_t>(rate_ * 5.0 * d.expected_ipi + static_cast<double>(block_end_));
        }
        if (d.certainty > 0.0) current_.push_back(d);
        if (std::next(it) == firings_->end()) blocks_->push_back(current_);
    }
}

Partitioner::~Partitioner() = default;

std::int64_t Partitioner::first_block_end(std::int32_t t0, double length) {
    // Negative would walk backwards forever; NaN would never compare.
    if (!(length > 0.0)) length = 0.0;
    // Tested before each step, so the result is the end of the block that
    // holds t0 (not the one after it), and -1 when t0 is before the grid.
    std::int64_t b = -1;
    // A zero length steps one sample at a time (s + 0.0 is s exactly), so the
    // walk would end on t0 itself: take it at once rather than walk a long
    // recording sample by sample.
    if (length == 0.0) return t0 < 0 ? b : t0;
    while (b < t0) {
        const std::int64_t s = b + 1;
        b = static_cast<std::int64_t>(static_cast<double>(s) + length);
    }
    return b;
}
