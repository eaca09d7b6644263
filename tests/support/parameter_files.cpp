/*
 * Builds parameter-file text for the tests and holds one parsed parameter set for a test suite.
 * example_parameters_with edits the example file's text element by element,
 * declared_parameter_file writes a new file with its own DTD, and SuiteParameterSet ties the XML
 * library's start and stop to load and unload around the one parsed set.
 */
#include "support/parameter_files.h"

#include <stdexcept>

#include <xercesc/util/PlatformUtils.hpp>

#include "support/test_support.h"

std::string example_parameters_with(const ParameterValues& values) {
    std::string text = read_file(source_path("examples/params.xml"));
    for (const auto& [key, value] : values) {
        const std::string open = "<" + key + ">";
        const std::size_t start = text.find(open);
        // The closing tag is searched from the opening tag on, and only the first element of each
        // key is changed. When the open tag is missing, start is npos and the search gives npos as
        // well.
        const std::size_t end = text.find("</" + key + ">", start);
        if (start == std::string::npos || end == std::string::npos)
            throw std::runtime_error("no element " + key + " in the example parameters");
        text.replace(start + open.size(), end - start - open.size(), value);
    }
    return text;
}

std::string example_parameters_with(const std::map<std::string, std::string>& values) {
    return example_parameters_with(ParameterValues(values.begin(), values.end()));
}

std::string declared_parameter_file(const std::map<std::string, std::string>& values) {
    std::string model;
    std::string declarations;
    std::string body;
    for (const auto& [key, value] : values) {
        // Joining the keys with '|' gives the content model (a|b|c)*, so the elements may come in
        // any order and any number of times.
        model += (model.empty() ? "" : "|") + key;
        declarations += "<!ELEMENT " + key + " (#PCDATA)>\n";
        body += "  <" + key + ">" + value + "</" + key + ">\n";
    }
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters [\n<!ELEMENT parameters (" + model + ")*>\n" +
           declarations + "]>\n<parameters>\n" + body + "</parameters>\n";
}

void SuiteParameterSet::load(const std::string& path) {
    xercesc::XMLPlatformUtils::Initialize();
    parsed_ = RefPtr<ParameterSet>::adopt(new ParameterSet(path.c_str()));
}

RefPtr<ParameterSet> SuiteParameterSet::copy() const {
    // The copy carries the count of the parsed set (1), so it is adopted.
    return RefPtr<ParameterSet>::adopt(new ParameterSet(*parsed_));
}

void SuiteParameterSet::unload() {
    parsed_.reset();
    xercesc::XMLPlatformUtils::Terminate();
}
