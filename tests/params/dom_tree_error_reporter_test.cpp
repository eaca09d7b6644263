/*
 * Checks that DOMTreeErrorReporter turns each kind of report (warning, error and fatalError) into
 * a thrown SAXParseException. The thrown exception must keep the message, system id, line and
 * column. resetErrors must return without throwing.
 */
#include "params/dom_tree_error_reporter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <xercesc/util/XMLString.hpp>

namespace {

// transcode allocates the narrow copy, so it is released once copied into the string.
std::string narrow(const XMLCh* text) {
    char* chars = xercesc::XMLString::transcode(text);
    std::string result(chars);
    xercesc::XMLString::release(&chars);
    return result;
}

// Every report of the parser, warnings included, ends the parse with the
// report itself.
TEST(DOMTreeErrorReporter, EveryReportIsThrownAsItCame) {
    DOMTreeErrorReporter reporter;
    XMLCh* message = xercesc::XMLString::transcode("duplicate declaration");
    XMLCh* system_id = xercesc::XMLString::transcode("/data/params.xml");
    const xercesc::SAXParseException report(message, nullptr, system_id, 12, 7);
    // The report is read after these buffers are released, so the checks rely on the exception
    // holding its own copies.
    xercesc::XMLString::release(&message);
    xercesc::XMLString::release(&system_id);

    // Each kind is wrapped in a lambda so one loop runs the same checks. ADD_FAILURE is reached
    // only if a call returns instead of throwing.
    const std::pair<const char*, std::function<void()>> kinds[] = {
        {"warning", [&] { reporter.warning(report); }},
        {"error", [&] { reporter.error(report); }},
        {"fatalError", [&] { reporter.fatalError(report); }},
    };
    for (const auto& [kind, report_it] : kinds) {
        try {
            report_it();
            ADD_FAILURE() << kind << " did not throw";
        } catch (const xercesc::SAXParseException& thrown) {
            EXPECT_EQ("duplicate declaration", narrow(thrown.getMessage())) << kind;
            EXPECT_EQ("/data/params.xml", narrow(thrown.getSystemId())) << kind;
            EXPECT_EQ(12u, thrown.getLineNumber()) << kind;
            EXPECT_EQ(7u, thrown.getColumnNumber()) << kind;
        }
    }
    // Called after all three reports, this must complete without throwing.
    EXPECT_NO_THROW(reporter.resetErrors());
}

}  // namespace
