#include "params/parameter_set.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <xercesc/util/PlatformUtils.hpp>

#include "model/process_values.h"
#include "comma_locale.h"
#include "model/exceptions.h"
#include "support/test_support.h"
#include "support/xml_library.h"

namespace {

testing::Environment* const XML_LIBRARY = testing::AddGlobalTestEnvironment(new XmlLibrary);

// Every key of the file, in the file's order, with the field it must land
// in (written out here independently of the reader's own table).
enum class Kind { Int, Double, Bool, None };

struct KeyRef {
    const char* name;
    Kind kind;
    bool required;
    std::function<double(const ParameterSet&)> field;
};

#define INT_KEY(n, req) KeyRef{#n, Kind::Int, req, [](const ParameterSet& p) { return double(p.n); }}
#define DBL_KEY(n, req) KeyRef{#n, Kind::Double, req, [](const ParameterSet& p) { return p.n; }}
#define BOOL_KEY(n, req) KeyRef{#n, Kind::Bool, req, [](const ParameterSet& p) { return p.n ? 1.0 : 0.0; }}
#define NO_KEY_FIELD(n) KeyRef{#n, Kind::None, false, nullptr}

const std::vector<KeyRef>& keys() {
    static const std::vector<KeyRef> all = {
        INT_KEY(start_segment, true), INT_KEY(end_segment, true), INT_KEY(padding, true),
        INT_KEY(no_channels, true),
        INT_KEY(channel_0, true), INT_KEY(channel_1, true), INT_KEY(channel_2, true),
        INT_KEY(channel_3, true), INT_KEY(channel_4, true), INT_KEY(channel_5, true),
        INT_KEY(channel_6, true), INT_KEY(channel_7, true), INT_KEY(channel_8, true),
        INT_KEY(channel_9, true), INT_KEY(channel_10, true), INT_KEY(channel_11, true),
        INT_KEY(channel_12, true), INT_KEY(channel_13, true), INT_KEY(channel_14, true),
        INT_KEY(channel_15, true),
        INT_KEY(channel_16, false), INT_KEY(channel_17, false), INT_KEY(channel_18, false),
        INT_KEY(channel_19, false), INT_KEY(channel_20, false), INT_KEY(channel_21, false),
        INT_KEY(channel_22, false), INT_KEY(channel_23, false), INT_KEY(channel_24, false),
        INT_KEY(channel_25, false), INT_KEY(channel_26, false), INT_KEY(channel_27, false),
        INT_KEY(channel_28, false), INT_KEY(channel_29, false), INT_KEY(channel_30, false),
        INT_KEY(channel_31, false),
        NO_KEY_FIELD(MVC), NO_KEY_FIELD(MVC_Offset), NO_KEY_FIELD(MVC_Channel),
        DBL_KEY(scan_threshold, true), INT_KEY(bandpass_low_cutoff, true),
        INT_KEY(bandpass_high_cutoff, true), INT_KEY(dynamic_range_bins, false),
        DBL_KEY(threshold_percentage, false), INT_KEY(max_segment_length, true),
        INT_KEY(min_points_over_threshold, false), BOOL_KEY(highpass_filter, true),
        DBL_KEY(envelope_fraction, true), INT_KEY(half_span, true), DBL_KEY(k1, true),
        DBL_KEY(k2, true), DBL_KEY(k3, true), DBL_KEY(frontend_error_rate, true),
        DBL_KEY(length_bias, true), INT_KEY(max_twenty_twenty_semi_width, false),
        DBL_KEY(twenty_twenty_mag_thresh, false), DBL_KEY(twenty_twenty_slope_thresh, false),
        DBL_KEY(rec_mag_thresh, true), INT_KEY(rec_min_tail_length, true),
        DBL_KEY(high_energy_floor, true), DBL_KEY(p_miss, true), DBL_KEY(noise, true),
        DBL_KEY(default_mean_ipi, true), DBL_KEY(default_var_ipi, true),
        DBL_KEY(update_ceiling, true), INT_KEY(max_segs_shape, true), INT_KEY(max_segs_ipi, true),
        INT_KEY(max_long_template_semi_width, true), DBL_KEY(int_mag_thresh, true),
        DBL_KEY(int_slope_thresh, true), INT_KEY(int_max_sub_thresh, true), INT_KEY(int_extra, true),
        DBL_KEY(super_thresh, true), DBL_KEY(cert_k1, true), DBL_KEY(cert_k2, true),
        DBL_KEY(cert_k2s, true), INT_KEY(skip, false), INT_KEY(map_starting_seg_idx, false),
        DBL_KEY(map_segment_fraction, true), INT_KEY(umax_search_distance, false),
        DBL_KEY(umax_ipi_contraction, false), INT_KEY(umax_ipi_span, false),
        DBL_KEY(umax_min_prob, true), DBL_KEY(umax_anchor_cutoff, false), INT_KEY(umax_min_ipi, false),
        INT_KEY(umax_co_recruitment_window, false), INT_KEY(coincidence_filter_search_distance, false),
        DBL_KEY(duration_ramp_up, false),
    };
    return all;
}

const KeyRef& key(const std::string& name) {
    for (const KeyRef& k : keys()) {
        if (name == k.name) return k;
    }
    throw std::runtime_error("no key " + name);
}

// One element of a file body: a key (or other element) and its text, or,
// with an empty name, text placed directly where it stands.
struct Element {
    std::string name;
    std::string text;
};
using Body = std::vector<Element>;

// A distinct value for every key, so that a key landing in the wrong field
// shows: ints 10 + position, doubles position + 0.25, the bool 1.
std::string distinct_text(std::size_t position, Kind kind) {
    switch (kind) {
        case Kind::Int:
            return std::to_string(10 + position);
        case Kind::Double:
            return std::to_string(position) + ".25";
        case Kind::Bool:
        case Kind::None:
            return "1";
    }
    return "";
}

double distinct_value(std::size_t position, Kind kind) {
    switch (kind) {
        case Kind::Int:
            return 10.0 + static_cast<double>(position);
        case Kind::Double:
            return static_cast<double>(position) + 0.25;
        case Kind::Bool:
            return 1.0;
        case Kind::None:
            break;
    }
    return 0.0;
}

// Every key once, in order, each with its distinct value, except the keys
// named in `left_out`.
Body every_key(const std::vector<std::string>& left_out = {}) {
    Body body;
    for (std::size_t i = 0; i < keys().size(); ++i) {
        const KeyRef& k = keys()[i];
        if (std::find(left_out.begin(), left_out.end(), k.name) != left_out.end()) continue;
        body.push_back({k.name, distinct_text(i, k.kind)});
    }
    return body;
}

Body with(Body body, const std::string& name, const std::string& text) {
    for (Element& e : body) {
        if (e.name == name) e.text = text;
    }
    return body;
}

enum class Content { Elements, Mixed, Any };

// The declarations of every key, of an unknown element and of a grouping
// element; the root holds them in any order and number.
std::string declarations(Content content) {
    std::string names;
    for (const KeyRef& k : keys()) names += std::string(names.empty() ? "" : " | ") + k.name;
    names += " | mystery | group";
    std::string model;
    switch (content) {
        case Content::Elements:
            model = "(" + names + ")*";
            break;
        case Content::Mixed:
            model = "(#PCDATA | " + names + ")*";
            break;
        case Content::Any:
            model = "ANY";
            break;
    }
    std::string dtd = "<!ELEMENT parameters " + model + ">\n<!ELEMENT group " + model + ">\n";
    for (const KeyRef& k : keys()) dtd += std::string("<!ELEMENT ") + k.name + " (#PCDATA)>\n";
    dtd += "<!ELEMENT mystery (#PCDATA)>\n";
    return dtd;
}

std::string body_xml(const Body& body) {
    std::string xml;
    for (const Element& e : body) {
        if (e.name.empty()) {
            xml += e.text;
        } else {
            xml += "  <" + e.name + ">" + e.text + "</" + e.name + ">\n";
        }
    }
    return xml;
}

// A parameter file with its DTD inside; `extra_declarations` go at the end
// of the internal subset.
std::string internal_file(const Body& body, Content content = Content::Elements,
                          const std::string& extra_declarations = "") {
    return "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters [\n" + declarations(content) +
           extra_declarations + "]>\n<parameters>\n" + body_xml(body) + "</parameters>\n";
}

// What loading a file gave: the set, or the program's exception, and what
// was printed on the standard error stream.
struct Outcome {
    RefPtr<ParameterSet> set;
    std::string exception;  // class name, empty when the set loaded
    std::string message;
    std::string err;
};

Outcome load(const std::string& path) {
    Outcome outcome;
    testing::internal::CaptureStderr();
    try {
        outcome.set = RefPtr<ParameterSet>::adopt(new ParameterSet(path.c_str()));
    } catch (const FileNotFoundEx& e) {
        outcome.exception = "FileNotFoundEx";
        outcome.message = e.what();
    } catch (const FileIOEx& e) {
        outcome.exception = "FileIOEx";
        outcome.message = e.what();
    } catch (const BadParameterFileEx& e) {
        outcome.exception = "BadParameterFileEx";
        outcome.message = e.what();
    } catch (const Exception& e) {
        outcome.exception = "Exception";
        outcome.message = e.what();
    }
    outcome.err = testing::internal::GetCapturedStderr();
    return outcome;
}

Outcome load_text(const std::string& content) {
    TempFolder folder;
    const std::string path = folder / "params.xml";
    write_file(path, content);
    return load(path);
}

// Every field that a key sets equals the value of `expected` (by key name);
// keys not named there must hold their distinct value.
void expect_fields(const ParameterSet& set, const std::map<std::string, double>& expected = {}) {
    for (std::size_t i = 0; i < keys().size(); ++i) {
        const KeyRef& k = keys()[i];
        if (k.kind == Kind::None) continue;
        const auto it = expected.find(k.name);
        const double want = it != expected.end() ? it->second : distinct_value(i, k.kind);
        EXPECT_EQ(want, k.field(set)) << k.name;
    }
}

void expect_bad_file(const Outcome& outcome, const std::string& first_err_line_start) {
    EXPECT_FALSE(outcome.set);
    EXPECT_EQ("BadParameterFileEx", outcome.exception);
    EXPECT_EQ("Parameter file is not properly formatted", outcome.message);
    EXPECT_EQ(0u, outcome.err.rfind(first_err_line_start, 0)) << outcome.err;
}

TEST(ParameterSet, EveryKeyLandsInItsOwnField) {
    const Outcome outcome = load_text(internal_file(every_key()));
    ASSERT_TRUE(outcome.set) << outcome.err;
    EXPECT_EQ("", outcome.err);
    EXPECT_EQ(1u, outcome.set->count_);
    expect_fields(*outcome.set);
    for (int c = 0; c < 32; ++c) {
        EXPECT_EQ(key("channel_" + std::to_string(c)).field(*outcome.set), outcome.set->channel(c)) << c;
    }
    EXPECT_THROW(outcome.set->channel(32), OutOfRangeEx);
    EXPECT_THROW(outcome.set->channel(-1), OutOfRangeEx);
}

TEST(ParameterSet, FieldsWithoutKeysKeepTheirBuiltInValues) {
    const Outcome outcome = load_text(internal_file(every_key()));
    ASSERT_TRUE(outcome.set) << outcome.err;
    const ParameterSet& p = *outcome.set;
    EXPECT_EQ(1.2, p.relaxed_scale_factor);
    EXPECT_EQ(1.2, p.relaxed_error_factor);
    EXPECT_EQ(1000, p.calibration_segment_limit);
    EXPECT_TRUE(p.keep_template_trail);
    EXPECT_EQ(2, p.min_valid_per_track);
    EXPECT_EQ(4, p.min_valid_per_unit);
    EXPECT_EQ(0, p.close_pair_window);
    EXPECT_EQ(5.0, p.match_window_seconds);
    EXPECT_EQ(0.75, p.merge_threshold);
}

TEST(ParameterSet, KeysThatAreReadAndIgnoredMayBeLeftOut) {
    std::vector<std::string> optional;
    std::map<std::string, double> zeros;
    for (const KeyRef& k : keys()) {
        if (k.required) continue;
        optional.push_back(k.name);
        zeros[k.name] = 0.0;
    }
    zeros["threshold_percentage"] = 1.0;  // the one key with a built-in value
    const Outcome outcome = load_text(internal_file(every_key(optional)));
    ASSERT_TRUE(outcome.set) << outcome.err;
    EXPECT_EQ("", outcome.err);
    expect_fields(*outcome.set, zeros);
}

TEST(ParameterSet, AKeyGivenTwiceKeepsTheLastValue) {
    Body body = every_key();
    body.push_back({"k1", "0.5"});
    body.push_back({"padding", "-7"});
    body.push_back({"k1", "0.625"});
    const Outcome outcome = load_text(internal_file(body));
    ASSERT_TRUE(outcome.set) << outcome.err;
    expect_fields(*outcome.set, {{"k1", 0.625}, {"padding", -7.0}});
}

struct ConversionCase {
    const char* key;
    const char* text;
    double expected;
};

// Texts that are one number all through take the value atoi (int and bool
// keys) or atof (doubles) gives them.
const ConversionCase CONVERSIONS[] = {
    {"highpass_filter", "0", 0.0},
    {"highpass_filter", "2", 1.0},
    {"highpass_filter", "1", 1.0},
    {"highpass_filter", "-1", 0.0},
    {"highpass_filter", "1.0", 1.0},
    {"highpass_filter", "+3", 1.0},
    {"k1", " 0.75", 0.75},
    {"k1", "1e-3", 0.001},
    {"k1", "1e1", 10.0},
    {"k2", "-1.5e-1", -0.15},
    {"padding", "-3", -3.0},
    {"padding", "+3", 3.0},
    {"padding", "50.0", 50.0},
    {"padding", " 50 ", 50.0},
    {"padding", " +50 ", 50.0},
    {"padding", "\n\t50\r\n", 50.0},
    {"padding", "-0", 0.0},
    {"padding", "2147483647", 2147483647.0},
    {"padding", "-2147483648", -2147483648.0},
    {"scan_threshold", "-1", -1.0},
};

void expect_conversions() {
    for (const ConversionCase& c : CONVERSIONS) {
        const Outcome outcome = load_text(internal_file(with(every_key(), c.key, c.text)));
        ASSERT_TRUE(outcome.set) << c.key << " " << c.text << ": " << outcome.err;
        EXPECT_EQ("", outcome.err) << c.key << " \"" << c.text << '"';
        EXPECT_EQ(c.expected, key(c.key).field(*outcome.set)) << c.key << " \"" << c.text << '"';
    }
}

TEST(ParameterSet, TextsConvertAsAtoiAndAtofRead) { expect_conversions(); }

TEST(ParameterSet, TextsConvertTheSameUnderACommaDecimalLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be installed or built here";
    expect_conversions();
}

// A text of which atoi or atof would read only a part, or nothing, under a
// key that a later step uses: named with the text, blanks around it aside,
// and the file refused. Whatever range the key has is not looked at.
const ConversionCase NOT_NUMBERS[] = {
    {"padding", "5O", 0},
    {"k1", "0,3", 0},
    {"scan_threshold", "-l", 0},
    {"no_channels", "", 0},
    {"no_channels", " \n\t ", 0},
    {"highpass_filter", "abc", 0},
    {"highpass_filter", "true", 0},
    {"highpass_filter", " 3 apples", 0},
    {"k1", "0.75xyz", 0},
    {"k1", "0,75", 0},
    {"no_channels", "abc", 0},
    {"max_segs_ipi", "two", 0},
    {"channel_3", "1 1", 0},
    {"k2", "1e", 0},
    {"cert_k2s", "0x", 0},
};

std::string not_a_number_line(const std::string& key, const std::string& shown) {
    return "Invalid parameter: " + key + " = \"" + shown + "\" is not a number\n";
}

std::string without_blanks_around(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

void expect_not_numbers_refused() {
    for (const ConversionCase& c : NOT_NUMBERS) {
        SCOPED_TRACE(std::string(c.key) + " \"" + c.text + '"');
        const Outcome outcome = load_text(internal_file(with(every_key(), c.key, c.text)));
        const std::string line = not_a_number_line(c.key, without_blanks_around(c.text));
        expect_bad_file(outcome, line);
        EXPECT_EQ(line, outcome.err);
    }
}

TEST(ParameterSet, TextsThatAreNoNumberAreRefused) { expect_not_numbers_refused(); }

TEST(ParameterSet, TextsAreRefusedTheSameUnderACommaDecimalLocale) {
    CommaLocale comma;
    if (!comma.active()) GTEST_SKIP() << "no comma-decimal locale can be installed or built here";
    expect_not_numbers_refused();
}

// A whole-number key (int or bool) takes a text only when atof reads it as
// the very number atoi does: atoi would keep a part of these ("12.9" as 12,
// "1e1" as 1, "0x1" and "inf" as 0, "2147483648" as the largest int). Named
// with the text, blanks around it aside (a text that is no number at all
// keeps its own line, see above); no range is looked at first.
const ConversionCase NOT_WHOLE_NUMBERS[] = {
    {"padding", "1e1", 0},
    {"padding", "0x1", 0},
    {"padding", "12.9", 0},
    {"padding", " 12.9\n", 0},
    {"padding", "inf", 0},
    {"padding", "nan", 0},
    {"padding", "2147483648", 0},
    {"padding", "-2147483649", 0},
    {"max_segs_ipi", "1e1", 0},
    {"channel_0", "0x1", 0},
    {"highpass_filter", "0.9", 0},
};

TEST(ParameterSet, WholeNumberKeysRefuseTextsThatAreNoWholeNumber) {
    for (const ConversionCase& c : NOT_WHOLE_NUMBERS) {
        SCOPED_TRACE(std::string(c.key) + " \"" + c.text + '"');
        const Outcome outcome = load_text(internal_file(with(every_key(), c.key, c.text)));
        const std::string shown = without_blanks_around(c.text);
        const std::string line =
            "Invalid parameter: " + std::string(c.key) + " = \"" + shown + "\" is not a whole number\n";
        expect_bad_file(outcome, line);
        EXPECT_EQ(line, outcome.err);
    }
}

// Every mistake of a file is named in one run: the texts in document order
// (a bad text stays a mistake when the key is given again), then the keys
// that are missing.
TEST(ParameterSet, EveryTextThatIsNoNumberIsNamedWithTheMissingKeys) {
    Body body = with(with(every_key({"k3"}), "padding", "5O"), "k1", "0,3");
    body.push_back({"padding", "50"});
    const Outcome outcome = load_text(internal_file(body));
    expect_bad_file(outcome, not_a_number_line("padding", "5O"));
    EXPECT_EQ(not_a_number_line("padding", "5O") + not_a_number_line("k1", "0,3") + "Missing parameter: k3\n",
              outcome.err);
}

// A value is the element's whole text as XML reads it: text and CDATA
// pieces joined in order, comments and processing instructions left out,
// entity and character references replaced by their text. The joined text
// is checked and converted once, so a piece is never read on its own; a key
// whose whole text is empty or blank is a value that is no number.
TEST(ParameterSet, AValueIsTheElementsWholeText) {
    struct Case {
        const char* key;
        const char* content;
        const char* err;  // "" = loads with `expected` under `key`
        double expected;
    };
    const std::string entities = "<!ENTITY pad \"50\">\n<!ENTITY five \"5\">\n<!ENTITY nought \"0\">\n"
                                 "<!ENTITY fifty \"&five;&nought;\">\n<!ENTITY nothing \"\">\n"
                                 "<!ENTITY point \"0.\">\n";
    const Case cases[] = {
        {"k1", "0.<!-- c -->3", "", 0.3},
        {"k1", "0.<![CDATA[3]]>", "", 0.3},
        {"k1", "<![CDATA[0.3]]>", "", 0.3},
        {"k1", "&point;3", "", 0.3},
        {"padding", "5<!-- c -->0", "", 50},
        {"padding", "5<![CDATA[0]]>", "", 50},
        {"padding", "5<?note x?>0", "", 50},
        {"padding", "&pad;", "", 50},
        {"padding", "&five;&nought;", "", 50},
        {"padding", "&fifty;", "", 50},
        {"padding", "&#53;0", "", 50},
        {"padding", " <!-- samples -->50", "", 50},
        {"padding", "50<!-- samples --> ", "", 50},
        {"padding", "<![CDATA[ 50 ]]>", "", 50},
        {"padding", "<!-- 50 -->", "Invalid parameter: padding = \"\" is not a number\n", 0},
        {"padding", "&nothing;", "Invalid parameter: padding = \"\" is not a number\n", 0},
        {"padding", "<![CDATA[ ]]>", "Invalid parameter: padding = \"\" is not a number\n", 0},
        {"padding", "5<!-- c -->O", "Invalid parameter: padding = \"5O\" is not a number\n", 0},
        {"padding", "1<![CDATA[e1]]>", "Invalid parameter: padding = \"1e1\" is not a whole number\n", 0},
        {"k1", "0.<!-- c -->3<!-- c -->x", "Invalid parameter: k1 = \"0.3x\" is not a number\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.content);
        const Outcome outcome =
            load_text(internal_file(with(every_key(), c.key, c.content), Content::Elements, entities));
        if (*c.err) {
            expect_bad_file(outcome, c.err);
            EXPECT_EQ(c.err, outcome.err);
        } else {
            ASSERT_TRUE(outcome.set) << outcome.err;
            EXPECT_EQ("", outcome.err);
            expect_fields(*outcome.set, {{c.key, c.expected}});
        }
    }
}

// An element inside a key (where the DTD lets one stand) is not part of the
// key's text: it holds a value of its own, and it ends the key's text before
// it, so the key's text on either side of it are two values, the later one
// kept as for a key given twice. A key that holds only an element is not
// given.
TEST(ParameterSet, AnElementInsideAKeyEndsTheKeysText) {
    struct Case {
        const char* content;
        const char* err;
        std::map<std::string, double> fields;  // when the file loads
    };
    const Case cases[] = {
        {"0.5<mystery>7</mystery>", "Unknown element\n", {{"k1", 0.5}}},
        {"<mystery>7</mystery>0.5", "Unknown element\n", {{"k1", 0.5}}},
        // The padding inside comes after the key's own element.
        {"0.<padding>7</padding>5", "", {{"k1", 5}, {"padding", 7}}},
        {" <padding>7</padding> ", "Missing parameter: k1\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        std::string file = internal_file(with(every_key(), "k1", c.content));
        const std::string pcdata = "<!ELEMENT k1 (#PCDATA)>";
        file.replace(file.find(pcdata), pcdata.size(), "<!ELEMENT k1 (#PCDATA | mystery | padding)*>");
        const Outcome outcome = load_text(file);
        if (c.fields.empty()) {
            expect_bad_file(outcome, c.err);
            EXPECT_EQ(c.err, outcome.err);
            continue;
        }
        ASSERT_TRUE(outcome.set) << outcome.err;
        EXPECT_EQ(c.err, outcome.err);
        expect_fields(*outcome.set, c.fields);
    }
}

// What nothing reads is not checked: any text loads, stored as atoi or atof
// reads it, and an empty element stores nothing.
TEST(ParameterSet, KeysReadAndIgnoredAreNotChecked) {
    Body body = with(with(with(every_key(), "threshold_percentage", "most"), "skip", "1O"), "umax_min_ipi", "");
    body.push_back({"channel_20", "yes"});
    const Outcome outcome = load_text(internal_file(body));
    ASSERT_TRUE(outcome.set) << outcome.err;
    EXPECT_EQ("", outcome.err);
    expect_fields(*outcome.set, {{"threshold_percentage", 0.0}, {"skip", 1.0}, {"umax_min_ipi", 0.0},
                                 {"channel_20", 0.0}});
}

TEST(ParameterSet, AnUnknownElementPrintsAndChangesNothing) {
    struct Case {
        const char* what;
        Body body;
    };
    const Body all = every_key();
    auto insert_at = [&all](std::size_t at, Element e) {
        Body b = all;
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
        return b;
    };
    auto grouped = [&all](const std::string& text) {
        Body b = all;
        b.push_back({"group", text + "<k1>0.5</k1>"});
        return b;
    };
    const Case cases[] = {
        {"unknown element at the end", insert_at(all.size(), {"mystery", "42"})},
        {"unknown element among the keys", insert_at(3, {"mystery", "42"})},
        {"text in a grouping element", grouped("stray")},
    };
    for (const Case& c : cases) {
        const Outcome outcome = load_text(internal_file(c.body, Content::Mixed));
        ASSERT_TRUE(outcome.set) << c.what << ": " << outcome.err;
        EXPECT_EQ("Unknown element\n", outcome.err) << c.what;
        if (std::string(c.what) == "text in a grouping element") {
            expect_fields(*outcome.set, {{"k1", 0.5}});  // a key inside a group still counts
        } else {
            expect_fields(*outcome.set);
        }
    }
}

TEST(ParameterSet, TextDirectlyInTheRootPrintsAndChangesNothing) {
    const Body all = every_key();
    for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{49}, all.size()}) {
        Body body = all;
        body.insert(body.begin() + static_cast<std::ptrdiff_t>(at), Element{"", "0.5"});
        for (const Content content : {Content::Mixed, Content::Any}) {
            const Outcome outcome = load_text(internal_file(body, content));
            ASSERT_TRUE(outcome.set) << at << ": " << outcome.err;
            EXPECT_EQ("Unknown element\n", outcome.err) << "text at " << at;
            expect_fields(*outcome.set);
        }
    }
}

TEST(ParameterSet, WhitespaceLetThroughByThePermissiveDtdsZeroesNothing) {
    for (const Content content : {Content::Mixed, Content::Any}) {
        const Outcome outcome = load_text(internal_file(every_key(), content));
        ASSERT_TRUE(outcome.set) << outcome.err;
        EXPECT_EQ("", outcome.err);
        expect_fields(*outcome.set);
    }
}

TEST(ParameterSet, UnusedChannelsAndMvcKeysAreAcceptedSilently) {
    Body body = every_key();
    body.push_back({"channel_20", "1"});
    body.push_back({"MVC", "35.5"});
    body.push_back({"MVC_Offset", "abc"});
    const Outcome outcome = load_text(internal_file(body));
    ASSERT_TRUE(outcome.set) << outcome.err;
    EXPECT_EQ("", outcome.err);
    expect_fields(*outcome.set, {{"channel_20", 1.0}});
}

// `content` with `insert` placed before the first occurrence of `before`.
std::string inserted(std::string content, const std::string& before, const std::string& insert) {
    return content.insert(content.find(before), insert);
}

TEST(ParameterSet, FilesThatDoNotParseOrValidateAreBadParameterFiles) {
    const std::string good = internal_file(every_key());
    Body stray_text = every_key();
    stray_text.push_back({"", "stray"});
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"not well formed", good.substr(0, good.size() - 20)},
        {"no DTD", "<?xml version=\"1.0\"?>\n<parameters>\n" + body_xml(every_key()) + "</parameters>\n"},
        {"undeclared element", inserted(good, "<k1>", "<undeclared>1</undeclared>")},
        {"element inside a key", inserted(good, "</k1>", "<k2>1</k2>")},
        {"text where the DTD allows none", internal_file(stray_text)},
        {"empty file", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_bad_file(load_text(c.content), "XMLException: ");
    }
}

TEST(ParameterSet, TheParserDiagnosticNamesFileLineAndColumn) {
    const std::string content = "<?xml version=\"1.0\"?>\n<parameters>\n<k1>1</k1>\n</parameters>\n";
    TempFolder folder;
    const std::string path = folder / "params.xml";
    write_file(path, content);
    const Outcome outcome = load(path);
    expect_bad_file(outcome, "XMLException: " + path + ", line 2, column 12: ");
    EXPECT_EQ("XMLException: " + path + ", line 2, column 12: no declaration found for element 'parameters'\n",
              outcome.err);
}

TEST(ParameterSet, AFileThatCannotBeReadIsNotFound) {
    TempFolder folder;
    for (const std::string& path : {folder / "absent.xml", folder.path().string(), std::string("")}) {
        const Outcome outcome = load(path);
        EXPECT_FALSE(outcome.set);
        EXPECT_EQ("FileNotFoundEx", outcome.exception) << path;
        EXPECT_EQ("File not found: " + path, outcome.message);
    }
}

TEST(ParameterSet, EveryMissingKeyIsNamed) {
    for (const KeyRef& k : keys()) {
        if (!k.required) continue;
        const Outcome outcome = load_text(internal_file(every_key({k.name})));
        expect_bad_file(outcome, std::string("Missing parameter: ") + k.name + "\n");
        EXPECT_EQ(std::string("Missing parameter: ") + k.name + "\n", outcome.err);
    }
    const Outcome two = load_text(internal_file(every_key({"k3", "padding"})));
    EXPECT_EQ("Missing parameter: padding\nMissing parameter: k3\n", two.err);
}

TEST(ParameterSet, UnusableValuesAreRefused) {
    struct Case {
        const char* key;
        const char* text;
        const char* err;
    };
    const Case cases[] = {
        {"k1", "inf", "Invalid parameter: k1 is not a finite number\n"},
        {"k2", "nan", "Invalid parameter: k2 is not a finite number\n"},
        {"k3", "-Infinity", "Invalid parameter: k3 is not a finite number\n"},
        {"scan_threshold", "1e999", "Invalid parameter: scan_threshold is not a finite number\n"},
        {"duration_ramp_up", "NAN", "Invalid parameter: duration_ramp_up is not a finite number\n"},
        {"max_segs_ipi", "1", "Invalid parameter: max_segs_ipi must be at least 2\n"},
        {"max_segs_ipi", "0", "Invalid parameter: max_segs_ipi must be at least 2\n"},
        {"max_segs_ipi", "-4", "Invalid parameter: max_segs_ipi must be at least 2\n"},
        {"max_segs_shape", "0", "Invalid parameter: max_segs_shape must be at least 1\n"},
        {"max_segs_shape", "-1", "Invalid parameter: max_segs_shape must be at least 1\n"},
        // One-sample templates with a zero envelope: a run that never ends.
        {"max_long_template_semi_width", "0", "Invalid parameter: max_long_template_semi_width must be at least 1\n"},
        {"max_long_template_semi_width", "-3",
         "Invalid parameter: max_long_template_semi_width must be at least 1\n"},
    };
    for (const Case& c : cases) {
        const Outcome outcome = load_text(internal_file(with(every_key(), c.key, c.text)));
        expect_bad_file(outcome, c.err);
        EXPECT_EQ(c.err, outcome.err) << c.key << " " << c.text;
    }
    const Outcome least = load_text(internal_file(with(every_key(), "max_segs_ipi", "2")));
    ASSERT_TRUE(least.set) << least.err;
    EXPECT_EQ(2, least.set->max_segs_ipi);
    const Outcome narrowest = load_text(internal_file(with(every_key(), "max_long_template_semi_width", "1")));
    ASSERT_TRUE(narrowest.set) << narrowest.err;
    EXPECT_EQ(1, narrowest.set->max_long_template_semi_width);
}

// Each ranged key at both ends of its range and one step beyond each, and
// the 32-bit extremes: the ends load, everything beyond them is refused with
// the range in the message.
TEST(ParameterSet, RangedKeysAcceptTheirEndsAndRefuseBeyond) {
    const std::string span = std::to_string(ParameterSet::LONGEST_SAMPLE_SPAN);
    const std::string beyond_span = std::to_string(ParameterSet::LONGEST_SAMPLE_SPAN + 1);
    const std::string segment = std::to_string(ParameterSet::LONGEST_SEGMENT_SAMPLES);
    const std::string beyond_segment = std::to_string(ParameterSet::LONGEST_SEGMENT_SAMPLES + 1);
    struct Case {
        std::string key;
        std::string least;
        std::string most;
        std::vector<std::string> refused;
        std::string err;
    };
    const Case cases[] = {
        {"max_segs_ipi", "2", "50000", {"50001", "2147483647"}, "Invalid parameter: max_segs_ipi must be at most 50000\n"},
        {"max_long_template_semi_width", "1", span, {beyond_span, "2147483647"},
         "Invalid parameter: max_long_template_semi_width must be at most " + span + "\n"},
        {"half_span", "0", span, {"-1", beyond_span, "2147483647", "-2147483648"},
         "Invalid parameter: half_span must be from 0 to " + span + "\n"},
        {"rec_min_tail_length", "0", span, {"-1", beyond_span, "2147483647", "-2147483648"},
         "Invalid parameter: rec_min_tail_length must be from 0 to " + span + "\n"},
        {"int_extra", "0", span, {"-1", beyond_span, "2147483647", "-2147483648"},
         "Invalid parameter: int_extra must be from 0 to " + span + "\n"},
        {"int_max_sub_thresh", "1", segment, {"0", "-1", beyond_segment, "2147483647", "-2147483648"},
         "Invalid parameter: int_max_sub_thresh must be from 1 to " + segment + "\n"},
    };
    for (const Case& c : cases) {
        for (const std::string& text : {c.least, c.most}) {
            const Outcome outcome = load_text(internal_file(with(every_key(), c.key, text)));
            ASSERT_TRUE(outcome.set) << c.key << " " << text << ": " << outcome.err;
            EXPECT_EQ(std::stod(text), key(c.key).field(*outcome.set)) << c.key;
            EXPECT_EQ("", outcome.err) << c.key << " " << text;
        }
        for (const std::string& text : c.refused) {
            const Outcome outcome = load_text(internal_file(with(every_key(), c.key, text)));
            expect_bad_file(outcome, c.err);
            EXPECT_EQ(c.err, outcome.err) << c.key << " " << text;
        }
    }
}

TEST(ParameterSet, TheDefaultConstructorReadsTheRunsParameterFile) {
    TempFolder folder;
    const std::string path = folder / "run.xml";
    write_file(path, internal_file(with(every_key(), "k2", "0.375")));
    const char* saved = PARAM_FILE_PATH;
    PARAM_FILE_PATH = path.c_str();
    RefPtr<ParameterSet> set;
    try {
        set = RefPtr<ParameterSet>::adopt(new ParameterSet());
    } catch (...) {
        PARAM_FILE_PATH = saved;
        throw;
    }
    PARAM_FILE_PATH = saved;
    expect_fields(*set, {{"k2", 0.375}});
}

// The set keeps the file's bytes as it read them, byte for byte (here a file
// without a last line end, with its DTD beside it): the run's record of its
// parameters is written from them.
TEST(ParameterSet, KeepsTheBytesItRead) {
    TempFolder folder;
    std::filesystem::create_directory(folder.path() / "setup");
    write_file(folder / "setup/params.dtd", declarations(Content::Elements));
    const std::string body = "<parameters>\n" + body_xml(with(every_key(), "k1", "0.625")) + "</parameters>";
    const std::string path = folder / "setup/params.xml";
    const std::string content = "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters SYSTEM \"params.dtd\">\n" + body;
    write_file(path, content);
    const Outcome outcome = load(path);
    ASSERT_TRUE(outcome.set) << outcome.err;
    expect_fields(*outcome.set, {{"k1", 0.625}});
    EXPECT_EQ(outcome.set->file_bytes(), content);
}

// A device (or a FIFO swapped in after the argument check) is never read:
// a FIFO would wait for a writer, /dev/zero would never end.
TEST(ParameterSet, WhatIsNoRegularFileIsRefusedUnread) {
    const Outcome outcome = load("/dev/null");
    EXPECT_FALSE(outcome.set);
    EXPECT_EQ("FileIOEx", outcome.exception);
    EXPECT_EQ("The parameter file /dev/null is a character device, not a regular file\n", outcome.err);
}

TEST(ParameterSet, ALocalDtdIsReadFromTheParameterFilesFolder) {
    TempFolder folder;
    std::filesystem::create_directory(folder.path() / "setup");
    write_file(folder / "setup/params.dtd", declarations(Content::Elements));
    const std::string body = "<parameters>\n" + body_xml(with(every_key(), "k1", "0.875")) + "</parameters>\n";
    struct Case {
        const char* what;
        std::string system_id;
    };
    const Case cases[] = {
        {"relative path", "params.dtd"},
        {"absolute path", folder / "setup/params.dtd"},
        {"file URL", "file://" + (folder / "setup/params.dtd")},
    };
    for (const Case& c : cases) {
        const std::string path = folder / "setup/params.xml";
        write_file(path, "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters SYSTEM \"" + c.system_id + "\">\n" + body);
        // The test runs elsewhere: a relative DTD must not be looked for in
        // the working folder.
        ASSERT_NE(std::filesystem::current_path(), folder.path() / "setup");
        const Outcome outcome = load(path);
        ASSERT_TRUE(outcome.set) << c.what << ": " << outcome.err;
        expect_fields(*outcome.set, {{"k1", 0.875}});
    }
}

// The DTD and the entities are read by the program and handed to the parser
// under their own names: a reference inside a DTD resolves against the
// DTD's folder, not the parameter file's; a file URL's escapes name the file;
// a message about a DTD names the DTD.
TEST(ParameterSet, ADtdReadForTheParserKeepsItsOwnName) {
    TempFolder folder;
    std::filesystem::create_directory(folder.path() / "setup");
    write_file(folder / "setup/rest.dtd", declarations(Content::Elements));
    write_file(folder / "setup/params.dtd", "<!ENTITY % rest SYSTEM \"rest.dtd\">\n%rest;\n");
    write_file(folder / "setup/my params.dtd", declarations(Content::Elements));
    write_file(folder / "setup/broken.dtd", "<!ELEMENT parameters ANY>\n<!BOGUS x>\n");
    const std::string body = "<parameters>\n" + body_xml(with(every_key(), "k1", "0.875")) + "</parameters>\n";
    struct Case {
        const char* what;
        std::string system_id;
        std::string err_start;  // "" = the file loads
    };
    const Case cases[] = {
        {"a reference inside the DTD", "setup/params.dtd", ""},
        {"an escaped file URL", "file://" + (folder / "setup/my%20params.dtd"), ""},
        {"an error in the DTD", "setup/broken.dtd", "XMLException: " + (folder / "setup/broken.dtd") + ", line 2, "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = folder / "params.xml";
        write_file(path, "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters SYSTEM \"" + c.system_id + "\">\n" + body);
        const Outcome outcome = load(path);
        if (c.err_start.empty()) {
            ASSERT_TRUE(outcome.set) << outcome.err;
            expect_fields(*outcome.set, {{"k1", 0.875}});
            EXPECT_EQ(outcome.err, "");
        } else {
            expect_bad_file(outcome, c.err_start);
        }
    }
}

// A DTD or an external entity that is no regular file is never opened, so a
// FIFO cannot hold the parse up and /dev/zero cannot fill the memory: one
// line names it, and the parse then fails exactly as it does when nothing
// stands under that name.
TEST(ParameterSet, ADtdOrEntityThatIsNoRegularFileIsRefusedUnread) {
    struct Case {
        const char* what;
        std::string name;     // what is put in the way, in the parameter file's folder
        const char* kind;     // "fifo", "folder" or "zero" (a link to /dev/zero)
        bool as_url;          // named by a file URL instead of a path
        const char* entity;   // "dtd", "parameter" or "general"
        const char* kind_name;
    };
    const Case cases[] = {
        {"a FIFO DTD", "params.dtd", "fifo", false, "dtd", "a FIFO"},
        {"a FIFO DTD named by a file URL", "params.dtd", "fifo", true, "dtd", "a FIFO"},
        {"a folder DTD", "params.dtd", "folder", false, "dtd", "a folder"},
        {"a DTD that is a link to /dev/zero", "params.dtd", "zero", false, "dtd", "a character device"},
        {"a FIFO parameter entity", "more.ent", "fifo", false, "parameter", "a FIFO"},
        {"a FIFO general entity", "value.ent", "fifo", false, "general", "a FIFO"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string target = folder / c.name;
        const std::string id = c.as_url ? "file://" + target : c.name;
        std::string content;
        const std::string entity = c.entity;
        if (entity == "dtd") {
            content = "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters SYSTEM \"" + id + "\">\n<parameters>\n" +
                      body_xml(every_key()) + "</parameters>\n";
        } else if (entity == "parameter") {
            content = internal_file(every_key(), Content::Elements,
                                    "<!ENTITY % more SYSTEM \"" + id + "\">\n%more;\n");
        } else {
            Body body = every_key();
            body.push_back({"", "&value;"});
            content = internal_file(body, Content::Mixed, "<!ENTITY value SYSTEM \"" + id + "\">\n");
        }
        const std::string path = folder / "params.xml";
        write_file(path, content);
        const std::string kind = c.kind;
        if (kind == "fifo") {
            ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
        }
        if (kind == "folder") std::filesystem::create_directory(target);
        if (kind == "zero") std::filesystem::create_symlink("/dev/zero", target);

        const Outcome refused = load(path);
        std::filesystem::remove(target);
        const Outcome missing = load(path);

        EXPECT_FALSE(refused.set);
        ASSERT_FALSE(missing.set) << missing.err;
        EXPECT_EQ(refused.exception, missing.exception);
        EXPECT_EQ(missing.err.rfind("XMLException: ", 0), 0u) << missing.err;
        EXPECT_EQ(refused.err,
                  "The external entity " + target + " is " + c.kind_name + ", not a regular file\n" + missing.err);
    }
}

// The parameter file and the DTD are read up to 16 MiB: a file of exactly
// that size loads (a DTD as much as the parameter file leaves of it, see
// below); one byte more than the limit on its own is named and refused
// unread, the parameter file with the file error, the DTD failing the parse
// as a missing one does.
TEST(ParameterSet, AFileLargerThanTheProgramReadsIsRefusedUnread) {
    const std::size_t limit = 16777216;
    // `text` and blanks after it, `size` bytes in all.
    auto padded = [](const std::string& text, std::size_t size) { return text + std::string(size - text.size(), ' '); };
    const std::string names_dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters SYSTEM \"params.dtd\">\n<parameters>\n" +
                                  body_xml(every_key()) + "</parameters>\n";
    struct Case {
        const char* what;
        bool dtd;  // the DTD is the large file, else the parameter file
        std::size_t size;
    };
    const Case cases[] = {
        {"a parameter file at the limit", false, limit},
        {"a parameter file one byte over it", false, limit + 1},
        {"a DTD as large as the parameter file leaves", true, limit - names_dtd.size()},
        {"a DTD one byte over the limit", true, limit + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder / "params.xml";
        const std::string dtd_path = folder / "params.dtd";
        if (c.dtd) {
            write_file(path, names_dtd);
            write_file(dtd_path, padded(declarations(Content::Elements), c.size));
        } else {
            write_file(path, padded(internal_file(every_key()), c.size));
        }
        ASSERT_EQ(std::filesystem::file_size(c.dtd ? dtd_path : path), c.size);

        const Outcome outcome = load(path);
        const std::string too_large = " is larger than 16777216 bytes, the most the program reads\n";
        if (c.size <= limit) {
            ASSERT_TRUE(outcome.set) << outcome.err;
            EXPECT_EQ(outcome.err, "");
            expect_fields(*outcome.set);
            if (!c.dtd) {
                EXPECT_EQ(outcome.set->file_bytes().size(), limit);
            }
        } else if (!c.dtd) {
            EXPECT_FALSE(outcome.set);
            EXPECT_EQ(outcome.exception, "FileIOEx");
            EXPECT_EQ(outcome.err, "The parameter file " + path + too_large);
        } else {
            std::filesystem::remove(dtd_path);
            const Outcome missing = load(path);
            EXPECT_FALSE(outcome.set);
            ASSERT_FALSE(missing.set) << missing.err;
            EXPECT_EQ(outcome.exception, missing.exception);
            EXPECT_EQ(missing.err.rfind("XMLException: ", 0), 0u) << missing.err;
            EXPECT_EQ(outcome.err, "The external entity " + dtd_path + too_large + missing.err);
        }
    }
}

// One parse reads no more than 16 MiB in all: the parameter file, the DTD
// and every entity, each counted every time it is referenced. The file whose
// read would go past that is named, unread, and the parse ends there: a
// hundred references to a large entity give one line, not a hundred reads.
TEST(ParameterSet, WhatOneParseReadsIsBoundedInAll) {
    const std::size_t limit = 16777216;
    const std::size_t nine_mib = 9u << 20;
    auto blanks = [](std::size_t size) { return std::string(size, ' '); };
    auto references = [](int count) {
        std::string text = "<!ENTITY % big SYSTEM \"big.ent\">\n";
        for (int i = 0; i < count; ++i) text += "%big;\n";
        return text;
    };
    const std::string names_dtd = "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters SYSTEM \"params.dtd\">\n<parameters>\n" +
                                  body_xml(every_key()) + "</parameters>\n";
    struct Case {
        const char* what;
        std::string parameters;
        const char* large;          // the file named, in the parameter file's folder
        std::string large_content;
        std::string dtd;            // "params.dtd", when not empty
    };
    const Case cases[] = {
        {"a DTD one byte more than the parameter file leaves", names_dtd, "params.dtd",
         declarations(Content::Elements) + blanks(limit - names_dtd.size() - declarations(Content::Elements).size() + 1),
         ""},
        {"an entity read twice", internal_file(every_key(), Content::Elements, references(2)), "big.ent",
         blanks(nine_mib), ""},
        {"an entity referenced a hundred times", internal_file(every_key(), Content::Elements, references(100)),
         "big.ent", blanks(nine_mib), ""},
        {"an entity named by the DTD after the DTD itself", names_dtd, "big.ent", blanks(nine_mib),
         declarations(Content::Elements) + blanks(nine_mib) + references(1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder folder;
        const std::string path = folder / "params.xml";
        write_file(path, c.parameters);
        write_file(folder / c.large, c.large_content);
        if (!c.dtd.empty()) write_file(folder / "params.dtd", c.dtd);
        const Outcome outcome = load(path);
        EXPECT_FALSE(outcome.set);
        EXPECT_EQ(outcome.exception, "BadParameterFileEx");
        EXPECT_EQ(outcome.err, "The external entity " + (folder / c.large) +
                                   " takes what one parse reads past 16777216 bytes, the most the program reads\n");
    }
    // Within the bound the same references load.
    TempFolder folder;
    write_file(folder / "big.ent", blanks(nine_mib));
    write_file(folder / "params.xml", internal_file(every_key(), Content::Elements, references(1)));
    const Outcome once = load(folder / "params.xml");
    ASSERT_TRUE(once.set) << once.err;
    EXPECT_EQ(once.err, "");
}

// Listens on a loopback port and counts every connection made to it; each
// is closed at once, so a client that does connect cannot hang the test.
class ConnectionRecorder {
public:
    ConnectionRecorder() {
        socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (socket_ < 0) throw std::runtime_error("socket");
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(socket_, 16) != 0 ||
            ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ::close(socket_);
            throw std::runtime_error("cannot listen on loopback");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            while (!stop_) accept_pending(20);
        });
    }
    ~ConnectionRecorder() {
        stop();
        ::close(socket_);
    }

    int port() const { return port_; }

    // Connections made so far; a connect completes before the client goes
    // on, so anything the code under test did is counted here.
    int connections() {
        stop();
        while (accept_pending(0)) {
        }
        return count_;
    }

private:
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool accept_pending(int timeout_ms) {
        pollfd p{socket_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        const int client = ::accept(socket_, nullptr, nullptr);
        if (client < 0) return false;
        ++count_;
        ::close(client);
        return true;
    }

    int socket_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

TEST(ParameterSet, NoDtdOrEntityIsFetchedOverTheNetwork) {
    ConnectionRecorder recorder;
    const std::string host = "127.0.0.1:" + std::to_string(recorder.port());
    const std::string body = "<parameters>\n" + body_xml(every_key()) + "</parameters>\n";
    auto with_doctype = [](const std::string& doctype, const std::string& root) {
        return "<?xml version=\"1.0\"?>\n" + doctype + "\n" + root;
    };
    struct Case {
        const char* what;
        std::string content;
    };
    const Case cases[] = {
        {"http DTD", with_doctype("<!DOCTYPE parameters SYSTEM \"http://" + host + "/params.dtd\">", body)},
        {"https DTD", with_doctype("<!DOCTYPE parameters SYSTEM \"https://" + host + "/params.dtd\">", body)},
        {"ftp DTD", with_doctype("<!DOCTYPE parameters SYSTEM \"ftp://" + host + "/params.dtd\">", body)},
        {"file URL on another host",
         with_doctype("<!DOCTYPE parameters SYSTEM \"file://" + host + "/params.dtd\">", body)},
        {"public id with http system id",
         with_doctype("<!DOCTYPE parameters PUBLIC \"-//Ombrel//Params//EN\" \"http://" + host + "/p.dtd\">", body)},
        {"external parameter entity",
         internal_file(every_key(), Content::Elements,
                       "<!ENTITY % remote SYSTEM \"http://" + host + "/more.dtd\">\n%remote;\n")},
        {"external general entity",
         internal_file([] {
             Body b = every_key();
             b.push_back({"", "&remote;"});
             return b;
         }(), Content::Mixed, "<!ENTITY remote SYSTEM \"http://" + host + "/value.xml\">\n")},
    };
    for (const Case& c : cases) {
        const Outcome outcome = load_text(c.content);
        expect_bad_file(outcome, "XMLException: ");
    }
    EXPECT_EQ(0, recorder.connections());
}

std::string laughs(int levels, const char* percent) {
    std::string entities = std::string("<!ENTITY ") + percent + "lol0 \"lol\">\n";
    for (int i = 1; i <= levels; ++i) {
        std::string value;
        for (int r = 0; r < 10; ++r) value += std::string(*percent ? "%" : "&") + "lol" + std::to_string(i - 1) + ";";
        entities += std::string("<!ENTITY ") + percent + "lol" + std::to_string(i) + " \"" + value + "\">\n";
    }
    return entities;
}

TEST(ParameterSet, EntityExpansionBombsAreRefused) {
    TempFolder folder;
    // General entities expanded in the document.
    write_file(folder / "general.xml",
               internal_file(
                   [] {
                       Body b = every_key();
                       b.push_back({"mystery", "&lol9;"});
                       return b;
                   }(),
                   Content::Elements, laughs(9, "")));
    // Parameter entities, expanded as an external DTD declares them.
    write_file(folder / "bomb.dtd", declarations(Content::Elements) + laughs(9, "% ") + "<!ENTITY all \"%lol9;\">\n");
    write_file(folder / "parameter.xml", "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters SYSTEM \"bomb.dtd\">\n"
                                         "<parameters>\n" + body_xml(every_key()) + "</parameters>\n");
    for (const char* name : {"general.xml", "parameter.xml"}) {
        expect_bad_file(load(folder / name), "XMLException: ");
    }
    // A few small entities are fine.
    write_file(folder / "small.xml", internal_file(every_key(), Content::Elements, laughs(2, "")));
    const Outcome small = load(folder / "small.xml");
    EXPECT_TRUE(small.set) << small.err;
}

TEST(ParameterSet, DeeplyNestedElementsDoNotExhaustTheStack) {
    constexpr int depth = 100000;
    std::string content = "<?xml version=\"1.0\"?>\n<!DOCTYPE parameters [\n" + declarations(Content::Elements) +
                          "]>\n<parameters>\n" + body_xml(every_key());
    for (int i = 0; i < depth; ++i) content += "<group>";
    content += "<k1>0.5</k1>";
    for (int i = 0; i < depth; ++i) content += "</group>";
    content += "</parameters>\n";
    const Outcome outcome = load_text(content);
    ASSERT_TRUE(outcome.set) << outcome.err.substr(0, 500);
    expect_fields(*outcome.set, {{"k1", 0.5}});
}

// One key line of the example: "  <name>value</name>  <!-- comment -->".
struct KeyLine {
    std::string name;
    std::string value;
    bool commented = false;
};

std::optional<KeyLine> key_line(const std::string& line) {
    const std::size_t open = line.find_first_not_of(' ');
    if (open == std::string::npos || line.compare(open, 1, "<") != 0 || line.compare(open, 2, "<!") == 0 ||
        line.compare(open, 2, "</") == 0) {
        return std::nullopt;
    }
    const std::size_t name_end = line.find('>', open);
    if (name_end == std::string::npos) return std::nullopt;
    KeyLine key;
    key.name = line.substr(open + 1, name_end - open - 1);
    const std::string close = "</" + key.name + ">";
    const std::size_t value_end = line.find(close, name_end);
    if (value_end == std::string::npos) return std::nullopt;
    key.value = line.substr(name_end + 1, value_end - name_end - 1);
    const std::string rest = line.substr(value_end + close.size());
    const std::size_t comment = rest.find("<!-- ");
    key.commented = comment != std::string::npos && rest.find_first_not_of(' ') == comment &&
                    rest.size() > comment + 9 && rest.compare(rest.size() - 4, 4, " -->") == 0;
    return key;
}

std::vector<KeyLine> example_key_lines() {
    const std::string text = read_file(source_path("examples/params.xml"));
    std::vector<KeyLine> lines;
    std::istringstream in(text.substr(text.find("<parameters>") + 1));
    for (std::string line; std::getline(in, line);) {
        if (auto key = key_line(line)) lines.push_back(*key);
    }
    return lines;
}

TEST(ExampleParameterFile, HoldsEveryKeyOnceInOrderWithAComment) {
    const std::string text = read_file(source_path("examples/params.xml"));
    const std::string declaration = "<!ELEMENT parameters ";
    const std::size_t root = text.find(declaration);
    ASSERT_NE(std::string::npos, root);
    const std::string model = text.substr(root, text.find('>', root) - root);
    // Element content only, so that the whitespace between keys is dropped.
    EXPECT_EQ(std::string::npos, model.find("ANY"));
    EXPECT_EQ(std::string::npos, model.find("#PCDATA"));

    std::vector<std::string> names;
    for (const KeyLine& line : example_key_lines()) {
        names.push_back(line.name);
        EXPECT_TRUE(line.commented) << line.name;
    }
    std::vector<std::string> expected;
    for (const KeyRef& k : keys()) expected.push_back(k.name);
    EXPECT_EQ(expected, names);
}

TEST(ExampleParameterFile, LoadsWithEveryFieldAsWritten) {
    const Outcome outcome = load(source_path("examples/params.xml"));
    ASSERT_TRUE(outcome.set) << outcome.err;
    EXPECT_EQ("", outcome.err);
    const ParameterSet& p = *outcome.set;

    int checked = 0;
    for (const KeyLine& line : example_key_lines()) {
        const KeyRef& k = key(line.name);
        if (k.kind == Kind::None) continue;
        const double written = std::stod(line.value);
        EXPECT_EQ(k.kind == Kind::Bool ? (written > 0 ? 1.0 : 0.0) : written, k.field(p)) << k.name;
        // Zero only where it means something: unselected channels, the
        // band-pass choice and a main pass over the whole recording.
        const std::string name = k.name;
        const bool may_be_zero = name.rfind("channel_", 0) == 0 || name == "highpass_filter" ||
                                 name == "map_segment_fraction" || !k.required;
        if (!may_be_zero) {
            EXPECT_NE(0.0, k.field(p)) << name;
        }
        ++checked;
    }
    EXPECT_EQ(85, checked);

    // The recording set-up the example is written for.
    EXPECT_EQ(4, p.no_channels);
    for (int c = 0; c < 16; ++c) EXPECT_EQ(c < 4 ? 1 : 0, p.channel(c)) << c;
    EXPECT_EQ(-1.0, p.scan_threshold);
    EXPECT_EQ(20, p.bandpass_low_cutoff);
    EXPECT_FALSE(p.highpass_filter);
    EXPECT_EQ(-1, p.start_segment);
    EXPECT_EQ(-1, p.end_segment);
    EXPECT_GE(p.max_segs_ipi, 2);
}

}  // namespace
