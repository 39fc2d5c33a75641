// A private prefix with drive C: mapped to a scratch folder, the chunk buffer, and helpers that
// configure the search, register texts and run its steps as the idle loop would.
#pragma once

#include "globals.h"
#include "win16/testing/TempPrefix.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class SearchTest : public ::testing::Test {
protected:
    static const std::filesystem::path& drive_c()
    {
        static win16::testing::TempPrefix prefix;
        static std::filesystem::path dir = [] {
            auto c = prefix.scratch("drive");
            setenv("WIN16_DRIVES", ("C=" + c.string()).c_str(), 1);
            return c;
        }();
        return dir;
    }

    void SetUp() override
    {
        static int n = 0;
        m_folder = "T" + std::to_string(++n);
        std::filesystem::create_directories(drive_c() / m_folder);
        static char szChunk[CHUNKBUFFERSIZE];
        lpszFileContents = szChunk;
        ResetSearch(RS_ALL);
        FreeFoundFileNameBuffer();
        ShownMessages().clear();
    }
    void TearDown() override
    {
        ResetSearch(RS_ALL);
        FreeFoundFileNameBuffer();
    }

    // The DOS path of a name in this test's folder ("" for the folder itself).
    std::string dos(const std::string& rel = "") const
    {
        return "C:\\" + m_folder + (rel.empty() ? "" : "\\" + rel);
    }
    void write(const std::string& rel, const std::string& bytes) const
    {
        auto host = drive_c() / m_folder / rel;
        std::filesystem::create_directories(host.parent_path());
        std::ofstream(host, std::ios::binary) << bytes;
    }

    static void Configure(WORD wFlags, WORD wDelay, const std::string& path)
    {
        ResetSearch(RS_ALL);
        ASSERT_TRUE(SetSearchInfo(wFlags, wDelay, path.c_str())) << path;
    }
    // Registers a text as the "Find" poke does.
    static BOOL Find(HCONV hConv, const char* lpszText)
    {
        if (!SetSearchString(hConv, lpszText))
            return FALSE;
        InitSearch(0, 0);
        return TRUE;
    }
    // Runs steps until a pass ends (a step that searched nothing); returns the steps that
    // searched a chunk.
    static int RunPass(int nMaxSteps = 1000)
    {
        int nSteps = 0;
        while (nSteps < nMaxSteps && DoSearch() != 0)
            ++nSteps;
        return nSteps;
    }
    // Every name waiting for hConv, in the order they are handed out.
    static std::vector<std::string> Drain(HCONV hConv)
    {
        std::vector<std::string> names;
        while (LPSTR lpsz = GetFoundFileName(hConv))
            names.push_back(lpsz);
        return names;
    }

    std::string m_folder;
};
