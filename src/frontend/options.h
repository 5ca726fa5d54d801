// The UCI option registry: names, kinds, limits, current values and change handlers.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace Brennvik {

class OptionsMap;

class Option {
public:
    using OnChange = std::function<std::optional<std::string>(const Option&)>;
    // Looks at a valid new value before it is stored: a text refuses it, and
    // is printed as the reason while the option keeps its value.
    using Check = std::function<std::optional<std::string>(const std::string& value)>;

    // string option
    Option(const char* defaultText, OnChange handler = nullptr);
    // button
    explicit Option(OnChange handler = nullptr);
    // check
    Option(bool defaultValue, OnChange handler = nullptr);
    // spin
    Option(int defaultValue, int minValue, int maxValue, OnChange handler = nullptr);

    // A spin gives its value; any other kind gives 1 for "true" and 0 otherwise.
    int as_int() const;
    const std::string& as_text() const { return current_value; }
    operator int() const { return as_int(); }
    operator std::string() const { return current_value; }

    const std::string& kind() const { return type; }
    const std::string& default_text() const { return default_value; }
    int min_value() const { return min; }
    int max_value() const { return max; }

    // Adds a check of new values (see Check).
    Option& refuse_when(Check check) {
        refusal = std::move(check);
        return *this;
    }

    // Assigns a value text as "setoption" does; invalid values are ignored
    // silently, values the check refuses with its message.
    void assign(const std::string& value);

    // The option's line of the "uci" answer, without the leading line break.
    std::string uci_line(const std::string& name) const;

private:
    friend class OptionsMap;

    std::string default_value;
    std::string current_value;
    std::string type;
    int min = 0;
    int max = 0;
    std::uint64_t index = 0;
    OnChange on_change;
    Check refusal;
    OptionsMap* parent = nullptr;
};

// Orders names case-insensitively; a prefix sorts before the longer name.
struct CaseInsensitiveLess {
    bool operator()(const std::string& a, const std::string& b) const;
};

class OptionsMap {
public:
    using InfoListener = std::function<void(const std::optional<std::string>&)>;

    OptionsMap() = default;
    OptionsMap(const OptionsMap&) = delete;
    OptionsMap& operator=(const OptionsMap&) = delete;

    // Adding a name twice is a programming error: the process exits with status 1.
    void add_option(const std::string& name, const Option& option);
    bool contains(const std::string& name) const;
    const Option& get(const std::string& name) const;
    const Option& operator[](const std::string& name) const { return get(name); }

    void set_info_listener(InfoListener listener) { info = std::move(listener); }

    // The "setoption" command: "name <words...> [value <words...>]".
    void apply_setoption(std::istream& is);

    // The option lines of the "uci" answer, each preceded by a line break, in insertion order.
    std::string uci_text() const;

private:
    friend class Option;

    std::map<std::string, Option, CaseInsensitiveLess> options;
    InfoListener info;
};

}  // namespace Brennvik
