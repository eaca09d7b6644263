// Console helpers shared by the driver and the stages.
#pragma once

#include <string>

// Writes one line to the standard error stream, after flushing the standard
// output so that a terminal or a combined log shows the two streams in the
// order the program wrote them.
void print_error_line(const std::string& line);
