// Candidate loading: the two optional text files of the working folder
// ("thresholds.dat", "IDSes__.dat") and the stored candidates of the
// interpretation stage become the run context's `best_detections_`. The
// loading operations are PerformUMaxProcessing's `load_thresholds` and
// `load_ids`, defined in candidate_loading.cpp; the number readers here are
// the ones they use.
//
// The readers take a number at a cursor the way a stream in the C locale
// would: leading blanks (space, tab, line breaks, '\v', '\f') skipped, an
// optional sign ('+' included), then the longest number; nothing else is
// consumed. They fail, leaving value and cursor as they were, when no number
// starts there or the number is outside the type's range. Doubles are
// decimal only: "inf", "nan" and hexadecimal forms are not numbers here, as a
// stream would not read them either.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

bool read_int32_field(std::string_view text, std::size_t& pos, std::int32_t& value);
bool read_double_field(std::string_view text, std::size_t& pos, double& value);
