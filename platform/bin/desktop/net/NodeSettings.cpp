/*
 * Turns a node's entries in the ini file into the argument vector for ssh. node_settings checks
 * the name, reads the entries and fills in the defaults; ssh_command then lays the result out,
 * using shell_quote for the part that the remote shell will parse. The functions share no state,
 * so what one call returns depends on its arguments alone.
 */
#include "NodeSettings.h"

#include <cctype>

namespace win16::net {

namespace {
std::string trim(const std::string& text)
{
    size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return {};
    size_t end = text.find_last_not_of(" \t");
    return text.substr(begin, end - begin + 1);
}
} // namespace

bool valid_node_name(const std::string& node)
{
    if (node.empty() || node.size() > 63 || node[0] == '-' || node[0] == '.')
        return false;
    for (unsigned char c : node)
        if (!std::isalnum(c) && c != '-' && c != '_' && c != '.')
            return false;
    return true;
}

std::optional<std::pair<std::string, std::string>> split_node_service(const std::string& service)
{
    // Two backslashes, a node of one character, a backslash and a name of one character make five,
    // the shortest form there is.
    if (service.size() < 5 || service[0] != '\\' || service[1] != '\\')
        return std::nullopt;
    // The search starts behind the two leading backslashes. For \\NODE\NAME it finds index 6, so
    // the node is the 4 characters from 2 and the name starts at 7; a further backslash stays in
    // the name.
    size_t end = service.find('\\', 2);
    if (end == std::string::npos || end == 2 || end + 1 >= service.size())
        return std::nullopt;
    return std::pair(service.substr(2, end - 2), service.substr(end + 1));
}

std::vector<std::string> split_words(const std::string& text)
{
    std::vector<std::string> words;
    std::string word;
    bool in_word = false, quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            // A quote alone begins a word, so "" yields an empty word, and a"b c"d yields the
            // single word ab cd.
            in_word = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (in_word)
                words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else {
            word += c;
            in_word = true;
        }
    }
    // The last word has no blank behind it; a quote left open simply runs to the end of the text.
    if (in_word)
        words.push_back(std::move(word));
    return words;
}

// A single quote cannot stand inside single quotes, so each one closes the string, adds an escaped
// quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& word)
{
    std::string quoted = "'";
    for (char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::optional<NodeSettings> node_settings(const IniFile& ini, const std::string& node, std::string& error)
{
    if (!valid_node_name(node)) {
        error = "not a node name: " + node;
        return std::nullopt;
    }
    NodeSettings settings;
    settings.node = node;
    settings.destination = trim(ini.get("Network", node).value_or(node));
    if (settings.destination.empty())
        settings.destination = node;
    // ssh would take a destination that starts with '-' as an option.
    if (settings.destination[0] == '-') {
        error = "the destination of " + node + " starts with '-'";
        return std::nullopt;
    }
    settings.options = split_words(ini.get("Network", node + ".Options").value_or(""));
    settings.prefix = trim(ini.get("Network", node + ".Prefix").value_or(""));
    if (auto program = ini.get("Network", node + ".Program"); program && !trim(*program).empty())
        settings.program = trim(*program);
    long idle = ini.get_int("Network", "IdleTimeout", 60);
    settings.idle = std::chrono::seconds(idle > 0 ? idle : 60);
    return settings;
}

std::vector<std::string> ssh_command(const NodeSettings& settings, const std::string& ssh)
{
    // No terminal and no escape character: the stream carries binary frames, which must pass
    // through ssh unaltered.
    std::vector<std::string> argv {ssh, "-T", "-e", "none"};
    // The user's options come first: for each setting ssh keeps the first value it is given.
    argv.insert(argv.end(), settings.options.begin(), settings.options.end());
    // ssh must fail rather than prompt, and two unanswered probes 15 seconds apart end a dead
    // connection after about 30 seconds.
    for (const char* option : {"BatchMode=yes", "ConnectTimeout=10", "ServerAliveInterval=15", "ServerAliveCountMax=2"}) {
        argv.push_back("-o");
        argv.push_back(option);
    }
    std::string remote = shell_quote(settings.program) + " --relay";
    if (!settings.prefix.empty())
        remote += " --prefix " + shell_quote(settings.prefix);
    argv.push_back("--");
    argv.push_back(settings.destination);
    argv.push_back(remote);
    return argv;
}

} // namespace win16::net
