/*
 * Tests of the factory that reads a YAML settings file and builds named instances from the section
 * of its type. Each test writes the settings into a temporary directory and checks either what is
 * built or the exact message and exception type of a refusal. One group checks that cycles, chains
 * nested more than 100 deep and more than 1000 nested instances per `create_by_name` call fail and
 * name the instance asked for. Others check that an instance named in several places is built for
 * each, that default-constructed and moved-from factories refuse to build, and how `path` resolves
 * file names.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <ios>
#include <stdexcept>
#include <string>
#include <tuple>

#include "background/Factory.hpp"
#include "background/NPEGenerator.hpp"
#include "fixtures.hpp"

namespace {

using background::EventGenerator;
using background::Factory;
using background::NPEGenerator;
using background::testing::expect_throw;
using background::testing::TempDir;

// Only the `generators` section matters to `Factory<EventGenerator>`; `elsewhere` sits under
// `providers` so that looking it up counts as undefined. `ring_a` and `ring_b` name each other,
// one through `generators` and one through `base_generator`.
constexpr const char* settings = R"(
generators:
  one:
    class: NPEGenerator
    num_pe: 1
  no_class:
    num_pe: 1
  list_class:
    class: [NPEGenerator]
  null_class:
    class:
  empty_instance:
  foreign:
    class: MockProvider
  lower_case:
    class: npegenerator
  self:
    class: GenericGenerator
    generators: {self: 1}
  ring_a:
    class: GenericGenerator
    generators: {ring_b: 2, one: 1}
  ring_b:
    class: AfterpulseGenerator
    num_pe_mean: 1
    delay_var: 1
    delay_mean: 1
    probability: 0.5
    seed: 1
    base_generator: ring_a
  twice:
    class: GenericGenerator
    generators: {one: 1, inner: 2}
  inner:
    class: GenericGenerator
    generators: {one: 2}
providers:
  elsewhere:
    class: MockProvider
)";

class FactoryFile : public ::testing::Test {
protected:
    TempDir dir;
    // Members are initialized in declaration order, so `dir` exists before `file` is written into
    // it.
    std::filesystem::path file = dir.write("settings.yaml", settings);
};

TEST_F(FactoryFile, BuildsNamedInstancesAfresh) {
    Factory<EventGenerator> factory(file);
    // Two lookups of one name give two separate objects, not a cached one.
    auto a = factory.create_by_name("one");
    auto b = factory.create_by_name("one");
    EXPECT_NE(dynamic_cast<NPEGenerator*>(a.get()), nullptr);
    EXPECT_NE(a.get(), b.get());
}

TEST_F(FactoryFile, LookupErrors) {
    Factory<EventGenerator> factory(file);
    struct Case {
        const char* name;
        std::string message;
    };
    // Name lookup is exact: `lower_case` fails even though the class differs only in case. An
    // empty instance and one without a `class` key give the same message, and an empty `class`
    // value is reported as `null`.
    for (const auto& [name, message] : {
             Case{"elsewhere", "Instance elsewhere is not defined in " + file.string() + "!"},
             Case{"no_class", "Key class not found!"},
             Case{"empty_instance", "Key class not found!"},
             Case{"null_class", "Class null cannot be instantiated by this factory!"},
             Case{"foreign", "Class MockProvider cannot be instantiated by this factory!"},
             Case{"lower_case", "Class npegenerator cannot be instantiated by this factory!"},
         })
        expect_throw<std::out_of_range>([&] { (void)factory.create_by_name(name); }, message);
    // A list where a class name should be is a type error (`invalid_argument`), unlike the
    // `out_of_range` lookup failures above.
    expect_throw<std::invalid_argument>([&] { (void)factory.create_by_name("list_class"); }, "access failed");
    // The factory is still usable after failures.
    EXPECT_NE(factory.create_by_name("one"), nullptr);
}

TEST_F(FactoryFile, ConstructionErrors) {
    // The constructor already needs the section of its type, and a missing file or an empty path
    // fails as an I/O error.
    expect_throw<std::out_of_range>([&] { Factory<background::Flux> fluxes(file); }, "Key fluxes not found!");
    EXPECT_THROW(Factory<EventGenerator>(dir.path() / "absent.yaml"), std::ios_base::failure);
    EXPECT_THROW(Factory<EventGenerator>(std::filesystem::path()), std::ios_base::failure);
}

// Instances naming themselves, directly or around a ring, fail instead of
// recursing without end.
TEST_F(FactoryFile, RefusesCycles) {
    Factory<EventGenerator> factory(file);
    expect_throw<std::invalid_argument>([&] { (void)factory.create_by_name("self"); },
                                        "Instance self refers to itself in " + file.string() + ": self -> self!");
    expect_throw<std::invalid_argument>([&] { (void)factory.create_by_name("ring_b"); },
                                        "Instance ring_b refers to itself in " + file.string() + ": ring_b -> ring_a -> ring_b!");
    EXPECT_NE(factory.create_by_name("one"), nullptr);
    // Naming one instance in two places is no cycle.
    auto twice = factory.create_by_name("twice");
    // `twice` maps event type 1 to `one` directly and type 2 to `inner`, which maps type 2 to
    // `one` again. So both events give one p.e. at 1.5 on channel 4.
    EXPECT_EQ(twice->generate({1.5, 2, 4}), (background::PEList{{4, {1.5}}}));
    EXPECT_EQ(twice->generate({1.5, 1, 4}), (background::PEList{{4, {1.5}}}));
}

// "dark" named by "left" and by "right": a model of its own in each place,
// drawing the same events as every other copy, never a shared stream that
// each place would draw on in turn.
TEST(FactoryReferences, AnInstanceNamedInSeveralPlacesIsBuiltForEach) {
    TempDir dir;
    Factory<background::BackgroundModel> factory(dir.write("settings.yaml", R"(
models:
  dark: {class: DarkCountModel, gen_type: 1, seed: 5, num_channels: 4, rate: 200.0}
  left: {class: GenericModel, models: {dark: ~}}
  right: {class: GenericModel, models: {dark: ~}}
  both: {class: GenericModel, models: {left: ~, right: ~}}
  all_three: {class: GenericModel, models: {left: ~, dark: ~, right: ~}}
)"));
    // `copies` is how many `dark` models the named instance contains once every reference is built
    // separately.
    struct Case {
        const char* name;
        std::size_t copies;
    };
    for (const auto& [name, copies] : {Case{"dark", 1}, Case{"left", 1}, Case{"both", 2}, Case{"all_three", 3}}) {
        SCOPED_TRACE(name);
        auto model = factory.create_by_name(name);
        auto alone = factory.create_by_name("dark");
        // Two successive intervals show that the copies stay in step with a lone `dark` after the
        // first sample, rather than splitting one stream.
        for (double begin : {0.0, 1.0}) {
            const auto events = model->sample(begin, begin + 1.0);
            const auto once = alone->sample(begin, begin + 1.0);
            ASSERT_GT(once.size(), 100u);
            ASSERT_EQ(events.size(), copies * once.size());
            // Each event of the lone model appears `copies` times in a row. With 3 copies, indices
            // 0, 1 and 2 all match `once[0]`.
            for (std::size_t i = 0; i < events.size(); ++i) {
                const auto& [time, type, id] = once[i / copies];
                ASSERT_EQ(std::tie(events[i].time, events[i].type, events[i].id), std::tie(time, type, id)) << i;
            }
        }
    }
}

// Generators wrapping generators: g0 names g1 and so on, the last one plain.
std::string chain(int length) {
    // `chain(3)` gives g0 -> g1 -> g2, with g2 plain: `length` entries, of which the first `length
    // - 1` wrap the next under type 1.
    std::string text = "generators:\n";
    for (int i = 0; i + 1 < length; ++i)
        text += "  g" + std::to_string(i) + ": {class: GenericGenerator, generators: {g" + std::to_string(i + 1) +
                ": 1}}\n";
    return text + "  g" + std::to_string(length - 1) + ": {class: NPEGenerator, num_pe: 1}\n";
}

// Every level of nesting takes stack; a chain of thousands used to exhaust it.
TEST(FactoryNesting, ChainsDeeperThanTheBoundFailNamingTheStart) {
    TempDir dir;
    // 100 entries is the deepest chain that still builds; event type 1 passes down to g99's single
    // p.e.
    auto deepest = dir.write("deepest.yaml", chain(100));
    EXPECT_EQ(Factory<EventGenerator>(deepest).create_by_name("g0")->generate({0.5, 1, 3}),
              (background::PEList{{3, {0.5}}}));
    // Both a slightly and a far too long chain fail with the same message naming `g0`, without
    // exhausting the stack.
    for (int length : {150, 20000}) {
        auto file = dir.write("chain.yaml", chain(length));
        Factory<EventGenerator> factory(file);
        expect_throw<std::invalid_argument>(
            [&] { (void)factory.create_by_name("g0"); },
            "Instance g0 starts a chain of instances nested more than 100 deep in " + file.string() + "!");
    }
    // Started further down, the chain is named from there; 100 levels build.
    auto file = dir.write("chain.yaml", chain(150));
    Factory<EventGenerator> factory(file);
    // From g49 the chain of 150 still holds 101 entries (g49 to g149), one too many, while g50
    // starts exactly 100.
    expect_throw<std::invalid_argument>(
        [&] { (void)factory.create_by_name("g49"); },
        "Instance g49 starts a chain of instances nested more than 100 deep in " + file.string() + "!");
    EXPECT_NE(factory.create_by_name("g50"), nullptr);
}

// Generators a0 and b0 name a1 and b1, which name a2 and b2, and so on: no
// cycle, but 2^(levels + 1) - 2 nested instances, built one by one.
std::string diamonds(int levels) {
    // Level i gives `a`i and `b`i, each naming `a`(i+1) under type 1 and `b`(i+1) under type 2.
    // The last level is plain, with 1 and 2 p.e.
    std::string text = "generators:\n";
    for (int i = 0; i < levels; ++i) {
        auto next = std::to_string(i + 1);
        for (const char* name : {"a", "b"})
            text += "  " + std::string(name) + std::to_string(i) + ": {class: GenericGenerator, generators: {a" +
                    next + ": 1, b" + next + ": 2}}\n";
    }
    auto last = std::to_string(levels);
    return text + "  a" + last + ": {class: NPEGenerator, num_pe: 1}\n  b" + last +
           ": {class: NPEGenerator, num_pe: 2}\n";
}

// Forty levels of a 5 kB file used to mean 2^41 constructions.
TEST(FactoryNesting, InstancesMultipliedBeyondTheBoundFailNamingTheStart) {
    TempDir dir;
    // 2 + 4 + ... + 2^8 = 510 instances below `a0`.
    auto within = dir.write("within.yaml", diamonds(8));  // 510 nested instances
    // Type 2 picks `b` at every level, ending at `b8`, so there are two p.e. at 0.5 on channel 3.
    EXPECT_EQ(Factory<EventGenerator>(within).create_by_name("a0")->generate({0.5, 2, 3}),
              (background::PEList{{3, {0.5, 0.5}}}));
    auto file = dir.write("diamonds.yaml", diamonds(40));
    Factory<EventGenerator> factory(file);
    // `a0` would nest 2^41 - 2 instances and `b20`, with 20 levels below it, 2^21 - 2. Both are
    // far past 1000.
    for (const char* start : {"a0", "b20"})
        expect_throw<std::invalid_argument>(
            [&] { (void)factory.create_by_name(start); },
            "Instance " + std::string(start) + " builds more than 1000 nested instances in " + file.string() + "!");
    // The count starts afresh with every instance asked for.
    EXPECT_NE(factory.create_by_name("a32"), nullptr);
    // `a32` has 8 levels below it (510 instances), and asking twice shows the count does not
    // accumulate across calls.
    EXPECT_NE(factory.create_by_name("a32"), nullptr);
}

// One generator naming `members` plain ones: exactly that many nested instances.
std::string flat(int members) {
    std::string text = "generators:\n  top:\n    class: GenericGenerator\n    generators:\n";
    // Member m`i` is selected by event type `i`.
    for (int i = 0; i < members; ++i) text += "      m" + std::to_string(i) + ": " + std::to_string(i) + "\n";
    for (int i = 0; i < members; ++i) text += "  m" + std::to_string(i) + ": {class: NPEGenerator, num_pe: 1}\n";
    return text;
}

TEST(FactoryNesting, TheInstanceBoundIsExactlyAThousand) {
    TempDir dir;
    auto most = dir.write("most.yaml", flat(1000));
    // 1000 nested instances is the largest count that builds; type 999 selects the last member,
    // `m999`.
    EXPECT_EQ(Factory<EventGenerator>(most).create_by_name("top")->generate({0.5, 999, 3}),
              (background::PEList{{3, {0.5}}}));
    auto file = dir.write("beyond.yaml", flat(1001));
    // One member more gives 1001 and fails.
    expect_throw<std::invalid_argument>(
        [&] { (void)Factory<EventGenerator>(file).create_by_name("top"); },
        "Instance top builds more than 1000 nested instances in " + file.string() + "!");
}

TEST_F(FactoryFile, DefaultConstructedAndMovedFromFactoriesRefuseToBuild) {
    const std::string message = "Default constructed or moved from object, no settings available!";
    Factory<EventGenerator> none;
    // A default-constructed factory holds no settings and fails with `out_of_range` on any name.
    expect_throw<std::out_of_range>([&] { (void)none.create_by_name("one"); }, message);

    Factory<EventGenerator> source(file);
    Factory<EventGenerator> target(std::move(source));
    // Move construction leaves the source without settings; the target builds normally.
    expect_throw<std::out_of_range>([&] { (void)source.create_by_name("one"); }, message);
    EXPECT_NE(target.create_by_name("one"), nullptr);
    // Entries of the target refer to the target: the cycle is still caught
    // (a moved-from factory would answer with the message above instead).
    expect_throw<std::invalid_argument>([&] { (void)target.create_by_name("self"); },
                                        "Instance self refers to itself in " + file.string() + ": self -> self!");

    Factory<EventGenerator> assigned;
    // Move assignment hands over the settings in the same way, leaving `target` empty.
    assigned = std::move(target);
    expect_throw<std::out_of_range>([&] { (void)target.create_by_name("one"); }, message);
    expect_throw<std::invalid_argument>([&] { (void)assigned.create_by_name("self"); },
                                        "Instance self refers to itself in " + file.string() + ": self -> self!");
}

TEST_F(FactoryFile, ResolvesPathsAgainstTheSettingsDirectory) {
    std::filesystem::create_directory(dir.path() / "b");
    auto nested = dir.path() / "b" / "settings.yaml";
    std::filesystem::copy_file(file, nested);
    Factory<EventGenerator> factory(nested);
    // Relative paths are taken from the settings file's directory (`b`) and normalized, so `..`
    // climbs out of `b`.
    EXPECT_EQ(factory.path("../c/table.txt"), dir.path() / "c" / "table.txt");
    EXPECT_EQ(factory.path("x/./y"), dir.path() / "b" / "x" / "y");
    // Absolute paths come back unchanged, not even normalized.
    EXPECT_EQ(factory.path("/data/../x"), std::filesystem::path("/data/../x"));
}

TEST_F(FactoryFile, RelativeSettingsPathsStayRelative) {
    auto previous = std::filesystem::current_path();
    // The working directory is changed so that the settings can be named by a relative path. It is
    // restored at the end.
    std::filesystem::current_path(dir.path());
    Factory<EventGenerator> factory("settings.yaml");
    // With a relative settings path, resolved paths stay relative and are normalized, so `./d//x`
    // becomes `d/x`.
    EXPECT_EQ(factory.path("./d//x"), std::filesystem::path("d/x"));
    expect_throw<std::out_of_range>([&] { (void)factory.create_by_name("elsewhere"); },
                                    "Instance elsewhere is not defined in settings.yaml!");
    std::filesystem::current_path(previous);
}

}  // namespace
