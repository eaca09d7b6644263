/*
 * Each channel becomes one text line of space-separated integers in a samples file beside the
 * recording, and the recording writer then reads that file in exact mode and writes the recording
 * itself.
 */
#include "recording_test_support.h"

#include <sstream>
#include <stdexcept>

std::string write_raw(const TempFolder& dir, const std::string& name, const Samples& channels,
                      const std::vector<std::string>& options) {
    std::ostringstream text;
    for (const std::vector<int>& channel : channels) {
        for (int v : channel) text << v << ' ';
        text << '\n';
    }
    const std::string samples_path = dir / (name + ".samples");
    write_file(samples_path, text.str());
    const std::string path = dir / name;
    std::vector<std::string> args = {"exact", path, "--samples", samples_path};
    // Caller options go after the fixed arguments, so the writer sees them last.
    args.insert(args.end(), options.begin(), options.end());
    // The writer runs in `dir`; any nonzero status throws with its captured error text, and the
    // samples file is left in place.
    const RunResult r = run_captured(tool_exe("ombrel-recwriter"), args, dir.path().string());
    if (r.status != 0) throw std::runtime_error("ombrel-recwriter failed: " + r.err);
    return path;
}
