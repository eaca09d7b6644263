/*
 * Converts the XML library's UTF-16 texts into UTF-8 strings with its transcoding service.
 */
#include "params/xml_text.h"

#include <xercesc/util/TransService.hpp>

std::string utf8(const XMLCh* text) {
    if (!text) return std::string();
    xercesc::TranscodeToStr converted(text, "UTF-8");
    // Copies exactly length() bytes rather than stopping at a terminator.
    return std::string(reinterpret_cast<const char*>(converted.str()), converted.length());
}
