// Entries of the class table of section "providers".
#include <gtest/gtest.h>

#include <filesystem>
#include <ios>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "background/Factory.hpp"
#include "background/Hook.hpp"
#include "background/MockProvider.hpp"
#include "background/OrderedProvider.hpp"
#include "file_key.hpp"
#include "fixtures.hpp"

namespace {

using namespace background;
using background::testing::expect_same;
using background::testing::expect_throw;
using background::testing::file_key;
using background::testing::io_failure;
using background::testing::TempDir;

TEST(ProviderFactory, BuildsMockProvider) {
    TempDir dir;
    Factory<ShowerProvider> factory(dir.write("settings.yaml", R"(
providers:
  mock:
    class: MockProvider
    theta_max: 0.5
    r_max: 100.0
    e_max: 1000.0
    e_min: 10.0
    index: -1
    num_showers: 5
  negative:
    class: MockProvider
    theta_max: 0.5
    r_max: 100.0
    e_max: 1000.0
    e_min: 10.0
    index: -1
    num_showers: -1
  incomplete:
    class: MockProvider
    theta_max: 0.5
)"));
    auto built = factory.create_by_name("mock")->get_all_metadata();
    // The arguments are num_showers 5, index -1, e_min 10, e_max 1000, r_max 100 and theta_max
    // 0.5, the values of the "mock" entry. expect_same can only pass if equal values give equal
    // metadata.
    auto direct = MockProvider(5, -1, 10, 1000, 100, 0.5).get_all_metadata();
    ASSERT_EQ(built.size(), 5u);
    expect_same(built, direct);
    // The expected text is the standard library's own vector message, so num_showers -1 goes
    // unchecked into a vector's growth, which throws std::length_error.
    expect_throw<std::length_error>([&] { factory.create_by_name("negative"); }, "vector::_M_default_append");
    // Only theta_max is set. Of the keys still missing, the error names r_max, so r_max is the
    // first missing key the entry is asked for.
    expect_throw<std::out_of_range>([&] { factory.create_by_name("incomplete"); }, "Key r_max not found!");
}

// The mock provider checks none of its values: each of these builds, with as many showers as asked for (a
// cosmic-ray model checks the sample against its own values).
TEST(ProviderFactory, MockProviderChecksNoValue) {
    // Each case is the body of a flow mapping placed after "class: MockProvider, ". Every case but
    // the first asks for 3 showers.
    const std::pair<const char*, const char*> cases[] = {
        {"no showers", "num_showers: 0, index: -2.0, e_min: 10.0, e_max: 1000.0, r_max: 100.0, theta_max: 0.5"},
        {"energies reversed", "num_showers: 3, index: -2.0, e_min: 1000.0, e_max: 10.0, r_max: 100.0, theta_max: 0.5"},
        {"energies not positive", "num_showers: 3, index: -1, e_min: -10.0, e_max: 0.0, r_max: 100.0, theta_max: 0.5"},
        {"index NaN", "num_showers: 3, index: .nan, e_min: 10.0, e_max: 1000.0, r_max: 100.0, theta_max: 0.5"},
        {"radius negative", "num_showers: 3, index: -2.0, e_min: 10.0, e_max: 1000.0, r_max: -100.0, theta_max: 0.5"},
        {"zenith beyond the horizon", "num_showers: 3, index: -2.0, e_min: 10.0, e_max: 1000.0, r_max: 100.0, theta_max: 4.0"},
        {"infinite values", "num_showers: 3, index: .inf, e_min: .inf, e_max: .inf, r_max: .inf, theta_max: -.inf"},
    };
    TempDir dir;
    for (const auto& [name, keys] : cases) {
        SCOPED_TRACE(name);
        // The settings file is rewritten under the same name for each case, and a new factory is
        // built on it, so no case sees another's entry.
        Factory<ShowerProvider> factory(
            dir.write("settings.yaml", std::string("providers:\n  mock: {class: MockProvider, ") + keys + "}\n"));
        std::vector<Metadata> showers;
        EXPECT_NO_THROW(showers = factory.create_by_name("mock")->get_all_metadata());
        // The expected count comes from the key text: 0 for "no showers" and 3 for every other
        // case.
        const std::size_t count = std::string(keys).starts_with("num_showers: 0") ? 0 : 3;
        // A wrong count skips the per-shower checks, which would otherwise index past the end of a
        // short vector.
        if (showers.size() != count) {
            ADD_FAILURE() << showers.size() << " showers";
            continue;
        }
        // UIDs number the showers from 0 in order, and each shower is a proton whatever the index
        // or energies are.
        for (std::size_t uid = 0; uid < count; ++uid) {
            EXPECT_EQ(showers[uid].uid, uid);
            EXPECT_EQ(showers[uid].primary, Metadata::PROTON);
        }
    }
}

// The entries differ mainly in their datasets. "multi" lists a missing directory before "sims",
// and "multi_stub" lists it after. "multi_no_files" points at a directory with no files.
// "multi_empty" and "multi_scalar" give datasets as an empty map and as a scalar.
constexpr const char* SETTINGS = R"(
providers:
  simulation:
    class: SimulationProvider
    warn_unverified: false
    cutoff_interval: 1.0e-8
    cutoff_pes: 5
    file_limit: -1
    input_files: sims
  multi:
    class: MultiProvider
    warn_unverified: false
    cutoff_interval: 1.0e-8
    cutoff_pes: 5
    datasets:
      missing:
        file_limit: -1
        input_files: nowhere
      protons:
        file_limit: -1
        input_files: sims
  multi_no_files:
    class: MultiProvider
    warn_unverified: false
    cutoff_interval: 1.0e-8
    cutoff_pes: 5
    datasets:
      empty:
        file_limit: 1
        input_files: empty
  multi_stub:
    class: MultiProvider
    warn_unverified: false
    cutoff_interval: 1.0e-8
    cutoff_pes: 5
    datasets:
      protons:
        file_limit: -1
        input_files: sims
      missing:
        file_limit: -1
        input_files: nowhere
  multi_empty:
    class: MultiProvider
    warn_unverified: true
    cutoff_interval: 0.0
    cutoff_pes: 0
    datasets: {}
  multi_scalar:
    class: MultiProvider
    warn_unverified: true
    cutoff_interval: 0.0
    cutoff_pes: 0
    datasets: none
)";

TEST(ProviderFactory, SimulationEntriesReachTheStubOrTheDirectoryCheck) {
    TempDir dir;
    // "sims" holds one empty file named like a simulation file, and "empty" holds nothing.
    std::filesystem::create_directory(dir.path() / "sims");
    std::filesystem::create_directory(dir.path() / "empty");
    dir.write("sims/run_01.xcd", "");
    Factory<ShowerProvider> factory(dir.write("settings.yaml", SETTINGS));

#ifdef BACKGROUND_XCDF_READER_STUB
    // Under the stub build, the SimulationProvider entry and a MultiProvider whose first dataset
    // exists both fail on the disabled reader. The missing directory listed after "sims" in
    // "multi_stub" is never reached.
    const std::string no_xcdf = "XCDF support disabled at build time!";
    expect_throw<std::runtime_error>([&] { factory.create_by_name("simulation"); }, no_xcdf);
    expect_throw<std::runtime_error>([&] { factory.create_by_name("multi_stub"); }, no_xcdf);
#endif
    // Datasets are added in the order they are listed: a missing directory
    // listed first is reported before any reader is made.
    expect_throw<std::ios_base::failure>([&] { factory.create_by_name("multi"); },
                                         io_failure((dir.path() / "nowhere").string() + " is no directory!"));
    // A file limit of 1 does not hide the empty directory: it is still reported as holding no
    // simulation files.
    expect_throw<std::ios_base::failure>(
        [&] { factory.create_by_name("multi_no_files"); },
        io_failure((dir.path() / "empty").string() + " does not contain simulation files!"));

    // An empty map and a scalar under datasets both build a provider with no showers instead of
    // failing.
    for (const char* name : {"multi_empty", "multi_scalar"}) {
        auto provider = factory.create_by_name(name);
        EXPECT_TRUE(provider->get_all_metadata().empty()) << name;
        // The UIDs tried are 0 and the first UID a provider of "sims" would give (the file key
        // plus position 1). Both are unknown for metadata and p.e. lists alike, with one message.
        for (unsigned long uid : {0ul, file_key("run_01.xcd") + 1}) {
            const std::string message = "Shower with UID " + std::to_string(uid) + " not found!";
            expect_throw<std::out_of_range>([&] { provider->get_metadata(uid); }, message);
            expect_throw<std::out_of_range>([&] { provider->get_pe_list(uid); }, message);
        }
    }
}

// Each key is read and converted before the next is looked up.
TEST(ProviderFactory, SimulationEntriesReadTheirKeysInOrder) {
    // For each class, its keys in the order they are asked for, each with a value that converts.
    const std::pair<const char*, std::vector<std::pair<std::string, std::string>>> entries[] = {
        {"SimulationProvider",
         {{"warn_unverified", "false"},
          {"cutoff_interval", "1.0"},
          {"cutoff_pes", "3"},
          {"file_limit", "2"},
          {"input_files", "sims"}}},
        {"MultiProvider", {{"warn_unverified", "false"}, {"cutoff_interval", "1.0"}, {"cutoff_pes", "3"}, {"datasets", "{}"}}},
    };
    TempDir dir;
    for (const auto& [class_name, keys] : entries) {
        for (std::size_t present = 0; present < keys.size(); ++present) {
            // The keys before `present` are set, the one at `present` is not,
            // and the one after it holds a value that does not convert.
            std::string settings = std::string("providers:\n  p:\n    class: ") + class_name + "\n";
            for (std::size_t i = 0; i < present; ++i) settings += "    " + keys[i].first + ": " + keys[i].second + "\n";
            // "[1, 2]" is a sequence, not a scalar. The error still names the missing key, so the
            // key after it was never converted. For example, for SimulationProvider with present
            // 2, warn_unverified and cutoff_interval are set, cutoff_pes is missing and file_limit
            // is "[1, 2]"; the expected error is "Key cutoff_pes not found!". The last key has no
            // key after it.
            if (present + 1 < keys.size()) settings += "    " + keys[present + 1].first + ": [1, 2]\n";
            Factory<ShowerProvider> factory(dir.write("settings.yaml", settings));
            expect_throw<std::out_of_range>([&] { factory.create_by_name("p"); },
                                            "Key " + keys[present].first + " not found!");
        }
    }

    // A MultiProvider entry with its four own keys set, ending at a dataset "d" whose keys each
    // case supplies.
    const std::string multi = "providers:\n  p:\n    class: MultiProvider\n    warn_unverified: false\n"
                              "    cutoff_interval: 1.0\n    cutoff_pes: 3\n    datasets:\n      d:\n";
    // Inside a dataset, file_limit comes first. An unknown key, or an input_files that cannot
    // convert, still yields the file_limit error. input_files is reported only once file_limit is
    // set.
    const std::pair<std::string, std::string> datasets[] = {
        {"        other: 1\n", "Key file_limit not found!"},
        {"        input_files: [1, 2]\n", "Key file_limit not found!"},
        {"        file_limit: 1\n", "Key input_files not found!"},
    };
    for (const auto& [dataset, message] : datasets) {
        Factory<ShowerProvider> factory(dir.write("settings.yaml", multi + dataset));
        expect_throw<std::out_of_range>([&] { factory.create_by_name("p"); }, message);
    }
}

TEST(ProviderFactory, BuildsOrderedProviderUnderTheTimeHintId) {
    TempDir dir;
    MockProvider source(5, -1, 10, 1000, 100, 0.5);
    std::vector<BackgroundEvent> events = {{0.0, 2, 3}, {1.0, 2, 1}};
    // Writes one event per file in the interleaved layout: shower 3 at 0 s, then shower 1 at 1 s.
    OrderedProvider::order_events(dir.path() / "showers", source, events, 1, false, true, true);
    Factory<ShowerProvider> factory(dir.write("settings.yaml", R"(
providers:
  ordered:
    class: OrderedProvider
    path: showers
  elsewhere:
    class: OrderedProvider
    path: nowhere
  incomplete:
    class: OrderedProvider
)"));
    {
        // The provider lives only inside this block, so the check after the block sees it
        // destroyed.
        auto built = factory.create_by_name("ordered");
        // Metadata come back in event order, 3 before 1, not in UID order.
        expect_same(built->get_all_metadata(), {source.get_metadata(3), source.get_metadata(1)});
        ASSERT_TRUE(Hook::hooks.contains(TIME_HINT_HOOK_ID));
        // The id under which the time hint is registered is pinned to this exact value.
        EXPECT_EQ(TIME_HINT_HOOK_ID, 13076069);
    }
    // Destroying the provider removed its registration.
    EXPECT_FALSE(Hook::hooks.contains(TIME_HINT_HOOK_ID));
    // A path that is not a directory fails when the entry is built. The relative path is reported
    // joined to the directory holding the settings file.
    expect_throw<std::ios_base::failure>(
        [&] { factory.create_by_name("elsewhere"); },
        io_failure((dir.path() / "nowhere").native() + " does not exist or is no directory!"));
    // Without a path key, the entry fails on the missing key.
    expect_throw<std::out_of_range>([&] { factory.create_by_name("incomplete"); }, "Key path not found!");
}

}  // namespace
