// Entries of the class table of section "models".
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "background/CachedModel.hpp"
#include "background/CosmicRayModel.hpp"
#include "background/Factory.hpp"
#include "background/MockProvider.hpp"
#include "background/PowerLawFlux.hpp"
#include "fixtures.hpp"
#include "reference.hpp"
#include "shower_sample.hpp"

namespace {

using namespace background;
using background::testing::expect_same_events;
using background::testing::expect_throw;
using background::testing::reference_shower_sample;
using background::testing::ReferenceDarkCounts;
using background::testing::same_events;
using background::testing::TempDir;
using background::testing::Throw;
using background::testing::total_rate;

// A GenericModel over "dark" and "quiet" must equal the time-ordered merge of its members. Missing
// keys are refused as out_of_range, and a negative channel count is refused as invalid_argument.
TEST(ModelFactory, BuildsDarkCountAndGenericModels) {
    TempDir dir;
    Factory<BackgroundModel> factory(dir.write("settings.yaml", R"(
models:
  dark:
    class: DarkCountModel
    gen_type: 2
    seed: -1
    num_channels: 8
    rate: 400.0
  quiet:
    class: DarkCountModel
    gen_type: 5
    seed: 3
    num_channels: 4
    rate: 100.0
  both:
    class: GenericModel
    models:
      dark: ~
      quiet: ~
  incomplete:
    class: DarkCountModel
    gen_type: 2
    seed: 1
    num_channels: 8
  negative:
    class: DarkCountModel
    gen_type: 2
    seed: 1
    num_channels: -2
    rate: 1.0
  nothing:
    class: GenericModel
)"));
    // A seed of -1 is sign-extended to 2^64 - 1.
    ReferenceDarkCounts dark(400.0, 8, 18446744073709551615ul, 2);
    // ReferenceDarkCounts takes rate, channel count, seed and gen_type in that order, mirroring
    // the "dark" entry.
    expect_same_events(factory.create_by_name("dark")->sample(0.0, 0.5), dark.sample(0.0, 0.5));

    // The reference models are built fresh because "both" builds new member models, whose random
    // streams start from their seeds again.
    ReferenceDarkCounts dark_again(400.0, 8, 18446744073709551615ul, 2), quiet(100.0, 4, 3, 5);
    auto expected = dark_again.sample(1.0, 2.0);
    auto quiet_events = quiet.sample(1.0, 2.0);
    std::vector<BackgroundEvent> merged;
    // std::ranges::merge keeps ties in order and takes the first range's element first. So at
    // equal times the expected order puts "dark" events before "quiet" ones.
    std::ranges::merge(expected, quiet_events, std::back_inserter(merged), {}, &BackgroundEvent::time,
                       &BackgroundEvent::time);
    expect_same_events(factory.create_by_name("both")->sample(1.0, 2.0), merged);

    // These errors carry only the key name, unlike the refused value below.
    expect_throw<std::out_of_range>([&] { factory.create_by_name("incomplete"); }, "Key rate not found!");
    expect_throw<std::out_of_range>([&] { factory.create_by_name("nothing"); }, "Key models not found!");
    // The factory names the instance and the file of a value it refuses.
    expect_throw<std::invalid_argument>([&] { factory.create_by_name("negative"); },
                                        "num_channels must not be negative, got -2! (instance negative in " +
                                            (dir.path() / "settings.yaml").string() + ")");
}

// BACKGROUND_SOURCE_DIR must be defined by the build, so this test reads the shipped example
// settings, not a temporary file.
const std::filesystem::path example = std::filesystem::path(BACKGROUND_SOURCE_DIR) / "examples" / "background.yaml";

// Events per second of a model over a long stretch, and the ids it drew.
std::pair<double, std::set<unsigned long>> event_rate(background::BackgroundModel& model, double seconds) {
    auto events = model.sample(0, seconds);
    std::set<unsigned long> ids;
    for (const auto& e : events) ids.insert(e.id);
    return {static_cast<double>(events.size()) / seconds, ids};
}

TEST(CosmicRayFactory, ExampleModelsRunAtTheirFluxRates) {
    background::Factory<background::BackgroundModel> models(example);
    // Throw holds index, e_min, e_max, r_max and theta_max in that order. PowerLawFlux holds
    // index, f_ref and e_ref.
    Throw t{-2, 1e3, 1e6, 100, 0.5};
    PowerLawFlux protons(-2.7, 18000, 1);
    double expected = total_rate(protons, t);  // about 2000 per second
    auto [rate, ids] = event_rate(*models.create_by_name("showers"), 200);
    // A Poisson count over 200 s at rate r has standard deviation sqrt(200 r), so the rate's
    // deviation is sqrt(r / 200). At r ≈ 2000 that is about 3.2, giving a tolerance of about 16.
    EXPECT_NEAR(rate, expected, 5 * std::sqrt(expected / 200));
    // Each id drawn by the example's "showers" model is below 10000.
    EXPECT_LT(*ids.rbegin(), 10000u);
    // The table holds the same spectrum below the knee.
    auto [table_rate, table_ids] = event_rate(*models.create_by_name("showers_from_table"), 200);
    // An extra 0.1% of the expected rate is allowed because the tabulated model need only match
    // the power law to that margin.
    EXPECT_NEAR(table_rate, expected, 5 * std::sqrt(expected / 200) + 0.001 * expected);
}

// Models over 500 mock showers: one seeded with -1, one with a negative flux.
constexpr const char* mock_showers = R"(
providers:
  mock: {class: MockProvider, theta_max: 0.5, r_max: 100.0, e_max: 1000.0, e_min: 10.0, index: -2.0, num_showers: 500}
fluxes:
  flat: {class: PowerLawFlux, e_ref: 1.0, f_ref: 1.0, index: -2.0}
  negative: {class: PowerLawFlux, e_ref: 1.0, f_ref: -1.0, index: -2.0}
models:
  showers: {class: CosmicRayModel, provider: mock, flux: flat, warn_invalid: false, e_max: 1000.0, e_min: 10.0,
            theta_max: 0.5, r_max: 100.0, throw_index: -2.0, gen_type: 9, seed: -1}
  refused: {class: CosmicRayModel, provider: mock, flux: negative, warn_invalid: false, e_max: 1000.0, e_min: 10.0,
            theta_max: 0.5, r_max: 100.0, throw_index: -2.0, gen_type: 9, seed: 1}
  misthrown: {class: CosmicRayModel, provider: mock, flux: flat, warn_invalid: false, e_max: 1000.0, e_min: 10.0,
              theta_max: 0.5, r_max: 100.0, throw_index: -1.0, gen_type: 9, seed: 1}
  misthrown_warned: {class: CosmicRayModel, provider: mock, flux: flat, warn_invalid: true, e_max: 1000.0,
                     e_min: 10.0, theta_max: 0.5, r_max: 100.0, throw_index: -1.0, gen_type: 9, seed: 1}
)";

// MockProvider takes the same values as the "mock" entry, in a different order. The direct
// CosmicRayModel is built with seed 2^64 - 1 to stand for seed -1 in the settings.
TEST(CosmicRayFactory, SeedMinusOneIsTheLargestSeed) {
    background::testing::TempDir dir;
    auto settings = dir.write("settings.yaml", mock_showers);
    auto built = background::Factory<background::BackgroundModel>(settings).create_by_name("showers");
    background::MockProvider mock(500, -2, 10, 1000, 100, 0.5);
    PowerLawFlux flat(-2, 1, 1);
    CosmicRayModel direct(mock, flat, 18446744073709551615UL, 9, -2, 100, 0.5, 10, 1000, false);
    for (double begin : {0.0, 1.0, 2.0}) {
        // Both models sample the same three consecutive windows in the same order, keeping their
        // random streams aligned. ASSERT_FALSE keeps the comparison from passing on two empty
        // lists.
        auto a = built->sample(begin, begin + 1), b = direct.sample(begin, begin + 1);
        ASSERT_FALSE(a.empty());
        EXPECT_TRUE(same_events(a, b));
    }
}

// The mock sample is thrown as E^-2, the models state E^-1.
TEST(CosmicRayFactory, WarnInvalidTurnsAFailedDistributionCheckIntoAWarning) {
    background::testing::TempDir dir;
    background::Factory<background::BackgroundModel> models(dir.write("settings.yaml", mock_showers));
    // Without warn_invalid, the failed check refuses the model, so "misthrown" never builds.
    expect_throw<std::invalid_argument>([&] { models.create_by_name("misthrown"); },
                                        "Energy distribution does not follow E^-1!");
    ::testing::internal::CaptureStderr();
    auto built = models.create_by_name("misthrown_warned");
    // With warn_invalid the same check prints exactly one warning line to stderr while building.
    // The model is then usable and draws events.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[WARNING] Energy distribution does not follow E^-1!\n");
    EXPECT_FALSE(built->sample(0, 1).empty());
}

TEST(CosmicRayFactory, RefusalNamesTheFluxAndTheInstance) {
    background::testing::TempDir dir;
    auto settings = dir.write("settings.yaml", mock_showers);
    background::Factory<background::BackgroundModel> models(settings);
    try {
        models.create_by_name("refused");
        ADD_FAILURE() << "built";
    } catch (const std::invalid_argument& e) {
        const std::string message = e.what();
        // rfind(..., 0) == 0 is a starts-with test. The flux f_ref -1 with index -2 over [10,
        // 1000] GeV gives -(1/10 - 1/1000) = -0.099, which matches the "-0.09" prefix.
        EXPECT_EQ(message.rfind("The integral of flux negative from 10 to 1000 GeV is -0.09", 0), 0u) << message;
        EXPECT_TRUE(message.ends_with("; it must be finite and positive! (instance refused in " + settings.string() +
                                      ")"))
            << message;
    }
}

TEST(ModelFactory, BuildsCachedModelsFromFilesNamedBesideTheSettings) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "caches");
    const std::vector<BackgroundEvent> events = {{0.5, 3, 1}, {1.5, 3, 2}, {2.5, 3, 3}};
    // The cache spans [0, 3] and holds three events, one per second.
    CachedModel::write_cache(dir.path() / "caches" / "run.evt", events, 0.0, 3.0);
    const auto absolute = dir.path() / "caches" / "run.evt";
    Factory<BackgroundModel> factory(dir.write("settings.yaml", R"(
models:
  relative: {class: CachedModel, cache_file: caches/run.evt}
  dotted: {class: CachedModel, cache_file: ./caches/../caches/run.evt}
  absolute: {class: CachedModel, cache_file: )" + absolute.string() + R"(}
  missing: {class: CachedModel, cache_file: caches/none.evt}
  unnamed: {class: CachedModel}
  both:
    class: GenericModel
    models: {relative: ~, absolute: ~}
)"));
    // Relative names are taken in the settings file's directory, whatever the working directory.
    for (const char* name : {"relative", "dotted", "absolute"})
        expect_same_events(factory.create_by_name(name)->sample(1.0, 3.0), {events[1], events[2]});
    // Both members of "both" read the same file, so [0, 1) gives the event at 0.5 twice.
    expect_same_events(factory.create_by_name("both")->sample(0.0, 1.0), {events[0], events[0]});
    // The missing file's path is resolved beside the settings file and appears in the io_failure
    // message.
    expect_throw<std::ios_base::failure>([&] { factory.create_by_name("missing"); },
                                         background::testing::io_failure(
                                             "Failed to open file " + (dir.path() / "caches" / "none.evt").generic_string() +
                                             "!\nImplementation reports: connection error"));
    // A CachedModel without cache_file is refused as a missing key.
    expect_throw<std::out_of_range>([&] { factory.create_by_name("unnamed"); }, "Key cache_file not found!");
}

// The values of each model class from settings: how a model "x" is refused
// (the message a regular expression; `named` adds the instance and the file),
// or what it writes to standard error while it is built and what it then does.
enum class Refusal { none, invalid_argument, out_of_range };

// One parameterized case. Either refusal is set and message describes the error, or the model
// builds, must print exactly warnings, and is then passed to check.
struct ModelCase {
    const char* name;
    std::string models;  // entries of section "models"
    Refusal refusal = Refusal::none;
    // This is a regular expression matched against the whole message, so literal parts must be
    // escaped with literal().
    std::string message = "";
    // When true, the escaped " (instance x in FILE)" suffix is appended to message before
    // matching.
    bool named = false;
    // This must equal all that building writes to stderr. Empty means nothing at all may be
    // written.
    std::string warnings = "";
    std::function<void(BackgroundModel&, Factory<BackgroundModel>&)> check = {};
};
void PrintTo(const ModelCase& c, std::ostream* os) { *os << c.name; }

// Escapes each regex special character with a backslash ($& is the whole match). For example,
// "1e+06 (x)" becomes "1e\+06 \(x\)".
std::string literal(const std::string& text) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// Samples thrown as E^-2 over [1e3, 1e6] GeV, cores within 100 m, zeniths up
// to 0.5 (10000 and 2000 showers) and up to pi/2; fluxes of every kind, those
// taken giving some 2000 showers per second.
constexpr const char* model_settings = R"(providers:
  mock: {class: MockProvider, num_showers: 10000, index: -2.0, e_min: 1000.0, e_max: 1.0e+6, r_max: 100.0,
         theta_max: 0.5}
  small: {class: MockProvider, num_showers: 2000, index: -2.0, e_min: 1000.0, e_max: 1.0e+6, r_max: 100.0,
          theta_max: 0.5}
  wide: {class: MockProvider, num_showers: 10000, index: -2.0, e_min: 1000.0, e_max: 1.0e+6, r_max: 100.0,
         theta_max: 1.5707963267948966}
fluxes:
  protons: {class: PowerLawFlux, index: -2.7, f_ref: 18000.0, e_ref: 1.0}
  hard: {class: PowerLawFlux, index: -1.5, f_ref: 1.0, e_ref: 1.0}
  zero_ref: {class: PowerLawFlux, index: -2.7, f_ref: 18000.0, e_ref: 0.0}
  zero_ref_rising: {class: PowerLawFlux, index: 2.0, f_ref: 18000.0, e_ref: 0.0}
  negative_ref: {class: PowerLawFlux, index: -2.7, f_ref: 18000.0, e_ref: -1.0}
  negative_ref_even: {class: PowerLawFlux, index: -2.0, f_ref: 1.0, e_ref: -10.0}
  table: {class: TabulatedFlux, table: flux.txt, log_interpolate: true, integration_steps: 2000}
  no_steps: {class: TabulatedFlux, table: flux.txt, log_interpolate: true, integration_steps: 0}
  descending: {class: TabulatedFlux, table: descending.txt, log_interpolate: true, integration_steps: 100}
  dipping: {class: TabulatedFlux, table: dipping.txt, log_interpolate: false, integration_steps: 2000}
models:
)";

class ModelSettings : public ::testing::TestWithParam<ModelCase> {};

TEST_P(ModelSettings, RefusedOrTaken) {
    const auto& c = GetParam();
    TempDir dir;
    // This table is flat at 1e-3 over exactly [1000, 1e6] GeV, the range that "table" and
    // "no_steps" read.
    dir.write("flux.txt", "1000 1e-3\n1000000 1e-3\n");
    // Energies in this table fall from 1e8 down to 10.
    dir.write("descending.txt", "1e8 1e-30\n1e4 1e-10\n10 1\n");
    // Below zero near 1500 GeV, with a positive integral.
    dir.write("dipping.txt", "1000 1e-3\n1400 1e-3\n1500 -1e-3\n1600 1e-3\n1000000 1e-3\n");
    // model_settings ends with "models:", so the case's entries land in that section.
    auto settings = dir.write("settings.yaml", model_settings + c.models);
    Factory<BackgroundModel> factory(settings);
    ::testing::internal::CaptureStderr();
    if (c.refusal != Refusal::none) {
        try {
            factory.create_by_name("x");
            ADD_FAILURE() << "built";
        } catch (const std::exception& e) {
            if (c.refusal == Refusal::invalid_argument)
                EXPECT_NE(dynamic_cast<const std::invalid_argument*>(&e), nullptr) << e.what();
            else
                EXPECT_NE(dynamic_cast<const std::out_of_range*>(&e), nullptr) << e.what();
            auto expected = c.message + (c.named ? literal(" (instance x in " + settings.string() + ")") : "");
            // regex_match needs the whole message to match, not just a part.
            EXPECT_TRUE(std::regex_match(e.what(), std::regex(expected))) << e.what();
        }
        // A refused model must not print warnings on its way out.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
        return;
    }
    std::unique_ptr<BackgroundModel> model;
    try {
        model = factory.create_by_name("x");
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.warnings);
    // Cases with no check only test that the model builds and what it prints.
    if (c.check) c.check(*model, factory);
}

void draws_nothing(BackgroundModel& model, Factory<BackgroundModel>&) {
    // Both a short window and a long one [1, 100) must be empty, ruling out events that are merely
    // rare.
    EXPECT_TRUE(model.sample(0, 1).empty());
    EXPECT_TRUE(model.sample(1, 100).empty());
}

// gen_type and seed are fixed, and only the keys under test vary.
std::string dark_counts(const std::string& keys) { return "  x: {class: DarkCountModel, gen_type: 1, seed: 3, " + keys + "}\n"; }

// A negative channel count is refused and named. A zero channel count, and rates of zero, below
// zero, NaN or negative infinity, build models that draw nothing. Very large rates are accepted at
// build time and fail only when a window's Poisson mean exceeds 2^30.
INSTANTIATE_TEST_SUITE_P(
    DarkCountModel, ModelSettings,
    ::testing::Values(
        ModelCase{.name = "num_channels_negative",
                  .models = dark_counts("num_channels: -1, rate: 100.0"),
                  .refusal = Refusal::invalid_argument,
                  .message = literal("num_channels must not be negative, got -1!"),
                  .named = true},
        ModelCase{.name = "num_channels_zero", .models = dark_counts("num_channels: 0, rate: 100.0"),
                  .check = draws_nothing},
        ModelCase{.name = "rate_zero", .models = dark_counts("num_channels: 4, rate: 0"), .check = draws_nothing},
        ModelCase{.name = "rate_negative", .models = dark_counts("num_channels: 4, rate: -100.0"),
                  .check = draws_nothing},
        ModelCase{.name = "rate_nan", .models = dark_counts("num_channels: 4, rate: .nan"), .check = draws_nothing},
        ModelCase{.name = "rate_negative_infinite", .models = dark_counts("num_channels: 4, rate: -.inf"),
                  .check = draws_nothing},
        ModelCase{.name = "rate_infinite",
                  .models = dark_counts("num_channels: 4, rate: .inf"),
                  .check =
                      [](BackgroundModel& model, Factory<BackgroundModel>&) {
                          // Even a 1e-9 s window has an infinite mean, so sampling always fails.
                          expect_throw<std::invalid_argument>(
                              [&] { model.sample(0, 1e-9); },
                              "Poisson mean inf is too large to draw a count (at most 1073741824)!");
                      }},
        // Taken when built; a chunk whose rate x span exceeds 2^30 fails.
        ModelCase{.name = "rate_too_large_for_a_chunk",
                  .models = dark_counts("num_channels: 4, rate: 1.0e+10"),
                  .check =
                      [](BackgroundModel& model, Factory<BackgroundModel>&) {
                          // Over 1 s at rate 1e10, the mean of 1e10 is above 2^30 = 1073741824.
                          expect_throw<std::invalid_argument>(
                              [&] { model.sample(0, 1); },
                              "Poisson mean 1e+10 is too large to draw a count (at most 1073741824)!");
                          // Over 1e-6 s each of 4 channels has mean 1e4, about 40000 events in
                          // total, well over 36000.
                          EXPECT_GT(model.sample(0, 1e-6).size(), 4u * 9000);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

// A list, a null or an empty mapping for models each yields a model with no members, which draws
// nothing.
INSTANTIATE_TEST_SUITE_P(
    GenericModel, ModelSettings,
    ::testing::Values(ModelCase{.name = "models_list", .models = "  x: {class: GenericModel, models: [dark]}\n" +
                                                                 std::string("  dark: {class: DarkCountModel, gen_type: 1, seed: 3, num_channels: 4, rate: 1.0e+4}\n"),
                                .check = draws_nothing},
                      ModelCase{.name = "models_null", .models = "  x: {class: GenericModel, models: ~}\n",
                                .check = draws_nothing},
                      ModelCase{.name = "models_empty", .models = "  x: {class: GenericModel, models: {}}\n",
                                .check = draws_nothing},
                      // The keys name the members; their values are not read.
                      ModelCase{.name = "values_not_read",
                                .models = "  x: {class: GenericModel, models: {dark: [1, 2], other: 7}}\n"
                                          "  dark: {class: DarkCountModel, gen_type: 1, seed: 3, num_channels: 4, rate: 1.0e+4}\n"
                                          "  other: {class: DarkCountModel, gen_type: 5, seed: 4, num_channels: 2, rate: 1.0e+4}\n",
                                .check =
                                    [](BackgroundModel& model, Factory<BackgroundModel>&) {
                                        std::set<std::pair<int, unsigned long>> seen;
                                        for (const auto& e : model.sample(0, 0.01)) seen.insert({e.type, e.id});
                                        // Over 0.01 s at 1e4 per channel each channel expects
                                        // about 100 events, so all 4 channels of type 1 and 2 of
                                        // type 5 appear: 6 pairs.
                                        EXPECT_EQ(seen.size(), 6u);
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// A CosmicRayModel "x" with the throw parameters of the sample "mock", a
// flux and keys changed as given.
std::string cosmic_rays(const std::map<std::string, std::string>& changes) {
    // The defaults match the "mock" sample's throw parameters. Seed 77 and gen_type 2 are mirrored
    // by rates_from.
    std::map<std::string, std::string> keys{{"provider", "mock"},  {"flux", "protons"},   {"warn_invalid", "false"},
                                            {"e_min", "1000.0"},   {"e_max", "1.0e+6"},   {"theta_max", "0.5"},
                                            {"r_max", "100.0"},    {"throw_index", "-2.0"}, {"gen_type", "2"},
                                            {"seed", "77"}};
    // Given keys override defaults or add new ones. std::map emits them in key order, which the
    // YAML mapping does not depend on.
    for (const auto& [key, value] : changes) keys[key] = value;
    std::string text = "  x: {class: CosmicRayModel";
    for (const auto& [key, value] : keys) text += ", " + key + ": " + value;
    return text + "}\n";
}

// The model draws as the showers of a sample of n recurring at the rates that
// the formula gives with the given flux and throw parameters, which may
// differ from those the sample was thrown with.
std::function<void(BackgroundModel&, Factory<BackgroundModel>&)> rates_from(Throw t, PowerLawFlux flux,
                                                                         unsigned long n = 10000) {
    // The lambda is mutable so that the captured flux can be evaluated through a non-const call.
    return [t, flux, n](BackgroundModel& model, Factory<BackgroundModel>&) mutable {
        // This rebuilds the same n mock showers that the factory's provider produced, with index
        // -2 over [1e3, 1e6] GeV, r_max 100 and theta_max 0.5.
        MockProvider mock(n, -2, 1e3, 1e6, 100, 0.5);
        auto showers = mock.get_all_metadata();
        double sum = 0;
        // Each shower is weighted by flux(E) times E^-index, which undoes the stated throw
        // spectrum E^index.
        for (const auto& s : showers) sum += flux.flux_density(s.energy) * std::pow(s.energy, -t.index);
        std::vector<std::pair<unsigned long, double>> rates;
        for (const auto& s : showers)
            rates.emplace_back(s.uid, flux.flux_density(s.energy) * std::pow(s.energy, -t.index) / sum *
                                          total_rate(flux, t));
        // The seed matches the model's seed 77. The engine is shared across both windows, so the
        // reference continues its stream exactly as the model does.
        std::mt19937_64 engine(77);
        for (double begin : {0.0, 1.0}) {
            auto drawn = model.sample(begin, begin + 1);
            // Requiring over 1000 events keeps the comparison from passing on nearly empty
            // samples.
            EXPECT_GT(drawn.size(), 1000u);
            EXPECT_TRUE(same_events(drawn, reference_shower_sample(engine, rates, 2, begin, begin + 1))) << begin;
        }
    };
}

// The plus sign is escaped because these pieces are used inside message regular expressions.
const std::string integral_refused = " from 1000 to 1e\\+06 GeV is ";
const std::string must_be_positive = "; it must be finite and positive!";

// Parameter and integral refusals are checked, along with bounds that refuse even with
// warn_invalid, and distribution checks that warn_invalid turns into a warning. Small throw
// mismatches are accepted and their rates follow the stated values. With even index -2, e_ref -10
// gives the same rates as e_ref 10.
INSTANTIATE_TEST_SUITE_P(
    CosmicRayModel, ModelSettings,
    ::testing::Values(
        // Parameter checks: only theta_max above pi/2 names the instance.
        ModelCase{.name = "theta_max_above_half_pi",
                  .models = cosmic_rays({{"theta_max", "2"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = literal("theta_max 2 is above pi/2!"),
                  .named = true},
        ModelCase{.name = "theta_max_half_pi",
                  .models = cosmic_rays({{"provider", "wide"}, {"theta_max", "1.5707963267948966"}}),
                  .check = [](BackgroundModel& m, Factory<BackgroundModel>&) { EXPECT_FALSE(m.sample(0, 1).empty()); }},
        ModelCase{.name = "r_max_zero",
                  .models = cosmic_rays({{"r_max", "0"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = literal("All _max parameters have to be positive!")},
        ModelCase{.name = "e_min_equal_e_max",
                  .models = cosmic_rays({{"e_min", "1.0e+6"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = literal("0 < e_min < e_max required!")},
        // Bound checks refuse also with warn_invalid, and name nothing.
        ModelCase{.name = "shower_above_e_max",
                  .models = cosmic_rays({{"e_max", "5.0e+5"}, {"warn_invalid", "true"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = "Shower with energy [0-9.]+e\\+05 GeV found, maximum is 5\\.000e\\+05 GeV!"},
        // Distribution checks refuse, or with warn_invalid only warn.
        ModelCase{.name = "distribution_refused",
                  .models = cosmic_rays({{"throw_index", "-1.0"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = literal("Energy distribution does not follow E^-1!")},
        ModelCase{.name = "distribution_warned",
                  .models = cosmic_rays({{"throw_index", "-1.0"}, {"warn_invalid", "true"}}),
                  .warnings = "[WARNING] Energy distribution does not follow E^-1!\n",
                  .check = [](BackgroundModel& m, Factory<BackgroundModel>&) { EXPECT_FALSE(m.sample(0, 1).empty()); }},
        // Small mismatches pass the checks of a sample of 2000; the rates then
        // follow the stated values.
        ModelCase{.name = "throw_index_mismatch",
                  .models = cosmic_rays({{"provider", "small"}, {"throw_index", "-2.05"}}),
                  .check = rates_from({-2.05, 1e3, 1e6, 100, 0.5}, PowerLawFlux(-2.7, 18000, 1), 2000)},
        ModelCase{.name = "e_max_mismatch",
                  .models = cosmic_rays({{"provider", "small"}, {"e_max", "2.0e+6"}, {"flux", "hard"}}),
                  .check = rates_from({-2, 1e3, 2e6, 100, 0.5}, PowerLawFlux(-1.5, 1, 1), 2000)},
        ModelCase{.name = "r_max_mismatch",
                  .models = cosmic_rays({{"provider", "small"}, {"r_max", "101.0"}}),
                  .check = rates_from({-2, 1e3, 1e6, 101, 0.5}, PowerLawFlux(-2.7, 18000, 1), 2000)},
        // The flux must cover [e_min, e_max]; not named.
        ModelCase{.name = "flux_not_covering",
                  .models = cosmic_rays({{"flux", "table"}, {"e_min", "999.0"}}),
                  .refusal = Refusal::out_of_range,
                  .message = literal("Requested energy range 999-1e+06 GeV is out of range 1000-1e+06 GeV!")},
        ModelCase{.name = "flux_table_descending",
                  .models = cosmic_rays({{"flux", "descending"}}),
                  .refusal = Refusal::out_of_range,
                  .message = "Requested energy [0-9.]+ GeV is out of range 1e\\+08-10 GeV!"},
        // Integrals that are not finite and positive, and negative rates: named.
        ModelCase{.name = "integral_zero_steps",
                  .models = cosmic_rays({{"flux", "no_steps"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = "The integral of flux no_steps" + integral_refused + "0" + must_be_positive,
                  .named = true},
        ModelCase{.name = "e_ref_zero",
                  .models = cosmic_rays({{"flux", "zero_ref"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = "The integral of flux zero_ref" + integral_refused + "0" + must_be_positive,
                  .named = true},
        ModelCase{.name = "e_ref_zero_rising",
                  .models = cosmic_rays({{"flux", "zero_ref_rising"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = "The integral of flux zero_ref_rising" + integral_refused + "inf" + must_be_positive,
                  .named = true},
        ModelCase{.name = "e_ref_negative_fraction_index",
                  .models = cosmic_rays({{"flux", "negative_ref"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = "The integral of flux negative_ref" + integral_refused + "-?nan" + must_be_positive,
                  .named = true},
        ModelCase{.name = "e_ref_negative_even_index",
                  .models = cosmic_rays({{"flux", "negative_ref_even"}}),
                  .check = rates_from({-2, 1e3, 1e6, 100, 0.5}, PowerLawFlux(-2, 1, 10))},
        ModelCase{.name = "rate_negative",
                  .models = cosmic_rays({{"flux", "dipping"}}),
                  .refusal = Refusal::invalid_argument,
                  .message = "Shower [0-9]+ gets the rate -[0-9.e+-]+ per second from flux dipping; "
                             "rates must be finite and not negative!",
                  .named = true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
