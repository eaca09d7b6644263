// The descriptors this process holds open, as the tests of what a run keeps
// open on its files see them.
#pragma once

#include <string>

// How many descriptors lead to `path` (also after it was removed), and
// whether each of them is close-on-exec (true when there is none). `path`
// as the kernel names it: absolute, links resolved.
int descriptors_on(const std::string& path, bool& all_close_on_exec);
