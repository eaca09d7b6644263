// The XML library, started once for a whole test program as the run driver
// starts it once for the whole run. A test file that reads parameter files
// registers it:
//   testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);
#pragma once

#include <gtest/gtest.h>

#include <xercesc/util/PlatformUtils.hpp>

class XmlLibrary : public testing::Environment {
public:
    void SetUp() override { xercesc::XMLPlatformUtils::Initialize(); }
    void TearDown() override { xercesc::XMLPlatformUtils::Terminate(); }
};
