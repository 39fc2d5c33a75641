// What Program Manager does with its DDE requests and executes, apart from DDE itself: the groups
// and their items, the group that AddItem adds to, and the text of a request.
//
// AddItem adds to the group that the conversation last created or showed; a conversation that
// has named none adds to the active group, the one any conversation named last (so a series of
// one-command conversations works as it does with Program Manager).
//
// An execute is all or nothing: its commands run on a copy of the groups, and only when every
// command succeeded are the changed groups written and the copy taken over.
#pragma once

#include "Group.h"
#include "GroupStore.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace win16::progman {

class ProgramManager final {
public:
    using ConversationId = uint64_t;

    explicit ProgramManager(std::filesystem::path directory);

    // Runs the commands of one XTYP_EXECUTE; false (and nothing changed) when the text is
    // malformed, a command is unknown or fails, or a group cannot be written.
    bool execute(ConversationId conversation, std::string_view text);

    // The answer to a request for a group: a description line, then one line per item beginning
    // with the title and the command line in double quotes; lines end in CR LF.
    std::optional<std::string> describe(std::string_view group_name) const;
    // The answer to a request for "Groups": every group's name on a line of its own.
    std::string group_names() const;

    void end_conversation(ConversationId conversation);

    const std::vector<Group>& groups() const { return m_groups; }

private:
    struct State {
        std::vector<Group> groups;
        std::optional<std::string> current; // the group AddItem adds to, for this conversation
    };
    bool run(State& state, const std::string& name, const std::vector<std::string>& args) const;
    static Group* find(std::vector<Group>& groups, const std::string& name);
    static const Group* find(const std::vector<Group>& groups, std::string_view name);

    GroupStore m_store;
    std::vector<Group> m_groups;
    std::map<ConversationId, std::string> m_current;
    std::optional<std::string> m_active;
};

} // namespace win16::progman
