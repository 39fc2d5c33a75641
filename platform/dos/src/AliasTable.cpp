/*
 * Keeps on disk, one file per directory, the pairs of 8.3 alias and host name already handed out.
 * open() finds the file by the directory's device and inode numbers, locks it, then reads its
 * records; save() compares the caller's list with those and appends or rewrites. The lock is held
 * through the object's descriptor, so a caller reads records(), works out its additions and saves
 * them while the object lives. m_clean tells save() whether the file's bytes match m_records.
 */
#include "AliasTable.h"

#include "DosName.h"
#include "win16/core/Prefix.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace win16::dos {

namespace {

const std::optional<fs::path>& store()
{
    // Worked out once per process. An exception leaves it empty, open() then returns null, and
    // Directory names its entries without a table.
    static std::optional<fs::path> dir;
    static std::once_flag once;
    std::call_once(once, [] {
        try {
            dir = Prefix::current().runtime_dir() / "aliases";
        } catch (const std::exception&) {
            // No prefix: nothing to keep them in.
        }
    });
    return dir;
}

bool write_all(int fd, const std::string& data, off_t at)
{
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::pwrite(fd, data.data() + done, data.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string encode(const std::vector<AliasTable::Record>& records)
{
    std::string out;
    for (const auto& r : records) {
        out += r.alias;
        out += '\0';
        out += r.host_name;
        out += '\0';
    }
    return out;
}

} // namespace

std::unique_ptr<AliasTable> AliasTable::open(int dir_fd)
{
    const auto& dir = store();
    struct stat st {};
    if (!dir || dir_fd < 0 || ::fstat(dir_fd, &st) != 0)
        return nullptr;
    fs::path path = *dir / (std::to_string(st.st_dev) + "-" + std::to_string(st.st_ino));
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // EEXIST counts as success because another program may create the directory between the failed
    // open and this mkdir.
    if (fd < 0 && errno == ENOENT && (::mkdir(dir->c_str(), 0700) == 0 || errno == EEXIST))
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    // From here the table owns fd, so the early returns below close it.
    std::unique_ptr<AliasTable> table(new AliasTable(fd));
    int rc;
    do
        rc = ::flock(fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    // The size is read only under the lock, since another holder may have appended during the
    // wait. st now describes the table file, no longer the directory.
    if (rc != 0 || ::fstat(fd, &st) != 0)
        return nullptr;
    std::string data(static_cast<size_t>(st.st_size), '\0');
    size_t got = 0;
    while (got < data.size()) {
        ssize_t n = ::pread(fd, data.data() + got, data.size() - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    data.resize(got);
    // Records cut short (a program stopped in the middle of writing) and aliases that are no 8.3
    // name in capitals are left out.
    size_t pos = 0;
    // For "LONGFI~1.TXT\0long file.txt\0", a_end is 12, h_end is 26 and the next record starts at
    // 27.
    while (pos < data.size()) {
        size_t a_end = data.find('\0', pos);
        if (a_end == std::string::npos)
            break;
        size_t h_end = data.find('\0', a_end + 1);
        if (h_end == std::string::npos)
            break;
        Record r{data.substr(pos, a_end - pos), data.substr(a_end + 1, h_end - a_end - 1)};
        pos = h_end + 1;
        if (!r.host_name.empty() && is_short_name(r.alias) && r.alias == to_upper_ascii(r.alias))
            table->m_records.push_back(std::move(r));
        else
            table->m_clean = false;
    }
    // Appending after an unfinished tail would fuse it with the next record, so save() must
    // rewrite.
    if (pos != data.size())
        table->m_clean = false;
    return table;
}

void AliasTable::save(const std::vector<Record>& records)
{
    // Only additions: they go at the end. Anything dropped: the table is written anew.
    bool grows = m_clean && records.size() >= m_records.size();
    // The old records must be an unchanged prefix: A, B to A, B, C appends C, while A, C rewrites.
    for (size_t i = 0; grows && i < m_records.size(); ++i)
        grows = records[i].alias == m_records[i].alias && records[i].host_name == m_records[i].host_name;
    if (grows && records.size() == m_records.size())
        return;
    if (grows) {
        struct stat st {};
        std::vector<Record> added(records.begin() + static_cast<long>(m_records.size()), records.end());
        if (::fstat(m_fd, &st) == 0)
            write_all(m_fd, encode(added), st.st_size);
    } else {
        std::string data = encode(records);
        // Cuts off what a longer old table leaves behind the new data, which would otherwise be
        // read as records.
        if (write_all(m_fd, data, 0))
            ::ftruncate(m_fd, static_cast<off_t>(data.size()));
    }
    m_records = records;
    m_clean = true;
}

AliasTable::~AliasTable()
{
    if (m_fd >= 0)
        ::close(m_fd); // and with it the lock
}

} // namespace win16::dos
