// The XML library keeps its texts in UTF-16; the parameter layer writes,
// compares and opens them in UTF-8, whatever the process locale.
#pragma once

#include <string>

#include <xercesc/util/XercesDefs.hpp>

// `text` in UTF-8; empty for a null text.
std::string utf8(const XMLCh* text);
