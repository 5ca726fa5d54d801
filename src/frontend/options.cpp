/*
 * Keeps named settings as text and decides which new texts are accepted. A setoption line is split
 * into name and value, the option is looked up, and assign() checks the value against its type,
 * asks the refusal hook, stores it and runs the change handler, in that order. Both hooks report
 * through the info callback of the map that holds the option, which add_option() links in.
 */
#include "frontend/options.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <vector>

#include "platform/console.h"
#include "platform/fatal_exit.h"

namespace Brennvik {

namespace {

std::atomic<std::uint64_t> insertionCounter{0};

// Whole text is a base-10 signed 64-bit integer: leading blanks and one sign allowed.
std::optional<std::int64_t> parse_integer(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    // from_chars takes a minus sign but neither blanks nor a plus, so those are skipped by hand: "
    // +42" gives 42.
    if (first < last && *first == '+') ++first;
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(first, last, value);
    // Empty text and numbers beyond 64 bits set ec; trailing text as in "12x" leaves ptr short of
    // the end.
    if (ec != std::errc() || ptr != last) return std::nullopt;
    return value;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) < std::tolower(static_cast<unsigned char>(y));
    });
}

Option::Option(const char* defaultText, OnChange handler)
    : default_value(defaultText), current_value(defaultText), type("string"), on_change(std::move(handler)) {}

Option::Option(OnChange handler) : type("button"), on_change(std::move(handler)) {}

// current_value copies default_value, so default_value must be declared before it in the class.
Option::Option(bool defaultValue, OnChange handler)
    : default_value(defaultValue ? "true" : "false"),
      current_value(default_value),
      type("check"),
      on_change(std::move(handler)) {}

Option::Option(int defaultValue, int minValue, int maxValue, OnChange handler)
    : default_value(std::to_string(defaultValue)),
      current_value(default_value),
      type("spin"),
      min(minValue),
      max(maxValue),
      on_change(std::move(handler)) {}

int Option::as_int() const {
    if (type == "spin") return int(parse_integer(current_value).value_or(0));
    return current_value == "true" ? 1 : 0;
}

void Option::assign(const std::string& v) {
    if (type != "button" && type != "string" && v.empty()) return;
    if (type == "check" && v != "true" && v != "false") return;
    if (type == "spin") {
        const auto n = parse_integer(v);
        // A value that fails is dropped without a message: with a range of 1 to 1024, "0" leaves
        // the option as it was.
        if (!n || *n < min || *n > max) return;
    }
    if (type == "combo") {
        // The word var separates the choices in default_value and is not itself one.
        if (v == "var") return;
        std::istringstream words(default_value);
        bool found = false;
        for (std::string w; words >> w;) found = found || equals_ignoring_case(w, v);
        if (!found) return;
    }

    // The hook is asked while the old value is still in place, so its text can name what is kept.
    if (refusal) {
        if (const std::optional<std::string> reason = refusal(v)) {
            if (parent && parent->info) parent->info(reason);
            return;
        }
    }

    if (type == "string") current_value = v == "<empty>" ? std::string() : v;
    else if (type != "button") current_value = v;

    // Runs after the value is stored, because handlers read it back from the option, and also when
    // the value equals the old one.
    if (on_change) {
        const std::optional<std::string> message = on_change(*this);
        if (message && parent && parent->info) parent->info(message);
    }
}

std::string Option::uci_line(const std::string& name) const {
    std::string line = "option name " + name + " type " + type;
    if (type == "check" || type == "combo") line += " default " + default_value;
    else if (type == "string") line += " default " + (default_value.empty() ? std::string("<empty>") : default_value);
    else if (type == "spin")
        line += " default " + std::to_string(parse_integer(default_value).value_or(0)) + " min " + std::to_string(min) + " max " +
                std::to_string(max);
    return line;
}

void OptionsMap::add_option(const std::string& name, const Option& option) {
    if (options.count(name)) {
        std::cerr << "Option \"" << name << "\" was already added!" << std::endl;
        fatal_exit();
    }
    // The map holds a copy of the argument, so the links go into that copy. The parent pointer
    // requires the map to keep its address.
    Option& stored = options.emplace(name, option).first->second;
    stored.parent = this;
    stored.index = insertionCounter++;
}

bool OptionsMap::contains(const std::string& name) const { return options.count(name) != 0; }

const Option& OptionsMap::get(const std::string& name) const { return options.at(name); }

// Words are joined with single blanks, so names such as "Clear Hash" work, and runs of blanks in a
// value shrink to one.
void OptionsMap::apply_setoption(std::istream& is) {
    std::string token, name, value;
    is >> token;  // "name"
    while (is >> token && token != "value") name += (name.empty() ? "" : " ") + token;
    while (is >> token) value += (value.empty() ? "" : " ") + token;

    const auto it = options.find(name);
    if (it == options.end()) {
        print_message("No such option: " + name);
        return;
    }
    it->second.assign(value);
}

std::string OptionsMap::uci_text() const {
    std::vector<std::pair<const std::string*, const Option*>> ordered;
    for (const auto& [name, option] : options) ordered.emplace_back(&name, &option);
    // The index restores the order of adding, which the map's key order loses.
    std::sort(ordered.begin(), ordered.end(), [](auto& a, auto& b) { return a.second->index < b.second->index; });
    std::string text;
    for (const auto& [name, option] : ordered) {
        text += '\n';
        text += option->uci_line(*name);
    }
    return text;
}

}  // namespace Brennvik
