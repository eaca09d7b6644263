// Runs a test body once with each implementation of the correlation-style
// sums that this processor has, through the given selector
// (select_correlation_kernel, select_projection_kernel), and leaves the
// automatic choice selected afterwards.
#pragma once

#include <gtest/gtest.h>

#include "interpretation/correlator.h"

template <class Body>
void for_each_kernel(bool (*select)(CorrelationKernel), Body body) {
    const struct {
        CorrelationKernel kernel;
        const char* name;
    } kernels[] = {{CorrelationKernel::Portable, "portable"},
                   {CorrelationKernel::Avx, "avx"},
                   {CorrelationKernel::Avx512, "avx512"}};
    for (const auto& k : kernels) {
        if (!select(k.kernel)) continue;
        SCOPED_TRACE(k.name);
        body();
    }
    ASSERT_TRUE(select(CorrelationKernel::Auto));
}
