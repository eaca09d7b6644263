// Recordings for the reader and loader tests, written by the test-recording
// writer's exact mode from the samples given.
#pragma once

#include <string>
#include <vector>

#include "support/test_support.h"

// One sequence of samples per present channel, in channel order.
using Samples = std::vector<std::vector<int>>;

// Writes `channels` to `dir`/`name` with the writer's exact mode (the
// samples go through "`name`.samples" beside it); `options` are further
// writer options. Returns the recording's path; throws std::runtime_error
// when the writer fails.
std::string write_raw(const TempFolder& dir, const std::string& name, const Samples& channels,
                      const std::vector<std::string>& options = {});
