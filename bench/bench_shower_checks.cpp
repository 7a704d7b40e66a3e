// How often the shower sample checks refuse samples that were thrown exactly
// as a CosmicRayModel expects: random samples with the throw parameters of the
// model "showers" of examples/background.yaml (energies as E^throw_index in
// [e_min, e_max], cores uniform on the disk of radius r_max, zeniths with
// density sin(theta) cos(theta) up to theta_max, azimuths uniform in
// [0, 2 pi)), each checked by the model's own sample checks. A refusal is
// counted under the first check that failed, which is the one the model
// names. Also the CPU time of one check.
//
// Usage: bench_shower_checks [SAMPLES [SHOWERS [SEED]]]   (1000 2000 1)

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "CosmicRayModelImpl.hpp"
#include "background/Settings.hpp"
#include "bench_support.hpp"
#include "shower_sample.hpp"

namespace {

using background::CosmicRayModel;
using background::Metadata;
using background::testing::FakeProvider;
using background::testing::Throw;

constexpr double two_pi = 6.283185307179586;

Throw example_throw() {
    auto settings = background::Settings::from_file(BACKGROUND_SOURCE_DIR "/examples/background.yaml");
    auto showers = settings["models"]["showers"];
    return Throw{showers["throw_index"], showers["e_min"], showers["e_max"], showers["r_max"], showers["theta_max"]};
}

// One random shower of the thrown distributions, each by its inverse
// cumulative distribution.
Metadata random_shower(std::mt19937_64& engine, const Throw& t, unsigned long uid) {
    std::uniform_real_distribution<double> unit(0, 1);
    Metadata s{};
    s.uid = uid;
    s.primary = Metadata::PROTON;
    s.energy = background::testing::thrown_energy(t, unit(engine));
    double r = background::testing::thrown_radius(t, unit(engine));
    double a = two_pi * unit(engine);
    s.x = r * std::cos(a);
    s.y = r * std::sin(a);
    s.theta = background::testing::thrown_zenith(t, unit(engine));
    s.phi = two_pi * unit(engine);
    return s;
}

// The check a message comes from: the word it begins with.
std::string check_of(const std::string& message) {
    for (const char* check : {"Energy", "Radius", "X-Y", "Zenith", "Azimuth"})
        if (message.starts_with(check)) return check;
    return message;  // a bound or parameter refusal: shown whole
}

unsigned long argument(int argc, char** argv, int i, unsigned long otherwise) {
    return argc > i ? std::strtoul(argv[i], nullptr, 10) : otherwise;
}

}  // namespace

int main(int argc, char** argv) {
    const unsigned long samples = argument(argc, argv, 1, 1000);
    const unsigned long size = argument(argc, argv, 2, 2000);
    const unsigned long seed = argument(argc, argv, 3, 1);
    const Throw t = example_throw();

    std::mt19937_64 engine(seed);
    std::map<std::string, unsigned long> refused;
    unsigned long total_refused = 0;
    std::vector<double> seconds;
    for (unsigned long k = 0; k < samples; ++k) {
        std::vector<Metadata> showers;
        showers.reserve(size);
        for (unsigned long i = 0; i < size; ++i) showers.push_back(random_shower(engine, t, i));
        FakeProvider provider(std::move(showers));
        double started = cpu_seconds();
        try {
            CosmicRayModel::Impl::checked_load(provider, t.index, t.r_max, t.theta_max, t.e_min, t.e_max, false);
        } catch (const std::invalid_argument& refusal) {
            ++refused[check_of(refusal.what())];
            ++total_refused;
        }
        seconds.push_back(cpu_seconds() - started);
    }

    std::printf("shower sample checks: %lu random samples of %lu showers (seed %lu), thrown as examples/background.yaml"
                " states (E^%g in [%g, %g] GeV, r_max %g m, theta_max %g rad)\n",
                samples, size, seed, t.index, t.e_min, t.e_max, t.r_max, t.theta_max);
    std::printf("  refused %lu (under the first check that failed):", total_refused);
    const char* separator = " ";
    for (const char* check : {"Energy", "Radius", "X-Y", "Zenith", "Azimuth"}) {
        std::printf("%s%s %lu", separator, check, refused[check]);
        refused.erase(check);
        separator = ", ";
    }
    for (const auto& [message, count] : refused) std::printf(", \"%s\" %lu", message.c_str(), count);
    std::printf("\n");
    if (!seconds.empty())
        std::printf("  one check of %lu showers: %.1f us CPU (median of %zu)\n", size, median(seconds) * 1e6,
                    seconds.size());
}
