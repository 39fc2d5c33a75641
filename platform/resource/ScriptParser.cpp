// The resource script parser: STRINGTABLE, MENU, ACCELERATORS, DIALOG and DIALOGEX, ICON.
// The script has been through the preprocessor, so every #define'd name is a number here.
#include "ScriptLexer.h"
#include "win16/resource/Resources.h"

#include <algorithm>
#include <cctype>

namespace win16::res {

namespace {

// Window and control style bits that the statements imply (their Windows values).
constexpr DWORD kWsPopup = 0x80000000;
constexpr DWORD kWsChild = 0x40000000;
constexpr DWORD kWsVisible = 0x10000000;
// Two bits, one of which is kWsBorder, so a captioned window has a border too.
constexpr DWORD kWsCaption = 0x00C00000;
constexpr DWORD kWsBorder = 0x00800000;
constexpr DWORD kWsVscroll = 0x00200000;
constexpr DWORD kWsSysmenu = 0x00080000;
constexpr DWORD kWsGroup = 0x00020000;
constexpr DWORD kWsTabstop = 0x00010000;
constexpr DWORD kDsSetfont = 0x00000040;

// These and the button kinds below are numbers held in the low bits of the style, not separate
// flags.
constexpr DWORD kSsLeft = 0, kSsCenter = 1, kSsRight = 2, kSsIcon = 3;
// Combining two kinds with '|' yields a third: CHECKBOX (2) given the extra style 1 becomes 3, an
// automatic check box.
constexpr DWORD kBsPushbutton = 0, kBsDefpushbutton = 1, kBsCheckbox = 2, kBsAutocheckbox = 3,
                kBsRadiobutton = 4, kBs3state = 5, kBsAuto3state = 6, kBsGroupbox = 7,
                kBsAutoradiobutton = 9;
constexpr DWORD kEsLeft = 0;
constexpr DWORD kLbsNotify = 1;
constexpr DWORD kCbsSimple = 1;
constexpr DWORD kSbsHorz = 0;

bool same_word(const std::string& a, const char* b)
{
    // Just the script's word is raised to capitals, so b must already be written in capitals.
    // Comparing lengths first keeps a prefix from matching: "MENUS" is not "MENU".
    size_t n = std::char_traits<char>::length(b);
    if (a.size() != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

// Memory and load options that Windows 3.1 resource scripts carry; they mean nothing here.
bool is_memory_option(const Token& t)
{
    static const char* const options[] = {"MOVEABLE", "FIXED", "PURE", "IMPURE", "PRELOAD", "LOADONCALL", "DISCARDABLE", "SHARED", "NONSHARED"};
    if (t.kind != Token::Kind::Word)
        return false;
    return std::any_of(std::begin(options), std::end(options), [&](const char* o) { return same_word(t.text, o); });
}

// How a control statement reads and what it implies.
struct ControlStatement {
    // In capitals, as same_word() requires.
    const char* keyword;
    const char* class_name;
    DWORD style;     // the statement's defaults, WS_CHILD | WS_VISIBLE included
    // When true, a text and a comma come before the control's id; when false, the statement starts
    // with the id.
    bool has_text;
};

// control() looks a keyword up here to get the class, the starting style and whether a text is
// read. Supporting another statement with the usual layout takes just a new row; ICON needs a
// branch of its own there because its size may be left out.
const ControlStatement kControlStatements[] = {
    {"LTEXT", "STATIC", kWsChild | kWsVisible | kWsGroup | kSsLeft, true},
    {"CTEXT", "STATIC", kWsChild | kWsVisible | kWsGroup | kSsCenter, true},
    {"RTEXT", "STATIC", kWsChild | kWsVisible | kWsGroup | kSsRight, true},
    {"ICON", "STATIC", kWsChild | kWsVisible | kSsIcon, true},
    {"PUSHBUTTON", "BUTTON", kWsChild | kWsVisible | kWsTabstop | kBsPushbutton, true},
    {"DEFPUSHBUTTON", "BUTTON", kWsChild | kWsVisible | kWsTabstop | kBsDefpushbutton, true},
    {"CHECKBOX", "BUTTON", kWsChild | kWsVisible | kWsTabstop | kBsCheckbox, true},
    {"AUTOCHECKBOX", "BUTTON", kWsChild | kWsVisible | kWsTabstop | kBsAutocheckbox, true},
    {"RADIOBUTTON", "BUTTON", kWsChild | kWsVisible | kWsTabstop | kBsRadiobutton, true},
    {"AUTORADIOBUTTON", "BUTTON", kWsChild | kWsVisible | kWsTabstop | kBsAutoradiobutton, true},
    {"STATE3", "BUTTON", kWsChild | kWsVisible | kWsTabstop | kBs3state, true},
    {"AUTO3STATE", "BUTTON", kWsChild | kWsVisible | kWsTabstop | kBsAuto3state, true},
    {"GROUPBOX", "BUTTON", kWsChild | kWsVisible | kBsGroupbox, true},
    {"EDITTEXT", "EDIT", kWsChild | kWsVisible | kWsTabstop | kWsBorder | kEsLeft, false},
    {"LISTBOX", "LISTBOX", kWsChild | kWsVisible | kWsBorder | kLbsNotify, false},
    {"COMBOBOX", "COMBOBOX", kWsChild | kWsVisible | kWsTabstop | kCbsSimple, false},
    {"SCROLLBAR", "SCROLLBAR", kWsChild | kWsVisible | kSbsHorz, false},
};

// The predefined classes, by name and by the atom numbers a template may give instead.
std::string predefined_class(const std::string& name)
{
    // A match returns the capital spelling from the table, so "button" and "Button" both become
    // "BUTTON". Other names pass through unchanged, with their case kept.
    static const char* const names[] = {"BUTTON", "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX"};
    for (const char* n : names)
        if (same_word(name, n))
            return n;
    return name;
}

} // namespace

// A recursive descent parser that makes one pass over the token list. Each method starts at the
// current token, consumes what it recognises and leaves m_pos on the token after it; what it
// builds is returned or stored in m_module. The first error is thrown as a ScriptError, so a
// partly filled module is not handed out.
class ScriptParser final {
public:
    // The whole script is split into tokens here, so an unreadable token anywhere is reported
    // before parsing starts. The loader is kept by reference and must outlive run().
    ScriptParser(const std::string& script, const ResourceModule::FileLoader& load)
        : m_lexer(script)
        , m_tokens(m_lexer.tokens())
        , m_load(load)
    {
    }

    std::unique_ptr<ResourceModule> run()
    {
        m_module = std::make_unique<ResourceModule>();
        while (peek().kind != Token::Kind::End)
            statement();
        // Ownership passes to the caller and m_module is left empty, so a parser serves for one
        // run.
        return std::move(m_module);
    }

private:
    // Token access.
    const Token& peek(size_t ahead = 0) const
    {
        // Looking past the end yields the last token, which is End, so callers need no bounds
        // checks of their own.
        size_t i = std::min(m_pos + ahead, m_tokens.size() - 1);
        return m_tokens[i];
    }
    // Stays on End once it is reached. The returned reference remains valid as parsing goes on,
    // because the token list no longer changes; callers use this to keep the token an error should
    // point at.
    const Token& next()
    {
        const Token& t = peek();
        if (m_pos < m_tokens.size() - 1)
            ++m_pos;
        return t;
    }
    bool at_word(const char* word, size_t ahead = 0) const
    {
        // The kind is tested as well as the text, so a quoted "BEGIN" is a string and does not
        // open a block.
        const Token& t = peek(ahead);
        return t.kind == Token::Kind::Word && same_word(t.text, word);
    }
    bool at_punct(char c) const { return peek().kind == Token::Kind::Punct && peek().text[0] == c; }
    // Consumes the mark when it matches and otherwise leaves the position untouched, which is how
    // the optional parts of a statement are tested.
    bool accept_punct(char c)
    {
        if (!at_punct(c))
            return false;
        next();
        return true;
    }
    // Takes the token to blame, for errors found after the parser has moved on. The other overload
    // blames the current token.
    [[noreturn]] void fail(const std::string& message, const Token& at) const
    {
        throw ScriptError(m_lexer.files()[at.file], at.line, message);
    }
    [[noreturn]] void fail(const std::string& message) const { fail(message, peek()); }

    static std::string describe(const Token& t)
    {
        switch (t.kind) {
        case Token::Kind::End: return "end of file";
        case Token::Kind::String: return "string \"" + t.text + "\"";
        // Uses the number as it was written, so 0x10 is reported as 0x10 and not as 16.
        case Token::Kind::Number: return "number " + t.text;
        default: return "'" + t.text + "'";
        }
    }

    void expect_punct(char c, const char* what)
    {
        if (!accept_punct(c))
            fail(std::string("expected ") + what + " but found " + describe(peek()));
    }
    void comma() { expect_punct(',', "','"); }

    // Takes one string token; a second string right after it is not joined to the first.
    std::string string_literal(const char* what)
    {
        if (peek().kind != Token::Kind::String)
            fail(std::string("expected ") + what + " (a quoted string) but found " + describe(peek()));
        return next().text;
    }

    // Either opening form may be closed by either closing form, since the parser does not remember
    // which one it saw.
    bool at_begin() const { return at_word("BEGIN") || at_punct('{'); }
    bool at_end() const { return at_word("END") || at_punct('}'); }
    void begin_block()
    {
        if (!at_begin())
            fail("expected BEGIN or '{' but found " + describe(peek()));
        next();
    }
    // END or '}' closing the block; end of file inside a block is an error.
    bool accept_end()
    {
        // This test is what ends the block loops when an END is missing: next() does not move past
        // the End token, so a loop waiting for the block to close would otherwise run forever.
        if (peek().kind == Token::Kind::End)
            fail("missing END");
        if (!at_end())
            return false;
        next();
        return true;
    }

    void skip_memory_options()
    {
        while (is_memory_option(peek()))
            next();
    }

    // Expressions: C's operators that resource scripts use, with C's precedence; NOT is ~.
    uint32_t expression() { return or_expr(); }
    // The weakest operator. Each level reads its operands through the next tighter level and loops
    // over its own operators, which makes them group from the left. For 1 | 2 + 3 * 4, mul_expr()
    // gives 12, add_expr() gives 14, and the result here is 15.
    uint32_t or_expr()
    {
        uint32_t v = xor_expr();
        while (accept_punct('|'))
            v |= xor_expr();
        return v;
    }
    uint32_t xor_expr()
    {
        uint32_t v = and_expr();
        while (accept_punct('^'))
            v ^= and_expr();
        return v;
    }
    // Weaker than '+', as in C: 6 & 3 + 1 is 6 & 4, which is 4.
    uint32_t and_expr()
    {
        uint32_t v = add_expr();
        while (accept_punct('&'))
            v &= add_expr();
        return v;
    }
    uint32_t add_expr()
    {
        // Arithmetic is unsigned and wraps at 32 bits: 1 - 2 gives 0xFFFFFFFF, which word_value()
        // and signed_value() then read as -1.
        uint32_t v = mul_expr();
        for (;;) {
            if (accept_punct('+'))
                v += mul_expr();
            else if (accept_punct('-'))
                v -= mul_expr();
            else
                return v;
        }
    }
    uint32_t mul_expr()
    {
        uint32_t v = unary_expr();
        for (;;) {
            if (at_punct('*')) {
                next();
                v *= unary_expr();
            } else if (at_punct('/') || at_punct('%')) {
                // The operator token is kept so that a division by zero is reported at the '/' or
                // '%' and not after the divisor.
                const Token& op = next();
                uint32_t d = unary_expr();
                if (d == 0)
                    fail("division by zero", op);
                v = op.text[0] == '/' ? v / d : v % d;
            } else {
                return v;
            }
        }
    }
    uint32_t unary_expr()
    {
        // Subtracting from an unsigned zero gives the two's complement: -1 becomes 0xFFFFFFFF. The
        // recursion allows stacked signs such as -~5.
        if (accept_punct('-'))
            return 0u - unary_expr();
        if (accept_punct('+'))
            return unary_expr();
        if (accept_punct('~'))
            return ~unary_expr();
        // Here NOT is a plain complement of the value that follows. In a style, a NOT that starts
        // a term is taken by style_expression() before it gets this far.
        if (at_word("NOT")) {
            next();
            return ~unary_expr();
        }
        if (accept_punct('(')) {
            uint32_t v = expression();
            expect_punct(')', "')'");
            return v;
        }
        if (peek().kind == Token::Kind::Number)
            return next().number;
        // Names should have been replaced by numbers already, so a word here is most likely a
        // missing #define, and the message says so.
        if (peek().kind == Token::Kind::Word)
            fail("unknown name '" + peek().text + "' (not #define'd?)");
        fail("expected a number but found " + describe(peek()));
    }
    // Lists the tokens that unary_expr() accepts as a beginning, so the two must be changed
    // together.
    bool at_expression_start() const
    {
        const Token& t = peek();
        if (t.kind == Token::Kind::Number)
            return true;
        if (t.kind == Token::Kind::Punct)
            return t.text == "-" || t.text == "+" || t.text == "~" || t.text == "(";
        return at_word("NOT");
    }

    // A style: terms joined by '|' that add to `start`; a term written NOT x takes x's bits away.
    DWORD style_expression(DWORD start)
    {
        // Terms apply from left to right and are read with xor_expr(), which leaves each '|' to
        // this loop. Starting from WS_CHILD | WS_VISIBLE (0x50000000), the term NOT 0x10000000
        // leaves 0x40000000. With expression() instead, one NOT would swallow the terms after it.
        DWORD v = start;
        do {
            if (at_word("NOT")) {
                next();
                v &= ~xor_expr();
            } else {
                v |= xor_expr();
            }
        } while (accept_punct('|'));
        return v;
    }

    // Accepts 0 to 65535, and -32768 to -1 in two's complement: -1 arrives as 0xFFFFFFFF, passes
    // because s is -1, and is returned as 0xFFFF. 70000 fails because s is positive and above the
    // limit.
    WORD word_value(const char* what)
    {
        const Token& at = peek();
        uint32_t v = expression();
        int32_t s = static_cast<int32_t>(v);
        if (v > 0xFFFF && (s < -32768 || s > 0))
            fail(std::string(what) + " out of range", at);
        return static_cast<WORD>(v);
    }
    // Covers both the signed and the unsigned 16-bit range and keeps the sign, so -1 comes back as
    // -1 and 65535 as 65535. Callers that store a WORD cast it, and the two then become the same
    // value.
    int signed_value(const char* what)
    {
        const Token& at = peek();
        int32_t v = static_cast<int32_t>(expression());
        if (v < -32768 || v > 65535)
            fail(std::string(what) + " out of range", at);
        return v;
    }

    // A resource's name: a number (expression) or a word or string, compared without case.
    ResourceName resource_name()
    {
        const Token& t = peek();
        // NOT is excluded because it begins an expression; other words are taken as names, even
        // ones that are keywords elsewhere.
        if (t.kind == Token::Kind::String || (t.kind == Token::Kind::Word && !at_word("NOT"))) {
            next();
            return ResourceName::name(t.text);
        }
        return ResourceName::id(word_value("resource id"));
    }

    // A name written where a template names another resource (MENU, an ICON control's text):
    // "#id" for a number.
    std::string name_reference()
    {
        // The number 100 becomes "#100", while a word or string is returned as written.
        if (peek().kind == Token::Kind::String || peek().kind == Token::Kind::Word)
            return next().text;
        return "#" + std::to_string(word_value("resource id"));
    }

    // Reads one top-level statement. STRINGTABLE and the common options have no name in front and
    // must be tested first, or resource_name() would take their keyword for a resource's name.
    void statement()
    {
        if (at_word("STRINGTABLE")) {
            next();
            string_table();
            return;
        }
        if (skip_common_option())
            return;
        const Token& name_token = peek();
        ResourceName name = resource_name();
        const Token& type = peek();
        if (type.kind != Token::Kind::Word)
            fail("expected a resource type after " + describe(name_token) + " but found " + describe(type));
        next();
        // The body is parsed as an argument, before add() runs. An error inside the body is
        // therefore reported ahead of a duplicate name, and name_token lets add() point back to
        // the start of the statement.
        if (same_word(type.text, "MENU"))
            add(m_module->m_menus, name, menu(), "MENU", name_token);
        else if (same_word(type.text, "ACCELERATORS"))
            add(m_module->m_accelerators, name, accelerators(), "ACCELERATORS", name_token);
        else if (same_word(type.text, "DIALOG"))
            add(m_module->m_dialogs, name, dialog(false), "DIALOG", name_token);
        else if (same_word(type.text, "DIALOGEX"))
            add(m_module->m_dialogs, name, dialog(true), "DIALOG", name_token);
        else if (same_word(type.text, "ICON"))
            add(m_module->m_icons, name, icon(), "ICON", name_token);
        else
            fail("unknown resource type '" + type.text + "'", type);
    }

    // Rejects a second resource with the same name in the same list. DIALOG and DIALOGEX share one
    // list, so they cannot reuse each other's names, while a MENU and a DIALOG may both be 100.
    template <typename T>
    void add(std::vector<std::pair<ResourceName, T>>& list, const ResourceName& name, T value, const char* type, const Token& at)
    {
        for (const auto& [n, _] : list)
            if (n == name)
                fail(std::string("duplicate ") + type + " " + name.to_string(), at);
        list.emplace_back(name, std::move(value));
    }

    // Optional statements between a resource's header and its block that mean nothing here.
    bool skip_common_option()
    {
        // The language and sublanguage are still parsed as full expressions, so that a mistake in
        // them is reported and the position ends up after them; the values are dropped.
        if (at_word("LANGUAGE")) {
            next();
            expression();
            comma();
            expression();
            return true;
        }
        if (at_word("VERSION") || at_word("CHARACTERISTICS")) {
            next();
            expression();
            return true;
        }
        return false;
    }

    // Entries from every STRINGTABLE go into the same m_strings, so an id must be unique across
    // the whole script and not just within its block.
    void string_table()
    {
        skip_memory_options();
        while (skip_common_option()) {
        }
        begin_block();
        while (!accept_end()) {
            const Token& at = peek();
            WORD id = word_value("string id");
            // The comma between id and string is optional, hence the ignored result.
            accept_punct(',');
            std::string text = string_literal("the string");
            if (!m_module->m_strings.emplace(id, std::move(text)).second)
                fail("duplicate string id " + std::to_string(id), at);
        }
    }

    Menu menu()
    {
        skip_memory_options();
        while (skip_common_option()) {
        }
        Menu m;
        begin_block();
        m.items = menu_items();
        return m;
    }

    // Reads options in any order until a token that is not one. The commas between them are
    // optional, so both ", GRAYED, CHECKED" and "GRAYED CHECKED" set two flags. The next() at the
    // bottom consumes whichever word matched.
    void menu_options(MenuItem& item)
    {
        for (;;) {
            accept_punct(',');
            if (at_word("GRAYED"))
                item.grayed = true;
            else if (at_word("CHECKED"))
                item.checked = true;
            else if (at_word("HELP"))
                item.help = true;
            else if (at_word("INACTIVE"))
                item.inactive = true;
            else if (at_word("MENUBREAK"))
                item.menu_break = true;
            else if (at_word("MENUBARBREAK"))
                item.menu_bar_break = true;
            else
                return;
            next();
        }
    }

    // The items up to and including the END of their block.
    std::vector<MenuItem> menu_items()
    {
        std::vector<MenuItem> items;
        while (!accept_end()) {
            MenuItem item;
            if (at_word("MENUITEM")) {
                next();
                // A separator has no text, id or options; those members keep their defaults.
                if (at_word("SEPARATOR")) {
                    next();
                    item.separator = true;
                } else {
                    item.text = string_literal("the item's text");
                    comma();
                    // Allows negative ids: -1 is stored as 0xFFFF.
                    item.id = static_cast<WORD>(signed_value("command id"));
                    menu_options(item);
                }
            } else if (at_word("POPUP")) {
                next();
                item.is_popup = true;
                item.text = string_literal("the popup's text");
                menu_options(item);
                begin_block();
                // The recursive call consumes the END of the popup's own block, so the loop here
                // continues with the item after the popup, to any depth of nesting.
                item.popup = menu_items();
            } else {
                fail("expected MENUITEM, POPUP or END but found " + describe(peek()));
            }
            items.push_back(std::move(item));
        }
        return items;
    }

    // Each entry is key, id and then options. A key given as a string cannot be turned into a
    // number until the options are known, because VIRTKEY changes its meaning, so its text is held
    // in key_text until the end of the entry.
    AcceleratorTable accelerators()
    {
        skip_memory_options();
        while (skip_common_option()) {
        }
        AcceleratorTable table;
        begin_block();
        while (!accept_end()) {
            const Token& at = peek();
            Accelerator a;
            std::string key_text;
            bool from_string = false;
            if (peek().kind == Token::Kind::String) {
                key_text = next().text;
                from_string = true;
            } else {
                a.key = word_value("key");
            }
            comma();
            a.id = static_cast<WORD>(signed_value("command id"));
            // Kept just to reject an entry that also says VIRTKEY; without either word the key is
            // a character.
            bool ascii = false;
            // Every option needs its comma here, unlike in a menu, so the entry ends at the first
            // token that is not one.
            while (accept_punct(',')) {
                const Token& option = peek();
                if (option.kind != Token::Kind::Word)
                    fail("expected an accelerator option but found " + describe(option));
                next();
                if (same_word(option.text, "VIRTKEY"))
                    a.virtkey = true;
                else if (same_word(option.text, "ASCII"))
                    ascii = true;
                else if (same_word(option.text, "CONTROL"))
                    a.control = true;
                else if (same_word(option.text, "SHIFT"))
                    a.shift = true;
                else if (same_word(option.text, "ALT"))
                    a.alt = true;
                else if (same_word(option.text, "NOINVERT"))
                    a.noinvert = true;
                else
                    fail("unknown accelerator option '" + option.text + "'", option);
            }
            if (a.virtkey && ascii)
                fail("an accelerator cannot be both VIRTKEY and ASCII", at);
            if (from_string) {
                if (key_text.size() == 2 && key_text[0] == '^') {
                    // "^F": the control character Ctrl+F types.
                    char c = static_cast<char>(std::toupper(static_cast<unsigned char>(key_text[1])));
                    // The characters '@' to '_' map to the control codes 0 to 31; "^F" gives 'F' -
                    // '@' = 70 - 64 = 6. A small letter has been raised to its capital first.
                    if (c < '@' || c > '_')
                        fail("bad control character \"" + key_text + "\"", at);
                    if (a.virtkey)
                        fail("\"^x\" cannot be a VIRTKEY", at);
                    a.key = static_cast<WORD>(c - '@');
                } else if (key_text.size() == 1) {
                    // Unsigned, so that a character of 0x80 or above does not turn into a large
                    // key when widened. "a" gives 97, or 65 with VIRTKEY.
                    unsigned char c = static_cast<unsigned char>(key_text[0]);
                    // A virtual key's code for a letter is the capital letter.
                    a.key = a.virtkey ? static_cast<WORD>(std::toupper(c)) : c;
                } else {
                    fail("an accelerator key must be one character or \"^x\"", at);
                }
            }
            table.entries.push_back(a);
        }
        return table;
    }

    // Reads the position and size, then the option statements in any order, then the controls up
    // to END. The extended flag admits the extra DIALOGEX values, some of which are read and
    // dropped.
    DialogTemplate dialog(bool extended)
    {
        DialogTemplate d;
        d.extended = extended;
        skip_memory_options();
        d.x = signed_value("x");
        comma();
        d.y = signed_value("y");
        comma();
        d.cx = signed_value("width");
        comma();
        d.cy = signed_value("height");
        if (extended && accept_punct(','))
            expression(); // help id
        // The style is put together after the loop because CAPTION and FONT add bits to it and may
        // come before STYLE. A repeated statement replaces the earlier one.
        bool has_style = false, has_caption = false;
        DWORD style = 0;
        for (;;) {
            if (at_word("STYLE")) {
                next();
                style = style_expression(0);
                has_style = true;
            } else if (at_word("EXSTYLE")) {
                next();
                d.ex_style = style_expression(0);
            } else if (at_word("CAPTION")) {
                next();
                d.caption = string_literal("the caption");
                has_caption = true;
            } else if (at_word("FONT")) {
                next();
                d.font_size = signed_value("font size");
                comma();
                d.font_name = string_literal("the font name");
                // All three are optional and their values are not stored, but they have to be read
                // or the next statement would start in the middle of them.
                if (extended) // weight, italic, character set
                    for (int i = 0; i < 3 && accept_punct(','); ++i)
                        expression();
            } else if (at_word("MENU")) {
                next();
                d.menu = name_reference();
            } else if (at_word("CLASS")) {
                next();
                d.class_name = name_reference();
            } else if (!skip_common_option()) {
                // The first token that is no option ends the header; begin_block() then reports it
                // unless it opens the block.
                break;
            }
        }
        // Without STYLE a dialog is a bordered popup with a system menu.
        d.style = has_style ? style : (kWsPopup | kWsBorder | kWsSysmenu);
        // Depends on the statement and not on its text, so CAPTION "" also gives a title bar. With
        // no STYLE the result is 0x80880000 | 0x00C00000 = 0x80C80000.
        if (has_caption)
            d.style |= kWsCaption;
        // Tells readers of the template that it carries a font, so the bit goes with a font name
        // that is not empty.
        if (!d.font_name.empty())
            d.style |= kDsSetfont;
        begin_block();
        while (!accept_end())
            d.controls.push_back(control(extended));
        return d;
    }

    // A control's text: a string, or for an icon a name or number ("#id").
    std::string control_text()
    {
        if (peek().kind == Token::Kind::String)
            return next().text;
        return name_reference();
    }

    // Handles two layouts. The general CONTROL statement names its class and puts the style before
    // the position; the others take class and default style from kControlStatements and put an
    // optional style after the position.
    DialogControl control(bool extended)
    {
        const Token& keyword = peek();
        if (keyword.kind != Token::Kind::Word)
            fail("expected a control statement but found " + describe(keyword));
        DialogControl c;
        if (same_word(keyword.text, "CONTROL")) {
            next();
            c.text = control_text();
            comma();
            c.id = signed_value("control id");
            comma();
            // A word or string is a class name; anything else must be an expression that gives a
            // class atom.
            if (peek().kind == Token::Kind::String || peek().kind == Token::Kind::Word) {
                c.class_name = predefined_class(next().text);
            } else {
                const Token& at = peek();
                uint32_t atom = expression();
                static const char* const atoms[] = {"BUTTON", "EDIT", "STATIC", "LISTBOX", "SCROLLBAR", "COMBOBOX"};
                // The check keeps the index within the table: 0x80 is BUTTON, 0x82 is entry 2,
                // STATIC, and 0x85 is COMBOBOX.
                if (atom < 0x80 || atom > 0x85)
                    fail("unknown control class " + std::to_string(atom), at);
                c.class_name = atoms[atom - 0x80];
            }
            comma();
            // CONTROL starts with child and visible already set, so hiding the control takes an
            // explicit NOT WS_VISIBLE.
            c.style = style_expression(kWsChild | kWsVisible);
            comma();
            position(c);
            // CONTROL's style came before the position: what follows is [, exstyle [, help id]].
            if (accept_punct(',')) {
                c.ex_style = style_expression(0);
                if (extended && accept_punct(','))
                    expression();
            }
            control_data(extended);
            return c;
        }
        const ControlStatement* statement = nullptr;
        for (const auto& s : kControlStatements)
            if (same_word(keyword.text, s.keyword))
                statement = &s;
        if (!statement)
            fail("unknown control statement '" + keyword.text + "'", keyword);
        next();
        c.class_name = statement->class_name;
        if (statement->has_text) {
            c.text = control_text();
            comma();
        }
        // The id may be negative; -1 is commonly given to labels that the program does not
        // address.
        c.id = signed_value("control id");
        comma();
        c.style = statement->style;
        if (same_word(keyword.text, "ICON")) {
            // ICON text, id, x, y [, cx, cy [, style [, exstyle]]]
            c.x = signed_value("x");
            comma();
            c.y = signed_value("y");
            // For an icon the size may be left out. A comma after y commits the statement to both
            // width and height, and only then can a style follow.
            if (accept_punct(',')) {
                c.cx = signed_value("width");
                comma();
                c.cy = signed_value("height");
                optional_tail(c, extended);
            }
            return c;
        }
        position(c);
        optional_tail(c, extended);
        return c;
    }

    // The four values are all required; a statement that allows fewer has to read them itself, as
    // ICON does.
    void position(DialogControl& c)
    {
        c.x = signed_value("x");
        comma();
        c.y = signed_value("y");
        comma();
        c.cx = signed_value("width");
        comma();
        c.cy = signed_value("height");
    }

    // [, style [, exstyle [, help id]]] after the position, and a DIALOGEX control's data block.
    void optional_tail(DialogControl& c, bool extended)
    {
        // Each later value can be given only when the ones before it are. The first test gives a
        // clearer message than expression() would, and the style may remove defaults too: EDITTEXT
        // with NOT 0x00800000 loses its border.
        if (accept_punct(',')) {
            if (!at_expression_start())
                fail("expected a style but found " + describe(peek()));
            // A statement's own style adds to its defaults.
            c.style = style_expression(c.style);
            if (accept_punct(',')) {
                c.ex_style = style_expression(0);
                if (extended && accept_punct(','))
                    expression();
            }
        }
        control_data(extended);
    }

    // A DIALOGEX control may carry a block of creation data; it is read past.
    void control_data(bool extended)
    {
        // The data is not interpreted: tokens are dropped up to the first END or '}'. In a plain
        // DIALOG the block is left alone, and control() then rejects its opening token.
        if (extended && at_begin()) {
            next();
            while (!accept_end())
                next();
        }
    }

    // Loads the file straight away, so a missing or malformed icon stops the parse. The loader is
    // also given the name of the script file that holds the statement, taken from the file name's
    // token.
    Icon icon()
    {
        skip_memory_options();
        const Token& at = peek();
        std::string file;
        if (at.kind == Token::Kind::String || at.kind == Token::Kind::Word)
            file = next().text;
        else
            fail("expected the icon's file name but found " + describe(at));
        Icon icon;
        try {
            icon.ico_bytes = m_load(file, m_lexer.files()[at.file]);
        } catch (const ScriptError&) {
            // Already carries a file and line, so it is passed on; the handler below would put a
            // second position in front of its message.
            throw;
        } catch (const std::exception& e) {
            // Gives a loader's error the position of the file name in the script.
            fail(e.what(), at);
        }
        // Checks the six-byte ICO header, whose 16-bit fields are little-endian: a reserved 0,
        // type 1 and an image count that is not 0. The bytes 00 00 01 00 02 00 pass as an icon
        // file with two images. The size is tested first so that the indexing stays in range; the
        // images themselves are not examined here.
        if (icon.ico_bytes.size() < 6 || icon.ico_bytes[0] != 0 || icon.ico_bytes[1] != 0 || icon.ico_bytes[2] != 1
            || icon.ico_bytes[3] != 0 || (icon.ico_bytes[4] == 0 && icon.ico_bytes[5] == 0))
            fail("'" + file + "' is not an icon file", at);
        return icon;
    }

    // Must stay declared before m_tokens: members are initialised in declaration order, and
    // m_tokens refers to the list inside this lexer.
    ScriptLexer m_lexer;
    const std::vector<Token>& m_tokens;
    const ResourceModule::FileLoader& m_load;
    // Index of the current token; next() keeps it from passing the final End token.
    size_t m_pos = 0;
    std::unique_ptr<ResourceModule> m_module;
};

// The parser is a temporary that lives until run() returns, so its references to script and load
// stay valid for as long as they are used.
std::unique_ptr<ResourceModule> ResourceModule::parse(const std::string& script, const FileLoader& load)
{
    return ScriptParser(script, load).run();
}

// Parses with the icon files already in memory. Names must match the map's keys exactly, case
// included, and the name of the including script is ignored.
std::unique_ptr<ResourceModule> ResourceModule::parse(const std::string& script,
                                                      const std::map<std::string, std::vector<uint8_t>>& files)
{
    FileLoader load = [&files](const std::string& name, const std::string&) {
        auto it = files.find(name);
        // The exception is caught in icon() and reported as a ScriptError at the ICON statement's
        // file name.
        if (it == files.end())
            throw std::runtime_error("file '" + name + "' was not embedded");
        return it->second;
    };
    return parse(script, load);
}

} // namespace win16::res
