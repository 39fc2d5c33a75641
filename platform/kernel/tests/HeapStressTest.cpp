// Many programs of one desktop using the global heap at once, some killed mid-run, with and
// without memory pressure: no block may read altered, unzeroed or short, every program must
// finish, and what they held must all come back.
#include "win16/testing/TempPrefix.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using win16::testing::Child;

namespace {

std::filesystem::path helper()
{
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "heap_stress";
}

// Free frames (with the page tables made meanwhile) and free slots, as the holder sees them.
std::pair<unsigned long, unsigned long> census(Child& holder)
{
    size_t had = holder.out().size();
    holder.write_stdin("\n");
    for (int i = 0; i < 100 && holder.out().find('\n', had) == std::string::npos; ++i)
        holder.wait_for_output("\n", 100ms);
    std::istringstream line(holder.out().substr(had));
    unsigned long frames = 0, slots = 0;
    line >> frames >> slots;
    return {frames, slots};
}

} // namespace

TEST(HeapStress, ManyProgramsKeepEveryBlockIntactAndFinish)
{
    struct Case {
        const char* name;
        unsigned memory_kb, paging_kb;
        int workers, killed;
        double seconds;
    } cases[] = {
        {"2 MB machine, pages going out", 2048, 8192, 12, 3, 3.0},
        {"4 MB machine, pages going out", 4096, 16384, 12, 3, 3.0},
        {"64 MB machine, nothing needs to go out", 65536, 65536, 12, 3, 3.0},
    };
    std::mt19937 rng(std::random_device{}());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        win16::testing::TempPrefix prefix;
        prefix.write_file(prefix.path() / "SYSTEM.INI",
                          "[386Enh]\r\nMemoryKB=" + std::to_string(c.memory_kb) +
                              "\r\nMaxPagingFileSize=" + std::to_string(c.paging_kb) + "\r\n");
        Child holder(helper(), {"hold"});
        auto before = census(holder);
        ASSERT_GT(before.first, 0u) << holder.err();

        std::vector<std::unique_ptr<Child>> workers;
        for (int i = 0; i < c.workers; ++i)
            workers.push_back(std::make_unique<Child>(
                helper(), std::vector<std::string>{"work", std::to_string(c.seconds), std::to_string(rng())}));
        // Some die at a random moment, maybe holding the machine's lock or half-way through paging.
        std::vector<bool> killed(workers.size(), false);
        for (int k = 0; k < c.killed; ++k) {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % unsigned(c.seconds * 1000 / c.killed)));
            workers[size_t(k) * 3]->kill(SIGKILL);
            killed[size_t(k) * 3] = true;
        }
        // A worker stops at its time; one that takes much longer is stuck.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(c.seconds) + 20s;
        int hung = 0;
        for (size_t i = 0; i < workers.size(); ++i) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            auto result = workers[i]->wait(std::max(left, std::chrono::milliseconds(100)));
            if (killed[i]) {
                EXPECT_EQ(result.err.find("heap_stress"), std::string::npos) << result.err;
                continue;
            }
            hung += result.timed_out ? 1 : 0;
            EXPECT_FALSE(result.timed_out) << "worker " << i << " did not finish (killed after the bound)";
            EXPECT_EQ(result.exit_code, 0) << "worker " << i << " signal " << result.signal << ": " << result.err;
            EXPECT_NE(result.out.find("done"), std::string::npos) << result.err;
        }
        if (hung == 0) {
            // Every frame and slot the workers held, killed or not, is free again.
            auto after = census(holder);
            EXPECT_EQ(after, before);
        }
        holder.close_stdin();
        EXPECT_EQ(holder.wait(10s).exit_code, 0) << holder.err();
    }
}
