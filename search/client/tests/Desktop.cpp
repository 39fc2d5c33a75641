/*
 * Gives a test its own drive C: and drives the programs on it by running command-line tools. The
 * constructor points WIN16_DRIVES at a scratch folder, and the destructor puts the old value back.
 * Queries run win16ctl and parse its output as JSON, one object per line for the list and one
 * object for a dump. The waiting methods build on this by fetching a fresh list on each poll.
 */
#include "Desktop.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using win16::testing::Child;
using win16::testing::program;
using win16::testing::run;
using win16::testing::RunResult;

namespace ferret::testing {

Desktop::Desktop()
{
    m_drive = m_prefix.scratch("drive_c");
    if (const char* old = std::getenv("WIN16_DRIVES"))
        m_old_drives = old;
    // This changes the environment of the whole test process, so two desktops alive at once would
    // both use the drive of the later one.
    setenv("WIN16_DRIVES", ("C=" + m_drive.string()).c_str(), 1);
}

Desktop::~Desktop()
{
    // An unset variable and an empty one are kept apart, so the variable is removed only if it was
    // absent before.
    if (m_old_drives)
        setenv("WIN16_DRIVES", m_old_drives->c_str(), 1);
    else
        unsetenv("WIN16_DRIVES");
}

void Desktop::write(const std::string& name, const std::string& contents) const
{
    m_prefix.write_file(m_drive / name, contents);
}

std::unique_ptr<Child> Desktop::start(const std::string& name, const std::vector<std::string>& args)
{
    return std::make_unique<Child>(program(name), args, std::map<std::string, std::string>{{"WIN16_UI", "headless"}});
}

RunResult Desktop::ctl(const std::vector<std::string>& args) const
{
    return run(program("win16ctl"), args, "", 20s);
}

RunResult Desktop::dde(const std::vector<std::string>& args) const
{
    return run(program("dde"), args, "", 20s);
}

std::vector<Json> Desktop::list() const
{
    std::vector<Json> out;
    auto r = ctl({"list"});
    std::istringstream lines(r.out);
    std::string line;
    while (std::getline(lines, line)) {
        // Lines that do not parse as JSON are skipped.
        if (auto j = Json::parse(line))
            out.push_back(std::move(*j));
    }
    return out;
}

std::optional<Json> Desktop::dump(long hwnd) const
{
    auto r = ctl({"dump", std::to_string(hwnd)});
    if (r.exit_code != 0)
        return std::nullopt;
    return Json::parse(r.out);
}

// The condition is tested before the clock, so it runs at least once even with a zero timeout. The
// time is checked only between calls, so a slow condition can overrun it.
bool Desktop::eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout)
{
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(100ms);
    }
}

std::optional<Json> Desktop::wait_for(const std::function<bool(const Json&)>& match,
                                      std::chrono::milliseconds timeout) const
{
    std::optional<Json> found;
    // The result can be ignored because `found` stays empty exactly when the time runs out.
    eventually(
        [&] {
            for (auto& j : list()) {
                if (match(j)) {
                    found = std::move(j);
                    return true;
                }
            }
            return false;
        },
        timeout);
    return found;
}

std::optional<Json> Desktop::wait_for(const std::string& kind, const std::string& title,
                                      std::chrono::milliseconds timeout) const
{
    return wait_for([&](const Json& j) { return j.str("kind") == kind && j.str("title") == title; }, timeout);
}

bool Desktop::wait_gone(long hwnd, std::chrono::milliseconds timeout) const
{
    return eventually(
        [&] {
            for (const auto& j : list()) {
                if (j.num("hwnd") == hwnd)
                    return false;
            }
            return true;
        },
        timeout);
}

} // namespace ferret::testing
