#include "DriveFixture.h"
#include "ShareLock.h"
#include "win16/core/Prefix.h"
#include "win16/file.h"
#include "win16/vmm/Machine.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using win16::testing::Child;

namespace {

class Files : public DosDrive {
protected:
    // Opens `path` with `style` in a second process, which keeps it open while it runs.
    std::unique_ptr<Child> hold(const std::string& path, UINT style)
    {
        auto child = std::make_unique<Child>(win16::testing::program("dos_share_holder"),
                                             std::vector<std::string>{path, std::to_string(style)});
        bool answered = child->wait_for_output("\n", 10s);
        EXPECT_TRUE(answered) << child->err();
        return child;
    }
    // The DOS error of an OpenFile, 0 when it opened (the file is closed again).
    unsigned open_error(const std::string& path, UINT style)
    {
        OFSTRUCT of{};
        HFILE h = OpenFile(path.c_str(), &of, style);
        if (h == HFILE_ERROR) {
            EXPECT_NE(of.nErrCode, 0u);
            return of.nErrCode;
        }
        EXPECT_EQ(of.nErrCode, 0u);
        if (!(style & OF_EXIST)) {
            EXPECT_EQ(_lclose(h), 0);
        }
        return 0;
    }
};

} // namespace

TEST_F(Files, OpenReadSeekAndTheRecord)
{
    write("Notes.txt", "0123456789abcdef");
    OFSTRUCT of{};
    HFILE h = OpenFile(dos("notes.txt").c_str(), &of, OF_READ | OF_SHARE_DENY_WRITE);
    ASSERT_NE(h, HFILE_ERROR);
    EXPECT_EQ(of.cBytes, sizeof(OFSTRUCT));
    EXPECT_EQ(of.nErrCode, 0u);
    EXPECT_EQ(std::string(of.szPathName), dos("NOTES.TXT"));
    EXPECT_EQ(_llseek(h, 0, 2), 16);
    EXPECT_EQ(_llseek(h, 10, 0), 10);
    char buf[32] = {};
    EXPECT_EQ(_lread(h, buf, sizeof buf), 6u);
    EXPECT_STREQ(buf, "abcdef");
    EXPECT_EQ(_lread(h, buf, sizeof buf), 0u);
    EXPECT_EQ(_llseek(h, -4, 1), 12);
    EXPECT_EQ(_hread(h, buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "cd");
    EXPECT_EQ(_llseek(h, -100, 1), -1); // before the start: refused
    EXPECT_EQ(_llseek(h, 0, 1), 14);    // and the position kept
    EXPECT_EQ(_lwrite(h, "x", 1), static_cast<UINT>(HFILE_ERROR)); // opened for reading
    EXPECT_EQ(_lclose(h), 0);
    EXPECT_EQ(_lclose(h), HFILE_ERROR);
    EXPECT_EQ(_lread(h, buf, 1), static_cast<UINT>(HFILE_ERROR));

    // OF_REOPEN takes the path from the record.
    HFILE again = OpenFile(nullptr, &of, OF_REOPEN | OF_READ);
    ASSERT_NE(again, HFILE_ERROR);
    _lclose(again);
}

TEST_F(Files, PositionsAndSizesOfWritersAndReaders)
{
    write("grow.txt", "abc");
    OFSTRUCT of{};
    HFILE w = OpenFile(dos("GROW.TXT").c_str(), &of, OF_READWRITE | OF_SHARE_DENY_NONE);
    HFILE r = OpenFile(dos("GROW.TXT").c_str(), &of, OF_READ | OF_SHARE_DENY_NONE);
    ASSERT_NE(w, HFILE_ERROR);
    ASSERT_NE(r, HFILE_ERROR);
    EXPECT_EQ(_llseek(r, 0, 2), 3);
    // What another handle writes shows in the size of a reader that does not deny writing.
    EXPECT_EQ(_llseek(w, 0, 2), 3);
    EXPECT_EQ(_lwrite(w, "defg", 4), 4u);
    EXPECT_EQ(_llseek(r, 0, 2), 7);
    EXPECT_EQ(_llseek(w, 1, 0), 1);
    EXPECT_EQ(_lwrite(w, "Z", 1), 1u);
    char buf[16] = {};
    EXPECT_EQ(_llseek(r, 0, 0), 0);
    EXPECT_EQ(_lread(r, buf, sizeof buf), 7u);
    EXPECT_STREQ(buf, "aZcdefg");
    // A write of nothing cuts the file at the position.
    EXPECT_EQ(_llseek(w, 3, 0), 3);
    EXPECT_EQ(_lwrite(w, "", 0), 0u);
    EXPECT_EQ(_llseek(r, 0, 2), 3);
    // Positions the 32-bit result cannot carry are refused, and the position stays.
    EXPECT_EQ(_llseek(w, 0x7fffffff, 0), 0x7fffffff);
    EXPECT_EQ(_llseek(w, 1, 1), -1);
    EXPECT_EQ(_llseek(w, 0, 1), 0x7fffffff);
    EXPECT_EQ(_llseek(w, 0, 3), -1);
    EXPECT_EQ(_lclose(w), 0);
    EXPECT_EQ(_lclose(r), 0);
}

TEST_F(Files, OpenErrors)
{
    write("file.txt", "f");
    write("dir/inner.txt", "i");
    ASSERT_EQ(mkfifo(host("pipe").c_str(), 0600), 0);
    fs::create_symlink("gone.txt", host("dangling.txt"));
    const std::pair<std::string, unsigned> cases[] = {
        {dos("NOFILE.TXT"), 2},
        {dos("NODIR\\FILE.TXT"), 3},
        {dos("DANGLI~1.TXT"), 2},
        {dos("DIR"), 5},  // a directory is no file
        {dos("PIPE"), 5}, // nor a pipe (and opening one must not hang)
        {"Q:\\FILE.TXT", 3},
        {dos("FI*.TXT"), 2},
        {"C:\\" + std::string(130, 'X'), 3},
        {"C:\\..\\FILE.TXT", 3},
    };
    for (const auto& [path, code] : cases)
        EXPECT_EQ(open_error(path, OF_READ), code) << path;
    EXPECT_EQ(open_error(dos("FILE.TXT"), 3), 12u);    // no such access
    EXPECT_EQ(open_error(dos("FILE.TXT"), 0x70), 12u); // no such sharing
    if (geteuid() != 0) {
        fs::permissions(host("file.txt"), fs::perms::owner_read);
        EXPECT_EQ(open_error(dos("FILE.TXT"), OF_WRITE), 5u);
    }
}

TEST_F(Files, CreateWriteExistAndDelete)
{
    OFSTRUCT of{};
    HFILE h = OpenFile(dos("Found List.txt").c_str(), &of, OF_CREATE | OF_WRITE);
    ASSERT_NE(h, HFILE_ERROR);
    EXPECT_EQ(_lwrite(h, "hello world", 11), 11u);
    EXPECT_EQ(_hwrite(h, "!", 1), 1);
    _lclose(h);
    EXPECT_TRUE(fs::exists(host("Found List.txt"))); // the name as the program gave it
    EXPECT_EQ(fs::file_size(host("Found List.txt")), 12u);

    EXPECT_EQ(open_error(dos("FOUNDL~1.TXT"), OF_EXIST), 0u);
    HFILE rw = _lopen(dos("FOUNDL~1.TXT").c_str(), READ_WRITE);
    ASSERT_NE(rw, HFILE_ERROR);
    _llseek(rw, 5, 0);
    EXPECT_EQ(_lwrite(rw, "", 0), 0u); // a write of nothing cuts the file here
    _lclose(rw);
    EXPECT_EQ(fs::file_size(host("Found List.txt")), 5u);

    HFILE c = _lcreat(dos("NEW.TXT").c_str(), 0);
    ASSERT_NE(c, HFILE_ERROR);
    _lclose(c);
    EXPECT_NE(OpenFile(dos("NEW.TXT").c_str(), &of, OF_DELETE), HFILE_ERROR);
    EXPECT_FALSE(fs::exists(host("NEW.TXT")));
    EXPECT_EQ(OpenFile(dos("NEW.TXT").c_str(), &of, OF_DELETE), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, 2u);
    EXPECT_EQ(OpenFile(dos("NODIR\\NEW.TXT").c_str(), &of, OF_CREATE), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, 3u);

    EXPECT_EQ(OpenFile(dos("docs\\..\\x.txt").c_str(), &of, OF_PARSE), HFILE_ERROR); // no DOCS
    EXPECT_EQ(OpenFile(dos(".\\x.txt").c_str(), &of, OF_PARSE), 0);
    EXPECT_EQ(std::string(of.szPathName), dos("X.TXT"));
}

TEST_F(Files, ShareModesBetweenProcesses)
{
    write("shared.txt", "data");
    const std::string path = dos("SHARED.TXT");
    struct Case {
        UINT held;
        UINT opened;
        unsigned expected;
    };
    const Case cases[] = {
        {OF_READ | OF_SHARE_DENY_WRITE, OF_READ | OF_SHARE_DENY_WRITE, 0}, // two searches of one file
        {OF_READ | OF_SHARE_DENY_WRITE, OF_WRITE | OF_SHARE_DENY_NONE, 32},
        {OF_READ | OF_SHARE_DENY_WRITE, OF_READ | OF_SHARE_DENY_NONE, 0},
        {OF_WRITE | OF_SHARE_DENY_NONE, OF_READ | OF_SHARE_DENY_WRITE, 32},
        {OF_WRITE | OF_SHARE_DENY_NONE, OF_READ | OF_SHARE_DENY_NONE, 0},
        {OF_READ | OF_SHARE_EXCLUSIVE, OF_READ | OF_SHARE_DENY_NONE, 32},
        {OF_READ | OF_SHARE_DENY_NONE, OF_READ | OF_SHARE_EXCLUSIVE, 32},
        {OF_READ | OF_SHARE_DENY_READ, OF_READ | OF_SHARE_DENY_NONE, 32},
        {OF_READ | OF_SHARE_DENY_READ, OF_WRITE | OF_SHARE_DENY_NONE, 0},
        {OF_READ | OF_SHARE_DENY_NONE, OF_READWRITE | OF_SHARE_DENY_READ, 32},
    };
    for (const auto& c : cases) {
        auto holder = hold(path, c.held);
        ASSERT_NE(holder->out().find("open"), std::string::npos) << holder->out();
        EXPECT_EQ(open_error(path, c.opened), c.expected) << "held " << c.held << ", opened " << c.opened;
        holder->close_stdin();
        EXPECT_EQ(holder->wait(10s).exit_code, 0);
        // Once the holder has gone, anything opens again.
        EXPECT_EQ(open_error(path, c.opened), 0u);
    }
    // Opens of one process conflict with each other the same way.
    OFSTRUCT of{};
    HFILE mine = OpenFile(path.c_str(), &of, OF_READ | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(mine, HFILE_ERROR);
    EXPECT_EQ(open_error(path, OF_READ), 32u);
    auto other = hold(path, OF_READ | OF_SHARE_DENY_NONE);
    EXPECT_NE(other->out().find("error 32"), std::string::npos) << other->out();
    _lclose(mine);
    EXPECT_EQ(open_error(path, OF_READ | OF_SHARE_EXCLUSIVE), 0u);
}

TEST_F(Files, AWriterMayDenyOthersWriting)
{
    write("mine.txt", "data");
    // Our own write access is no outside writer.
    for (UINT style : {UINT(OF_READWRITE | OF_SHARE_DENY_WRITE), UINT(OF_WRITE | OF_SHARE_EXCLUSIVE),
                       UINT(OF_CREATE | OF_SHARE_EXCLUSIVE)})
        EXPECT_EQ(open_error(dos("MINE.TXT"), style), 0u) << style;
    OFSTRUCT of{};
    HFILE h = OpenFile(dos("MINE.TXT").c_str(), &of, OF_READWRITE | OF_SHARE_DENY_WRITE);
    ASSERT_NE(h, HFILE_ERROR);
    EXPECT_EQ(open_error(dos("MINE.TXT"), OF_READ | OF_SHARE_DENY_NONE), 0u);
    EXPECT_EQ(open_error(dos("MINE.TXT"), OF_WRITE | OF_SHARE_DENY_NONE), 32u);
    _lclose(h);
}

TEST_F(Files, AKilledProgramLeavesNoShareLock)
{
    write("held.txt", "data");
    auto holder = hold(dos("HELD.TXT"), OF_READ | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(holder->out().find("open"), std::string::npos);
    EXPECT_EQ(open_error(dos("HELD.TXT"), OF_READ), 32u);
    holder->kill(SIGKILL);
    holder->wait(10s);
    EXPECT_EQ(open_error(dos("HELD.TXT"), OF_READ | OF_SHARE_EXCLUSIVE), 0u);
    // And the share tables keep no lock for a file nobody holds, nor a file for it alone: the
    // device's few tables are all there is.
    struct stat st {};
    ASSERT_EQ(::stat(host("held.txt").c_str(), &st), 0);
    fs::path table = win16::dos::ShareLock::table_of(win16::Prefix::current().runtime_dir(), st.st_dev, st.st_ino);
    ASSERT_TRUE(fs::exists(table)) << table;
    size_t tables = 0;
    for (auto& e : fs::directory_iterator(table.parent_path())) {
        ++tables;
        int fd = ::open(e.path().c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0) << e.path();
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET; // from 0 to the end: every file's bytes
        ASSERT_EQ(::fcntl(fd, F_OFD_GETLK, &fl), 0);
        EXPECT_EQ(fl.l_type, F_UNLCK) << e.path() << ": a lock at " << fl.l_start;
        ::close(fd);
    }
    EXPECT_LE(tables, 16u);
}

TEST_F(Files, ShareModesBetweenThreadsOfOneProgram)
{
    write("both.txt", "data");
    write("other.txt", "data");
    const std::string path = dos("BOTH.TXT");
    // Many threads race for the file exclusively, over and over: exactly one holds it at a time,
    // the others get 32, and a file of its own is never refused.
    std::atomic<int> holders{0}, overlap{0}, opened{0}, wrong{0};
    auto racer = [&] {
        for (int i = 0; i < 300; ++i) {
            OFSTRUCT of{};
            HFILE h = OpenFile(path.c_str(), &of, OF_READ | OF_SHARE_EXCLUSIVE);
            if (h == HFILE_ERROR) {
                wrong += of.nErrCode != 32;
            } else {
                ++opened;
                overlap += ++holders > 1;
                --holders;
                _lclose(h);
            }
            HFILE o = OpenFile(dos("OTHER.TXT").c_str(), &of, OF_READ | OF_SHARE_DENY_WRITE);
            wrong += o == HFILE_ERROR;
            if (o != HFILE_ERROR)
                _lclose(o);
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back(racer);
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(opened.load(), 0);

    // A file held in one thread conflicts with the opens of another, and is free once closed.
    OFSTRUCT of{};
    HFILE mine = OpenFile(path.c_str(), &of, OF_READ | OF_SHARE_DENY_WRITE);
    ASSERT_NE(mine, HFILE_ERROR);
    unsigned writer = 0, reader = 0;
    std::thread([&] {
        writer = open_error(path, OF_WRITE | OF_SHARE_DENY_NONE);
        reader = open_error(path, OF_READ | OF_SHARE_DENY_WRITE);
    }).join();
    EXPECT_EQ(writer, 32u);
    EXPECT_EQ(reader, 0u);
    _lclose(mine);
    std::thread([&] { writer = open_error(path, OF_WRITE | OF_SHARE_DENY_NONE); }).join();
    EXPECT_EQ(writer, 0u);
}

TEST_F(Files, AShareTableMadeAfreshIsTheOneUsed)
{
    write("again.txt", "data");
    const std::string path = dos("AGAIN.TXT");
    EXPECT_EQ(open_error(path, OF_READ | OF_SHARE_DENY_WRITE), 0u); // keeps a description of the table
    fs::remove_all(win16::Prefix::current().runtime_dir() / "share");
    // Another program makes the table anew; our opens must meet its locks there.
    auto holder = hold(path, OF_READ | OF_SHARE_EXCLUSIVE);
    ASSERT_NE(holder->out().find("open"), std::string::npos) << holder->out();
    EXPECT_EQ(open_error(path, OF_READ | OF_SHARE_DENY_NONE), 32u);
    holder->close_stdin();
    holder->wait(10s);
    EXPECT_EQ(open_error(path, OF_READ | OF_SHARE_EXCLUSIVE), 0u);
}

TEST_F(Files, AForkedChildSharesNoLockWithItsParent)
{
    write("fork.txt", "data");
    const std::string path = dos("FORK.TXT");
    // The parent opens and closes once, so that it keeps a table description to hand on.
    EXPECT_EQ(open_error(path, OF_READ | OF_SHARE_DENY_WRITE), 0u);
    OFSTRUCT of{};
    HFILE held = OpenFile(path.c_str(), &of, OF_READ | OF_SHARE_DENY_WRITE);
    ASSERT_NE(held, HFILE_ERROR);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child's own opens are its own: a writer is refused while the parent holds the file,
        // and closing its copy of the parent's handle leaves the parent's lock in place.
        OFSTRUCT cof{};
        HFILE w = OpenFile(path.c_str(), &cof, OF_WRITE | OF_SHARE_DENY_NONE);
        int code = w == HFILE_ERROR && cof.nErrCode == 32 ? 0 : 1;
        _lclose(held);
        w = OpenFile(path.c_str(), &cof, OF_WRITE | OF_SHARE_DENY_NONE);
        code |= w == HFILE_ERROR && cof.nErrCode == 32 ? 0 : 2;
        HFILE r = OpenFile(path.c_str(), &cof, OF_READ | OF_SHARE_EXCLUSIVE);
        code |= r == HFILE_ERROR && cof.nErrCode == 32 ? 0 : 4;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(open_error(path, OF_WRITE | OF_SHARE_DENY_NONE), 32u); // still ours
    _lclose(held);
    EXPECT_EQ(open_error(path, OF_WRITE | OF_SHARE_DENY_NONE), 0u);
}

TEST_F(Files, AWriterOutsideTheDesktopIsASharingViolation)
{
    write("log.txt", "line\n");
    // Any process of the host writing to the file, not one of ours.
    Child writer("/bin/sh", {"-c", "exec 3>>\"$0\"; echo ready; read line", host("log.txt").string()});
    ASSERT_TRUE(writer.wait_for_output("ready", 10s));
    EXPECT_EQ(open_error(dos("LOG.TXT"), OF_READ | OF_SHARE_DENY_WRITE), 32u);
    EXPECT_EQ(open_error(dos("LOG.TXT"), OF_READ | OF_SHARE_EXCLUSIVE), 32u);
    EXPECT_EQ(open_error(dos("LOG.TXT"), OF_READ | OF_SHARE_DENY_NONE), 0u); // no claim, no conflict
    writer.close_stdin();
    writer.wait(10s);
    EXPECT_EQ(open_error(dos("LOG.TXT"), OF_READ | OF_SHARE_DENY_WRITE), 0u);
}

TEST_F(Files, WritersOpeningDuringTheLeaseTestDoNotHurtTheProgram)
{
    write("busy.txt", "");
    // A host process that opens the file for writing over and over while we test for writers.
    Child writer("/bin/sh", {"-c", "echo go; i=0; while [ $i -lt 20000 ]; do : >> \"$0\"; i=$((i+1)); done",
                             host("busy.txt").string()});
    ASSERT_TRUE(writer.wait_for_output("go", 10s));
    int opened = 0, refused = 0;
    for (int i = 0; i < 3000; ++i) {
        unsigned code = open_error(dos("BUSY.TXT"), OF_READ | OF_SHARE_DENY_WRITE);
        ASSERT_TRUE(code == 0 || code == 32) << code;
        (code ? refused : opened)++;
    }
    writer.kill(SIGKILL);
    writer.wait(10s);
    EXPECT_EQ(opened + refused, 3000);
}

TEST_F(Files, CreateNeverEmptiesAFileItMayNotOpen)
{
    write("keep.txt", "precious");
    auto holder = hold(dos("KEEP.TXT"), OF_READ | OF_SHARE_DENY_WRITE);
    OFSTRUCT of{};
    EXPECT_EQ(OpenFile(dos("KEEP.TXT").c_str(), &of, OF_CREATE | OF_WRITE), HFILE_ERROR);
    EXPECT_EQ(of.nErrCode, 32u);
    EXPECT_EQ(fs::file_size(host("keep.txt")), 8u);
}

TEST_F(Files, TooManyOpenFiles)
{
    write("many.txt", "m");
    std::vector<HFILE> open;
    HFILE h;
    OFSTRUCT of{};
    while ((h = OpenFile(dos("MANY.TXT").c_str(), &of, OF_READ | OF_SHARE_DENY_NONE)) != HFILE_ERROR && open.size() < 1000)
        open.push_back(h);
    EXPECT_EQ(of.nErrCode, 4u);
    EXPECT_GE(open.size(), 200u);
    EXPECT_LT(open.size(), 1000u);
    for (HFILE f : open)
        EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(open_error(dos("MANY.TXT"), OF_READ), 0u);
}

TEST_F(DosDrive, ModuleFileNameIsADosPath)
{
    char name[128];
    int n = GetModuleFileName(0, name, sizeof name);
    ASSERT_GT(n, 3);
    EXPECT_EQ(static_cast<size_t>(n), std::strlen(name));
    EXPECT_EQ(name[1], ':');
    EXPECT_EQ(name[2], '\\');
    EXPECT_NE(std::string(name).find("DOS_TE~1"), std::string::npos) << name; // dos_tests, aliased
    // The DOS path names this very program.
    OFSTRUCT of{};
    HFILE h = OpenFile(name, &of, OF_EXIST);
    EXPECT_NE(h, HFILE_ERROR) << name << " error " << of.nErrCode;

    char small[6];
    std::memset(small, 'x', sizeof small);
    EXPECT_EQ(GetModuleFileName(0, small, sizeof small), 5);
    EXPECT_EQ(std::string(small), std::string(name, 5));
    EXPECT_EQ(GetModuleFileName(0, small, 0), 0);
}

TEST_F(Files, ReadIntoAndWriteFromABufferWhosePagesArePagedOut)
{
    std::string text;
    for (int i = 0; i < 3 * 4096 + 100; ++i)
        text += char('A' + i % 23);
    write("big.bin", text);
    win16::vmm::Machine::Options options;
    options.dir = prefix().scratch("paged-machine");
    options.memory_kb = 4096;
    options.swap_kb = 4096;
    auto machine = win16::vmm::Machine::open(options);
    uint16_t h = machine->allocate_block(5 * 4096, 0x0002);
    auto* p = reinterpret_cast<char*>(machine->lock_block(h));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0, 5 * 4096);
    uint32_t base = machine->block(h)->base;
    auto page_all_out = [&] {
        for (uint32_t i = 0; i < 5; ++i)
            ASSERT_TRUE(machine->page_out(base + i * 4096)) << i;
    };

    page_all_out();
    HFILE in = _lopen(dos("big.bin").c_str(), OF_READ);
    ASSERT_NE(in, HFILE_ERROR);
    EXPECT_EQ(_lread(in, p, 5 * 4096), text.size());
    _lclose(in);
    EXPECT_EQ(std::string(p, text.size()), text);

    page_all_out();
    HFILE out = _lcreat(dos("copy.bin").c_str(), 0);
    ASSERT_NE(out, HFILE_ERROR);
    EXPECT_EQ(_lwrite(out, p, UINT(text.size())), text.size());
    _lclose(out);
    std::ifstream copy(host("copy.bin"), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(copy), {}), text);
    machine->free_block(h);
}

TEST_F(Files, OfTwoConflictingOpensAtOnceOneHasTheFile)
{
    write("duel.txt", "data");
    const std::string path = dos("DUEL.TXT");
    // Two threads open the same free file at the same moment in modes that exclude each other,
    // round after round: one of them must get it, as nobody else holds it.
    constexpr int kRounds = 400;
    std::atomic<int> arrived{0}, left{0};
    std::atomic<int> opened_in_round[kRounds] = {};
    std::atomic<int> odd{0};
    auto duelist = [&](UINT style) {
        for (int round = 0; round < kRounds; ++round) {
            // Both start together, and neither closes before both have tried.
            for (++arrived; arrived.load() < 2 * (round + 1);)
                ;
            OFSTRUCT of{};
            HFILE h = OpenFile(path.c_str(), &of, style);
            if (h != HFILE_ERROR)
                ++opened_in_round[round];
            else if (of.nErrCode != 32)
                ++odd;
            for (++left; left.load() < 2 * (round + 1);)
                ;
            if (h != HFILE_ERROR)
                _lclose(h);
        }
    };
    std::thread a(duelist, OF_READ | OF_SHARE_EXCLUSIVE);
    std::thread b(duelist, OF_READWRITE | OF_SHARE_DENY_WRITE);
    a.join();
    b.join();
    int none = 0;
    for (auto& n : opened_in_round) {
        EXPECT_LE(n.load(), 1);
        none += n.load() == 0;
    }
    EXPECT_EQ(none, 0) << "rounds in which both were refused";
    EXPECT_EQ(odd.load(), 0);
}

TEST_F(Files, WritersOfOneFileAtOnceAreBounded)
{
    write("many.txt", "data");
    const std::string path = dos("MANY.TXT");
    // Thirty-two handles that write one file live side by side, and readers that deny nothing
    // beside them; one more writer gets 32 until one of them closes.
    std::vector<HFILE> writers;
    for (int i = 0; i < 32; ++i) {
        OFSTRUCT of{};
        HFILE h = OpenFile(path.c_str(), &of, OF_WRITE | OF_SHARE_DENY_NONE);
        ASSERT_NE(h, HFILE_ERROR) << i << ": " << of.nErrCode;
        writers.push_back(h);
    }
    EXPECT_EQ(open_error(path, OF_READ | OF_SHARE_DENY_NONE), 0u);
    EXPECT_EQ(open_error(path, OF_WRITE | OF_SHARE_DENY_NONE), 32u);
    EXPECT_EQ(open_error(path, OF_READ | OF_SHARE_DENY_WRITE), 32u);
    _lclose(writers.back());
    writers.pop_back();
    EXPECT_EQ(open_error(path, OF_READWRITE | OF_SHARE_DENY_NONE), 0u);
    for (HFILE h : writers)
        _lclose(h);
    EXPECT_EQ(open_error(path, OF_READ | OF_SHARE_EXCLUSIVE), 0u);
}
