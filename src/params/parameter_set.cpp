#include "params/parameter_set.h"

#include <cmath>
#include <cstring>
#include <iostream>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/dom/DOMException.hpp>
#include <xercesc/dom/DOMNode.hpp>
#include <xercesc/framework/LocalFileInputSource.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include "model/console.h"
#include "model/process_values.h"
#include "model/exceptions.h"
#include "params/dom_tree_error_reporter.h"
#include "params/local_entity_resolver.h"
#include "params/plain_numbers.h"
#include "params/xml_text.h"
#include "platform/files.h"

using namespace xercesc;

namespace {

// A parameter file needs no entity at all; these limits leave room for a
// hand-written DTD and stop an expansion bomb at once. The library counts
// the references it expands in the document; a parameter entity in an
// external DTD is expanded while its declaration is read, so the values
// declared are bounded too.
constexpr XMLSize_t ENTITY_EXPANSION_LIMIT = 1000;
constexpr XMLSize_t ENTITY_VALUE_LIMIT = 10000;  // characters of all entity values

using Field = std::variant<std::monostate, std::int32_t ParameterSet::*, double ParameterSet::*,
                           bool ParameterSet::*>;

struct Key {
    const char* name;
    Field field;     // monostate: accepted, nothing stored
    bool required;   // read by a later step, so the file must give it
};

#define READ(name) Key{#name, &ParameterSet::name, true}
#define KEPT(name) Key{#name, &ParameterSet::name, false}
#define NO_FIELD(name) Key{#name, std::monostate{}, false}

// In the file's key order; the first key of a name wins.
const Key KEYS[] = {
    READ(start_segment), READ(end_segment), READ(padding), READ(no_channels),
    READ(channel_0), READ(channel_1), READ(channel_2), READ(channel_3),
    READ(channel_4), READ(channel_5), READ(channel_6), READ(channel_7),
    READ(channel_8), READ(channel_9), READ(channel_10), READ(channel_11),
    READ(channel_12), READ(channel_13), READ(channel_14), READ(channel_15),
    KEPT(channel_16), KEPT(channel_17), KEPT(channel_18), KEPT(channel_19),
    KEPT(channel_20), KEPT(channel_21), KEPT(channel_22), KEPT(channel_23),
    KEPT(channel_24), KEPT(channel_25), KEPT(channel_26), KEPT(channel_27),
    KEPT(channel_28), KEPT(channel_29), KEPT(channel_30), KEPT(channel_31),
    NO_FIELD(MVC), NO_FIELD(MVC_Offset), NO_FIELD(MVC_Channel),
    READ(scan_threshold), READ(bandpass_low_cutoff), READ(bandpass_high_cutoff),
    KEPT(dynamic_range_bins), KEPT(threshold_percentage), READ(max_segment_length),
    KEPT(min_points_over_threshold), READ(highpass_filter), READ(envelope_fraction),
    READ(half_span), READ(k1), READ(k2), READ(k3), READ(frontend_error_rate), READ(length_bias),
    KEPT(max_twenty_twenty_semi_width), KEPT(twenty_twenty_mag_thresh),
    KEPT(twenty_twenty_slope_thresh), READ(rec_mag_thresh), READ(rec_min_tail_length),
    READ(high_energy_floor), READ(p_miss), READ(noise), READ(default_mean_ipi),
    READ(default_var_ipi), READ(update_ceiling), READ(max_segs_shape), READ(max_segs_ipi),
    READ(max_long_template_semi_width), READ(int_mag_thresh), READ(int_slope_thresh),
    READ(int_max_sub_thresh), READ(int_extra), READ(super_thresh), READ(cert_k1), READ(cert_k2),
    READ(cert_k2s), KEPT(skip), KEPT(map_starting_seg_idx), READ(map_segment_fraction),
    KEPT(umax_search_distance), KEPT(umax_ipi_contraction), KEPT(umax_ipi_span),
    READ(umax_min_prob), KEPT(umax_anchor_cutoff), KEPT(umax_min_ipi),
    KEPT(umax_co_recruitment_window), KEPT(coincidence_filter_search_distance),
    KEPT(duration_ramp_up),
};

#undef READ
#undef KEPT
#undef NO_FIELD

static_assert(std::size(KEYS) == ParameterSet::KEY_COUNT);

constexpr std::int32_t ParameterSet::* CHANNELS[] = {
    &ParameterSet::channel_0,  &ParameterSet::channel_1,  &ParameterSet::channel_2,
    &ParameterSet::channel_3,  &ParameterSet::channel_4,  &ParameterSet::channel_5,
    &ParameterSet::channel_6,  &ParameterSet::channel_7,  &ParameterSet::channel_8,
    &ParameterSet::channel_9,  &ParameterSet::channel_10, &ParameterSet::channel_11,
    &ParameterSet::channel_12, &ParameterSet::channel_13, &ParameterSet::channel_14,
    &ParameterSet::channel_15, &ParameterSet::channel_16, &ParameterSet::channel_17,
    &ParameterSet::channel_18, &ParameterSet::channel_19, &ParameterSet::channel_20,
    &ParameterSet::channel_21, &ParameterSet::channel_22, &ParameterSet::channel_23,
    &ParameterSet::channel_24, &ParameterSet::channel_25, &ParameterSet::channel_26,
    &ParameterSet::channel_27, &ParameterSet::channel_28, &ParameterSet::channel_29,
    &ParameterSet::channel_30, &ParameterSet::channel_31,
};

// Whitespace between elements, which an element-content DTD drops anyway.
bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

// The key of that name, or null.
const Key* find_key(const std::string& name) {
    for (const Key& key : KEYS) {
        if (name == key.name) return &key;
    }
    return nullptr;
}

// `text` without the blanks around it, as the number check sees it.
std::string_view without_surrounding_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// Memory of one parse. The library loses a few blocks on some paths (an
// external DTD, an unreadable file); every block still held when the parse
// is over is returned here, so a run leaks nothing.
class ParseMemory : public MemoryManager {
public:
    ParseMemory() = default;
    ParseMemory(const ParseMemory&) = delete;
    ParseMemory& operator=(const ParseMemory&) = delete;
    ~ParseMemory() override {
        for (void* block : blocks_) ::operator delete(block);
    }

    // Exceptions may outlive the parse: they take the library's own memory.
    MemoryManager* getExceptionMemoryManager() override { return XMLPlatformUtils::fgMemoryManager; }

    void* allocate(XMLSize_t size) override {
        try {
            void* block = ::operator new(size);
            try {
                blocks_.insert(block);
            } catch (...) {
                ::operator delete(block);
                throw;
            }
            return block;
        } catch (const std::bad_alloc&) {
            throw OutOfMemoryException();
        }
    }

    void deallocate(void* block) override {
        if (!block) return;
        blocks_.erase(block);
        ::operator delete(block);
    }

private:
    std::unordered_set<void*> blocks_;
};

// The DOM parser with the bound on declared entity values: the report goes
// through the error handler like every other parse error.
class BoundedDOMParser : public XercesDOMParser {
public:
    explicit BoundedDOMParser(MemoryManager* memory) : XercesDOMParser(nullptr, memory) {}

    void entityDecl(const DTDEntityDecl& decl, const bool is_pe_decl, const bool is_ignored) override {
        value_length_ += decl.getValueLen();
        if (value_length_ > ENTITY_VALUE_LIMIT) {
            const std::string message =
                "entity values hold more than " + std::to_string(ENTITY_VALUE_LIMIT) + " characters in all";
            const TranscodeFromStr wide(reinterpret_cast<const XMLByte*>(message.data()), message.size(),
                                        "UTF-8");
            getErrorHandler()->fatalError(SAXParseException(wide.str(), *getScanner()->getLocator()));
        }
        XercesDOMParser::entityDecl(decl, is_pe_decl, is_ignored);
    }

private:
    XMLSize_t value_length_ = 0;
};

}  // namespace

ParameterSet::ParameterSet() : ParameterSet(PARAM_FILE_PATH) {}

ParameterSet::ParameterSet(const char* path) { parse(path); }

void ParameterSet::parse(const char* path) {
    if (!path) throw FileNotFoundEx(path);
    element_name_.clear();
    seen_.reset();
    not_a_number_ = false;
    // The file is read once: what is parsed is exactly what the run records
    // as its parameters, however the file changes later.
    platform::FileKind kind = platform::FileKind::none;
    const platform::WholeRead read = platform::read_regular_file(path, file_bytes_, kind);
    if (read == platform::WholeRead::too_large) {
        print_error_line(std::string("The parameter file ") + path + " is " + over_read_limit_text());
        throw FileIOEx();
    }
    const bool file_bytes_read = read == platform::WholeRead::read;
    // A folder goes on to the library, which reports it as not found; what
    // the library would wait on or read without end is refused here.
    if (!file_bytes_read && kind != platform::FileKind::none && kind != platform::FileKind::regular &&
        kind != platform::FileKind::folder) {
        std::cout.flush();
        std::cerr << platform::not_a_regular_file_message("parameter file", path, kind) << std::endl;
        throw FileIOEx();
    }
    enum class Failure { None, FileNotFound, FileIO, BadFile };
    Failure failure = Failure::None;
    {
        // Outlives the parser and everything it throws; the reports are
        // printed inside, the program's exception thrown after.
        ParseMemory memory;
        try {
            DOMTreeErrorReporter reporter;
            // The parameter file's bytes count against what one parse reads.
            LocalEntityResolver resolver(platform::WHOLE_FILE_READ_LIMIT - file_bytes_.size());
            SecurityManager security;
            security.setEntityExpansionLimit(ENTITY_EXPANSION_LIMIT);

            // The parser only borrows the objects above; it goes first.
            BoundedDOMParser parser(&memory);
            parser.setValidationScheme(XercesDOMParser::Val_Always);
            parser.setIncludeIgnorableWhitespace(false);
            parser.setErrorHandler(&reporter);
            parser.setXMLEntityResolver(&resolver);
            // Only the resolver above opens DTDs and entities: a URL it
            // refuses is never fetched by the library instead.
            parser.setDisableDefaultEntityResolution(true);
            parser.setSecurityManager(&security);

            // Opened as a local file even when its name looks like a URL.
            const TranscodeFromStr wide_path(reinterpret_cast<const XMLByte*>(path), std::strlen(path),
                                             "UTF-8");
            const LocalFileInputSource file_source(wide_path.str());
            if (file_bytes_read) {
                // The bytes read above, under the file's own system id, so
                // that a DTD beside it is found and messages name it as
                // before.
                const MemBufInputSource source(reinterpret_cast<const XMLByte*>(file_bytes_.data()),
                                               file_bytes_.size(), file_source.getSystemId(), false);
                parser.parse(source);
            } else {
                // Unreadable: the library reports it as a file it cannot
                // open, and opens nothing itself.
                const UnreadableInputSource source(file_source.getSystemId());
                parser.parse(source);
            }
            // Should the library read the file after all, the run still has
            // no bytes to record its parameters from.
            if (file_bytes_read) walk(parser.getDocument()->getDocumentElement());
            else failure = Failure::FileIO;
        } catch (const SAXParseException& e) {
            const XMLCh* where = e.getSystemId();
            std::cerr << "XMLException: " << (where && *where ? utf8(where) : std::string(path))
                      << ", line " << e.getLineNumber() << ", column " << e.getColumnNumber() << ": "
                      << utf8(e.getMessage()) << std::endl;
            // A parse error in a file that was read is about its content.
            failure = file_bytes_read ? Failure::BadFile : Failure::FileNotFound;
        } catch (const XMLException& e) {
            std::cerr << "XMLException: " << utf8(e.getMessage()) << std::endl;
            switch (e.getCode()) {
                case XMLExcepts::File_CouldNotOpenFile:
                case XMLExcepts::File_CouldNotReadFromFile:
                case XMLExcepts::File_CouldNotGetBasePathName:
                    failure = Failure::FileNotFound;
                    break;
                case XMLExcepts::File_CouldNotGetCurPos:
                case XMLExcepts::File_CouldNotCloseFile:
                case XMLExcepts::File_CouldNotSeekToEnd:
                case XMLExcepts::File_CouldNotDupHandle:
                case XMLExcepts::File_CouldNotResetFile:
                case XMLExcepts::File_CouldNotGetSize:
                    failure = Failure::FileIO;
                    break;
                default:
                    failure = Failure::BadFile;
                    break;
            }
        } catch (const DOMException& e) {
            std::cerr << "DOMException:" << utf8(e.getMessage()) << std::endl;
            failure = Failure::BadFile;
        }
    }
    switch (failure) {
        case Failure::None:
            break;
        case Failure::FileNotFound:
            throw FileNotFoundEx(path);
        case Failure::FileIO:
            throw FileIOEx();
        case Failure::BadFile:
            throw BadParameterFileEx();
    }
    check_values();
}

// Depth-first in document order. The walk keeps its own stack of open
// elements instead of recursing, so that a deeply nested file cannot exhaust
// the call stack.
//
// A value is an element's text as XML reads it: its text and CDATA pieces
// joined in order, comments and processing instructions left out, an entity
// reference replaced by its text (the reference's children hold it). The
// joined text is checked and converted once. A child element ends the text
// before it: what stands on either side of it are two values of the outer
// element, the later one kept, as for a key given twice; the child element's
// own text is its own.
void ParameterSet::walk(DOMNode* start) {
    if (!start) return;
    struct Open {
        std::string outer_name;  // the element name in force around it
        std::string text;        // its text since it started or since its last child element
        bool holds_element = false;
    };
    std::vector<Open> open;
    // A text belongs to the element that holds it, so the name is restored
    // when an element is done: text after a key inside the root is the
    // root's text, not the key's.
    auto leave = [this, &open](const DOMNode* node) {
        const DOMNode::NodeType type = node->getNodeType();
        if (type != DOMNode::ELEMENT_NODE && type != DOMNode::DOCUMENT_NODE) return;
        end_text(open.back().text, !open.back().holds_element);
        element_name_ = std::move(open.back().outer_name);
        open.pop_back();
    };
    DOMNode* node = start;
    for (;;) {
        bool entered = false;
        switch (node->getNodeType()) {
            case DOMNode::ELEMENT_NODE:
                if (!open.empty()) {
                    end_text(open.back().text, false);
                    open.back().holds_element = true;
                }
                open.push_back({std::move(element_name_), {}, false});
                element_name_ = utf8(node->getNodeName());
                entered = true;
                break;
            case DOMNode::DOCUMENT_NODE:
                open.push_back({element_name_, {}, false});
                entered = true;
                break;
            case DOMNode::ENTITY_REFERENCE_NODE:
                // Stands for its text, which its children hold: they belong
                // to the element around it.
                entered = true;
                break;
            case DOMNode::TEXT_NODE:
            case DOMNode::CDATA_SECTION_NODE:
                if (!open.empty()) open.back().text += utf8(node->getNodeValue());
                break;
            default:  // comments, instructions, the document type
                break;
        }
        if (entered && node->getFirstChild()) {
            node = node->getFirstChild();
            continue;
        }
        if (entered) leave(node);
        // Climb out of every finished node, then on to the next sibling.
        while (node != start && !node->getNextSibling()) {
            node = node->getParentNode();
            leave(node);
        }
        if (node == start) return;
        node = node->getNextSibling();
    }
}

// The text an element held, up to its end or to a child element, goes under
// the current element name. Blanks alone are whitespace between elements,
// which a permissive DTD lets through and which would otherwise store 0 under
// the element around it; but a key with no text and no element inside it (an
// empty element, or one that holds only blanks or a comment) is a value that
// is no number, not a missing key.
void ParameterSet::end_text(std::string& text, bool whole_element) {
    if (!is_blank(text)) {
        set_value(text);
    } else if (whole_element) {
        const Key* key = find_key(element_name_);
        if (key && key->required) set_value(std::string());
    }
    text.clear();
}

void ParameterSet::set_value(const std::string& text) {
    const Key* key = find_key(element_name_);
    if (!key) {
        std::cerr << "Unknown element" << std::endl;
        return;
    }
    seen_.set(static_cast<std::size_t>(key - KEYS));
    if (key->required) {
        // atoi and atof read a prefix and drop the rest, so "5O" would run
        // with 5 and "0,3" with 0: a value the later steps use must be a
        // number all through. atoi also reads "12.9" as 12, "1e1" as 1,
        // "0x1" and "inf" as 0 and "2147483648" as the largest int: a
        // whole-number key takes a text only when atof reads it as the very
        // number atoi does. The value stored is still atoi's or atof's.
        const bool whole_number_key = std::holds_alternative<std::int32_t ParameterSet::*>(key->field) ||
                                      std::holds_alternative<bool ParameterSet::*>(key->field);
        const char* refused = nullptr;
        if (!is_plain_number(text)) refused = "a number";
        else if (whole_number_key && !(plain_atof(text) == static_cast<double>(plain_atoi(text))))
            refused = "a whole number";
        if (refused) {
            std::cerr << "Invalid parameter: " << key->name << " = \"" << without_surrounding_blanks(text)
                      << "\" is not " << refused << std::endl;
            not_a_number_ = true;
            return;
        }
    }
    if (auto field = std::get_if<std::int32_t ParameterSet::*>(&key->field)) {
        this->*(*field) = plain_atoi(text);
    } else if (auto field = std::get_if<double ParameterSet::*>(&key->field)) {
        this->*(*field) = plain_atof(text);
    } else if (auto field = std::get_if<bool ParameterSet::*>(&key->field)) {
        this->*(*field) = plain_atoi(text) > 0;
    }
}

std::int32_t ParameterSet::channel(int index) const {
    if (index < 0 || index >= static_cast<int>(std::size(CHANNELS))) throw OutOfRangeEx();
    return this->*CHANNELS[index];
}

void ParameterSet::check_values() const {
    bool bad = false;
    for (std::size_t i = 0; i < std::size(KEYS); ++i) {
        if (KEYS[i].required && !seen_.test(i)) {
            std::cerr << "Missing parameter: " << KEYS[i].name << std::endl;
            bad = true;
        }
    }
    // The values that are no number were named as they were read.
    if (bad || not_a_number_) throw BadParameterFileEx();
    // atof reads "inf" and "nan"; no stage can work with either (an
    // infinite k1 keeps the calibration pass lowering it for ever).
    for (const Key& key : KEYS) {
        if (auto field = std::get_if<double ParameterSet::*>(&key.field)) {
            if (!std::isfinite(this->*(*field))) {
                std::cerr << "Invalid parameter: " << key.name << " is not a finite number" << std::endl;
                bad = true;
            }
        }
    }
    // The IPI statistics divide by max_segs_ipi - 1, and the hazard sums one
    // term for every count of missed firings up to max_segs_ipi, on every
    // call: more intervals than a run has segments to give them stand for
    // nothing and only make the hazard endless.
    if (max_segs_ipi < 2) {
        std::cerr << "Invalid parameter: max_segs_ipi must be at least 2" << std::endl;
        bad = true;
    } else if (max_segs_ipi > MOST_ACTIVE_SEGMENTS) {
        std::cerr << "Invalid parameter: max_segs_ipi must be at most " << MOST_ACTIVE_SEGMENTS << std::endl;
        bad = true;
    }
    // A template update averages with weight 1/min(segments + 1, max_segs_shape).
    if (max_segs_shape < 1) {
        std::cerr << "Invalid parameter: max_segs_shape must be at least 1" << std::endl;
        bad = true;
    }
    // A template shape holds at most 2 W + 1 samples (W this semi-width).
    // With W = 0 every template is a single sample: its envelope in the peak
    // bound is zero (the rise of a one-sample triangle has no sample before
    // the peak, its fall ends at the peak), so subtracting it leaves every
    // neighbouring residual sample free to start a new template, and the
    // pair search grows quadratically with them; a negative W leaves no
    // shape at all. From W = 1 on, a shape of three samples always raises
    // the bound on its peak channel (by at least a third of the envelope's
    // height, wherever the peak lies among the three), so 1 is the smallest
    // width that makes a usable template. Small widths above it are valid
    // but slow (docs/parameters.md).
    // The shape's length 2 W + 1 and the peak positions plus or minus W are
    // 32-bit sample counts.
    if (max_long_template_semi_width < MIN_LONG_TEMPLATE_SEMI_WIDTH) {
        std::cerr << "Invalid parameter: max_long_template_semi_width must be at least "
                  << MIN_LONG_TEMPLATE_SEMI_WIDTH << std::endl;
        bad = true;
    } else if (max_long_template_semi_width > LONGEST_SAMPLE_SPAN) {
        std::cerr << "Invalid parameter: max_long_template_semi_width must be at most " << LONGEST_SAMPLE_SPAN
                  << std::endl;
        bad = true;
    }
    // Sample counts on one side of a position: the shifts tried on each
    // side of a peak, the support tail on each side of a channel's peak, the
    // samples kept beyond an active span. Negative counts run the loops and
    // slices backwards; each bound keeps position plus count inside 32 bits
    // (and a shift loop from -count to +count finite).
    const struct {
        const char* name;
        std::int32_t value;
        std::int32_t least;
        std::int32_t most;
    } spans[] = {
        // The pair search is quadratic in half_span: large values are slow,
        // but each shift is a position in the segment.
        {"half_span", half_span, 0, LONGEST_SAMPLE_SPAN},
        {"rec_min_tail_length", rec_min_tail_length, 0, LONGEST_SAMPLE_SPAN},
        {"int_extra", int_extra, 0, LONGEST_SAMPLE_SPAN},
        // Quiet samples counted one by one until this many: the count
        // starts at 1, and a segment has no more samples than the longest.
        {"int_max_sub_thresh", int_max_sub_thresh, 1, LONGEST_SEGMENT_SAMPLES},
    };
    for (const auto& span : spans) {
        if (span.value < span.least || span.value > span.most) {
            std::cerr << "Invalid parameter: " << span.name << " must be from " << span.least << " to " << span.most
                      << std::endl;
            bad = true;
        }
    }
    if (bad) throw BadParameterFileEx();
}
