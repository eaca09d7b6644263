/*
 * Supplies and takes back the firing maps used by the redistribution step. get_firing_time copies
 * every kept train's firings out of the run context, keyed by presentation number.
 * apply_firing_times writes the times of such a map back into the same trains.
 * template_peak_amplitudes gives each template's size, which the redistribution uses to pick whose
 * firings move. The copy and the write-back are joined only through the presentation number and
 * firing position, so trains must keep their numbers and firing counts between the two calls.
 */
#include "umax/firing_maps.h"

#include <cmath>
#include <cstddef>
#include <iostream>
#include <new>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "model/process_values.h"
#include "platform/process.h"
#include "signal/multichannel_routines.h"

FiringMap get_firing_time() {
    try {
        FiringMap result;
        // The trains are walked in ascending key order, so if two trains share a presentation
        // number, the vector stored later replaces the earlier one in the map.
        for (const auto& [key, train] : RUN_CONTEXT->unit_trains_) {
            if (train->removed_) continue;
            std::vector<Detection> copies;
            for (const Detection* firing : train->track_.detections_) {
                Detection copy;
                copy.initial_unit_id = firing->initial_unit_id;
                copy.time = firing->time;
                copy.segment = firing->segment;
                copy.line_value = firing->line_value;
                copy.certainty = firing->certainty;
                // Only the listed fields are carried over; each copy also takes the number of the
                // train it is stored under.
                copy.train_number = train->number_;
                copies.push_back(copy);
            }
            result[train->number_] = std::move(copies);
        }
        return result;
    } catch (const std::bad_alloc& e) {
        std::cout << "PerformUMaxProcessing::get_firing_time()  " << e.what() << std::endl;
        platform::exit_process(1);
    }
}

void apply_firing_times(const FiringMap& firings) {
    // Every train is checked before any time changes, so a refused map leaves
    // all trains as they were.
    for (const auto& [key, train] : RUN_CONTEXT->unit_trains_) {
        if (train->removed_ || train->track_.detections_.empty()) continue;
        const auto it = firings.find(train->number_);
        // A vector longer than the train is accepted, and only its first detections_.size()
        // entries are read; a shorter one would index past its end in the second loop.
        if (it == firings.end() || it->second.size() < train->track_.detections_.size()) throw InvalidStateEx();
    }
    for (const auto& [key, train] : RUN_CONTEXT->unit_trains_) {
        if (train->removed_ || train->track_.detections_.empty()) continue;
        const std::vector<Detection>& times = firings.find(train->number_)->second;
        std::vector<Detection*>& detections = train->track_.detections_;
        // Index 0 is never written: a train of three firings takes times[1].time and
        // times[2].time, and its first firing keeps its own time.
        for (std::size_t i = 1; i < detections.size(); ++i) {
            if (detections[i]->time != times[i].time) detections[i]->time = times[i].time;
        }
    }
}

std::map<int, double> template_peak_amplitudes() {
    std::map<int, double> result;
    for (const auto& [id, unit_template] : RUN_CONTEXT->templates_) {
        // max_abs of a shape without samples is -1.0, whose magnitude is the
        // same 1.0; the explicit case keeps that from depending on it.
        result[id] = unit_template.shape_.empty() ? 1.0 : std::fabs(max_abs(unit_template.shape_));
    }
    return result;
}
