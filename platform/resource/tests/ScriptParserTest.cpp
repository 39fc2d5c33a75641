// The resource script parser: each statement on scripts shaped like the programs' own, the
// implied styles, expressions, escapes, and errors that name their line. Style constants are
// written as numbers (the Windows values) since the parser only ever sees numbers.
#include "win16/resource/Resources.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

using namespace win16::res;

namespace {

// Feeds short scripts to ResourceModule::parse and compares what the module's lookups return with
// the expected values. Most tests go through the local parse(), which offers no files; the icon
// test supplies its own. Tables of cases put one varying piece, such as a control statement or an
// expression, into a fixed script around it. The control and syntax error tables become one test
// per row, named through test_name, while the other tables are looped over inside a single test.
// Only the Modules test touches the shared registry of instances; the others own the module they
// parse.
constexpr DWORD WS_POPUP = 0x80000000, WS_CHILD = 0x40000000, WS_VISIBLE = 0x10000000, WS_CAPTION = 0x00C00000,
                WS_BORDER = 0x00800000, WS_SYSMENU = 0x00080000, WS_GROUP = 0x00020000, WS_TABSTOP = 0x00010000,
                DS_SETFONT = 0x40, DS_MODALFRAME = 0x80;

std::unique_ptr<ResourceModule> parse(const std::string& script)
{
    // The map type is spelled out to choose between the two overloads of parse: a bare {} could
    // just as well make an empty FileLoader. With no files in the map, a script that names an icon
    // fails with "was not embedded".
    return ResourceModule::parse(script, std::map<std::string, std::vector<uint8_t>>{});
}

// --- Dialog control statements and their implied styles -------------------------------------

// A readable test name from a row's text: its words run together, then the row's number.
std::string test_name(const std::string& text, size_t index)
{
    std::string name;
    bool word_start = true;
    for (char c : text) {
        // The limit applies before the row number is added, so the number is never cut off.
        if (name.size() >= 40)
            break;
        // The cast matters for bytes above 0x7F: where char is signed they are negative, which
        // isalnum and toupper must not be given.
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += word_start ? char(std::toupper(static_cast<unsigned char>(c))) : c;
            word_start = false;
        } else {
            word_start = true;
        }
    }
    // GoogleTest wants names of letters, digits and underscores that are unique within a suite.
    // The number keeps rows with the same words apart: the two LTEXT rows become LTEXT_0 and
    // LTEXT_3.
    return name + "_" + std::to_string(index);
}

struct ControlCase {
    const char* statement;
    const char* class_name;
    const char* text;
    int id;
    // The complete style, not just what the statement writes. WS_CHILD and WS_VISIBLE make
    // 0x50000000; LTEXT adds WS_GROUP for 0x50020000, and PUSHBUTTON adds WS_TABSTOP for
    // 0x50010000.
    DWORD style;
    int x, y, cx, cy;
    // Last and with a default, so that a row may leave it out; only the FerretList row sets it.
    DWORD ex_style = 0;
};

class ControlStatement : public ::testing::TestWithParam<ControlCase> {};

TEST_P(ControlStatement, ReadsAsAResourceCompilerWould)
{
    const ControlCase& c = GetParam();
    // The statement is the only one in the dialog, so controls[0] below is certain to be the one
    // under test.
    auto module = parse(std::string("1 DIALOG 0, 0, 200, 200\nBEGIN\n    ") + c.statement + "\nEND\n");
    const DialogTemplate* dialog = module->dialog(ResourceName::id(1));
    ASSERT_NE(dialog, nullptr);
    ASSERT_EQ(dialog->controls.size(), 1u);
    const DialogControl& control = dialog->controls[0];
    EXPECT_EQ(control.class_name, c.class_name);
    EXPECT_EQ(control.text, c.text);
    EXPECT_EQ(control.id, c.id);
    EXPECT_EQ(control.style, c.style) << std::hex << control.style;
    EXPECT_EQ(control.ex_style, c.ex_style);
    // Compared as one vector so that a failure prints all four numbers together, which shows
    // swapped or shifted coordinates at once.
    EXPECT_EQ((std::vector<int>{control.x, control.y, control.cx, control.cy}), (std::vector<int>{c.x, c.y, c.cx, c.cy}));
}

// Written styles are combined with the implied ones, and NOT clears implied bits. AUTORADIOBUTTON
// implies 0x50010009, and the written 0x00020000 makes it 0x50030009. EDITTEXT implies 0x50810000,
// and taking away 0x00800000 and 0x00010000 leaves 0x50000000. CONTROL has its style before the
// coordinates, the other statements after them. An ICON may omit its size, which then reads as 0
// by 0. Standard class names come out in capitals, while a registered class such as FerretList
// keeps its spelling.
INSTANTIATE_TEST_SUITE_P(
    Statements, ControlStatement,
    ::testing::Values(
        ControlCase{"LTEXT \"Search Delay (Secs)\", 203, 4, 44, 74, 8", "STATIC", "Search Delay (Secs)", 203, 0x50020000, 4, 44, 74, 8},
        ControlCase{"CTEXT \"Version 1.0\", -1, 0, 62, 160, 8", "STATIC", "Version 1.0", -1, 0x50020001, 0, 62, 160, 8},
        ControlCase{"RTEXT \"r\", 5, 1, 2, 3, 4", "STATIC", "r", 5, 0x50020002, 1, 2, 3, 4},
        ControlCase{"LTEXT \"x\", 6, 1, 2, 3, 4, NOT 0x00020000L", "STATIC", "x", 6, 0x50000000, 1, 2, 3, 4},
        ControlCase{"PUSHBUTTON \"Cancel\", 2, 126, 172, 32, 14", "BUTTON", "Cancel", 2, 0x50010000, 126, 172, 32, 14},
        ControlCase{"DEFPUSHBUTTON \"&OK\", 1, 66, 84, 32, 14", "BUTTON", "&OK", 1, 0x50010001, 66, 84, 32, 14},
        ControlCase{"CHECKBOX \"c\", 7, 1, 2, 3, 4", "BUTTON", "c", 7, 0x50010002, 1, 2, 3, 4},
        ControlCase{"AUTOCHECKBOX \"Continuous Searches\", 202, 4, 26, 84, 10", "BUTTON", "Continuous Searches", 202, 0x50010003, 4, 26, 84, 10},
        ControlCase{"RADIOBUTTON \"r\", 8, 1, 2, 3, 4", "BUTTON", "r", 8, 0x50010004, 1, 2, 3, 4},
        ControlCase{"AUTORADIOBUTTON \"r\", 8, 1, 2, 3, 4, 0x00020000", "BUTTON", "r", 8, 0x50030009, 1, 2, 3, 4},
        ControlCase{"GROUPBOX \"Options\", -1, 1, 2, 3, 4", "BUTTON", "Options", -1, 0x50000007, 1, 2, 3, 4},
        // EDITTEXT's defaults: tab stop and border; ES_AUTOHSCROLL (0x80) adds to them.
        ControlCase{"EDITTEXT 204, 4, 54, 32, 12, 0x80", "EDIT", "", 204, 0x50810080, 4, 54, 32, 12},
        // The Browse dialog's field: multi-line (4), read-only (0x800), vertical scroll bar.
        ControlCase{"EDITTEXT 301, 4, 8, 292, 100, 0x0004 | 0x0800 | 0x00200000L", "EDIT", "", 301, 0x50A10804, 4, 8, 292, 100},
        ControlCase{"EDITTEXT 9, 1, 2, 3, 4, NOT 0x00800000L | NOT 0x00010000L", "EDIT", "", 9, 0x50000000, 1, 2, 3, 4},
        ControlCase{"LISTBOX 10, 0, 0, 50, 50", "LISTBOX", "", 10, 0x50800001, 0, 0, 50, 50},
        ControlCase{"LISTBOX 10, 0, 0, 50, 50, 0x0002 | 0x00200000L", "LISTBOX", "", 10, 0x50A00003, 0, 0, 50, 50},
        ControlCase{"COMBOBOX 11, 1, 2, 3, 4, 0x0003", "COMBOBOX", "", 11, 0x50010003, 1, 2, 3, 4},
        ControlCase{"SCROLLBAR 12, 1, 2, 3, 4, 0x0001", "SCROLLBAR", "", 12, 0x50000001, 1, 2, 3, 4},
        ControlCase{"ICON 1, -1, 74, 32, 16, 26", "STATIC", "#1", -1, 0x50000003, 74, 32, 16, 26},
        ControlCase{"ICON \"AppIcon\", -1, 5, 6", "STATIC", "AppIcon", -1, 0x50000003, 5, 6, 0, 0},
        ControlCase{"CONTROL \"Generate\", 201, \"Button\", 0x0003 | 0x00010000L, 4, 8, 164, 10", "BUTTON", "Generate", 201, 0x50010003, 4, 8, 164, 10},
        ControlCase{"CONTROL \"\", 13, \"FerretList\", 0, 1, 2, 3, 4, 0x00000200L", "FerretList", "", 13, 0x50000000, 1, 2, 3, 4, 0x200},
        // A class given by its atom, and NOT taking away a bit CONTROL implies.
        ControlCase{"CONTROL \"x\", 14, 0x80, NOT 0x10000000L | 1, 1, 2, 3, 4", "BUTTON", "x", 14, 0x40000001, 1, 2, 3, 4},
        ControlCase{"CONTROL 1, 15, STATIC, 3, 1, 2, 3, 4", "STATIC", "#1", 15, 0x50000003, 1, 2, 3, 4}),
    [](const auto& info) {
        // Only the statement's keyword goes into the name; the text and numbers after the first
        // space would make it unreadable.
        std::string statement = info.param.statement;
        return test_name(statement.substr(0, statement.find(' ')), info.index);
    });

// --- Dialog headers ---------------------------------------------------------------------------

TEST(DialogTemplate, ConfigureDialogHeaderAndControlsInOrder)
{
    // The braces stand for BEGIN and END. The optional statements may come in a different order
    // from the fields of DialogTemplate, and each must reach its own field.
    auto module = parse("200 DIALOG DISCARDABLE 6, 18, 172, 194\n"
                        "STYLE 0x80L | 0x00C00000L | 0x00080000L\n"
                        "CAPTION \"Configure Search\"\n"
                        "FONT 8, \"MS Sans Serif\"\n"
                        "MENU 3\n"
                        "CLASS \"FerretDlg\"\n"
                        "{\n"
                        "    AUTOCHECKBOX \"Generate Program Manager Screen Group\", 201, 4, 8, 164, 10\n"
                        "    EDITTEXT 204, 4, 54, 32, 12, 0x80\n"
                        "    DEFPUSHBUTTON \"OK\", 1, 14, 172, 32, 14\n"
                        "}\n");
    const DialogTemplate* d = module->dialog(ResourceName::from(MAKEINTRESOURCE(200)));
    ASSERT_NE(d, nullptr);
    // WS_POPUP is absent because STYLE replaces the default style. The written bits and
    // DS_SETFONT, which FONT brings, add up to 0x00C800C0.
    EXPECT_EQ(d->style, DS_MODALFRAME | WS_CAPTION | WS_SYSMENU | DS_SETFONT);
    EXPECT_EQ((std::vector<int>{d->x, d->y, d->cx, d->cy}), (std::vector<int>{6, 18, 172, 194}));
    EXPECT_EQ(d->caption, "Configure Search");
    EXPECT_EQ(d->font_name, "MS Sans Serif");
    EXPECT_EQ(d->font_size, 8);
    // A numeric menu is kept as text in the "#id" form, which ResourceName::from turns back into
    // an id.
    EXPECT_EQ(d->menu, "#3");
    EXPECT_EQ(d->class_name, "FerretDlg");
    ASSERT_EQ(d->controls.size(), 3u);
    EXPECT_EQ(d->controls[0].id, 201);
    EXPECT_EQ(d->controls[1].id, 204);
    EXPECT_EQ(d->controls[2].id, 1);
}

TEST(DialogTemplate, ImpliedDialogStyles)
{
    struct Case {
        const char* header;
        DWORD style;
    };
    // WS_CAPTION is two bits, 0x00800000 and 0x00400000, and the first is WS_BORDER. Hence the
    // last row: taking 0x00400000 out of WS_CAPTION leaves WS_BORDER standing. The default style
    // is 0x80880000, and a caption raises it to 0x80C80000.
    const Case cases[] = {
        {"", WS_POPUP | WS_BORDER | WS_SYSMENU},                                   // no STYLE: the default popup
        {"CAPTION \"c\"", WS_POPUP | WS_BORDER | WS_SYSMENU | WS_CAPTION},         // a caption brings its bar
        {"CAPTION \"\"", WS_POPUP | WS_BORDER | WS_SYSMENU | WS_CAPTION},          // even an empty one
        {"STYLE 0x80 | 0x10000000L", DS_MODALFRAME | WS_VISIBLE},                  // STYLE replaces the default
        {"STYLE 0x80\nFONT 8, \"MS Sans Serif\"", DS_MODALFRAME | DS_SETFONT},      // a font sets DS_SETFONT
        {"STYLE 0x80 | 0x00C00000L | NOT 0x00400000L", DS_MODALFRAME | WS_BORDER}, // NOT takes bits away
    };
    for (const auto& c : cases) {
        auto module = parse(std::string("1 DIALOG 0, 0, 10, 10\n") + c.header + "\nBEGIN\nEND\n");
        EXPECT_EQ(module->dialog(ResourceName::id(1))->style, c.style) << c.header;
    }
}

TEST(DialogTemplate, DialogExWithExtendedFontAndControlData)
{
    // DIALOGEX allows more values than DIALOG: a fifth number after the coordinates, three more
    // after the font's name, and an extended style and a further number after a control's style.
    // The last control also carries a data block with its own BEGIN and END. The parser has to
    // consume that block whole, or its END would be taken for the end of the dialog.
    auto module = parse("About DIALOGEX 50, 32, 160, 106, 77\n"
                        "EXSTYLE 0x00000001L\n"
                        "FONT 8, \"MS Shell Dlg\", 400, 0, 1\n"
                        "BEGIN\n"
                        "    CTEXT \"Ferret Client\", -1, 0, 0, 160, 8, 0, 0x4, 99\n"
                        "    CONTROL \"\", 5, \"EDIT\", 0, 1, 2, 3, 4, 0, 0 BEGIN 1, 2 END\n"
                        "END\n");
    const DialogTemplate* d = module->dialog(ResourceName::from("ABOUT"));
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->extended);
    EXPECT_EQ(d->ex_style, 1u);
    EXPECT_EQ(d->font_name, "MS Shell Dlg");
    ASSERT_EQ(d->controls.size(), 2u);
    // The 0 before it is the style and the 99 after it is not stored in the control, so a value of
    // 4 shows that the right position was read.
    EXPECT_EQ(d->controls[0].ex_style, 4u);
    EXPECT_EQ(d->controls[1].class_name, "EDIT");
}

// --- Expressions ------------------------------------------------------------------------------

TEST(Expressions, EvaluateAsC)
{
    struct Case {
        const char* expression;
        DWORD value;
    };
    // Several rows give a different result if operators are grouped wrongly. 5 - 2 - 1 is 2 from
    // the left but 4 from the right; 12 / 4 % 2 is 3 % 2, so 1; 1 + 2 | 4 is 3 | 4, so 7. A
    // negative result wraps to 32 bits, which makes -1 0xFFFFFFFF. NOT 1 clears bit 0 of what
    // stands before it, turning 0xF into 0xE.
    const Case cases[] = {
        {"1|2", 3},           {"0x10 + 2", 0x12},    {"~0 & 0xFF", 0xFF},   {"(1 + 2) * 3", 9},
        {"10L", 10},          {"-1", 0xFFFFFFFF},    {"0x80000000L|0x40", 0x80000040},
        {"5 - 2 - 1", 2},     {"12 / 4 % 2", 1},     {"1 + 2 | 4", 7},      {"0x100 ^ 0x101", 1},
        {"(0x0F | 0x30) & ~0x1", 0x3E}, {"0xF | NOT 1", 0xE}, {"0XffU", 0xFF},
    };
    for (const auto& c : cases) {
        // STYLE serves as the way to read an expression's value back: it replaces the default
        // style, and with no CAPTION or FONT nothing is added, so the style is exactly the value.
        auto module = parse(std::string("1 DIALOG 0, 0, 10, 10 STYLE ") + c.expression + " BEGIN END");
        EXPECT_EQ(module->dialog(ResourceName::id(1))->style, c.value) << c.expression;
    }
}

// --- String table -----------------------------------------------------------------------------

TEST(StringTable, EscapesAndBytes)
{
    struct Case {
        const char* literal;
        std::string text;
    };
    // The raw literals include the script's own quotes, so the parser sees each backslash as
    // written here. A quote inside a string may be doubled or escaped. \x41 is hexadecimal and
    // \101 octal, both 65, which gives "AA". The L prefix is accepted and dropped.
    const Case cases[] = {
        {R"("plain")", "plain"},
        {R"("When ""Continuous Searches"" is checked")", "When \"Continuous Searches\" is checked"},
        {R"("The path \"%s\" is invalid.")", "The path \"%s\" is invalid."},
        {R"("a\tb\nc")", "a\tb\nc"},
        {R"("C:\\*.*")", "C:\\*.*"},
        {R"("\x41\101")", "AA"},
        {"\"caf\xe9\"", "caf\xe9"},      // Windows-1252 bytes stay as they are
        {R"("\q")", "\\q"},               // an unknown escape keeps its backslash
        {R"("")", ""},
        {R"(L"wide")", "wide"},
    };
    for (const auto& c : cases) {
        auto module = parse(std::string("STRINGTABLE\nBEGIN\n    7, ") + c.literal + "\nEND\n");
        EXPECT_EQ(module->string(7), c.text) << c.literal;
    }
}

TEST(StringTable, IdsAsExpressionsCommaOptionalMissingIdIsEmpty)
{
    // 1000 + 1 must end at the quote because no comma follows it, and 0x3F2 is 1010. The two
    // STRINGTABLE statements fill one table, so all the ids are found in the same module.
    auto module = parse("STRINGTABLE MOVEABLE DISCARDABLE\n{\n  1000 + 1 \"one\"\n  0x3F2, \"two\"\n}\n"
                        "STRINGTABLE BEGIN 16384, \"DMLERR_ADVACKTIMEOUT\" END\n");
    EXPECT_EQ(module->string(1001), "one");
    EXPECT_EQ(module->string(1010), "two");
    EXPECT_EQ(module->string(16384), "DMLERR_ADVACKTIMEOUT");
    // A missing id gives nullopt, which callers can tell from a string that is present but empty.
    EXPECT_EQ(module->string(1002), std::nullopt);
}

// --- Menus ------------------------------------------------------------------------------------

TEST(Menu, PopupsItemsSeparatorsAndOptions)
{
    // The doubled backslash sends \t to the parser as an escape, and the item's text then holds a
    // real tab. Options are written both with commas between them and without, and the nested
    // popup checks that an inner END closes only its own level.
    auto module = parse("3 MENU\n"
                        "BEGIN\n"
                        "    POPUP \"&Search\"\n"
                        "    BEGIN\n"
                        "        MENUITEM \"&Find String...\\tCTRL+F\", 1\n"
                        "        MENUITEM \"&Configure...\\tCTRL+C\", 2, CHECKED\n"
                        "        MENUITEM SEPARATOR\n"
                        "        MENUITEM \"C&lear Window\", 3, GRAYED CHECKED\n"
                        "        POPUP \"More\", GRAYED\n"
                        "        BEGIN\n"
                        "            MENUITEM \"Deep\", 4, INACTIVE, MENUBREAK\n"
                        "        END\n"
                        "    END\n"
                        "    MENUITEM \"B&rowse...\", 10\n"
                        "    MENUITEM \"A&bout...\", 30, HELP\n"
                        "END\n");
    // "#3" names the same menu as the number 3 in the script.
    const Menu* menu = module->menu(ResourceName::from("#3"));
    ASSERT_NE(menu, nullptr);
    ASSERT_EQ(menu->items.size(), 3u);
    const MenuItem& search = menu->items[0];
    EXPECT_TRUE(search.is_popup);
    EXPECT_EQ(search.text, "&Search");
    EXPECT_EQ(search.id, 0);
    // The separator and the nested popup count as items, so the positions below follow the
    // script's order line by line.
    ASSERT_EQ(search.popup.size(), 5u);
    EXPECT_EQ(search.popup[0].text, "&Find String...\tCTRL+F");
    EXPECT_EQ(search.popup[0].id, 1);
    EXPECT_FALSE(search.popup[0].checked || search.popup[0].grayed);
    EXPECT_TRUE(search.popup[1].checked);
    EXPECT_TRUE(search.popup[2].separator);
    EXPECT_EQ(search.popup[2].id, 0);
    EXPECT_TRUE(search.popup[3].grayed && search.popup[3].checked);
    EXPECT_TRUE(search.popup[4].is_popup && search.popup[4].grayed);
    ASSERT_EQ(search.popup[4].popup.size(), 1u);
    EXPECT_TRUE(search.popup[4].popup[0].inactive && search.popup[4].popup[0].menu_break);
    EXPECT_EQ(menu->items[1].text, "B&rowse...");
    EXPECT_EQ(menu->items[1].id, 10);
    EXPECT_FALSE(menu->items[1].is_popup);
    EXPECT_TRUE(menu->items[2].help);
}

// --- Accelerators -----------------------------------------------------------------------------

TEST(Accelerators, KeysAndModifiers)
{
    struct Case {
        const char* entry;
        WORD key;
        WORD id;
        bool virtkey, control, shift, alt;
    };
    // A caret turns a letter into its control character: F is 0x46, less 0x40 gives 6, and a small
    // c gives 3 just as a capital would. A quoted letter is made a capital only with VIRTKEY;
    // without it "a" and "A" remain different keys. A key may also be a plain number, as in 0x70
    // and 65.
    const Case cases[] = {
        {R"("^F", 1)", 6, 1, false, false, false, false}, // the control character Ctrl+F types
        {R"("^c", 6)", 3, 6, false, false, false, false},
        {R"("F", 1, VIRTKEY, CONTROL)", 'F', 1, true, true, false, false},
        {R"("c", 2, VIRTKEY, CONTROL)", 'C', 2, true, true, false, false}, // virtual keys of letters are capitals
        {R"("a", 3)", 'a', 3, false, false, false, false},
        {R"("A", 3, ASCII, ALT)", 'A', 3, false, false, false, true},
        {R"(0x70, 4, VIRTKEY, SHIFT, ALT)", 0x70, 4, true, false, true, true},
        {R"(65, 5, ASCII)", 65, 5, false, false, false, false},
    };
    for (const auto& c : cases) {
        auto module = parse(std::string("2 ACCELERATORS\nBEGIN\n    ") + c.entry + "\nEND\n");
        const AcceleratorTable* table = module->accelerators(ResourceName::id(2));
        ASSERT_NE(table, nullptr);
        ASSERT_EQ(table->entries.size(), 1u);
        const Accelerator& a = table->entries[0];
        EXPECT_EQ(a.key, c.key) << c.entry;
        EXPECT_EQ(a.id, c.id) << c.entry;
        EXPECT_EQ((std::vector<bool>{a.virtkey, a.control, a.shift, a.alt}),
                  (std::vector<bool>{c.virtkey, c.control, c.shift, c.alt}))
            << c.entry;
    }
}

// --- Names, icons, modules --------------------------------------------------------------------

TEST(ResourceNames, IdsNamesAndCase)
{
    EXPECT_EQ(ResourceName::from(MAKEINTRESOURCE(5)), ResourceName::id(5));
    EXPECT_EQ(ResourceName::from("#123"), ResourceName::id(123));
    EXPECT_EQ(ResourceName::from("about"), ResourceName::name("ABOUT"));
    // Text after the digits makes the whole a name rather than the id 12.
    EXPECT_FALSE(ResourceName::from("#12x") == ResourceName::id(12));
    // Ids have 16 bits, at most 65535. A larger number stays a name instead of wrapping round to
    // 4464.
    EXPECT_FALSE(ResourceName::from("#70000").is_id());
    // An id and a name never match, even when the name is spelled with the same digit.
    EXPECT_FALSE(ResourceName::id(1) == ResourceName::name("1"));
    EXPECT_EQ(ResourceName::id(100).to_string(), "#100");

    // Names may be bare words or quoted, and quoting allows a space. The lookups use another case
    // to show that it does not matter.
    auto module = parse("AboutBox DIALOG 0, 0, 1, 1 BEGIN END\n\"Main Menu\" MENU BEGIN MENUITEM \"x\", 1 END\n");
    EXPECT_NE(module->dialog(ResourceName::from("ABOUTBOX")), nullptr);
    EXPECT_NE(module->menu(ResourceName::from("main menu")), nullptr);
    EXPECT_EQ(module->menu(ResourceName::from("aboutbox")), nullptr); // a dialog's name is no menu
}

TEST(Icons, EmbeddedFileByName)
{
    // Ten bytes do not make a complete icon, but the parser only has to hand them on unchanged.
    std::vector<uint8_t> ico = {0, 0, 1, 0, 1, 0, 32, 32, 16, 0};
    // The file name is given once in quotes and once bare; both must find the same entry of the
    // map. DISCARDABLE is skipped and must not be taken for the file's name.
    auto module = ResourceModule::parse("1 ICON \"ferret.ico\"\nAPP ICON DISCARDABLE ferret.ico\n", {{"ferret.ico", ico}});
    ASSERT_NE(module->icon(ResourceName::id(1)), nullptr);
    EXPECT_EQ(module->icon(ResourceName::id(1))->ico_bytes, ico);
    EXPECT_NE(module->icon(ResourceName::from("app")), nullptr);
}

TEST(Modules, RegisteredByInstance)
{
    register_module(0x2000, parse("STRINGTABLE BEGIN 1, \"library\" END"));
    ASSERT_NE(module_for(0x2000), nullptr);
    EXPECT_EQ(module_for(0x2000)->string(1), "library");
    // The handle must match exactly: a neighbouring value gives null, not the module registered
    // beside it.
    EXPECT_EQ(module_for(0x2001), nullptr);
    EXPECT_NE(program_instance(), 0);
}

// --- Errors -----------------------------------------------------------------------------------

struct ErrorCase {
    const char* script;
    const char* message; // the whole of it begins "file:line: "
};

class SyntaxError : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(SyntaxError, NamesTheLine)
{
    try {
        parse(GetParam().script);
        // Reached only when parse returns, which means that a faulty script was accepted.
        // Exceptions of other kinds are not caught below, so they fail the test as well.
        FAIL() << "parsed: " << GetParam().script;
    } catch (const std::runtime_error& e) {
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix and the message may go on after the expected part.
        EXPECT_EQ(std::string(e.what()).rfind(GetParam().message, 0), 0u) << "message: " << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, SyntaxError,
    ::testing::Values(
        ErrorCase{"STRINGTABLE\nBEGIN\n1, \"a\"\n", "<script>:4: missing END"},
        ErrorCase{"STRINGTABLE BEGIN\n1, \"abc\nEND\n", "<script>:2: unterminated string"},
        ErrorCase{"1 DIALOG 0,0,1,1\nBEGIN\nBUTTONX \"a\", 1, 0,0,1,1\nEND\n", "<script>:3: unknown control statement 'BUTTONX'"},
        ErrorCase{"1 DIALOG 0,0,1,1\nSTYLE WS_POPUP\nBEGIN\nEND\n", "<script>:2: unknown name 'WS_POPUP'"},
        ErrorCase{"1 DIALOG 0,0,1,1\nBEGIN\nLTEXT \"a\", 1, 0,0,1\nEND\n", "<script>:4: expected ','"},
        ErrorCase{"STRINGTABLE BEGIN\n1 \"a\"\n1 \"b\"\nEND\n", "<script>:3: duplicate string id 1"},
        ErrorCase{"100 DIALOG 0,0,1,1 BEGIN END\n\n100 DIALOG 0,0,1,1 BEGIN END\n", "<script>:3: duplicate DIALOG #100"},
        ErrorCase{"2 ACCELERATORS BEGIN\n\"^1\", 1\nEND\n", "<script>:2: bad control character"},
        ErrorCase{"2 ACCELERATORS BEGIN\n\"ab\", 1\nEND\n", "<script>:2: an accelerator key must be one character"},
        ErrorCase{"2 ACCELERATORS BEGIN\n\"a\", 1, VIRTKEY, FAST\nEND\n", "<script>:2: unknown accelerator option 'FAST'"},
        ErrorCase{"3 MENU BEGIN\nITEM \"x\", 1\nEND\n", "<script>:2: expected MENUITEM, POPUP or END"},
        ErrorCase{"\n1 BITMAPX \"a.bmp\"\n", "<script>:2: unknown resource type 'BITMAPX'"},
        ErrorCase{"1 DIALOG 0,0,1,1 STYLE 4 / (2 - 2) BEGIN END", "<script>:1: division by zero"},
        ErrorCase{"#include \"x.h\"\n", "<script>:1: preprocessor directive left in the script"},
        ErrorCase{"STRINGTABLE BEGIN 70000, \"a\" END", "<script>:1: string id out of range"},
        ErrorCase{"STRINGTABLE BEGIN 1, \"a\" END\n1 ICON \"x.ico\"\n", "<script>:2: file 'x.ico' was not embedded"},
        ErrorCase{"1 DIALOG 0,0,1,1 BEGIN LTEXT \"a\", 1, 0,0,1,1 @ END", "<script>:1: unexpected character '@'"},
        // The preprocessor's line markers decide the file and line that an error names.
        ErrorCase{"# 1 \"ferret.rc\"\n# 1 \"common.rc\" 1\nSTRINGTABLE BEGIN\n1, \"a\"\nEND\n# 40 \"ferret.rc\" 2\n\n3 MENU BEGIN MENUITEM \"x\" 1 END\n",
                  "ferret.rc:41: expected ','"},
        ErrorCase{"# 1 \"ferret.rc\"\n# 1 \"common.rc\" 1\nSTRINGTABLE BEGIN\n1, 2\nEND\n", "common.rc:2: expected the string"}),
    [](const auto& info) {
        // The first colon followed by a space ends the "file:line" part, since the colon before
        // the line number has none after it. "<script>:4: missing END" thus becomes MissingEND_0.
        std::string message = info.param.message;
        return test_name(message.substr(message.find(": ") + 2), info.index);
    });

} // namespace
