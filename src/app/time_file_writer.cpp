#include "app/time_file_writer.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "model/console.h"
#include "app/knowledge_base.h"
#include "app/little_endian.h"
#include "model/process_values.h"
#include "model/detection.h"
#include "model/exceptions.h"
#include "model/motor_unit_train.h"
#include "platform/atomic_output_file.h"

namespace {

// Class codes whose firings carry the template fit ('c' records): template
// updated, new template, matched, superposition resolved, second template of
// a double strike.
bool is_fit_class(std::int32_t class_code) {
    return class_code == 0 || class_code == 2 || class_code == 3 || class_code == 7 || class_code == 8;
}

void append_record(std::string& out, std::int32_t k, const Detection& d) {
    append_i32(out, k);
    append_i32(out, d.initial_unit_id);
    append_i32(out, d.time);
    if (is_fit_class(d.class_code)) {
        // A new template is its own firing's fit, at scale 1 by definition.
        append_f64(out, d.class_code == 2 ? 1.0 : d.scale);
        out.push_back('c');
        append_f64(out, d.acceptance);
    } else {
        append_f64(out, d.line_value);
        out.push_back('l');
        append_f64(out, d.certainty);
    }
}

[[noreturn]] void fail(const char* path, const std::string& reason) {
    print_error_line(std::string("Cannot write the firing-times file ") + path + ": " + reason);
    throw FileIOEx();
}

}  // namespace

void TimeFileWriter::collect(KnowledgeBase& kb) {
    kb_ = &kb;
    trains_.clear();
    STORED_UNIT_COUNT = 0;
    for (const auto& [unit_id, train] : kb.unit_trains_) {
        if (train == nullptr || train->removed_ || train->track_.detections_.empty()) continue;
        ++STORED_UNIT_COUNT;
        trains_.emplace(static_cast<double>(train->number_), train);
    }
}

void TimeFileWriter::write_atim(const char* path) {
    std::string bytes;
    std::int32_t k = 1;
    for (const auto& [number, train] : trains_) {
        const std::vector<Detection*>& firings = train->track_.detections_;
        if (firings.size() <= 2) continue;
        for (const Detection* d : firings) append_record(bytes, k, *d);
        ++k;
    }

    // Through a temporary name: a file that cannot be completed never
    // stands under the run's name, and in a run the file waits there for the
    // commit of all the run's outputs.
    platform::AtomicOutputFile file(path);
    std::string error;
    if (!file.open(error)) fail(path, error);
    // A short write sets the stream's error indicator; the commit checks it
    // and the close, where the last buffered bytes are written.
    if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), file.file());
    if (!file.commit(error)) fail(path, error);
}
