/*
 * Provides the fixed unit the template tests use. use_unit_parameters sets the process-wide
 * template parameters, the channel count and the template id counter that the template built by
 * unit_template depends on, so it must run before that template is made. unit_samples places the
 * unit's two-channel waveform in a zero signal, and columns cuts a range of samples from every
 * channel.
 */
#include "support/template_test_support.h"

#include <vector>

#include "model/process_values.h"
#include "signal/data_segment.h"

namespace template_test {

void use_unit_parameters() {
    TemplateParameters& tp = TEMPLATE_PARAMETERS;
    tp.default_mean_ipi = 0.05;
    tp.default_var_ipi = 0.0004;
    tp.max_segs_shape = 4;
    tp.max_long_template_semi_width = 5;
    tp.rec_mag_thresh = 0.5;
    tp.rec_min_tail_length = 1;
    tp.int_mag_thresh = 0.1;
    tp.int_slope_thresh = 0.1;
    tp.int_max_sub_thresh = 2;
    tp.int_extra = 1;
    CHANNEL_COUNT = 2;
    // Restarting the counter gives the first template built after this call id 0.
    NEXT_TEMPLATE_ID = 0;
}

MultiChannelSignal unit_samples(int length, int at, double factor) {
    MultiChannelSignal x(2, std::vector<double>(length, 0.0));
    // Writes from at - 3 to at + 2, so at must be at least 3 and at most length - 3.
    x[0][at - 2] = 1 * factor;
    x[0][at - 1] = 4 * factor;
    x[0][at] = -9 * factor;
    x[0][at + 1] = 2 * factor;
    x[1][at - 3] = 1 * factor;
    x[1][at - 2] = -2 * factor;
    x[1][at - 1] = 3 * factor;
    x[1][at] = 5 * factor;
    x[1][at + 1] = -6 * factor;
    x[1][at + 2] = 1 * factor;
    return x;
}

MotorUnitTemplate unit_template() {
    MotorUnitTemplate t(DataSegment(unit_samples(), 0, 1));
    EXPECT_EQ(t.waveform_abs_peaks_, (std::vector<std::int32_t>{10, 11}));
    EXPECT_EQ(t.shape_abs_peaks_, (std::vector<std::int32_t>{5, 6}));
    EXPECT_EQ(t.shape_first_, 5);
    EXPECT_EQ(t.shape_last_, 15);
    EXPECT_EQ(t.short_template_, (MultiChannelSignal{{4, -9}, {5, -6}}));
    EXPECT_EQ(t.short_energy_, 158.0);
    EXPECT_EQ(t.shape_energy_, 178.0);
    EXPECT_EQ(t.peak_index_, 10);
    return t;
}

MultiChannelSignal columns(const MultiChannelSignal& x, int first, int last) {
    MultiChannelSignal cut;
    // last is inclusive, hence the + 1: columns(x, 5, 15) gives 11 samples per channel.
    for (const std::vector<double>& v : x) cut.emplace_back(v.begin() + first, v.begin() + last + 1);
    return cut;
}

}  // namespace template_test
