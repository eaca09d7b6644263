#include "model/track.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "model/detection.h"
#include "model/exceptions.h"

namespace {

constexpr std::int32_t kNoInterval = std::numeric_limits<std::int32_t>::max();

// Differences are taken in 64 bits so that extreme sample indices cannot
// overflow; real intervals always fit in 32.
std::int64_t gap(const Detection* later, const Detection* earlier) {
    return static_cast<std::int64_t>(later->time) - static_cast<std::int64_t>(earlier->time);
}

}  // namespace

Track::Track() = default;

Track::Track(const Track& other)
    : detections_(other.detections_),
      segments_(other.segments_),
      min_ipi_cache_(other.min_ipi_cache_),
      min_ipi_valid_(other.min_ipi_valid_) {
    for (Detection* d : detections_) d->add_ref();
}

Track& Track::operator=(const Track& other) {
    // Take the new references before giving up the old ones: in a
    // self-assignment, or when the target holds the last reference to a
    // detection of the source, releasing first would delete it.
    std::vector<Detection*> taken = other.detections_;
    for (Detection* d : taken) d->add_ref();
    detections_.swap(taken);
    for (Detection* d : taken) d->release();
    segments_ = other.segments_;
    min_ipi_cache_ = other.min_ipi_cache_;
    min_ipi_valid_ = other.min_ipi_valid_;
    return *this;
}

Track::~Track() {
    for (Detection* d : detections_) d->release();
}

void Track::add(Detection* d) {
    auto pos = detections_.end();
    while (pos != detections_.begin() && (*(pos - 1))->time >= d->time) --pos;
    detections_.insert(pos, d);
    d->add_ref();
    segments_.insert(d->segment);
    min_ipi_valid_ = false;
}

void Track::add_all(const std::vector<Detection*>& d) {
    if (&d == &detections_) {
        // Adding a track to itself: walk a snapshot, the inserts would
        // invalidate the walk otherwise.
        const std::vector<Detection*> snapshot = d;
        for (Detection* x : snapshot) add(x);
        return;
    }
    for (Detection* x : d) add(x);
}

void Track::remove(Detection* d) {
    auto it = std::find(detections_.begin(), detections_.end(), d);
    if (it == detections_.end()) throw NotFoundEx();
    detections_.erase(it);
    min_ipi_valid_ = false;
    d->release();
}

double Track::mean_ipi() const {
    const std::size_t n = detections_.size();
    if (n < 2) {
        // One firing has no interval (0/0); an empty track is treated alike.
        return std::numeric_limits<double>::quiet_NaN();
    }
    std::int64_t sum = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) sum += std::llabs(gap(detections_[i + 1], detections_[i]));
    return static_cast<double>(sum) / static_cast<double>(n - 1);
}

std::int32_t Track::min_ipi() {
    std::int64_t best = kNoInterval;
    for (std::size_t i = 1; i < detections_.size(); ++i) best = std::min(best, gap(detections_[i], detections_[i - 1]));
    min_ipi_cache_ = static_cast<std::int32_t>(best);
    min_ipi_valid_ = true;
    return min_ipi_cache_;
}

std::int32_t Track::min_ipi_filtered() const {
    if (detections_.size() <= 1) return -1;
    const Detection* prev = detections_[0];
    std::int64_t best = kNoInterval;
    bool found = false;
    for (std::size_t i = 1; i < detections_.size(); ++i) {
        const Detection* d = detections_[i];
        // Uncertain firings are skipped entirely: they do not move the
        // starting point of the next gap.
        if (!d->is_certain()) continue;
        const std::int64_t g = std::llabs(gap(d, prev));
        if (g < best) {
            best = g;
            found = true;
        }
        prev = d;
    }
    return found ? static_cast<std::int32_t>(best) : -1;
}

double Track::median_ipi() const {
    const std::size_t n = detections_.size();
    if (n < 2) return static_cast<double>(kNoInterval);
    std::vector<std::int64_t> gaps;
    gaps.reserve(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) gaps.push_back(std::llabs(gap(detections_[i + 1], detections_[i])));
    std::sort(gaps.begin(), gaps.end());
    // Upper of the two middle intervals for an even count.
    return static_cast<double>(gaps[(n - 1) / 2]);
}

Track Track::merge(const Track& a, const Track& b) {
    // Interleave by time, taking a's detection first among equal times, so
    // that which of two detections of one segment survives is fixed: the
    // earlier one, and a's on a tie.
    Track r;
    auto take = [&r](Detection* d) {
        if (r.segments_.find(d->segment) == r.segments_.end()) r.add(d);
    };
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.detections_.size() && j < b.detections_.size()) {
        if (b.detections_[j]->time < a.detections_[i]->time)
            take(b.detections_[j++]);
        else
            take(a.detections_[i++]);
    }
    while (i < a.detections_.size()) take(a.detections_[i++]);
    while (j < b.detections_.size()) take(b.detections_[j++]);
    return r;
}
