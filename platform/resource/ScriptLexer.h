// The tokens of a preprocessed resource script: numbers, strings, words and punctuation, each
// with the file and line it came from (the preprocessor's line markers say which).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace win16::res {

struct Token {
    enum class Kind { Number, String, Word, Punct, End };
    Kind kind = Kind::End;
    std::string text; // a string's bytes with its escapes resolved, a word, a punctuation mark
    uint32_t number = 0;
    int file = 0;     // index into ScriptLexer::files()
    int line = 0;
};

// A syntax error: "file:line: message".
class ScriptError final : public std::runtime_error {
public:
    ScriptError(const std::string& file, int line, const std::string& message);
};

class ScriptLexer final {
public:
    // Splits the whole script; throws ScriptError on a token that cannot be read (an unterminated
    // string, a number out of range, a stray character).
    explicit ScriptLexer(const std::string& script);

    const std::vector<Token>& tokens() const { return m_tokens; }
    const std::vector<std::string>& files() const { return m_files; }

private:
    void line_marker(size_t& pos);
    void string_token(size_t& pos);
    void number_token(size_t& pos);
    [[noreturn]] void fail(const std::string& message) const;
    int file_index(const std::string& name);

    const std::string& m_script;
    std::vector<Token> m_tokens;
    std::vector<std::string> m_files{""};
    int m_file = 0;
    int m_line = 1;
};

} // namespace win16::res
