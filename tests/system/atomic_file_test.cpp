/*
 * Tests whole-file replacement through a temporary beside the target, the naming of those
 * temporaries, and the sweep that clears the ones left by ended processes. The three parts depend
 * on each other: a temporary's name carries its writer's process number, the parser reads it back,
 * and the sweep removes a file only when that process no longer runs. Tests on real files share a
 * fixture that gives each a fresh folder and compares its full listing, so a stray temporary fails
 * them. The name and process tests need no folder.
 */
#include "yolvara/system/atomic_file.hpp"
#include "yolvara/system/subprocess.hpp"

#include "tests/support/file_size_limit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/fake_process.hpp"
#include "tests/support/temp_folder.hpp"

namespace yolvara::system {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps Windows from translating line ends. A file that cannot be opened reads as an
// empty string, so a missing target fails the comparison with its expected text rather than
// throwing.
std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class AtomicFile : public ::testing::Test {
  protected:
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir)) {
            out.push_back(entry.path().filename().string());
        }
        // Directory iteration has no specified order; sorting lets the tests compare against fixed
        // lists.
        std::sort(out.begin(), out.end());
        return out;
    }

    yolvara::testing::TempFolder folder{"yolvara-atomic"};
    // Must stay below `folder`: members are initialised in declaration order, and this one reads
    // the folder's path.
    fs::path dir = folder.path();
};

TEST_F(AtomicFile, ReplacesInOneStepKeepingPermissions) {
    const fs::path target = dir / "hedef.txt";
    // The target does not exist yet, so this covers creation; the later calls cover replacement.
    replace_file(target, "ilk");
    EXPECT_EQ(read(target), "ilk");

#ifdef _WIN32
    // A reader's open file cannot be renamed over there: the replacement
    // fails and the reader, and the file, keep the old content. The new file
    // takes the folder's permissions, as any new file there would.
    {
        // The inner block closes this reader at its end, which lets the same replacement succeed
        // afterwards.
        std::ifstream old_reader(target, std::ios::binary);
        EXPECT_THROW(replace_file(target, "ikinci, daha uzun"), std::system_error);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), "ilk");
    }
    EXPECT_EQ(read(target), "ilk");
    replace_file(target, "ikinci, daha uzun");
    EXPECT_EQ(read(target), "ikinci, daha uzun");
#else
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // Opened before the replacement and read after it: the open handle stays on the old file, so
    // it still yields "ilk". Writing into the target in place would show the new text here.
    std::ifstream old_reader(target, std::ios::binary);
    replace_file(target, "ikinci, daha uzun");
    EXPECT_EQ(read(target), "ikinci, daha uzun");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old_reader), {}), "ilk");
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
#endif
    EXPECT_EQ(names(), std::vector<std::string>{"hedef.txt"});
}

// Every failure leaves the target as it was and no temporary beside it.
TEST_F(AtomicFile, FailuresLeaveTheTargetAndNoTemporary) {
    const fs::path target = dir / "hedef.txt";
    replace_file(target, "önceki");
#ifndef _WIN32  // a write cut short as on a full disk needs a file size limit
    {
        // 1000 bytes cannot fit under a limit of 16, so the write fails part-way. The block
        // confines the limit to this one call.
        yolvara::testing::FileSizeLimit limit(16);
        EXPECT_THROW(replace_file(target, std::string(1000, 'x')), std::system_error);
    }
#endif
    fs::create_directories(dir / "klasor" / "dolu");  // a folder no rename can replace
    EXPECT_THROW(replace_file(dir / "klasor", "x"), std::system_error);
    EXPECT_THROW(replace_file(dir / "yok" / "hedef.txt", "x"), std::system_error);
    // Joining an empty name leaves a path that ends in a separator and has no file name.
    EXPECT_THROW(replace_file(dir / "", "x"), std::system_error);
    {
        // Destroyed without a commit: its temporary must go and the target keep its text, as the
        // two checks after the block confirm.
        FileReplacement abandoned(target);  // an exception between write and commit
        abandoned.write("yarım");
        EXPECT_TRUE(fs::exists(abandoned.temporary()));
    }
    EXPECT_EQ(read(target), "önceki");
    EXPECT_EQ(names(), (std::vector<std::string>{"hedef.txt", "klasor"}));
}

TEST(TemporaryNames, ReadBackAsWritten) {
    const TemporaryNaming hidden{".", ".", ".tmp"};
    const TemporaryNaming plain{};
    const fs::path made = temporary_beside("/x/r.gpx", hidden);
    EXPECT_EQ(made.parent_path(), "/x");
    const auto parsed = parse_temporary_name(made.filename().string(), hidden);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->target, "r.gpx");
    EXPECT_EQ(parsed->pid, current_process_id());

    struct Case {
        const char* name;
        // A reference to one of the two namings above, which outlive the table.
        const TemporaryNaming& naming;
        const char* target;  // nullptr: not a temporary of this naming
        unsigned long pid;
    };
    // A target may itself contain the marker: "a.tmp-b.tmp-4294967295-…" splits at the last
    // ".tmp-", giving "a.tmp-b" and the largest 32-bit number. The ending must be exactly 16
    // lowercase hex digits, so 15 digits or capitals are refused.
    const Case cases[] = {
        {"Image.dmg.tmp-12-0123456789abcdef", plain, "Image.dmg", 12},
        {"a.tmp-b.tmp-4294967295-0123456789abcdef", plain, "a.tmp-b", 4294967295},
        {".r.gpx.7-0123456789abcdef.tmp", hidden, "r.gpx", 7},
        {"Image.dmg.tmp-4294967296-0123456789abcdef", plain, nullptr, 0},  // over 32 bits
        {"Image.dmg.tmp-0123456789abcdef", plain, nullptr, 0},             // no process
        {"Image.dmg.tmp-12-0123456789ABCDEF", plain, nullptr, 0},
        {"Image.dmg.tmp-12-0123456789abcde", plain, nullptr, 0},
        {".tmp-12-0123456789abcdef", plain, nullptr, 0},  // no target
        {"r.gpx.7-0123456789abcdef.tmp", hidden, nullptr, 0},
        {".r.gpx.7-0123456789abcdef", hidden, nullptr, 0},
        {"", plain, nullptr, 0},
    };
    for (const Case& c : cases) {
        const auto got = parse_temporary_name(c.name, c.naming);
        if (c.target == nullptr) {
            EXPECT_FALSE(got) << c.name;
        } else {
            // Asserted, not expected, because the next lines dereference the result.
            ASSERT_TRUE(got) << c.name;
            EXPECT_EQ(got->target, c.target) << c.name;
            EXPECT_EQ(got->pid, c.pid) << c.name;
        }
    }
}

TEST(Processes, RunningOrEnded) {
    EXPECT_TRUE(process_running(current_process_id()));
#ifndef _WIN32
    EXPECT_TRUE(process_running(1));  // the first process, never ended, and not ours to signal
#endif
    const auto child = Subprocess::start(yolvara::testing::fake_process(), {"sleep", "30000"});
    const auto pid = static_cast<unsigned long>(child->pid());
    EXPECT_TRUE(process_running(pid));
    child->kill();
    // On POSIX a killed child keeps its process number until it is waited for, so the wait must
    // come before the check that it has ended.
    ASSERT_TRUE(child->wait_for(std::chrono::seconds(5)));
    EXPECT_FALSE(process_running(pid));
    // To POSIX kill, 0 means the caller's own process group, and 4294967295 narrowed to a signed
    // 32-bit number is -1, meaning every process it may signal. A bare probe could report either
    // as running.
    EXPECT_FALSE(process_running(0));
    EXPECT_FALSE(process_running(2147483647));
    EXPECT_FALSE(process_running(4294967295));
}

TEST_F(AtomicFile, SweepRemovesOnlyTemporariesOfEndedWriters) {
    const std::string own = std::to_string(current_process_id());
    // 2147483647 stands for an ended writer; the process test above expects it not to be running.
    const std::vector<std::string> stale = {"a.txt.tmp-2147483647-0123456789abcdef",
                                            "b.txt.tmp-2147483647-0123456789abcdef"};
    // Each is kept for its own reason: a writer still running (this test), an ordinary file, and a
    // name with the marker but no process number or digits.
    const std::vector<std::string> kept = {"a.txt.tmp-" + own + "-0123456789abcdef", "a.txt",
                                           "a.txt.tmp-later"};
    for (const auto& name : stale) std::ofstream(dir / name) << "x";
    for (const auto& name : kept) std::ofstream(dir / name) << "x";
    fs::create_directories(dir / "alt");
    std::ofstream(dir / "alt" / stale[0]) << "x";

    // The three sweeps widen step by step, each removing exactly one file: first one target's,
    // then any target's in the folder, then those in subfolders too.
    EXPECT_EQ(remove_stale_temporaries(dir, {}, Depth::folder, "a.txt"), 1u);
    EXPECT_TRUE(fs::exists(dir / stale[1]));  // another target's
    EXPECT_EQ(remove_stale_temporaries(dir, {}, Depth::folder), 1u);
    EXPECT_TRUE(fs::exists(dir / "alt" / stale[0]));  // below the folder
    EXPECT_EQ(remove_stale_temporaries(dir, {}, Depth::subfolders), 1u);
    std::vector<std::string> expected = kept;
    // The sweep takes the temporary inside "alt" but leaves the emptied folder.
    expected.push_back("alt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names(), expected);
    // A missing folder counts as nothing to remove, not as an error.
    EXPECT_EQ(remove_stale_temporaries(dir / "yok", {}, Depth::subfolders), 0u);
}

}  // namespace
}  // namespace yolvara::system
