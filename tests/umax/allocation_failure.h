// A switch that makes one allocation fail, for the steps that end the process
// when memory runs out. The test program's replacement of the global
// allocation functions counts the allocations once armed: the one after
// `allowed` successful allocations throws std::bad_alloc, later ones succeed.
// Arm it only inside a death test's child.
#pragma once

void fail_allocation_after(long allowed);
