// What the link to another node last said: for a service named \\NODE\NAME, the last line that
// ssh (or the relay on the node) wrote to the log the desktop server keeps for NODE's link, so
// that a program can tell its user why a connect to that node failed.
#include <ddeml.h>

#include "win16/core/Prefix.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <string>

namespace {

// NODE of "\\NODE\NAME" in capitals, as the desktop names its log; nothing when the text names no
// node or names it in a way no link is made for.
std::string node_of(const std::string& service)
{
    if (service.size() < 5 || service.compare(0, 2, "\\\\") != 0)
        return {};
    size_t end = service.find('\\', 2);
    if (end == std::string::npos || end == 2 || end + 1 >= service.size())
        return {};
    std::string node = service.substr(2, end - 2);
    if (node[0] == '.' || node[0] == '-')
        return {};
    for (char& c : node) {
        auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '-' && c != '_' && c != '.')
            return {};
        c = static_cast<char>(std::toupper(u));
    }
    return node;
}

} // namespace

extern "C" DWORD WINAPI DdeQueryLinkText(LPCSTR pszService, LPSTR psz, DWORD cchMax)
{
    if (psz && cchMax)
        psz[0] = '\0';
    std::string node = node_of(pszService ? pszService : "");
    if (node.empty())
        return 0;
    std::string text;
    try {
        std::ifstream log(win16::Prefix::runtime_dir_for(win16::Prefix::current().root()) / ("ssh-" + node + ".log"));
        std::string line;
        while (std::getline(log, line)) {
            line.erase(line.find_last_not_of(" \t\r") + 1);
            if (!line.empty())
                text = line;
        }
    } catch (const std::exception&) {
        return 0;
    }
    // The far side is not ours: its control characters are not passed on.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    if (!psz || !cchMax)
        return DWORD(text.size());
    size_t n = std::min<size_t>(text.size(), cchMax - 1);
    std::memcpy(psz, text.data(), n);
    psz[n] = '\0';
    return DWORD(n);
}
