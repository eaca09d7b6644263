/*
 * Checks every exception class shown here: the exact text what() returns, including formatted
 * numbers and file names; that each can be caught as Exception; that FileIOEx and FileNotFoundEx
 * are caught as FileEx while BadParameterFileEx is not; and that the hazard message prints its
 * number the same way under any global locale. maker wraps each construction in a factory, so one
 * table can hold classes whose constructors take different arguments.
 */
#include "model/exceptions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace {

struct MessageCase {
    // Builds a fresh exception on each call, owned by the returned pointer.
    std::function<std::unique_ptr<Exception>()> make;
    std::string message;
};

template <typename E, typename... Args>
std::function<std::unique_ptr<Exception>()> maker(Args... args) {
    // Captures the arguments by copy so the lambda can outlive the call to maker; each call to the
    // factory constructs a new E.
    return [=] { return std::unique_ptr<Exception>(new E(args...)); };
}

TEST(Exceptions, EveryClassHasItsMessage) {
    std::vector<MessageCase> cases = {
        {maker<InvalidCaseEx>(), "Invalid case statement"},
        {maker<InvalidStateEx>(), "An invalid state occurred"},
        {maker<UnhandledCaseEx>(), "Unhandled case statement"},
        {maker<LengthMismatchEx>(), "A length mismatch occurred"},
        {maker<ChannelMismatchEx>(16, 8), "Method expected 16 channels, but data contained 8 channels"},
        {maker<ChannelMismatchEx>(-1, 0), "Method expected -1 channels, but data contained 0 channels"},
        {maker<NegativeIndexEx>(), "Negative index passed to method"},
        {maker<FileIOEx>(), "File I/O error"},
        {maker<FileNotFoundEx>("a.xml"), "File not found: a.xml"},
        {maker<NotFoundEx>(), "Requested object not found"},
        {maker<AlreadyPresentEx>(), "The object is already present"},
        {maker<EmptyIntervalEx>(), "Illegal operation on empty interval"},
        {maker<NumericalEx>(), "Numerical error occurred"},
        {maker<InvalidHazardEx>(-0.5), "Invalid value returned from hazard function: -0.5"},
        {maker<InvalidHazardEx>(1.0 / 3.0), "Invalid value returned from hazard function: 0.333333"},
        {maker<NoMotorUnitFoundEx>(),
         "No motor units found in the MAP classifier. Subsequent processings are suspended."},
        {maker<BadParameterFileEx>(), "Parameter file is not properly formatted"},
        {maker<NullPointerEx>(), "A pointer was unexpectedly NULL"},
        {maker<OutOfRangeEx>(), "Requested data out of range"},
    };
    // Messages are compared as exact strings; the expected 0.333333 is 1.0/3.0 printed to six
    // significant digits.
    for (const MessageCase& c : cases) EXPECT_EQ(c.make()->what(), c.message);
}

template <typename E, typename... Args>
bool caught_as_exception(Args... args) {
    try {
        throw E(args...);
    } catch (const Exception& e) {
        // True only when the base-class catch runs and the message is non-empty; the trailing
        // return false is reached only if nothing was thrown.
        return !e.what().empty();
    }
    return false;
}

TEST(Exceptions, CaughtByTheBaseClass) {
    EXPECT_TRUE(caught_as_exception<InvalidCaseEx>());
    EXPECT_TRUE(caught_as_exception<InvalidStateEx>());
    EXPECT_TRUE(caught_as_exception<UnhandledCaseEx>());
    EXPECT_TRUE(caught_as_exception<LengthMismatchEx>());
    EXPECT_TRUE(caught_as_exception<ChannelMismatchEx>(1, 2));
    EXPECT_TRUE(caught_as_exception<NegativeIndexEx>());
    EXPECT_TRUE(caught_as_exception<FileIOEx>());
    EXPECT_TRUE(caught_as_exception<FileNotFoundEx>("x"));
    EXPECT_TRUE(caught_as_exception<NotFoundEx>());
    EXPECT_TRUE(caught_as_exception<AlreadyPresentEx>());
    EXPECT_TRUE(caught_as_exception<EmptyIntervalEx>());
    EXPECT_TRUE(caught_as_exception<NumericalEx>());
    EXPECT_TRUE(caught_as_exception<InvalidHazardEx>(0.0));
    EXPECT_TRUE(caught_as_exception<NoMotorUnitFoundEx>());
    EXPECT_TRUE(caught_as_exception<BadParameterFileEx>());
    EXPECT_TRUE(caught_as_exception<NullPointerEx>());
    EXPECT_TRUE(caught_as_exception<OutOfRangeEx>());
}

TEST(Exceptions, FileExCatchesTheTwoFileErrors) {
    int caught = 0;
    try {
        throw FileIOEx();
    } catch (const FileEx&) {
        ++caught;
    }
    try {
        throw FileNotFoundEx("p.xml");
    } catch (const FileEx& e) {
        EXPECT_EQ(e.what(), "File not found: p.xml");
        ++caught;
    }
    EXPECT_EQ(caught, 2);
    // BadParameterFileEx has File in its name but is no FileEx: dynamic_cast through the base
    // pointer gives null.
    BadParameterFileEx not_a_file_error;
    const Exception* base = &not_a_file_error;
    EXPECT_EQ(dynamic_cast<const FileEx*>(base), nullptr);
}

TEST(Exceptions, HazardMessageIgnoresTheGlobalLocale) {
    // Keeps the previous global locale so it can be restored once the message is built.
    std::locale old = std::locale::global(std::locale::classic());
    try {
        // Under a German locale a stream built on the global locale would print 0,25; the message
        // must still read 0.25.
        std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
        // No German locale on this machine: the classic one proves nothing more.
    }
    std::string text = InvalidHazardEx(0.25).what();
    std::locale::global(old);
    EXPECT_EQ(text, "Invalid value returned from hazard function: 0.25");
}

}  // namespace
