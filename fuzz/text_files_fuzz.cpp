// The two optional text files of utility maximization, "thresholds.dat" and
// "IDSes__.dat", from arbitrary bytes (the input is split at its first NUL
// byte: thresholds before it, candidates after). Their reading may skip a
// line or stop early, never crash.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/knowledge_base.h"
#include "model/exceptions.h"
#include "model/process_values.h"
#include "umax/perform_umax_processing.h"
#include "umax/run_loader.h"

namespace {

void write_file(const char* name, const std::uint8_t* data, std::size_t size) {
    if (std::FILE* f = std::fopen(name, "wb")) {
        if (size > 0) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The files are read from the working folder: one of the process's own.
    const std::string folder = "/tmp/ombrel-fuzz-text-" + std::to_string(::getpid());
    ::mkdir(folder.c_str(), 0700);
    if (::chdir(folder.c_str()) != 0) return 1;
    RUN_CONTEXT = new KnowledgeBase();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint8_t* split = static_cast<const std::uint8_t*>(std::memchr(data, 0, size));
    const std::size_t first = split ? static_cast<std::size_t>(split - data) : size;
    write_file("thresholds.dat", data, first);
    write_file("IDSes__.dat", split ? split + 1 : data + size, split ? size - first - 1 : 0);
    RUN_CONTEXT->best_detections_.clear();
    try {
        PerformUMaxProcessing stage;
        stage.load_thresholds();
        RunLoader loader(RUN_CONTEXT->active_segments_);
        stage.load_ids(0.1, loader);
    } catch (const Exception&) {
    }
    return 0;
}
