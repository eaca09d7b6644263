// Entity resolver of the parameter-file parser: a DTD or entity named by the
// parameter file is read only from the local file system. Paths resolve
// against the folder of the file that names them; "file:" URLs on this
// host are read; every other URL is refused (null), which the parser, with
// its own resolution disabled, reports as an unreadable entity.
//
// The parser never opens a file itself: the resolver reads the file whole
// through the platform's regular-file door and hands the parser its bytes,
// under the file's own system id, so that references inside it resolve
// against it and messages name it. What is no regular file (a FIFO, a
// socket, a device, a folder) is never opened nor read; one line on the
// standard error stream names it ("The external entity <path> is a FIFO, not
// a regular file"), and the parser then reports the entity as one it cannot
// open, as it reports a missing one.
#pragma once

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>

class LocalEntityResolver : public xercesc::XMLEntityResolver {
public:
    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;
};

// An input source under `system_id` that gives the parser no bytes: the
// parser reports it as a file it cannot open. For a file that the program
// could not read itself.
class UnreadableInputSource : public xercesc::InputSource {
public:
    explicit UnreadableInputSource(const XMLCh* system_id);
    xercesc::BinInputStream* makeStream() const override;
};
