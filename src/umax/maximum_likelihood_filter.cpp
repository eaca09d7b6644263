#include "umax/maximum_likelihood_filter.h"

#include <cstddef>
#include <cstdint>

#include "model/motor_unit_train.h"

namespace {

// How the best choice on the suffix that starts at i was made.
enum class Pick : unsigned char {
    kNone,     // empty suffix
    kHead,     // the head alone (one candidate, or the head of two)
    kSecond,   // the second of two
    kBoth,     // both of two, far enough apart
    kSkip,     // without the head: the choice on the suffix at i + 1
    kHeadThen  // the head, then the choice on the suffix at next[i]
};

}  // namespace

MaximumLikelihoodFilter::MaximumLikelihoodFilter(double factor, std::vector<std::vector<Detection>>* blocks,
                                                 MotorUnitTrain* target)
    : factor_(factor), blocks_(blocks), target_(target) {}

MaximumLikelihoodFilter::~MaximumLikelihoodFilter() = default;

void MaximumLikelihoodFilter::run() {
    for (const std::vector<Detection>& block : *blocks_) {
        if (block.empty()) continue;
        const int spacing = static_cast<int>(block.front().expected_ipi * factor_);
        add_survivor(select_detections(block, spacing));
    }
}

void MaximumLikelihoodFilter::add_survivor(const Selection& s) {
    for (const Detection& d : s.firings) {
        // The new train becomes the copy's only holder once the pointer goes.
        RefPtr<Detection> copy = copy_detection(d);
        target_->track_.add(copy.get());
    }
}

Selection MaximumLikelihoodFilter::select_detections(std::vector<Detection> block, int spacing) {
    const std::size_t n = block.size();
    // score[i], pick[i] and next[i] describe the best choice on block[i ..].
    std::vector<double> score(n + 1, 0.0);
    std::vector<Pick> pick(n + 1, Pick::kNone);
    std::vector<std::size_t> next(n + 1, n);

    for (std::size_t i = n; i-- > 0;) {
        const std::size_t len = n - i;
        const double ci = block[i].certainty;
        if (len == 1) {
            score[i] = ci;
            pick[i] = Pick::kHead;
            continue;
        }
        if (len == 2) {
            const double c1 = block[i + 1].certainty;
            if (static_cast<std::int64_t>(block[i + 1].time) - block[i].time >= spacing) {
                score[i] = ci + c1;
                pick[i] = Pick::kBoth;
            } else if (c1 >= ci) {
                // Too close for both: the surer one, the later on a tie.
                score[i] = c1;
                pick[i] = Pick::kSecond;
            } else {
                score[i] = ci;
                pick[i] = Pick::kHead;
            }
            continue;
        }
        // First k >= i + 1 whose distance from the head reaches the spacing;
        // the distance only grows with k since the block ascends in time.
        const std::int64_t head = block[i].time;
        std::size_t lo = i + 1;
        std::size_t hi = n;
        while (lo < hi) {
            const std::size_t mid = lo + (hi - lo) / 2;
            if (static_cast<std::int64_t>(block[mid].time) - head >= spacing) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        const std::size_t k = lo;  // n when none: the empty suffix, score 0.0
        const double a = score[i + 1];
        const double b = ci + score[k];
        if (a <= b) {
            // Ties keep the head.
            score[i] = b;
            pick[i] = Pick::kHeadThen;
            next[i] = k;
        } else {
            score[i] = a;
            pick[i] = Pick::kSkip;
        }
    }

    Selection result;
    result.score = score[0];
    std::size_t i = 0;
    while (i < n) {
        switch (pick[i]) {
            case Pick::kNone:
                i = n;
                break;
            case Pick::kHead:
                result.firings.push_back(block[i]);
                i = n;
                break;
            case Pick::kSecond:
                result.firings.push_back(block[i + 1]);
                i = n;
                break;
            case Pick::kBoth:
                result.firings.push_back(block[i]);
                result.firings.push_back(block[i + 1]);
                i = n;
                break;
            case Pick::kSkip:
                ++i;
                break;
            case Pick::kHeadThen:
                result.firings.push_back(block[i]);
                i = next[i];
                break;
        }
    }
    return result;
}
