// The aliases a directory has handed out, kept for the whole desktop in its runtime directory
// (aliases/DEV-INO, DEV and INO those of the directory): an alias that any program has seen keeps
// naming the same file for as long as that file exists, and a new file never takes it, however
// the directory grows. A directory seen for the first time gets the aliases its names alone give.
//
// The table is a file of records "ALIAS\0host name\0", locked (flock) from the moment it is read
// until what the reader adds is written, so that the programs of a desktop take turns at it and
// agree.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace win16::dos {

class AliasTable final {
public:
    struct Record {
        std::string alias;
        std::string host_name;
    };

    // The locked table of the directory open as `dir_fd`; none when the desktop has no runtime
    // directory to keep it in, or the table cannot be used (then aliases follow from names alone).
    static std::unique_ptr<AliasTable> open(int dir_fd);
    ~AliasTable();
    AliasTable(const AliasTable&) = delete;
    AliasTable& operator=(const AliasTable&) = delete;

    const std::vector<Record>& records() const { return m_records; }
    // Makes the table hold `records`, and gives up the lock.
    void save(const std::vector<Record>& records);

private:
    explicit AliasTable(int fd)
        : m_fd(fd)
    {
    }
    int m_fd = -1;
    std::vector<Record> m_records;
    bool m_clean = true; // the file holds exactly m_records, so more may be appended
};

} // namespace win16::dos
