/*
 * Tests the chi-square helper, which bins samples into a fixed number of linear or logarithmic
 * bins and compares the counts with expected counts from a law, another sample, or a density.
 * Samples are passed as index-to-value callables made by `from`, and laws as callables giving the
 * expected count in (x1, x2]. The tests cover bin edges, skipped empty bins, refused binnings,
 * quantiles by degrees of freedom, each law's expected counts, the other forms of comparison, and
 * `func`'s member accessor.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <tuple>
#include <vector>

#include "background/Chi2.hpp"
#include "background/Metadata.hpp"
#include "fixtures.hpp"

namespace {

using background::Chi2;
using background::testing::expect_throw;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

Chi2::Sample from(const std::vector<double>& values) {
    // The lambda keeps a reference to `values`, so the vector must outlive the returned sample.
    return [&values](unsigned long i) { return values[i]; };
}

Chi2::Law constant(double value) {
    // Gives the same expected count to every bin, whatever its edges.
    return [value](double, double) { return value; };
}

struct BinningCase {
    const char* name;
    std::vector<double> samples;
    double statistic;  // against one expected sample per bin
};
void PrintTo(const BinningCase& c, std::ostream* os) { *os << c.name; }

class Binning : public ::testing::TestWithParam<BinningCase> {};

// Four bins (0,1], (1,2], (2,3], (3,4]; each counted sample that leaves
// its bin at 1 changes the statistic by 1.
TEST_P(Binning, BinsAreOpenBelowClosedAbove) {
    const auto& c = GetParam();
    Chi2 chi2(4, 0, 4, false);
    // The statistic sums (observed - expected)² / expected. With 1 expected per bin, 'none' gives
    // 4 × 1 and two samples in one bin give counts (2, 0, 1, 1), that is 1 + 1.
    EXPECT_DOUBLE_EQ(chi2(constant(1), c.samples.size(), from(c.samples)), c.statistic);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Binning,
    ::testing::Values(BinningCase{"one_per_bin", {0.5, 1.5, 2.5, 3.5}, 0},
                      BinningCase{"upper_edges_count", {1, 2, 3, 4}, 0},
                      BinningCase{"first_edge_not_counted", {0, 1.5, 2.5, 3.5}, 1},
                      BinningCase{"outside_and_nan_not_counted", {-1, 4.5, nan, 0.5, 1.5, 2.5, 3.5}, 0},
                      BinningCase{"two_in_a_bin", {0.5, 0.7, 2.5, 3.5}, 2}, BinningCase{"none", {}, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Chi2, LastLogEdgeIsComputedNotSetToMax) {
    // The last edge exp(3 ln 1000 / 3) lies a rounding step below 1000.
    Chi2 chi2(3, 1, 1000, true);
    std::vector<double> at_max{1000}, inside{999.9999};
    EXPECT_DOUBLE_EQ(chi2(constant(1), 1, from(at_max)), 3);
    EXPECT_DOUBLE_EQ(chi2(constant(1), 1, from(inside)), 2);
}

TEST(Chi2, EqualCountsAddNothing) {
    Chi2 chi2(5, 0, 1, false);
    std::vector<double> none;
    // 0 expected against 0 observed is skipped, not 0/0.
    EXPECT_EQ(chi2(constant(0), 0, from(none)), 0);
    // With no samples every non-zero expectation adds itself.
    EXPECT_DOUBLE_EQ(chi2(Chi2::uniform(10, 0, 1), 0, from(none)), 10);
}

struct BinningRefusal {
    const char* name;
    unsigned long bins;
    double min, max;
    bool log;
    const char* message;
};
void PrintTo(const BinningRefusal& c, std::ostream* os) { *os << c.name; }

class BadBinnings : public ::testing::TestWithParam<BinningRefusal> {};

TEST_P(BadBinnings, AreRefused) {
    const auto& c = GetParam();
    expect_throw<std::invalid_argument>([&] { Chi2(c.bins, c.min, c.max, c.log); }, c.message);
}

constexpr const char* log_positive = "Only positive min/max values are allowed for log bins!";

// Log binning refuses a zero or negative min or max; zero bins are refused for both kinds.
INSTANTIATE_TEST_SUITE_P(Table, BadBinnings,
                         ::testing::Values(BinningRefusal{"log_min_zero", 3, 0, 10, true, log_positive},
                                           BinningRefusal{"log_min_negative", 3, -1, 10, true, log_positive},
                                           BinningRefusal{"log_max_zero", 3, 1, 0, true, log_positive},
                                           BinningRefusal{"log_max_negative", 3, 1, -10, true, log_positive},
                                           BinningRefusal{"no_bins", 0, 0, 1, false,
                                                          "A chi-square binning needs at least one bin!"},
                                           BinningRefusal{"no_log_bins", 0, 1, 10, true,
                                                          "A chi-square binning needs at least one bin!"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct QuantileCase {
    Chi2::Quantile level;
    double exact;  // the chi-square quantile with 10 degrees of freedom
};
void PrintTo(const QuantileCase& c, std::ostream* os) { *os << "level " << static_cast<int>(c.level); }

class Quantile : public ::testing::TestWithParam<QuantileCase> {};

TEST_P(Quantile, ApproximatesTheTenDegreeTable) {
    Chi2 chi2(10, 0, 1, false);
    // The degrees of freedom equal the number of bins, as the formula test below shows.
    EXPECT_NEAR(chi2.quantile(GetParam().level), GetParam().exact, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Table, Quantile,
                         ::testing::Values(QuantileCase{Chi2::P0_5, 2.156}, QuantileCase{Chi2::P1, 2.558},
                                           QuantileCase{Chi2::P2_5, 3.247}, QuantileCase{Chi2::P5, 3.940},
                                           QuantileCase{Chi2::P10, 4.865}, QuantileCase{Chi2::P50, 9.342},
                                           QuantileCase{Chi2::P90, 15.987}, QuantileCase{Chi2::P95, 18.307},
                                           QuantileCase{Chi2::P97_5, 20.483}, QuantileCase{Chi2::P99, 23.209},
                                           QuantileCase{Chi2::P99_5, 25.188}));

TEST(Chi2, QuantileFormula) {
    for (unsigned long k : {1UL, 7UL, 40UL})
        EXPECT_DOUBLE_EQ(Chi2(k, 0, 1, false).quantile(Chi2::P50), k - 0.67 + 0.104 / k);
    // The degrees of freedom come only from the number of bins, so log bins on [1, 2] change
    // nothing.
    EXPECT_NEAR(Chi2(12, 1, 2, true).quantile(Chi2::P90), 18.55, 0.005);
    Chi2 chi2(10, 0, 1, false);
    // Values outside the enum's levels are refused, with the value in the message.
    expect_throw<std::out_of_range>([&] { chi2.quantile(static_cast<Chi2::Quantile>(11)); },
                                    "Unknown chi-square quantile level 11!");
    expect_throw<std::out_of_range>([&] { chi2.quantile(static_cast<Chi2::Quantile>(-1)); },
                                    "Unknown chi-square quantile level -1!");
}

TEST(Chi2, Laws) {
    // Uniform over [0, 4]: 100 × 1/4 in (1, 2]. Over [2, 6], the same 25 falls in (3, 4].
    EXPECT_DOUBLE_EQ(Chi2::uniform(100, 0, 4)(1, 2), 25);
    EXPECT_DOUBLE_EQ(Chi2::uniform(100, 2, 6)(3, 4), 25);
    // 1000 times the probability within one standard deviation of the mean.
    EXPECT_NEAR(Chi2::normal(1000, 5, 2)(3, 7), 682.689492137, 1e-6);
    // n times the probability of the integers in (x1, x2], for mean 2:
    // P(K = 0, 1, 2, 3) = (1, 2, 2, 4/3) e^-2.
    for (auto [x1, x2, probability] : std::initializer_list<std::tuple<double, double, double>>{
             {0, 2, 4}, {0.5, 2.5, 4}, {2.5, 3, 4.0 / 3}, {2, 3, 4.0 / 3}, {2.1, 2.9, 0},
             {-0.5, 0, 1}, {-1, 2, 5}, {-3, -1, 0}}) {
        SCOPED_TRACE(testing::Message() << "(" << x1 << ", " << x2 << "]");
        EXPECT_NEAR(Chi2::poisson(10, 2)(x1, x2), 10 * probability * std::exp(-2.0), 1e-12);
    }
    // Index -1 is a 1/x density: (1, 10] holds ln 10 / ln 100 = half of 10. Index 1 on [0, 2]
    // gives (4 - 1) / 4 × 10 = 7.5.
    EXPECT_DOUBLE_EQ(Chi2::power_law(10, -1, 1, 100)(1, 10), 5);
    EXPECT_DOUBLE_EQ(Chi2::power_law(10, 1, 0, 2)(1, 2), 7.5);
    // An index just off -1 must give nearly the logarithmic result, so the general formula stays
    // continuous there.
    EXPECT_NEAR(Chi2::power_law(10, -1 + 1e-9, 1, 100)(1, 10), 5, 1e-6);
}

TEST(Chi2, OtherForms) {
    Chi2 chi2(2, 0, 2, false);
    std::vector<double> first{0.5, 0.5, 1.5}, second{0.5, 1.5, 1.5};
    // Counts (2, 1) against (1, 2): 1/2 + 1/1.
    EXPECT_DOUBLE_EQ(chi2(3, from(first), from(second)), 1.5);
    // The first sample is the reference: counts (4, 1) against (2, 1) (two samples outside the bins) give
    // (2 - 4)^2 / 4, where dividing by the second's counts would give 2.
    std::vector<double> reference{0.5, 0.5, 0.5, 0.5, 1.5}, other{0.5, 0.5, 1.5, 5, 5};
    EXPECT_DOUBLE_EQ(chi2(5, from(reference), from(other)), 1.0);
    // Expected (2, 2) against (3, 3), divided by the first: (3 - 2)² / 2 per bin.
    EXPECT_DOUBLE_EQ(chi2(Chi2::uniform(4, 0, 2), Chi2::uniform(6, 0, 2)), 0.5 + 0.5);
    // Densities meet at the midpoints 0.5 and 1.5.
    EXPECT_DOUBLE_EQ(chi2(Chi2::Density([](double x) { return x; }), Chi2::Density([](double x) { return 2 * x; })),
                     0.5 + 1.5);
    // Divides by the first vector: (2 - 1)² / 1 + (4 - 2)² / 2.
    EXPECT_DOUBLE_EQ(Chi2::chi2({1, 2}, {2, 4}), 1 + 2);
    // Empty vectors give 0; vectors of different sizes are refused.
    EXPECT_EQ(Chi2::chi2({}, {}), 0);
    expect_throw<std::out_of_range>([] { Chi2::chi2({1}, {1, 2}); }, "Sizes of vectors do not match!");
}

TEST(Chi2, FuncReadsAMemberOfTheContainer) {
    std::vector<background::Metadata> showers(3);
    showers[2].energy = 42;
    Chi2 chi2(1, 0, 1, false);
    // The accessor holds onto `showers` and reads the member by index on every call, as the change
    // to `showers[0]` shows.
    auto energy = chi2.func(showers, &background::Metadata::energy);
    EXPECT_EQ(energy(2), 42);
    showers[0].energy = 7;  // read at every call
    EXPECT_EQ(energy(0), 7);
}

}  // namespace
