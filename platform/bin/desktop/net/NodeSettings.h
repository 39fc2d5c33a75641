// How a network node is reached, from the [Network] section of the prefix's SYSTEM.INI:
//
//   [Network]
//   NODE=user@host              ; ssh's destination (default: the node name itself)
//   NODE.Options=-p 2222 -i KEY ; more ssh options, split into words at blanks ("..." groups)
//   NODE.Prefix=/srv/win16      ; the prefix on that machine (default: its user's default)
//   NODE.Program=/opt/bin/win16desk ; the relay there (default: win16desk on its PATH)
//   IdleTimeout=60              ; seconds an unused link stays open
//
// Nothing here goes through a shell on this side: ssh gets each option as one argument, and the
// remote command's words are quoted for the remote user's shell.
#pragma once

#include "win16/core/IniFile.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace win16::net {

struct NodeSettings {
    std::string node;
    std::string destination;
    std::vector<std::string> options;
    std::string prefix;
    std::string program = "win16desk";
    std::chrono::seconds idle{60};
};

// True for a node name that may stand in a service name and, unmapped, on ssh's command line:
// letters, digits, '-', '_' and '.', at most 63 of them, not starting with '-' or '.'.
bool valid_node_name(const std::string& node);

// Splits "\\NODE\NAME" into its node and name; nullopt for any other service name.
std::optional<std::pair<std::string, std::string>> split_node_service(const std::string& service);

// The settings of `node`; nullopt with `error` set when they cannot be used.
std::optional<NodeSettings> node_settings(const IniFile& ini, const std::string& node, std::string& error);

// Splits an option text into words at blanks; double quotes group a word and are removed.
std::vector<std::string> split_words(const std::string& text);

// `word` quoted for a POSIX shell.
std::string shell_quote(const std::string& word);

// ssh's argument vector (argv[0] included) for a link to the node.
std::vector<std::string> ssh_command(const NodeSettings& settings, const std::string& ssh = "ssh");

} // namespace win16::net
