// Entity resolver of the parameter-file parser: a DTD or entity named by the
// parameter file is read only from the local file system. Paths resolve
// against the folder of the file that names them; "file:" URLs on this
// host are read; every other URL is refused (null), which the parser, with
// its own resolution disabled, reports as an unreadable entity.
#pragma once

#include <xercesc/util/XMLEntityResolver.hpp>

class LocalEntityResolver : public xercesc::XMLEntityResolver {
public:
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;
};
