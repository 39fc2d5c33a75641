// End-to-end runs of the real ferretsv: a private desktop (TempPrefix), a drive C: of the test's
// own, the server started headless, and `dde` and `win16ctl` as its clients. Every child is
// bounded in time and killed when its object goes.
#pragma once

#include "win16/testing/TempPrefix.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ferret_test {

using namespace std::chrono_literals;
using win16::testing::Child;
using win16::testing::RunResult;
using win16::testing::program;

class ServerProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_drive = m_prefix.scratch("drive");
        std::filesystem::create_directories(m_drive);
        setenv("WIN16_DRIVES", ("C=" + m_drive.string()).c_str(), 1);
        setenv("WIN16_UI", "headless", 1);
    }
    void TearDown() override
    {
        if (m_server)
            StopServer();
    }

    void write(const std::string& rel, const std::string& bytes) const
    {
        auto host = m_drive / rel;
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }

    static RunResult Dde(const std::vector<std::string>& args, const std::string& input = "",
                         std::chrono::milliseconds timeout = 20s)
    {
        return win16::testing::run(program("dde"), args, input, timeout);
    }
    static RunResult Ctl(const std::vector<std::string>& args, std::chrono::milliseconds timeout = 15s)
    {
        return win16::testing::run(program("win16ctl"), args, "", timeout);
    }
    // Runs a `dde run` script on one conversation with the server.
    static RunResult Script(const std::string& topic, const std::string& script, std::chrono::milliseconds timeout = 30s)
    {
        return Dde({"run", "Ferret Server", topic}, script, timeout);
    }
    static std::string Request(const std::string& topic, const std::string& item)
    {
        RunResult r = Dde({"request", "--raw", "Ferret Server", topic, item});
        EXPECT_EQ(r.exit_code, 0) << topic << "/" << item << ": " << r.err;
        return r.out;
    }

    // Starts ferretsv and waits until its service answers and its window is there.
    void StartServer(const std::vector<std::string>& args = {})
    {
        m_server = std::make_unique<Child>(program("ferretsv"), args);
        auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            RunResult r = Dde({"request", "--raw", "Ferret Server", "System", "Status"}, "", 5s);
            if (r.exit_code == 0 && r.out == std::string("Ready", 6))
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "ferretsv did not come up: " << r.err;
            std::this_thread::sleep_for(100ms);
        }
        RunResult w = Ctl({"wait", "--timeout", "10", "window", "Ferret Server"});
        ASSERT_EQ(w.exit_code, 0) << w.err;
        m_hwnd = w.out.substr(0, w.out.find_first_of("\r\n"));
    }
    // Closes the window as a user would; returns the server's exit code.
    int StopServer()
    {
        Ctl({"close", m_hwnd});
        RunResult r = m_server->wait(15s);
        m_server.reset();
        return r.exit_code;
    }

    // The lines of a script's output that carry advise data, as the texts they carry.
    static std::vector<std::string> AdviseData(const std::string& out)
    {
        const std::string kPrefix = "advdata Search Find ";
        std::vector<std::string> names;
        for (auto& line : Lines(out))
            if (line.rfind(kPrefix, 0) == 0)
                names.push_back(line.substr(kPrefix.size()));
        return names;
    }
    static std::vector<std::string> Lines(const std::string& out)
    {
        std::vector<std::string> lines;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos)
                end = out.size();
            lines.push_back(out.substr(pos, end - pos));
            pos = end + 1;
        }
        return lines;
    }
    // The result lines of a script (advise data left out).
    static std::vector<std::string> Results(const std::string& out)
    {
        std::vector<std::string> results;
        for (auto& line : Lines(out))
            if (line.rfind("advdata ", 0) != 0)
                results.push_back(line);
        return results;
    }

    win16::testing::TempPrefix m_prefix;
    std::filesystem::path m_drive;
    std::unique_ptr<Child> m_server;
    std::string m_hwnd;
};

} // namespace ferret_test
