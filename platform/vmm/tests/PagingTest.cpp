#include "win16/vmm/Machine.h"

#include "MachineFixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <thread>
#include <vector>

using win16::vmm::Machine;
using namespace win16::vmm::testing;

namespace {

constexpr uint16_t kMoveable = 0x0002;
constexpr uint16_t kZeroInit = 0x0040;

// The page-table entry of `linear`, read from the tables' bytes in physical memory.
uint32_t entry_bytes(const Machine& m, uint32_t linear)
{
    uint32_t pde = 0, pte = 0;
    EXPECT_TRUE(m.read_physical(m.cr3() + (linear >> 22) * 4, &pde, 4));
    EXPECT_TRUE(pde & 1);
    EXPECT_TRUE(m.read_physical((pde & 0xFFFFF000) + ((linear >> 12) & 0x3FF) * 4, &pte, 4));
    return pte;
}

uint32_t word_at(uint32_t index, uint32_t round)
{
    return index * 2654435761u + round * 40503u;
}

// Counts the words of [first, last) of `p` that differ from word_at(i, round).
uint32_t mismatches(const volatile uint32_t* p, uint32_t first, uint32_t last, uint32_t round)
{
    uint32_t bad = 0;
    for (uint32_t i = first; i < last; ++i)
        bad += p[i] != word_at(i, round) ? 1 : 0;
    return bad;
}

void fill(volatile uint32_t* p, uint32_t first, uint32_t last, uint32_t round)
{
    for (uint32_t i = first; i < last; ++i)
        p[i] = word_at(i, round);
}

// Frames and slots free once every page of `pages` from `base` on is out: each page then holds a
// slot and nothing else, whatever it held before (a page that is in may also keep its slot).
uint32_t room_with_pages_out(Machine& m, uint32_t base, uint32_t pages)
{
    for (uint32_t i = 0; i < pages; ++i)
        m.page_out(base + i * 4096);
    return m.free_frames() + m.free_swap_slots();
}

} // namespace

TEST(Paging, AnEvictedPageHasItsPresentBitClearAndATouchBringsItBack)
{
    MachineDir dir;
    auto m = Machine::open(dir.options(4096, 8192));
    ASSERT_EQ(m->swap_slots(), 2048u);
    EXPECT_TRUE(dir.has_swap_file());
    uint16_t h = m->allocate_block(8192, kMoveable);
    auto* p = reinterpret_cast<volatile uint32_t*>(m->lock_block(h));
    ASSERT_NE(p, nullptr);
    fill(p, 0, 2048, 1);
    uint32_t base = m->block(h)->base;
    uint32_t first = entry_bytes(*m, base), second = entry_bytes(*m, base + 4096);
    ASSERT_TRUE(first & 1);

    ASSERT_TRUE(m->page_out(base));
    uint32_t out = entry_bytes(*m, base);
    EXPECT_EQ(out & 1, 0u);              // not present
    EXPECT_NE(out >> 12, 0u);            // its slot in the other bits
    EXPECT_EQ(out & 6, first & 6);       // writable, user as before
    EXPECT_FALSE(m->linear_to_physical(base));
    EXPECT_EQ(entry_bytes(*m, base + 4096), second);
    EXPECT_EQ(m->free_swap_slots(), 2047u);
    EXPECT_FALSE(m->page_out(base)); // already out

    // The old pointer still works: the touch faults the page back in, clean (dirty bit clear),
    // its bytes still in the slot.
    EXPECT_EQ(mismatches(p, 0, 2048, 1), 0u);
    uint32_t back = entry_bytes(*m, base);
    EXPECT_EQ(back & 1, 1u);
    EXPECT_EQ(back & 0x46, first & 6);
    EXPECT_EQ(m->free_swap_slots(), 2047u);
    // Clean, it goes out again to the same slot; a store brings it in dirty, and it keeps its
    // slot, which it is written back to.
    ASSERT_TRUE(m->page_out(base));
    EXPECT_EQ(entry_bytes(*m, base), out);
    p[5] = word_at(5, 2);
    EXPECT_EQ(entry_bytes(*m, base) & 0x41, 0x41u);
    EXPECT_EQ(m->free_swap_slots(), 2047u);
    ASSERT_TRUE(m->page_out(base));
    EXPECT_EQ(entry_bytes(*m, base), out);
    EXPECT_EQ(p[5], word_at(5, 2));
    p[5] = word_at(5, 1);
    EXPECT_EQ(mismatches(p, 0, 2048, 1), 0u);
    EXPECT_TRUE(m->free_block(h));
}

TEST(Paging, AllocationGoesBeyondPhysicalMemoryAndStopsAtThePagingFilesEnd)
{
    struct Case {
        uint32_t swap_kb;
    } cases[] = {{0}, {8192}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.swap_kb);
        MachineDir dir;
        auto m = Machine::open(dir.options(4096, c.swap_kb));
        std::vector<uint16_t> blocks;
        while (uint16_t h = m->allocate_block(4096, kMoveable | kZeroInit)) {
            uint8_t* p = m->lock_block(h);
            ASSERT_NE(p, nullptr);
            ASSERT_EQ(p[100], 0); // zero-filled, also where it came from the paging file
            std::memset(p, uint8_t(blocks.size()), 4096);
            blocks.push_back(h);
        }
        uint64_t total = uint64_t(blocks.size()) * 4096;
        uint64_t memory = m->memory_size(), swap = uint64_t(c.swap_kb) * 1024;
        if (swap == 0) {
            EXPECT_LT(total, memory);
        } else {
            EXPECT_GT(total, memory);
            // All of the paging file, and physical memory but for the system's part.
            EXPECT_GT(total, memory + swap - 2 * 1024 * 1024);
            EXPECT_LE(m->free_frames() + m->free_swap_slots(), 2u);
        }
        for (size_t i = 0; i < blocks.size(); i += 7) {
            auto info = m->block(blocks[i]);
            const uint8_t* p = m->far_pointer(blocks[i], 0);
            ASSERT_TRUE(info && p);
            ASSERT_EQ(p[0], uint8_t(i)) << i;
            ASSERT_EQ(p[4095], uint8_t(i)) << i;
        }
        // Room again once a block goes.
        EXPECT_EQ(m->allocate_block(4096, 0), 0);
        EXPECT_TRUE(m->free_block(blocks.back()));
        EXPECT_NE(m->allocate_block(4096, 0), 0);
    }
}

TEST(Paging, TwoProgramsWritingOneBlockAtOnceThroughEvictionsSeeEachOthersBytes)
{
    MachineDir dir;
    auto m = Machine::open(dir.options(4096, 16384));
    constexpr uint32_t kWords = 10 * 1024 * 1024 / 4, kHalf = kWords / 2;
    Forked child([&](int out, int in) {
        auto mine = Machine::open(dir.options());
        uint16_t h = mine->allocate_block(kWords * 4, kMoveable);
        auto* p = reinterpret_cast<volatile uint32_t*>(mine->lock_block(h));
        if (!p)
            _exit(2);
        fill(p, 0, kWords, 0);
        send(out, h);
        char c;
        if (::read(in, &c, 1) != 1)
            _exit(3);
        uint32_t bad = 0;
        for (uint32_t round = 1; round <= 3; ++round) {
            fill(p, 0, kHalf, round);
            bad += mismatches(p, 0, kHalf, round);
        }
        send(out, bad);
        (void)::read(in, &c, 1);
    });
    uint16_t h = child.receive<uint16_t>();
    ASSERT_NE(h, 0);
    auto* p = reinterpret_cast<volatile uint32_t*>(m->far_pointer(h, 0));
    ASSERT_NE(p, nullptr);
    // Written by the other program, mostly paged out since: read back here.
    EXPECT_EQ(mismatches(p, 0, kWords, 0), 0u);

    // Both halves at once, each program evicting pages the other has mapped.
    char go = 1;
    ASSERT_EQ(::write(child.write_fd(), &go, 1), 1);
    uint32_t bad = 0;
    for (uint32_t round = 1; round <= 3; ++round) {
        fill(p, kHalf, kWords, round);
        bad += mismatches(p, kHalf, kWords, round);
    }
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(child.receive<uint32_t>(), 0u);
    EXPECT_EQ(mismatches(p, 0, kHalf, 3), 0u);
    EXPECT_EQ(mismatches(p, kHalf, kWords, 3), 0u);
}

TEST(Paging, AProgramKilledWhilePagingLeavesTheMachineWhole)
{
    MachineDir dir;
    auto m = Machine::open(dir.options(4096, 16384));
    constexpr uint32_t kMine = 3 * 1024 * 1024 / 4;
    auto thrash = [&](bool forever) {
        return [&, forever](int out, int) {
            auto mine = Machine::open(dir.options());
            uint16_t h = mine->allocate_block(8 * 1024 * 1024, kMoveable);
            volatile uint8_t* q = mine->lock_block(h);
            send(out, uint8_t(q != nullptr));
            do {
                for (uint32_t at = 0; at < 8 * 1024 * 1024; at += 4096)
                    q[at] = uint8_t(at >> 12);
            } while (forever);
        };
    };
    uint16_t h = m->allocate_block(kMine * 4, kMoveable);
    auto* p = reinterpret_cast<volatile uint32_t*>(m->lock_block(h));
    ASSERT_NE(p, nullptr);
    fill(p, 0, kMine, 5);
    { // Tables for the children's blocks are made once, by a program that ends well.
        Forked warm(thrash(false));
        warm.receive<uint8_t>();
    }
    m->sweep_dead_owners();
    uint32_t base = m->block(h)->base;
    uint32_t room = room_with_pages_out(*m, base, kMine / 1024);

    for (int round = 0; round < 8; ++round) {
        {
            Forked child(thrash(true));
            ASSERT_EQ(child.receive<uint8_t>(), 1);
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + 7 * round));
            child.kill_and_reap();
        }
        Forked next([&](int out, int) {
            { auto mine = Machine::open(dir.options()); }
            send(out, uint8_t(1));
        });
        next.receive<uint8_t>();
    }
    m->sweep_dead_owners();
    EXPECT_EQ(room_with_pages_out(*m, base, kMine / 1024), room);
    EXPECT_EQ(mismatches(p, 0, kMine, 5), 0u);
}

TEST(Paging, TheLastProgramToLeaveTakesThePagingFileAway)
{
    MachineDir dir;
    auto m = Machine::open(dir.options(4096, 4096));
    EXPECT_TRUE(dir.has_swap_file());
    m.reset();
    EXPECT_FALSE(dir.has_swap_file());
}

// A page freed and made again on the same frame leaves this program's old mapping of it in place.
// Once the block is locked again, that mapping must be known to the pager: when another program
// evicts the page and takes the frame for its own block, a store here must not land in that block.
TEST(Paging, AMappingLeftFromAFreedPageIsShotDownWhenTheFrameGoesToAnother)
{
    MachineDir dir;
    auto m = Machine::open(dir.options(4096, 8192));
    uint16_t first = m->allocate_block(4096, kMoveable);
    auto* p = reinterpret_cast<volatile uint32_t*>(m->lock_block(first));
    ASSERT_NE(p, nullptr);
    fill(p, 0, 1024, 1);
    uint32_t base = m->block(first)->base;
    auto frame = m->linear_to_physical(base);
    m->unlock_block(first);
    ASSERT_TRUE(m->free_block(first));

    uint16_t again = m->allocate_block(4096, kMoveable);
    ASSERT_EQ(m->block(again)->base, base); // the same page on the same frame
    ASSERT_EQ(m->linear_to_physical(base), frame);
    auto* q = reinterpret_cast<volatile uint32_t*>(m->lock_block(again));
    ASSERT_EQ(q, p);
    fill(q, 0, 1024, 2);

    Forked other([&](int out, int in) {
        auto mine = Machine::open(dir.options());
        if (!mine->page_out(base))
            _exit(2);
        // The frame the page left is the lowest free one: this block gets it.
        uint16_t h = mine->allocate_block(4096, kMoveable);
        auto* own = reinterpret_cast<volatile uint32_t*>(mine->lock_block(h));
        if (!own || mine->linear_to_physical(mine->block(h)->base) != frame)
            _exit(3);
        fill(own, 0, 1024, 3);
        send(out, uint8_t(1));
        char c;
        if (::read(in, &c, 1) != 1)
            _exit(4);
        send(out, mismatches(own, 0, 1024, 3));
    });
    ASSERT_EQ(other.receive<uint8_t>(), 1);
    fill(q, 0, 1024, 4); // faults the page back in, onto another frame
    char go = 1;
    ASSERT_EQ(::write(other.write_fd(), &go, 1), 1);
    EXPECT_EQ(other.receive<uint32_t>(), 0u);
    EXPECT_EQ(mismatches(q, 0, 1024, 4), 0u);
    EXPECT_NE(m->linear_to_physical(base), frame);
}

namespace {

// Runs `body` in a child with its standard error on a pipe; its exit status and what it wrote.
template<typename Body>
std::pair<int, std::string> run_forked(Body body)
{
    int err[2];
    if (pipe(err) != 0)
        return {-1, ""};
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        close(err[0]);
        alarm(20); // bounded, whatever happens
        _exit(body());
    }
    close(err[1]);
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) != 0;)
        if (n > 0)
            text.append(buffer, size_t(n));
        else if (errno != EINTR)
            break;
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status), text};
}

} // namespace

// A paging file cut short under the running machine: the program that needs a page from it ends
// with a message, and the machine is marked broken, so that no program reads wrong bytes from it.
TEST(Paging, APagingFileCutShortEndsTheProgramThatNeedsItAndBreaksTheMachine)
{
    struct Case {
        const char* name;
        off_t cut_to;   // bytes left of the paging file
        bool store;     // the program stores into the page and puts it out (else it reads it)
    } cases[] = {
        {"a page that is out is read back", 0, false},
        {"a page is written out past the cut", 4096, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MachineDir dir;
        auto m = Machine::open(dir.options(4096, 8192));
        uint16_t h = m->allocate_block(8192, kMoveable);
        auto* p = reinterpret_cast<volatile uint32_t*>(m->lock_block(h));
        ASSERT_NE(p, nullptr);
        fill(p, 0, 2048, 7);
        uint32_t base = m->block(h)->base;
        ASSERT_TRUE(m->page_out(base));
        ASSERT_EQ(::truncate((dir.path() / "WIN386.SWP").c_str(), c.cut_to), 0);

        auto [status, text] = run_forked([&] {
            auto mine = Machine::open(dir.options());
            auto* q = reinterpret_cast<volatile uint32_t*>(mine->far_pointer(h, 0));
            if (!q)
                return 2;
            if (!c.store)
                return q[0] == 12345u ? 3 : 4; // the touch must not return
            q[0] = 1; // the slot is still there: the page comes in, and is written now
            mine->page_out(base);
            return 5;
        });
        EXPECT_EQ(status, 70) << text;
        EXPECT_NE(text.find("386 machine: the paging file"), std::string::npos) << text;
        EXPECT_NE(text.find("cut short"), std::string::npos) << text;

        // Another program refuses the machine rather than read from it.
        auto [refused, why] = run_forked([&] {
            try {
                auto mine = Machine::open(dir.options());
                return 2;
            } catch (const std::runtime_error& e) {
                std::fprintf(stderr, "%s\n", e.what());
                return 3;
            }
        });
        EXPECT_EQ(refused, 3);
        EXPECT_NE(why.find("broken"), std::string::npos) << why;
        m.reset(); // (this program would end too at its next use of the machine: it only lets it go)
    }
}

namespace {

// The word `worker` keeps at word `word` of page `page` after its round `round`.
uint32_t owned_word(uint32_t worker, uint32_t page, uint32_t word, uint32_t round)
{
    return (worker + 1) * 0x01000193u ^ page * 2654435761u ^ word * 40503u ^ round * 0x9E3779B9u;
}

} // namespace

// Runs of neighbouring pages go out with one write and come in with one read while several
// programs store into the same pages: each worker owns every fourth word of every page of a block
// twice as big as memory and sweeps it up, down and in strides, checking each word it owns before
// it writes it anew. Meanwhile programs thrashing blocks of their own are killed at random, in
// the middle of whatever run they page. Nothing may be lost, altered or left unaccounted for.
TEST(Paging, RunsPagedTogetherKeepEveryWordWhileOthersStoreAndDie)
{
    MachineDir dir;
    auto m = Machine::open(dir.options(2048, 8192));
    constexpr uint32_t kWorkers = 4, kRounds = 8, kWords = 1024;
    const uint32_t pages = 2 * m->memory_size() / 4096;
    uint16_t shared = m->allocate_block(pages * 4096, kMoveable | kZeroInit);
    ASSERT_NE(shared, 0);
    uint32_t room = 0;
    { // Tables for the thrashers' blocks are made once, by a program that ends well.
        Forked warm([&](int out, int) {
            auto mine = Machine::open(dir.options());
            send(out, uint8_t(mine->allocate_block(128 * 4096, kMoveable) != 0));
        });
        ASSERT_EQ(warm.receive<uint8_t>(), 1);
    }
    m->sweep_dead_owners();
    room = room_with_pages_out(*m, m->block(shared)->base, pages);

    auto order = [&](uint32_t worker, uint32_t round, uint32_t i) {
        switch ((worker + round) % 3) {
        case 0: return (i + worker * 97) % pages;     // up
        case 1: return pages - 1 - i;                 // down
        default: return (i * 7 + worker) % pages;     // in strides
        }
    };
    std::vector<std::unique_ptr<Forked>> workers;
    for (uint32_t w = 0; w < kWorkers; ++w) {
        workers.push_back(std::make_unique<Forked>([&, w](int out, int) {
            alarm(60); // bounded, whatever happens
            auto mine = Machine::open(dir.options());
            auto* p = reinterpret_cast<volatile uint32_t*>(mine->far_pointer(shared, 0));
            if (!p)
                _exit(2);
            uint32_t bad = 0;
            for (uint32_t round = 0; round < kRounds; ++round) {
                for (uint32_t i = 0; i < pages; ++i) {
                    uint32_t page = order(w, round, i);
                    volatile uint32_t* at = p + page * kWords;
                    for (uint32_t word = w; word < kWords; word += kWorkers) {
                        uint32_t was = round ? owned_word(w, page, word, round - 1) : 0;
                        bad += at[word] != was ? 1 : 0;
                        at[word] = owned_word(w, page, word, round);
                    }
                }
            }
            send(out, bad);
        }));
    }
    // Programs that thrash blocks of their own, killed mid-run.
    for (int kill = 0; kill < 6; ++kill) {
        Forked thrasher([&](int out, int) {
            alarm(60);
            auto mine = Machine::open(dir.options());
            uint16_t h = mine->allocate_block(128 * 4096, kMoveable);
            volatile uint32_t* q = h ? reinterpret_cast<volatile uint32_t*>(mine->lock_block(h)) : nullptr;
            send(out, uint8_t(q != nullptr));
            for (uint32_t round = 0;; ++round)
                for (uint32_t at = 0; at < 128 * kWords; at += 512)
                    q[at] = round;
        });
        ASSERT_EQ(thrasher.receive<uint8_t>(), 1);
        std::this_thread::sleep_for(std::chrono::milliseconds(3 + 11 * kill));
        thrasher.kill_and_reap();
    }
    for (uint32_t w = 0; w < kWorkers; ++w)
        EXPECT_EQ(workers[w]->receive<uint32_t>(), 0u) << "worker " << w;
    workers.clear();

    auto* p = reinterpret_cast<volatile uint32_t*>(m->far_pointer(shared, 0));
    ASSERT_NE(p, nullptr);
    uint32_t bad = 0;
    for (uint32_t page = 0; page < pages; ++page)
        for (uint32_t word = 0; word < kWords; ++word)
            bad += p[page * kWords + word] != owned_word(word % kWorkers, page, word, kRounds - 1) ? 1 : 0;
    EXPECT_EQ(bad, 0u);
    m->sweep_dead_owners();
    EXPECT_EQ(room_with_pages_out(*m, m->block(shared)->base, pages), room);
}

namespace {

// Runs `body` in a child traced at its system calls, and kills it on entry to its `nth` call of
// number `call`. True when the child got that far and was killed there.
template<typename Body>
bool kill_at_call(long call, int nth, Body body)
{
    pid_t pid = fork();
    if (pid == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::raise(SIGSTOP);
        alarm(30); // bounded, whatever happens
        body();
        _exit(0);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFSTOPPED(status))
        return false;
    ::ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int seen = 0, deliver = 0;
    bool entering = true, killed = false;
    while (::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(long(deliver))) == 0) {
        deliver = 0;
        if (waitpid(pid, &status, 0) != pid || WIFEXITED(status) || WIFSIGNALED(status))
            break;
        int sig = WSTOPSIG(status);
        if (sig != (SIGTRAP | 0x80)) {
            deliver = sig == SIGSTOP ? 0 : sig; // the faults and shootdowns go on to the child
            continue;
        }
        user_regs_struct regs {};
        ::ptrace(PTRACE_GETREGS, pid, nullptr, &regs);
        if (entering && long(regs.orig_rax) == call && ++seen == nth) {
            ::kill(pid, SIGKILL);
            killed = true;
            break;
        }
        entering = !entering;
    }
    ::kill(pid, SIGKILL);
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return killed;
}

} // namespace

// A program killed as it starts the one write of a run of pages going out, or the one read of a
// run coming in, leaves every page where its entry says: the other program's block is whole, and
// no frame or slot is lost.
TEST(Paging, AProgramKilledInTheMiddleOfARunLosesNoPage)
{
    MachineDir dir;
    auto m = Machine::open(dir.options(2048, 8192));
    const uint32_t words = 2 * m->memory_size() / 4;
    uint16_t h = m->allocate_block(words * 4, kMoveable);
    auto* p = reinterpret_cast<volatile uint32_t*>(m->lock_block(h));
    ASSERT_NE(p, nullptr);
    uint32_t round = 1;
    fill(p, 0, words, round);
    uint32_t base = m->block(h)->base;
    uint32_t room = room_with_pages_out(*m, base, words / 1024);
    fill(p, 0, words, ++round); // the pages that fit are in and written, to be written out
    struct Case {
        const char* name;
        long call;
    } cases[] = {{"a run written out", SYS_pwrite64}, {"a run read in", SYS_pread64}};
    for (const auto& c : cases) {
        for (int nth : {1, 2, 5, 11}) {
            SCOPED_TRACE(std::string(c.name) + ", call " + std::to_string(nth));
            // The other program reads the block through, up and down, which brings runs of it in
            // and puts its written pages out.
            bool killed = kill_at_call(c.call, nth, [&] {
                auto mine = Machine::open(dir.options());
                auto* q = reinterpret_cast<volatile uint32_t*>(mine->far_pointer(h, 0));
                uint32_t sum = 0;
                for (int pass = 0; q && pass < 4; ++pass)
                    for (uint32_t i = 0; i < words; i += 1024)
                        sum += q[pass % 2 ? words - 1024 - i : i];
                _exit(sum == 1 ? 3 : 4);
            });
            EXPECT_TRUE(killed);
            EXPECT_EQ(mismatches(p, 0, words, round), 0u);
            m->sweep_dead_owners();
            EXPECT_EQ(room_with_pages_out(*m, base, words / 1024), room);
            fill(p, 0, words, ++round);
        }
    }
}
