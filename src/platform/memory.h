// Advice to the kernel about large sample buffers.
#pragma once

#include <cstddef>
#include <vector>

namespace platform {

// Asks the kernel to back the whole 2 MB blocks inside [data, data + bytes)
// with transparent huge pages, where the system allows it. On a machine
// where every first touch of a page traps, a buffer of many megabytes then
// costs a few hundred traps instead of thousands. Only a hint: no value
// changes, and a kernel without the feature (or a refusal) is ignored.
// Call it before the first write, so that the first touch already gets the
// large pages. Buffers smaller than one such block are left alone.
void advise_huge_pages(const void* data, std::size_t bytes);

// Reserves room for n samples in v (which must be empty) and advises the
// kernel on it: the caller then writes the samples with push_back or insert.
void reserve_advised(std::vector<double>& v, std::size_t n);

}  // namespace platform
