#include "params/local_entity_resolver.h"

#include <string>
#include <utility>

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/util/BinMemInputStream.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLURL.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/util/XMLUniDefs.hpp>

#include "model/console.h"
#include "model/exceptions.h"
#include "params/xml_text.h"
#include "platform/files.h"

using namespace xercesc;

namespace {

bool is_ascii_letter(XMLCh c) { return (c >= chLatin_a && c <= chLatin_z) || (c >= chLatin_A && c <= chLatin_Z); }

// Whether `id` starts with a URL scheme ("http:", "file:", ...). A single
// letter before the colon is not taken for one, so that a drive-letter path
// stays a path.
bool has_scheme(const XMLCh* id) {
    if (!id || !is_ascii_letter(id[0])) return false;
    std::size_t i = 1;
    while (is_ascii_letter(id[i]) || (id[i] >= chDigit_0 && id[i] <= chDigit_9) || id[i] == chPlus ||
           id[i] == chDash || id[i] == chPeriod) {
        ++i;
    }
    return id[i] == chColon && i >= 2;
}

// A URL that names a file on this host: scheme file, no host or localhost.
bool is_local_file(const XMLURL& url) {
    if (url.getProtocol() != XMLURL::File) return false;
    const XMLCh* host = url.getHost();
    return !host || !*host || XMLString::compareIStringASCII(host, XMLUni::fgLocalHostString) == 0;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The file a local URL names: its path with every %xx escape turned into
// the byte it stands for. False for an escape that is not two hex digits,
// a URL that names no file the library would read either.
bool file_path_of(const XMLURL& url, std::string& path) {
    const std::string escaped = utf8(url.getPath());
    path.clear();
    for (std::size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '%') {
            path.push_back(escaped[i]);
            continue;
        }
        const int high = i + 2 < escaped.size() ? hex_value(escaped[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(escaped[i + 2]) : -1;
        if (low < 0) return false;
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return true;
}

// The bytes of a file read by the resolver. The parser's reader may outlive
// the source (the library deletes an entity's source once its reader is
// made), so each stream gets its own copy.
class BytesInputSource : public InputSource {
public:
    BytesInputSource(std::string bytes, const XMLCh* system_id) : bytes_(std::move(bytes)) { setSystemId(system_id); }

    BinInputStream* makeStream() const override {
        return new (getMemoryManager()) BinMemInputStream(reinterpret_cast<const XMLByte*>(bytes_.data()),
                                                          bytes_.size(), BinMemInputStream::BufOpt_Copy,
                                                          getMemoryManager());
    }

private:
    std::string bytes_;
};

}  // namespace

UnreadableInputSource::UnreadableInputSource(const XMLCh* system_id) { setSystemId(system_id); }

BinInputStream* UnreadableInputSource::makeStream() const { return nullptr; }

LocalEntityResolver::LocalEntityResolver(std::uint64_t budget) : budget_(budget) {}

InputSource* LocalEntityResolver::resolveEntity(XMLResourceIdentifier* resource) {
    const XMLCh* system_id = resource ? resource->getSystemId() : nullptr;
    if (!system_id || !*system_id) return nullptr;
    const XMLCh* base = resource->getBaseURI();

    if (has_scheme(system_id)) {
        XMLURL url;
        if (!XMLURL::parse(system_id, url)) return nullptr;
        return local_url_source(url);
    }
    if (has_scheme(base)) {
        // A relative path inside an entity that was itself read through a
        // file URL.
        XMLURL base_url;
        if (!XMLURL::parse(base, base_url) || !is_local_file(base_url)) return nullptr;
        return local_url_source(XMLURL(base_url, system_id));
    }
    return local_path_source(base, system_id);
}

// The file at `path`, known to the parser as `system_id`, read through the
// platform's door with what is left of the parse's budget as its limit, so
// that a file which would overdraw it is refused by its size, unread. What is
// not there, or cannot be read, gives the parser nothing to read, as a
// missing file always has; what is no regular file, or is larger than the
// program reads, is named first.
InputSource* LocalEntityResolver::read_entity(const std::string& path, const XMLCh* system_id) {
    std::string bytes;
    platform::FileKind kind = platform::FileKind::none;
    std::uint64_t size = 0;
    const platform::WholeRead read = platform::read_regular_file(path, bytes, kind, budget_, size);
    if (read == platform::WholeRead::read) {
        budget_ -= bytes.size();
        return new BytesInputSource(std::move(bytes), system_id);
    }
    if (read == platform::WholeRead::too_large) {
        if (size > platform::WHOLE_FILE_READ_LIMIT) {
            print_error_line("The external entity " + path + " is " + over_read_limit_text());
        } else {
            // The file is there and readable: it is the parse's total that
            // is refused, so the parse ends here with the program's own
            // error rather than with the parser's word that it cannot open
            // the file.
            print_error_line("The external entity " + path + " " + over_parse_budget_text());
            throw BadParameterFileEx();
        }
    } else if (kind != platform::FileKind::none && kind != platform::FileKind::regular) {
        print_error_line(platform::not_a_regular_file_message("external entity", path, kind));
    }
    return new UnreadableInputSource(system_id);
}

InputSource* LocalEntityResolver::local_url_source(const XMLURL& url) {
    if (!is_local_file(url)) return nullptr;
    std::string path;
    if (!file_path_of(url, path)) return new UnreadableInputSource(url.getURLText());
    return read_entity(path, url.getURLText());
}

// A plain path, made absolute against `base` (the naming file's id) or, with
// no base, against the working folder, as the library names a local file.
InputSource* LocalEntityResolver::local_path_source(const XMLCh* base, const XMLCh* system_id) {
    // These only name the file; they open nothing.
    if (base && *base) {
        const LocalFileInputSource where(base, system_id);
        return read_entity(utf8(where.getSystemId()), where.getSystemId());
    }
    const LocalFileInputSource where(system_id);
    return read_entity(utf8(where.getSystemId()), where.getSystemId());
}
