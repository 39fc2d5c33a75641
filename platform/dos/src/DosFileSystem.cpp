/*
 * Translates DOS paths to host paths and back. A path is split into a drive and components, then
 * each component is looked up in the cached listing of its host directory, which yields the host
 * spelling and the 8.3 name side by side. Resolving may first ask the listing of a running search
 * and otherwise makes the full walk. Failures come back as DOS error codes, and a failed result
 * may be only partly filled.
 */
#include "DosFileSystem.h"

#include "DosName.h"
#include "win16/core/Prefix.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace win16::dos {

std::string ResolvedPath::dos_path() const
{
    std::string out{static_cast<char>('A' + drive), ':', '\\'};
    for (size_t i = 0; i < dos_names.size(); ++i) {
        if (i)
            out += '\\';
        out += dos_names[i];
    }
    return out;
}

int dos_error_from_errno(int error)
{
    // A link loop counts as a missing file, and a directory where a file was wanted counts as
    // access denied. Any errno not listed becomes 31.
    switch (error) {
    case 0:
        return kNoError;
    case ENOENT:
    case ELOOP:
        return kFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
        return kPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return kAccessDenied;
    case EMFILE:
    case ENFILE:
        return kTooManyOpenFiles;
    case EEXIST:
        return kFileExists;
    case EAGAIN:
    case EBUSY:
        return kSharingViolation;
    default:
        return kGeneralFailure;
    }
}

DosFileSystem::DosFileSystem(Drives drives)
    : m_drives(std::move(drives))
{
}

static Drives load_drives()
{
    const char* env = std::getenv("WIN16_DRIVES");
    try {
        return Drives::load(Prefix::current().dosdevices(), env);
    } catch (const std::exception&) {
        // No prefix to be had: the drives of WIN16_DRIVES alone, and / as Z:.
        Drives drives = Drives::load(fs::path(), env);
        // Index 25 is Z:. A Z: already given by WIN16_DRIVES is kept.
        if (!drives.root(25))
            drives.set_root(25, "/");
        return drives;
    }
}

DosFileSystem& DosFileSystem::current()
{
    // Made once; every later call is a plain load, taken by no lock.
    static DosFileSystem fs(load_drives());
    return fs;
}

void DosFileSystem::reload_current()
{
    // The object is refilled in place, so references handed out by current() stay valid. Listings
    // and searches go as well, since a running search holds a drive number and host path from the
    // old map.
    DosFileSystem& fs = current();
    fs.m_drives = load_drives();
    fs.m_cache.clear();
    fs.m_passes.clear();
}

struct DosFileSystem::Parsed {
    int drive = -1;
    std::vector<std::string> components; // as written, . and .. included
    bool absolute = false;
    bool trailing_separator = false;
};

static bool is_separator(char c)
{
    return c == '\\' || c == '/';
}

int DosFileSystem::parse(std::string_view path, Parsed& out)
{
    // The limit counts the drive letter and separators too. `out` must be fresh, as components are
    // appended and the flags are only ever set. For example, c:dir\a.txt gives drive 2, not
    // absolute, with dir and a.txt.
    if (path.size() > kMaxDosPath)
        return kPathNotFound;
    out.drive = m_drives.current_drive();
    if (path.size() >= 2 && path[1] == ':') {
        out.drive = drive_index(path[0]);
        if (out.drive < 0)
            return kPathNotFound;
        path.remove_prefix(2);
    }
    if (!m_drives.root(out.drive))
        return kPathNotFound;
    if (!path.empty() && is_separator(path.front())) {
        out.absolute = true;
        path.remove_prefix(1);
    }
    while (!path.empty()) {
        size_t end = 0;
        while (end < path.size() && !is_separator(path[end]))
            ++end;
        if (end == 0)
            return kPathNotFound; // two separators in a row
        out.components.emplace_back(path.substr(0, end));
        path.remove_prefix(end);
        if (!path.empty()) {
            path.remove_prefix(1);
            if (path.empty())
                out.trailing_separator = true;
        }
    }
    return kNoError;
}

// Walks the first `count` components of `parsed` (all but the pattern or new name when fewer).
int DosFileSystem::walk(Parsed& parsed, size_t count, ResolvedPath& out)
{
    out.drive = parsed.drive;
    // parse has refused drives without a root, so there is a value here.
    const fs::path& root = *m_drives.root(parsed.drive);
    std::vector<std::string> host_names;
    if (!parsed.absolute)
        host_names = m_drives.current_directory(parsed.drive);
    // The 8.3 names of the current directory are looked up again below, from the host names.
    std::vector<std::string> dos_names;
    {
        // The current directory is stored by name only, so it is looked up afresh and a part that
        // has vanished fails the path.
        fs::path dir = root;
        for (const auto& h : host_names) {
            int error = 0;
            auto listing = directory(dir, error);
            const Directory::Entry* e = listing ? listing->by_host_name(h) : nullptr;
            if (!e)
                return kPathNotFound;
            dos_names.push_back(e->dos_name);
            dir /= h;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string& c = parsed.components[i];
        if (c == ".")
            continue;
        if (c == "..") {
            // Going above the drive's root is an error, not a stay at the root. Both name lists
            // shrink together, as they must describe the same place.
            if (host_names.empty())
                return kPathNotFound;
            host_names.pop_back();
            dos_names.pop_back();
            continue;
        }
        // Compared with the whole path, not with `count`. For A\B\C.TXT, a missing C.TXT gives 2
        // but a missing B gives 3, and when resolve walks only the first two, B is still a
        // directory on the way.
        bool last = i + 1 == parsed.components.size() && !parsed.trailing_separator;
        int missing = last ? kFileNotFound : kPathNotFound;
        for (unsigned char ch : c)
            if (is_forbidden_path_char(ch))
                return missing;
        // Rebuilt on each turn because a .. may have shortened the list.
        fs::path dir = root;
        for (const auto& h : host_names)
            dir /= h;
        int error = 0;
        auto listing = directory(dir, error);
        const Directory::Entry* e = listing ? listing->lookup(c) : nullptr;
        std::string host_name, dos_name;
        if (e) {
            host_name = e->host_name;
            dos_name = e->dos_name;
        } else if (!listing && error == EACCES) {
            // A directory we may pass through but not read: only the name as written can be found.
            struct stat st {};
            if (::stat((dir / c).c_str(), &st) != 0)
                return kAccessDenied;
            host_name = c;
            // Without a listing no alias can be known, so the capitals of the name stand in, even
            // if they do not fit 8.3.
            dos_name = to_upper_ascii(c);
        } else if (!listing) {
            return kPathNotFound;
        } else {
            return missing;
        }
        // A directory on the way is checked when its own listing is taken, on the next turn; the
        // last one walked, and one that . or .. follows, are checked here.
        bool listed_next = i + 1 < count && parsed.components[i + 1] != "." && parsed.components[i + 1] != "..";
        if (!last && !listed_next) {
            struct stat st {};
            // stat follows symbolic links, so a link to a directory passes as one.
            if (::stat((dir / host_name).c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
                return kPathNotFound;
        }
        host_names.push_back(host_name);
        dos_names.push_back(dos_name);
        // Only a final name keeps its listing. It stays null for an unreadable directory, and
        // open_dos_file then opens by the full host path.
        out.parent = last ? listing : nullptr;
    }
    out.host = root;
    for (const auto& h : host_names)
        out.host /= h;
    out.host_names = std::move(host_names);
    out.dos_names = std::move(dos_names);
    out.trailing_separator = parsed.trailing_separator;
    return kNoError;
}

// A path whose directory part is that of a running search, and whose last name is in its listing.
bool DosFileSystem::resolve_in_pass(std::string_view dos_path, ResolvedPath& out)
{
    std::string last;
    auto key = PassTable::key_of(dos_path, m_drives.current_drive(), last);
    // These two lead out of the listed names, so the full walk must handle them. Every refusal
    // here leaves `out` untouched, which lets resolve carry on with the same object.
    if (!key || last == "." || last == "..")
        return false;
    auto pass = m_passes.find(*key);
    if (!pass)
        return false;
    for (unsigned char ch : last)
        if (is_forbidden_path_char(ch))
            return false;
    const Directory::Entry* e = pass->listing->lookup(last);
    // Not proof that the name is missing: it may have appeared since the listing was taken, so the
    // full walk decides.
    if (!e)
        return false;
    out.error = kNoError;
    out.drive = pass->drive;
    out.host = pass->host / e->host_name;
    out.dos_names = pass->dos_names;
    out.dos_names.push_back(e->dos_name);
    out.host_names = pass->host_names;
    out.host_names.push_back(e->host_name);
    out.exists = true;
    out.parent = pass->listing;
    // Tells open_dos_file that a file not found at the open deserves a second, checked resolve.
    out.from_pass = true;
    return true;
}

ResolvedPath DosFileSystem::resolve(std::string_view dos_path, Want want, Through through)
{
    ResolvedPath out;
    if (through == Through::AnyListing && resolve_in_pass(dos_path, out))
        return out;
    Parsed parsed;
    if ((out.error = parse(dos_path, parsed)))
        return out;
    out.drive = parsed.drive;
    // An empty component list means a root or current directory, and . and .. cannot be new names,
    // so these are walked in full even for Parent.
    if (want == Want::Existing || parsed.components.empty() || parsed.components.back() == "." ||
        parsed.components.back() == "..") {
        out.error = walk(parsed, parsed.components.size(), out);
        out.exists = out.error == kNoError;
        return out;
    }
    // The last name may be new: walk the directories, then look for it.
    std::string last = parsed.components.back();
    if ((out.error = walk(parsed, parsed.components.size() - 1, out)))
        return out;
    if (parsed.trailing_separator) {
        out.error = kFileNotFound;
        return out;
    }
    for (unsigned char ch : last)
        if (is_forbidden_path_char(ch)) {
            out.error = kFileNotFound;
            return out;
        }
    int error = 0;
    auto listing = directory(out.host, error);
    out.parent = listing;
    // A lookup that disregards case finds an existing Readme.txt for README.TXT, so a create
    // reuses that file instead of adding a second.
    if (const Directory::Entry* e = listing ? listing->lookup(last) : nullptr) {
        out.host /= e->host_name;
        out.host_names.push_back(e->host_name);
        out.dos_names.push_back(e->dos_name);
        out.exists = true;
    } else {
        // The host name keeps the case as written and only the DOS name is capitalised: new.txt
        // becomes host new.txt and DOS NEW.TXT.
        out.host /= last;
        out.host_names.push_back(last);
        out.dos_names.push_back(to_upper_ascii(last));
    }
    return out;
}

ResolvedPath DosFileSystem::resolve_pattern(std::string_view dos_pattern, std::string& last_name)
{
    ResolvedPath out;
    Parsed parsed;
    last_name.clear();
    if ((out.error = parse(dos_pattern, parsed)))
        return out;
    out.drive = parsed.drive;
    if (parsed.components.empty() || parsed.trailing_separator) {
        out.error = kFileNotFound; // a directory, but no name to look for in it
        return out;
    }
    // Not checked for forbidden characters, since * and ? belong in a pattern.
    last_name = parsed.components.back();
    // The pattern's own directory must exist (3 when it does not).
    Parsed dirs = parsed;
    dirs.components.pop_back();
    // With this set, walk treats no component as the last, so each missing one gives 3 and each
    // found one must be a directory. For C:\DIR\*.TXT only DIR is walked.
    dirs.trailing_separator = true; // every component left names a directory
    out.error = walk(dirs, dirs.components.size(), out);
    // walk copied the flag set above for its own use; the caller's pattern had no trailing
    // separator.
    out.trailing_separator = false;
    return out;
}

std::optional<std::string> DosFileSystem::to_dos(const fs::path& host)
{
    std::error_code ec;
    // Drives::load stores canonical roots, so links in the host path must be resolved before the
    // two can be compared by their text.
    fs::path target = fs::weakly_canonical(host, ec);
    if (ec)
        return std::nullopt;
    // The drives whose roots hold the path, deepest root first.
    std::vector<std::pair<size_t, int>> candidates;
    for (int d = 0; d < 26; ++d) {
        const auto& root = m_drives.root(d);
        if (!root)
            continue;
        // A relative path that starts with .. lies outside this root.
        auto rel = target.lexically_relative(*root);
        if (rel.empty() || *rel.begin() == "..")
            continue;
        // Depth is the number of path elements: / counts 1 and /home/u counts 3.
        candidates.push_back({std::distance(root->begin(), root->end()), d});
    }
    std::sort(candidates.begin(), candidates.end(), [](auto a, auto b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    });
    // Equal depths go by the lower letter. When a deeper root gives no usable DOS path, the next
    // drive is tried.
    for (auto [depth, d] : candidates) {
        fs::path dir = *m_drives.root(d);
        std::string dos{static_cast<char>('A' + d), ':', '\\'};
        bool ok = true, first = true;
        for (const auto& part : target.lexically_relative(dir)) {
            if (part == ".")
                continue;
            int error = 0;
            auto listing = directory(dir, error);
            const Directory::Entry* e = listing ? listing->by_host_name(part.string()) : nullptr;
            if (!e) {
                ok = false;
                break;
            }
            if (!first)
                dos += '\\';
            first = false;
            dos += e->dos_name;
            dir /= part;
        }
        if (ok && dos.size() <= kMaxDosPath)
            return dos;
    }
    return std::nullopt;
}

} // namespace win16::dos
