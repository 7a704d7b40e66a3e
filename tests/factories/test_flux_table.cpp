// Entries of the class table of section "fluxes".
#include <gtest/gtest.h>

#include <filesystem>
#include <ios>
#include <stdexcept>
#include <string>

#include "background/Factory.hpp"
#include "fixtures.hpp"

namespace {

using background::Factory;
using background::Flux;
using background::testing::expect_throw;
using background::testing::io_failure;
using background::testing::TempDir;

TEST(FluxFactory, BuildsBothClasses) {
    TempDir dir;
    std::filesystem::create_directory(dir.path() / "tables");
    dir.write("tables/flux.txt", "1 10\n3 30\n");
    auto settings = dir.write("settings.yaml",
                              "fluxes:\n"
                              "  power: {class: PowerLawFlux, e_ref: 10, f_ref: 2, index: -2}\n"
                              "  table: {class: TabulatedFlux, integration_steps: 4, log_interpolate: false,"
                              " table: tables/flux.txt}\n"
                              "  negative: {class: TabulatedFlux, integration_steps: -1, log_interpolate: false,"
                              " table: tables/flux.txt}\n");
    Factory<Flux> factory(settings);
    EXPECT_DOUBLE_EQ(factory.create_by_name("power")->flux_density(20), 0.5);
    // The table is found relative to the settings file.
    auto table = factory.create_by_name("table");
    EXPECT_DOUBLE_EQ(table->flux_density(2), 20);
    EXPECT_DOUBLE_EQ(table->integrate(1, 3), 40);
    // Refusals in the library's own words name the instance and the settings file.
    expect_throw<std::invalid_argument>([&] { factory.create_by_name("negative"); },
                                        "integration_steps must not be negative, got -1! (instance negative in " +
                                            settings.string() + ")");
}

// Values of the flux classes from settings: what is refused when the flux is
// built (named where the library refuses it, not when a file cannot be
// opened), and what is taken. "{dir}" stands for the settings file's
// directory, "{settings}" for the settings file.
enum class Outcome { built, invalid, io };

struct FluxCase {
    const char* name;
    const char* instance;  // the flux "x"
    Outcome outcome;
    const char* message = "";  // refusals
    double integral = 0;       // built: over [1, 3] GeV
};
void PrintTo(const FluxCase& c, std::ostream* os) { *os << c.name; }

std::string filled(std::string text, const std::filesystem::path& dir, const std::filesystem::path& settings) {
    for (auto [key, value] : {std::pair<std::string, std::string>{"{dir}", dir.string()}, {"{settings}", settings.string()}})
        for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
            text.replace(at, key.size(), value);
    return text;
}

class FluxSettings : public ::testing::TestWithParam<FluxCase> {};

TEST_P(FluxSettings, RefusedOrTaken) {
    const auto& c = GetParam();
    TempDir dir;
    dir.write("flux.txt", "1 10\n3 30\n");
    dir.write("empty.txt", "# nothing\n\nenergy flux\n");
    dir.write("long.txt", "1 10\n3 30\n" + std::string(65537, '7') + "\n");
    std::filesystem::create_directory(dir.path() / "folder");
    auto settings = dir.write("settings.yaml", std::string("fluxes:\n  x: ") + c.instance + "\n");
    Factory<Flux> factory(settings);
    auto message = filled(c.message, dir.path(), settings);
    switch (c.outcome) {
        case Outcome::built:
            EXPECT_DOUBLE_EQ(factory.create_by_name("x")->integrate(1, 3), c.integral);
            break;
        case Outcome::invalid:
            expect_throw<std::invalid_argument>([&] { factory.create_by_name("x"); }, message);
            break;
        case Outcome::io:
            expect_throw<std::ios_base::failure>([&] { factory.create_by_name("x"); }, io_failure(message));
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, FluxSettings,
    ::testing::Values(
        FluxCase{"steps_negative",
                 "{class: TabulatedFlux, integration_steps: -1, log_interpolate: false, table: flux.txt}",
                 Outcome::invalid, "integration_steps must not be negative, got -1! (instance x in {settings})"},
        FluxCase{"steps_lowest_int",
                 "{class: TabulatedFlux, integration_steps: -2147483648, log_interpolate: true, table: flux.txt}",
                 Outcome::invalid,
                 "integration_steps must not be negative, got -2147483648! (instance x in {settings})"},
        // No steps: an integral of 0, which only a model refuses.
        FluxCase{"steps_zero", "{class: TabulatedFlux, integration_steps: 0, log_interpolate: false, table: flux.txt}",
                 Outcome::built, "", 0},
        FluxCase{"one_step", "{class: TabulatedFlux, integration_steps: 1, log_interpolate: false, table: flux.txt}",
                 Outcome::built, "", 40},
        FluxCase{"empty_table",
                 "{class: TabulatedFlux, integration_steps: 4, log_interpolate: false, table: empty.txt}",
                 Outcome::io, "Flux table {dir}/empty.txt holds no points! (instance x in {settings})"},
        FluxCase{"line_too_long",
                 "{class: TabulatedFlux, integration_steps: 4, log_interpolate: false, table: long.txt}",
                 Outcome::io, "Line 3 of flux table {dir}/long.txt is longer than 65536 bytes! (instance x in {settings})"},
        FluxCase{"not_a_regular_file",
                 "{class: TabulatedFlux, integration_steps: 4, log_interpolate: false, table: folder}",
                 Outcome::io, "{dir}/folder is not a regular file! (instance x in {settings})"},
        // A file that cannot be opened is not named.
        FluxCase{"missing_table",
                 "{class: TabulatedFlux, integration_steps: 4, log_interpolate: false, table: missing.txt}",
                 Outcome::io, "Failed to open file {dir}/missing.txt!"},
        // e_ref 0 and negative values are taken; only a model refuses the
        // integrals they give.
        FluxCase{"e_ref_zero", "{class: PowerLawFlux, e_ref: 0, f_ref: 2, index: -2}", Outcome::built, "", 0},
        FluxCase{"e_ref_negative_even_index", "{class: PowerLawFlux, e_ref: -2, f_ref: 6, index: -2}", Outcome::built,
                 "", 16}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
