#include "app/run_index_writer.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/console.h"
#include "app/little_endian.h"
#include "app/updated_parameters.h"
#include "model/exceptions.h"
#include "platform/atomic_output_file.h"
#include "platform/files.h"
#include "platform/output_commit.h"

namespace {

const char kMagic[] = "OMBR";
const char kVersion[] = "v46";

bool ends_with_ignoring_case(const std::string& text, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (text.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[text.size() - n + i]);
        if (std::tolower(c) != std::tolower(static_cast<unsigned char>(suffix[i]))) return false;
    }
    return true;
}

// The open index file, through a temporary name; every failure to create or
// write it ends the output with FileIOEx rather than leave an index that
// names less than it should.
class IndexFile {
public:
    explicit IndexFile(const std::string& name) : name_(name), file_(name) {
        std::string error;
        if (!file_.open(error)) fail(error);
    }

    // A short write sets the stream's error indicator, which close() checks.
    void write(const std::string& bytes) { std::fwrite(bytes.data(), 1, bytes.size(), file_.file()); }

    // A text field: the text, then zero bytes up to the field's size (the
    // caller has checked that the text leaves room for at least one).
    void write_field(const std::string& text) {
        std::string field = text;
        field.resize(RUN_INDEX_NAME_FIELD_SIZE, '\0');
        write(field);
    }

    // The buffered tail reaches the file only at the close.
    void close() {
        std::string error;
        if (!file_.commit(error)) fail(error);
    }

private:
    [[noreturn]] void fail(const std::string& reason) {
        print_error_line("Cannot write the run index file " + name_ + ": " + reason);
        throw FileIOEx();
    }

    std::string name_;
    platform::AtomicOutputFile file_;
};

// The run's record of its parameters: the bytes it read, under the run's
// name, through a temporary file (in a run it takes its name with the other
// outputs). `kept` tells whether the bytes are kept in a file: a name that
// is a link to a device is written directly, into the device.
bool write_parameter_record(const std::string& bytes, const std::string& name, bool& kept) {
    platform::AtomicOutputFile file(name);
    std::string error;
    if (file.open(error)) {
        kept = !file.temporary_path().empty();
        std::fwrite(bytes.data(), 1, bytes.size(), file.file());
        if (file.commit(error)) return true;
    }
    print_error_line("Cannot write the parameter record " + name + ": " + error);
    return false;
}

// A name that fills its field would lose its end (or its terminating zero);
// refuse it rather than record a different name.
void check_fits(const std::string& index_name, int field_number, const std::string& text) {
    if (text.size() < RUN_INDEX_NAME_FIELD_SIZE) return;
    print_error_line("Cannot write the run index file " + index_name + ": the name for field " +
                     std::to_string(field_number) + " is " + std::to_string(text.size()) + " bytes long, at most " +
                     std::to_string(RUN_INDEX_NAME_FIELD_SIZE - 1) + " fit: " + text);
    throw FileIOEx();
}

// The ten name fields, each checked to fit.
std::vector<std::string> fields_of(const RunIndexContents& c) {
    const std::string data_name = platform::name_of(c.data_path);
    const bool hpf = ends_with_ignoring_case(data_name, "hpf");
    const std::vector<std::string> fields = {c.tvk_file_name,
                                             c.atim_file_name,
                                             c.trail_file_name,
                                             data_name,
                                             hpf ? data_name : std::string(),
                                             c.moved_parameter_name,
                                             c.seg_file_name,
                                             platform::name_of(c.scan_file_name),
                                             c.chain_file_name,
                                             c.res_file_name};
    for (std::size_t i = 0; i < fields.size(); ++i) check_fits(c.index_name, static_cast<int>(i + 1), fields[i]);
    return fields;
}

std::string header_of(const RunIndexContents& c) {
    std::string header(kMagic, 4);
    append_u8(header, 3);
    append_u8(header, 0);
    append_u32(header, static_cast<std::uint32_t>(c.stored_unit_count));
    append_u64(header, 1);
    return header;
}

void write_tail(IndexFile& file) {
    std::string tail;
    append_u64(tail, 0);
    file.write(tail);
    file.write_field(kVersion);
    file.close();
}

// Whether the file name of `path` is "<name>.<K>.xml" with K a run number as
// the program writes one (digits without a leading zero, perhaps a minus);
// `number` is K.
bool named_as_a_record(const std::string& path, std::string& number) {
    const std::string name = platform::name_of(path);
    const std::string extension = ".xml";
    if (name.size() <= extension.size()) return false;
    const std::size_t end = name.size() - extension.size();
    if (name.compare(end, extension.size(), extension) != 0) return false;
    const std::string stem = name.substr(0, end);
    const std::size_t dot = stem.rfind('.');
    if (dot == std::string::npos) return false;
    number = stem.substr(dot + 1);
    const std::size_t first = !number.empty() && number[0] == '-' ? 1 : 0;
    if (number.size() <= first || number[first] == '0') return false;
    for (std::size_t i = first; i < number.size(); ++i)
        if (number[i] < '0' || number[i] > '9') return false;
    return true;
}

// Once the run's files have their names the parameter file loses its name,
// and only if it still holds what was read and is no other run's record: a
// file named as a record with an index beside it, then, is that run's.
void stage_parameter_removal(const RunIndexContents& c) {
    const std::string path = c.parameter_path;
    std::string number;
    std::string beside;
    if (named_as_a_record(path, number)) beside = path.substr(0, path.size() - 4) + ".obr";
    platform::SourceRemoval removal;
    if (!beside.empty()) removal.keeps = [beside] { return platform::name_exists(beside); };
    removal.tell = [path, number, beside, record = c.moved_parameter_name](platform::SourceFate fate, int error) {
        switch (fate) {
            case platform::SourceFate::removed:
                return;
            case platform::SourceFate::kept:
                print_error_line("The parameter file " + path + " is the parameter record of run " + number + " (" +
                                 platform::name_of(beside) + " beside it) and stays where it is");
                return;
            case platform::SourceFate::changed:
                print_error_line("The parameter file " + path + " changed during the run and stays where it is; " +
                                 record + " holds the parameters the run used");
                return;
            case platform::SourceFate::failed:
                print_error_line("Cannot remove the parameter file " + path + ": " + platform::reason_of(error));
                return;
        }
    };
    platform::remove_with_outputs(path, c.parameter_bytes, std::move(removal));
}

}  // namespace

bool RunIndexWriter::write() {
    const RunIndexContents& c = contents_;
    const std::string data_name = platform::name_of(c.data_path);
    const bool raw = ends_with_ignoring_case(data_name, "raw");
    const bool hpf = ends_with_ignoring_case(data_name, "hpf");

    std::cout << "OBR file = " << c.index_name << '\n';

    const std::vector<std::string> fields = fields_of(c);

    IndexFile file(c.index_name);
    file.write(header_of(c));

    std::cout << "tvk = " << c.tvk_file_name << '\n';
    file.write_field(fields[0]);
    std::cout << "writing to OBR file; tvk = " << fields[0] << '\n';

    std::cout << "atim = " << c.atim_file_name << '\n';
    file.write_field(fields[1]);
    std::cout << "relativePath: newFile.Write() called\n";

    std::cout << "trail = " << c.trail_file_name << '\n';
    file.write_field(fields[2]);

    if (raw) std::cout << "data = " << data_name << '\n';
    file.write_field(fields[3]);
    if (hpf) std::cout << "data = " << data_name << '\n';
    file.write_field(fields[4]);

    // The parameters the run read are recorded twice: with the threshold
    // found in "UpdatedParameters.xml", and as they were under the run's
    // name "<base>.<N>.xml", which takes the place of the parameter file.
    std::cout << "parameter = " << c.parameter_path << '\n';
    std::cout << "tmp_param: " << c.moved_parameter_name << '\n';
    bool complete =
        write_updated_parameters_from(c.parameter_bytes, c.parameter_path, c.scan_threshold).written;

    // The line shows the move as a command; no command runs, so no name
    // ever reaches a shell.
    std::cout << "update_xml_filename: " << "move \"" + c.parameter_path + "\" \"" + c.moved_parameter_name + "\""
              << '\n';
    // Rerunning run N with its own record: the record replaces it, and the
    // name stays. A record that went into a device keeps nothing, so the
    // parameter file stays too.
    const bool parameters_are_the_record = platform::same_file(c.parameter_path, c.moved_parameter_name);
    bool record_kept = false;
    if (write_parameter_record(c.parameter_bytes, c.moved_parameter_name, record_kept)) {
        if (!parameters_are_the_record && record_kept) stage_parameter_removal(c);
    } else {
        complete = false;
    }
    file.write_field(fields[5]);

    std::cout << "seg file = " << c.seg_file_name << '\n';
    file.write_field(fields[6]);
    std::cout << "scan file = " << c.scan_file_name << '\n';
    file.write_field(fields[7]);
    std::cout << "chain file = " << c.chain_file_name << '\n';
    file.write_field(fields[8]);
    std::cout << "residual file = " << c.res_file_name << '\n';
    file.write_field(fields[9]);

    write_tail(file);
    return complete;
}

void RunIndexWriter::rewrite() {
    const RunIndexContents& c = contents_;
    const std::vector<std::string> fields = fields_of(c);
    IndexFile file(c.index_name);
    file.write(header_of(c));
    for (const std::string& field : fields) file.write_field(field);
    write_tail(file);
    if (platform::drop_staged_removal(c.parameter_path)) stage_parameter_removal(c);
}
