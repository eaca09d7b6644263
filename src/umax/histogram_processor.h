// Counts time differences (samples at 50 kHz) into 41 bins of 1 ms centred
// on -1000, -950, ..., 1000 samples (-20 ms to +20 ms) and gives the mean and
// the population standard deviation of the bin counts, in single precision.
//
// In: the values handed to the constructor.
// Out: `counts_`, `bins_`, `mean_` and `std_dev_` after `compute`.
#pragma once

#include <vector>

class HistogramProcessor {
public:
    struct Bin {
        float lo;
        float hi;  // a value belongs to the bin when lo <= value < hi
    };

    explicit HistogramProcessor(std::vector<double> values);
    virtual ~HistogramProcessor() = default;

    // Adds every value to its bin (below the first bin: bin 0; at or above
    // the last edge: the last bin), then sets the mean and standard deviation.
    // Called once per object: a second call adds to the counts again.
    void compute();

    std::vector<int> counts_;
    std::vector<Bin> bins_;
    float mean_ = 0.0f;
    float std_dev_ = 0.0f;
    std::vector<double> values_;
    float minimum_ = -1000.0f;
    float maximum_ = 1000.0f;
    float bin_width_ = 50.0f;
    float sample_rate_ = 50000.0f;
};
