/*
 * Writes error lines to standard error and builds the texts that state the whole-file read limit.
 */
#include "model/console.h"

#include <iostream>

#include "platform/files.h"

void print_error_line(const std::string& line) {
    std::cout.flush();
    std::cerr << line << std::endl;
}

std::string over_read_limit_text() {
    // std::to_string writes the limit as plain decimal digits.
    return "larger than " + std::to_string(platform::WHOLE_FILE_READ_LIMIT) + " bytes, the most the program reads";
}

std::string over_parse_budget_text() {
    return "takes what one parse reads past " + std::to_string(platform::WHOLE_FILE_READ_LIMIT) +
           " bytes, the most the program reads";
}
