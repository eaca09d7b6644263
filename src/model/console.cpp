#include "model/console.h"

#include <iostream>

void print_error_line(const std::string& line) {
    std::cout.flush();
    std::cerr << line << std::endl;
}
