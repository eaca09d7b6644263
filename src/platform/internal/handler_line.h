// One line for the standard error stream, built and written with nothing but
// what a signal handler may call.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace platform {

// Builds the line in a fixed buffer with no allocation; text past the end is dropped rather than
// written beyond the buffer.
class HandlerLine {
public:
    void add(const char* text) {
        while (*text != '\0' && size_ < sizeof(text_)) text_[size_++] = *text++;
    }
    void add_number(int value) {
        char digits[12];
        int n = 0;
        // Negating in unsigned arithmetic keeps INT_MIN representable: -2147483648 becomes
        // 2147483648, ten digits, within the twelve of digits.
        unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
        do {
            digits[n++] = static_cast<char>('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        if (value < 0) add("-");
        while (n > 0 && size_ < sizeof(text_)) text_[size_++] = digits[--n];
    }
    void write() {
        // A full line gives up its last character to the newline, so every written line still ends
        // in one.
        if (size_ < sizeof(text_)) text_[size_++] = '\n';
        else text_[sizeof(text_) - 1] = '\n';
        const char* p = text_;
        std::size_t left = size_;
        // write may take only part of the buffer or be interrupted: EINTR retries, a partial count
        // advances the pointer, and any other failure or a zero count gives up silently.
        while (left > 0) {
            const ssize_t written = ::write(STDERR_FILENO, p, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) return;
            p += written;
            left -= static_cast<std::size_t>(written);
        }
    }

private:
    char text_[4096 + 256];
    std::size_t size_ = 0;
};

}  // namespace platform
