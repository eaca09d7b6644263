#include "model/error_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "model/console.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

}  // namespace

bool write_error_file(const std::string& path, const std::string& text) {
    errno = 0;
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "w"));
    int error_number = errno;
    bool written = false;
    if (file) {
        errno = 0;
        written = std::fwrite(text.data(), 1, text.size(), file.get()) == text.size();
        error_number = errno;
        // The buffered text reaches the file only at the close.
        errno = 0;
        const bool closed = std::fclose(file.release()) == 0;
        if (written && !closed) error_number = errno;
        written = written && closed;
    }
    if (written) return true;

    const std::string reason = error_number != 0 ? std::strerror(error_number) : "write error";
    print_error_line("Cannot write the error file " + path + ": " + reason);
    std::cerr << text;
    if (text.empty() || text.back() != '\n') std::cerr << '\n';
    std::cerr.flush();
    return false;
}
