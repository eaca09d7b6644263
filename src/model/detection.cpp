/*
 * Builds detections from state-machine records or loaded candidate values, and makes heap copies
 * that hold their own reference count.
 */
#include "model/detection.h"

#include "model/detection_record.h"

Detection::Detection() = default;

// All three unit ids start as the record's template id; certainty, correlation and line value keep
// their defaults.
Detection::Detection(const DetectionRecord& r)
    : unit_id(r.template_id),
      initial_unit_id(r.template_id),
      assigned_unit_id(r.template_id),
      interval_first(r.interval_first),
      interval_last(r.interval_last),
      segment(r.segment),
      time(r.time),
      class_code(r.class_code),
      peak_number(r.peak_number),
      scale(r.scale),
      error(r.error),
      acceptance(r.acceptance),
      distance(r.distance),
      explained_energy(r.explained_energy),
      reason_codes(r.reason_codes.begin(), r.reason_codes.end()),
      uncertain(r.uncertain) {}

// Scale, error, acceptance, class code and reason codes keep their defaults here.
Detection::Detection(int unit_id, int segment, int time, int interval_first, int interval_last,
                     double line_value, double correlation, double certainty, int peak_number)
    : unit_id(unit_id),
      initial_unit_id(unit_id),
      assigned_unit_id(unit_id),
      interval_first(interval_first),
      interval_last(interval_last),
      certainty(certainty),
      correlation(correlation),
      line_value(line_value),
      segment(segment),
      time(time),
      peak_number(peak_number) {}

RefPtr<Detection> copy_detection(const Detection& d) {
    Detection* copy = new Detection(d);
    // The copy constructor carried over d's count, so it is set to one before adopt wraps it
    // without adding another.
    copy->count_ = 1;
    return RefPtr<Detection>::adopt(copy);
}
