/*
 * Tests checked_load, which loads shower metadata from a provider and checks it against the throw
 * parameters it is given. Each test builds a sample with thrown_sample, may alter it, wraps it in
 * a FakeProvider and loads it through load or load_capturing. It then compares the returned
 * showers, the exception message and what went to standard error. The tests pin the order of the
 * checks: parameters before the provider is asked, then bounds, then distributions. Bound failures
 * refuse whatever warn_invalid says, except a small azimuth rounding tolerance; distribution
 * failures throw, or only warn with warn_invalid. The last group rebuilds each check's statistic
 * with its own bins to place samples just either side of its critical value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "CosmicRayModelImpl.hpp"
#include "fixtures.hpp"
#include "shower_sample.hpp"

namespace {

using background::CosmicRayModel;
using background::Metadata;
using background::testing::expect_throw;
using background::testing::FakeProvider;
using background::testing::thrown_sample;
using background::testing::Throw;

// The azimuth bound; the bound messages print it as 6.283.
constexpr double two_pi = 6.283185307179586;

std::vector<Metadata> load(FakeProvider& provider, const Throw& t, bool warn_invalid) {
    // checked_load takes r_max and theta_max before the energies, unlike Throw's own field order,
    // so the fields are passed by name rather than in declaration order.
    return CosmicRayModel::Impl::checked_load(provider, t.index, t.r_max, t.theta_max, t.e_min, t.e_max,
                                              warn_invalid);
}

// Runs checked_load and returns what it wrote to standard error, and what it
// returned when `taken` is given.
std::string load_capturing(FakeProvider& provider, const Throw& t, bool warn_invalid,
                           std::vector<Metadata>* taken = nullptr) {
    ::testing::internal::CaptureStderr();
    try {
        auto showers = load(provider, t, warn_invalid);
        // Moved out, so the caller gets the sample as checked_load returned it.
        if (taken) *taken = std::move(showers);
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        // The capture was ended just above, so a later CaptureStderr can start and standard error
        // is not left redirected; the exception then reaches the caller's expect_throw.
        throw;
    }
    // Ending the capture here returns everything written during the load, warnings included.
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace

namespace background::testing {
// gtest finds this through the namespace of Throw, so failing parameterised cases name the throw's
// parameters in the order E^index e_min-e_max, r, theta.
void PrintTo(const Throw& t, std::ostream* os) {
    *os << "E^" << t.index << " " << t.e_min << "-" << t.e_max << " GeV, r " << t.r_max << ", theta " << t.theta_max;
}
}  // namespace background::testing

namespace {

// Each parameter is a shower count and the Throw that thrown_sample throws them with, which is
// also what the load is checked against.
class WellThrown : public ::testing::TestWithParam<std::pair<unsigned long, Throw>> {};

TEST_P(WellThrown, PassesAndComesBackUnchanged) {
    auto [n, t] = GetParam();
    FakeProvider provider(thrown_sample(n, t));
    ::testing::internal::CaptureStderr();
    auto showers = load(provider, t, false);
    // With warn_invalid false a warning could not be printed anyway; an empty capture also shows
    // nothing else was written.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // The provider is asked once per load, not once per check.
    EXPECT_EQ(provider.loads, 1);
    ASSERT_EQ(showers.size(), n);
    // Showers come back in the provider's order with their values untouched.
    for (unsigned long i = 0; i < n; ++i) {
        EXPECT_EQ(showers[i].uid, provider.showers[i].uid);
        EXPECT_EQ(showers[i].energy, provider.showers[i].energy);
    }
}

// Covers the default throw at 1000, 1 and 0 showers, a theta_max of exactly pi/2, which is taken,
// and a small r_max of 5.7 with a steep index.
INSTANTIATE_TEST_SUITE_P(Table, WellThrown,
                         ::testing::Values(std::pair{1000UL, Throw{}}, std::pair{1UL, Throw{}},
                                           std::pair{0UL, Throw{}},
                                           std::pair{500UL, Throw{-1, 1, 1e6, 300, 1.2}},
                                           std::pair{500UL, Throw{-2, 10, 1e4, 100, 1.5707963267948966}},
                                           std::pair{2000UL, Throw{-2.7, 1e3, 1e5, 5.7, 0.1}}));

struct ParameterCase {
    Throw t;
    const char* message;
};
void PrintTo(const ParameterCase& c, std::ostream* os) { *os << c.message; }

class Parameters : public ::testing::TestWithParam<ParameterCase> {};

// Refused whatever warn_invalid says.
TEST_P(Parameters, AreCheckedBeforeTheProviderIsAsked) {
    // A fresh provider per pass keeps the loads count at zero for each warn_invalid value on its
    // own.
    for (bool warn_invalid : {false, true}) {
        FakeProvider provider(thrown_sample(10));
        expect_throw<std::invalid_argument>([&] { load(provider, GetParam().t, warn_invalid); }, GetParam().message);
        // Parameters are refused before any metadata is read.
        EXPECT_EQ(provider.loads, 0);
    }
}

// Covers zero, negative, NaN and -inf for r_max, theta_max and e_max.
constexpr const char* max_positive = "All _max parameters have to be positive!";
// Strict on both sides: e_min 0, e_min equal to e_max (1e4 and 1e4), and e_min above e_max all
// give this message.
constexpr const char* energy_order = "0 < e_min < e_max required!";
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// NaN fails each check it reaches, as every comparison with it is false.
INSTANTIATE_TEST_SUITE_P(Table, Parameters,
                         ::testing::Values(ParameterCase{{-2, 10, 1e4, 0, 0.5}, max_positive},
                                           ParameterCase{{-2, 10, 1e4, 100, -0.1}, max_positive},
                                           ParameterCase{{-2, 10, 0, 100, 0.5}, max_positive},
                                           ParameterCase{{-2, 10, 1e4, nan, 0.5}, max_positive},
                                           ParameterCase{{-2, 10, 1e4, 100, nan}, max_positive},
                                           ParameterCase{{-2, 10, nan, 100, 0.5}, max_positive},
                                           ParameterCase{{-2, 0, 1e4, 100, 0.5}, energy_order},
                                           ParameterCase{{-2, -1, 1e4, 100, 0.5}, energy_order},
                                           ParameterCase{{-2, 1e4, 1e4, 100, 0.5}, energy_order},
                                           ParameterCase{{-2, nan, 1e4, 100, 0.5}, energy_order},
                                           ParameterCase{{-2, 10, 1e4, 100, 1.6}, "theta_max 1.6 is above pi/2!"},
                                           ParameterCase{{-2, 10, 1e4, 100, inf}, "theta_max inf is above pi/2!"},
                                           // Exactly 0, below it, and just above pi/2.
                                           ParameterCase{{-2, 10, 1e4, 100, 0}, max_positive},
                                           ParameterCase{{-2, 10, 1e4, -1, 0.5}, max_positive},
                                           ParameterCase{{-2, 10, -1, 100, 0.5}, max_positive},
                                           ParameterCase{{-2, 10, 1e4, -inf, 0.5}, max_positive},
                                           ParameterCase{{-2, 2e4, 1e4, 100, 0.5}, energy_order},
                                           ParameterCase{{-2, 10, 1e4, 100, std::nextafter(1.5707963267948966, 2.0)},
                                                         "theta_max 1.5707963267948968 is above pi/2!"},
                                           // In order: the _max parameters, e_min, then theta_max.
                                           ParameterCase{{-2, 2e4, 1e4, 0, 2}, max_positive},
                                           ParameterCase{{-2, 0, 1e4, 100, 2}, energy_order}));

struct BoundCase {
    const char* name;
    // Alters one or more showers of a 1000-shower default sample so that a single bound check
    // fails.
    std::function<void(std::vector<Metadata>&)> change;
    const char* message;
};
void PrintTo(const BoundCase& c, std::ostream* os) { *os << c.name; }

class Bounds : public ::testing::TestWithParam<BoundCase> {};

// Bound failures refuse whatever warn_invalid says, before any distribution
// check could warn.
TEST_P(Bounds, ReportTheExtremeValue) {
    auto showers = thrown_sample(1000);
    // Shower 3 is changed in most cases, so earlier, untouched showers must not stop the check.
    GetParam().change(showers);
    FakeProvider provider(showers);
    for (bool warn_invalid : {false, true}) {
        ::testing::internal::CaptureStderr();
        // The default Throw{} gives the bounds the messages print: energy 10 to 1e4 GeV, zenith 0
        // to 0.5, azimuth 0 to 2 pi, |x| and |y| up to 100 m.
        expect_throw<std::invalid_argument>([&] { load(provider, {}, warn_invalid); }, GetParam().message);
        // Nothing is written even with warn_invalid: a bound failure is never downgraded to a
        // warning.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << warn_invalid;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, Bounds,
    ::testing::Values(
        BoundCase{"energy_max", [](auto& s) { s[3].energy = 1.5e4; },
                  "Shower with energy 1.500e+04 GeV found, maximum is 1.000e+04 GeV!"},
        BoundCase{"energy_min", [](auto& s) { s[3].energy = 5; },
                  "Shower with energy 5.000e+00 GeV found, minimum is 1.000e+01 GeV!"},
        BoundCase{"zenith_max", [](auto& s) { s[3].theta = 0.6; }, "Shower with zenith 0.600 found, maximum is 0.500!"},
        BoundCase{"zenith_min", [](auto& s) { s[3].theta = -0.1; },
                  "Shower with zenith -0.100 found, minimum is 0.000!"},
        BoundCase{"azimuth_max", [](auto& s) { s[3].phi = 7; }, "Shower with azimuth 7.000 found, maximum is 6.283!"},
        BoundCase{"azimuth_min", [](auto& s) { s[3].phi = -0.5; },
                  "Shower with azimuth -0.500 found, minimum is 0.000!"},
        BoundCase{"x", [](auto& s) { s[3].x = -150; }, "Shower with |x| = 150.000 m found, maximum is 100.000!"},
        BoundCase{"y", [](auto& s) { s[3].y = 120.5; }, "Shower with |y| = 120.500 m found, maximum is 100.000!"},
        // The checks run in a fixed order: energy before the core.
        BoundCase{"first_failure_wins",
                  [](auto& s) {
                      // Shower 1 breaks the core bound before shower 2 breaks the energy bound,
                      // yet the energy message is expected, so each quantity is checked over all
                      // showers before the next quantity.
                      s[1].x = 1e3;
                      s[2].energy = 2e4;
                  },
                  "Shower with energy 2.000e+04 GeV found, maximum is 1.000e+04 GeV!"},
        // Bounds before distributions: azimuths squeezed into [0, pi] fail
        // their distribution check.
        BoundCase{"before_distributions",
                  [](auto& s) {
                      // Halved azimuths stay within [0, 2 pi], so only the distribution check
                      // would object to them.
                      for (auto& m : s) m.phi /= 2;
                      s[3].x = -150;
                  },
                  "Shower with |x| = 150.000 m found, maximum is 100.000!"}),
    [](const auto& info) { return std::string(info.param.name); });

// All bounds are inclusive: each shower sits exactly on one limit and the load returns all 1000
// without throwing.
TEST(Bounds, ValuesOnTheBoundsPass) {
    auto showers = thrown_sample(1000);
    showers[0].energy = 10;
    showers[1].energy = 1e4;
    showers[2].theta = 0;
    showers[3].theta = 0.5;
    showers[4].phi = 0;
    showers[5].phi = two_pi;
    // Core at (-100, 0): |x| equal to r_max passes.
    showers[6].x = -100, showers[6].y = 0;
    showers[7].x = 0, showers[7].y = 100;
    FakeProvider provider(showers);
    EXPECT_EQ(load(provider, {}, false).size(), 1000u);
}

TEST(Bounds, AzimuthRoundingIsToleratedOnlyWithWarnings) {
    auto showers = thrown_sample(1000);
    // 0.0005 above 2 pi, inside the tolerance, and printed as 6.284 after rounding to three
    // places.
    showers[9].phi = two_pi + 0.0005;
    FakeProvider slightly(showers);
    // Two warnings: one that the bound failure is ignored, then the bound message itself.
    EXPECT_EQ(load_capturing(slightly, {}, true),
              "[WARNING] Ignoring exception during bounds check caused by rounding error.\n"
              "[WARNING] Shower with azimuth 6.284 found, maximum is 6.283!\n");
    // The same sample without warn_invalid is refused with that message.
    expect_throw<std::invalid_argument>([&] { load(slightly, {}, false); },
                                        "Shower with azimuth 6.284 found, maximum is 6.283!");
    // 0.002 above 2 pi, 6.28519 before rounding, is beyond the tolerance and refused even with
    // warn_invalid.
    showers[9].phi = two_pi + 0.002;
    FakeProvider clearly(showers);
    expect_throw<std::invalid_argument>([&] { load(clearly, {}, true); },
                                        "Shower with azimuth 6.285 found, maximum is 6.283!");
    // A tolerated azimuth does not end the bound checks.
    showers[9].phi = two_pi + 0.0005;
    // A later bound failure on another quantity still refuses the sample after a tolerated
    // azimuth.
    showers[10].y = -150;
    FakeProvider beyond(showers);
    // load_capturing ends the capture of the azimuth warnings before the exception reaches
    // expect_throw.
    expect_throw<std::invalid_argument>([&] { load_capturing(beyond, {}, true); },
                                        "Shower with |y| = 150.000 m found, maximum is 100.000!");
}

// An azimuth less than 0.001 above 2 pi is taken with warn_invalid, with two
// warnings; further above, or without warn_invalid, it is refused.
struct AzimuthCase {
    const char* name;
    double above;  // 2 pi plus this
    // Without it even a rounding excess is refused.
    bool warn_invalid;
    const char* refusal;  // null: taken
    // Expected standard error when the sample is taken.
    const char* warnings = "";
};
void PrintTo(const AzimuthCase& c, std::ostream* os) { *os << c.name; }

class AzimuthRounding : public ::testing::TestWithParam<AzimuthCase> {};

TEST_P(AzimuthRounding, ToleratedBelow0001WithWarnings) {
    const auto& c = GetParam();
    auto showers = thrown_sample(1000);
    showers[9].phi = two_pi + c.above;
    FakeProvider provider(showers);
    if (c.refusal) {
        // Any warnings printed before the refusal are dropped by load_capturing.
        expect_throw<std::invalid_argument>([&] { load_capturing(provider, {}, c.warn_invalid); }, c.refusal);
        return;
    }
    std::vector<Metadata> taken;
    EXPECT_EQ(load_capturing(provider, {}, c.warn_invalid, &taken), c.warnings);
    ASSERT_EQ(taken.size(), 1000u);
    // Exact equality: a tolerated azimuth is returned as it was, not clamped to 2 pi.
    EXPECT_EQ(taken[9].phi, two_pi + c.above);
}

// 0.0005 and 0.00099 above 2 pi both round to 6.284 when printed, so both taken cases expect the
// same text.
constexpr const char* rounding_warnings =
    "[WARNING] Ignoring exception during bounds check caused by rounding error.\n"
    "[WARNING] Shower with azimuth 6.284 found, maximum is 6.283!\n";

// The tolerance lies between 0.00099 and 0.00101 above 2 pi; exactly 2 pi passes without warnings
// even with warn_invalid false.
INSTANTIATE_TEST_SUITE_P(
    Table, AzimuthRounding,
    ::testing::Values(AzimuthCase{"two_pi", 0, false, nullptr},
                      AzimuthCase{"rounding", 0.0005, true, nullptr, rounding_warnings},
                      AzimuthCase{"just_below_tolerance", 0.00099, true, nullptr, rounding_warnings},
                      AzimuthCase{"just_above_tolerance", 0.00101, true,
                                  "Shower with azimuth 6.284 found, maximum is 6.283!"},
                      AzimuthCase{"rounding_without_warn_invalid", 0.0005, false,
                                  "Shower with azimuth 6.284 found, maximum is 6.283!"},
                      AzimuthCase{"far_above", 0.002, true, "Shower with azimuth 6.285 found, maximum is 6.283!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Bounds, ASingleShowerIsChecked) {
    auto one = thrown_sample(1);
    one[0].energy = 5;
    FakeProvider provider(one);
    // warn_invalid true does not excuse a bound failure, even in a sample of one.
    expect_throw<std::invalid_argument>([&] { load(provider, {}, true); },
                                        "Shower with energy 5.000e+00 GeV found, minimum is 1.000e+01 GeV!");
}

// Sample changes that break one distribution each and keep the bounds.
void radius_uniform(std::vector<Metadata>& s) {
    for (std::size_t j = 0; j < s.size(); ++j) {
        // Radii become evenly spaced over (0, 100): for 1000 showers, shower 0 gets 0.05 m and
        // shower 999 gets 99.95 m, instead of more showers at larger radii.
        double r = std::hypot(s[j].x, s[j].y), wrong = 100 * (j + 0.5) / s.size();
        // Scaling x and y by the same factor keeps each core's direction, so only the radius
        // changes.
        s[j].x *= wrong / r, s[j].y *= wrong / r;
    }
}
void cores_on_the_x_axis(std::vector<Metadata>& s) {
    for (std::size_t j = 0; j < s.size(); ++j) {
        // Odd j go to +r and even j to -r, so x keeps its sign balance but follows the radius
        // distribution instead of the disk's.
        s[j].x = std::hypot(s[j].x, s[j].y) * (j % 2 ? 1 : -1);
        s[j].y = 0;
    }
}
void cores_in_upper_half(std::vector<Metadata>& s) {
    // Mirrors cores into y >= 0; radii and x values are unchanged.
    for (auto& m : s) m.y = std::abs(m.y);
}
void zenith_uniform(std::vector<Metadata>& s) {
    // Evenly spaced zeniths over (0, 0.5): shower 0 gets 0.00025.
    for (std::size_t j = 0; j < s.size(); ++j) s[j].theta = 0.5 * (j + 0.5) / s.size();
}
void azimuth_half(std::vector<Metadata>& s) {
    // Squeezes azimuths into [0, pi], still within the bounds.
    for (auto& m : s) m.phi /= 2;
}

struct DistributionCase {
    const char* name;
    std::function<void(std::vector<Metadata>&)> change;
    // The index passed to checked_load; the sample is always thrown with E^-2, so any other index
    // breaks only the energy check.
    double assumed_index;
    const char* message;
    const char* later_warnings = "";  // checks after the first one that the change breaks too
};
void PrintTo(const DistributionCase& c, std::ostream* os) { *os << c.name; }

class Distributions : public ::testing::TestWithParam<DistributionCase> {};

TEST_P(Distributions, FailOrWarn) {
    const auto& c = GetParam();
    auto showers = thrown_sample(1000);
    // A null change leaves the thrown sample as it is.
    if (c.change) c.change(showers);
    FakeProvider provider(showers);
    Throw assumed;
    assumed.index = c.assumed_index;
    // Without warn_invalid only the first failing check is reported.
    expect_throw<std::invalid_argument>([&] { load(provider, assumed, false); }, c.message);
    // With warn_invalid every failing check warns in turn and the load returns instead of
    // throwing.
    EXPECT_EQ(load_capturing(provider, assumed, true), std::string("[WARNING] ") + c.message + "\n" + c.later_warnings);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Distributions,
    ::testing::Values(DistributionCase{"energy", nullptr, -1, "Energy distribution does not follow E^-1!"},
                      DistributionCase{"energy_fraction", nullptr, -2.5, "Energy distribution does not follow E^-2.5!"},
                      // A statistic that is not a number passes no check.
                      DistributionCase{"energy_nan", nullptr, nan, "Energy distribution does not follow E^nan!"},
                      DistributionCase{"radius", radius_uniform, -2, "Radius distribution is not linear!",
                                       "[WARNING] X-Y distribution is not uniform!\n"},
                      DistributionCase{"x", cores_on_the_x_axis, -2, "X-Y distribution is not uniform!"},
                      DistributionCase{"y", cores_in_upper_half, -2, "X-Y distribution is not uniform!"},
                      DistributionCase{"zenith", zenith_uniform, -2,
                                       "Zenith distribution does not follow sin(theta)*cos(theta)!"},
                      DistributionCase{"azimuth", azimuth_half, -2, "Azimuth distribution is not uniform!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Distributions, AllFailuresWarnInOrder) {
    auto showers = thrown_sample(1000);
    radius_uniform(showers);
    // Applied after radius_uniform it keeps those uniform radii, so both the radius and X-Y checks
    // fail.
    cores_on_the_x_axis(showers);
    zenith_uniform(showers);
    azimuth_half(showers);
    FakeProvider provider(showers);
    Throw assumed;
    assumed.index = -1;
    std::vector<Metadata> returned;
    ::testing::internal::CaptureStderr();
    // Five failed checks with warn_invalid still return the sample.
    returned = load(provider, assumed, true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[WARNING] Energy distribution does not follow E^-1!\n"
              "[WARNING] Radius distribution is not linear!\n"
              "[WARNING] X-Y distribution is not uniform!\n"
              "[WARNING] Zenith distribution does not follow sin(theta)*cos(theta)!\n"
              "[WARNING] Azimuth distribution is not uniform!\n");
    EXPECT_EQ(returned.size(), 1000u);
}

// Each distribution check compares its statistic with the critical value of
// its own level. A sample whose statistic lies just below that value passes;
// one just above it fails, though it lies below the next level's value.

// Critical values of the levels next to a check's own, for its bin count.
struct CriticalValues {
    double below, own, above;
};
// below, own and above bracket the check's level; the values are those the comments name.
constexpr CriticalValues p90_of_12{11.339, 18.549, 21.019};  // P50, P90, P95 of 12 bins
constexpr CriticalValues p90_of_10{9.340, 15.989, 18.299};   // P50, P90, P95 of 10 bins
constexpr CriticalValues p95_of_10{15.989, 18.299, 20.476};  // P90, P95, P97_5 of 10 bins

struct CheckCase {
    const char* name;
    // n edges make n - 1 bins.
    std::vector<double> edges;
    // The number of the 1000 showers expected in (x1, x2].
    std::function<double(double, double)> expected;
    // Reads the quantity a check bins.
    std::function<double(const Metadata&)> quantity;
    // Writes a value for that quantity back into a shower.
    std::function<void(Metadata&, double)> set;
    // Moving showers from bin `from` to the value `to` raises the statistic.
    std::size_t from;
    // For energy, showers move from bin 0 (10 to about 17.8 GeV) to 25 GeV, inside bin 1.
    double to;
    CriticalValues critical;
    const char* message;
};
void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }

std::vector<double> linear_edges(int bins, double lo, double hi) {
    std::vector<double> edges;
    // Each edge is computed from lo, not by adding steps, yet the last one can still differ from
    // hi by rounding; see the r_max 5.7 test below.
    for (int j = 0; j <= bins; ++j) edges.push_back(lo + j * (hi - lo) / bins);
    return edges;
}

// Bins are open below: a value equal to the first edge, such as zenith or azimuth 0, falls in no
// bin and adds to no count.
bool in_bin(const CheckCase& c, std::size_t j, double v) { return c.edges[j] < v && v <= c.edges[j + 1]; }

// Pearson's sum over the bins of (observed - expected)^2 / expected, matching the checks'
// statistic closely enough to place samples around their critical values.
double statistic(const CheckCase& c, const std::vector<Metadata>& showers) {
    double sum = 0;
    // Written as j + 1 < size so that an empty edge list gives no bins rather than an unsigned
    // wrap.
    for (std::size_t j = 0; j + 1 < c.edges.size(); ++j) {
        double observed = static_cast<double>(
            std::ranges::count_if(showers, [&](const Metadata& m) { return in_bin(c, j, c.quantity(m)); }));
        double expected = c.expected(c.edges[j], c.edges[j + 1]);
        sum += (observed - expected) * (observed - expected) / expected;
    }
    return sum;
}

// The thrown sample with showers moved, one at a time, until the check's
// statistic first exceeds `target`.
std::vector<Metadata> statistic_just_above(const CheckCase& c, double target) {
    auto showers = thrown_sample(1000);
    for (auto& m : showers)
        if (in_bin(c, c.from, c.quantity(m)) && statistic(c, showers) <= target) c.set(m, c.to);
    return showers;
}

class EachCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(EachCheck, FailsOnlyAboveItsOwnLevel) {
    const auto& c = GetParam();
    const Throw thrown;
    // Just above the lower level; the assert checks it is still below the own level, so the check
    // must pass.
    auto below = statistic_just_above(c, c.critical.below + 0.05);
    ASSERT_LT(statistic(c, below), c.critical.own - 0.05);
    FakeProvider passing(below);
    EXPECT_EQ(load_capturing(passing, thrown, false), "");

    // Just above the own level but, by the assert, below the next one, so only a check at its own
    // level fails.
    auto above = statistic_just_above(c, c.critical.own + 0.05);
    ASSERT_LT(statistic(c, above), c.critical.above - 0.05);
    FakeProvider failing(above);
    expect_throw<std::invalid_argument>([&] { load(failing, thrown, false); }, c.message);
    EXPECT_EQ(load_capturing(failing, thrown, true), std::string("[WARNING] ") + c.message + "\n");
}

// Each check has bins of its own: a sample lumped at the lower end of each
// bin, in the numbers expected there, passes it; other bins would split or
// merge the lumps.
TEST_P(EachCheck, UsesItsOwnBins) {
    const auto& c = GetParam();
    auto showers = thrown_sample(1000);
    std::size_t i = 0;
    for (std::size_t j = 0; j + 1 < c.edges.size(); ++j) {
        // Each lump sits 2 % into its bin, so it falls in that bin even with the energy bins'
        // unequal widths.
        double lump = c.edges[j] + 0.02 * (c.edges[j + 1] - c.edges[j]);
        // Each bin gets its rounded expected count; the rounded counts may add up past 1000, hence
        // the bound on i, and showers left over keep their thrown values.
        for (long k = std::lround(c.expected(c.edges[j], c.edges[j + 1])); k > 0 && i < showers.size(); --k)
            c.set(showers[i++], lump);
    }
    // Near zero with these bins; a check with different edges would count the lumps differently
    // and see a larger statistic.
    ASSERT_LT(statistic(c, showers), 3);
    FakeProvider provider(showers);
    // Lumped cores may fail the other core check.
    auto warnings = load_capturing(provider, {}, true);
    // Only this check's message matters; others may warn.
    EXPECT_EQ(warnings.find(c.message), std::string::npos) << warnings;
}

// The sample is thrown as Throw{} states: E^-2 over [10, 1e4] GeV, cores
// within 100 m, zeniths up to 0.5.
INSTANTIATE_TEST_SUITE_P(
    Table, EachCheck,
    ::testing::Values(
        CheckCase{"energy",
                  [] {
                      std::vector<double> edges;
                      // 10 * 10^(j/4): four bins per decade, 12 bins from 10 to 1e4 GeV.
                      for (int j = 0; j <= 12; ++j) edges.push_back(10 * std::pow(10, j / 4.0));
                      return edges;
                  }(),
                  [](double x1, double x2) { return 1000 * (1 / x1 - 1 / x2) / (1 / 10.0 - 1 / 1e4); },
                  [](const Metadata& m) { return m.energy; }, [](Metadata& m, double v) { m.energy = v; }, 0, 25,
                  p90_of_12, "Energy distribution does not follow E^-2!"},
        CheckCase{"radius", linear_edges(10, 0, 100),
                  [](double x1, double x2) { return 1000 * (x2 * x2 - x1 * x1) / 1e4; },
                  [](const Metadata& m) { return std::hypot(m.x, m.y); },
                  [](Metadata& m, double v) {
                      // Rescales the core to radius v along its own direction.
                      double scale = v / std::hypot(m.x, m.y);
                      m.x *= scale, m.y *= scale;
                  },
                  9, 85, p95_of_10, "Radius distribution is not linear!"},
        CheckCase{"x", linear_edges(10, -100, 100),
                  [](double x1, double x2) {
                      // Area of the 100 m disk left of x, in units of 100^2: g(100) - g(-100) =
                      // pi, so the bin fractions add up to 1.
                      auto g = [](double v) { return v / 100 * std::sqrt(1 - v * v / 1e4) + std::asin(v / 100); };
                      return 1000 * (g(x2) - g(x1)) / 3.141592653589793;
                  },
                  [](const Metadata& m) { return m.x; }, [](Metadata& m, double v) { m.x = v; }, 4, 10, p95_of_10,
                  "X-Y distribution is not uniform!"},
        CheckCase{"zenith", linear_edges(10, 0, 0.5),
                  [](double x1, double x2) {
                      // The density sin(theta) cos(theta) integrates to -cos(2 theta) / 4; over
                      // [0, 0.5] the normalisation is cos(1) - 1, giving a total of 1000.
                      return 1000 * (std::cos(2 * x2) - std::cos(2 * x1)) / (std::cos(1.0) - 1);
                  },
                  [](const Metadata& m) { return m.theta; }, [](Metadata& m, double v) { m.theta = v; }, 9, 0.425,
                  p90_of_10, "Zenith distribution does not follow sin(theta)*cos(theta)!"},
        CheckCase{"azimuth", linear_edges(10, 0, two_pi),
                  [](double x1, double x2) { return 1000 * (x2 - x1) / two_pi; },
                  [](const Metadata& m) { return m.phi; }, [](Metadata& m, double v) { m.phi = v; }, 0, 0.15 * two_pi,
                  p95_of_10, "Azimuth distribution is not uniform!"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Distributions, XYCheckFailsWhenTheLastEdgeOvershootsRMax) {
    // For r_max 5.7 the computed last edge lies a rounding step above r_max.
    Throw t;
    t.r_max = 5.7;
    // Ten steps of 2 * 5.7 / 10 from -5.7 end just above 5.7; the assert makes sure this rounding
    // really happens.
    ASSERT_GT(10 * (2 * t.r_max / 10) - t.r_max, t.r_max);
    auto showers = thrown_sample(1000, t);
    cores_on_the_x_axis(showers);
    FakeProvider provider(showers);
    // With that last edge the X-Y check still refuses cores on the x axis, while the WellThrown
    // case with r_max 5.7 passes.
    expect_throw<std::invalid_argument>([&] { load(provider, t, false); }, "X-Y distribution is not uniform!");
}

}  // namespace
