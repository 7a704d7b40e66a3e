/*
 * Tests the generator that adds afterpulses to the photoelectron lists of a base generator. `make`
 * wraps a `ScriptedGenerator`, which returns fixed lists and throws on request, in an
 * `AfterpulseGenerator` seeded with 77 by default. `Reference` redraws the afterpulses of the same
 * lists with standard library distributions on an engine of the same seed, so equal output proves
 * that the generator draws in the same order. Further tests check the statistics of the draws,
 * that a seed repeats its lists, the refusal message of each invalid setting, and what values on
 * the edges of the valid ranges do.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "background/AfterpulseGenerator.hpp"
#include "fixtures.hpp"

namespace {

using background::AfterpulseGenerator;
using background::BackgroundEvent;
using background::EventGenerator;
using background::PEList;
using background::testing::expect_throw;

// `nan` and `inf` feed the refusal and edge tables; `nan` also starts `last` below, because it
// equals no time.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Returns the lists that `make` builds for each event, or throws on request.
class ScriptedGenerator : public EventGenerator {
public:
    // `make` decides the lists for each event, so the tests control exactly what the base returns.
    explicit ScriptedGenerator(std::function<PEList(BackgroundEvent)> make) : make(std::move(make)) {}
    PEList generate(BackgroundEvent event) override {
        // A negative event type is the signal for a failing base, so a test can make the base
        // throw between ordinary calls.
        if (event.type < 0) throw std::runtime_error("base failed");
        return make(event);
    }

private:
    std::function<PEList(BackgroundEvent)> make;
};

// Unsorted times, an empty entry and a repeated channel.
PEList mixed_lists(BackgroundEvent event) {
    double t = event.time;
    // For an event at t = 100 this gives channel 2 with 103, 101, 102 unsorted, an empty channel
    // 0, channel 2 again with 100, and channel 5 with five times. That is 9 base p.e.s per event,
    // which the tests below count on.
    return {{2, {t + 3, t + 1, t + 2}}, {0, {}}, {2, {t}}, {5, {t + 0.5, t + 0.25, t + 4, t + 8, t + 9}}};
}

// The constructor takes the base, the seed, then the probability, delay mean, delay variance and
// mean afterpulse count. The base defaults to `mixed_lists`.
std::unique_ptr<AfterpulseGenerator> make(double probability, double delay_mean, double delay_var,
                                          double num_pe_mean, unsigned long seed = 77,
                                          std::function<PEList(BackgroundEvent)> lists = mixed_lists) {
    return std::make_unique<AfterpulseGenerator>(std::make_unique<ScriptedGenerator>(lists), seed, probability,
                                                 delay_mean, delay_var, num_pe_mean);
}

// The same afterpulses drawn with the library's own distributions.
class Reference {
public:
    // The delay is normal with standard deviation sqrt(delay_var), and the count per chosen p.e.
    // is Poisson with mean num_pe_mean.
    Reference(unsigned long seed, double probability, double delay_mean, double delay_var, double num_pe_mean)
        : engine(seed), probability(probability), delay(delay_mean, std::sqrt(delay_var)), count(num_pe_mean) {}

    PEList generate(PEList lists) {
        for (auto& [channel, times] : lists) {
            // The binomial draw comes before the skip for empty entries. The tests require the
            // generator to match this engine sequence, so moving the draw below the `continue`
            // would change every later draw.
            int k = std::binomial_distribution<int>(static_cast<int>(times.size()), probability)(engine);
            if (times.empty()) continue;
            std::vector<double> chosen;
            // Only base times can be chosen: `chosen` is filled before anything is appended, so an
            // afterpulse never gets afterpulses of its own.
            std::sample(times.begin(), times.end(), std::back_inserter(chosen), k, engine);
            for (double t : chosen) {
                // One delay per chosen p.e., shared by all of its `m` copies, so those copies land
                // on the same time.
                double d = delay(engine);
                int m = count(engine);
                for (int i = 0; i < m; ++i) times.push_back(t + d);
            }
            // Each entry is sorted on its own. Entries keep their order and a repeated channel
            // stays a separate entry.
            std::ranges::sort(times);
        }
        return lists;
    }

private:
    std::mt19937_64 engine;
    double probability;
    std::normal_distribution<double> delay;
    std::poisson_distribution<int> count;
};

struct Settings {
    double probability, delay_mean, delay_var, num_pe_mean;
};
void PrintTo(const Settings& s, std::ostream* os) {
    *os << "p " << s.probability << ", delay " << s.delay_mean << " var " << s.delay_var << ", mean "
        << s.num_pe_mean;
}

class Draws : public ::testing::TestWithParam<Settings> {};

TEST_P(Draws, MatchTheStandardDistributions) {
    auto s = GetParam();
    auto generator = make(s.probability, s.delay_mean, s.delay_var, s.num_pe_mean);
    Reference reference(77, s.probability, s.delay_mean, s.delay_var, s.num_pe_mean);
    // `grown` counts every time in every returned entry, base p.e.s included.
    std::size_t grown = 0;
    for (int i = 0; i < 300; ++i) {
        BackgroundEvent event{i * 10.0, 1, 0};
        // This failing call comes between two successful ones. The next output must still equal
        // the reference, so a base that throws must consume no random numbers.
        if (i == 150) {
            // A failing base makes no draw.
            expect_throw<std::runtime_error>([&] { generator->generate({0, -1, 0}); }, "base failed");
        }
        auto ours = generator->generate(event);
        ASSERT_EQ(ours, reference.generate(mixed_lists(event))) << "event " << i;
        for (const auto& entry : ours) grown += entry.second.size();
    }
    // The base alone gives 300 × 9 = 2700 times, so a larger total shows that afterpulses were
    // added.
    EXPECT_GT(grown, 300u * 9);
}

// The settings include a negative delay mean and a certain afterpulse with unit variance, besides
// ordinary values.
INSTANTIATE_TEST_SUITE_P(Table, Draws,
                         ::testing::Values(Settings{0.3, 1e-6, 1e-14, 2}, Settings{0.9, -2e-7, 4e-14, 15},
                                           Settings{1, 0, 1, 0.5}, Settings{0.05, 3e-6, 1e-12, 40}));

TEST(AfterpulseGenerator, KeepsEntriesAndSortsThem) {
    // With probability 0 nothing is added, and only the sorting inside each entry shows.
    auto generator = make(0, 1, 1, 1);
    BackgroundEvent event{100, 1, 0};
    // Channel 2's 103, 101, 102 come back as 101, 102, 103 and channel 5 is sorted. The empty
    // entry and the repeated channel 2 stay in place.
    PEList expected{{2, {101, 102, 103}}, {0, {}}, {2, {100}}, {5, {100.25, 100.5, 104, 108, 109}}};
    EXPECT_EQ(generator->generate(event), expected);
}

TEST(AfterpulseGenerator, CertainAfterpulsesWithoutSpreadSitAtTheMeanDelay) {
    // A variance of 0 is valid: every afterpulse lies exactly delay_mean after its p.e.
    auto generator = make(1, 0.125, 0, 3);
    auto lists = generator->generate({100, 1, 0});
    auto base = mixed_lists({100, 1, 0});
    ASSERT_EQ(lists.size(), base.size());
    for (std::size_t i = 0; i < lists.size(); ++i) {
        EXPECT_EQ(lists[i].first, base[i].first);
        // Each base time must appear exactly once. With these times no afterpulse at t + 0.125 can
        // coincide with a base time.
        for (double t : base[i].second) EXPECT_EQ(std::ranges::count(lists[i].second, t), 1);
        for (double t : lists[i].second)
            EXPECT_TRUE(std::ranges::count(base[i].second, t) || std::ranges::count(base[i].second, t - 0.125))
                << t;
    }
    // A mean of 0 is valid too and adds nothing.
    EXPECT_EQ(make(1, 0.125, 0, 0)->generate({100, 1, 0}), make(0, 0, 0, 0)->generate({100, 1, 0}));
}

TEST(AfterpulseGenerator, FractionAndDelayFollowTheSettings) {
    // 20000 p.e.s at whole seconds, with delays near 1e-6, so t - round(t) recovers each
    // afterpulse's delay and 0 marks a base p.e.
    const int n = 20000;
    const double p = 0.2, mu = 3, delay_mean = 1e-6, delay_sigma = 1e-7;
    // Base p.e.s one second apart, so each afterpulse is traced to its p.e.
    auto generator = make(p, delay_mean, delay_sigma * delay_sigma, mu, 5, [](BackgroundEvent) {
        std::vector<double> times(n);
        for (int i = 0; i < n; ++i) times[i] = i;
        return PEList{{0, times}};
    });
    auto times = generator->generate({0, 1, 0})[0].second;
    ASSERT_TRUE(std::ranges::is_sorted(times));
    double afterpulses = 0, delays = 0, delay_sum = 0, delay_square = 0, last = nan;
    for (double t : times) {
        double d = t - std::round(t);
        if (d == 0) continue;
        afterpulses += 1;
        // The list is sorted, and the copies from one p.e. share a time, so a run of equal times
        // is counted as one delay.
        if (t == last) continue;  // the afterpulses of one p.e. share their delay
        last = t;
        delays += 1;
        delay_sum += d;
        delay_square += d * d;
    }
    // Chosen p.e.s with at least one afterpulse, and afterpulses in all.
    double with = n * p * (1 - std::exp(-mu));
    EXPECT_NEAR(delays, with, 5 * std::sqrt(with));
    // n p mu = 12000 afterpulses expected. n p mu (1 + mu) = 48000 is n times p E[M²], which is at
    // least the variance, so the tolerance 5 × sqrt(48000) ≈ 1095 errs on the wide side.
    EXPECT_NEAR(afterpulses, n * p * mu, 5 * std::sqrt(n * p * mu * (1 + mu)));
    double mean = delay_sum / delays;
    // The mean delay may differ by 5 standard errors: 5 × 1e-7 / sqrt(~3800) ≈ 8e-9.
    EXPECT_NEAR(mean, delay_mean, 5 * delay_sigma / std::sqrt(delays));
    EXPECT_NEAR(std::sqrt(delay_square / delays - mean * mean), delay_sigma, 0.05 * delay_sigma);
}

TEST(AfterpulseGenerator, SameSeedSameLists) {
    auto a = make(0.5, 1e-6, 1e-14, 2, 9), b = make(0.5, 1e-6, 1e-14, 2, 9);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(a->generate({i * 1.0, 1, 0}), b->generate({i * 1.0, 1, 0}));
    // The state carries on: the same event again gives other afterpulses.
    auto c = make(0.5, 1e-6, 1e-14, 2, 9);
    // The engine keeps its state across calls, so a repeated event does not repeat its draws.
    EXPECT_NE(c->generate({0, 1, 0}), c->generate({0, 1, 0}));
}

struct Refusal {
    double probability, delay_mean, delay_var, num_pe_mean;
    const char* message;
};
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.message; }

class Refused : public ::testing::TestWithParam<Refusal> {};

TEST_P(Refused, AtConstruction) {
    auto r = GetParam();
    expect_throw<std::invalid_argument>([&] { make(r.probability, r.delay_mean, r.delay_var, r.num_pe_mean); },
                                        r.message);
}

// Each message prints the refused value in shortest round-trip form, for example
// 1.0000000000000002 or -5e-324. Bounds on probability and num_pe_mean are inclusive, so only
// values just beyond them are refused.
INSTANTIATE_TEST_SUITE_P(
    Table, Refused,
    ::testing::Values(Refusal{-0.1, 0, 1, 1, "Afterpulse probability -0.1 is not in [0, 1]!"},
                      Refusal{1.5, 0, 1, 1, "Afterpulse probability 1.5 is not in [0, 1]!"},
                      Refusal{nan, 0, 1, 1, "Afterpulse probability nan is not in [0, 1]!"},
                      Refusal{0.5, nan, 1, 1, "Afterpulse delay_mean nan is not finite!"},
                      Refusal{0.5, 0, -1e-12, 1, "Afterpulse delay_var -1e-12 must be finite and not negative!"},
                      Refusal{0.5, 0, nan, 1, "Afterpulse delay_var nan must be finite and not negative!"},
                      Refusal{0.5, 0, 1, -1, "Afterpulse num_pe_mean -1 is not in [0, 1073741824]!"},
                      Refusal{0.5, 0, 1, nan, "Afterpulse num_pe_mean nan is not in [0, 1073741824]!"},
                      Refusal{0.5, 0, 1, 1e10, "Afterpulse num_pe_mean 1e+10 is not in [0, 1073741824]!"},
                      // Just outside each bound, and infinities.
                      Refusal{std::nextafter(1.0, 2.0), 0, 1, 1,
                              "Afterpulse probability 1.0000000000000002 is not in [0, 1]!"},
                      Refusal{-std::numeric_limits<double>::denorm_min(), 0, 1, 1,
                              "Afterpulse probability -5e-324 is not in [0, 1]!"},
                      Refusal{0.5, 0, 1, std::nextafter(1073741824.0, 2e9),
                              "Afterpulse num_pe_mean 1073741824.0000002 is not in [0, 1073741824]!"},
                      Refusal{0.5, 0, 1, -std::numeric_limits<double>::denorm_min(),
                              "Afterpulse num_pe_mean -5e-324 is not in [0, 1073741824]!"},
                      Refusal{0.5, 0, 1, inf, "Afterpulse num_pe_mean inf is not in [0, 1073741824]!"},
                      Refusal{0.5, inf, 1, 1, "Afterpulse delay_mean inf is not finite!"},
                      Refusal{0.5, -inf, 1, 1, "Afterpulse delay_mean -inf is not finite!"},
                      Refusal{0.5, 0, inf, 1, "Afterpulse delay_var inf must be finite and not negative!"},
                      Refusal{0.5, 0, -std::numeric_limits<double>::denorm_min(), 1,
                              "Afterpulse delay_var -5e-324 must be finite and not negative!"}));

// The afterpulses in each entry: its times without one copy of each base time,
// which must all still be there.
std::vector<std::vector<double>> afterpulses_in(const PEList& base, const PEList& lists) {
    // `added` holds one vector of afterpulse times per entry, in entry order.
    std::vector<std::vector<double>> added;
    EXPECT_EQ(lists.size(), base.size());
    // Entries are compared position by position, so the generator must keep the number, order and
    // channel of the base entries.
    for (std::size_t i = 0; i < std::min(lists.size(), base.size()); ++i) {
        EXPECT_EQ(lists[i].first, base[i].first);
        // A multiset is used because base times and afterpulses can repeat. Only one copy is
        // removed per base time, so afterpulses landing on equal times survive.
        std::multiset<double> rest(lists[i].second.begin(), lists[i].second.end());
        for (double t : base[i].second) {
            auto found = rest.find(t);
            EXPECT_NE(found, rest.end()) << "base p.e. " << t << " lost";
            // A lost base time is reported but not erased, so the rest of the comparison still
            // runs.
            if (found != rest.end()) rest.erase(found);
        }
        added.emplace_back(rest.begin(), rest.end());
    }
    return added;
}

using Check = std::function<void(const std::vector<double>& base, const std::vector<double>& afterpulses)>;

// No afterpulses at all.
const Check none = [](const std::vector<double>&, const std::vector<double>& afterpulses) {
    EXPECT_TRUE(afterpulses.empty());
};

// Every afterpulse lies exactly `delay` after a base p.e. of its channel (so
// none is an afterpulse of an afterpulse), and with `every` each base p.e. has one.
Check at_delay(double delay, bool every) {
    return [=](const std::vector<double>& base, const std::vector<double>& afterpulses) {
        // The exact lookup of a - delay works only because a zero variance makes each afterpulse
        // exactly t + delay.
        for (double a : afterpulses)
            EXPECT_NE(std::ranges::find(base, a - delay), base.end()) << "afterpulse at " << a;
        // With `every` false (probability below 1), only the placement of the afterpulses is
        // checked.
        if (!every) return;
        for (double t : base) EXPECT_NE(std::ranges::find(afterpulses, t + delay), afterpulses.end()) << t;
    };
}

// A chosen p.e.'s afterpulses share one time: there are several per p.e., but
// no more distinct times than base p.e.s.
const Check one_time_per_pe = [](const std::vector<double>& base, const std::vector<double>& afterpulses) {
    // Several afterpulses per p.e. but no more distinct times than base p.e.s shows that copies
    // share a delay. An empty entry passes trivially, with 0 on both sides.
    std::set<double> times(afterpulses.begin(), afterpulses.end());
    EXPECT_LE(times.size(), base.size());
    EXPECT_GE(afterpulses.size(), 3 * base.size());
};

struct Edge {
    const char* name;
    double probability, delay_mean, delay_var, num_pe_mean;
    Check check;
};
void PrintTo(const Edge& e, std::ostream* os) { *os << e.name; }

class Taken : public ::testing::TestWithParam<Edge> {};

// Values on the edges of the ranges are taken, and do what they promise.
TEST_P(Taken, OnTheEdges) {
    const auto& e = GetParam();
    auto generator = make(e.probability, e.delay_mean, e.delay_var, e.num_pe_mean);
    // A second event checks that the behaviour holds after the generator's state has moved on.
    for (double time : {100.0, 200.0}) {
        auto base = mixed_lists({time, 1, 0});
        auto lists = generator->generate({time, 1, 0});
        auto added = afterpulses_in(base, lists);
        for (std::size_t i = 0; i < added.size(); ++i) {
            // The sort must hold in each entry, including afterpulses placed before their p.e.
            // when the delay is negative.
            EXPECT_TRUE(std::ranges::is_sorted(lists[i].second));
            e.check(base[i].second, added[i]);
        }
    }
}

// num_pe_mean_largest uses probability 0, so only its acceptance is tested.
INSTANTIATE_TEST_SUITE_P(
    Table, Taken,
    ::testing::Values(Edge{"probability_zero", 0, 1e-6, 1e-14, 5, none},
                      // A mean of 30 leaves a chosen p.e. without afterpulses once in 1e13.
                      Edge{"probability_one", 1, 0.125, 0, 30, at_delay(0.125, true)},
                      Edge{"num_pe_mean_zero", 1, 1e-6, 1e-14, 0, none},
                      Edge{"num_pe_mean_largest", 0, 1e-6, 1e-14, 1073741824.0, none},
                      Edge{"delay_var_zero", 0.5, 0.125, 0, 3, at_delay(0.125, false)},
                      // Afterpulses before their p.e.
                      Edge{"delay_negative", 1, -0.5, 0, 30, at_delay(-0.5, true)},
                      Edge{"one_time_per_pe", 1, 0, 1e-2, 8, one_time_per_pe}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AfterpulseGenerator, RefusesAMissingBase) {
    // A null base is refused at construction with its own message.
    expect_throw<std::invalid_argument>([] { AfterpulseGenerator(nullptr, 1, 0.5, 0, 1, 1); },
                                        "AfterpulseGenerator needs a base generator!");
}

}  // namespace
