// Switches the whole process (C and C++ global locales) to a locale whose
// decimal separator is a comma, for as long as the object lives. Uses an
// installed German or French locale, or compiles a German one into a
// temporary folder with the system's localedef when none is installed.
#pragma once

#include <memory>
#include <string>

class TempFolder;

class CommaLocale {
public:
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    // Whether a comma-decimal locale is in force.
    bool active() const { return active_; }
    const std::string& name() const { return name_; }

private:
    bool try_use(const std::string& name);

    std::unique_ptr<TempFolder> folder_;
    std::string name_;
    bool active_ = false;
};
