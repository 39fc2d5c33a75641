/*
 * Turns the text of a DDE execute into a list of commands, or refuses it as a whole. A small
 * scanner walks the text once, and parse_execute takes the brackets and names from it and hands
 * each argument to the quoted or the plain parser. The helpers share the scanner's position, so
 * each must leave it just behind what it has consumed. Nothing is run here, which lets the caller
 * reject a malformed text before its first command takes effect.
 */
#include "ExecuteCommand.h"

#include <cctype>

namespace win16::progman {

namespace {

class Scanner final {
public:
    explicit Scanner(std::string_view text)
        : m_text(text)
    {
    }

    bool at_end() const { return m_pos >= m_text.size(); }
    // Gives a zero byte at the end of the text, which matches none of the characters the parser
    // looks for. Loops that accept other characters must ask at_end() themselves.
    char peek() const { return at_end() ? '\0' : m_text[m_pos]; }
    void advance() { ++m_pos; }
    void skip_blanks()
    {
        while (!at_end() && (m_text[m_pos] == ' ' || m_text[m_pos] == '\t' || m_text[m_pos] == '\r' || m_text[m_pos] == '\n'))
            ++m_pos;
    }
    bool take(char c)
    {
        if (peek() != c)
            return false;
        ++m_pos;
        return true;
    }

private:
    std::string_view m_text;
    size_t m_pos = 0;
};

bool is_control(char c)
{
    return static_cast<unsigned char>(c) < 0x20;
}

// Expects the opening quote to be taken already. Text that ends before the closing quote is
// refused.
std::optional<std::string> parse_quoted(Scanner& s)
{
    std::string out;
    for (;;) {
        if (s.at_end())
            return std::nullopt;
        char c = s.peek();
        s.advance();
        if (c == '"') {
            // A quote followed by another stands for one quote: "a""b" gives a"b. One followed by
            // anything else closes the argument.
            if (s.peek() != '"')
                return out;
            s.advance();
        } else if (is_control(c)) {
            return std::nullopt;
        }
        out += c;
    }
}

// Leaves the comma or parenthesis for the caller, which needs it to tell whether another argument
// follows. An empty result is valid.
std::optional<std::string> parse_plain(Scanner& s)
{
    std::string out;
    while (!s.at_end() && s.peek() != ',' && s.peek() != ')') {
        char c = s.peek();
        if (c == '"' || c == '(' || c == '[' || c == ']')
            return std::nullopt;
        if (is_control(c) && c != '\t')
            return std::nullopt;
        out += c;
        s.advance();
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t'))
        out.pop_back();
    return out;
}

std::optional<std::string> parse_argument(Scanner& s)
{
    s.skip_blanks();
    if (s.take('"')) {
        auto arg = parse_quoted(s);
        s.skip_blanks();
        return arg;
    }
    return parse_plain(s);
}

} // namespace

std::optional<std::vector<ExecuteCommand>> parse_execute(std::string_view text)
{
    // A data handle's text may carry its terminating zero byte.
    while (!text.empty() && text.back() == '\0')
        text.remove_suffix(1);

    Scanner s(text);
    std::vector<ExecuteCommand> commands;
    for (;;) {
        s.skip_blanks();
        if (s.at_end())
            break;
        if (!s.take('['))
            return std::nullopt;
        s.skip_blanks();
        ExecuteCommand command;
        while (std::isalnum(static_cast<unsigned char>(s.peek()))) {
            command.name += s.peek();
            s.advance();
        }
        if (command.name.empty())
            return std::nullopt;
        s.skip_blanks();
        if (s.take('(')) {
            for (;;) {
                auto arg = parse_argument(s);
                if (!arg)
                    return std::nullopt;
                command.args.push_back(std::move(*arg));
                if (s.take(','))
                    continue;
                if (s.take(')'))
                    break;
                // Also catches text after a closing quote, as in ("a"b).
                return std::nullopt;
            }
            s.skip_blanks();
        }
        if (!s.take(']'))
            return std::nullopt;
        commands.push_back(std::move(command));
    }
    if (commands.empty())
        return std::nullopt;
    return commands;
}

} // namespace win16::progman
