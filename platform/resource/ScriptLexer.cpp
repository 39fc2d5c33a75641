/*
 * Turns the text of a resource script into a flat list of tokens in one pass, made entirely inside
 * the constructor. The main loop looks at the character at pos, handles blanks, comments, words
 * and punctuation itself, and hands markers, strings and numbers to helpers that move pos past
 * what they read. The helpers share m_file and m_line, which are stamped on each token and used by
 * fail() to place an error. A marker can change both, so a token must be pushed before the scan
 * moves on to later lines. The list ends with an End token, which the parser relies on.
 */
#include "ScriptLexer.h"

#include <cctype>

namespace win16::res {

// An empty file name, which is what the lexer starts with before a marker names a file, is printed
// as "<script>", giving for example "<script>:3: unterminated string".
ScriptError::ScriptError(const std::string& file, int line, const std::string& message)
    : std::runtime_error((file.empty() ? std::string("<script>") : file) + ":" + std::to_string(line) + ": " + message)
{
}

static bool is_word_start(char c)
{
    // The cast matters: the <cctype> functions are undefined for negative values, and a plain char
    // of 0x80 or above may be negative.
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}

static bool is_word_char(char c)
{
    // '.' lets an unquoted file name (ICON ferret.ico) read as one word.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
}

// The script is held by reference and read while the constructor runs; the finished tokens hold
// their own copies of the text.
ScriptLexer::ScriptLexer(const std::string& script)
    : m_script(script)
{
    size_t pos = 0;
    bool line_start = true;
    while (pos < m_script.size()) {
        char c = m_script[pos];
        if (c == '\n') {
            ++m_line;
            ++pos;
            line_start = true;
            continue;
        }
        // Blanks leave line_start alone, so an indented '#' still counts as a line marker. 0x1A is
        // the Ctrl+Z that DOS editors left at the end of a text file.
        if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == '\x1a') {
            ++pos;
            continue;
        }
        if (line_start && c == '#') {
            line_marker(pos);
            continue;
        }
        line_start = false;
        if (c == '/' && pos + 1 < m_script.size() && m_script[pos + 1] == '/') {
            // Stops on the newline rather than after it, so that the main loop counts the line and
            // sets line_start again.
            while (pos < m_script.size() && m_script[pos] != '\n')
                ++pos;
            continue;
        }
        if (c == '/' && pos + 1 < m_script.size() && m_script[pos + 1] == '*') {
            size_t end = m_script.find("*/", pos + 2);
            if (end == std::string::npos)
                fail("unterminated comment");
            // Newlines inside the comment are counted here because the jump below skips the branch
            // that normally counts them.
            for (size_t i = pos; i < end; ++i)
                if (m_script[i] == '\n')
                    ++m_line;
            pos = end + 2;
            continue;
        }
        // This test must come before the one for words, or the L of L"text" would become a word of
        // its own. The prefix is dropped and the string is read like any other.
        if (c == '"' || (c == 'L' && pos + 1 < m_script.size() && m_script[pos + 1] == '"')) {
            if (c == 'L')
                ++pos;
            string_token(pos);
            continue;
        }
        if (std::isdigit(static_cast<unsigned char>(c))) {
            number_token(pos);
            continue;
        }
        if (is_word_start(c)) {
            size_t end = pos;
            while (end < m_script.size() && is_word_char(m_script[end]))
                ++end;
            m_tokens.push_back({Token::Kind::Word, m_script.substr(pos, end - pos), 0, m_file, m_line});
            pos = end;
            continue;
        }
        static const std::string punct = ",|&^+-~*/%(){}";
        if (punct.find(c) != std::string::npos) {
            m_tokens.push_back({Token::Kind::Punct, std::string(1, c), 0, m_file, m_line});
            ++pos;
            continue;
        }
        // A printable character is shown as it is; others, such as control bytes, are reported by
        // their number.
        if (std::isprint(static_cast<unsigned char>(c)))
            fail(std::string("unexpected character '") + c + "'");
        fail("unexpected byte " + std::to_string(static_cast<unsigned char>(c)));
    }
    // The list is therefore never empty, and the parser can look ahead without running off its
    // end.
    m_tokens.push_back({Token::Kind::End, "", 0, m_file, m_line});
}

void ScriptLexer::fail(const std::string& message) const
{
    throw ScriptError(m_files[m_file], m_line, message);
}

// Returns the index of a name already known, so returning from an included file reuses its entry.
// Index 0 is the empty name that m_files starts with.
int ScriptLexer::file_index(const std::string& name)
{
    for (size_t i = 0; i < m_files.size(); ++i)
        if (m_files[i] == name)
            return static_cast<int>(i);
    m_files.push_back(name);
    return static_cast<int>(m_files.size() - 1);
}

// A line that starts with '#': the preprocessor's line marker (`# 12 "file.rc" 2` or
// `#line 12 "file.rc"`) sets the file and the number of the next line; a #pragma is skipped.
void ScriptLexer::line_marker(size_t& pos)
{
    size_t end = m_script.find('\n', pos);
    if (end == std::string::npos)
        end = m_script.size();
    std::string line = m_script.substr(pos + 1, end - pos - 1);
    // Leaving pos on the newline makes the main loop add one to m_line, which the subtraction at
    // the end of this method allows for.
    pos = end; // the newline itself advances m_line below
    size_t i = line.find_first_not_of(" \t");
    if (i == std::string::npos)
        return; // a null directive
    if (line.compare(i, 6, "pragma") == 0)
        return;
    if (line.compare(i, 4, "line") == 0)
        i = line.find_first_not_of(" \t", i + 4);
    if (i == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[i])))
        fail("preprocessor directive left in the script: #" + line);
    long number = 0;
    while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
        number = number * 10 + (line[i] - '0');
        // Checked after each digit, so number stays far below the limit of an int however long the
        // digits run.
        if (number > 100000000)
            fail("line marker out of range");
        ++i;
    }
    // The file name is optional: without one the marker changes the line and keeps the current
    // file. Anything after the closing quote, such as the flag 2, is ignored.
    size_t quote = line.find('"', i);
    if (quote != std::string::npos) {
        std::string name;
        size_t k = quote + 1;
        for (; k < line.size() && line[k] != '"'; ++k) {
            if (line[k] == '\\' && k + 1 < line.size())
                ++k;
            name += line[k];
        }
        m_file = file_index(name);
    }
    // The marker names the line that follows it; the newline that ends the marker adds one.
    m_line = static_cast<int>(number) - 1;
}

void ScriptLexer::string_token(size_t& pos)
{
    int line = m_line;
    std::string text;
    ++pos; // the opening quote
    for (;;) {
        if (pos >= m_script.size() || m_script[pos] == '\n')
            fail("unterminated string");
        char c = m_script[pos];
        if (c == '"') {
            if (pos + 1 < m_script.size() && m_script[pos + 1] == '"') { // "" is a quote
                text += '"';
                pos += 2;
                continue;
            }
            ++pos;
            break;
        }
        if (c != '\\') {
            text += c;
            ++pos;
            continue;
        }
        if (pos + 1 >= m_script.size())
            fail("unterminated string");
        char e = m_script[pos + 1];
        pos += 2;
        switch (e) {
        case 'n': text += '\n'; break;
        case 't': text += '\t'; break;
        case 'r': text += '\r'; break;
        case 'a': text += '\x08'; break; // right-aligns the rest of a menu text
        case '\\': text += '\\'; break;
        case '"': text += '"'; break;
        case 'x':
        case 'X': {
            int value = 0, digits = 0;
            // Takes at most two digits, so "\x414" gives the byte 0x41 ('A') followed by the
            // character '4'.
            while (digits < 2 && pos < m_script.size() && std::isxdigit(static_cast<unsigned char>(m_script[pos]))) {
                char h = m_script[pos++];
                value = value * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
                ++digits;
            }
            if (digits == 0)
                fail("\\x without hexadecimal digits");
            text += static_cast<char>(value);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                int value = e - '0', digits = 1;
                // Takes up to three octal digits, the first already in e: "\101" gives 8 * 8 + 0 *
                // 8 + 1 = 65, 'A'. The mask below cuts larger values to a byte, so "\777" (511)
                // becomes 255.
                while (digits < 3 && pos < m_script.size() && m_script[pos] >= '0' && m_script[pos] <= '7') {
                    value = value * 8 + (m_script[pos++] - '0');
                    ++digits;
                }
                text += static_cast<char>(value & 0xFF);
            } else if (e == '\n') {
                fail("unterminated string");
            } else {
                // An unknown escape stands for itself, backslash included.
                text += '\\';
                text += e;
            }
        }
    }
    m_tokens.push_back({Token::Kind::String, std::move(text), 0, m_file, line});
}

// Reads a decimal or 0x number that must fit 32 bits. The sign is left to the parser as
// punctuation, and a leading zero does not mean octal: 010 is ten.
void ScriptLexer::number_token(size_t& pos)
{
    uint64_t value = 0;
    size_t start = pos;
    if (m_script[pos] == '0' && pos + 1 < m_script.size() && (m_script[pos + 1] == 'x' || m_script[pos + 1] == 'X')) {
        pos += 2;
        size_t digits = pos;
        while (pos < m_script.size() && std::isxdigit(static_cast<unsigned char>(m_script[pos]))) {
            char h = m_script[pos++];
            value = value * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (std::tolower(h) - 'a' + 10));
            // Testing after each digit keeps value at or below 0xFFFFFFFF before the next
            // multiplication, so the 64-bit sum cannot overflow.
            if (value > 0xFFFFFFFFull)
                fail("number out of range");
        }
        if (pos == digits)
            fail("0x without hexadecimal digits");
    } else {
        while (pos < m_script.size() && std::isdigit(static_cast<unsigned char>(m_script[pos]))) {
            value = value * 10 + (m_script[pos++] - '0');
            if (value > 0xFFFFFFFFull)
                fail("number out of range");
        }
    }
    // Suffixes such as L or UL are skipped but stay in the token's text; they have no effect on
    // the value.
    while (pos < m_script.size() && (m_script[pos] == 'L' || m_script[pos] == 'l' || m_script[pos] == 'U' || m_script[pos] == 'u'))
        ++pos;
    // A number must not run into a word: "12ab" fails with "bad number '12a'", and "1.5" fails as
    // well because '.' is a word character.
    if (pos < m_script.size() && is_word_char(m_script[pos]))
        fail("bad number '" + m_script.substr(start, pos - start + 1) + "'");
    m_tokens.push_back({Token::Kind::Number, m_script.substr(start, pos - start), static_cast<uint32_t>(value), m_file, m_line});
}

} // namespace win16::res
