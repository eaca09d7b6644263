/*
 * The calibration pass runs the state machine over sampled segments and wraps the results in a
 * Run. The AnchorGenerator then sets the certainty axes and every detection's acceptance. The pass
 * keeps units with enough certain detections and, while their close-pair fraction is too high,
 * steps k1, k2 and k3 down and recounts. The certainty axes are saved before the generator
 * overwrites them in the parameter set, and clean_up writes them back. The run and context are
 * dropped before clean_up empties the knowledge base.
 */
#include "processing/tracking/acceptance_region_evaluator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "app/knowledge_base.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "model/track.h"
#include "params/parameter_set.h"
#include "processing/tracking/anchor_generator.h"
#include "processing/templates/motor_unit_template.h"
#include "processing/states/state_context.h"
#include "processing/states/state_machine.h"
#include "processing/templates/template_trail.h"
#include "signal/data_segment.h"

AcceptanceRegionEvaluator::AcceptanceRegionEvaluator(KnowledgeBase* knowledge_base)
    : knowledge_base_(knowledge_base) {}

void AcceptanceRegionEvaluator::process() {
    if (knowledge_base_ == nullptr || knowledge_base_->parameters_ == nullptr) throw NullPointerEx();
    KnowledgeBase& kb = *knowledge_base_;

    parameters_ = kb.parameters_;
    ParameterSet& p = *parameters_;
    // The segment index starts at start_segment; below -1 it would reach
    // before the first segment.
    if (p.start_segment < -1) {
        std::cerr << "Invalid parameter: start_segment = " << p.start_segment << " (the recording has "
                  << kb.active_segments_.size() << " active segments)" << std::endl;
        throw BadParameterFileEx();
    }
    // Saved here, before the AnchorGenerator below widens these three values in p, so that
    // clean_up can put them back.
    cert_k1_ = p.cert_k1;
    cert_k2_ = p.cert_k2;
    cert_k2s_ = p.cert_k2s;
    valid_total_ = 0;
    min_valid_ = p.min_valid_per_unit;
    window_ = p.close_pair_window;

    set_template_parameters(p);
    auto context = std::make_unique<StateContext>(parameters_, knowledge_base_);
    run_segments(*context);

    run_ = RefPtr<Run>::adopt(new Run(parameters_, context->results_.get()));
    // Construction alone does the work: it rewrites the certainty axes and the acceptance of every
    // detection in run_; the object is not used afterwards.
    AnchorGenerator anchor(run_.get(), knowledge_base_);

    select_units();
    count_close_pairs();
    // Each round lowers the acceptance region, e.g. k1 0.50, k2 0.30, k3 0.20 become 0.49, 0.292,
    // 0.192, then recounts over the same selected units.
    while (too_many_close_pairs()) {
        const double k1 = p.k1, k2 = p.k2, k3 = p.k3;
        p.k1 -= 0.01;
        p.k2 -= 0.008;
        p.k3 -= 0.008;
        // Values so large that the steps vanish in their rounding would keep
        // this loop going for ever.
        if (p.k1 == k1 && p.k2 == k2 && p.k3 == k3) {
            std::cerr << "Invalid parameter: k1, k2 and k3 are too large to lower" << std::endl;
            throw BadParameterFileEx();
        }
        count_close_pairs();
    }

    // Released before the context whose results it was built from.
    run_.reset();
    context.reset();
    clean_up();
    trace_process_end("AcceptanceRegionEvaluator", "AcceptanceRegionEvaluator::process");
}

void AcceptanceRegionEvaluator::run_segments(StateContext& context) {
    const ParameterSet& p = *parameters_;
    const std::vector<DataSegment*>& segments = knowledge_base_->active_segments_;
    const int n = static_cast<int>(segments.size());
    const int first = p.start_segment == -1 ? 0 : p.start_segment;
    // The bound counts down from the limit as first grows, and stops short
    // of the last active segment.
    const int bound = std::min(p.calibration_segment_limit - first - 1, n - 1);
    // Example: limit 100 and start_segment 20 give first 20 and bound min(79, n - 1), so indexes
    // 20 to 78 are visited.
    for (int i = first; i < bound; ++i) {
        DataSegment* segment = segments[static_cast<std::size_t>(i)];
        if (segment->number_ >= first && segment->number_ % 10 == 0) run_state_machine(context, segment);
    }
}

void AcceptanceRegionEvaluator::select_units() {
    for (const auto& [id, entry] : run_->results_->track_entries_) {
        std::int32_t count = 0;
        for (const Detection* d : entry.track_.detections_)
            if (d->is_certain()) ++count;
        if (count >= min_valid_) {
            // Copies the entry, so the counts below read a snapshot; select_units runs once, so
            // valid_total_ is not doubled.
            selected_.insert_or_assign(id, entry);
            valid_total_ += count;
        }
    }
}

void AcceptanceRegionEvaluator::count_close_pairs() {
    close_ = 0;
    total_ = 0;
    for (const auto& [id, entry] : selected_) count_unit(entry.track_);
}

void AcceptanceRegionEvaluator::count_unit(const Track& track) {
    const std::vector<Detection*>& detections = track.detections_;
    if (detections.empty()) return;
    const ParameterSet& p = *parameters_;
    // The first detection always seeds the reference time, whatever its class; after that, only
    // firings inside the region move it.
    std::int32_t previous = detections.front()->time;
    for (std::size_t i = 1; i < detections.size(); ++i) {
        const Detection& d = *detections[i];
        // Only classes 0, 2 and 3 are counted; every other class is passed over without touching
        // previous.
        if (d.class_code != 0 && d.class_code != 2 && d.class_code != 3) continue;
        const double a = std::fabs(1.0 - d.scale);
        const double e = d.error;
        if (a <= p.k1 && e <= p.k2 && a * a + e * e <= p.k3) {
            if (std::llabs(static_cast<long long>(d.time) - previous) < window_) ++close_;
            ++total_;
            previous = d.time;
        }
    }
}

bool AcceptanceRegionEvaluator::too_many_close_pairs() const {
    // 0 / 0 gives not-a-number, which is never above the rate.
    const float rate = static_cast<float>(close_) / static_cast<float>(total_);
    return static_cast<double>(rate) > parameters_->frontend_error_rate;
}

void AcceptanceRegionEvaluator::clean_up() {
    KnowledgeBase& kb = *knowledge_base_;
    // The map object stays; only its trails are dropped.
    if (kb.template_trails_ != nullptr) kb.template_trails_->trails_.clear();
    kb.segment_detections_.clear();
    kb.templates_.clear();
    ParameterSet& p = *parameters_;
    p.cert_k1 = cert_k1_;
    p.cert_k2 = cert_k2_;
    p.cert_k2s = cert_k2s_;
    // Template ids restart, so the main pass numbers its templates from 0 again.
    NEXT_TEMPLATE_ID = 0;
}
