// A private desktop for one test: a temporary prefix whose drive C: is a scratch folder, the
// programs started on it without a window, and win16ctl to look at and drive them.
#pragma once

#include "win16/testing/Json.h"
#include "win16/testing/TempPrefix.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ferret::testing {

using namespace std::chrono_literals;
using win16::testing::Json;

class Desktop final {
public:
    Desktop();
    ~Desktop();

    const std::filesystem::path& drive() const { return m_drive; }
    const std::filesystem::path& prefix() const { return m_prefix.path(); }
    void write(const std::string& name, const std::string& contents) const;

    // Starts a program of the build on this desktop, without a window of its own.
    std::unique_ptr<win16::testing::Child> start(const std::string& program,
                                                 const std::vector<std::string>& args = {});

    win16::testing::RunResult ctl(const std::vector<std::string>& args) const;
    win16::testing::RunResult dde(const std::vector<std::string>& args) const;

    std::vector<Json> list() const;
    std::optional<Json> dump(long hwnd) const;

    // The first top-level object of the desktop for which `match` holds, once one appears.
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& match,
                                 std::chrono::milliseconds timeout = 15s) const;
    std::optional<Json> wait_for(const std::string& kind, const std::string& title,
                                 std::chrono::milliseconds timeout = 15s) const;
    // True once `kind` `title` is gone from the desktop.
    bool wait_gone(long hwnd, std::chrono::milliseconds timeout = 15s) const;
    // Polls `condition` until it holds or the time runs out.
    static bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 15s);

private:
    win16::testing::TempPrefix m_prefix;
    std::filesystem::path m_drive;
    std::optional<std::string> m_old_drives;
};

} // namespace ferret::testing
