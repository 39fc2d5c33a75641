// A Program Manager group: its name and its program items, in the order they were added.
#pragma once

#include <string>
#include <vector>

namespace win16::progman {

struct ProgramItem {
    std::string command;     // the command line the item runs
    std::string title;
    std::string icon_path;   // empty: the icon of the program itself
    int icon_index = 0;
    int x = -1, y = -1;      // position in the group window; -1 when left to Program Manager
    std::string default_dir;
    int hotkey = 0;
    bool minimize = false;

    bool operator==(const ProgramItem&) const = default;
};

struct Group {
    std::string name;
    int show_command = 1; // the last ShowGroup's state (SW_ values 1 to 8)
    std::vector<ProgramItem> items;

    bool operator==(const Group&) const = default;
};

// Group names are compared without regard to case, as Program Manager does.
bool same_group_name(const std::string& a, const std::string& b);

} // namespace win16::progman
