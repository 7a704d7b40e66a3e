/*
 * Tests the event models: a fast time sort against std::ranges::sort, DarkCountModel against
 * ReferenceDarkCounts (built from the plain formulas), and GenericModel merging its member models.
 * The sort and dark-count suites are parameterised over tables of named cases, and the names
 * become the test names. Each DarkCountModel check uses the same constructor arguments for model
 * and reference, so a match shows that both consume the engine's outputs identically, call after
 * call. Refusals are checked by message and by a later sample that still matches a fresh
 * reference, which shows that nothing was drawn before the throw.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

#include "Composition.hpp"
#include "EventSort.hpp"
#include "background/DarkCountModel.hpp"
#include "background/GenericModel.hpp"
#include "fixtures.hpp"
#include "reference.hpp"

namespace {

using namespace background;
using background::testing::expect_same_events;
using background::testing::expect_throw;
using background::testing::ReferenceDarkCounts;

// One row of the sort table. The generator gets the engine and the element index, so a case can
// put chosen times at chosen indices and draw the rest at random.
struct SortCase {
    const char* name;
    std::size_t n;
    std::function<double(std::mt19937_64&, std::size_t)> time;
};

std::ostream& operator<<(std::ostream& out, const SortCase& c) { return out << c.name; }

class SortByTime : public ::testing::TestWithParam<SortCase> {};

// The fast sort must leave every list exactly as the library's sort does.
TEST_P(SortByTime, MatchesLibrarySort) {
    const auto& c = GetParam();
    // A fixed seed gives each case the same times on every run.
    std::mt19937_64 engine(11);
    std::vector<BackgroundEvent> events;
    // The id is the input index, so equal times stay distinguishable and the check also catches
    // ties left in another order than std::ranges::sort leaves them.
    for (std::size_t i = 0; i < c.n; ++i) events.push_back({c.time(engine, i), 0, i});
    auto expected = events;
    std::ranges::sort(expected, {}, &BackgroundEvent::time);
    detail::sort_by_time(events);
    expect_same_events(events, expected);
}

// A new distribution per call gives a value in [low, high) from the shared engine.
double uniform(std::mt19937_64& e, double low, double high) { return std::uniform_real_distribution<double>(low, high)(e); }

// "distinct" packs 5000 times into a width of 0.01. "clustered" puts every hundredth index at 1e9
// and the rest below 1e-3. "ties" floors [0, 50) to the 50 integers, each about 60 times.
// "signed_zero" relies on -0.0 and 0.0 comparing equal, so their order is a tie order.
INSTANTIATE_TEST_SUITE_P(
    Table, SortByTime,
    ::testing::Values(
        SortCase{"small", 20, [](auto& e, auto) { return uniform(e, 0, 1); }},
        SortCase{"distinct", 5000, [](auto& e, auto) { return uniform(e, 10, 10.01); }},
        SortCase{"negative", 3000, [](auto& e, auto) { return uniform(e, -5, 3); }},
        SortCase{"clustered", 3000, [](auto& e, auto i) { return i % 100 == 0 ? 1e9 : uniform(e, 0, 1e-3); }},
        SortCase{"ties", 3000, [](auto& e, auto) { return std::floor(uniform(e, 0, 50)); }},
        SortCase{"one_tie", 3000, [](auto& e, auto i) { return i == 7 || i == 2000 ? 0.5 : uniform(e, 0, 1); }},
        // The tie shows only once the second equal time has moved down past a larger one.
        SortCase{"tie_after_move", 3000,
                 [](auto& e, auto i) { return i == 1500 ? 0.5 + 2e-9 : i == 1501 || i == 1502 ? 0.5 + 1e-9 : uniform(e, 0, 1); }},
        SortCase{"signed_zero", 3000, [](auto& e, auto i) { return i == 3 ? -0.0 : i == 9 ? 0.0 : uniform(e, -1, 1); }},
        SortCase{"all_equal", 1000, [](auto&, auto) { return 2.0; }}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel count, a rate and intervals that one model samples in turn, so each row also checks
// the state carried from one call to the next.
struct DarkCase {
    const char* name;
    double rate;
    unsigned long channels;
    std::vector<std::pair<double, double>> intervals;
};

std::ostream& operator<<(std::ostream& out, const DarkCase& c) { return out << c.name; }

class DarkCountDraws : public ::testing::TestWithParam<DarkCase> {};

// The model's events, call after call, are those of the plain formulas with
// the standard distributions and sort: same draws in the same order.
TEST_P(DarkCountDraws, MatchPlainFormulas) {
    const auto& c = GetParam();
    DarkCountModel model(c.rate, c.channels, 99, 4);
    ReferenceDarkCounts reference(c.rate, c.channels, 99, 4);
    // Every interval must match, not just the first, because a call that consumed one engine
    // output more or less would shift all later draws.
    for (auto [begin, end] : c.intervals) {
        SCOPED_TRACE(::testing::Message() << begin << " .. " << end);
        expect_same_events(model.sample(begin, end), reference.sample(begin, end));
    }
}

// With the mean being rate times span per channel, "small_mean" gives 300 x 0.01 = 3 and
// "large_mean" gives 2000 x 0.01 = 20. Near 1e6 adjacent doubles lie 2^-33 (about 1.2e-10) apart,
// so about 20000 events in 0.01 fall on roughly 8.6e7 possible values.
INSTANTIATE_TEST_SUITE_P(
    Table, DarkCountDraws,
    ::testing::Values(
        // Means below 12 (multiplied uniforms) and above (rejection with a spare normal).
        DarkCase{"small_mean", 300.0, 50, {{0.0, 0.01}, {0.01, 0.02}, {0.02, 0.05}}},
        DarkCase{"large_mean", 2000.0, 1000, {{0.0, 0.01}, {0.01, 0.02}, {5.0, 5.1}}},
        // Empty and reversed intervals in between take one output per channel.
        DarkCase{"empty_intervals", 2000.0, 40, {{0.0, 0.01}, {0.01, 0.01}, {0.02, 0.01}, {0.01, 0.02}}},
        // Far from zero, times round onto each other and ties decide the order.
        DarkCase{"rounded_ties", 2000.0, 1000, {{1e6, 1e6 + 0.01}, {1e6 + 0.01, 1e6 + 0.02}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DarkCountModel, RoundedTimesReallyTie) {
    // Guards the "rounded_ties" case above: it must exercise equal times.
    auto events = DarkCountModel(2000.0, 1000, 99, 4).sample(1e6, 1e6 + 0.01);
    // The events come in time order, so any equal times sit next to each other and adjacent_find
    // finds them.
    EXPECT_NE(std::ranges::adjacent_find(events, {}, &BackgroundEvent::time), events.end());
}

// Fifty consecutive intervals of 0.2 starting at 10 are sampled, each half-open at its end.
TEST(DarkCountModel, EventsLieInTheIntervalAtTheRate) {
    const double rate = 500.0, span = 0.2;
    const unsigned long channels = 64;
    DarkCountModel model(rate, channels, 5, 3);
    std::vector<long> per_channel(channels);
    const int calls = 50;
    for (int call = 0; call < calls; ++call) {
        const double begin = 10.0 + call * span, end = begin + span;
        auto events = model.sample(begin, end);
        ASSERT_TRUE(std::ranges::is_sorted(events, {}, &BackgroundEvent::time));
        for (const auto& event : events) {
            ASSERT_GE(event.time, begin);
            ASSERT_LT(event.time, end);
            ASSERT_EQ(event.type, 3);
            // The id is the channel index, so it also indexes per_channel.
            ASSERT_LT(event.id, channels);
            ++per_channel[event.id];
        }
    }
    // 500 x 0.2 x 50 = 5000 per channel. One standard deviation is about 71, so the tolerance is
    // about 354. For 64 channels the total is 320000, and 4 deviations are about 2263.
    const double expected = rate * span * calls;  // per channel
    long total = 0;
    for (long n : per_channel) {
        EXPECT_NEAR(n, expected, 5 * std::sqrt(expected));
        total += n;
    }
    EXPECT_NEAR(total, expected * channels, 4 * std::sqrt(expected * channels));
}

TEST(DarkCountModel, NoCountsForMeansThatAreNotPositive) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Negative, zero and NaN rates all give an empty result.
    for (double rate : {-100.0, 0.0, nan}) EXPECT_TRUE(DarkCountModel(rate, 30, 8, 0).sample(1.0, 2.0).empty());

    // Empty, reversed and NaN intervals give nothing and take exactly one
    // engine output per channel, as the standard draw would.
    for (auto [begin, end] : {std::pair{1.0, 1.0}, {2.0, 1.0}, {nan, 2.0}, {1.0, nan}}) {
        SCOPED_TRACE(::testing::Message() << begin << " .. " << end);
        DarkCountModel model(100.0, 30, 8, 0);
        EXPECT_TRUE(model.sample(begin, end).empty());
        ReferenceDarkCounts reference(100.0, 30, 8, 0);
        // Thirty channels means thirty outputs taken by the empty call. The reference skips them
        // before sampling, so both start the next interval at the same engine state.
        reference.random_engine().discard(30);
        expect_same_events(model.sample(0.0, 0.1), reference.sample(0.0, 0.1));
    }
}

// The negative rate and the reversed span multiply to a positive mean: -1000 x (1 - 2) = 1000 per
// channel, about 10000 events over 10 channels. The times fall in (1, 2], open at the lower bound
// and closed at the upper one.
TEST(DarkCountModel, ReversedIntervalWithNegativeRateDrawsBetweenTheBounds) {
    auto events = DarkCountModel(-1000.0, 10, 3, 0).sample(2.0, 1.0);
    EXPECT_GT(events.size(), 5000u);
    EXPECT_TRUE(std::ranges::is_sorted(events, {}, &BackgroundEvent::time));
    for (const auto& event : events) {
        ASSERT_GT(event.time, 1.0);
        ASSERT_LE(event.time, 2.0);
    }
}

// Without channels there is nothing to draw: no rate, however large or
// undefined, and no interval is refused.
TEST(DarkCountModel, NoChannelsTakeNoOutputWhateverTheRate) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    for (double rate : {1000.0, 1e300, inf, nan, -1.0}) {
        SCOPED_TRACE(rate);
        // With no channels, even 1e300 over a span of 1e9, far beyond the limit, is not refused.
        DarkCountModel empty(rate, 0, 8, 0);
        EXPECT_TRUE(empty.sample(0.0, 1.0).empty());
        EXPECT_TRUE(empty.sample(0.0, 0.0).empty());
        EXPECT_TRUE(empty.sample(0.0, 1e9).empty());
    }
}

TEST(DarkCountModel, RefusesMeansTooLargeToDrawBeforeAnyDraw) {
    const double inf = std::numeric_limits<double>::infinity();
    DarkCountModel model(2000.0, 10, 8, 0);
    // 2000 x 1e6 = 2e9 exceeds 2^30 = 1073741824; an infinite span makes the mean infinite.
    expect_throw<std::invalid_argument>([&] { model.sample(0.0, 1e6); },
                                        "Poisson mean 2e+09 is too large to draw a count (at most 1073741824)!");
    expect_throw<std::invalid_argument>([&] { model.sample(0.0, inf); },
                                        "Poisson mean inf is too large to draw a count (at most 1073741824)!");
    // The refused calls took no engine output, so the next sample still matches a fresh reference.
    ReferenceDarkCounts reference(2000.0, 10, 8, 0);
    expect_same_events(model.sample(0.0, 0.1), reference.sample(0.0, 0.1));
}

// A channel's Poisson mean, rate x span, may be 2^30 and no more, however
// many channels there are. Taken means are only set up here, not drawn.
struct MeanCase {
    const char* name;
    double rate;
    unsigned long channels;
    double span;
    const char* refusal;  // null: taken
};
void PrintTo(const MeanCase& c, std::ostream* os) { *os << c.name; }

class DarkCountMean : public ::testing::TestWithParam<MeanCase> {};

TEST_P(DarkCountMean, AtMost2To30PerChannel) {
    const auto& c = GetParam();
    DarkCountModel model(c.rate, c.channels, 8, 0);
    if (!c.refusal) {
        EXPECT_NO_THROW(detail::Composition::draws(model, 10.0, 10.0 + c.span));
        return;
    }
    // The refusal must name the per-channel mean, however many channels there are.
    expect_throw<std::invalid_argument>([&] { model.sample(10.0, 10.0 + c.span); }, c.refusal);
    // Refused before any draw.
    ReferenceDarkCounts reference(c.rate, c.channels, 8, 0);
    // A span of 1e-9 keeps the mean small even for the rate 1e10: 10 per channel.
    expect_same_events(model.sample(0.0, 1e-9), reference.sample(0.0, 1e-9));
}

// 4096 x 262144 = 2^12 x 2^18 = 2^30 exactly. Just above 2^30 the next double is 2^30 + 2^-22,
// printed as 1073741824.0000002. "span_times_rate" gives 2000 x 1e6 = 2e9.
INSTANTIATE_TEST_SUITE_P(
    Table, DarkCountMean,
    ::testing::Values(MeanCase{"exactly_2_30", 1073741824.0, 1, 1, nullptr},
                      MeanCase{"exactly_2_30_on_many_channels", 1073741824.0, 1000, 1, nullptr},
                      MeanCase{"rate_and_span_at_2_30", 4096.0, 3, 262144.0, nullptr},
                      MeanCase{"just_above", std::nextafter(1073741824.0, 2e9), 1, 1,
                               "Poisson mean 1073741824.0000002 is too large to draw a count (at most 1073741824)!"},
                      MeanCase{"rate_times_span", 1e10, 4, 1,
                               "Poisson mean 1e+10 is too large to draw a count (at most 1073741824)!"},
                      MeanCase{"span_times_rate", 2000.0, 4, 1e6,
                               "Poisson mean 2e+09 is too large to draw a count (at most 1073741824)!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DarkCountModel, RefusesNegativeChannelCounts) {
    // Converting -3L to unsigned long wraps to a huge value. The expected message reports it as
    // -3.
    expect_throw<std::invalid_argument>([] { DarkCountModel(1.0, static_cast<unsigned long>(-3L), 1, 0); },
                                        "num_channels must not be negative, got -3!");
}

// Returns fixed events and can fail.
class FixedModel : public BackgroundModel {
public:
    // Hands back the same events on every call, or throws out_of_range when fail is set.
    explicit FixedModel(std::vector<BackgroundEvent> events, bool fail = false) : events(std::move(events)), fail(fail) {}
    std::vector<BackgroundEvent> sample(double, double) override {
        ++calls;
        if (fail) throw std::out_of_range("no data");
        return events;
    }
    std::vector<BackgroundEvent> events;
    bool fail;
    // Counted before the throw, so failing calls count too.
    int calls = 0;
};

// The expected merge keeps each member's own order and puts earlier-added members first among
// equal times. In abc, the four events at 2.0 come as a's 11 and 12, then b's 21, then c's 30. In
// cb, c was added first, so 30 precedes 21. An empty member adds nothing, and a model without
// members returns nothing.
TEST(GenericModel, MergesMembersWithEarlierMembersFirstOnTies) {
    GenericModel none;
    EXPECT_TRUE(none.sample(0, 1).empty());

    const std::vector<BackgroundEvent> a{{1.0, 1, 10}, {2.0, 1, 11}, {2.0, 1, 12}, {5.0, 1, 13}};
    const std::vector<BackgroundEvent> b{{0.5, 2, 20}, {2.0, 2, 21}, {6.0, 2, 22}};
    const std::vector<BackgroundEvent> c{{2.0, 3, 30}};

    GenericModel one;
    one.add_model(std::make_unique<FixedModel>(a));
    expect_same_events(one.sample(0, 1), a);

    GenericModel abc;
    abc.add_model(std::make_unique<FixedModel>(std::vector<BackgroundEvent>{}));
    abc.add_model(std::make_unique<FixedModel>(a));
    abc.add_model(std::make_unique<FixedModel>(b));
    abc.add_model(std::make_unique<FixedModel>(c));
    expect_same_events(abc.sample(0, 1), {{0.5, 2, 20}, {1.0, 1, 10}, {2.0, 1, 11}, {2.0, 1, 12}, {2.0, 2, 21},
                                          {2.0, 3, 30}, {5.0, 1, 13}, {6.0, 2, 22}});

    GenericModel cb;
    cb.add_model(std::make_unique<FixedModel>(c));
    cb.add_model(std::make_unique<FixedModel>(b));
    expect_same_events(cb.sample(0, 1), {{0.5, 2, 20}, {2.0, 3, 30}, {2.0, 2, 21}, {6.0, 2, 22}});
}

TEST(GenericModel, MemberFailurePassesAfterEarlierMembersWereSampled) {
    GenericModel generic;
    auto first = std::make_unique<FixedModel>(std::vector<BackgroundEvent>{{1.0, 0, 0}});
    auto* first_ptr = first.get();
    generic.add_model(std::move(first));
    generic.add_model(std::make_unique<FixedModel>(std::vector<BackgroundEvent>{}, true));
    // The member's exception reaches the caller with its own type and text.
    expect_throw<std::out_of_range>([&] { generic.sample(0, 1); }, "no data");
    // The first member was sampled once before the second one failed.
    EXPECT_EQ(first_ptr->calls, 1);
    expect_throw<std::invalid_argument>([&] { generic.add_model(nullptr); }, "Model must not be null!");
}

}  // namespace
