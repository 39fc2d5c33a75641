/*
 * Keeps program groups on disk as one text file per group and reads them back. A group is written
 * as a marker line, a line with its name and show state, and one line of tab-separated fields per
 * item, with tabs and line ends inside a text escaped. The file name is computed from the group's
 * name without regard to case, and loading accepts a file just when the two agree. Saving goes
 * through a temporary file and a rename, so serialize and deserialize must stay exact
 * counterparts.
 */
#include "GroupStore.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace win16::progman {

namespace {

// The first line of a group file. A file that starts with anything else is refused, so changing
// this text makes load_all pass over the groups saved before.
constexpr const char* kMagic = "PROGMAN GROUP 1";
constexpr const char* kExtension = ".grp";
// The longest file name the host takes.
constexpr size_t kMaxFileName = NAME_MAX;
// Names whose escaped form is too long for a file name are written in base 32 behind this mark,
// which the escaped form never holds, so the two kinds of file name never meet.
constexpr char kLongNameMark = '~';

// Five bits make one digit, with the last group filled up with zero bits and no padding signs: "A"
// is 01000 001, which gives "IE". The digits are capitals and numbers, so they are valid in a file
// name.
std::string base32(const std::string& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : bytes) {
        // Old bits may fall off the top of buffer without harm: at most 4 are left over from the
        // byte before, so no more than the low 12 are needed.
        buffer = (buffer << 8) | c;
        bits += 8;
        while (bits >= 5) {
            out += digits[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0)
        out += digits[(buffer << (5 - bits)) & 31];
    return out;
}

// One write may take just a part of the text or be interrupted by a signal, so it goes on from
// where it stopped. Other errors, and a write that takes nothing, end it with false.
bool write_all(int fd, const std::string& text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

// Tabs separate the fields and newlines the records, so neither may appear raw inside a text. The
// backslash is doubled so that unescape can tell an escape from a backslash that was in the text.
std::string escape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        // A backslash at the very end has nothing to escape, so the text is refused, like an
        // unknown escape below.
        if (++i == text.size())
            return std::nullopt;
        switch (text[i]) {
        case '\\': out += '\\'; break;
        case 't': out += '\t'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        default: return std::nullopt;
        }
    }
    return out;
}

// Empty fields are kept, since an item may have an empty icon path or directory: "a<tab><tab>b"
// gives three fields, and an empty line gives one empty field.
std::vector<std::string> split_tabs(const std::string& line)
{
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

std::optional<int> to_int(const std::string& text)
{
    if (text.empty())
        return std::nullopt;
    size_t used = 0;
    try {
        // stoi stops at the first character that does not fit, so "12x" would pass as 12 without
        // the check of used. A text without a number, or one out of range, throws and ends as no
        // value.
        int value = std::stoi(text, &used);
        if (used != text.size())
            return std::nullopt;
        return value;
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace

bool same_group_name(const std::string& a, const std::string& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper is defined for unsigned char values, so the cast is needed for bytes above 127,
        // which are negative where char is signed.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

GroupStore::GroupStore(fs::path directory)
    : m_directory(std::move(directory))
{
}

// Letters and digits stay and other bytes become % and two hex digits: "Group 1" gives
// GROUP%201.grp. Folding the case first gives names that same_group_name treats as equal the same
// file.
fs::path GroupStore::file_for(const std::string& name) const
{
    static const char hex[] = "0123456789ABCDEF";
    std::string folded, stem;
    for (char c : name) {
        unsigned char u = static_cast<unsigned char>(std::toupper(static_cast<unsigned char>(c)));
        folded += static_cast<char>(u);
        // The limit to 0x80 keeps the file name independent of the locale, which may count higher
        // bytes as letters.
        if (std::isalnum(u) && u < 0x80) {
            stem += static_cast<char>(u);
        } else {
            stem += '%';
            stem += hex[u >> 4];
            stem += hex[u & 15];
        }
    }
    // Up to three bytes per character do not fit a long name of punctuation into a file name;
    // base 32 takes 8 bytes per 5, enough for any name Program Manager accepts.
    if (stem.size() + std::char_traits<char>::length(kExtension) > kMaxFileName)
        stem = kLongNameMark + base32(folded);
    return m_directory / (stem + kExtension);
}

// The order of the nine item fields is the file format; deserialize reads them by position.
std::string GroupStore::serialize(const Group& group)
{
    std::ostringstream out;
    out << kMagic << '\n' << escape(group.name) << '\t' << group.show_command << '\n';
    for (const auto& item : group.items) {
        out << escape(item.command) << '\t' << escape(item.title) << '\t' << escape(item.icon_path) << '\t'
            << item.icon_index << '\t' << item.x << '\t' << item.y << '\t' << escape(item.default_dir) << '\t'
            << item.hotkey << '\t' << (item.minimize ? 1 : 0) << '\n';
    }
    return out.str();
}

// One bad line refuses the whole group, so a damaged file does not come back with some of its
// items missing.
std::optional<Group> GroupStore::deserialize(const std::string& text)
{
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kMagic)
        return std::nullopt;
    if (!std::getline(in, line))
        return std::nullopt;
    auto head = split_tabs(line);
    if (head.size() != 2)
        return std::nullopt;
    Group group;
    auto name = unescape(head[0]);
    auto show = to_int(head[1]);
    if (!name || name->empty() || !show)
        return std::nullopt;
    group.name = *name;
    group.show_command = *show;
    while (std::getline(in, line)) {
        auto f = split_tabs(line);
        if (f.size() != 9)
            return std::nullopt;
        ProgramItem item;
        auto command = unescape(f[0]), title = unescape(f[1]), icon = unescape(f[2]), dir = unescape(f[6]);
        auto index = to_int(f[3]), x = to_int(f[4]), y = to_int(f[5]), hotkey = to_int(f[7]), minimize = to_int(f[8]);
        if (!command || !title || !icon || !dir || !index || !x || !y || !hotkey || !minimize)
            return std::nullopt;
        item.command = *command;
        item.title = *title;
        item.icon_path = *icon;
        item.icon_index = *index;
        item.x = *x;
        item.y = *y;
        item.default_dir = *dir;
        item.hotkey = *hotkey;
        item.minimize = *minimize != 0;
        group.items.push_back(std::move(item));
    }
    return group;
}

std::vector<Group> GroupStore::load_all() const
{
    std::vector<Group> groups;
    std::error_code ec;
    // A directory that cannot be opened, such as one not created yet, gives an empty loop and so
    // no groups.
    for (const auto& entry : fs::directory_iterator(m_directory, ec)) {
        // The temporary files of save() begin with a dot and have no extension, so one left behind
        // is passed over here.
        if (!entry.is_regular_file(ec) || entry.path().extension() != kExtension)
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        auto group = deserialize(text.str());
        // A file whose name does not belong to the group it holds was not written here.
        if (group && file_for(group->name) == entry.path())
            groups.push_back(std::move(*group));
    }
    return groups;
}

bool GroupStore::save(const Group& group) const
{
    // A failure to create the directory shows when the temporary file cannot be made in it. That
    // file must lie in this same directory, because rename cannot move a file across file systems.
    std::error_code ec;
    fs::create_directories(m_directory, ec);
    ::chmod(m_directory.c_str(), 0700);
    fs::path target = file_for(group.name);
    // A fresh file of our own (never an existing name, never through a link), renamed over the
    // group's file once it is complete: a reader sees the old group or the new one, nothing else.
    std::string temporary = (m_directory / ".save-XXXXXX").string();
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The contents are flushed to disk before the rename, so that the group's name does not come
    // to stand for data not yet written.
    bool written = ::fchmod(fd, 0600) == 0 && write_all(fd, serialize(group)) && ::fsync(fd) == 0;
    // close is called first so that the descriptor is released even when writing failed; its own
    // failure counts as a failed save.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

// Gives false both when the file could not be removed and when there was none.
bool GroupStore::remove(const std::string& name) const
{
    std::error_code ec;
    return fs::remove(file_for(name), ec) && !ec;
}

} // namespace win16::progman
