// Switching the working folder for a test's body: the program and the steps
// that read and write files beside the run work in the working folder.
#pragma once

#include <filesystem>

// Makes `folder` the working folder for as long as the object lives and puts
// the previous one back.
class InFolder {
public:
    explicit InFolder(const std::filesystem::path& folder) : saved_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~InFolder() { std::filesystem::current_path(saved_); }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;

private:
    std::filesystem::path saved_;
};
