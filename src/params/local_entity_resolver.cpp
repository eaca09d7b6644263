#include "params/local_entity_resolver.h"

#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/URLInputSource.hpp>
#include <xercesc/util/XMLResourceIdentifier.hpp>
#include <xercesc/util/XMLString.hpp>
#include <xercesc/util/XMLURL.hpp>
#include <xercesc/util/XMLUni.hpp>
#include <xercesc/util/XMLUniDefs.hpp>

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

InputSource* local_url_source(const XMLURL& url) {
    return is_local_file(url) ? new URLInputSource(url) : nullptr;
}

}  // namespace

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
    if (base && *base) return new LocalFileInputSource(base, system_id);
    return new LocalFileInputSource(system_id);
}
