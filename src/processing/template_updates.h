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
#pragma once

// Rational Chebyshev approximation of erfc(z), fractional error below
// 1.2e-7, in Horner form; 2 - erfc(|z|) for negative z.
double approximate_erfc(double z);
