// Far more names than a client takes at once: files that hold "needle" many times over, a client
// (dde run, on any desktop) whose output is read in spurts with long pauses, and the check that
// it got every name, file after file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ferret_test {

// Files F00000.TXT... in `dir` (made if need be), each holding the text `repeats` times. Returns
// how many names each file gives: one per occurrence in each 16384-byte chunk (an occurrence
// across two chunks is in neither).
inline size_t WriteNeedleFiles(const std::filesystem::path& dir, int files, int repeats)
{
    std::string bytes;
    for (int i = 0; i < repeats; ++i)
        bytes += "needle";
    std::filesystem::create_directories(dir);
    for (int i = 0; i < files; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "F%05d.TXT", i);
        std::ofstream(dir / name, std::ios::binary) << bytes;
    }
    size_t names = 0;
    for (size_t at = 0; at < bytes.size(); at += 16384) {
        std::string chunk = bytes.substr(at, 16384);
        for (size_t found = chunk.find("needle"); found != std::string::npos; found = chunk.find("needle", found + 1))
            ++names;
    }
    return names;
}

// A shell pipeline in which `dde` runs an advise loop on Find of `service` (topic Search), pokes
// the text and waits for `total` names, while its output is read in spurts of 1 MB with pauses of
// `pause_s` seconds. dd takes whole blocks (iflag=fullblock), so nothing is read ahead and lost
// between spurts; awk tells each run of one name and its length.
inline std::string SpurtReaderScript(const std::string& dde, const std::string& service, size_t total, int pause_s)
{
    std::string pause = "sleep " + std::to_string(pause_s) + "; ";
    return "printf 'advstart Find\\npoke Find needle\\nwait " + std::to_string(total) + " 600\\n' | '" + dde +
           "' run '" + service + "' Search | { "
           "dd bs=64k count=16 iflag=fullblock 2>/dev/null; " + pause +
           "dd bs=64k count=16 iflag=fullblock 2>/dev/null; " + pause + "cat; } | "
           "awk '/^advdata / { if ($4 != last) { if (n) print last, n; last = $4; n = 0 } n++; next }"
           " { if (n) print last, n; n = 0; last = \"\"; print } END { if (n) print last, n }'";
}

// What SpurtReaderScript printed: the advise start and the poke taken, then one run of `per_file`
// names for each of the `files` files of `dos_dir`, each file once, and the total.
inline void ExpectEveryNameFileAfterFile(const std::string& out, const std::string& dos_dir, int files,
                                         size_t per_file)
{
    std::istringstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_GE(lines.size(), 3u) << out;
    EXPECT_EQ(lines[0], "TRUE");
    EXPECT_EQ(lines[1], "DDE_FACK");
    EXPECT_EQ(lines.back(), std::to_string(files * per_file)) << "the client got fewer names: " << out.substr(0, 2000);
    std::set<std::string> seen;
    for (size_t i = 2; i + 1 < lines.size(); ++i) {
        auto space = lines[i].rfind(' ');
        ASSERT_NE(space, std::string::npos) << lines[i];
        EXPECT_EQ(lines[i].substr(space + 1), std::to_string(per_file)) << lines[i];
        EXPECT_EQ(lines[i].rfind(dos_dir + "\\F", 0), 0u) << lines[i];
        seen.insert(lines[i].substr(0, space));
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(files)); // each file in one run of its own
    EXPECT_EQ(lines.size(), static_cast<size_t>(files) + 3);
}

} // namespace ferret_test
