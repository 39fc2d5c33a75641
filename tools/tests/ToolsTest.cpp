// The four memory tools run as programs on a private desktop, their boxes printed by the console
// backend and answered on standard input. The test process attaches to the same machine, so it
// can lay out descriptors and page-directory entries for them and check what they report against
// the machine's own tables.
#include "win16/core/Prefix.h"
#include "win16/testing/TempPrefix.h"
#include "win16/vmm/Machine.h"

#include <windows.h>

#include <cstdio>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::RunResult;
using win16::vmm::Descriptor;
using win16::vmm::Machine;

// One prefix, and so one machine, for the whole test process.
class ToolsEnvironment final : public ::testing::Environment {
public:
    void SetUp() override
    {
        s_prefix = new win16::testing::TempPrefix;
        Machine::current(); // keeps the machine booted between the programs' runs
    }
    void TearDown() override
    {
        delete s_prefix;
        s_prefix = nullptr;
    }
    // Set from SetUp to TearDown. OtherDesktop and the boot log test dereference it, so they may
    // run only inside a test, not during static initialisation.
    static inline win16::testing::TempPrefix* s_prefix = nullptr;
};
// Registered during static initialisation, before the tests start. GoogleTest takes ownership of
// the environment, so nothing here deletes it.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new ToolsEnvironment);

// The default environment of a run. OtherDesktop starts from a copy, because an environment passed
// to RunTool replaces this one and would otherwise lose the console backend.
const std::map<std::string, std::string> kConsole = {{"WIN16_UI", "console"}};

// Each line of text keeps a newline at its end, also the last, so expected texts end in "\n" even
// where the tool's own string does not.
struct Box {
    std::string caption;
    std::string text;
    std::string buttons;
};

// The boxes the console backend printed: "---- caption ----", the text, the buttons' line.
std::vector<Box> Boxes(const std::string& out)
{
    std::vector<Box> boxes;
    std::istringstream in(out);
    std::string line;
    // The box still being read; null between a buttons line and the next caption, where lines are
    // dropped.
    Box* box = nullptr;
    while (std::getline(in, line)) {
        // Both markers are five characters long. Without the length check the nine characters
        // "---- ----" would match both, with the middle space shared, and size() - 10 would wrap
        // round.
        if (line.rfind("---- ", 0) == 0 && line.size() >= 10 && line.substr(line.size() - 5) == " ----") {
            boxes.push_back({line.substr(5, line.size() - 10), "", ""});
            // Taken again after each push_back, which may move the elements and leave the former
            // pointer dangling.
            box = &boxes.back();
        } else if (box && (line.rfind("<", 0) == 0 || line.rfind("[", 0) == 0)) {
            // The first line starting with "<" or "[" closes the box, so a box text with such a
            // line would be cut short there.
            box->buttons = line;
            box = nullptr;
        } else if (box) {
            box->text += line + "\n";
        }
    }
    // A box whose buttons line has not been printed yet is returned too, with buttons empty.
    return boxes;
}

// With the default empty input the boxes meet the end of input, which answers OK where that is the
// only button and Cancel where there is one. That ends pagepeek after a single report.
RunResult RunTool(const std::string& tool, const std::vector<std::string>& args, const std::string& input = "",
              std::map<std::string, std::string> env = kConsole)
{
    return win16::testing::run(win16::testing::program(tool), args, input, 120s, env);
}

// Width is a minimum, as in the tools' own formats: Hex(0x340, 3) gives "340", Hex(0x1FFF, 1)
// gives "1FFF" and Hex(0, 1) gives "0".
std::string Hex(DWORD value, int width)
{
    char text[16];
    std::snprintf(text, sizeof text, "%0*X", width, value);
    return text;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

// A descriptor placed in the machine's LDT for one test, and taken out again.
class PlacedDescriptor final {
public:
    // The constructor does not report a refusal itself; callers assert ok() before they run a tool
    // on the selector.
    PlacedDescriptor(WORD selector, DWORD base, DWORD limit) : m_selector(selector)
    {
        Descriptor d;
        d.base = base;
        d.limit = limit;
        d.access = win16::vmm::kAccessData3;
        m_ok = Machine::current().set_descriptor(selector, d);
    }
    // Writes an empty descriptor and not the former one, so the selector passed in must be one
    // that nothing else on the machine uses.
    ~PlacedDescriptor() { Machine::current().set_descriptor(m_selector, Descriptor{}); }
    bool ok() const { return m_ok; }

private:
    WORD m_selector;
    bool m_ok = false;
};

// The page line pagepeek should show for the page at `linear`.
std::string ExpectedPageLine(DWORD linear)
{
    // For 0x80A12000 the directory index is 0x80A12000 >> 22 = 0x202 and the table index 0x80A12 &
    // 0x3FF = 0x212, so the line starts "202 212".
    std::string line = Hex(linear >> 22, 3) + " " + Hex((linear >> 12) & 0x3FF, 3) + "\t\t";
    // Read from the machine at the time of the call, so the mapping must not change between the
    // tool's run and this. Bit 0 is the present bit, and the low 12 bits are not part of the frame
    // address.
    DWORD entry = Machine::current().page_table_entry(linear);
    return line + ((entry & 1) ? Hex(entry & 0xFFFFF000, 8) : std::string("not present"));
}

TEST(Pagepeek, ShowsEachPageOfTheSegmentWithItsFrame)
{
    // Selector 0x1E57 is index 0x3CA with the LDT bit and RPL 3. The segment runs from 0x80A12340
    // to 0x80A1433F and so touches three pages, although its 0x2000 bytes would fit in two.
    PlacedDescriptor placed(0x1E57, 0x80A12340, 0x1FFF);
    ASSERT_TRUE(placed.ok());

    // As typed, with only four digits read; the same descriptor through any RPL.
    for (const char* arg : {"1E57", "1e57F", " 1E54"}) {
        RunResult r = RunTool("pagepeek", {arg});
        SCOPED_TRACE(arg);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        std::vector<Box> boxes = Boxes(r.out);
        ASSERT_EQ(boxes.size(), 1u) << r.out;
        // The caption shows the selector after parsing: "1e57F" loses its fifth digit and comes
        // out in upper case, while 1E54 keeps its RPL of 0. ExaminePass masks the low three bits
        // to find the descriptor.
        std::string typed = std::string(arg) == " 1E54" ? "1E54" : "1E57";
        EXPECT_EQ(boxes[0].caption, "PAGEPEEK " + typed + " - Base 80A12340 - Limit 1FFF");
        EXPECT_EQ(boxes[0].buttons, "<OK>  [Cancel]");
        std::vector<std::string> lines = Lines(boxes[0].text);
        // The header and three pages.
        ASSERT_EQ(lines.size(), 4u) << boxes[0].text;
        EXPECT_EQ(lines[0], "Dir  Page\tPhysical");
        // The offset of the base within its page, 0x80A12340 & 0xFFF = 0x340, stands on the first
        // page line and on no other.
        EXPECT_EQ(lines[1], ExpectedPageLine(0x80A12000) + " +  340");
        EXPECT_EQ(lines[2], ExpectedPageLine(0x80A13000));
        EXPECT_EQ(lines[3], ExpectedPageLine(0x80A14000));
        // Literal indexes, so that an error shared by ExpectedPageLine and the tool would still
        // show.
        EXPECT_EQ(lines[1].substr(0, 9), "202 212\t\t");
        EXPECT_EQ(lines[3].substr(0, 9), "202 214\t\t");
    }
}

TEST(Pagepeek, LimitsAndPageEnds)
{
    struct Case {
        DWORD base, limit;
        // In the first case base + limit is 0x80A12FFF, so the pages 0x80A00 to 0x80A12 are
        // listed, 0x13 = 19 of them. The odd base adds the page that an aligned one would not
        // need.
        size_t page_lines; // 0: refused
        bool offset_shown;
    } cases[] = {
        {0x80A00FFF, 0x12000, 19, true},  // the largest limit, the most lines
        {0x80A00000, 0x12001, 0, false},  // one byte more: too large
        {0x80A00000, 0x2000, 2, false},   // aligned; the page of base + limit is not listed
        {0x80A00010, 0x0000, 1, true},    // a one-byte segment
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.base << " " << c.limit);
        PlacedDescriptor placed(0x1E57, c.base, c.limit);
        ASSERT_TRUE(placed.ok());
        RunResult r = RunTool("pagepeek", {"1E57"});
        std::vector<Box> boxes = Boxes(r.out);
        ASSERT_EQ(boxes.size(), 1u) << r.out;
        if (!c.page_lines) {
            EXPECT_EQ(r.exit_code, 1);
            // The bare caption and the single button belong to the box of Fail; a report has the
            // selector in its caption and offers Cancel as well.
            EXPECT_EQ(boxes[0].caption, "PAGEPEEK");
            EXPECT_EQ(boxes[0].text, "Segment too large\n");
            EXPECT_EQ(boxes[0].buttons, "<OK>");
            continue;
        }
        EXPECT_EQ(r.exit_code, 0);
        std::vector<std::string> lines = Lines(boxes[0].text);
        ASSERT_EQ(lines.size(), c.page_lines + 1) << boxes[0].text;
        for (size_t i = 1; i < lines.size(); ++i) {
            std::string expected = ExpectedPageLine((c.base & 0xFFFFF000) + DWORD(i - 1) * 4096);
            if (i == 1 && c.offset_shown)
                expected += " +  " + Hex(c.base & 0xFFF, 3);
            EXPECT_EQ(lines[i], expected);
        }
    }
}

TEST(Pagepeek, NullSelectorShowsOnlyTheHeaderAndOkRepeats)
{
    // "ok", an empty line and "OK" all count as OK. Entry 0 of the GDT decodes to base 0 and limit
    // 0, so the page loop's test 0 < 0 fails at once and the report is the header alone.
    RunResult r = RunTool("pagepeek", {"0000"}, "ok\n\nOK\n");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Box> boxes = Boxes(r.out);
    ASSERT_EQ(boxes.size(), 4u) << r.out; // three OKs, then the end of input cancels
    for (const Box& box : boxes) {
        EXPECT_EQ(box.caption, "PAGEPEEK 0000 - Base 0 - Limit 0");
        // The same text in all four boxes also shows that each pass starts its report afresh and
        // does not append to the last one.
        EXPECT_EQ(box.text, "Dir  Page\tPhysical\n");
    }
}

TEST(Pagepeek, RefusesWhatItCannotExamine)
{
    Machine::TableRegister gdtr = Machine::current().gdtr();
    // Keeps limit + 1 within 16 bits. With a limit of 0xFFFF the sum would be 0x10000, and the
    // mask would turn it into 0, the null selector, which pagepeek accepts.
    ASSERT_LT(gdtr.limit, 0xFFF0) << "no GDT selector lies beyond this GDT";
    // The first selector past the table, with the table bit clear so that it means the GDT: a
    // limit of 0x7FFF gives "8000".
    std::string beyond_gdt = Hex((DWORD(gdtr.limit) + 1) & 0xFFF8, 4);

    struct Case {
        std::string arg;
        const char* message;
    } cases[] = {
        {beyond_gdt, "Invalid selector"},
        {"zz", "Invalid selector"}, // no hexadecimal number at all
        {"", "Invalid selector"},
    };
    // For "zz" sscanf converts nothing and returns 0, for an empty command line it returns EOF;
    // ReadSelector refuses whatever is not 1.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        RunResult r = RunTool("pagepeek", {c.arg});
        EXPECT_EQ(r.exit_code, 1);
        std::vector<Box> boxes = Boxes(r.out);
        ASSERT_EQ(boxes.size(), 1u) << r.out;
        EXPECT_EQ(boxes[0].caption, "PAGEPEEK");
        EXPECT_EQ(boxes[0].text, std::string(c.message) + "\n");
    }
}

TEST(Pagepeek, LdtSelectorBeyondTheLdt)
{
    // Shorten the LDT for one run: its descriptor in the GDT says how long it is.
    Machine& machine = Machine::current();
    // The LDT register holds a GDT selector. MapLDT reads the descriptor behind it to size its
    // window, so changing that descriptor changes the limit pagepeek checks against.
    WORD ldtr = machine.ldtr();
    std::optional<Descriptor> ldt = machine.descriptor(ldtr);
    ASSERT_TRUE(ldt.has_value());
    Descriptor shortened = *ldt;
    // The limit becomes 0x7FFF. Selector 0x8007 masks to offset 0x8000, one past it, and is the
    // lowest LDT selector with RPL 3 to be refused.
    shortened.limit = 0x1000 * 8 - 1; // 4096 entries
    ASSERT_TRUE(machine.set_descriptor(ldtr, shortened));
    RunResult r = RunTool("pagepeek", {"8007"}); // LDT index 4096
    // Put back before the first check of the result, so that a failed assertion cannot leave the
    // short LDT to later tests.
    machine.set_descriptor(ldtr, *ldt);

    EXPECT_EQ(r.exit_code, 1);
    std::vector<Box> boxes = Boxes(r.out);
    ASSERT_EQ(boxes.size(), 1u) << r.out;
    EXPECT_EQ(boxes[0].text, "Invalid selector\n");
}

// A prefix of its own with a given SYSTEM.INI.
std::map<std::string, std::string> OtherDesktop(const std::string& name, const std::string& system_ini)
{
    // Each caller passes a name of its own. The prefix of the test process supplies the directory,
    // so this works only between SetUp and TearDown.
    std::filesystem::path dir = ToolsEnvironment::s_prefix->scratch(name);
    ToolsEnvironment::s_prefix->write_file(dir / "SYSTEM.INI", system_ini);
    std::map<std::string, std::string> env = kConsole;
    // Sends the program to the new prefix and its SYSTEM.INI, and so to a machine other than the
    // one the test process shares by default.
    env["WIN16_PREFIX"] = dir.string();
    return env;
}

TEST(Tools, NeedTheDriverAndEnhancedMode)
{
    auto no_device = OtherDesktop("nodevice", "[boot]\r\nmode=enhanced\r\n[386Enh]\r\nMemoryKB=4096\r\n");
    // The driver is configured here, so the mode is what stops the tools. pagepeek tests
    // WF_ENHANCED before anything else; rootlist has no such test and fails when it asks for the
    // driver's entry point.
    auto standard = OtherDesktop("standard", "[boot]\r\nmode=standard\r\n[386Enh]\r\ndevice=pgroot.386\r\n");
    const std::string driver = "This program requires device=pgroot.386 in SYSTEM.INI\n";
    struct Case {
        const char* tool;
        std::map<std::string, std::string> env;
        const char* caption;
        std::string text;
    } cases[] = {
        {"pagepeek", no_device, "PAGEPEEK", driver},
        {"rootlist", no_device, "ROOTLIST", driver},
        {"pagepeek", standard, "PAGEPEEK", "This program requires Windows Enhanced mode\n"},
        {"rootlist", standard, "ROOTLIST", driver},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + c.env.at("WIN16_PREFIX"));
        // Both tools get the argument, but rootlist does not read its command line and pagepeek
        // maps the directory before it parses the selector, so the argument plays no part in these
        // failures.
        RunResult r = RunTool(c.tool, {"0000"}, "", c.env);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        std::vector<Box> boxes = Boxes(r.out);
        ASSERT_EQ(boxes.size(), 1u) << r.out; // shown once
        EXPECT_EQ(boxes[0].caption, c.caption);
        EXPECT_EQ(boxes[0].text, c.text);
        EXPECT_EQ(boxes[0].buttons, "<OK>");
    }
}

TEST(Tools, DriverBannerGoesToTheBootLogOncePerBoot)
{
    // Three runs use the driver on a single boot, because the environment holds the machine
    // between them. Were it booted again for each run, the banner could appear more than once.
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(RunTool("pagepeek", {"0000"}).exit_code, 0);
    ASSERT_EQ(RunTool("rootlist", {}).exit_code, 0);

    // Binary mode keeps the "\r\n" that the banner is compared with.
    std::ifstream in(ToolsEnvironment::s_prefix->path() / "BOOTLOG.TXT", std::ios::binary);
    std::stringstream log;
    log << in.rdbuf();
    std::string text = log.str();
    size_t banner = text.find("PGROOT.386 -- CR3 Access VxD v. 1.0\r\n");
    ASSERT_NE(banner, std::string::npos) << text;
    // The search starts one character after the first match, so it finds only a second banner.
    EXPECT_EQ(text.find("PGROOT.386 -- CR3", banner + 1), std::string::npos) << text;
    EXPECT_NE(text.find("LoadSuccess = pgroot.386"), std::string::npos) << text;
}

// Sets a page-directory entry for one test, and puts the old one back.
class PlacedDirectoryEntry final {
public:
    // Entries are four bytes long: index 1023 lies at CR3 + 0xFFC, the last one in the directory's
    // page.
    PlacedDirectoryEntry(WORD index, DWORD entry) : m_address(Machine::current().cr3() + index * 4u)
    {
        // The old entry must be read before the new one is written, since the destructor puts it
        // back.
        Machine::current().read_physical(m_address, &m_old, 4);
        Machine::current().write_physical(m_address, &entry, 4);
    }
    ~PlacedDirectoryEntry() { Machine::current().write_physical(m_address, &m_old, 4); }

private:
    DWORD m_address;
    DWORD m_old = 0;
};

TEST(Rootlist, ListsEveryPresentDirectoryEntry)
{
    Machine& machine = Machine::current();
    // Entries 0 and 512 cover the linear ranges from 0 and from 0x80000000 (512 << 22), which the
    // literal checks at the end look for.
    ASSERT_TRUE(machine.page_directory_entry(0) & 1);
    ASSERT_TRUE(machine.page_directory_entry(512) & 1);
    // Entry 1023, with bits besides the frame and the present bit.
    PlacedDirectoryEntry placed(1023, 0x00ABC067);
    // Bit 0 of 0x00ABD066 is clear, so the entry has a frame address and flags but is not present,
    // and rootlist must skip it.
    PlacedDirectoryEntry absent(1022, 0x00ABD066);

    RunResult r = RunTool("rootlist", {});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<Box> boxes = Boxes(r.out);
    ASSERT_EQ(boxes.size(), 1u) << r.out;

    DWORD cr3 = machine.cr3();
    // Maps the directory's page as rootlist did. The caption can match only if the machine gives
    // the same linear address for the same physical page again.
    std::optional<uint32_t> linear = machine.map_physical(cr3, 4096);
    ASSERT_TRUE(linear.has_value());
    EXPECT_EQ(boxes[0].caption, "ROOTLIST - Physical " + Hex(cr3, 8) + " - Linear " + Hex(*linear, 8));
    EXPECT_EQ(boxes[0].buttons, "<OK>");

    std::string expected = "PgTab\tPhysical\t\tLinear Address Range\n";
    for (DWORD i = 0; i < 1024; ++i) {
        // Uses the tool's own arithmetic. For i = 1023 the sum (i + 1) << 22 wraps to 0 in 32
        // bits, and minus 1 gives the wanted end FFFFFFFF.
        DWORD entry = machine.page_directory_entry(i);
        if (entry & 1)
            expected += std::to_string(i) + "\t" + Hex(entry & 0xFFFFF000, 8) + "\t" + Hex(i << 22, 8) + "-" +
                        Hex(((i + 1) << 22) - 1, 8) + "\n";
    }
    EXPECT_EQ(boxes[0].text, expected);
    // Literal ranges, independent of the arithmetic in the loop. The newline before the index
    // keeps "0" from matching the end of a longer number such as 10.
    EXPECT_NE(boxes[0].text.find("\n0\t" + Hex(machine.page_directory_entry(0) & 0xFFFFF000, 8) +
                                 "\t00000000-003FFFFF\n"),
              std::string::npos);
    EXPECT_NE(boxes[0].text.find("\t80000000-803FFFFF\n"), std::string::npos);
    // The flags 0x067 of the placed entry are masked off, which leaves the frame 00ABC000.
    EXPECT_NE(boxes[0].text.find("\n1023\t00ABC000\tFFC00000-FFFFFFFF\n"), std::string::npos);
    EXPECT_EQ(boxes[0].text.find("\n1022\t"), std::string::npos);
}

// slivers, kept alive in its box while the test looks at its blocks.
struct SliversRun {
    // While the child lives, its blocks stay allocated; it has to outlast every look at handles or
    // bases taken from boxes.
    std::unique_ptr<Child> child;
    std::vector<Box> boxes;
};

SliversRun StartSlivers(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = kConsole)
{
    SliversRun run;
    run.child = std::make_unique<Child>(win16::testing::program("slivers"), args, env);
    // The buttons line comes after the text, so once it is out the whole box can be parsed. The
    // result is not tested here; callers assert that exactly one box was found.
    run.child->wait_for_output("<OK>", 60s);
    run.boxes = Boxes(run.child->out());
    return run;
}

// One report line. The limit is the offset of the last byte, one less than the size of the block.
struct SliverLine {
    WORD handle;
    std::string kind;
    DWORD base, limit;
};

std::vector<SliverLine> SliverLines(const std::string& text)
{
    std::vector<SliverLine> lines;
    // The limit may have four to eight digits because slivers prints it with "%04lX", which pads
    // but does not cut.
    std::regex re("([0-9A-F]{4}) \\((FIX|MOVE|DISCARD)\\)\t([0-9A-F]{8})\t([0-9A-F]{4,8})");
    for (const std::string& line : Lines(text)) {
        std::smatch m;
        if (!std::regex_match(line, m, re)) {
            // Records the failure and goes on, so the remaining lines are still parsed; the
            // callers' count of 15 then fails as well.
            ADD_FAILURE() << "not a slivers line: " << line;
            continue;
        }
        lines.push_back({WORD(std::stoul(m[1], nullptr, 16)), m[2], DWORD(std::stoul(m[3], nullptr, 16)),
                         DWORD(std::stoul(m[4], nullptr, 16))});
    }
    return lines;
}

TEST(Slivers, SizesFromTheCommandLine)
{
    struct Case {
        std::vector<std::string> args;
        // slivers parses with atol, which skips leading blanks, takes a sign and stops at the
        // first other character. It then narrows the value to 16 signed bits: 65636 - 65536 = 100,
        // and 40000 - 65536 = -25536.
        DWORD size; // 0: nothing can be allocated
    } cases[] = {
        {{}, 256},
        {{" 100"}, 100},
        {{"65636"}, 100}, // 65636 as a 16-bit integer
        {{"+300x"}, 300},
        {{"-5"}, 0},      // 0xFFFFFFFB
        {{"40000"}, 0},   // 0xFFFF9C40
        {{"abc"}, 0},     // 0: no memory behind the blocks, none can be locked
    };
    Machine& machine = Machine::current();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
        SliversRun run = StartSlivers(c.args);
        ASSERT_EQ(run.boxes.size(), 1u) << run.child->out();
        EXPECT_EQ(run.boxes[0].caption, "SLIVERS");
        EXPECT_EQ(run.boxes[0].buttons, "<OK>");
        if (c.size == 0) {
            // slivers stops at its first block, so its report is an empty string; the console
            // prints that as one empty line.
            EXPECT_EQ(run.boxes[0].text, "\n"); // an empty box
        } else {
            std::vector<SliverLine> lines = SliverLines(run.boxes[0].text);
            ASSERT_EQ(lines.size(), 15u);
            for (size_t i = 0; i < lines.size(); ++i) {
                // Follows the order of SliverKinds: five of each kind.
                const char* kind = i < 5 ? "FIX" : i < 10 ? "MOVE" : "DISCARD";
                EXPECT_EQ(lines[i].kind, kind);
                // What the machine holds for the handle while slivers runs.
                std::optional<win16::vmm::BlockInfo> block = machine.block(lines[i].handle);
                ASSERT_TRUE(block.has_value()) << lines[i].handle;
                EXPECT_EQ(block->base, lines[i].base);
                // The block may be larger than asked for, so only a lower bound holds for the
                // size. The limit shown must match the real size exactly.
                EXPECT_GE(block->size, c.size);
                EXPECT_EQ(lines[i].limit, block->size - 1);
                // slivers locks each block and does not unlock it.
                EXPECT_GE(block->locks, 1);
                EXPECT_EQ(block->flags & (GMEM_MOVEABLE | GMEM_DISCARDABLE),
                          i < 5 ? 0 : i < 10 ? GMEM_MOVEABLE : GMEM_DISCARDABLE);
                // The byte slivers wrote at the start of the block, read through the base it
                // printed. This ties the printed base to the real memory.
                EXPECT_EQ(*machine.host_pointer(lines[i].base), 'x');
            }
        }
        // The end of input answers the box and lets slivers finish. It has to come after the
        // checks, which need the blocks still allocated.
        run.child->close_stdin();
        RunResult r = run.child->wait(30s);
        EXPECT_EQ(r.exit_code, 0);
    }
}

TEST(Tools, PagepeekShowsTheFramesOfTheBlocksSliversHolds)
{
    SliversRun slivers = StartSlivers({"5000"});
    ASSERT_EQ(slivers.boxes.size(), 1u) << slivers.child->out();
    std::vector<SliverLine> lines = SliverLines(slivers.boxes[0].text);
    ASSERT_EQ(lines.size(), 15u);
    const SliverLine& moveable = lines[5];

    RunResult r = RunTool("pagepeek", {Hex(moveable.handle, 4)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<Box> boxes = Boxes(r.out);
    ASSERT_EQ(boxes.size(), 1u);
    // Width 1 means no padding, as with the "%lX" in pagepeek's title.
    EXPECT_EQ(boxes[0].caption, "PAGEPEEK " + Hex(moveable.handle, 4) + " - Base " + Hex(moveable.base, 1) +
                                    " - Limit " + Hex(moveable.limit, 1));
    std::vector<std::string> page_lines = Lines(boxes[0].text);
    ASSERT_GE(page_lines.size(), 3u); // 5000 bytes span two pages at least
    Machine& machine = Machine::current();
    for (size_t i = 1; i < page_lines.size(); ++i) {
        DWORD linear = (moveable.base & 0xFFFFF000) + DWORD(i - 1) * 4096;
        std::optional<uint32_t> frame = machine.linear_to_physical(linear);
        ASSERT_TRUE(frame.has_value());
        // Three digits, a space, three digits and two tabs make nine characters, so the frame
        // starts at position 9. Taking just eight characters leaves out the offset that may follow
        // on the first page line.
        EXPECT_EQ(page_lines[i].substr(9, 8), Hex(*frame & 0xFFFFF000, 8)) << page_lines[i];
    }
    slivers.child->close_stdin();
    EXPECT_EQ(slivers.child->wait(30s).exit_code, 0);
}

// row_message stands for two boxes, the row-major time and the column-major prompt after it;
// column_message stands for the final time alone.
struct DoruduCase {
    const char* input;
    int exit_code;
    bool row_message;
    bool column_message;
};

TEST(Dorudu, MessagesAndExitCodesAtEachCancel)
{
    const DoruduCase cases[] = {
        {"", 1, false, false},               // end of input: OK, then Cancel at the first prompt
        {"\ncancel\n", 1, false, false},     // Cancel at the first prompt
        {"ok\nok\nok\nc\n", 1, true, false}, // Cancel at the second prompt
        {"\n\n\n\n\n", 0, true, true},       // through all three phases
    };
    // Without a paging file, so that the column-major phase does not thrash here.
    auto env = OtherDesktop("nopaging", "[boot]\r\nmode=enhanced\r\n[386Enh]\r\nMemoryKB=8192\r\nMaxPagingFileSize=0\r\n");
    win16::Prefix prefix(env.at("WIN16_PREFIX"));
    // The options come from the same SYSTEM.INI and runtime directory that DORUDU is started with,
    // so the test holds the machine the program runs on and can read its memory size.
    Machine::Options options = Machine::options_from(prefix.system());
    options.dir = prefix.runtime_dir();
    std::unique_ptr<Machine> held = Machine::open(options); // one machine for every run
    Machine& machine = *held;
    const uint32_t memory = machine.memory_size();
    for (const DoruduCase& c : cases) {
        SCOPED_TRACE(c.input);
        // One input line answers one box. A full run shows five boxes: the count, the row-major
        // prompt and time, and the column-major prompt and time.
        RunResult r = RunTool("DORUDU", {}, c.input, env);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        std::vector<Box> boxes = Boxes(r.out);
        ASSERT_GE(boxes.size(), 2u) << r.out;
        for (const Box& box : boxes)
            EXPECT_EQ(box.caption, "DORUDU");

        std::smatch m;
        std::regex allocated("Allocated ([0-9]+) bytes in ([0-9]+) blocks\nin [0-9]+ seconds\n");
        ASSERT_TRUE(std::regex_match(boxes[0].text, m, allocated)) << boxes[0].text;
        unsigned long bytes = std::stoul(m[1]), blocks = std::stoul(m[2]);
        EXPECT_GT(blocks, 0u);
        EXPECT_EQ(bytes, blocks * 4096);
        EXPECT_LE(bytes, memory); // the machine ran out, not the host
        EXPECT_EQ(boxes[0].buttons, "<OK>");

        EXPECT_EQ(boxes[1].text, "Starting row-major access\n");
        EXPECT_EQ(boxes[1].buttons, "<OK>  [Cancel]");
        std::regex row("Row-major access in [0-9]+ seconds\n");
        std::regex column("Column-major access in [0-9]+ seconds\n");
        // Gives 2, 2, 4 and 5 boxes for the four cases. The exact count must be asserted before
        // boxes[2] to boxes[4] are indexed.
        size_t expected = 2 + (c.row_message ? 2 : 0) + (c.column_message ? 1 : 0);
        ASSERT_EQ(boxes.size(), expected) << r.out;
        if (c.row_message) {
            EXPECT_TRUE(std::regex_match(boxes[2].text, row)) << boxes[2].text;
            EXPECT_EQ(boxes[3].text, "Starting (possibly thrashing) column-major access\n");
        }
        if (c.column_message) {
            EXPECT_TRUE(std::regex_match(boxes[4].text, column)) << boxes[4].text;
        }
    }
    // Everything DORUDU held went with it.
    EXPECT_GT(machine.free_frames() * 4096ull, machine.memory_size() / 2);
}

TEST(Dorudu, NothingLeftToAllocate)
{
    Machine& machine = Machine::current();
    std::vector<uint16_t> held;
    // Takes blocks of DORUDU's own size until the machine returns handle 0, so that DORUDU's first
    // GlobalAlloc is refused.
    while (uint16_t h = machine.allocate_block(4096, GMEM_MOVEABLE))
        held.push_back(h);
    ASSERT_FALSE(held.empty());

    RunResult r = RunTool("DORUDU", {}, "\n\n\n\n\n");
    // Freed before the first check of the result, so that a failure does not leave the shared
    // machine full for the tests that follow.
    for (uint16_t h : held)
        machine.free_block(h);

    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<Box> boxes = Boxes(r.out);
    // With no blocks recorded the access loops have nothing to do, yet both prompts and both times
    // still appear.
    ASSERT_EQ(boxes.size(), 5u) << r.out;
    EXPECT_TRUE(std::regex_match(boxes[0].text, std::regex("Allocated 0 bytes in 0 blocks\nin [0-9]+ seconds\n")))
        << boxes[0].text;
    EXPECT_TRUE(std::regex_match(boxes[2].text, std::regex("Row-major access in [0-9]+ seconds\n")));
    EXPECT_TRUE(std::regex_match(boxes[4].text, std::regex("Column-major access in [0-9]+ seconds\n")));
}

// DORUDU's blocks as the machine holds them while DORUDU waits in a box: how many hold only
// 'y' (touched by the access phases), only 'x' (filled, never touched again), or neither.
struct BlockCensus {
    int touched = 0, untouched = 0, mixed = 0;
};

BlockCensus CountDoruduBlocks(Machine& machine)
{
    BlockCensus census;
    // Selectors 7, 15, 23 and so on up to 0xFFFF: each LDT index once, with RPL 3. DWORD lets the
    // loop end, as a 16-bit counter would wrap before reaching 0x10000.
    for (DWORD sel = 7; sel < 0x10000; sel += 8) {
        std::optional<win16::vmm::BlockInfo> block = machine.block(WORD(sel));
        // DORUDU's blocks are known by their size and by GHND, moveable plus zero-initialised, the
        // flags it allocates with. Another program's block of that size and kind would be counted
        // too, so none may be running alongside.
        if (!block || block->size != 4096 || (block->flags & GHND) != GHND)
            continue;
        const uint8_t* bytes = machine.host_pointer(block->base, 4096);
        int y = 0, x = 0;
        for (int i = 0; i < 4096; ++i) {
            // Each comparison adds 0 or 1, so 4096 means that the whole block holds that one
            // letter.
            y += bytes[i] == 'y';
            x += bytes[i] == 'x';
        }
        (y == 4096 ? census.touched : x == 4096 ? census.untouched : census.mixed)++;
    }
    return census;
}

TEST(Dorudu, MoreBlocksThanItRecordsAreCountedButNeverTouched)
{
    auto env = OtherDesktop("bigger", "[boot]\r\nmode=enhanced\r\n[386Enh]\r\nMemoryKB=32768\r\nMaxPagingFileSize=0\r\n");
    Machine::Options options;
    options.dir = win16::Prefix(env.at("WIN16_PREFIX")).runtime_dir();
    // Must agree with MemoryKB in the SYSTEM.INI above. 32768 KB is 8192 pages, well over the 4096
    // blocks whose addresses DORUDU records.
    options.memory_kb = 32768;
    std::unique_ptr<Machine> machine = Machine::open(options);

    Child child(win16::testing::program("DORUDU"), {}, env);
    child.write_stdin("\n\n"); // OK to the count, OK to the row-major prompt
    // When this text is out, DORUDU is waiting in the box with the row-major time, so its blocks
    // do not change while they are counted.
    ASSERT_TRUE(child.wait_for_output("Row-major access in", 120s)) << child.out();
    std::smatch m;
    // A named copy, because the match results point into the string and must not outlive it.
    const std::string out = child.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Allocated ([0-9]+) bytes in ([0-9]+) blocks")));
    unsigned long blocks = std::stoul(m[2]);
    EXPECT_EQ(std::stoul(m[1]), blocks * 4096);
    ASSERT_GT(blocks, 4096u);

    BlockCensus after_rows = CountDoruduBlocks(*machine);
    EXPECT_EQ(after_rows.touched, 4096);
    // The blocks past the first 4096 still hold the 'x' from the allocation phase, since their
    // addresses were not recorded.
    EXPECT_EQ(after_rows.untouched, int(blocks - 4096));
    EXPECT_EQ(after_rows.mixed, 0);

    child.write_stdin("\n\n"); // OK to the row-major time, OK to the column-major prompt
    ASSERT_TRUE(child.wait_for_output("Column-major access in", 120s)) << child.out();
    BlockCensus after_columns = CountDoruduBlocks(*machine);
    // The column-major pass writes 'y' over 'y', so the census must come out the same; a block
    // wrongly reached would show as mixed or touched.
    EXPECT_EQ(after_columns.touched, 4096);
    EXPECT_EQ(after_columns.untouched, int(blocks - 4096));
    EXPECT_EQ(after_columns.mixed, 0);

    // The last box, with the column-major time, is still open. The end of input answers it, and
    // DORUDU returns 0.
    child.close_stdin();
    EXPECT_EQ(child.wait(30s).exit_code, 0);
}

} // namespace

TEST(Tools, PagepeekShowsNotPresentForABlockOfSliversThatIsPagedOut)
{
    Machine& machine = Machine::current();
    // Paging a page out needs a slot in the paging file to hold it.
    ASSERT_GT(machine.swap_slots(), 0u);
    SliversRun slivers = StartSlivers({"5000"});
    ASSERT_EQ(slivers.boxes.size(), 1u) << slivers.child->out();
    std::vector<SliverLine> lines = SliverLines(slivers.boxes[0].text);
    ASSERT_EQ(lines.size(), 15u);
    const SliverLine& moveable = lines[6];
    // page_out is given the start of a page, while the block's base may lie inside one.
    DWORD first = moveable.base & 0xFFFFF000;
    ASSERT_TRUE(machine.page_out(first)); // its first page only
    EXPECT_FALSE(machine.linear_to_physical(first));

    // pagepeek reads the page-table entry and not the page behind it, so looking does not bring
    // the page back.
    RunResult r = RunTool("pagepeek", {Hex(moveable.handle, 4)});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<Box> boxes = Boxes(r.out);
    ASSERT_EQ(boxes.size(), 1u);
    std::vector<std::string> page_lines = Lines(boxes[0].text);
    ASSERT_GE(page_lines.size(), 3u);
    EXPECT_EQ(page_lines[1].substr(9, 11), "not present") << page_lines[1];
    std::optional<uint32_t> second = machine.linear_to_physical(first + 4096);
    ASSERT_TRUE(second.has_value());
    // The second page was left in memory, so one report shows both kinds of line.
    EXPECT_EQ(page_lines[2].substr(9, 8), Hex(*second & 0xFFFFF000, 8)) << page_lines[2];

    // What slivers wrote is still there, brought back by the touch.
    EXPECT_EQ(*machine.host_pointer(moveable.base), 'x');
    // Holds only after the read through host_pointer above; before it the page was absent, as
    // checked earlier.
    EXPECT_TRUE(machine.linear_to_physical(first).has_value());
    slivers.child->close_stdin();
    EXPECT_EQ(slivers.child->wait(30s).exit_code, 0);
}

// Replacement is global: while DORUDU fills memory and the paging file, the block that slivers
// holds (its box open, not touching it) goes out like any other page.
TEST(Dorudu, AnIdleProgramsPagesGoOutWhileAnotherThrashes)
{
    // The driver is named here because pagepeek runs on this machine too. With 2048 KB of memory
    // and a 4096 KB paging file, DORUDU must push other pages out to go on allocating.
    auto env = OtherDesktop("global", "[boot]\r\nmode=enhanced\r\n[386Enh]\r\ndevice=pgroot.386\r\n"
                                      "MemoryKB=2048\r\nMaxPagingFileSize=4096\r\n");
    SliversRun slivers = StartSlivers({"5000"}, env);
    ASSERT_EQ(slivers.boxes.size(), 1u) << slivers.child->out();
    std::vector<SliverLine> lines = SliverLines(slivers.boxes[0].text);
    ASSERT_EQ(lines.size(), 15u);
    const SliverLine& moveable = lines[6];
    // Runs pagepeek on the block and counts the lines with a frame address at position 9. The
    // header has a tab there and so is not counted, nor are the "not present" lines.
    auto present_pages = [&] {
        RunResult r = RunTool("pagepeek", {Hex(moveable.handle, 4)}, "", env);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        std::vector<Box> boxes = Boxes(r.out);
        int present = 0;
        for (const std::string& line : boxes.empty() ? std::vector<std::string>{} : Lines(boxes[0].text))
            present += line.size() > 9 && line.find("not present") == std::string::npos &&
                       line.find_first_of("0123456789ABCDEF", 9) == 9 ? 1 : 0;
        return present;
    };
    // The baseline: without it, the zero expected later could also come from a block that was
    // absent from the start.
    EXPECT_GT(present_pages(), 0);

    Child dorudu(win16::testing::program("DORUDU"), {}, env);
    dorudu.write_stdin("\n\n"); // OK to the count, OK to the row-major prompt
    ASSERT_TRUE(dorudu.wait_for_output("Row-major access in", 120s)) << dorudu.out();
    // Taken while DORUDU waits in its box and still holds its blocks. slivers has not touched its
    // own block meanwhile, so nothing has brought those pages back.
    EXPECT_EQ(present_pages(), 0);
    dorudu.write_stdin("\ncancel\n"); // OK to the row-major time, Cancel before the thrash
    EXPECT_EQ(dorudu.wait(30s).exit_code, 1);
    slivers.child->close_stdin();
    EXPECT_EQ(slivers.child->wait(30s).exit_code, 0);
}

TEST(Dorudu, AllocatesBeyondPhysicalMemoryUpToThePagingFile)
{
    auto env = OtherDesktop("paging", "[boot]\r\nmode=enhanced\r\n[386Enh]\r\nMemoryKB=4096\r\nMaxPagingFileSize=4096\r\n");
    win16::Prefix prefix(env.at("WIN16_PREFIX"));
    Machine::Options options = Machine::options_from(prefix.system());
    options.dir = prefix.runtime_dir();
    options.swap_file = prefix.root() / "WIN386.SWP";
    std::unique_ptr<Machine> machine = Machine::open(options);
    // 4096 KB of paging file at 4 KB a page makes 1024 slots.
    ASSERT_EQ(machine->swap_slots(), 1024u);

    Child child(win16::testing::program("DORUDU"), {}, env);
    child.write_stdin("\n\n"); // OK to the count, OK to the row-major prompt
    ASSERT_TRUE(child.wait_for_output("Row-major access in", 120s)) << child.out();
    std::smatch m;
    const std::string out = child.out();
    ASSERT_TRUE(std::regex_search(out, m, std::regex("Allocated ([0-9]+) bytes in ([0-9]+) blocks")));
    unsigned long bytes = std::stoul(m[1]), blocks = std::stoul(m[2]);
    // More than the 4096 KB of physical memory proves that the paging file was used; memory and
    // file together set the upper bound of 8192 KB.
    EXPECT_GT(bytes, 4096ul * 1024);
    EXPECT_LE(bytes, 8192ul * 1024);
    // Every block was written through the paging file and back: all of them hold 'y' now.
    BlockCensus census = CountDoruduBlocks(*machine);
    // At most 8192 KB means at most 2048 blocks, fewer than the 4096 DORUDU can record, so the
    // row-major pass reaches each of them.
    EXPECT_EQ(census.touched, int(blocks));
    EXPECT_EQ(census.untouched + census.mixed, 0);

    child.write_stdin("\ncancel\n"); // OK to the row-major time, Cancel before the thrash
    RunResult r = child.wait(30s);
    EXPECT_EQ(r.exit_code, 1);
    // The child has ended by now, so this lets go of the last hold on the machine. Only then can
    // the paging file be expected to be gone.
    machine.reset();
    EXPECT_FALSE(std::filesystem::exists(prefix.root() / "WIN386.SWP"));
}
