// Fixtures shared by the template tests: the process-wide values a template
// reads or changes, saved before each test and put back after it; the
// template parameters of a small two-channel unit, the unit's samples and
// the template built from them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "processing/templates/motor_unit_template.h"
#include "signal/multi_channel_signal.h"
#include "support/in_process_run.h"

namespace template_test {

// The template parameters that shape the unit below (default interval
// statistics, four shape segments, a long-template semi-width of 5, the
// tail and active-span thresholds), a run of two channels and template ids
// from 0. The other template parameters are left as they are.
void use_unit_parameters();

// A test whose template values (the template parameters, the channel count
// and the template id counter, with the other process-wide values) are put
// back afterwards, unchanged before.
class SavedTemplateValuesTest : public ::testing::Test {
private:
    SavedProcessValues saved_;
};

// A test on the unit's parameters, put back afterwards.
class UnitTemplateTest : public SavedTemplateValuesTest {
protected:
    void SetUp() override { use_unit_parameters(); }
};

// Two channels of `length` samples holding the unit, scaled by `factor`;
// its strongest sample is -9 (times `factor`) on channel 0 at `at`.
MultiChannelSignal unit_samples(int length = 20, int at = 10, double factor = 1.0);

// The template of unit_samples() (segment 1), checked on the way: its
// waveform peaks at 10 (channel 0) and 11 (channel 1); `shape_` is samples
// 5..15 (11 samples, energy 178) with its peaks at shape samples 5 and 6;
// the support intervals are [4, 5] and [5, 6], so the short template is
// {4, -9} and {5, -6} (energy 158). Data sample 10 meets the channel-0 peak.
MotorUnitTemplate unit_template();

// Samples first..last of every channel of x.
MultiChannelSignal columns(const MultiChannelSignal& x, int first, int last);

}  // namespace template_test
