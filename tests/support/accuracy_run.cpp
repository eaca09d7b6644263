/*
 * Runs the whole decomposition on a generated recording and scores it. run_accuracy_case calls the
 * recording writer with the case's options and reads each unit's peak over noise from the writer's
 * report. It then writes a parameter file and runs the program in the same folder. Finally it
 * loads the true firings and the trains from rec.1.atim and passes both to score_accuracy.
 * score_accuracy matches units with score_decomposition, then counts for each unit the firings
 * lying near another unit's firing and how many of those its matched train hit. The AccuracyReport
 * methods summarise these unit rows, and print_accuracy_report lays them out for people.
 */
#include "support/accuracy_run.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <map>
#include <sstream>
#include <utility>

#include "support/atim_file.h"
#include "support/in_process_run.h"
#include "support/test_support.h"

namespace {

std::string number_text(double v) {
    std::ostringstream s;
    s << v;
    return s.str();
}

// "  unit U: ... (R x noise sd)" lines of the writer's report.
std::map<int, double> peak_ratios(const std::string& writer_output) {
    // sscanf accepts only lines that start with two spaces and "unit" followed by a number. The
    // ratio is the number after the last '(' and is taken only when " x noise sd)" follows it;
    // atof stops at the space, so "(12.5 x noise sd)" gives 12.5. A unit listed twice keeps its
    // last value.
    std::map<int, double> ratios;
    for (const std::string& line : lines_of(writer_output)) {
        int unit = 0;
        if (std::sscanf(line.c_str(), "  unit %d:", &unit) != 1) continue;
        const std::size_t open = line.rfind('(');
        if (open == std::string::npos || line.find(" x noise sd)", open) == std::string::npos) continue;
        ratios[unit] = std::atof(line.c_str() + open + 1);
    }
    return ratios;
}

}  // namespace

// A unit counts as matched when score_decomposition paired a found train with it.
int AccuracyReport::matched_units() const {
    return static_cast<int>(std::count_if(units.begin(), units.end(), [](const UnitAccuracy& u) { return u.score.has_value(); }));
}

int AccuracyReport::strong_units() const {
    return static_cast<int>(std::count_if(units.begin(), units.end(),
                                          [](const UnitAccuracy& u) { return u.peak_over_noise >= kStrongUnitRatio; }));
}

int AccuracyReport::strong_matched_units() const {
    return static_cast<int>(std::count_if(units.begin(), units.end(), [](const UnitAccuracy& u) {
        return u.peak_over_noise >= kStrongUnitRatio && u.score.has_value();
    }));
}

// v is taken by value, so sorting it leaves the caller's values alone. For example {3, 1, 2, 4}
// sorts to {1, 2, 3, 4} and gives 0.5 * (2 + 3) = 2.5.
double median_of(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

double AccuracyReport::median_strong_rate_of_agreement() const {
    std::vector<double> v;
    // A missed strong unit still enters the median, with a rate of agreement of 0.
    for (const UnitAccuracy& u : units)
        if (u.peak_over_noise >= kStrongUnitRatio) v.push_back(u.rate_of_agreement());
    return median_of(std::move(v));
}

double AccuracyReport::median_found_sensitivity() const {
    std::vector<double> v;
    for (const UnitAccuracy& u : units)
        if (u.score) v.push_back(u.score->sensitivity());
    return median_of(std::move(v));
}

double AccuracyReport::median_found_precision() const {
    std::vector<double> v;
    for (const UnitAccuracy& u : units)
        if (u.score) v.push_back(u.score->precision());
    return median_of(std::move(v));
}

std::int64_t AccuracyReport::overlapping_firings() const {
    std::int64_t n = 0;
    for (const UnitAccuracy& u : units) n += u.overlapping_firings;
    return n;
}

std::int64_t AccuracyReport::overlapping_hits() const {
    std::int64_t n = 0;
    for (const UnitAccuracy& u : units) n += u.overlapping_hits;
    return n;
}

double AccuracyReport::overlapping_sensitivity() const {
    const std::int64_t n = overlapping_firings();
    // This is a ratio of totals, not a mean of the units' ratios: 3 of 4 and 1 of 6 give 4 / 10 =
    // 0.4. With no overlapping firings it returns 0 rather than dividing by zero.
    return n > 0 ? static_cast<double>(overlapping_hits()) / static_cast<double>(n) : 0.0;
}

ScoringOptions accuracy_scoring_options() {
    ScoringOptions options;
    // 4097 input samples at 20 kHz end near 50 kHz sample 10254; a potential
    // reaches up to about 5 ms (250 samples) on either side of its firing.
    options.ignore_before = 12500;
    return options;
}

AccuracyReport run_accuracy_case(const AccuracyCase& c, const std::string& folder) {
    AccuracyReport report;
    const std::string recording = folder + "/rec.raw";
    const std::string firings = folder + "/rec_firings.txt";
    // The firing-rate range is passed as "lo:hi", for example "8:25" with the defaults.
    std::vector<std::string> writer_args = {"synthetic", recording, "--channels", std::to_string(c.channels),
                                            "--seconds", number_text(c.seconds), "--units", std::to_string(c.units),
                                            "--seed", std::to_string(c.seed), "--firings", firings,
                                            "--rates", number_text(c.rate_lo_hz) + ":" + number_text(c.rate_hi_hz)};
    // With the design scale the SNR option is left out, since the case's snr_db does not apply
    // then.
    if (c.design_scale) {
        writer_args.push_back("--scale");
        writer_args.push_back("design");
    } else {
        writer_args.push_back("--snr-db");
        writer_args.push_back(number_text(c.snr_db));
    }
    if (c.ramp > 0.0) {
        writer_args.push_back("--ramp");
        writer_args.push_back(number_text(c.ramp));
    }
    if (c.similar_pair) writer_args.push_back("--similar-pair");
    const RunResult writer = run_captured(tool_exe("ombrel-recwriter"), writer_args, folder);
    if (writer.status != 0) {
        report.failure = "the test-recording writer failed: " + writer.err;
        return report;
    }
    // A unit with no ratio line gets 0 later, so it never counts as strong.
    const std::map<int, double> ratios = peak_ratios(writer.out);

    ParameterValues values = {{"no_channels", std::to_string(c.channels)}};
    // Flags are set for channel_0 to channel_15: the first c.channels get "1" and the rest "0", so
    // 4 channels turns on channels 0 to 3. The overrides are appended after them.
    for (int ch = 0; ch < 16; ++ch) values.push_back({"channel_" + std::to_string(ch), ch < c.channels ? "1" : "0"});
    values.insert(values.end(), c.overrides.begin(), c.overrides.end());
    write_file(folder + "/params.xml", example_parameters_with(values));

    // The file names are relative, so they are found in the folder where run_captured starts the
    // program, next to the files written there.
    const RunResult run = run_captured(ombrel_exe(), {"params.xml", "rec.raw"}, folder);
    report.program_status = run.status;
    if (run.status != 0) {
        // The program's own stops print their message last on the standard
        // output, before the process timer's line.
        const std::vector<std::string> out = lines_of(run.out);
        std::string last;
        // Appends up to the last three lines of standard output, each one after " | ".
        for (std::size_t i = out.size() > 3 ? out.size() - 3 : 0; i < out.size(); ++i) last += " | " + out[i];
        report.failure = "the program ended with status " + std::to_string(run.status) + ": " + run.err + last;
        return report;
    }

    std::map<int, std::vector<std::int64_t>> truth;
    // The writer's sample indices are converted by true_time_at_working_rate and floored to whole
    // samples, which puts them on the same time base as the found trains.
    for (const TrueFiring& f : read_firings(firings))
        truth[f.unit].push_back(static_cast<std::int64_t>(std::floor(true_time_at_working_rate(f.sample))));
    std::map<int, std::vector<std::int64_t>> found;
    for (const auto& [k, times] : atim_trains(read_atim_file(folder + "/rec.1.atim"))) found[k] = times;
    AccuracyReport scored = score_accuracy(truth, found, ratios);
    // score_accuracy sets the status to 0, and that is the run's status here, because a failed run
    // returned above.
    scored.program_status = report.program_status;
    return scored;
}

// Both maps are taken by value: the truth's times are sorted in place, and found is read with
// operator[], which a const map does not allow.
AccuracyReport score_accuracy(std::map<int, std::vector<std::int64_t>> truth,
                              std::map<int, std::vector<std::int64_t>> found, const std::map<int, double>& ratios) {
    AccuracyReport report;
    report.program_status = 0;
    report.found_trains = static_cast<int>(found.size());

    const ScoringOptions options = accuracy_scoring_options();
    const DecompositionScore score = score_decomposition(truth, found, options);
    report.false_trains = score.false_trains;

    // Every scored true firing with its unit, in time order, for the overlaps.
    std::vector<std::pair<std::int64_t, int>> all;
    // Only firings at or after ignore_before are collected, the same lead-in the scores leave out.
    for (auto& [unit, times] : truth) {
        std::sort(times.begin(), times.end());
        for (std::int64_t t : times)
            if (t >= options.ignore_before) all.push_back({t, unit});
    }
    // Pairs sort by time and then by unit, which lower_bound in the lambda below relies on.
    std::sort(all.begin(), all.end());
    // The search starts at the first firing no earlier than t - kOverlapWindow; the unit -1 puts
    // the bound before any entry at that time whose unit is 0 or more. It scans up to t +
    // kOverlapWindow, and any firing of another unit makes t overlapping. With the 50-sample
    // window, firings of two units at 20000 and 20040 both overlap, but a firing of the same unit
    // never counts.
    auto overlaps = [&](std::int64_t t, int unit) {
        auto it = std::lower_bound(all.begin(), all.end(), std::make_pair(t - kOverlapWindow, -1));
        for (; it != all.end() && it->first <= t + kOverlapWindow; ++it)
            if (it->second != unit) return true;
        return false;
    };

    for (const auto& [unit, times] : truth) {
        UnitAccuracy u;
        u.true_unit = unit;
        const auto ratio = ratios.find(unit);
        u.peak_over_noise = ratio == ratios.end() ? 0.0 : ratio->second;
        std::vector<std::int64_t> overlapping;
        for (std::int64_t t : times)
            if (t >= options.ignore_before) {
                ++u.true_firings;
                if (overlaps(t, unit)) overlapping.push_back(t);
            }
        u.overlapping_firings = static_cast<std::int64_t>(overlapping.size());
        // Only the unit's own match supplies a score, and it also sets the unit's overlapping
        // hits.
        for (const UnitScore& s : score.matched)
            if (s.true_unit == unit) {
                u.score = s;
                std::vector<std::int64_t> train;
                // The matched train is cut to the scored range and sorted before count_hits
                // compares it with the overlapping firings at the match's lag and tolerance.
                for (std::int64_t t : found[s.found_train])
                    if (t >= options.ignore_before) train.push_back(t);
                std::sort(train.begin(), train.end());
                u.overlapping_hits = count_hits(overlapping, train, s.lag, options.tolerance);
            }
        report.units.push_back(u);
    }
    return report;
}

void print_accuracy_report(std::ostream& out, const AccuracyCase& c, const AccuracyReport& r) {
    // The previous report leaves the stream in fixed notation.
    out << std::defaultfloat << "case: " << c.channels << " channels, " << c.seconds << " s, " << c.units
        << " units at " << c.rate_lo_hz << "-" << c.rate_hi_hz << " Hz, ";
    if (c.design_scale)
        out << "design scale";
    else
        out << c.snr_db << " dB";
    out << ", seed " << c.seed;
    if (c.ramp > 0.0) out << ", ramp " << c.ramp;
    if (c.similar_pair) out << ", similar pair";
    out << "\n";
    if (!r.failure.empty()) {
        out << "  FAILED: " << r.failure << "\n";
        return;
    }
    // The scores print with three fixed decimals; the peak-over-noise column switches to one
    // decimal and then back to three.
    out << std::fixed << std::setprecision(3);
    out << "  unit  peak/noise  firings  train  lag   sens   prec    RoA   overlap found/all\n";
    for (const UnitAccuracy& u : r.units) {
        out << "  " << std::setw(4) << u.true_unit << "  " << std::setw(10) << std::setprecision(1) << u.peak_over_noise
            << std::setprecision(3) << "  " << std::setw(7) << u.true_firings << "  ";
        if (u.score)
            out << std::setw(5) << u.score->found_train << "  " << std::setw(4) << u.score->lag << "  "
                << u.score->sensitivity() << "  " << u.score->precision() << "  " << u.score->rate_of_agreement();
        else
            out << "missed                         ";
        out << "   " << u.overlapping_hits << "/" << u.overlapping_firings << "\n";
    }
    out << "  false trains:";
    for (int k : r.false_trains) out << " " << k;
    if (r.false_trains.empty()) out << " none";
    out << "\n";
    // Missed units are the true units minus the matched ones.
    out << "  summary: true units " << r.units.size() << ", trains " << r.found_trains << ", matched "
        << r.matched_units() << ", missed " << (static_cast<int>(r.units.size()) - r.matched_units()) << ", false "
        << r.false_trains.size() << "; strong units (peak >= " << kStrongUnitRatio << " x noise) "
        << r.strong_matched_units() << "/" << r.strong_units() << " found, median RoA "
        << r.median_strong_rate_of_agreement() << "; found units' median sensitivity " << r.median_found_sensitivity()
        << ", precision " << r.median_found_precision() << "; overlapping firings found " << r.overlapping_hits() << "/"
        << r.overlapping_firings() << " (" << r.overlapping_sensitivity() << ")\n";
}
