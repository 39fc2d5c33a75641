/*
 * Exercises a simulated 386 machine whose memory, page tables and descriptors are shared by
 * several processes. Tests that open a machine do so in a temporary directory of their own;
 * whoever opens the same directory while it is in use attaches to the same machine. Forked
 * children play the other programs: they report a value over a pipe, then usually block on a read
 * so that they stay attached until killed. Several tests compare the count of free frames before
 * and after, so what must stay allocated has to be set up before the first count is taken.
 */
#include "win16/vmm/Machine.h"

#include "MachineFixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace fs = std::filesystem;
using win16::vmm::Descriptor;
using win16::vmm::Machine;

using namespace win16::vmm::testing;

namespace {

// A failed read marks the test as failed and yields 0, which as a table entry has its present bit
// clear.
uint32_t read32(const Machine& m, uint32_t physical)
{
    uint32_t v = 0;
    EXPECT_TRUE(m.read_physical(physical, &v, 4));
    return v;
}

} // namespace

TEST(Descriptor, DecodesBaseAndLimitAsTheIntelFormatSays)
{
    // The base is spread over bytes 2, 3, 4 and 7; the limit over bytes 0 and 1 and the low half
    // of byte 6. Bit 0x80 of byte 6 makes the limit count pages: 0x1000 becomes 0x1000 * 4096 +
    // 0xFFF = 0x01000FFF. In the third case the limit 0 becomes 0xFFF, which fits 20 bits, so
    // encoding drops that bit and the bytes differ.
    struct Case {
        uint8_t bytes[8];
        uint32_t base, limit;
        bool same_bytes_again; // a limit that fits 20 bits is encoded byte-granular
    } cases[] = {
        {{0x00, 0x10, 0x00, 0x00, 0x12, 0x92, 0x40, 0x80}, 0x80120000, 0x1000, true},
        {{0x00, 0x10, 0x00, 0x00, 0x12, 0x92, 0xC0, 0x80}, 0x80120000, 0x01000FFF, true},
        {{0x00, 0x00, 0x00, 0x00, 0x00, 0x92, 0x80, 0x00}, 0, 0xFFF, false},
        {{0xFF, 0xFF, 0x34, 0x12, 0x56, 0xF2, 0x8F, 0x78}, 0x78561234, 0xFFFFFFFF, true},
    };
    for (auto& c : cases) {
        Descriptor d = Descriptor::decode(c.bytes);
        EXPECT_EQ(d.base, c.base);
        EXPECT_EQ(d.limit, c.limit);
        uint8_t again[8];
        d.encode(again);
        if (c.same_bytes_again) {
            EXPECT_EQ(0, std::memcmp(again, c.bytes, 8)) << std::hex << c.base;
        }
        // Whatever bytes encode() chose, they must still mean the same base and limit.
        Descriptor back = Descriptor::decode(again);
        EXPECT_EQ(back.base, c.base);
        EXPECT_EQ(back.limit, c.limit);
    }
}

TEST(Machine, BootsAPlausibleEnhancedModeLayout)
{
    MachineDir dir;
    auto m = Machine::open(dir.options());
    EXPECT_TRUE(m->booted_here());
    EXPECT_EQ(m->memory_size(), 4096u * 1024);

    // The page directory is a frame of physical memory, and CR3 names it.
    uint32_t cr3 = m->cr3();
    EXPECT_EQ(cr3 & 0xFFF, 0u);
    EXPECT_LT(cr3, m->memory_size());
    uint32_t pde0 = read32(*m, cr3);
    // A directory entry covers 4 MB, so entry 512 is the one for linear address 0x80000000, where
    // the GDT is expected below.
    uint32_t pde512 = read32(*m, cr3 + 512 * 4);
    EXPECT_EQ(pde0 & 1, 1u);
    EXPECT_EQ(pde512 & 1, 1u);
    EXPECT_EQ(m->page_directory_entry(512), pde512);

    // Real-mode memory is identity-mapped.
    EXPECT_EQ(m->linear_to_physical(0x000B8123), 0x000B8123u);

    // The GDT register points at real descriptor bytes; the LDT's descriptor lies in the GDT.
    auto gdtr = m->gdtr();
    EXPECT_GE(gdtr.base, 0x80000000u);
    auto gdt_phys = m->linear_to_physical(gdtr.base);
    ASSERT_TRUE(gdt_phys);
    uint8_t bytes[8];
    // The low three bits of a selector are its privilege level and table flag. Without them it is
    // the byte offset of an 8-byte descriptor in the table.
    ASSERT_TRUE(m->read_physical(*gdt_phys + (m->ldtr() & 0xFFF8), bytes, 8));
    Descriptor ldt = Descriptor::decode(bytes);
    EXPECT_EQ(ldt.access & 0x1F, 0x02); // system segment, type LDT
    EXPECT_EQ(ldt.base, m->ldt().base);
    EXPECT_EQ(ldt.limit, m->ldt().limit);
    EXPECT_EQ(m->ldt().limit, 0xFFFF);

    // What DPMI 0800h gives for CR3 shows the directory itself.
    auto linear = m->map_physical(cr3, 4096);
    ASSERT_TRUE(linear);
    EXPECT_EQ(m->linear_to_physical(*linear), cr3);
    auto* directory = reinterpret_cast<uint32_t*>(m->host_pointer(*linear, 4096));
    EXPECT_EQ(directory[512], pde512);
    // This range starts on the last page and runs 4096 bytes past the end of memory, so it must be
    // refused, as must an empty one.
    EXPECT_FALSE(m->map_physical(m->memory_size() - 4096, 8192));
    EXPECT_FALSE(m->map_physical(0, 0));
}

TEST(Machine, BytesWrittenThroughABlockLandInTheFrameItsPageTableNames)
{
    MachineDir dir;
    auto m = Machine::open(dir.options());
    // The sizes cover a part of a page, exactly one page, and 12388 bytes. In the last, the
    // offsets tried are 0, 6194 and 12387, which fall on its first, second and fourth page.
    for (uint32_t size : {256u, 4096u, 3 * 4096u + 100}) {
        uint16_t h = m->allocate_block(size, 0x0002);
        ASSERT_NE(h, 0);
        auto d = m->descriptor(h);
        ASSERT_TRUE(d);
        uint8_t* p = m->lock_block(h);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, m->mirror_base() + d->base);
        for (uint32_t off : {0u, size / 2, size - 1}) {
            p[off] = uint8_t(0x5A ^ off);
            // Walk the tables by hand, as a tool would.
            uint32_t linear = d->base + off;
            // The top ten bits of the address pick the directory entry, the next ten the table
            // entry, and the low twelve the byte. For 0x80403123 that is directory entry 513,
            // table entry 3, byte 0x123.
            uint32_t pde = read32(*m, m->cr3() + (linear >> 22) * 4);
            ASSERT_EQ(pde & 1, 1u);
            uint32_t pte = read32(*m, (pde & 0xFFFFF000) + ((linear >> 12) & 0x3FF) * 4);
            ASSERT_EQ(pte & 1, 1u);
            uint8_t* frame = m->physical_pointer(pte & 0xFFFFF000);
            EXPECT_EQ(frame[linear & 0xFFF], uint8_t(0x5A ^ off)) << size << " " << off;
        }
        EXPECT_TRUE(m->free_block(h));
    }
}

TEST(Machine, TwoProcessesShareTablesAndOneReadsTheOthersBlock)
{
    MachineDir dir;
    auto m = Machine::open(dir.options());
    m->free_block(m->allocate_block(4096, 0)); // the heap's first page table stays
    uint32_t free_before = m->free_frames();
    struct Report {
        uint32_t cr3, gdt_base, ldt_base;
        uint16_t ldtr, handle;
        bool booted;
    };
    Forked child([&](int out, int in) {
        auto mine = Machine::open(dir.options());
        // 6000 bytes take more than one page, so the parent's reads, 997 bytes apart, go past a
        // page boundary.
        uint16_t h = mine->allocate_block(6000, 0x0002);
        uint8_t* p = mine->lock_block(h);
        if (!p)
            _exit(2);
        for (int i = 0; i < 6000; ++i)
            p[i] = uint8_t(i * 7);
        send(out, Report{mine->cr3(), mine->gdtr().base, mine->ldt().base, mine->ldtr(), h, mine->booted_here()});
        char c;
        (void)::read(in, &c, 1); // until killed
    });
    auto report = child.receive<Report>();
    EXPECT_FALSE(report.booted); // attached to the machine this process booted
    EXPECT_EQ(report.cr3, m->cr3());
    EXPECT_EQ(report.gdt_base, m->gdtr().base);
    EXPECT_EQ(report.ldtr, m->ldtr());
    EXPECT_EQ(report.ldt_base, m->ldt().base);

    // The child's block, read here through its selector.
    ASSERT_NE(report.handle, 0);
    uint8_t* p = m->far_pointer(report.handle, 0);
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 6000; i += 997)
        EXPECT_EQ(p[i], uint8_t(i * 7)) << i;
    EXPECT_LT(m->free_frames(), free_before);

    // Killed, the child leaves nothing behind.
    child.kill_and_reap();
    // The child has been reaped by now, so its process is gone when the sweep looks for dead
    // owners.
    m->sweep_dead_owners();
    EXPECT_FALSE(m->block(report.handle));
    EXPECT_EQ(m->free_frames(), free_before);
}

TEST(Machine, AProcessKilledHoldingTheLockLeavesItUsable)
{
    MachineDir dir;
    auto m = Machine::open(dir.options());
    m->free_block(m->allocate_block(4096, 0)); // the heap's first page table stays
    uint32_t free_before = m->free_frames();
    Forked child([&](int out, int in) {
        auto mine = Machine::open(dir.options());
        // The guard is still held when the kill comes, and the allocation made under it has not
        // been released.
        Machine::Guard guard(*mine);
        uint16_t h = mine->allocate_block(20000, 0x0002);
        send(out, h);
        char c;
        (void)::read(in, &c, 1); // holds the lock until killed
    });
    uint16_t h = child.receive<uint16_t>();
    ASSERT_NE(h, 0);
    // This allocation comes before the sweep, so it is the first call to need the lock since its
    // holder died.
    child.kill_and_reap();
    // The lock comes back, the machine is consistent, and the dead child's block is gone.
    uint16_t mine = m->allocate_block(4096, 0);
    EXPECT_NE(mine, 0);
    m->sweep_dead_owners();
    EXPECT_FALSE(m->block(h));
    EXPECT_TRUE(m->free_block(mine));
    EXPECT_EQ(m->free_frames(), free_before);
}

TEST(Machine, AttachAfterEveryProgramLeftBootsAfreshWithTheNewSize)
{
    MachineDir dir;
    uint16_t h;
    {
        auto m = Machine::open(dir.options(4096));
        h = m->allocate_block(100, 0);
        EXPECT_NE(h, 0);
    }
    // The inner scope has destroyed the only Machine, so this open must boot anew: it takes the
    // new size, and the old handle means nothing.
    auto m = Machine::open(dir.options(8192));
    EXPECT_TRUE(m->booted_here());
    EXPECT_EQ(m->memory_size(), 8192u * 1024);
    EXPECT_FALSE(m->block(h));
}

TEST(Machine, MirrorFollowsPageTableChangesMadeElsewhere)
{
    MachineDir dir;
    auto a = Machine::open(dir.options());
    auto b = Machine::open(dir.options()); // a mirror of its own, as another program has
    uint16_t x = a->allocate_block(4096, 0x0002), z = a->allocate_block(4096, 0x0002);
    std::memset(a->lock_block(x), 'X', 4096);
    std::memset(a->lock_block(z), 'Z', 4096);
    // `b` has its own mirror, so this pointer differs from the one `a` locked, though both show
    // the same frame.
    uint8_t* seen = b->far_pointer(x, 0);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen[100], 'X');

    // `a` swaps the two pages' frames in the page table, through physical memory.
    auto pte_address = [&](uint32_t linear) {
        uint32_t pde = read32(*a, a->cr3() + (linear >> 22) * 4);
        return (pde & 0xFFFFF000) + ((linear >> 12) & 0x3FF) * 4;
    };
    uint32_t px = pte_address(a->block(x)->base), pz = pte_address(a->block(z)->base);
    uint32_t ex = read32(*a, px), ez = read32(*a, pz);
    // Written as plain physical memory, with no call that tells `b` of a changed mapping; `b` has
    // to find out from the table.
    a->write_physical(px, &ez, 4);
    a->write_physical(pz, &ex, 4);

    // `b`'s next pointer into the segment shows the frame the table names now.
    EXPECT_EQ(b->far_pointer(x, 0), seen);
    EXPECT_EQ(seen[100], 'Z');
    EXPECT_EQ(b->far_pointer(z, 0)[100], 'X');

    // Put the entries back before freeing, so that each block gives up the frame it was allocated
    // with.
    a->write_physical(px, &ex, 4);
    a->write_physical(pz, &ez, 4);
    a->free_block(x);
    a->free_block(z);
}

TEST(Machine, SystemIniDecidesModeMemoryAndDevices)
{
    struct Case {
        const char* ini;
        bool enhanced;
        uint32_t kb;
        std::vector<std::string> devices;
        uint32_t swap_kb = 4 * kb; // the paging file: 4 times memory unless set
    } cases[] = {
        {"", true, 16384, {}},
        {"[boot]\r\nmode=enhanced\r\n[386Enh]\r\nMemoryKB=8192\r\ndevice=pgroot.386\r\n", true, 8192, {"pgroot.386"}},
        {"[Boot]\nMode = Standard \n[386enh]\ndevice=*vpicd\ndevice=C:\\WINDOWS\\PGROOT.386\n", false, 16384,
         {"*vpicd", "C:\\WINDOWS\\PGROOT.386"}},
        {"[386Enh]\nMemoryKB=1\n", true, 2048, {}},
        {"[386Enh]\nMemoryKB=99999999\n", true, 262144, {}, 1044480}, // no more than the heap's linear space
        {"[386Enh]\nMemoryKB=-5\n", true, 16384, {}},
        {"[386Enh]\nMemoryKB=4096\nMaxPagingFileSize=0\n", true, 4096, {}, 0},
        {"[386Enh]\nMaxPagingFileSize=1000\n", true, 16384, {}, 1000},
        {"[386Enh]\nMaxPagingFileSize=-1\n", true, 16384, {}, 0},
    };
    // Values out of range are treated differently by key. MemoryKB=1 is raised to 2048 and
    // 99999999 lowered to 262144, but -5 gives the default of 16384, while MaxPagingFileSize=-1
    // gives 0. For 262144 the usual four times would be 1048576, and the result is held to
    // 1044480. Section and key names match in any case.
    for (const auto& c : cases) {
        auto o = Machine::options_from(win16::IniFile::parse(c.ini));
        EXPECT_EQ(o.enhanced, c.enhanced) << c.ini;
        EXPECT_EQ(o.memory_kb, c.kb) << c.ini;
        EXPECT_EQ(o.devices, c.devices) << c.ini;
        EXPECT_EQ(o.swap_kb, c.swap_kb) << c.ini;
    }
    MachineDir dir;
    auto options = dir.options();
    // The parsed flag is only half of it: the opened machine must report the mode too.
    options.enhanced = false;
    EXPECT_FALSE(Machine::open(options)->enhanced());
}

TEST(Machine, BlocksNeverOverlapAndKeepTheirBytesThroughChurn)
{
    MachineDir dir;
    auto m = Machine::open(dir.options());
    struct Live {
        uint16_t handle;
        uint32_t size;
        uint8_t tag;
    };
    std::vector<Live> live;
    uint32_t seed = 12345;
    // A generator with a fixed seed, so each run makes the same sequence of sizes and victims. The
    // comma expression steps the seed, then returns 15 bits of it, 0 to 32767; the unsigned
    // product wraps harmlessly.
    auto next = [&] { return seed = seed * 1103515245 + 12345, (seed >> 16) & 0x7FFF; };
    // An ASSERT in here leaves only this lambda. The test is then marked failed, but its rounds go
    // on.
    auto check = [&] {
        std::vector<std::pair<uint32_t, uint32_t>> spans;
        for (auto& b : live) {
            auto info = m->block(b.handle);
            ASSERT_TRUE(info);
            const uint8_t* p = m->host_pointer(info->base, info->size);
            for (uint32_t i = 0; i < b.size; i += 61)
                ASSERT_EQ(p[i], b.tag) << "block " << b.handle << " byte " << i;
            spans.push_back({info->base, info->base + info->size});
        }
        std::sort(spans.begin(), spans.end());
        // Sorted by start, the spans are free of overlap if each one ends no later than the next
        // begins.
        for (size_t i = 1; i < spans.size(); ++i)
            ASSERT_LE(spans[i - 1].second, spans[i].first);
    };
    for (int round = 0; round < 400; ++round) {
        // Frees when more than 40 blocks are live, otherwise about one round in three. The
        // `continue` means that a round which frees neither allocates nor checks.
        if (live.size() > 40 || (next() % 3 == 0 && !live.empty())) {
            size_t victim = next() % live.size();
            EXPECT_TRUE(m->free_block(live[victim].handle));
            live.erase(live.begin() + long(victim));
            continue;
        }
        // About a quarter of the blocks may be up to 9000 bytes, more than two pages; the rest
        // stay within 700, so that small and large ones mix.
        uint32_t size = next() % 4 == 0 ? 1 + next() % 9000 : 1 + next() % 700;
        uint16_t h = m->allocate_block(size, 0x0002);
        ASSERT_NE(h, 0);
        auto info = m->block(h);
        // The tag is the round's low byte, so rounds 0 and 256 share one. The comparison of spans
        // does not depend on it.
        uint8_t tag = uint8_t(round);
        std::memset(m->host_pointer(info->base, info->size), tag, size);
        live.push_back({h, size, tag});
        if (round % 50 == 0)
            check();
    }
    check();
    for (auto& b : live)
        m->free_block(b.handle);
}

TEST(Machine, ProgramsStartingTogetherBootItOnce)
{
    MachineDir dir;
    struct Seen {
        bool booted;
        uint32_t cr3;
        uint16_t handle;
    };
    // Held by pointer because a growing vector would copy the Forked objects and destroy the old
    // ones, and that destructor kills the child.
    std::vector<std::unique_ptr<Forked>> children;
    for (int i = 0; i < 6; ++i) {
        children.push_back(std::make_unique<Forked>([&](int out, int in) {
            // No start signal here: the children race to open the directory, and exactly one may
            // find itself the one that booted.
            auto mine = Machine::open(dir.options());
            uint16_t h = mine->allocate_block(64, 0);
            send(out, Seen{mine->booted_here(), mine->cr3(), h});
            char c;
            (void)::read(in, &c, 1); // stays attached until killed
        }));
    }
    int boots = 0;
    std::set<uint16_t> handles;
    for (auto& child : children) {
        auto seen = child->receive<Seen>();
        boots += seen.booted ? 1 : 0;
        EXPECT_NE(seen.handle, 0);
        handles.insert(seen.handle);
    }
    EXPECT_EQ(boots, 1);
    EXPECT_EQ(handles.size(), children.size()); // one LDT: every handle distinct
}

TEST(Machine, TheLastProgramToLeaveTakesTheMemoryAway)
{
    MachineDir dir;
    auto m = Machine::open(dir.options());
    EXPECT_TRUE(dir.has_memory_object());
    {
        Forked child([&](int out, int in) {
            auto mine = Machine::open(dir.options());
            mine->leave(); // another program is still there: the memory stays
            send(out, uint8_t(1));
            char c;
            (void)::read(in, &c, 1);
        });
        // Waits until the child has left the machine. Its process is still alive, so the check
        // below sees the effect of leave() and not of its death.
        child.receive<uint8_t>();
        EXPECT_TRUE(dir.has_memory_object());
    }
    m.reset();
    EXPECT_FALSE(dir.has_memory_object());
}

TEST(Machine, AProgramKilledInsideAZeroFilledAllocationLosesNoPageToTheNextOneToAttach)
{
    MachineDir dir;
    auto m = Machine::open(dir.options(8192));
    // Done before counting, since a table made later would look like a lost frame at the end.
    m->free_block(m->allocate_block(4096, 0)); // the heap's first page table stays
    uint32_t free_before = m->free_frames();
    for (int round = 0; round < 16; ++round) {
        // Whole pages, and granules of a slab page made for the block.
        uint32_t size = round % 2 ? 1024 * 1024 : 2000;
        {
            Forked churn([&](int out, int) {
                auto mine = Machine::open(dir.options());
                // Sent once attached but before the first allocation, so the delay before the kill
                // runs while the loop is allocating and freeing.
                send(out, uint8_t(1));
                for (;;)
                    mine->free_block(mine->allocate_block(size, 0x0042)); // moveable, zero-filled
            });
            churn.receive<uint8_t>();
            // The delay varies from 3 to 7 ms, so that the kills land at different points of the
            // loop.
            std::this_thread::sleep_for(std::chrono::milliseconds(3 + round % 5));
            churn.kill_and_reap();
        }
        // A new program is the first to take the lock after the kill.
        Forked next([&](int out, int) {
            { auto mine = Machine::open(dir.options()); }
            // The inner braces have already closed the machine, so by the time the parent reads
            // this byte the newcomer has both attached and left.
            send(out, uint8_t(1));
        });
        next.receive<uint8_t>();
    }
    m->sweep_dead_owners();
    // Compared once after all 16 kills: a page lost in any round would still be missing here.
    EXPECT_EQ(m->free_frames(), free_before);
}
