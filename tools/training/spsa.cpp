/*
 * Does the arithmetic of an SPSA run and keeps its state, and carries the finished values into a
 * header of defaults. One iteration goes round as next_step, then games or synthetic_pairs, then
 * pair_result, then apply, which moves theta and advances the count that seeds the next step. The
 * checkpoint text and from_checkpoint are inverses, and both rely on the same parameter lines that
 * read_spsa_parameters accepts from a user's file. Functions that can fail return an error text,
 * and an empty optional means success.
 */
#include "spsa.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <sstream>

namespace Brennvik::Training {

namespace {

// The '\r' is in the set so that files with Windows line ends parse like others; std::getline has
// already taken the '\n'.
std::string trim(const std::string& s) {
    const std::size_t first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

// The whole trimmed text must be a finite number: "12x" stops strtod early, "1e999" sets errno,
// and "inf" and "nan" parse but fail isfinite. Hexadecimal floating point is accepted too, which
// from_checkpoint needs for what hex writes.
std::optional<double> real(const std::string& text) {
    const std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(t.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v)) return std::nullopt;
    return v;
}

// Shortest text that reads back as the same double.
std::string exact(double v) {
    char text[40];
    // Whole numbers take their own path because %g turns them into exponents: 300 at one digit
    // would come out as "3e+02".
    if (v == std::round(v) && std::fabs(v) < 1e15) {
        std::snprintf(text, sizeof text, "%.0f", v);
        return text;
    }
    // Seventeen significant digits identify any double, so the loop ends with an exact text at the
    // latest there; 0.002 already stops at one digit, 378.6448 at seven.
    for (int digits = 1; digits <= 17; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, v);
        if (std::strtod(text, nullptr) == v) break;
    }
    return text;
}

// %a writes the bits of the double without decimal rounding, so a theta read back continues the
// run with the identical value.
std::string hex(double v) {
    char text[40];
    std::snprintf(text, sizeof text, "%a", v);
    return text;
}

// A uniform double in [0, 1) from 53 bits of the generator.
double uniform(Random& rng) { return double(rng() >> 11) * 0x1.0p-53; }

// from_checkpoint compares the first line with this whole text, so changing it makes existing
// checkpoint files unreadable.
constexpr const char* CheckpointHeader = "valtrean_tune checkpoint 1";

// The fields of an input line of OpenBench's SPSA form, "a, b, c", trimmed.
std::vector<std::string> comma_fields(const std::string& line) {
    std::vector<std::string> fields;
    std::stringstream split(line);
    // Two commas in a row give an empty field, but a comma that ends the line adds none.
    for (std::string field; std::getline(split, field, ',');) fields.push_back(trim(field));
    return fields;
}

}  // namespace

std::optional<std::string> read_spsa_parameters(std::istream& in, std::vector<SpsaParameter>& params) {
    std::set<std::string> names;
    std::string line;
    // Skipped lines are counted as well, so the number in an error is the line's place in the
    // input.
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        const std::vector<std::string> fields = comma_fields(t);
        const auto bad = [&](const std::string& why) { return "line " + std::to_string(number) + ": " + why + ": " + t; };
        if (fields.size() != 7) return bad("expected name, int, value, min, max, step, r_end");
        if (fields[1] != "int") return bad("only int parameters are tuned");
        SpsaParameter p;
        p.name = fields[0];
        const auto start = real(fields[2]), min = real(fields[3]), max = real(fields[4]);
        const auto step = real(fields[5]), rEnd = real(fields[6]);
        if (p.name.empty()) return bad("no name");
        if (!start || !min || !max || !step || !rEnd) return bad("a number is malformed");
        if (*start != std::round(*start) || *min != std::round(*min) || *max != std::round(*max))
            return bad("value, min and max must be whole numbers");
        // This also proves min <= max, which the std::clamp calls in next_step and apply require.
        if (!(*min <= *start && *start <= *max)) return bad("the value is outside [min, max]");
        // next_step divides by the square of the perturbation, so a step of zero must not get into
        // the table.
        if (!(*step > 0) || !(*rEnd > 0)) return bad("step and r_end must be above zero");
        if (!names.insert(p.name).second) return bad("the name appears twice");
        p.start = *start, p.min = *min, p.max = *max, p.cEnd = *step, p.rEnd = *rEnd;
        params.push_back(std::move(p));
    }
    if (params.empty()) return "no parameters";
    return std::nullopt;
}

std::string spsa_line(const SpsaParameter& p) {
    return p.name + ", int, " + exact(p.start) + ", " + exact(p.min) + ", " + exact(p.max) + ", " + exact(p.cEnd) + ", " +
           exact(p.rEnd);
}

// Range, step and r_end of a seven-field line are not even parsed, so only the field count and
// "int" matter there besides name and value.
std::optional<std::string> read_tuned_values(std::istream& in, std::vector<SpsaParameter>& values) {
    std::set<std::string> names;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        const std::vector<std::string> fields = comma_fields(t);
        const auto bad = [&](const std::string& why) { return "line " + std::to_string(number) + ": " + why + ": " + t; };
        if (fields.size() != 2 && fields.size() != 7)
            return bad("expected \"name, value\" or \"name, int, value, min, max, step, r_end\"");
        if (fields.size() == 7 && fields[1] != "int") return bad("only int parameters are tuned");
        SpsaParameter p;
        p.name = fields[0];
        if (p.name.empty()) return bad("no name");
        const auto value = real(fields[fields.size() == 2 ? 1 : 2]);
        if (!value) return bad("the value is malformed");
        if (!names.insert(p.name).second) return bad("the name appears twice");
        // The range is a mere placeholder: set_param_defaults looks at name and start and takes
        // the range from the header's declaration.
        p.start = p.min = p.max = *value;
        values.push_back(std::move(p));
    }
    if (values.empty()) return "no parameters";
    return std::nullopt;
}

std::string DefaultChange::text() const {
    std::string t = name + " " + std::to_string(from) + (changed() ? " -> " + std::to_string(to) : " kept");
    const bool whole = tuned == std::round(tuned);
    // Being outside the range is tested first, so a whole number such as 25 is still shown when it
    // was clamped; a whole number inside the range adds nothing to the text.
    if (clamped())
        t += " (tuned " + exact(tuned) + ", outside [" + std::to_string(min) + ", " + std::to_string(max) + "])";
    else if (!whole)
        t += " (tuned " + exact(tuned) + ")";
    return t;
}

// Works in two passes: all values are checked and the edits collected before the first character
// of the header changes, so an error return leaves both header and changes untouched.
std::optional<std::string> set_param_defaults(std::string& header, const std::vector<SpsaParameter>& values,
                                              std::vector<DefaultChange>& changes) {
    // The declaration's name, then the default, min and max as whole numbers;
    // the macro's own definition (with "name, def, lo, hi") does not match.
    static const std::regex declaration(R"(VALTREAN_PARAM\(\s*(\w+)\s*,\s*(-?\d+)\s*,\s*(-?\d+)\s*,\s*(-?\d+)\s*,)");
    // Position and length describe the last declaration found under a name; count tells whether
    // there were others, in which case they are not used.
    struct Declared {
        std::size_t position = 0, length = 0;  // of the default's digits
        long long value = 0, min = 0, max = 0;
        int count = 0;
    };
    std::map<std::string, Declared> declared;
    for (auto it = std::sregex_iterator(header.begin(), header.end(), declaration); it != std::sregex_iterator(); ++it) {
        Declared& d = declared[(*it)[1].str()];
        d.position = std::size_t((*it).position(2)), d.length = std::size_t((*it).length(2));
        d.value = std::stoll((*it)[2].str()), d.min = std::stoll((*it)[3].str()), d.max = std::stoll((*it)[4].str());
        ++d.count;
    }
    // The pointers refer to entries of declared, which gets no further entries from here on.
    std::vector<std::pair<const Declared*, long long>> edits;
    std::vector<DefaultChange> found;
    for (const SpsaParameter& p : values) {
        const auto at = declared.find(p.name);
        if (at == declared.end()) return p.name + " is not declared in the header";
        const Declared& d = at->second;
        if (d.count > 1) return p.name + " is declared more than once";
        // Written as a negation so that NaN fails as well; below 1e15 llround cannot overflow.
        if (!(std::fabs(p.start) < 1e15)) return p.name + " has no usable value";
        // With a default of 342 in [171, 684], 378.6448 rounds to 379 and makes an edit. With a
        // default of 20 in [1, 20], 25 is clamped to 20, so nothing is edited but the clamping is
        // still reported.
        const DefaultChange change{p.name, d.value, std::clamp(std::llround(p.start), d.min, d.max), p.start, d.min, d.max};
        if (change.changed()) edits.emplace_back(&d, change.to);
        if (change.changed() || change.clamped()) found.push_back(change);
    }
    // From the end backwards, so that earlier positions stay valid.
    std::sort(edits.begin(), edits.end(), [](const auto& x, const auto& y) { return x.first->position > y.first->position; });
    for (const auto& [d, v] : edits) header.replace(d->position, d->length, std::to_string(v));
    changes.insert(changes.end(), found.begin(), found.end());
    return std::nullopt;
}

Spsa::Spsa(std::vector<SpsaParameter> params, const SpsaSettings& settings) : table(std::move(params)), run(settings) {
    // The loop reads table, since params has been moved from by now.
    for (const SpsaParameter& p : table) values.push_back(p.start);
}

double Spsa::stability() const { return run.aRatio * double(run.iterations); }

// For N = 100, gamma = 0.101 and a step of 4 this is about 6.37; the last iteration, k = 99,
// divides by the same 100^0.101 and perturbs by exactly the step again, apart from rounding.
double Spsa::c(std::size_t i) const { return table[i].cEnd * std::pow(double(run.iterations), run.gamma); }

double Spsa::a(std::size_t i) const {
    const double aEnd = table[i].rEnd * table[i].cEnd * table[i].cEnd;
    return aEnd * std::pow(stability() + double(run.iterations), run.alpha);
}

// Changes nothing in the object, so repeated calls give the same step until apply advances the
// count. The signs come from seed and count, the values sent also from the current theta.
Spsa::Step Spsa::next_step() const {
    Step step;
    step.iteration = done;
    step.seed = mix_seed(run.seed, done);
    Random rng(step.seed);
    const double k = double(done);
    for (std::size_t i = 0; i < table.size(); ++i) {
        const SpsaParameter& p = table[i];
        // One draw per parameter in table order, so a reordered table would deal the signs out
        // differently.
        const int d = (rng() >> 63) ? 1 : -1;
        const double ck = c(i) / std::pow(k + 1, run.gamma);
        const double ak = a(i) / std::pow(stability() + k + 1, run.alpha);
        step.delta.push_back(d);
        step.c.push_back(ck);
        step.r.push_back(ak / (ck * ck));
        // Clamping comes before rounding, which cannot leave the range again because min and max
        // are whole. With theta 19.6, a perturbation of 3 and a maximum of 20, the engines get 20
        // and 17.
        const auto sent = [&](double v) { return std::int64_t(std::llround(std::clamp(v, p.min, p.max))); };
        step.plus.push_back(sent(values[i] + ck * d));
        step.minus.push_back(sent(values[i] - ck * d));
    }
    return step;
}

// Expects the step that next_step gave for the current count. With r = 0.002, c = 4, a result of
// +5 and d = -1, theta falls by 0.04; a result of 0 leaves theta alone but still uses up the
// iteration.
void Spsa::apply(const Step& step, std::int64_t result) {
    for (std::size_t i = 0; i < table.size(); ++i)
        values[i] = std::clamp(values[i] + step.r[i] * step.c[i] * double(result) * step.delta[i], table[i].min,
                               table[i].max);
    ++done;
}

// Everything above the "done" line stays the same throughout a run, and same_run in the tuner
// depends on that order. A run line must not contain a line break, as each is read back as one
// line.
std::string Spsa::checkpoint(const std::vector<std::string>& runLines) const {
    std::ostringstream out;
    out << CheckpointHeader << "\n"
        << "iterations " << run.iterations << "\n"
        << "pairs " << run.pairs << "\n"
        << "seed " << run.seed << "\n"
        << "a-ratio " << hex(run.aRatio) << "\n"
        << "alpha " << hex(run.alpha) << "\n"
        << "gamma " << hex(run.gamma) << "\n";
    for (const std::string& line : runLines) out << "run " << line << "\n";
    for (const SpsaParameter& p : table) out << "parameter " << spsa_line(p) << "\n";
    out << "done " << done << "\n";
    // The value stands before the name because names may contain spaces; the reader splits at the
    // first one.
    for (std::size_t i = 0; i < table.size(); ++i) out << "theta " << hex(values[i]) << " " << table[i].name << "\n";
    out << "end\n";
    return out.str();
}

// Look at the returned error, not at spsa, to tell success: spsa is already filled when the theta
// lines are checked, so a bad theta leaves it set.
std::optional<std::string> Spsa::from_checkpoint(const std::string& text, std::optional<Spsa>& spsa,
                                                 std::vector<std::string>& runLines) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != CheckpointHeader) return "not a tuner checkpoint";
    SpsaSettings settings;
    std::string table;
    std::optional<std::uint64_t> done;
    std::vector<std::pair<std::string, double>> theta;
    bool ended = false;
    runLines.clear();
    while (std::getline(in, line)) {
        const std::size_t space = line.find(' ');
        const std::string key = line.substr(0, space), value = space == std::string::npos ? "" : line.substr(space + 1);
        // Digits only, because stoull would accept a minus sign and wrap the number round.
        const auto whole = [&](std::uint64_t& into) {
            if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos) return false;
            into = std::stoull(value);
            return true;
        };
        const auto number = [&](double& into) {
            const auto v = real(value);
            if (v) into = *v;
            return v.has_value();
        };
        bool ok = true;
        if (key == "iterations") ok = whole(settings.iterations);
        else if (key == "pairs") ok = whole(settings.pairs);
        else if (key == "seed") ok = whole(settings.seed);
        else if (key == "a-ratio") ok = number(settings.aRatio);
        else if (key == "alpha") ok = number(settings.alpha);
        else if (key == "gamma") ok = number(settings.gamma);
        else if (key == "run") runLines.push_back(value);
        else if (key == "parameter") table += value + "\n";
        else if (key == "done") ok = whole(done.emplace());
        else if (key == "theta") {
            const std::size_t gap = value.find(' ');
            const auto v = real(value.substr(0, gap));
            ok = v && gap != std::string::npos;
            if (ok) theta.emplace_back(value.substr(gap + 1), *v);
        } else if (key == "end") {
            ended = true;
            break;
        } else ok = false;
        if (!ok) return "bad checkpoint line: " + line;
    }
    if (!ended) return "the checkpoint is cut short";
    std::vector<SpsaParameter> params;
    std::istringstream tableText(table);
    if (auto err = read_spsa_parameters(tableText, params)) return "checkpoint parameters: " + *err;
    // A count equal to iterations is valid: it is a finished run.
    if (!done || *done > settings.iterations) return "the checkpoint has no valid iteration count";
    if (theta.size() != params.size()) return "the checkpoint's theta does not match its parameters";
    spsa.emplace(std::move(params), settings);
    for (std::size_t i = 0; i < theta.size(); ++i) {
        const SpsaParameter& p = spsa->table[i];
        // Theta lines must come in table order under the same names, and inside the range, as
        // apply leaves them.
        if (theta[i].first != p.name || theta[i].second < p.min || theta[i].second > p.max)
            return "bad theta of " + theta[i].first;
        spsa->values[i] = theta[i].second;
    }
    spsa->done = *done;
    return std::nullopt;
}

std::optional<std::string> write_file_atomically(const std::string& path, const std::string& text) {
    // Being in the same folder keeps the temporary file on the same file system, without which
    // rename could not replace the target in one step.
    const std::string temp = path + ".tmp";
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return "cannot write " + temp + ": " + std::strerror(errno);
    std::size_t written = 0;
    // write may take only part of the text, so the loop continues from what was accepted; a return
    // of 0 counts as a failure rather than being retried for ever.
    while (written < text.size()) {
        const ssize_t n = write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            close(fd);
            return "cannot write " + temp + ": " + std::strerror(errno);
        }
        written += std::size_t(n);
    }
    // The data must reach the disk before the rename, or a power cut could leave the new name on
    // incomplete content.
    if (fsync(fd) != 0 || close(fd) != 0) return "cannot write " + temp + ": " + std::strerror(errno);
    if (std::rename(temp.c_str(), path.c_str()) != 0) return "cannot rename " + temp + ": " + std::strerror(errno);
    return std::nullopt;
}

Pentanomial synthetic_pairs(const SyntheticObjective& objective, const Spsa& spsa, const Spsa::Step& step) {
    const auto& params = spsa.parameters();
    const auto strength = [&](const std::vector<std::int64_t>& x) {
        double sum = 0;
        for (std::size_t i = 0; i < params.size(); ++i) {
            // A range of less than 1, such as min = max, counts as 1 to avoid dividing by zero.
            const double range = std::max(params[i].max - params[i].min, 1.0);
            const double off = (double(x[i]) - objective.optimum[i]) / range;
            sum += off * off;
        }
        return -objective.eloScale * sum;
    };
    const double p = score_from_elo(strength(step.plus) - strength(step.minus));
    // The draw share shrinks near certain results so that neither wins nor losses go below zero: p
    // = 0.5 gives 0.4 wins, 0.2 draws and 0.4 losses, p = 0.95 gives 0.9, 0.1 and 0.
    const double drawn = std::min(0.2, 2 * std::min(p, 1 - p));
    const double win = p - drawn / 2;  // the expected score stays p
    // Seeded apart from the signs, which use step.seed itself, and from the tuner's openings,
    // which mix in 1.
    Random rng(mix_seed(step.seed, 2));
    Pentanomial pairs{};
    for (std::uint64_t pair = 0; pair < spsa.settings().pairs; ++pair) {
        int points = 0;
        for (int game = 0; game < 2; ++game) {
            const double u = uniform(rng);
            // Two points for a win and one for a draw, so a pair's sum runs from 0 to 4 and is its
            // index in the counts.
            points += u < win ? 2 : u < win + drawn ? 1 : 0;
        }
        ++pairs[std::size_t(points)];
    }
    return pairs;
}

std::int64_t pair_result(const Pentanomial& pairs) {
    std::int64_t result = 0;
    // A pair with k points out of 4 has wins minus losses of k - 2. Counts of 1 2 3 1 1 give -2 -
    // 2 + 0 + 1 + 2 = -1.
    for (std::size_t k = 0; k < pairs.size(); ++k) result += (std::int64_t(k) - 2) * std::int64_t(pairs[k]);
    return result;
}

}  // namespace Brennvik::Training
