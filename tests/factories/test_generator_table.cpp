// Entries of the class table of section "generators".
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "background/AfterpulseGenerator.hpp"
#include "background/Factory.hpp"
#include "background/NPEGenerator.hpp"
#include "fixtures.hpp"

namespace {

using namespace background;
using background::testing::expect_throw;
using background::testing::TempDir;

// The factory-built "after" is compared with an AfterpulseGenerator built directly over a 40 p.e.
// NPEGenerator with seed 2^64 - 1, probability 0.5, delay_mean 1e-6, delay_var 1e-14 and
// num_pe_mean 2. Equal lists show two things: base_generator resolves to "pe", and seed -1 becomes
// the largest unsigned seed.
TEST(AfterpulseFactory, BuildsItsBaseAndSignExtendsTheSeed) {
    background::testing::TempDir dir;
    auto settings = dir.write("settings.yaml", R"(
generators:
  pe: {class: NPEGenerator, num_pe: 40}
  after: {class: AfterpulseGenerator, num_pe_mean: 2.0, delay_var: 1.0e-14, delay_mean: 1.0e-6, probability: 0.5,
          seed: -1, base_generator: pe}
)");
    // The two generators only stay equal while their random draws stay in step, so each loop pass
    // calls both exactly once and in the same order.
    auto built = background::Factory<EventGenerator>(settings).create_by_name("after");
    AfterpulseGenerator direct(std::make_unique<background::NPEGenerator>(40), 18446744073709551615UL, 0.5, 1e-6,
                               1e-14, 2);
    for (int i = 0; i < 5; ++i) {
        // The event's first value is the time of the base p.e.s and its third value is the key of
        // the returned list, as the expectations below show.
        BackgroundEvent event{i * 1.0, 1, 3};
        auto lists = built->generate(event);
        EXPECT_EQ(lists, direct.generate(event));
        std::size_t pes = 0;
        // This sums the p.e. times across all entries. A total above 40 means the base's 40 p.e.s
        // came with at least one afterpulse for this seed.
        for (const auto& entry : lists) pes += entry.second.size();
        EXPECT_GT(pes, 40u);
    }
}

// The entries cover the usual cases and the faulty ones. "by_type" maps member names to event
// types. "no_members" lacks the generators key. "listed" gives the members as a sequence.
// "missing_provider" names a provider that the providers section does not define.
constexpr const char* generator_settings = R"(
providers:
  mock:
    class: MockProvider
    theta_max: 0.5
    r_max: 100.0
    e_max: 1000.0
    e_min: 10.0
    index: -2.0
    num_showers: 4
generators:
  one:
    class: NPEGenerator
    num_pe: 1
  two:
    class: NPEGenerator
    num_pe: 2
  showers:
    class: ProviderGenerator
    provider: mock
  by_type:
    class: GenericGenerator
    generators:
      one: 1
      two: 1
      showers: 3
  no_members:
    class: GenericGenerator
  listed:
    class: GenericGenerator
    generators: [one, two]
  missing_provider:
    class: ProviderGenerator
    provider: nowhere
)";

TEST(GeneratorFactory, BuildsTheBasicGenerators) {
    TempDir dir;
    Factory<EventGenerator> factory(dir.write("settings.yaml", generator_settings));
    // "two" puts its 2 p.e.s at the event time 1.5 under key 3, the event's third value. The
    // ProviderGenerator over the mock provider gives one fixed list for the same event.
    EXPECT_EQ(factory.create_by_name("two")->generate({1.5, 0, 3}), (PEList{{3, {1.5, 1.5}}}));
    EXPECT_EQ(factory.create_by_name("showers")->generate({1.5, 0, 3}), (PEList{{0, {4.5}}}));

    // The later name in the file wins a shared type.
    auto by_type = factory.create_by_name("by_type");
    // Type 1 is claimed by both "one" and "two". The list with two p.e.s under key 2 shows that
    // "two", written later, won. Type 3 goes to "showers".
    EXPECT_EQ(by_type->generate({1.0, 1, 2}), (PEList{{2, {1.0, 1.0}}}));
    EXPECT_EQ(by_type->generate({1.0, 3, 2}), (PEList{{0, {3.0}}}));
    // Types are the mapping's values, not positions, so no member claims type 2 and the lookup
    // fails at generate time rather than at build time.
    expect_throw<std::out_of_range>([&] { by_type->generate({1.0, 2, 0}); }, "No generator with type 2 available!");

    // "generators" as a list lists no names: an empty dispatcher.
    auto listed = factory.create_by_name("listed");
    // Names given as a sequence map no types, so "listed" builds but even type 1 is refused.
    expect_throw<std::out_of_range>([&] { listed->generate({1.0, 1, 0}); }, "No generator with type 1 available!");
}

TEST(GeneratorFactory, EntryErrorsPassUnchanged) {
    TempDir dir;
    auto file = dir.write("settings.yaml", generator_settings);
    Factory<EventGenerator> factory(file);
    // A missing key or an undefined provider reaches the caller unchanged as out_of_range. It
    // lacks the " (instance x in FILE)" suffix that refused values get in GeneratorSettings.
    expect_throw<std::out_of_range>([&] { factory.create_by_name("no_members"); }, "Key generators not found!");
    expect_throw<std::out_of_range>([&] { factory.create_by_name("missing_provider"); },
                                    "Instance nowhere is not defined in " + file.string() + "!");
}

// The values of each generator class from settings: what a value makes the
// generator "x" do when it is taken, or how it is refused (named after the
// instance and the file). Helper instances: "one" (1 p.e.), "two" (2 p.e.s).
struct GeneratorCase {
    // The case name, which also becomes the gtest parameter name, so it must be a valid
    // identifier.
    const char* name;
    // The lines are appended under "generators:" after the helper entries, so each needs two
    // spaces of indent.
    std::string entries;  // section entries besides the helpers
    std::function<void(EventGenerator&)> check;
    // A null pointer means the entry is expected to build and check is run. Otherwise check is
    // left empty.
    const char* refusal = nullptr;  // instead of check: the ValueError, after which " (instance x in FILE)"
};
// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const GeneratorCase& c, std::ostream* os) { *os << c.name; }

class GeneratorSettings : public ::testing::TestWithParam<GeneratorCase> {};

TEST_P(GeneratorSettings, RefusedOrTaken) {
    const auto& c = GetParam();
    TempDir dir;
    // The helpers "one" and "two" come first, so a case's "x" can name them as members or as a
    // base.
    auto settings = dir.write("settings.yaml", "generators:\n"
                                               "  one: {class: NPEGenerator, num_pe: 1}\n"
                                               "  two: {class: NPEGenerator, num_pe: 2}\n" +
                                                   c.entries);
    Factory<EventGenerator> factory(settings);
    // For a refused value the factory appends the instance name and the settings path, so the
    // expected message is built from the same written path.
    if (c.refusal) {
        expect_throw<std::invalid_argument>([&] { factory.create_by_name("x"); },
                                            std::string(c.refusal) + " (instance x in " + settings.string() + ")");
        return;
    }
    auto generator = factory.create_by_name("x");
    c.check(*generator);
}

// The generator fails at every event, whatever its type.
void fails_at_every_event(EventGenerator& generator) {
    // Type 1 is tried again after type 0 to show that the failure persists across calls and does
    // not depend on the type.
    for (int type : {1, 0, 1})
        expect_throw<std::out_of_range>([&] { generator.generate({1.0, type, 0}); },
                                        "No generator with type " + std::to_string(type) + " available!");
}

// num_pe 0 builds a generator that returns an empty time list under the event's key. A negative
// num_pe is accepted at build time, but each generate call throws std::length_error.
INSTANTIATE_TEST_SUITE_P(
    NPEGenerator, GeneratorSettings,
    ::testing::Values(GeneratorCase{"zero", "  x: {class: NPEGenerator, num_pe: 0}\n",
                                    [](EventGenerator& g) { EXPECT_EQ(g.generate({1.5, 0, 3}), (PEList{{3, {}}})); }},
                      // Taken when built; every event then fails.
                      GeneratorCase{"negative", "  x: {class: NPEGenerator, num_pe: -1}\n",
                                    [](EventGenerator& g) {
                                        // Two calls show that the error repeats and that the
                                        // generator is not left in a different state after the
                                        // first throw.
                                        for (int call = 0; call < 2; ++call)
                                            expect_throw<std::length_error>(
                                                [&] { g.generate({1.5, 0, 3}); },
                                                "cannot create std::vector larger than max_size()");
                                    }}),
    [](const auto& info) { return std::string(info.param.name); });

// Within the generators mapping, file order decides a shared type, not key order. With {two: 1,
// one: 1}, "one" is written later and wins, giving 1 p.e. With {one: 1, two: 1}, "two" wins,
// giving 2. A sequence, a null or an empty mapping each build a dispatcher with no types.
INSTANTIATE_TEST_SUITE_P(
    GenericGenerator, GeneratorSettings,
    ::testing::Values(
        // The later in the file wins a shared type, also when its name sorts first.
        GeneratorCase{"later_in_file_wins", "  x: {class: GenericGenerator, generators: {two: 1, one: 1}}\n",
                      [](EventGenerator& g) { EXPECT_EQ(g.generate({1.0, 1, 2}), (PEList{{2, {1.0}}})); }},
        GeneratorCase{"earlier_in_file_loses", "  x: {class: GenericGenerator, generators: {one: 1, two: 1}}\n",
                      [](EventGenerator& g) { EXPECT_EQ(g.generate({1.0, 1, 2}), (PEList{{2, {1.0, 1.0}}})); }},
        GeneratorCase{"list", "  x: {class: GenericGenerator, generators: [one, two]}\n", fails_at_every_event},
        GeneratorCase{"null", "  x: {class: GenericGenerator, generators: ~}\n", fails_at_every_event},
        GeneratorCase{"empty_map", "  x: {class: GenericGenerator, generators: {}}\n", fails_at_every_event}),
    [](const auto& info) { return std::string(info.param.name); });

// An AfterpulseGenerator "x" over "one" with the given keys.
std::string afterpulses(const std::string& keys, const std::string& base = "one") {
    // The seed is fixed at 5 so that the accepted cases are reproducible. The keys under test are
    // spliced in verbatim before the closing brace.
    return "  x: {class: AfterpulseGenerator, base_generator: " + base + ", seed: 5, " + keys + "}\n";
}

// The generator gives exactly the base's p.e.s.
void no_afterpulses(EventGenerator& generator) {
    // Over 50 type-1 events the list must be exactly the base's single p.e. at time i under key 4.
    // ASSERT stops at the first mismatch instead of reporting all 50.
    for (int i = 0; i < 50; ++i) ASSERT_EQ(generator.generate({1.0 * i, 1, 4}), (PEList{{4, {1.0 * i}}}));
}

// These are valid delay values shared by cases that vary other keys. It is a prefix, so each case
// string continues straight after its trailing ", ".
const std::string edges = "delay_mean: 1.0e-6, delay_var: 1.0e-14, ";

// Accepted ranges: probability in [0, 1] with NaN refused, num_pe_mean in [0, 2^30], a finite
// delay_mean, and a finite, non-negative delay_var. Both bounds 0 and 2^30 are taken. In the 2^30
// case probability is 0, so no afterpulse count is ever drawn.
INSTANTIATE_TEST_SUITE_P(
    AfterpulseGenerator, GeneratorSettings,
    ::testing::Values(
        GeneratorCase{"probability_negative", afterpulses(edges + "probability: -0.5, num_pe_mean: 1"), {},
                      "Afterpulse probability -0.5 is not in [0, 1]!"},
        GeneratorCase{"probability_above_one", afterpulses(edges + "probability: 1.5, num_pe_mean: 1"), {},
                      "Afterpulse probability 1.5 is not in [0, 1]!"},
        GeneratorCase{"probability_nan", afterpulses(edges + "probability: .nan, num_pe_mean: 1"), {},
                      "Afterpulse probability nan is not in [0, 1]!"},
        GeneratorCase{"num_pe_mean_negative", afterpulses(edges + "probability: 0.5, num_pe_mean: -1"), {},
                      "Afterpulse num_pe_mean -1 is not in [0, 1073741824]!"},
        GeneratorCase{"num_pe_mean_above_2_30", afterpulses(edges + "probability: 0.5, num_pe_mean: 1073741825"), {},
                      "Afterpulse num_pe_mean 1073741825 is not in [0, 1073741824]!"},
        GeneratorCase{"delay_mean_infinite",
                      afterpulses("delay_mean: .inf, delay_var: 0, probability: 0.5, num_pe_mean: 1"), {},
                      "Afterpulse delay_mean inf is not finite!"},
        GeneratorCase{"delay_var_negative",
                      afterpulses("delay_mean: 0, delay_var: -1.0e-14, probability: 0.5, num_pe_mean: 1"), {},
                      "Afterpulse delay_var -1e-14 must be finite and not negative!"},
        GeneratorCase{"delay_var_infinite",
                      afterpulses("delay_mean: 0, delay_var: .inf, probability: 0.5, num_pe_mean: 1"), {},
                      "Afterpulse delay_var inf must be finite and not negative!"},
        GeneratorCase{"probability_zero", afterpulses(edges + "probability: 0, num_pe_mean: 5"), no_afterpulses},
        GeneratorCase{"num_pe_mean_zero", afterpulses(edges + "probability: 1, num_pe_mean: 0"), no_afterpulses},
        GeneratorCase{"num_pe_mean_2_30", afterpulses(edges + "probability: 0, num_pe_mean: 1073741824"),
                      no_afterpulses},
        // Certain afterpulses without spread, before their p.e.
        GeneratorCase{"probability_one_negative_delay",
                      afterpulses("delay_mean: -0.5, delay_var: 0, probability: 1, num_pe_mean: 30"),
                      [](EventGenerator& g) {
                          // With probability 1, delay_mean -0.5 and zero variance, every
                          // afterpulse lands at 1.0 - 0.5 = 0.5. The single entry holds more than
                          // 10 of them, all before the base p.e. at 1.0, which stays last.
                          auto lists = g.generate({1.0, 1, 4});
                          ASSERT_EQ(lists.size(), 1u);
                          EXPECT_GT(lists[0].second.size(), 10u);
                          for (std::size_t i = 0; i + 1 < lists[0].second.size(); ++i)
                              EXPECT_EQ(lists[0].second[i], 0.5);
                          EXPECT_EQ(lists[0].second.back(), 1.0);
                      }},
        // The base may be any generator, another AfterpulseGenerator too.
        GeneratorCase{"base_of_any_class",
                      afterpulses(edges + "probability: 1, num_pe_mean: 20", "inner") +
                          "  inner: {class: AfterpulseGenerator, base_generator: by_type, seed: 6, " + edges +
                          "probability: 1, num_pe_mean: 20}\n"
                          "  by_type: {class: GenericGenerator, generators: {two: 3}}\n",
                      [](EventGenerator& g) {
                          // Delays of about 1 us: only the outer generator puts
                          // afterpulses about 2 us after the base p.e.s, on the
                          // inner one's afterpulses.
                          auto lists = g.generate({1.0, 3, 0});
                          // "by_type" maps "two" to type 3, so the innermost base gives exactly 2
                          // p.e.s at 1.0.
                          ASSERT_EQ(lists.size(), 1u);
                          const auto& times = lists[0].second;
                          EXPECT_EQ(std::ranges::count(times, 1.0), 2);
                          // Later than 1.0 + 1.5e-6 is past one ~1 us delay. Times there come from
                          // the outer generator putting afterpulses on the inner one's
                          // afterpulses, summing two delays. More than 20 are required.
                          EXPECT_GT(std::ranges::count_if(times, [](double t) { return t > 1.0 + 1.5e-6; }), 20);
                          // Type 1 is unmapped in "by_type", and the out_of_range from the
                          // innermost dispatcher passes through both afterpulse layers.
                          EXPECT_THROW(g.generate({1.0, 1, 0}), std::out_of_range);
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
