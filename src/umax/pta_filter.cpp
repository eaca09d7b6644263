#include "umax/pta_filter.h"

PTAFilter::PTAFilter(std::multimap<int, Detection>* firings, const std::map<int, int>& ipi_curve)
    : firings_(firings), ipi_curve_(ipi_curve) {}

PTAFilter::~PTAFilter() = default;

void PTAFilter::apply(std::multimap<int, Detection>& firings) {
    for (auto& [time, d] : firings) {
        // A candidate after the curve's last point has no expected interval:
        // 0, which later stops the block grid from advancing.
        const auto it = ipi_curve_.lower_bound(d.time);
        d.expected_ipi = it == ipi_curve_.end() ? 0 : it->second;
    }
}
