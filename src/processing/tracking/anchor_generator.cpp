#include "processing/tracking/anchor_generator.h"

#include <algorithm>

#include "model/detection.h"
#include "model/exceptions.h"
#include "model/timer.h"
#include "processing/tracking/run.h"

AnchorGenerator::AnchorGenerator(Run* run, KnowledgeBase* /*knowledge_base*/) {
    if (run == nullptr || !run->parameters_ || !run->results_) throw NullPointerEx();
    ParameterSet& parameters = *run->parameters_;

    // The floors of the axes sit just inside the start values, so that an
    // axis from the parameter file only ever widens the ellipse.
    k1_ -= 0.02;
    k2_ -= 0.02;
    k2s_ -= 0.02;
    k1_ = std::max(k1_, parameters.cert_k1);
    k2_ = std::max(k2_, parameters.cert_k2);
    k2s_ = std::min(k2s_, k2_);
    k2s_ = std::max(k2s_, parameters.cert_k2s);

    parameters.cert_k1 = k1_;
    parameters.cert_k2 = k2_;
    parameters.cert_k2s = k2s_;

    compute_distances(*run);
    trace_process_end("AnchorGenerator", "AnchorGenerator::AnchorGenerator");
}

void AnchorGenerator::compute_distances(Run& run) {
    for (auto& [id, entry] : run.results_->track_entries_) {
        for (Detection* d : entry.track_.detections_) {
            const double k = (d->class_code == 7 || d->class_code == 8) ? k2s_ : k2_;
            const double deviation = d->scale - 1.0;
            // The error is already a squared quantity: it enters unsquared.
            d->acceptance = deviation * deviation / (k1_ * k1_) + d->error / (k * k);
        }
    }
}
