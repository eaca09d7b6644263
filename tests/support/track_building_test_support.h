// Fixture shared by the tests of the track steps: a run context holding the
// main pass's results, its active segments and the holders of every
// detection, indexed the way the main pass indexes them. The tracks the
// steps build, and the chains, trains and units built from them, are freed
// when the test ends, as the process end would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/detection_holder.h"
#include "model/ref_count.h"
#include "model/track.h"
#include "model/detection_record.h"
#include "processing/states/results.h"
#include "signal/data_segment.h"
#include "support/in_process_run.h"
#include "support/run_context.h"

namespace track_test {

// One firing decided by the main pass. Certain: class 0 or 3, acceptance
// below 1.0, no rival template.
struct Firing {
    std::int32_t unit;
    std::int32_t segment;
    std::int32_t time;
    std::int32_t class_code = 3;
    double acceptance = 0.5;
    bool uncertain = false;
};

inline Firing certain(std::int32_t unit, std::int32_t segment, std::int32_t time) {
    return {unit, segment, time, 3, 0.5, false};
}

// Class 2 (a new template) is never certain, whatever its fit.
inline Firing loose(std::int32_t unit, std::int32_t segment, std::int32_t time) {
    return {unit, segment, time, 2, 0.5, false};
}

inline std::vector<std::int32_t> times_of(const Track& t) {
    std::vector<std::int32_t> out;
    for (const Detection* d : t.detections_) out.push_back(d->time);
    return out;
}

class TrackBuildingTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_.emplace();
        kb_ = std::make_unique<KnowledgeBase>();
        kb_->run_tag_ = 1;
        results_ = RefPtr<Results>::adopt(new Results(kb_.get(), false));
    }

    // Safe to call twice: a table test renews the fixture for each case.
    void TearDown() override {
        if (kb_ != nullptr) release_tracks_and_later(*kb_);
        kb_.reset();
        results_.reset();
        segments_.clear();
        saved_.reset();
    }

    // Active segments numbered first .. last, one quiet sample each.
    void add_segments(std::int32_t first, std::int32_t last) {
        for (std::int32_t n = first; n <= last; ++n) {
            segments_.push_back(RefPtr<DataSegment>::adopt(new DataSegment({{0.0}}, 5000 * n, n, 0.0, 1)));
            kb_->active_segments_.push_back(segments_.back().get());
        }
    }

    // Files the firings in the results, then gives every detection of the
    // results a holder: ascending unit id, each unit in time order, filed
    // under its segment number.
    void file(const std::vector<Firing>& firings) {
        std::vector<DetectionRecord> records;
        for (const Firing& f : firings) {
            DetectionRecord r;
            r.template_id = f.unit;
            r.segment = f.segment;
            r.time = f.time;
            r.class_code = f.class_code;
            r.acceptance = f.acceptance;
            r.uncertain = f.uncertain;
            records.push_back(r);
        }
        results_->store(records);
        kb_->run_detection_holders_.clear();
        kb_->holder_index_.clear();
        kb_->segment_detections_.clear();
        for (std::int32_t id : results_->template_ids()) {
            for (Detection* d : results_->find(id).track_.detections_) {
                kb_->run_detection_holders_.push_back(std::make_unique<DetectionHolder>());
                DetectionHolder* h = kb_->run_detection_holders_.back().get();
                h->detection_ = d;
                kb_->holder_index_[d] = h;
                kb_->segment_detections_[d->segment].push_back(h);
            }
        }
    }

    // The detection of the unit at that time (the tests give each a time of
    // its own).
    Detection* detection(std::int32_t unit, std::int32_t time) {
        for (Detection* d : results_->find(unit).track_.detections_)
            if (d->time == time) return d;
        ADD_FAILURE() << "no detection of unit " << unit << " at " << time;
        return nullptr;
    }

    std::unique_ptr<KnowledgeBase> kb_;
    RefPtr<Results> results_;

private:
    std::vector<RefPtr<DataSegment>> segments_;
    std::optional<SavedProcessValues> saved_;
};

// The trace line that ends a step, alone on its line: `tabs` tabs,
// "~*~Ending function ", source "::" trace, then the elapsed-time line
// ("\t\t\t\t***Duration So Far: " minutes ":" seconds "***").
inline bool is_ending_trace(const std::string& line, const std::string& tabs, const std::string& source,
                            const std::string& trace) {
    const std::string head = tabs + "~*~Ending function " + source + "::" + trace + "\t\t\t\t***Duration So Far: ";
    const std::string tail = "***\n";
    if (line.size() < head.size() + tail.size() || line.compare(0, head.size(), head) != 0 ||
        line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
        return false;
    const std::string time = line.substr(head.size(), line.size() - head.size() - tail.size());
    const std::size_t colon = time.find(':');
    if (colon == 0 || colon == std::string::npos || colon + 1 == time.size()) return false;
    return time.find_first_not_of("0123456789") == colon &&
           time.find_first_not_of("0123456789.e-+", colon + 1) == std::string::npos;
}

}  // namespace track_test
