/*
 * Puts the whole process under a locale whose decimal point is a comma. It tries installed German
 * and French names first. When none works, it compiles a German ISO-8859-1 locale with localedef
 * into a temporary folder and points LOCPATH there before trying that name. The destructor returns
 * the C++ global locale to classic and the C locale to "C".
 */
#include "comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <stdexcept>

#include "support/test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// glibc keeps (and never frees) a copy of LOCPATH when it loads a locale
// from there; that is the C library's, not ours.
#define IGNORE_C_LIBRARY_LEAKS __lsan::ScopedDisabler c_library_leaks
#else
#define IGNORE_C_LIBRARY_LEAKS
#endif

bool CommaLocale::try_use(const std::string& name) {
    // Only in address-sanitizer builds does this stop leak reports for the scope.
    IGNORE_C_LIBRARY_LEAKS;
    try {
        // std::locale throws runtime_error for a name it cannot load, which counts as unavailable.
        std::locale::global(std::locale(name));  // also sets the C locale
    } catch (const std::runtime_error&) {
        return false;
    }
    const std::lconv* conventions = std::localeconv();
    // A locale that loads but whose decimal point is not a comma is undone to classic and refused.
    if (!conventions || std::string(conventions->decimal_point) != ",") {
        std::locale::global(std::locale::classic());
        return false;
    }
    name_ = name;
    return true;
}

CommaLocale::CommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE.ISO-8859-1", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        if (try_use(name)) {
            active_ = true;
            return;
        }
    }
    const char* localedef = "/usr/bin/localedef";
    // Without both localedef and the de_DE source, the object stays inactive.
    if (!std::filesystem::exists(localedef) || !std::filesystem::exists("/usr/share/i18n/locales/de_DE")) return;
    folder_ = std::make_unique<TempFolder>();
    const std::string name = "de_DE.ISO-8859-1";
    // The output is written to folder/name, so the try_use below finds that name once LOCPATH
    // points at the folder.
    const RunResult built = run_captured(localedef, {"-i", "de_DE", "-f", "ISO-8859-1", *folder_ / name},
                                         folder_->path().string());
    if (built.status != 0) return;
    setenv("LOCPATH", folder_->path().c_str(), 1);
    active_ = try_use(name);
}

CommaLocale::~CommaLocale() {
    IGNORE_C_LIBRARY_LEAKS;
    std::locale::global(std::locale::classic());
    std::setlocale(LC_ALL, "C");
    // LOCPATH is cleared whenever a folder was created.
    if (folder_) unsetenv("LOCPATH");
}
