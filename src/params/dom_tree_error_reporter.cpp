/*
 * Each parser report is thrown as a SAXParseException copy, which the parse catches to print file,
 * line and column.
 */
#include "params/dom_tree_error_reporter.h"

void DOMTreeErrorReporter::warning(const xercesc::SAXParseException& e) { throw e; }

void DOMTreeErrorReporter::error(const xercesc::SAXParseException& e) { throw e; }

void DOMTreeErrorReporter::fatalError(const xercesc::SAXParseException& e) { throw e; }

// Nothing to reset, since no report is ever stored.
void DOMTreeErrorReporter::resetErrors() {}
