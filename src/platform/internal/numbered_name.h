// Names the run numbers and creates ("<name>.tmpK", the numbered error file
// "threshold_errorK"): each is taken by a call that fails when anything
// stands under it, and a name another process took first moves on to the
// next number, so no numbered name ever replaces a file.
#pragma once

#include <cerrno>
#include <string>

namespace platform {

// Gives `from` the name `to` only when nothing stands under `to` (then 0; a
// file, a folder, a FIFO or a link, even a dangling one, there gives EEXIST
// and leaves both names as they were). One rename that refuses to replace,
// where the file system has it; else a hard link and the removal of `from`;
// on a file system that has neither, a look and a rename, where another
// process may slip in between. Otherwise the error number.
int rename_without_replacing(const std::string& from, const std::string& to);

// prefix + K for K = 1, 2, ..., rewritten in room made once, so that trying
// the names allocates nothing (the commit may not).
class NumberedName {
public:
    explicit NumberedName(std::string prefix = std::string());

    // The last name tried.
    const std::string& name() const { return name_; }

    // Tries prefix + "1" up to prefix + `last` with `take(name)`, which
    // returns 0 once it has taken the name, EEXIST when something stands
    // under it (the next number is tried) or another error number (the
    // search ends). Returns take's last answer; name() is the name it was
    // given.
    template <typename Take>
    int take_first_free(unsigned long long last, const Take& take) {
        int result = EEXIST;
        for (unsigned long long k = 1; k <= last && result == EEXIST; ++k) result = take(with(k));
        return result;
    }

private:
    const std::string& with(unsigned long long k);

    std::string name_;
    std::size_t prefix_size_ = 0;
};

}  // namespace platform
