// Parameter files for the tests: the example parameter file with some
// values replaced, a file that declares in its own DTD exactly the keys it is
// given, and a parameter set parsed once for a whole test suite.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "model/ref_count.h"
#include "params/parameter_set.h"

// Key and value text of parameter elements, applied in this order.
using ParameterValues = std::vector<std::pair<std::string, std::string>>;

// The text of the example parameter file with the element of each key given
// its value (a key given twice keeps the later value). Throws
// std::runtime_error for a key the example does not have.
std::string example_parameters_with(const ParameterValues& values);
std::string example_parameters_with(const std::map<std::string, std::string>& values);

// A parameter file holding the elements of `values` in key order, each
// declared in the file's internal DTD and nothing else.
std::string declared_parameter_file(const std::map<std::string, std::string>& values);

// A parameter set parsed once for a test suite, each test working on a copy
// of its own: load() in SetUpTestSuite starts the XML library and parses the
// file, copy() in SetUp, unload() in TearDownTestSuite drops the parsed set
// and stops the library.
class SuiteParameterSet {
public:
    void load(const std::string& path);
    RefPtr<ParameterSet> copy() const;
    void unload();

private:
    RefPtr<ParameterSet> parsed_;
};
