// Console helpers shared by the driver and the stages.
#pragma once

#include <string>

// Writes one line to the standard error stream, after flushing the standard
// output so that a terminal or a combined log shows the two streams in the
// order the program wrote them.
void print_error_line(const std::string& line);

// What a file over the whole-file read limit is, after "is" in the line that
// names it: "larger than 16777216 bytes, the most the program reads".
std::string over_read_limit_text();

// What a file that would take one parse's reads past the whole-file read
// limit does, after its name in the line that names it: "takes what one
// parse reads past 16777216 bytes, the most the program reads".
std::string over_parse_budget_text();
