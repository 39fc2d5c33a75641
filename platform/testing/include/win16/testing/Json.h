// Just enough JSON for the tests to read what win16ctl prints: objects, arrays, strings, numbers,
// booleans. A \u escape becomes UTF-8.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace win16::testing {

struct Json {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> array;
    std::map<std::string, Json> object;

    static std::optional<Json> parse(const std::string& text);

    const Json* get(const std::string& key) const;
    std::string str(const std::string& key) const; // "" when missing
    long num(const std::string& key, long fallback = -1) const;
    bool flag(const std::string& key) const;
    // The first object in this one's "children" (searched depth first) for which `match` holds.
    template <typename F> const Json* find_child(F match) const
    {
        if (const Json* children = get("children")) {
            for (const auto& c : children->array) {
                if (match(c))
                    return &c;
                if (const Json* deeper = c.find_child(match))
                    return deeper;
            }
        }
        return nullptr;
    }
    const Json* child_with_id(long id) const;
    std::vector<std::string> items() const; // a list box's "items"
};

} // namespace win16::testing
