// SimulationProvider over fixture files: UIDs, the reading position, all
// metadata with its limits and gaps, p.e. lists and the cut-off (the class
// table's entry: tests/factories/fixture_reader).

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <ios>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "background/SimulationProvider.hpp"
#include "file_key.hpp"
#include "fixture_reader.hpp"
#include "fixtures.hpp"

namespace {

using namespace background;
using background::testing::by_key;
using background::testing::expect_throw;
using background::testing::identities;
using background::testing::Identities;
using background::testing::file_key;
using background::testing::io_failure;
using background::testing::numbered_showers;
using background::testing::reader_log;
using background::testing::TempDir;
using background::testing::write_simulation;

// The steps run against one provider, so each depends on where the previous step left the reader.
// The opens and nexts in Step are running totals since the log was cleared.
TEST(SimulationProvider, UidsAreFileKeyPlusPositionAndTheReaderMovesOnlyWhenItMust) {
    TempDir dir;
    // numbered_showers(n, e) gives positions 1 to n with energies e, e + 1 and so on, which the
    // energy check below relies on.
    write_simulation(dir.path(), "run_a.xcd", numbered_showers(10, 100));
    write_simulation(dir.path(), "run_b.xcd", numbered_showers(3, 200));
    // -1 for the file limit and the p.e. cut-off, a 1 s interval, and gaps not merely warned
    // about.
    SimulationProvider provider(dir.path(), -1, -1, 1.0, false);
    // Clearing the log after construction makes the counts start with the first step.
    reader_log = {};

    struct Step {
        const char* file;
        unsigned long position;
        bool pes;  // get_pe_list instead of get_metadata
        unsigned long opens, nexts;
    };
    const Step steps[] = {
        {"run_a.xcd", 5, false, 1, 5},   // open, move 5
        {"run_a.xcd", 5, false, 1, 5},   // stays
        {"run_a.xcd", 5, true, 1, 5},    // the same shower for its p.e.s
        {"run_a.xcd", 7, false, 1, 7},   // forward 2
        {"run_a.xcd", 3, true, 2, 10},   // behind: reopen, move 3
        {"run_b.xcd", 1, false, 3, 11},  // another file
        {"run_a.xcd", 3, false, 4, 14},  // back to the first
    };
    for (const auto& step : steps) {
        // A UID is the file's key plus the 1-based position of the shower in that file.
        const unsigned long uid = file_key(step.file) + step.position;
        if (step.pes) {
            EXPECT_TRUE(provider.get_pe_list(uid).empty());
        } else {
            const Metadata shower = provider.get_metadata(uid);
            EXPECT_EQ(shower.uid, uid);
            // step.file[4] is the letter after "run_" and picks base energy 100 or 200. For
            // example, position 5 in run_a gives 100 + 5 - 1 = 104.
            EXPECT_EQ(shower.energy, (step.file[4] == 'a' ? 100.0 : 200.0) + static_cast<double>(step.position) - 1);
            EXPECT_EQ(shower.primary, Metadata::PROTON);
        }
        // For example, position 3 after position 7 adds one open and three moves, taking the
        // totals from 1 and 7 to 2 and 10.
        EXPECT_EQ(reader_log.opens, step.opens) << step.file << " " << step.position;
        EXPECT_EQ(reader_log.nexts, step.nexts) << step.file << " " << step.position;
    }
}

TEST(SimulationProvider, RefusesUidsItDoesNotServe) {
    TempDir dir;
    const auto file = write_simulation(dir.path(), "run_a.xcd", numbered_showers(3, 100));
    SimulationProvider provider(dir.path(), -1, -1, 1.0, false);
    const unsigned long key = file_key("run_a.xcd");

    for (bool pes : {false, true}) {
        // Both request kinds go through the same UID checks, and the loop runs every check once
        // for each kind.
        auto read = [&](unsigned long uid) { pes ? (void)provider.get_pe_list(uid) : (void)provider.get_metadata(uid); };
        // Two UIDs are refused before any reading: one carrying the key of a file not in the
        // directory, and a bare 2 with no file key at all.
        for (unsigned long uid : {file_key("run_b.xcd") + 1, 2ul}) {
            expect_throw<std::out_of_range>([&] { read(uid); },
                                            "Shower UID " + std::to_string(uid) + " is not recognized by this provider!");
        }
        // Position 4 of a three-shower file carries a known key, so it gets the not-found message
        // instead.
        expect_throw<std::out_of_range>([&] { read(key + 4); },
                                        "Shower with UID " + std::to_string(key + 4) + " not found!");
        // The reader stopped at the end of the file; earlier showers are still served.
        EXPECT_EQ(provider.get_metadata(key + 2).energy, 101.0);
        EXPECT_EQ(provider.get_metadata(key + 3).energy, 102.0);
    }

    // Failures of the reader itself come through unchanged; the warning switch
    // covers gaps in the numbering only.
    SimulationProvider lenient(dir.path(), -1, -1, 1.0, true);
    // Removing the file makes any request that needs a reopen fail inside the reader.
    std::filesystem::remove(file);
    const std::string cannot_open = io_failure("fixture reader cannot open " + file.string());
    // key + 1 lies behind the reader and needs a reopen. Both the strict and the lenient provider
    // pass the open failure through and print nothing.
    for (SimulationProvider* each : {&provider, &lenient}) {
        ::testing::internal::CaptureStderr();
        expect_throw<std::ios_base::failure>([&] { each->get_metadata(key + 1); }, cannot_open);
        expect_throw<std::ios_base::failure>([&] { each->get_all_metadata(); }, cannot_open);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    }
}

TEST(SimulationProvider, TheLastShowerStaysReadableAfterARequestPastTheEnd) {
    TempDir dir;
    // Each fixture shower is a uid, an energy and its (channel, time) pairs. The last shower lists
    // channel 7 before channel 5.
    write_simulation(dir.path(), "run.xcd",
                     {{1, 100, {{2, 1.5}}}, {2, 101, {{3, 4.0}, {3, 2.5}}}, {3, 102, {{7, 9.0}, {5, 1.0}}}});
    SimulationProvider provider(dir.path(), -1, -1, 1.0, false);
    const unsigned long key = file_key("run.xcd");
    // Sorted by channel, each with one p.e. at 0 relative to that channel's first.
    const PEList last = {{5, {0.0}}, {7, {0.0}}};
    // The second round starts with the reader already on shower 3, so both the fresh state and the
    // repeated state are covered.
    for (bool pes_first : {false, true}) {
        // The failed request leaves the reader past the last shower, at the position the last one has.
        EXPECT_THROW(provider.get_metadata(key + 4), std::out_of_range);
        if (pes_first) {
            // Asking for the p.e. list first must also find shower 3 in place.
            EXPECT_EQ(provider.get_pe_list(key + 3), last);
        }
        EXPECT_EQ(provider.get_metadata(key + 3).energy, 102.0);
        EXPECT_EQ(provider.get_pe_list(key + 3), last);
        // A further request past the end still leaves shower 3 readable.
        EXPECT_THROW(provider.get_pe_list(key + 5), std::out_of_range);
        EXPECT_EQ(provider.get_metadata(key + 3).uid, key + 3);
    }
}

TEST(SimulationProvider, AShowerTheReaderFailsOnLeavesNoOtherShowerInItsPlace) {
    TempDir dir;
    // The second shower's time does not convert: the reader fails while moving onto it.
    const auto file = dir.write("run.xcd", "1 100 3 0.5\n2 101 3 zz\n3 102 3 1.5\n");
    SimulationProvider provider(dir.path(), -1, -1, 1.0, false);
    const unsigned long key = file_key("run.xcd");
    // The failure is the reader's conversion error, not an out_of_range.
    EXPECT_THROW(provider.get_metadata(key + 2), std::invalid_argument);
    // Shower 1 is still served after the failed move.
    const Metadata first = provider.get_metadata(key + 1);
    EXPECT_EQ(first.uid, key + 1);
    EXPECT_EQ(first.energy, 100.0);
    EXPECT_EQ(provider.get_pe_list(key + 1), (PEList{{3, {0.0}}}));
    // Shower 3 lies behind the damaged record, so reaching it fails in the same way.
    EXPECT_THROW(provider.get_metadata(key + 3), std::invalid_argument) << "the damaged shower stays in the way";
}

TEST(SimulationProvider, MetadataTakesTheReadersPositionPlusTheFileKey) {
    TempDir dir;
    // The stored numbers are 1, 2 and 4. With warnings on, the gap does not stop reading.
    auto gap = numbered_showers(3, 100);
    gap[2].uid = 4;
    write_simulation(dir.path(), "run.xcd", gap);
    SimulationProvider provider(dir.path(), -1, -1, 1.0, true);
    const unsigned long key = file_key("run.xcd");
    // The first two records come back under the UIDs asked for.
    EXPECT_EQ(provider.get_metadata(key + 2).uid, key + 2);
    // Asking for key + 3 is served by the third record, and the UID returned is key + 4, not the
    // UID asked for.
    EXPECT_EQ(provider.get_metadata(key + 3).uid, key + 4);
}

TEST(SimulationProvider, AFailedReopenLeavesTheReaderWhereItWas) {
    TempDir dir;
    write_simulation(dir.path(), "run_a.xcd", numbered_showers(3, 100));
    const auto other = write_simulation(dir.path(), "run_b.xcd", numbered_showers(3, 200));
    SimulationProvider provider(dir.path(), -1, -1, 1.0, false);
    const unsigned long key = file_key("run_a.xcd");
    // Leaves the reader at position 2 of run_a.
    provider.get_metadata(key + 2);

    // Any request for run_b must now open a missing file.
    std::filesystem::remove(other);
    EXPECT_THROW(provider.get_metadata(file_key("run_b.xcd") + 1), std::ios_base::failure);
    reader_log = {};
    EXPECT_EQ(provider.get_metadata(key + 3).energy, 102.0);
    // The failed switch neither closed nor moved the run_a reader: position 3 costs one move and
    // no open.
    EXPECT_EQ(reader_log.opens, 0u);
    EXPECT_EQ(reader_log.nexts, 1u);
}

TEST(SimulationProvider, AllMetadataReadsFilesInKeyOrderUpToTheLimit) {
    TempDir dir;
    // by_key orders the names by file key, the order this test expects files to be read in.
    const auto names = by_key({"f0.xcd", "f1.xcd", "f2.xcd", "f3.xcd", "f4.xcd"});
    Identities expected;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const double energy = 10.0 * static_cast<double>(i);
        write_simulation(dir.path(), names[i], numbered_showers(2, energy));
        expected.emplace_back(file_key(names[i]) + 1, energy);
        expected.emplace_back(file_key(names[i]) + 2, energy + 1);
    }

    // -1 means no limit, 0 means no file, and 7 is more files than exist.
    for (int limit : {-1, 0, 2, 5, 7}) {
        SimulationProvider provider(dir.path(), limit, -1, 1.0, false);
        // All metadata leaves the reading position alone.
        provider.get_metadata(file_key(names[0]) + 2);
        reader_log = {};
        // For example, limit 7 gives min(7, 5) = 5 files and 10 records, while limit 2 gives the
        // first 4 expected records.
        const auto files = limit < 0 ? names.size() : std::min<std::size_t>(limit, names.size());
        EXPECT_EQ(identities(provider.get_all_metadata()),
                  std::vector(expected.begin(), expected.begin() + static_cast<long>(2 * files)))
            << "limit " << limit;
        // One scan per file read, and none for files past the limit.
        EXPECT_EQ(reader_log.scans, files);
        // The same request as before costs no open and no move, so the scan did not disturb the
        // reading position.
        provider.get_metadata(file_key(names[0]) + 2);
        EXPECT_EQ(reader_log.opens, 0u);
        EXPECT_EQ(reader_log.nexts, 0u);
    }
}

TEST(SimulationProvider, AllMetadataReservesWithinReason) {
    TempDir dir;
    for (int i = 0; i < 25; ++i) write_simulation(dir.path(), "f" + std::to_string(i) + ".xcd", numbered_showers(1, i));
    // 50,000 records per file would be 1,250,000; the reservation stops at 2^20.
    const auto showers = SimulationProvider(dir.path(), -1, -1, 1.0, false).get_all_metadata();
    EXPECT_EQ(showers.size(), 25u);
    // Only an upper bound on the capacity is checked, not the exact amount reserved.
    EXPECT_LE(showers.capacity(), std::size_t{1} << 20);
}

TEST(SimulationProvider, AGapInTheNumberingThrowsOrIsWarnedAbout) {
    TempDir dir;
    const auto names = by_key({"g0.xcd", "g1.xcd"});
    // The stored numbers are 1, 2, 4, 5 and 5, so the first gap is 4 where 3 was expected.
    auto gap = numbered_showers(5, 100);
    gap[2].uid = 4;
    gap[3].uid = 5;
    // by_key puts the gapped file first, so the second file shows whether reading goes on after
    // the gap.
    const auto gap_file = write_simulation(dir.path(), names[0], gap);
    write_simulation(dir.path(), names[1], numbered_showers(2, 200));
    const std::string message =
        "XCDFReader provided non continuous ids: expected 3 but got 4! Verify input file " + gap_file.string() + "!";

    SimulationProvider strict(dir.path(), -1, -1, 1.0, false);
    // Without warnings, the gap ends the whole call.
    expect_throw<std::ios_base::failure>([&] { strict.get_all_metadata(); }, io_failure(message));

    // With warnings, the error goes to stderr and the gapped file keeps only the showers before
    // the gap. The next file is still read in full.
    SimulationProvider lenient(dir.path(), -1, -1, 1.0, true);
    ::testing::internal::CaptureStderr();
    const auto showers = lenient.get_all_metadata();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[WARNING] Ignoring exception thrown during metadata loading:\n\t" + io_failure(message) + "\n");
    const unsigned long first = file_key(names[0]), second = file_key(names[1]);
    EXPECT_EQ(identities(showers), (Identities{
                                       {first + 1, 100}, {first + 2, 101}, {second + 1, 200}, {second + 2, 201}}));
}

TEST(SimulationProvider, PEListsComeInChannelGroupsRelativeToEachChannelsFirstPE) {
    TempDir dir;
    // Channel 3 holds 2.5, 3.0 and 2.0 out of order, and channel -2 holds a single p.e.
    write_simulation(dir.path(), "run.xcd",
                     {{1, 1.0, {{7, 5.0}, {3, 2.5}, {7, 4.0}, {3, 3.0}, {3, 2.0}, {-2, 9.0}}}, {2, 2.0, {}}});
    SimulationProvider provider(dir.path(), -1, -1, 1.0, false);
    const unsigned long key = file_key("run.xcd");
    // Channels ascend, negatives included. Each channel's times are sorted and made relative to
    // its earliest, so 2.0, 2.5 and 3.0 become 0, 0.5 and 1.0.
    EXPECT_EQ(provider.get_pe_list(key + 1), (PEList{{-2, {0.0}}, {3, {0.0, 0.5, 1.0}}, {7, {0.0, 1.0}}}));
    // A shower without p.e.s gives an empty list.
    EXPECT_EQ(provider.get_pe_list(key + 2), PEList{});
}

TEST(SimulationProvider, RefusesPETimesThatAreNotFinite) {
    TempDir dir;
    const double bad[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    std::vector<background::testing::FixtureShower> showers;
    // Each shower's middle p.e. is the non-finite one, between finite times on the same channel.
    // UIDs run from 1 to 3.
    for (double time : bad) showers.push_back({showers.size() + 1, 1.0, {{3, 1.0}, {3, time}, {3, 2.0}}});
    write_simulation(dir.path(), "run.xcd", showers);
    SimulationProvider provider(dir.path(), -1, 2, 10.0, false);
    const unsigned long key = file_key("run.xcd");
    // The forms in which the non-finite times must appear in the message.
    const char* texts[] = {"nan", "inf", "-inf"};
    for (unsigned long i = 0; i < 3; ++i)
        expect_throw<std::ios_base::failure>(
            [&] { provider.get_pe_list(key + i + 1); },
            io_failure("Shower with UID " + std::to_string(key + i + 1) + " has a non-finite p.e. time " + texts[i] +
                       " on channel 3!"));
}

// times are absolute p.e. times on channel 4; expected holds the kept times relative to the first.
struct CutoffCase {
    const char* name;
    int cutoff_pes;
    double interval;
    std::vector<double> times;
    std::vector<double> expected;
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& out, const CutoffCase& c) { return out << c.name; }

class Cutoff : public ::testing::TestWithParam<CutoffCase> {};

TEST_P(Cutoff, KeepsTheEarliestPEsOfEveryInterval) {
    const auto& c = GetParam();
    // Written latest first: the provider sorts.
    std::vector<std::pair<int, double>> pes;
    // Times go in latest first, so the sorting is part of what is checked.
    for (auto time = c.times.rbegin(); time != c.times.rend(); ++time) pes.emplace_back(4, *time);
    // Channel 9's single p.e. at 50 s checks that the cut-off counts per channel.
    pes.emplace_back(9, 50.0);
    TempDir dir;
    write_simulation(dir.path(), "run.xcd", {{1, 1.0, pes}});
    SimulationProvider provider(dir.path(), -1, c.cutoff_pes, c.interval, false);
    // A lone p.e. stays unless nothing is kept at all.
    const std::vector<double> lone = c.cutoff_pes == 0 ? std::vector<double>{} : std::vector<double>{0.0};
    EXPECT_EQ(provider.get_pe_list(file_key("run.xcd") + 1), (PEList{{4, c.expected}, {9, lone}}));
}

// Relative to the first p.e. these are 0, 1, 2, 3, 12, 13, 14 and 25.
const std::vector<double> example = {100, 101, 102, 103, 112, 113, 114, 125};

// Worked cases, with two per 10 s: the first bin holds 0 to 3 and keeps 0 and 1; the next holds
// 12, 13 and 14 and keeps 12 and 13; the last keeps 25. With one per bin, 0 and 10 share the first
// bin and 10.5 and 20 the second, so 0 and 10.5 stay. With cut-off 2 and interval 0, the channel
// has only two p.e.s, so nothing is cut and the interval is not refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Cutoff,
    ::testing::Values(CutoffCase{"two per ten seconds", 2, 10, example, {0, 1, 12, 13, 25}},
                      CutoffCase{"all at one time", 2, 10, {5, 5, 5, 5, 5}, {0, 0}},
                      CutoffCase{"negative: no cut-off", -1, 10, example, {0, 1, 2, 3, 12, 13, 14, 25}},
                      // The interval is read only with a cut-off: without one, any value is taken.
                      CutoffCase{"negative: interval 0 taken", -1, 0.0, example, {0, 1, 2, 3, 12, 13, 14, 25}},
                      CutoffCase{"negative: interval NaN taken", -1, std::numeric_limits<double>::quiet_NaN(), example,
                                 {0, 1, 2, 3, 12, 13, 14, 25}},
                      CutoffCase{"as many as the channel has", 8, 10, example, {0, 1, 2, 3, 12, 13, 14, 25}},
                      CutoffCase{"zero keeps none", 0, 10, example, {}},
                      CutoffCase{"edges belong to the earlier bin", 1, 10, {0, 10, 10.5, 20}, {0, 10.5}},
                      // 0.9000000000000001 / 0.1 rounds to 9 bins, whose last edge is 0.9.
                      CutoffCase{"rounding leaves a p.e. past the last bin", 1, 0.1, {0, 0.05, 0.9000000000000001},
                                 {0}},
                      CutoffCase{"interval unused without a cut-off", 2, 0.0, {1, 2}, {0, 1}}),
    [](const auto& info) {
        // Test names may hold only letters, digits and underscores, so "two per ten seconds"
        // becomes two_per_ten_seconds.
        std::string name = info.param.name;
        std::ranges::replace_if(name, [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
        return name;
    });

TEST(SimulationProvider, RefusesACutoffItCannotBin) {
    TempDir dir;
    // One channel spans 25 s with three p.e.s, more than the cut-off of 2, so the interval has to
    // be used.
    write_simulation(dir.path(), "run.xcd", {{1, 1.0, {{0, 100.0}, {0, 101.0}, {0, 125.0}}}});
    const std::pair<double, std::string> cases[] = {
        {0.0, "Cut-off interval 0 s is not positive!"},
        {-10.0, "Cut-off interval -10 s is not positive!"},
        {std::numeric_limits<double>::quiet_NaN(), "Cut-off interval nan s is not positive!"},
        // More bins than a vector holds, but fewer than 2^64.
        {1e-17, "Cut-off interval 1e-17 s makes 2.5e+18 bins, more than a vector can hold!"},
        // More bins than an unsigned 64-bit count holds.
        {1e-20, "Cut-off interval 1e-20 s makes 2.5e+21 bins, more than a vector can hold!"},
    };
    // Construction accepts every interval; the refusal comes only with the first p.e. list.
    for (const auto& [interval, message] : cases) {
        SimulationProvider provider(dir.path(), -1, 2, interval, false);
        // The bin count is the 25 s span divided by the interval, for example 25 / 1e-17 = 2.5e18.
        expect_throw<std::invalid_argument>([&] { provider.get_pe_list(file_key("run.xcd") + 1); }, message);
    }
}

}  // namespace
