// The fuzz targets' input as a file: the readers take paths.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

// A file holding `size` bytes of `data`, named with `suffix` (readers choose
// by the name's ending), removed again when the object goes.
class FuzzInputFile {
public:
    FuzzInputFile(const std::uint8_t* data, std::size_t size, const std::string& suffix) {
        path_ = "/tmp/ombrel-fuzz-" + std::to_string(::getpid()) + suffix;
        if (std::FILE* f = std::fopen(path_.c_str(), "wb")) {
            if (size > 0) std::fwrite(data, 1, size, f);
            std::fclose(f);
        }
    }
    ~FuzzInputFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};
