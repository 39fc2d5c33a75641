/*
 * Reads JSON text into a tree of Json nodes and offers lookups that answer with a default when a
 * key is absent or holds another type. Json::parse runs one Parser over the text; it descends
 * recursively, and its methods share a single position that moves forward as they accept
 * characters. A failure at any depth comes back through the levels as an empty optional, so the
 * caller gets a whole tree or nothing.
 */
#include "win16/testing/Json.h"

#include "win16/testing/Utf8.h"

#include <cstdlib>

namespace win16::testing {

namespace {

class Parser final {
public:
    explicit Parser(const std::string& text)
        : m_text(text)
    {
    }

    // Reads one value and leaves m_pos just behind it, where the enclosing object or array looks
    // for its comma or closing bracket.
    std::optional<Json> value()
    {
        blanks();
        if (m_pos >= m_text.size())
            return std::nullopt;
        char c = m_text[m_pos];
        Json j;
        if (c == '{') {
            ++m_pos;
            j.type = Json::Type::Object;
            blanks();
            // The empty object is settled before the loop because each round demands a key. For
            // the same reason a comma right before the closing brace fails.
            if (take('}'))
                return j;
            for (;;) {
                blanks();
                auto key = string();
                blanks();
                if (!key || !take(':'))
                    return std::nullopt;
                auto v = value();
                if (!v)
                    return std::nullopt;
                // With a repeated key the last value wins.
                j.object[*key] = std::move(*v);
                blanks();
                if (take(','))
                    continue;
                if (take('}'))
                    return j;
                return std::nullopt;
            }
        }
        if (c == '[') {
            ++m_pos;
            j.type = Json::Type::Array;
            blanks();
            if (take(']'))
                return j;
            for (;;) {
                auto v = value();
                if (!v)
                    return std::nullopt;
                j.array.push_back(std::move(*v));
                blanks();
                if (take(','))
                    continue;
                if (take(']'))
                    return j;
                return std::nullopt;
            }
        }
        if (c == '"') {
            auto s = string();
            if (!s)
                return std::nullopt;
            j.type = Json::Type::String;
            j.string = *s;
            return j;
        }
        if (word("true")) {
            j.type = Json::Type::Bool;
            j.boolean = true;
            return j;
        }
        if (word("false")) {
            j.type = Json::Type::Bool;
            return j;
        }
        if (word("null"))
            return j;
        // What is left must be a number, and strtod tells where it ends. In [12] it starts at
        // index 1 and stops at 3, so m_pos lands on the bracket. If it consumes nothing, there is
        // no value here.
        char* end = nullptr;
        double d = std::strtod(m_text.c_str() + m_pos, &end);
        if (end == m_text.c_str() + m_pos)
            return std::nullopt;
        m_pos = size_t(end - m_text.c_str());
        j.type = Json::Type::Number;
        j.number = d;
        return j;
    }

    bool at_end()
    {
        blanks();
        return m_pos == m_text.size();
    }

private:
    void blanks()
    {
        while (m_pos < m_text.size() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\n' || m_text[m_pos] == '\r' ||
                                         m_text[m_pos] == '\t'))
            ++m_pos;
    }
    bool take(char c)
    {
        if (m_pos < m_text.size() && m_text[m_pos] == c) {
            ++m_pos;
            return true;
        }
        return false;
    }
    // Checks only the letters, not what follows: truex matches true, and the leftover x then fails
    // where a comma, a bracket or the end is expected.
    bool word(const char* w)
    {
        std::string s(w);
        if (m_text.compare(m_pos, s.size(), s) != 0)
            return false;
        m_pos += s.size();
        return true;
    }
    // Reads from the opening quote to the closing one; text that runs out first is a failure.
    std::optional<std::string> string()
    {
        if (!take('"'))
            return std::nullopt;
        std::string out;
        while (m_pos < m_text.size()) {
            char c = m_text[m_pos++];
            if (c == '"')
                return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (m_pos >= m_text.size())
                return std::nullopt;
            char e = m_text[m_pos++];
            switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'u': {
                if (m_pos + 4 > m_text.size())
                    return std::nullopt;
                char32_t cp = char32_t(std::strtoul(m_text.substr(m_pos, 4).c_str(), nullptr, 16));
                m_pos += 4;
                append_utf8(out, cp);
                break;
            }
            // Quote, backslash and slash stand for themselves, and so does a letter with no case
            // above.
            default: out += e;
            }
        }
        return std::nullopt;
    }

    // Held by reference, so the text must outlive the parser; Json::parse keeps the parser within
    // its own call.
    const std::string& m_text;
    size_t m_pos = 0;
};

} // namespace

std::optional<Json> Json::parse(const std::string& text)
{
    Parser p(text);
    auto v = p.value();
    // Without the at_end() check, the text 1 2 would be accepted as 1.
    if (!v || !p.at_end())
        return std::nullopt;
    return v;
}

// The pointer leads into this node's own map, so it is good only while the node lives and keeps
// that entry.
const Json* Json::get(const std::string& key) const
{
    auto it = object.find(key);
    return it == object.end() ? nullptr : &it->second;
}

std::string Json::str(const std::string& key) const
{
    const Json* j = get(key);
    return j && j->type == Type::String ? j->string : std::string();
}

// The conversion to long drops the fraction, so 2.9 reads as 2.
long Json::num(const std::string& key, long fallback) const
{
    const Json* j = get(key);
    return j && j->type == Type::Number ? long(j->number) : fallback;
}

bool Json::flag(const std::string& key) const
{
    const Json* j = get(key);
    return j && j->type == Type::Bool && j->boolean;
}

const Json* Json::child_with_id(long id) const
{
    // The fallback stands for a child without a numeric id, so such a child matches only if -99999
    // itself is asked for.
    return find_child([id](const Json& c) { return c.num("id", -99999) == id; });
}

std::vector<std::string> Json::items() const
{
    std::vector<std::string> out;
    // An item that is not a string still adds an entry, so positions in the result match those in
    // the array.
    if (const Json* j = get("items"))
        for (const auto& item : j->array)
            out.push_back(item.string);
    return out;
}

} // namespace win16::testing
