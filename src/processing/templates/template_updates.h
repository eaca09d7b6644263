// Template updates: a new firing averaged into the waveform (add_firing),
// the running inter-pulse-interval statistics (update_ipi_statistics) and
// the hazard they drive (ipi_hazard). Those MotorUnitTemplate members are
// defined in template_updates.cpp; this header holds the tail function the
// hazard uses.
//
// The hazard is a mixture over k = 1 .. max_segs_ipi: the unit may have
// missed k - 1 firings (each with probability p_miss), so the interval is
// normal with mean k x mean_ipi_ and variance k x var_ipi_. The mixed density
// divided by the mixed survival is the rate of firing now, given no firing
// so far. The survival takes erfc at z itself rather than at z / sqrt(2); the
// matching thresholds were tuned with that form, so it stays.
//
// The hazard is exactly 0.0 when every density underflows while the
// survival does not, e.g. mean_ipi_ 0.05 s, var_ipi_ 1e-6 s^2 and t = 0.01 s
// (any p_miss below 1, any max_segs_ipi >= 1). It is 1.0 for a mean that is not
// positive and NaN when max_segs_ipi < 1 (no term at all).
#pragma once

// Rational Chebyshev approximation of erfc(z), fractional error below
// 1.2e-7, in Horner form; 2 - erfc(|z|) for negative z.
double approximate_erfc(double z);
