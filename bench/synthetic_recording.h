// A minute-scale synthetic recording for the benchmarks: noise with the
// potentials of a dozen units firing at 8 to 25 Hz, each seen on every
// channel with its own gain. The same seed gives the same samples whatever
// the caller keeps of it.
#pragma once

#include <random>
#include <vector>

#include "signal/multi_channel_signal.h"

// `channels` x `samples` of the recording; when `firings` is given, a few
// firing starts of each unit, spread over the recording, are appended to it.
inline MultiChannelSignal synthetic_recording(int channels, int samples, std::vector<int>* firings = nullptr) {
    std::mt19937 gen(17u);
    std::normal_distribution<double> noise(0.0, 15.0);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    MultiChannelSignal x(channels, std::vector<double>(samples));
    for (auto& channel : x)
        for (double& v : channel) v = noise(gen);
    for (int u = 0; u < 12; ++u) {
        const double amplitude = 200.0 + 800.0 * unit(gen);
        const int half = 100 + static_cast<int>(150 * unit(gen));
        std::vector<double> gain(channels);
        for (double& g : gain) g = 0.2 + 0.8 * unit(gen);
        const double ipi = 50000.0 / (8.0 + 17.0 * unit(gen));
        int n = 0;
        for (double t = 1000 + ipi * unit(gen); t + 2 * half < samples - 1000; t += ipi * (0.8 + 0.4 * unit(gen))) {
            const int start = static_cast<int>(t);
            if (firings != nullptr && n++ % 97 == 5) firings->push_back(start);
            for (int k = -half; k <= half; ++k) {
                const double s = static_cast<double>(k) / half;
                const double shape = s * (1.0 - s * s) * (1.0 - s * s) * amplitude * 2.6;
                for (int c = 0; c < channels; ++c) x[c][start + k] += gain[c] * shape;
            }
        }
    }
    return x;
}
