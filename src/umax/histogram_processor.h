// Counts time differences (samples at 50 kHz) into 41 bins of 1 ms centred
// on -1000, -950, ..., 1000 samples, and gives the mean and the population
// standard deviation of the bin counts, all in single precision. Values below
// the first bin count in bin 0, values at or above the last edge in bin 40.
//
// In: the values given to the constructor. Out: `counts_`, `bins_`, `mean_`
// and `std_dev_`, read by the caller after `compute`.
#pragma once

#include <vector>

// One bin: lo <= value < hi.
struct HistogramBin {
    float lo;
    float hi;
};

class HistogramProcessor {
public:
    // Stores the values and builds the bins; every count 0.
    explicit HistogramProcessor(std::vector<double> values);
    virtual ~HistogramProcessor() = default;

    // Adds every value to the counts, then sets `mean_` and `std_dev_`.
    // Called once per object: a second call counts the values again.
    void compute();

    std::vector<int> counts_;
    std::vector<HistogramBin> bins_;
    float mean_ = 0.0f;
    float std_dev_ = 0.0f;
    std::vector<double> values_;
    float minimum_ = -1000.0f;
    float maximum_ = 1000.0f;
    float bin_width_ = 50.0f;
    float sample_rate_ = 50000.0f;
};
