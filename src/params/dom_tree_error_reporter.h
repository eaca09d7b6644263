// Error handler of the parameter-file parser: every report of the parser,
// warnings included, stops the parse by throwing the report itself.
#pragma once

#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXParseException.hpp>

class DOMTreeErrorReporter : public xercesc::ErrorHandler {
public:
    ~DOMTreeErrorReporter() override = default;

    void warning(const xercesc::SAXParseException& e) override;
    void error(const xercesc::SAXParseException& e) override;
    void fatalError(const xercesc::SAXParseException& e) override;
    void resetErrors() override;
};
