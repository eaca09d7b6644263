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
//
// One parse reads no more than WHOLE_FILE_READ_LIMIT bytes in all: the
// parameter file, every DTD and every entity, counted each time the parser
// asks for it. A file that would take the parse past that is not read: one
// line names it ("The external entity <path> takes what one parse reads past
// 16777216 bytes, the most the program reads") and BadParameterFileEx stops
// the parse there, so that no later reference is resolved. A file larger than
// the limit on its own keeps its own line ("... is larger than ...") and is
// reported by the parser as one it cannot open.
#pragma once

#include <cstdint>
#include <string>

#include <xercesc/sax/InputSource.hpp>
#include <xercesc/util/XMLEntityResolver.hpp>
#include <xercesc/util/XMLURL.hpp>

class LocalEntityResolver : public xercesc::XMLEntityResolver {
public:
    // `budget`: the bytes the parse may still read (what the parameter file
    // left of the limit).
    explicit LocalEntityResolver(std::uint64_t budget);

    xercesc::InputSource* resolveEntity(xercesc::XMLResourceIdentifier* resource) override;

private:
    xercesc::InputSource* local_url_source(const xercesc::XMLURL& url);
    xercesc::InputSource* local_path_source(const XMLCh* base, const XMLCh* system_id);
    xercesc::InputSource* read_entity(const std::string& path, const XMLCh* system_id);

    std::uint64_t budget_;
};

// An input source under `system_id` that gives the parser no bytes: the
// parser reports it as a file it cannot open. For a file that the program
// could not read itself.
class UnreadableInputSource : public xercesc::InputSource {
public:
    explicit UnreadableInputSource(const XMLCh* system_id);
    xercesc::BinInputStream* makeStream() const override;
};
