/*
 * Tests Settings, a view into a YAML document loaded by from_file. It covers reading a key as
 * string, int, double or bool, the conversions refused with a plain "access failed", lookups and
 * key lists, and load failures. Each load failure is an ios_base::failure naming the file, with
 * the cause nested inside. Most tests share one document that SettingsDocument writes to a
 * temporary directory and loads. They go from root to the "lib" view and then down through
 * operator[], which throws out_of_range for a missing key. The last test plugs in an Accessor of
 * its own to show how Settings passes on errors from accessors of other kinds.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <initializer_list>
#include <ios>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <variant>

#include <yaml-cpp/exceptions.h>

#include "background/Settings.hpp"
#include "background/YAMLAccessor.hpp"
#include "fixtures.hpp"

namespace {

using background::Settings;
using background::testing::expect_throw;
using background::testing::nested_cause;
using background::testing::TempDir;

// Each key under "lib" is one case for the conversion tables below. "ordered" checks the key order
// and how a null key is listed.
constexpr const char* document = R"(
lib:
  provider: mock
  empty:
  nothing: ~
  fraction: 3.5
  word: seven
  octal: 010
  bad_octal: 08
  hex: 0x10
  negative: -12
  inf: .inf
  minus_inf: -.inf
  nan: .nan
  yes_word: yes
  off_word: off
  list: [1, 2]
  map: {a: 1}
  scalar: text
  plus: +8
  minus_three: -3
  int_max: 2147483647
  int_min: -2147483648
  beyond_int: 2147483648
  below_int: -2147483649
  # Taken as 64 bits and narrowed, these would read 0 and 8.
  beyond_32_bits: 4294967296
  wraps_to_8: 4294967304
  eight_point_zero: 8.0
  exponent: 1e4
  true_word: true
  point_five: .5
  three: 3
  word_inf: inf
  word_nan: nan
  # In block style a comma is part of the value; in flow style it ends the
  # entry, so "5" becomes a key of its own that nobody reads.
  comma: 1,5
  flow: {rate: 1,5}
  quoted: '12'
  double_quoted_hex: "0x10"
  quoted_yes: 'yes'
  # Quoted, a null's text is what is written.
  quoted_tilde: '~'
  quoted_empty: ''
  true_capitalised: True
  false_upper: FALSE
  yes_upper: YES
  no_capitalised: No
  on_upper: ON
  off_capitalised: Off
  y_word: y
  n_upper: N
  one: 1
  zero: 0
ordered:
  zeta: 1
  alpha: 2
  ~: 3
  mid: 4
)";

// Members are initialised in declaration order: the directory exists before the file is written
// and loaded, and root is loaded before lib is taken from it.
class SettingsDocument : public ::testing::Test {
protected:
    TempDir dir;
    Settings root = Settings::from_file(dir.write("settings.yaml", document));
    Settings lib = root["lib"];
};

using Value = std::variant<std::string, int, double, bool>;

struct ConversionCase {
    const char* key;
    Value expected;
};

// The index names the variant alternative: 0 string, 1 int, 2 double, 3 bool.
void PrintTo(const ConversionCase& c, std::ostream* out) { *out << c.key << " as alternative " << c.expected.index(); }

// The view of a key of "lib", or of a key below it ("flow/rate").
Settings at(const Settings& lib, const std::string& path) {
    Settings view = lib;
    std::size_t begin = 0;
    // begin moves past each slash found. When none is left, the rest of the path is the last key.
    for (std::size_t slash; (slash = path.find('/', begin)) != std::string::npos; begin = slash + 1)
        view = view[path.substr(begin, slash - begin)];
    return view[path.substr(begin)];
}

class Conversion : public SettingsDocument, public ::testing::WithParamInterface<ConversionCase> {};

TEST_P(Conversion, ReadsYamlScalars) {
    const auto& [key, expected] = GetParam();
    Settings view = at(lib, key);
    std::visit(
        [&](const auto& value) {
            using T = std::decay_t<decltype(value)>;
            // Reads the key through the same implicit conversion that other code would use for
            // that type.
            T read = view;
            if constexpr (std::is_same_v<T, double>) {
                // NaN never equals NaN, so a NaN expectation is checked with isnan.
                if (std::isnan(value)) {
                    EXPECT_TRUE(std::isnan(read));
                    return;
                }
            }
            EXPECT_EQ(read, value);
        },
        expected);
}

// One key can read differently per type. For example, 010 is the int 8 but the double 10.0 and the
// string "010". Null and empty values read as the string "null". In flow style, "1,5" splits into
// rate 1 and a key "5" with a null value.
INSTANTIATE_TEST_SUITE_P(
    Table, Conversion,
    ::testing::Values(ConversionCase{"provider", std::string("mock")}, ConversionCase{"empty", std::string("null")},
                      ConversionCase{"nothing", std::string("null")}, ConversionCase{"fraction", 3.5},
                      ConversionCase{"fraction", std::string("3.5")}, ConversionCase{"octal", 8},
                      ConversionCase{"hex", 16}, ConversionCase{"negative", -12}, ConversionCase{"negative", -12.0},
                      ConversionCase{"inf", std::numeric_limits<double>::infinity()},
                      ConversionCase{"minus_inf", -std::numeric_limits<double>::infinity()},
                      ConversionCase{"nan", std::numeric_limits<double>::quiet_NaN()},
                      ConversionCase{"yes_word", true}, ConversionCase{"off_word", false},
                      // int: a sign, the ends of 32 bits, quotes that change nothing
                      ConversionCase{"plus", 8}, ConversionCase{"minus_three", -3},
                      ConversionCase{"int_max", 2147483647}, ConversionCase{"int_min", -2147483647 - 1},
                      ConversionCase{"quoted", 12}, ConversionCase{"double_quoted_hex", 16},
                      // double: no octal, exponents, leading points, integers
                      ConversionCase{"octal", 10.0}, ConversionCase{"exponent", 1e4},
                      ConversionCase{"point_five", 0.5}, ConversionCase{"three", 3.0},
                      ConversionCase{"flow/rate", 1.0}, ConversionCase{"flow/5", std::string("null")},
                      // bool: capitalised, upper case, single letters, quoted
                      ConversionCase{"true_capitalised", true}, ConversionCase{"false_upper", false},
                      ConversionCase{"yes_upper", true}, ConversionCase{"no_capitalised", false},
                      ConversionCase{"on_upper", true}, ConversionCase{"off_capitalised", false},
                      ConversionCase{"y_word", true}, ConversionCase{"n_upper", false},
                      ConversionCase{"quoted_yes", true},
                      // string: the scalar's text as written
                      ConversionCase{"quoted", std::string("12")}, ConversionCase{"hex", std::string("0x10")},
                      ConversionCase{"octal", std::string("010")}, ConversionCase{"comma", std::string("1,5")},
                      ConversionCase{"quoted_tilde", std::string("~")},
                      ConversionCase{"quoted_empty", std::string()}));

// Picks the conversion that a failure case attempts.
enum class As { String, Int, Double, Bool };

struct FailureCase {
    const char* key;
    As type;
};

// Prints the type as its enum number, 0 for String up to 3 for Bool.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.key << " as " << static_cast<int>(c.type); }

class FailedConversion : public SettingsDocument, public ::testing::WithParamInterface<FailureCase> {};

// Every failed conversion is a plain "access failed", without nested cause.
TEST_P(FailedConversion, IsPlainAccessFailed) {
    const auto& [key, type] = GetParam();
    Settings view = at(lib, key);
    auto error = expect_throw<std::invalid_argument>(
        [&, type = type] {
            switch (type) {
                case As::String: (void)static_cast<std::string>(view); break;
                case As::Int: (void)static_cast<int>(view); break;
                case As::Double: (void)static_cast<double>(view); break;
                case As::Bool: (void)static_cast<bool>(view); break;
            }
        },
        "access failed");
    // The cause is checked only when expect_throw handed back an exception.
    if (error) {
        EXPECT_EQ(nested_cause(error), nullptr);
    }
}

// An int must be a whole number within 32 bits as written: 8.0, 1e4, 2^31 and 2^32 + 8 are all
// refused. A double refuses hex, and "inf" or "nan" without the leading point. A bool refuses 1
// and 0. Lists and maps refuse string.
INSTANTIATE_TEST_SUITE_P(Table, FailedConversion,
                         ::testing::Values(FailureCase{"empty", As::Int}, FailureCase{"nothing", As::Double},
                                           FailureCase{"nothing", As::Bool}, FailureCase{"fraction", As::Int},
                                           FailureCase{"word", As::Int}, FailureCase{"word", As::Double},
                                           FailureCase{"word", As::Bool}, FailureCase{"bad_octal", As::Int},
                                           FailureCase{"list", As::String}, FailureCase{"list", As::Int},
                                           FailureCase{"map", As::String}, FailureCase{"map", As::Double},
                                           FailureCase{"map", As::Bool},
                                           // int: beyond 32 bits either way, fractions, words, nulls
                                           FailureCase{"beyond_int", As::Int}, FailureCase{"below_int", As::Int},
                                           FailureCase{"beyond_32_bits", As::Int},
                                           FailureCase{"wraps_to_8", As::Int},
                                           FailureCase{"eight_point_zero", As::Int},
                                           FailureCase{"exponent", As::Int}, FailureCase{"true_word", As::Int},
                                           FailureCase{"nothing", As::Int},
                                           // double: hex, words without the leading point, a comma
                                           FailureCase{"hex", As::Double}, FailureCase{"word_inf", As::Double},
                                           FailureCase{"word_nan", As::Double}, FailureCase{"comma", As::Double},
                                           FailureCase{"empty", As::Double},
                                           // bool: numbers
                                           FailureCase{"one", As::Bool}, FailureCase{"zero", As::Bool}));

TEST_F(SettingsDocument, MissingKeyNamesOnlyTheLastKey) {
    // Only the failing key is named.
    expect_throw<std::out_of_range>([&] { (void)lib["generator"]; }, "Key generator not found!");
    // The walk stops at "models", the first missing key, so "dark" never appears in the message.
    expect_throw<std::out_of_range>([&] { (void)root["models"]["dark"]; }, "Key models not found!");
    EXPECT_TRUE(lib.contains("provider"));
    // A key whose value is null still counts as present.
    EXPECT_TRUE(lib.contains("nothing"));
    EXPECT_FALSE(lib.contains("generator"));
}

TEST_F(SettingsDocument, KeysInFileOrder) {
    // Keys come in file order rather than sorted, with the null key listed as "null".
    EXPECT_EQ(root["ordered"].keys(), (std::vector<std::string>{"zeta", "alpha", "null", "mid"}));
    // Scalars, lists and nulls have no keys.
    for (const char* key : {"scalar", "list", "nothing", "empty"}) EXPECT_TRUE(lib[key].keys().empty()) << key;
    // A copy of root reaches the same document.
    EXPECT_TRUE(Settings(root)["lib"].keys().size() > 10);
    // A null key is listed but never matched.
    expect_throw<std::out_of_range>([&] { (void)root["ordered"]["null"]; }, "Key null not found!");
}

// A walk through a scalar, a list or a null reports the key as absent, and no
// lookup changes what the document reads.
TEST_F(SettingsDocument, LookupsLeaveTheDocumentAlone) {
    for (const char* key : {"scalar", "list", "nothing", "empty", "provider"}) {
        EXPECT_FALSE(lib[key].contains("child")) << key;
        expect_throw<std::out_of_range>([&] { (void)lib[key]["child"]; }, "Key child not found!");
    }
    // Repeated misses, then reads of the same keys, show that a lookup adds nothing: "ordered"
    // keeps 4 keys and null values still read "null".
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(lib.contains("absent"));
    EXPECT_EQ(static_cast<std::string>(lib["nothing"]), "null");
    EXPECT_EQ(static_cast<std::string>(lib["empty"]), "null");
    EXPECT_EQ(root["ordered"].keys().size(), 4u);
    EXPECT_EQ(static_cast<std::string>(lib["scalar"]), "text");
}

TEST_F(SettingsDocument, UncheckedViewOfAnAbsentPathFailsOnConversion) {
    // This constructor takes an accessor and a path without checking the path, so the view exists
    // although "absent" does not.
    Settings view(std::make_shared<background::YAMLAccessor>(dir.path() / "settings.yaml"),
                  {"lib", "absent", "deeper"});
    EXPECT_FALSE(view.contains("x"));
    EXPECT_TRUE(view.keys().empty());
    // The missing path shows up only when a value is read.
    expect_throw<std::invalid_argument>([&] { (void)static_cast<double>(view); }, "access failed");
}

TEST(Settings, ViewWithoutDocumentFailsCleanly) {
    // A default Settings has no document. Lookups behave as on an empty map, and conversions fail.
    Settings none;
    EXPECT_FALSE(none.contains("lib"));
    EXPECT_TRUE(none.keys().empty());
    expect_throw<std::out_of_range>([&] { (void)none["lib"]; }, "Key lib not found!");
    expect_throw<std::invalid_argument>([&] { (void)static_cast<int>(none); }, "access failed");
}

TEST(Settings, LoadFailuresNestTheParserError) {
    TempDir dir;
    auto broken = dir.write("broken.yaml", "lib: [unclosed\n");
    // The three files are a missing one, an empty path and a flow list left unclosed.
    for (const auto& file : {dir.path() / "absent.yaml", std::filesystem::path(), broken}) {
        try {
            (void)Settings::from_file(file);
            ADD_FAILURE() << "loaded " << file;
        } catch (const std::ios_base::failure& e) {
            // rfind from position 0 matches only at the start, so this is a prefix check.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to load yaml file " + file.generic_string(), 0), 0u)
                << e.what();
            auto cause = nested_cause(std::current_exception());
            ASSERT_NE(cause, nullptr);
            // The nested cause is the parser's own YAML::Exception.
            EXPECT_THROW(std::rethrow_exception(cause), YAML::Exception);
        }
    }
}

// What the load refuses, and the nested cause that says why.
struct RefusedLoad {
    // The case name, the file's text, and the exact message expected from the nested cause.
    const char* name;
    std::string text;
    std::string cause;
};
void PrintTo(const RefusedLoad& c, std::ostream* out) { *out << c.name; }

class RefusedDocument : public ::testing::TestWithParam<RefusedLoad> {};

TEST_P(RefusedDocument, NamesTheKeyOrTheDocument) {
    TempDir dir;
    auto file = dir.write("settings.yaml", GetParam().text);
    try {
        (void)Settings::from_file(file);
        ADD_FAILURE() << "loaded";
    } catch (const std::ios_base::failure& e) {
        // The prefix names the file, and the nested cause must match exactly.
        EXPECT_EQ(std::string(e.what()).rfind("Failed to load yaml file " + file.generic_string(), 0), 0u)
            << e.what();
        EXPECT_EQ(background::testing::message_of(nested_cause(std::current_exception())), GetParam().cause);
    }
}

// Line numbers count from 1. Through the alias, *k resolves to "dark", so keys are compared by
// their resolved text. "~" and "null" are the same null key. Any "---" starting a second document
// is refused, even when the document is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedDocument,
    ::testing::Values(
        RefusedLoad{"section_twice", "lib: {a: 1}\nmodels: {}\nlib: {b: 2}\n",
                    "Key lib is given twice in one map, at lines 1 and 3!"},
        // A model listed twice would be built twice.
        RefusedLoad{"member_twice", "models:\n  both:\n    models: {dark: ~, quiet: ~, dark: ~}\n",
                    "Key dark is given twice in one map, at lines 3 and 3!"},
        RefusedLoad{"through_an_alias", "name: &k dark\n*k : 1\ndark: 2\n",
                    "Key dark is given twice in one map, at lines 2 and 3!"},
        RefusedLoad{"null_keys", "lib:\n  ~: 1\n  null: 2\n", "Key null is given twice in one map, at lines 2 and 3!"},
        RefusedLoad{"second_document", "lib: {a: 1}\n---\nlib: {a: 2}\n",
                    "A settings file holds one YAML document, but a second one starts at line 2!"},
        RefusedLoad{"empty_second_document", "lib: {a: 1}\n---\n",
                    "A settings file holds one YAML document, but a second one starts at line 2!"},
        RefusedLoad{"scalar_documents", "--- a\n--- b\n",
                    "A settings file holds one YAML document, but a second one starts at line 2!"}),
    [](const auto& info) { return std::string(info.param.name); });

// The file holds a, b, x, a map used as a key, and l0 to l9: 14 entries.
TEST(Settings, RepeatedTextsThatAreNoRepeatedKeysLoad) {
    TempDir dir;
    // One key in two maps, a key in a key, a value like its key, one document
    // ended with "...", and aliases that would expand to 10^9 nodes.
    std::string text = "a: {x: 1, y: {x: 2}}\nb: {x: 3}\nx: x\n? {k: 1}\n: {k: 2}\nl0: &l0 [1, 1, 1, 1, 1, 1, 1, 1, 1, 1]\n";
    for (int i = 1; i < 10; ++i) {
        text += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
        // Each l_i lists ten aliases of l_(i-1), the first without a leading comma.
        for (int j = 0; j < 10; ++j) text += (j ? ", *l" : "*l") + std::to_string(i - 1);
        text += "]\n";
    }
    // "..." ends the only document and starts no second one, unlike "---" in the refused cases.
    text += "...\n";
    auto root = Settings::from_file(dir.write("settings.yaml", text));
    // x under a.y reads 2: the same key in nested maps is not a repeat.
    EXPECT_EQ(static_cast<int>(root["a"]["y"]["x"]), 2);
    EXPECT_EQ(static_cast<std::string>(root["x"]), "x");
    EXPECT_EQ(root.keys().size(), 13u);  // the map used as a key has no text
}

// A FIFO would block the load, /dev/zero would never end it, and a name with
// a NUL character would load the file named by its first part.
TEST(Settings, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    auto fifo = dir.path() / "fifo.yaml";
    // The FIFO is created with mode 0600.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto real = dir.write("settings.yaml", "lib: {a: 1}\n");
    // The explicit length keeps the NUL, which a plain literal would end the string at.
    auto nul = std::filesystem::path(real.string() + std::string("\0.bak", 5));
    // The expected text shows the NUL as a backslash and a zero.
    const std::string nul_text = real.string() + "\\0.bak";
    for (const auto& [file, shown, cause] : std::initializer_list<std::tuple<std::filesystem::path, std::string, std::string>>{
             {fifo, fifo.string(), fifo.string() + " is not a regular file!"},
             {"/dev/zero", "/dev/zero", "/dev/zero is not a regular file!"},
             {dir.path(), dir.path().string(), dir.path().string() + " is not a regular file!"},
             {nul, nul_text, "File name " + nul_text + " holds a NUL character!"},
         }) {
        SCOPED_TRACE(shown);
        try {
            (void)Settings::from_file(file);
            ADD_FAILURE() << "loaded";
        } catch (const std::ios_base::failure& e) {
            // The file name in the message is followed directly by a colon.
            EXPECT_EQ(std::string(e.what()).rfind("Failed to load yaml file " + shown + ":", 0), 0u) << e.what();
            auto text = background::testing::message_of(nested_cause(std::current_exception()));
            EXPECT_EQ(text.rfind(cause, 0), 0u) << text;
        }
    }
}

TEST(Settings, EmptyFileLoadsWithoutKeys) {
    TempDir dir;
    auto root = Settings::from_file(dir.write("empty.yaml", ""));
    // An empty file loads as a document without keys.
    EXPECT_TRUE(root.keys().empty());
    expect_throw<std::out_of_range>([&] { (void)root["lib"]; }, "Key lib not found!");
}

// An accessor of another kind: its invalid_argument travels as a plain copy,
// anything else is nested under the operator's own text.
class ThrowingAccessor : public Settings::Accessor {
public:
    // contains always answers true, so a failure can only come from the read itself. get_bool
    // throws an invalid_argument with a runtime_error nested in it.
    bool contains(const std::vector<std::string>&) noexcept override { return true; }
    std::vector<std::string> keys(const std::vector<std::string>&) override { throw std::logic_error("keys"); }
    std::string get_string(const std::vector<std::string>&) override { throw std::runtime_error("string"); }
    int get_int(const std::vector<std::string>&) override { throw std::runtime_error("int"); }
    double get_double(const std::vector<std::string>&) override { throw std::runtime_error("double"); }
    bool get_bool(const std::vector<std::string>&) override {
        try {
            throw std::runtime_error("inner");
        } catch (...) {
            std::throw_with_nested(std::invalid_argument("bool refused"));
        }
    }
};

TEST(Settings, ConversionErrorsOfOtherAccessors) {
    Settings view(std::make_shared<ThrowingAccessor>());
    auto nested_text = [](std::exception_ptr error) {
        return background::testing::message_of(nested_cause(error));
    };
    // For string, int and double, the accessor's runtime_error is nested under the cast's own
    // text.
    EXPECT_EQ(nested_text(expect_throw<std::invalid_argument>([&] { (void)static_cast<std::string>(view); },
                                                              "Cast to string failed! Caused by")),
              "string");
    EXPECT_EQ(nested_text(expect_throw<std::invalid_argument>([&] { (void)static_cast<int>(view); },
                                                              "Cast to int failed! Caused by")),
              "int");
    EXPECT_EQ(nested_text(expect_throw<std::invalid_argument>([&] { (void)static_cast<double>(view); },
                                                              "Cast to double failed! Caused by")),
              "double");
    // The bool refusal arrives as a plain invalid_argument: the runtime_error nested by the
    // accessor is gone.
    auto plain = expect_throw<std::invalid_argument>([&] { (void)static_cast<bool>(view); }, "bool refused");
    EXPECT_EQ(nested_cause(plain), nullptr);
    // An error from keys is passed on with its own type and text.
    expect_throw<std::logic_error>([&] { (void)view.keys(); }, "keys");
}

}  // namespace
