// The program's own error classes. They are thrown by value and caught once,
// by reference to Exception, in the run driver. Exception is deliberately not
// derived from std::exception: only the driver's last-resort handler deals
// with library exceptions.
#pragma once

#include <string>

// Abstract root of every program error; each subclass returns its message as a string built on
// each call, not as a stored C string.
class Exception {
public:
    virtual ~Exception() = default;
    virtual std::string what() const = 0;
};

// Base of the two file errors.
class FileEx : public Exception {
public:
    // Redeclared pure so FileEx stays abstract and each file error must supply its own message.
    std::string what() const override = 0;
};

// Each use defines a class with no data of its own whose what() returns the fixed literal; the
// macro is undefined after the list so the name does not reach files that include this header.
#define OMBREL_SIMPLE_EXCEPTION(Name, Base, Message)          \
    class Name : public Base {                                \
    public:                                                   \
        std::string what() const override { return Message; } \
    };

OMBREL_SIMPLE_EXCEPTION(InvalidCaseEx, Exception, "Invalid case statement")
OMBREL_SIMPLE_EXCEPTION(InvalidStateEx, Exception, "An invalid state occurred")
OMBREL_SIMPLE_EXCEPTION(UnhandledCaseEx, Exception, "Unhandled case statement")
OMBREL_SIMPLE_EXCEPTION(LengthMismatchEx, Exception, "A length mismatch occurred")
OMBREL_SIMPLE_EXCEPTION(NegativeIndexEx, Exception, "Negative index passed to method")
OMBREL_SIMPLE_EXCEPTION(FileIOEx, FileEx, "File I/O error")
OMBREL_SIMPLE_EXCEPTION(NotFoundEx, Exception, "Requested object not found")
OMBREL_SIMPLE_EXCEPTION(AlreadyPresentEx, Exception, "The object is already present")
OMBREL_SIMPLE_EXCEPTION(EmptyIntervalEx, Exception, "Illegal operation on empty interval")
OMBREL_SIMPLE_EXCEPTION(NumericalEx, Exception, "Numerical error occurred")
OMBREL_SIMPLE_EXCEPTION(NoMotorUnitFoundEx, Exception,
                        "No motor units found in the MAP classifier. Subsequent processings are suspended.")
OMBREL_SIMPLE_EXCEPTION(BadParameterFileEx, Exception, "Parameter file is not properly formatted")
OMBREL_SIMPLE_EXCEPTION(NullPointerEx, Exception, "A pointer was unexpectedly NULL")
OMBREL_SIMPLE_EXCEPTION(OutOfRangeEx, Exception, "Requested data out of range")

#undef OMBREL_SIMPLE_EXCEPTION

class ChannelMismatchEx : public Exception {
public:
    // Keeps both counts; the message text is built from them only when what() is called.
    ChannelMismatchEx(int expected, int actual) : expected_(expected), actual_(actual) {}
    std::string what() const override;

    int expected_;
    int actual_;
};

// Derives from FileEx, so a handler for FileEx catches it together with FileIOEx.
class FileNotFoundEx : public FileEx {
public:
    explicit FileNotFoundEx(const char* file_name);
    std::string what() const override { return message_; }

    // Built once in the constructor; what() returns a copy of it.
    std::string message_;
};

class InvalidHazardEx : public Exception {
public:
    // Keeps the raw value; it is formatted only in what().
    explicit InvalidHazardEx(double value) : value_(value) {}
    std::string what() const override;

    double value_;
};
