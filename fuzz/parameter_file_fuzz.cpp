// A parameter file of arbitrary bytes: whatever the XML, the reader must end
// in the program's own exception or a complete parameter set.
#include <xercesc/util/PlatformUtils.hpp>

#include <cstdint>

#include "fuzz_input.h"
#include "model/exceptions.h"
#include "params/parameter_set.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xercesc::XMLPlatformUtils::Initialize();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInputFile input(data, size, ".xml");
    try {
        ParameterSet* parameters = new ParameterSet(input.path().c_str());
        parameters->release();
    } catch (const Exception&) {
    }
    return 0;
}
