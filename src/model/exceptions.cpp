/*
 * Builds the messages of the exceptions that carry values.
 */
#include "model/exceptions.h"

#include <locale>
#include <sstream>

std::string ChannelMismatchEx::what() const {
    return "Method expected " + std::to_string(expected_) + " channels, but data contained " +
           std::to_string(actual_) + " channels";
}

// A null name leaves the message ending after the colon.
FileNotFoundEx::FileNotFoundEx(const char* file_name)
    : message_(std::string("File not found: ") + (file_name ? file_name : "")) {}

std::string InvalidHazardEx::what() const {
    // Written as a standard stream writes a double: six significant digits.
    std::ostringstream out;
    // The classic locale keeps the decimal point a dot whatever the global locale is.
    out.imbue(std::locale::classic());
    out << "Invalid value returned from hazard function: " << value_;
    return out.str();
}
