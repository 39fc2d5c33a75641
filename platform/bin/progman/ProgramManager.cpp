/*
 * Carries out the group commands that other programs send in a conversation and answers questions
 * about the groups. An execute is parsed, run against a copy of the groups, saved through the
 * store and then put in place, so a later command sees what the earlier ones did. Which group
 * receives a new item is remembered by name, per conversation and once for the whole program. The
 * constructor loads the saved groups, and execute is the one place here that changes them
 * afterwards.
 */
#include "ProgramManager.h"

#include "ExecuteCommand.h"

#include <algorithm>
#include <cctype>

namespace win16::progman {

namespace {

// Keeps file names within the host's limit: 128 bytes take at most 205 base 32 digits, and the
// mark and extension make that 210.
constexpr size_t kMaxName = 128;
constexpr size_t kMaxField = 260;

// An empty text gives empty_value, so passing no value there makes the number required, as
// ShowGroup does. Unlike a plain conversion it takes no blanks: a sign, then one to six digits.
std::optional<int> number(const std::string& text, std::optional<int> empty_value)
{
    if (text.empty())
        return empty_value;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    // Six digits reach 999999 at most, so the sum below cannot overflow. A sign alone is refused
    // here too.
    if (i == text.size() || text.size() - i > 6)
        return std::nullopt;
    int value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i])))
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return negative ? -value : value;
}

// The title Program Manager gives an item that names none: the program's base name without
// its extension.
std::string default_title(const std::string& command)
{
    // "C:\WIN\NOTEPAD.EXE notes.txt" is cut at the blank, then after the last separator, then at
    // the dot, which leaves "NOTEPAD".
    std::string program = command.substr(0, command.find(' '));
    size_t slash = program.find_last_of("\\/:");
    if (slash != std::string::npos)
        program = program.substr(slash + 1);
    size_t dot = program.find('.');
    if (dot != std::string::npos && dot > 0)
        program = program.substr(0, dot);
    // A command with nothing left after the cuts, such as "C:\", serves as its own title.
    return program.empty() ? command : program;
}

// Doubles the quotes inside, the same rule by which parse_quoted reads them.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

bool same_command(const std::string& a, const char* b)
{
    return same_group_name(a, b);
}

} // namespace

ProgramManager::ProgramManager(std::filesystem::path directory)
    : m_store(std::move(directory))
{
    m_groups = m_store.load_all();
    // The store returns the groups in directory order, which is not defined, so they are sorted by
    // name without regard to case. Groups created later go at the end until the next start.
    std::sort(m_groups.begin(), m_groups.end(), [](const Group& a, const Group& b) {
        std::string ua = a.name, ub = b.name;
        for (auto& c : ua)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (auto& c : ub)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return ua < ub;
    });
}

// The pointer leads into the vector, so it is good just until a group is added or removed.
Group* ProgramManager::find(std::vector<Group>& groups, const std::string& name)
{
    for (auto& group : groups) {
        if (same_group_name(group.name, name))
            return &group;
    }
    return nullptr;
}

const Group* ProgramManager::find(const std::vector<Group>& groups, std::string_view name)
{
    for (const auto& group : groups) {
        if (same_group_name(group.name, std::string(name)))
            return &group;
    }
    return nullptr;
}

// Works on the state it is given and not on the members, so execute can drop everything when a
// command fails. False means an unknown command, bad arguments or a missing group.
bool ProgramManager::run(State& state, const std::string& name, const std::vector<std::string>& args) const
{
    for (const auto& arg : args) {
        if (arg.size() > kMaxField)
            return false;
    }
    if (same_command(name, "CreateGroup")) {
        // CreateGroup(name[,group file]): makes the group, or picks it when it exists already.
        if (args.empty() || args.size() > 2 || args[0].empty() || args[0].size() > kMaxName)
            return false;
        // The second argument, a group file, is accepted but not used, since the store derives the
        // file name itself.
        if (!find(state.groups, args[0]))
            state.groups.push_back(Group{args[0], 1, {}});
        // Looks the group up again because push_back may have moved the vector. The spelling kept
        // is the stored one, so creating "MAIN" when "Main" exists selects "Main".
        state.current = find(state.groups, args[0])->name;
        return true;
    }
    if (same_command(name, "ShowGroup")) {
        // ShowGroup(name,show command): the group must exist; the command is 1 to 8.
        if (args.size() != 2)
            return false;
        Group* group = find(state.groups, args[0]);
        auto show = number(args[1], std::nullopt);
        if (!group || !show || *show < 1 || *show > 8)
            return false;
        group->show_command = *show;
        // Showing a group also makes it the target of the AddItem commands that follow.
        state.current = group->name;
        return true;
    }
    if (same_command(name, "AddItem")) {
        // AddItem(command[,title[,icon path[,icon index[,x,y[,default dir[,hotkey[,minimize]]]]]]])
        if (args.empty() || args.size() > 9 || args.size() == 5 || args[0].empty())
            return false;
        if (!state.current)
            return false;
        Group* group = find(state.groups, *state.current);
        if (!group)
            return false;
        // Arguments left out read as empty, so they get the same defaults as arguments left empty.
        auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
        ProgramItem item;
        item.command = args[0];
        item.title = arg(1).empty() ? default_title(args[0]) : arg(1);
        item.icon_path = arg(2);
        auto index = number(arg(3), 0), x = number(arg(4), -1), y = number(arg(5), -1), hotkey = number(arg(7), 0),
             minimize = number(arg(8), 0);
        if (!index || !x || !y || !hotkey || !minimize)
            return false;
        item.icon_index = *index;
        item.x = *x;
        item.y = *y;
        item.default_dir = arg(6);
        item.hotkey = *hotkey;
        item.minimize = *minimize != 0;
        group->items.push_back(std::move(item));
        return true;
    }
    if (same_command(name, "DeleteGroup")) {
        if (args.size() != 1)
            return false;
        auto it = std::find_if(state.groups.begin(), state.groups.end(),
                               [&](const Group& g) { return same_group_name(g.name, args[0]); });
        if (it == state.groups.end())
            return false;
        // Without this, a following AddItem would look for a group that is gone; now it fails
        // until a group is chosen again.
        if (state.current && same_group_name(*state.current, it->name))
            state.current.reset();
        state.groups.erase(it);
        return true;
    }
    return false;
}

bool ProgramManager::execute(ConversationId conversation, std::string_view text)
{
    auto commands = parse_execute(text);
    if (!commands)
        return false;

    // The commands run on a copy. When one fails, execute returns before anything is saved, and
    // the groups in memory stay as they were.
    State state{m_groups, std::nullopt};
    if (auto it = m_current.find(conversation); it != m_current.end())
        state.current = it->second;
    else
        state.current = m_active;
    for (const auto& command : *commands) {
        if (!run(state, command.name, command.args))
            return false;
    }

    // Write what changed: new or altered groups, then the files of deleted ones.
    for (const auto& group : state.groups) {
        // A group deleted and made again in the same execute is found here under its name, so its
        // file is overwritten and the loop below does not remove it.
        const Group* old = find(m_groups, group.name);
        if ((!old || *old != group) && !m_store.save(group))
            return false;
    }
    for (const auto& group : m_groups) {
        if (!find(state.groups, group.name))
            m_store.remove(group.name);
    }
    // Replaced after the saves have succeeded, because the comparisons above need the old groups.
    m_groups = std::move(state.groups);
    if (state.current) {
        m_current[conversation] = *state.current;
        m_active = state.current;
    } else {
        m_current.erase(conversation);
    }
    // Another conversation may still hold the name of a group deleted just now, so names without a
    // group are dropped. Those conversations then start from m_active again.
    if (m_active && !find(m_groups, *m_active))
        m_active.reset();
    for (auto it = m_current.begin(); it != m_current.end();) {
        if (find(m_groups, it->second))
            ++it;
        else
            it = m_current.erase(it);
    }
    return true;
}

// The first line has the group's name, file name and item count, and each item follows on a line
// of its own. An unknown group gives no value, which differs from a group without items.
std::optional<std::string> ProgramManager::describe(std::string_view group_name) const
{
    const Group* group = find(m_groups, group_name);
    if (!group)
        return std::nullopt;
    std::string text = quoted(group->name) + "," + m_store.file_for(group->name).filename().string() + "," +
                       std::to_string(group->items.size()) + "\r\n";
    int position = 0;
    for (const auto& item : group->items) {
        // Items without a position are laid out eight to a row, 72 apart across and 64 down:
        // position 9 gives x = 8 + 1 * 72 = 80 and y = 8 + 1 * 64 = 72. Items with a position of
        // their own use up a place as well.
        int x = item.x >= 0 ? item.x : 8 + (position % 8) * 72;
        int y = item.y >= 0 ? item.y : 8 + (position / 8) * 64;
        ++position;
        text += quoted(item.title) + "," + quoted(item.command) + "," + item.default_dir + "," + item.icon_path + "," +
                std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(item.icon_index) + "," +
                std::to_string(item.hotkey) + "," + (item.minimize ? "1" : "0") + "\r\n";
    }
    return text;
}

// One name a line, in the order of m_groups; with no groups the text is empty.
std::string ProgramManager::group_names() const
{
    std::string text;
    for (const auto& group : m_groups)
        text += group.name + "\r\n";
    return text;
}

void ProgramManager::end_conversation(ConversationId conversation)
{
    // m_active stays, so the next conversation still begins with the group chosen last.
    m_current.erase(conversation);
}

} // namespace win16::progman
