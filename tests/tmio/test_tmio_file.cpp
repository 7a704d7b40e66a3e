// tmio::TMIO: item images, every failure and its message, protocol prefixes, open modes, moved-from objects,
// the checked close under a file-size limit, and memory that follows the bytes a stream holds.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include "background/BackgroundEvent.hpp"
#include "background/Metadata.hpp"
#include "stream_support.hpp"
#include "tmio/TMIO.hpp"
#include "tmio_context.hpp"

// The largest block asked of operator new since the last reset: shows how much memory a read spent.
namespace {
// Holds a running maximum. Tests assign 0 just before the call they measure and afterwards compare
// the value with a bound. It is atomic because every allocation in the process, on any thread,
// updates it.
std::atomic<std::size_t> largest_allocation{0};
}  // namespace

// tmio_init returns NULL on demand, as it does when memory runs out (the program links with
// --wrap=tmio_init).
namespace {
// Set to true only inside AContextThatCannotBeAllocatedIsBadAlloc and set back to false before
// that test ends, so every other test gets real contexts.
bool refuse_contexts = false;
}  // namespace

// With the linker's --wrap option, calls to tmio_init land in __wrap_tmio_init, and this name
// reaches the library's own function.
extern "C" tmio_context* __real_tmio_init(const char* protocol, int timeout, int buffer_kib, int verbosity);
// Passes the four arguments through unchanged unless contexts are being refused, in which case the
// caller sees the same null result as a failed allocation.
extern "C" tmio_context* __wrap_tmio_init(const char* protocol, int timeout, int buffer_kib, int verbosity) {
    return refuse_contexts ? nullptr : __real_tmio_init(protocol, timeout, buffer_kib, verbosity);
}

// Replaces the global operator new for the whole test program, so std::vector, std::string and the
// wrapper's own allocations all pass through here. The size is recorded before malloc, so even a
// request that fails still counts as spent.
void* operator new(std::size_t size) {
    std::size_t seen = largest_allocation.load(std::memory_order_relaxed);
    // compare_exchange_weak reloads `seen` when it fails. Example: seen is 100 and size is 4096,
    // but another thread stores 8192 first; the exchange fails, seen becomes 8192, and the loop
    // stops because 4096 is not larger.
    while (size > seen && !largest_allocation.compare_exchange_weak(seen, size)) {
    }
    // A zero-byte request still has to return a distinct non-null block, so it asks malloc for one
    // byte. A null from malloc becomes std::bad_alloc, as operator new requires.
    if (void* block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
// Out of line, so that the compiler does not pair a free() it sees with the new above.
__attribute__((noinline)) void operator delete(void* block) noexcept { std::free(block); }
// The sized form is also routed to free, so every block that came from the malloc above goes back
// the same way.
__attribute__((noinline)) void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace {

using namespace tmio_test;
using background::BackgroundEvent;
using background::Metadata;
using background::testing::expect_throw;
using background::testing::io_failure;
using background::testing::run_with_file_size_limit;
using tmio::TMIO;
namespace fs = std::filesystem;

// What `body` throws, empty when it returns.
std::string thrown(const std::function<void()>& body) {
    // Only exceptions derived from std::exception are caught and turned into their what() text;
    // anything else propagates out of the helper.
    try {
        body();
    } catch (const std::exception& e) {
        return e.what();
    }
    // An empty result means the body returned normally. Checks such as "second close" expect
    // exactly this.
    return "";
}

// Builds the expected text of a failed write. Like every expected std::ios_base::failure message
// in this file, it goes through io_failure before comparison.
std::string write_failed(const fs::path& file, const std::string& status) {
    return io_failure("Failed to write to file " + file.generic_string() + "!\nImplementation reports: " + status);
}

// Records whose alignment bytes hold garbage in memory.
BackgroundEvent event(double time, int type, unsigned long id) {
    // Filling the whole object with 0xAB first means the padding keeps that value. Only the three
    // assigned fields overwrite it, so a writer that copied memory as it is would put 0xAB bytes
    // where file_image expects zeros.
    BackgroundEvent e;
    std::memset(&e, 0xAB, sizeof e);
    e.time = time;
    e.type = type;
    e.id = id;
    return e;
}

// The same idea as event(), with 0xCD as the fill. Only the named fields are set afterwards.
Metadata metadata(unsigned long uid) {
    Metadata m;
    std::memset(&m, 0xCD, sizeof m);
    m.uid = uid;
    m.primary = Metadata::PROTON;
    // Energy and time depend on uid so each record differs. Example: uid 3 gives energy 3000 and
    // time 15.
    m.energy = 1000.0 * uid;
    m.x = 1.5;
    m.y = -2.5;
    m.theta = 0.25;
    m.phi = 3.0;
    m.time = 12.0 + uid;
    return m;
}

// The image of a record as a file must hold it: bytes 12..15 zero.
template <class T>
Bytes file_image(const T& value) {
    // image_of gives the object's bytes as they sit in memory, garbage in the gap included.
    // file_image is applied to both BackgroundEvent and Metadata, and both are assumed to have
    // their only gap at bytes 12..15.
    Bytes bytes = image_of(value);
    // Zeroes bytes 12, 13, 14 and 15, leaving all other bytes as image_of gave them.
    std::fill(bytes.begin() + 12, bytes.begin() + 16, 0);
    return bytes;
}

// Each case writes one or more items into the same file and compares the file with the protocol
// image followed by the expected item bytes. It then reads the items back and finally demands end
// of file, which proves the reader consumed exactly the written items.
TEST(TmioFile, ItemImagesAndTheirReadBack) {
    // Every byte of this value is different, so the expected bytes 8, 7, …, 1 show both the byte
    // order on disk and that all eight bytes arrive.
    const uint64_t uid = 0x0102030405060708;
    const double doubles[] = {1.5, -2.0, 3.0};
    const BackgroundEvent events[] = {event(0.5, 2, 7), event(-1.0, -3, ~0ul)};
    const Metadata records[] = {metadata(1), metadata(2), metadata(3)};
    // `items` holds only what follows the protocol image; the loop below adds that prefix itself.
    struct Case {
        const char* name;
        std::function<void(TMIO&)> write;
        Bytes items;
        std::function<void(TMIO&)> read_back;
    };
    // On disk a STRUCT item is header -1 then its record, and a VECTOR item is header -3, a 4-byte
    // count record, then the element record. Even an empty vector keeps both records, with count 0
    // and element length 0. Element lengths: 2 events × 24 = 48 bytes, 3 records × 64 = 192 bytes.
    std::vector<Case> cases = {
        {"struct item of a u64", [&](TMIO& out) { out.write_raw(TMIO::STRUCT, &uid, 8); },
         concat({header_bytes(-1), header_bytes(8), Bytes{8, 7, 6, 5, 4, 3, 2, 1}}),
         [&](TMIO& in) {
             uint64_t back = 0;
             in.read_raw(TMIO::STRUCT, &back, 8);
             EXPECT_EQ(back, uid);
         }},
        {"vector item of three doubles", [&](TMIO& out) { out.write_array(TMIO::VECTOR, doubles, 3); },
         concat({Bytes{0xFD, 0xFF, 0xFF, 0xFF, 4, 0, 0, 0, 3, 0, 0, 0, 0x18, 0, 0, 0}, image_of(doubles)}),
         [&](TMIO& in) { EXPECT_EQ(in.read_vector<double>(), std::vector<double>(doubles, doubles + 3)); }},
        {"empty vector item", [&](TMIO& out) { out.write_array(TMIO::VECTOR, doubles, 0); },
         concat({header_bytes(-3), header_bytes(4), header_bytes(0), header_bytes(0)}),
         [&](TMIO& in) { EXPECT_TRUE(in.read_vector<double>().empty()); }},
        {"events with zero alignment bytes", [&](TMIO& out) { out.write_array(TMIO::VECTOR, events, 2); },
         concat({header_bytes(-3), header_bytes(4), header_bytes(2), header_bytes(48), file_image(events[0]),
                 file_image(events[1])}),
         [&](TMIO& in) {
             background::testing::expect_same_events(in.read_vector<BackgroundEvent>(), {events[0], events[1]});
         }},
        {"records with zero alignment bytes", [&](TMIO& out) { out.write_array(TMIO::VECTOR, records, 3); },
         concat({header_bytes(-3), header_bytes(4), header_bytes(3), header_bytes(192), file_image(records[0]),
                 file_image(records[1]), file_image(records[2])}),
         [&](TMIO& in) {
             background::testing::expect_same(in.read_vector<Metadata>(), {records[0], records[1], records[2]});
         }},
        {"struct item of a record, then the elements of a vector item read into place",
         [&](TMIO& out) {
             // A struct item of a Metadata is written from its memory image (image_of, padding
             // included). The vector elements after it get the zeroed gap of file_image, as the
             // expected bytes show.
             out.write_raw(TMIO::STRUCT, &records[0], sizeof(Metadata));
             out.write_array(TMIO::VECTOR, records, 2);
         },
         concat({header_bytes(-1), header_bytes(64), image_of(records[0]), header_bytes(-3), header_bytes(4), header_bytes(2),
                 header_bytes(128), file_image(records[0]), file_image(records[1])}),
         [&](TMIO& in) {
             Metadata first;
             in.read_raw(TMIO::STRUCT, &first, sizeof first);
             int count = 0;
             // Reading a VECTOR tag into a 4-byte buffer consumes the tag and the count record
             // only, leaving the element record for read_array_data to place into `pair`.
             in.read_raw(TMIO::VECTOR, &count, 4);
             ASSERT_EQ(count, 2);
             Metadata pair[2];
             in.read_array_data(pair, count);
             background::testing::expect_same({first, pair[0], pair[1]}, {records[0], records[0], records[1]});
         }},
    };
    // Every case reuses the same path. The byte comparison expects each writer to replace the
    // previous case's contents completely.
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path file = dir.path() / "items.tmio";
        {
            // Closed explicitly inside the block so a failing flush would throw here. The
            // destructor alone stays silent, as CloseReportsBytesThatDidNotReachTheFile shows.
            TMIO out(file, std::ios::out, "P");
            c.write(out);
            out.close();
        }
        EXPECT_EQ(file_bytes(file), concat({protocol_image("P"), c.items}));
        TMIO in(file, std::ios::in, "P");
        c.read_back(in);
        // One read past the last item must report end of file; leftover bytes from a case would
        // make it fail differently.
        expect_throw<std::ios_base::failure>([&] { in.read_vector<double>(); },
                                             io_failure("Reached end of file " + file.generic_string() + "!"));
    }
    // tag_str names positive tag numbers 1 to 4. Everything else is INVALID, including 0, 9 and
    // -1, even though -1 is how a STRUCT header appears in the file.
    for (auto [tag, name] : {std::pair{1, "STRUCT"}, {2, "STRING"}, {3, "VECTOR"}, {4, "MAP"}, {0, "INVALID"},
                             {9, "INVALID"}, {-1, "INVALID"}})
        EXPECT_EQ(TMIO::tag_str(tag), name);
}

// Items that lie whole in a file stream's input buffer are taken from there in place; items cut by the
// buffer's end, and data records before a tag, take the step-by-step path. A memory block, which has no
// input buffer, reads every item step by step: both must give the same values and the same counters.
TEST(TmioFile, ItemsReadInPlaceAndAcrossTheInputBufferAsStepByStep) {
    // Four item kinds take turns by i % 4, and untagged data records are written in between. The
    // same bytes are then read once from the file and once from a memory block, and the two
    // results must match in every value and counter.
    TempDir dir;
    const fs::path file = dir.path() / "items.tmio";
    const int items = 30000;  // about 1 MiB: the 256 KiB input buffer ends inside items several times
    {
        TMIO out(file, std::ios::out, "P");
        std::vector<double> doubles;
        for (int i = 0; i < items; ++i) {
            // Gives each item a different 8-byte value; for example, i = 4 gives
            // 0x0404040404040404.
            const uint64_t wide = 0x0101010101010101ull * static_cast<uint64_t>(i);
            const int32_t narrow = -i;
            // Written for i = 1, 98, 195, …; such a record has no tag before it, so the reader
            // must pass over it while looking for the next item.
            if (i % 97 == 1) tmio_write_data(out.context(), &narrow, sizeof narrow);  // passed over by the reader
            switch (i % 4) {
                case 0: out.write_raw(TMIO::STRUCT, &wide, 8); break;
                case 1: out.write_raw(TMIO::STRUCT, &narrow, 4); break;
                case 2:
                    // Vector lengths run from 0 to 6 by i % 7, so empty vectors are among them,
                    // each filled with 0.5 × i.
                    doubles.assign(static_cast<std::size_t>(i % 7), 0.5 * i);
                    out.write_array(TMIO::VECTOR, doubles.data(), static_cast<int>(doubles.size()));
                    break;
                default: {
                    const Metadata record = metadata(static_cast<unsigned long>(i));
                    out.write_raw(TMIO::STRUCT, &record, sizeof record);
                }
            }
        }
        out.close();
    }
    Bytes image = file_bytes(file);
    struct Read {
        std::vector<uint64_t> wide;
        std::vector<int32_t> narrow;
        std::vector<std::vector<double>> vectors;
        std::vector<Metadata> records;
        std::vector<long long> counters;
    };
    // The reader requests items in the same i % 4 order as the writer and never asks for the
    // untagged records. emplace_back returns a reference to the new element, which read_raw fills
    // in place.
    auto read_all = [&](const std::string& address) {
        Read read;
        TMIO in(address, std::ios::in, "P");
        for (int i = 0; i < items; ++i) {
            switch (i % 4) {
                case 0: in.read_raw(TMIO::STRUCT, &read.wide.emplace_back(), 8); break;
                case 1: in.read_raw(TMIO::STRUCT, &read.narrow.emplace_back(), 4); break;
                case 2: read.vectors.push_back(in.read_vector<double>()); break;
                default: in.read_raw(TMIO::STRUCT, &read.records.emplace_back(), sizeof(Metadata));
            }
        }
        // After exactly `items` reads the stream must be at its end, so neither path may have
        // skipped or invented an item.
        EXPECT_THROW(in.read_vector<double>(), std::ios_base::failure);
        const tmio_context* c = in.context();
        // The order of these nine counters is fixed: the check below reads index 5 as
        // data_skipped.
        read.counters = {c->tags_read,      c->data_records_in, c->read_missing,  c->read_shortened,
                         c->read_truncated, c->data_skipped,    c->tags_skipped,  static_cast<long long>(c->bytes_read),
                         static_cast<long long>(c->bytes_skipped)};
        return read;
    };
    const Read from_file = read_all(file.string());
    // mem_address turns the same bytes into a memory-block address, so the second pass reads
    // without a file stream's input buffer.
    const Read from_memory = read_all(mem_address(image.data(), image.size()));
    EXPECT_EQ(from_file.wide, from_memory.wide);
    EXPECT_EQ(from_file.narrow, from_memory.narrow);
    EXPECT_EQ(from_file.vectors, from_memory.vectors);
    background::testing::expect_same(from_file.records, from_memory.records);
    EXPECT_EQ(from_file.counters, from_memory.counters);
    // 30000 / 4 = 7500 wide values. The last is written at i = 29996 = items − 4, since 29996 % 4
    // is 0.
    ASSERT_EQ(from_file.wide.size(), static_cast<std::size_t>(items / 4));
    EXPECT_EQ(from_file.wide.back(), 0x0101010101010101ull * (items - 4));
    // The last vector is written at i = 29998 (29998 % 4 = 2). It has 29998 % 7 = 3 elements, each
    // 0.5 × 29998 = 14999.
    EXPECT_EQ(from_file.vectors.back(), std::vector<double>(static_cast<std::size_t>((items - 2) % 7), 0.5 * (items - 2)));
    // For 30000 items this is 30095 / 97 = 310: the i from 1 to 29974 that leave 1 when divided by
    // 97.
    EXPECT_EQ(from_file.counters[5], (items + 95) / 97);  // every data record before a tag passed over
}

// Writes three events straight into a memory block through the C calls. The block is either
// exactly the expected size or one byte short.
TEST(TmioFile, ElementsWithGapsIntoMemoryBlocks) {
    const BackgroundEvent events[] = {event(1.0, 1, 1), event(2.0, 2, 2), event(3.0, 3, 3)};
    // There is no count record here: tag 3 goes out as header -3, and the element record follows
    // at once with length 3 × 24 = 72.
    const Bytes expected = concat({header_bytes(-3), header_bytes(72), file_image(events[0]), file_image(events[1]),
                                   file_image(events[2])});
    // With `missing` equal to 1 the block has one byte less than the item needs, so the element
    // write must fail rather than run past it.
    for (size_t missing : {0, 1}) {
        SCOPED_TRACE(missing);
        Bytes block(expected.size() - missing, 0);
        tmio_context* context = tmio_init("P", 0, 0, 0);
        // The protocol tag goes out and the flush returns to the block's start, where the records follow.
        ASSERT_GE(tmio_create(context, mem_address(block.data(), block.size()).c_str(), 0), 0);
        // Checks that the tag header is accepted without error before the element write.
        ASSERT_EQ(tmio_write_tag(context, 3), 0);
        // The last two arguments, 12 and 4, are the offset and length of the bytes file_image
        // zeroes. The expected block demands zeros there, not the 0xAB fill. On success the call
        // returns the 72 bytes of the element record, and when the block is short it returns -1.
        EXPECT_EQ(tmio_write_elements(context, events, 3, sizeof(BackgroundEvent), 12, 4), missing ? -1 : 72);
        if (missing)
            EXPECT_STREQ(tmio_status_str(context), "write error");
        else
            EXPECT_EQ(block, expected);
        // The context is deleted in both branches, so a failed write still releases it.
        tmio_delete(context);
    }
}

// Each case stores a malformed item after the protocol image and demands the exact exception. It
// also checks that the largest allocation during the read stays near the file's real size, not
// near the length the file claims.
TEST(TmioFile, ReadFailuresSpendNoMemoryBeyondTheFile) {
    TempDir dir;
    const fs::path file = dir.path() / "in.tmio";
    const std::string path = file.generic_string();
    auto fails = [&](const std::string& message) { return io_failure(message); };
    auto read_error = [&](long long found, long long required) {
        return fails("Read error in file " + path + ": Read " + std::to_string(found) + " bytes but required " +
                     std::to_string(required) + " bytes.");
    };
    auto read_failed = [&](const std::string& status) {
        return fails("Failed to read from file " + path + "!\nImplementation reports: " + status);
    };
    // A vector head is the tag, the count record and the element record's header. The elements
    // themselves are appended by each case.
    auto vector_head = [](int32_t count, int32_t bytes) {
        return concat({header_bytes(-3), header_bytes(4), header_bytes(count), header_bytes(bytes)});
    };
    auto struct8 = [](TMIO& in) {
        char out[8];
        in.read_raw(TMIO::STRUCT, out, 8);
    };
    auto doubles = [](TMIO& in) { in.read_vector<double>(); };
    struct Case {
        const char* name;
        Bytes items;
        std::function<void(TMIO&)> read;
        std::string message;
        bool length_error = false;
    };
    // most = 2147483647 / 8 = 268435455. most × 8 = 2147483640 bytes, the largest element record a
    // count of doubles can claim within an int.
    const int32_t most = std::numeric_limits<int32_t>::max() / 8;
    // The message shows which stage failed. A length mismatch gives "Read … but required …", a
    // wrong tag gives "Found tag …", a missing item gives "Reached end of file", and a record that
    // stops early gives "timeout" from the implementation. The expected texts also show that a
    // count of 2^28 asks for 2^31 bytes, one beyond the int range, and that a count of -1 ends in
    // the length_error std::vector raises for sizes above max_size().
    std::vector<Case> cases = {
        {"struct record shorter than required", concat({header_bytes(-1), header_bytes(4), Bytes(4, 1)}), struct8,
         read_error(4, 8)},
        {"vector where a struct is required", vector_head(0, 0), struct8,
         fails("Read error in file " + path + ": Found tag VECTOR but required tag STRUCT.")},
        {"unknown tag", concat({header_bytes(-9), header_bytes(8), Bytes(8, 0)}), struct8,
         fails("Read error in file " + path + ": Found tag INVALID but required tag STRUCT.")},
        {"no item left", {}, struct8, fails("Reached end of file " + path + "!")},
        {"struct cut inside its record", concat({header_bytes(-1), header_bytes(8), Bytes(5, 1)}), struct8,
         read_failed("timeout")},
        {"reserved header", header_bytes(-1000000002), struct8, read_failed("read error")},
        {"count record of 8 bytes", concat({header_bytes(-3), header_bytes(8), Bytes(8, 0)}), doubles, read_error(8, 4)},
        {"negative count", concat({header_bytes(-3), header_bytes(4), header_bytes(-1), header_bytes(0)}), doubles,
         "cannot create std::vector larger than max_size()", true},
        {"element record shorter than the count", concat({vector_head(3, 16), Bytes(16, 0)}), doubles,
         read_error(16, 24)},
        {"element record longer than the count", concat({vector_head(1, 16), Bytes(16, 0)}), doubles,
         read_error(16, 8)},
        {"count whose bytes exceed the int range", concat({vector_head(1 << 28, 8), Bytes(8, 0)}), doubles,
         read_error(8, 2147483648)},
        {"tag where the element record is due", concat({header_bytes(-3), header_bytes(4), header_bytes(2), header_bytes(-1)}),
         doubles, read_failed("okay")},
        {"element record cut short", concat({vector_head(1000, 8000), Bytes(100, 0)}), doubles,
         read_failed("timeout")},
        {"largest element record, 100 bytes behind it", concat({vector_head(most, most * 8), Bytes(100, 0)}),
         doubles, read_failed("timeout")},
        {"elements read into place, record too short", concat({vector_head(2, 16), Bytes(16, 0)}),
         [](TMIO& in) {
             int count = 0;
             in.read_raw(TMIO::VECTOR, &count, 4);
             Metadata two[2];
             in.read_array_data(two, count);
         },
         read_error(16, 128)},
    };
    // Each case overwrites the same file and opens a fresh reader, so no state carries over from
    // the previous case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes image = concat({protocol_image("P"), c.items});
        write_file(file, image);
        TMIO in(file, std::ios::in, "P");
        // Reset after the reader is opened, so only memory spent by the failing read is measured.
        largest_allocation = 0;
        if (c.length_error)
            expect_throw<std::length_error>([&] { c.read(in); }, c.message);
        else
            expect_throw<std::ios_base::failure>([&] { c.read(in); }, c.message);
        // Room for the message; nothing like the lengths the file claims.
        EXPECT_LE(largest_allocation.load(), image.size() + 1024);
    }
}

// The edge of the check above: a record one byte longer than what follows it, inside the input buffer or
// beyond it, from a file or a memory block, gets no memory of its size.
TEST(TmioFile, ARecordOneByteLongerThanTheStreamIsRefusedBeforeMemoryIsSpent) {
    // The element record claims `bytes` bytes, but only bytes − 1 follow it. The short record is
    // read once from the file and once from a memory block.
    TempDir dir;
    const fs::path file = dir.path() / "in.tmio";
    // 4096 × 8 = 32768 bytes fits inside the input buffer; 2^18 × 8 = 2097152 bytes lies far
    // beyond it.
    for (int32_t count : {4096, 1 << 18}) {  // 32 KiB, and 2 MiB: far beyond the 256 KiB input buffer
        const int32_t bytes = count * 8;
        const Bytes image = concat({protocol_image("P"), header_bytes(-3), header_bytes(4), header_bytes(count),
                                    header_bytes(bytes), Bytes(static_cast<size_t>(bytes) - 1, 0)});
        write_file(file, image);
        // mem_address takes a non-const pointer; the block is only opened for reading here.
        const std::string block = mem_address(const_cast<unsigned char*>(image.data()), image.size());
        for (const std::string& address : {file.string(), block}) {
            SCOPED_TRACE(std::to_string(bytes) + " bytes from " + address);
            TMIO in(address, std::ios::in, "P");
            largest_allocation = 0;
            expect_throw<std::ios_base::failure>(
                [&] { in.read_vector<double>(); },
                io_failure("Failed to read from file " + fs::path(address).generic_string() +
                           "!\nImplementation reports: timeout"));
            // A 32 KiB or 2 MiB request would exceed this bound, so the reader must see that the
            // bytes are short before it allocates the record.
            EXPECT_LT(largest_allocation.load(), 4096u);
        }
    }
}

// A FIFO held open for writing throughout, so its reader sees no end of data, only bytes that stop coming
// and may come again. Its reader is told not to wait for them: a pause then shows as the stream's end.
class LiveFifo {
public:
    // Each LiveFifo creates its own FIFO in its own temporary directory, so tests never share a
    // pipe.
    LiveFifo() {
        EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
        // On Linux, opening a FIFO for both reading and writing does not wait for another end.
        // O_NONBLOCK makes a write into a full pipe fail instead of blocking.
        writer_ = open(path_.c_str(), O_RDWR | O_NONBLOCK);
        EXPECT_GE(writer_, 0);
        // Raising the pipe to 1 MiB lets a test send its whole input before any reader exists;
        // fcntl returns the size actually set.
        EXPECT_GE(fcntl(writer_, F_SETPIPE_SZ, 1 << 20), 1 << 20);
    }
    LiveFifo(const LiveFifo&) = delete;
    ~LiveFifo() { close(writer_); }
    const fs::path& path() const { return path_; }
    // Returned by value, so the stream leaves through TMIO's move constructor.
    TMIO reader(const char* protocol) const {
        TMIO in(path_, std::ios::in, protocol);
        // A timeout of 0 means the reader does not wait for more bytes, so a pause in the FIFO
        // reads as end of data.
        tmio_timeout(in.context(), 0);
        return in;
    }
    // The write must take every byte in one call. With a non-blocking descriptor, that depends on
    // the pipe having room.
    void send(const Bytes& bytes) const {
        ASSERT_EQ(write(writer_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

private:
    TempDir dir_;
    // dir_ is declared before path_, so it is constructed first and path_ can be built from it.
    fs::path path_ = dir_.path() / "fifo";
    int writer_ = -1;
};

// The wrapper's streams wait without limit where bytes may come later (FIFOs, sockets, the standard streams)
// and never on plain files and memory blocks.
TEST(TmioFile, OnlyStreamsWhoseBytesComeLaterWaitWithoutLimit) {
    // Opens each kind of stream and reads the timeout of its underlying handle: 0 means no waiting
    // and -1 means waiting without limit.
    TempDir dir;
    const fs::path file = dir.path() / "plain.tmio";
    // The written file holds only the protocol image. Its bytes serve as input for the file,
    // memory-block and FIFO readers.
    TMIO(file, std::ios::out, "P").close();
    Bytes image = file_bytes(file);
    // The socket writer below connects to this listener's port on the loopback address.
    Listener listener;
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    auto timeout = [](const TMIO& stream) { return tmio_stream_handle(stream.context())->timeout; };
    struct Case {
        const char* name;
        std::function<TMIO()> open;
        int timeout;
    };
    // Set by the FIFO cases and closed by the loop after each case, once the stream itself has
    // been closed.
    int fifo_end = -1;  // the other end of the FIFO, open while the wrapper opens
    const std::vector<Case> cases = {
        {"file reader", [&] { return TMIO(file, std::ios::in, "P"); }, 0},
        {"file writer", [&] { return TMIO(dir.path() / "out.tmio", std::ios::out, "P"); }, 0},
        {"locked file reader", [&] { return TMIO("lockedfile://" + file.string(), std::ios::in, "P"); }, 0},
        {"memory block reader", [&] { return TMIO(mem_address(image.data(), image.size()), std::ios::in, "P"); }, 0},
        {"FIFO reader",
         [&] {
             // The read-write end is opened and filled with the protocol image first, so the
             // reader's open finds its protocol tag waiting.
             fifo_end = open(fifo.c_str(), O_RDWR | O_NONBLOCK);
             EXPECT_EQ(write(fifo_end, image.data(), image.size()), static_cast<ssize_t>(image.size()));
             return TMIO(fifo, std::ios::in, "P");
         },
         -1},
        {"FIFO writer",
         [&] {
             // A read end opened with O_NONBLOCK does not wait for a writer. It gives the
             // wrapper's writer a reader to find, which the no-reader case in ProtocolPrefixes
             // lacks.
             fifo_end = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
             return TMIO(fifo, std::ios::out, "P");
         },
         -1},
        {"socket writer",
         [&] { return TMIO("tcp://connect/" + std::to_string(listener.port) + "/127.0.0.1", std::ios::out, "P"); }, -1},
    };
    for (const Case& c : cases) {
        TMIO stream = c.open();
        EXPECT_EQ(timeout(stream), c.timeout) << c.name;
        stream.close();
        // Closed only after the stream, so the FIFO keeps its other end for as long as the stream
        // is open.
        if (fifo_end >= 0) close(fifo_end);
        fifo_end = -1;
    }
    // The standard streams, in a child whose input is the file.
    const std::string failures = run_in_child([&] {
        ChildCheck check;
        int in = open(file.c_str(), O_RDONLY);
        dup2(in, STDIN_FILENO);
        check.equal(timeout(TMIO("-", std::ios::in, "P")), -1, "standard input");
        // The writer sends its protocol tag to standard output, which now goes to /dev/null.
        dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO);
        check.equal(timeout(TMIO("-", std::ios::out, "P")), -1, "standard output");
        return check.failures;
    });
    // ChildCheck gathers failed checks as text, so an empty string means every check in the child
    // passed.
    EXPECT_EQ(failures, "");
}

// The first vector's 160000 bytes arrive at once. The second vector claims about 2 GiB but only
// 100000 bytes follow, and then the FIFO pauses, which with timeout 0 reads as the end.
TEST(TmioFile, StreamsOfUnknownLengthGetMemoryAsTheBytesArrive) {
    LiveFifo live;
    const fs::path& fifo = live.path();
    auto send = [&](const Bytes& bytes) { live.send(bytes); };
    std::vector<double> values(20000);
    for (size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
    Bytes payload(values.size() * 8);
    std::memcpy(payload.data(), values.data(), payload.size());
    // most × 8 = 2147483640, the largest element record a count of doubles can claim.
    const int32_t most = std::numeric_limits<int32_t>::max() / 8;
    // About 260 KB in all, well within the 1 MiB pipe, so one send holds the whole input.
    send(concat({protocol_image("P"), header_bytes(-3), header_bytes(4), header_bytes(20000), header_bytes(160000), payload,
                 header_bytes(-3), header_bytes(4), header_bytes(most), header_bytes(most * 8), Bytes(100000, 0)}));

    TMIO in = live.reader("P");
    largest_allocation = 0;
    EXPECT_EQ(in.read_vector<double>(), values);
    // Reading 160000 bytes must cost at most twice that, so memory grows with the bytes received.
    EXPECT_LE(largest_allocation.load(), 2 * payload.size());
    largest_allocation = 0;
    expect_throw<std::ios_base::failure>(
        [&] { in.read_vector<double>(); },
        io_failure("Failed to read from file " + fifo.generic_string() + "!\nImplementation reports: timeout"));
    // The second read spends at most twice the 100000 bytes that really came, not the roughly 2
    // GiB its header claims.
    EXPECT_LE(largest_allocation.load(), 2 * 100000u);
}

// After each failing read the status must stay 0, and a following read must find the next item
// where it lies in the stream.
TEST(TmioFile, AReaderGoesOnAfterAWrongItem) {
    const uint64_t next = 0x0102030405060708;
    const Bytes next_item = concat({header_bytes(-1), header_bytes(8), image_of(next)});
    const Bytes vector_of_one =
        concat({header_bytes(-3), header_bytes(4), header_bytes(1), header_bytes(8), image_of(2.5)});
    auto struct8 = [](TMIO& in) {
        uint64_t out = 0;
        in.read_raw(TMIO::STRUCT, &out, 8);
    };
    auto read_next = [&](TMIO& in) {
        uint64_t back = 0;
        in.read_raw(TMIO::STRUCT, &back, 8);
        EXPECT_EQ(back, next);
    };
    struct Case {
        const char* name;
        Bytes before;  // sent before the failing read
        std::function<void(TMIO&)> fail;
        std::string message_before_path, message_after_path;
        Bytes after;  // sent after it
        std::function<void(TMIO&)> go_on;
    };
    // The wrong-tag case shows the whole vector item is skipped; the wrong-length case shows the
    // short record is consumed. In the end-of-data case the next item arrives only after the
    // failure. In the negative-count case the element record stays for the next read.
    std::vector<Case> cases = {
        {"wrong tag: the records of the vector item are passed over", concat({vector_of_one, next_item}), struct8,
         "Read error in file ", ": Found tag VECTOR but required tag STRUCT.", {}, read_next},
        {"wrong record length: the record is consumed",
         concat({header_bytes(-1), header_bytes(4), Bytes(4, 1), next_item}), struct8,
         "Read error in file ", ": Read 4 bytes but required 8 bytes.", {}, read_next},
        {"end of data: the item that arrives later is read", {}, struct8, "Reached end of file ", "!", next_item,
         read_next},
        {"negative element count: nothing is read", vector_of_one,
         [](TMIO& in) {
             // Consumes the tag and the count record of `vector_of_one`, leaving its element
             // record for the reads below.
             int count = 0;
             in.read_raw(TMIO::VECTOR, &count, 4);
             double value = 0;
             // A count of -1 fails with status "okay" and reads nothing, so the next
             // read_array_data still finds the record holding 2.5.
             in.read_array_data(&value, -1);
         },
         "Failed to read from file ", "!\nImplementation reports: okay", {},
         [](TMIO& in) {
             double value = 0;
             in.read_array_data(&value, 1);
             EXPECT_EQ(value, 2.5);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh FIFO per case, so bytes left over by one case never reach the next.
        LiveFifo fifo;
        fifo.send(concat({protocol_image("P"), c.before}));
        TMIO in = fifo.reader("P");
        expect_throw<std::ios_base::failure>(
            [&] { c.fail(in); },
            io_failure(c.message_before_path + fifo.path().generic_string() + c.message_after_path));
        // A status of 0 shows each of these failures left the stream usable.
        EXPECT_EQ(tmio_status(in.context()), 0);
        if (!c.after.empty()) fifo.send(c.after);
        // Runs only after the optional later bytes are sent, so the end-of-data case can read the
        // item that came late.
        c.go_on(in);
    }
}

// An element record of a different length than the caller asked for still fills the caller's
// buffer as far as both reach, and then the read fails.
TEST(TmioFile, ElementsReadIntoPlaceKeepWhatFitsOfARecordOfAnotherLength) {
    TempDir dir;
    const fs::path file = dir.path() / "in.tmio";
    const std::string path = file.generic_string();
    struct Case {
        std::vector<double> stored;  // the element record holds these
        std::vector<double> expected;  // the caller's three doubles afterwards
    };
    // Two stored doubles leave the third slot at -1.0. Four stored doubles fill all three slots
    // and drop the fourth.
    for (const Case& c : std::initializer_list<Case>{{{1.5, 2.5}, {1.5, 2.5, -1.0}},
                                                    {{1.5, 2.5, 3.5, 4.5}, {1.5, 2.5, 3.5}}}) {
        SCOPED_TRACE(c.stored.size());
        Bytes record(c.stored.size() * 8);
        std::memcpy(record.data(), c.stored.data(), record.size());
        // Only the record's own length header precedes the data, with no tag and no count.
        write_file(file, concat({protocol_image("P"), header_bytes(static_cast<int32_t>(record.size())), record}));
        TMIO in(file, std::ios::in, "P");
        // The record follows no tag here, as after a count read by hand.
        std::vector<double> out = {-1.0, -1.0, -1.0, -1.0};
        expect_throw<std::ios_base::failure>(
            [&] { in.read_array_data(out.data(), 3); },
            io_failure("Read error in file " + path + ": Read " + std::to_string(record.size()) +
                       " bytes but required 24 bytes."));
        // The copy is made even though the read throws, so the caller keeps the doubles that fit.
        EXPECT_EQ(std::vector<double>(out.begin(), out.begin() + 3), c.expected);
        EXPECT_EQ(out[3], -1.0) << "nothing beyond the count";
    }
}

// Once a read fails with an implementation status, every later read fails with the same message,
// even after a whole item has arrived.
TEST(TmioFile, AFailedStreamFailsEveryLaterItem) {
    const Bytes item = concat({header_bytes(-1), header_bytes(8), Bytes(8, 1)});
    struct Case {
        const char* name;
        Bytes before;  // sent before the failing read
        Bytes after;   // a whole item, sent after it
        const char* status;
    };
    // In the first case the three missing bytes arrive later, completing the record, yet the
    // stream stays failed. In the last case a protocol tag for Q appears inside a stream opened as
    // P.
    for (const Case& c : std::initializer_list<Case>{
             {"record cut off", concat({header_bytes(-1), header_bytes(8), Bytes(5, 1)}), concat({Bytes(3, 1), item}),
              "timeout"},
             {"reserved header", header_bytes(-1000000002), item, "read error"},
             {"protocol tag of another kind", protocol_image("Q"), item, "protocol error"}}) {
        SCOPED_TRACE(c.name);
        LiveFifo fifo;
        fifo.send(concat({protocol_image("P"), c.before}));
        TMIO in = fifo.reader("P");
        const std::string message = io_failure("Failed to read from file " + fifo.path().generic_string() +
                                               "!\nImplementation reports: " + c.status);
        char out[8];
        // The first failure fixes the message that all three later calls repeat.
        expect_throw<std::ios_base::failure>([&] { in.read_raw(TMIO::STRUCT, out, 8); }, message);
        fifo.send(c.after);
        expect_throw<std::ios_base::failure>([&] { in.read_raw(TMIO::STRUCT, out, 8); }, message);
        expect_throw<std::ios_base::failure>([&] { in.read_vector<double>(); }, message);
        // read_array_data is refused as well, even though it would read no tag.
        expect_throw<std::ios_base::failure>([&] { in.read_array_data(out, 8); }, message);
    }
}

// A file written as META_PROTOCOL opens for "META_PROTOCOL", for its prefix "META" and for "". The
// name the stream reports is always the full one. A longer or different name, a missing file and
// files without a valid protocol image fail with the status listed.
TEST(TmioFile, ProtocolPrefixes) {
    TempDir dir;
    fs::path meta = dir.path() / "meta.tmio";
    // Only the protocol image is written; the close flushes it.
    TMIO(meta, std::ios::out, "META_PROTOCOL").close();
    const fs::path missing = dir.path() / "missing";
    struct Case {
        fs::path file;
        const char* protocol;
        const char* status;  // nullptr: opens
    };
    // nullptr marks the cases that must open; the others list the implementation's status in the
    // expected message.
    for (const Case& c : std::initializer_list<Case>{
             {meta, "META_PROTOCOL", nullptr},
             {meta, "META", nullptr},
             {meta, "", nullptr},
             {meta, "META_PROTOCOLS", "protocol error"},
             {meta, "EVENT_PROTOCOL", "protocol error"},
             {missing, "META", "connection error"},
             {dir.write("empty", ""), "META", "handshake error"},
             {dir.write("other", std::string("\xFF\xFF\xFF\xFF") + std::string(64, 'M')), "META", "handshake error"},
             {dir.write("short field", std::string("\xFF\x35\x65\xC4META", 8)), "META", "handshake error"}}) {
        SCOPED_TRACE(c.file.filename().string() + " as " + c.protocol);
        if (!c.status) {
            TMIO in(c.file, std::ios::in, c.protocol);
            // Whatever name the reader asked for, it reports the protocol found in the file.
            EXPECT_STREQ(tmio_stream_protocol(in.context()), "META_PROTOCOL");
            continue;
        }
        expect_throw<std::ios_base::failure>(
            [&] { TMIO(c.file, std::ios::in, c.protocol); },
            io_failure("Failed to open file " + c.file.generic_string() + "!\nImplementation reports: " + c.status));
    }
    // Writers that cannot open: into a directory that does not exist (which creates nothing), onto a
    // directory, and into a FIFO that has no reader: at once, a writer does not wait for one to come (in a
    // child, which a writer that waited would hold until its bound).
    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Each writer runs in a child with a bound, so a writer that waited for a FIFO reader would be
    // stopped rather than stall the test.
    for (const fs::path& file : {missing / "out.tmio", dir.path(), fifo}) {
        const std::string failures = run_in_child(
            [&] {
                ChildCheck check;
                check.equal(thrown([&] { TMIO(file, std::ios::out, "P"); }),
                            io_failure("Failed to open file " + file.generic_string() +
                                       "!\nImplementation reports: connection error"),
                            "open");
                return check.failures;
            },
            60000);
        EXPECT_EQ(failures, "") << file;
    }
    // The failed writer left no directory behind where none existed.
    EXPECT_FALSE(fs::exists(missing));
}

// Every mode other than exactly std::ios::in or exactly std::ios::out is refused with
// std::invalid_argument. Adding binary or trunc, combining in and out, app alone and an empty mode
// all count as other modes.
TEST(TmioFile, OnlyPlainReadingOrWriting) {
    TempDir dir;
    fs::path file = dir.path() / "never.tmio";
    for (auto mode : {std::ios::in | std::ios::binary, std::ios::out | std::ios::binary, std::ios::in | std::ios::out,
                      std::ios::out | std::ios::trunc, std::ios::app, std::ios_base::openmode{}}) {
        expect_throw<std::invalid_argument>(
            [&] { TMIO(file, mode, "P"); },
            "Open mode not supported, only 'std::ios::out' and 'std::ios::in' are allowed!");
    }
    // The mode is rejected before anything is opened, so not even the output modes create the
    // file.
    EXPECT_FALSE(fs::exists(file));
}

// The first two attempts write and the last two read. Each must fail on a stream of the other
// direction.
TEST(TmioFile, ItemsNeedAStreamOfTheirDirection) {
    TempDir dir;
    fs::path file = dir.path() / "items.tmio";
    double value = 1.0;
    // The lambdas capture `stream` and `value` by reference, so each call acts on the stream that
    // was passed in.
    auto attempts = [&](TMIO& stream) {
        return std::vector<std::function<void()>>{
            [&] { stream.write_raw(TMIO::STRUCT, &value, 8); },
            [&] { stream.write_array(TMIO::VECTOR, &value, 1); },
            [&] { stream.read_raw(TMIO::STRUCT, &value, 8); },
            [&] { stream.read_vector<double>(); },
        };
    };
    TMIO out(file, std::ios::out, "P");
    auto on_writer = attempts(out);
    // Indices 2 and 3 are the read attempts.
    for (size_t i = 2; i < 4; ++i)
        expect_throw<std::ios_base::failure>(on_writer[i], io_failure("Cannot read from output stream!"));
    // Writes 1.0, which the moved-to readers below read back.
    out.write_raw(TMIO::STRUCT, &value, 8);
    out.close();
    TMIO in(file, std::ios::in, "P");
    auto on_reader = attempts(in);
    // Indices 0 and 1 are the write attempts.
    for (size_t i = 0; i < 2; ++i)
        expect_throw<std::ios_base::failure>(on_reader[i], io_failure("Cannot write to input stream!"));

    // No stream: default-constructed, moved from by construction and by assignment.
    TMIO in_again(file, std::ios::in, "P");
    // `in` is moved from by construction and `in_again` by assignment; both must be left with no
    // stream.
    TMIO taken(std::move(in));
    TMIO assigned;
    assigned = std::move(in_again);
    TMIO empty;
    // A default-constructed stream and both moved-from streams have a null context, an empty mode
    // and an empty path. Every item call on them reports an invalid state.
    for (TMIO* stream : {&empty, &in, &in_again}) {
        EXPECT_EQ(stream->context(), nullptr);
        EXPECT_EQ(stream->mode(), std::ios_base::openmode{});
        EXPECT_TRUE(stream->path().empty());
        for (auto& attempt : attempts(*stream))
            expect_throw<std::ios_base::failure>(attempt, io_failure("Stream is in an invalid state!"));
        Metadata record;
        expect_throw<std::ios_base::failure>([&] { stream->read_array_data(&record, 1); },
                                             io_failure("Stream is in an invalid state!"));
        // Called outside expect_throw, so close on a stream that has none must not throw.
        stream->close();
    }
    // The objects moved to read on; assigning a stream to itself changes nothing.
    auto& self = assigned;
    // Moving a stream onto itself through an alias must keep its context, as the reads below
    // require.
    assigned = std::move(self);
    for (TMIO* stream : {&taken, &assigned}) {
        EXPECT_EQ(stream->mode(), std::ios::in);
        EXPECT_EQ(stream->path(), file);
        stream->read_raw(TMIO::STRUCT, &value, 8);
        EXPECT_EQ(value, 1.0);
    }
    // Assignment closes the stream it replaces (the sanitizer build sees a leak otherwise).
    taken = TMIO(file, std::ios::in, "P");
    taken.read_raw(TMIO::STRUCT, &value, 8);
}

// vector_count refuses any count whose element record would exceed 2147483647 bytes, the most one
// data record holds.
TEST(TmioFile, VectorsBeyondOneDataRecordAreRefusedBeforeWriting) {
    // 268435455 × 8 = 2147483640 fits; one element more gives 2147483648, which does not.
    EXPECT_EQ(TMIO::vector_count<double>(268435455), 268435455);
    EXPECT_EQ(TMIO::vector_count<BackgroundEvent>(89478485), 89478485);
    // The message shows the count and element size as given, even where their product would not
    // fit an int.
    expect_throw<std::length_error>(
        [] { TMIO::vector_count<double>(268435456); },
        "Cannot write 268435456 elements of 8 bytes: one data record holds at most 2147483647 bytes!");
    expect_throw<std::length_error>(
        [] { TMIO::vector_count<Metadata>(std::size_t{1} << 40); },
        "Cannot write 1099511627776 elements of 64 bytes: one data record holds at most 2147483647 bytes!");

    TempDir dir;
    fs::path file = dir.path() / "out.tmio";
    {
        TMIO out(file, std::ios::out, "P");
        // A null pointer is safe only because the count is checked before any element is touched:
        // 33554432 × 64 = 2^31 bytes.
        const Metadata* none = nullptr;  // never read: the count is refused first
        expect_throw<std::length_error>(
            [&] { out.write_array(TMIO::VECTOR, none, 33554432); },
            "Cannot write 33554432 elements of 64 bytes: one data record holds at most 2147483647 bytes!");
        out.close();
    }
    EXPECT_EQ(file_bytes(file), protocol_image("P"));
    {
        // A negative count: the tag and the count go out, then the item cannot be completed.
        TMIO out(file, std::ios::out, "P");
        double value = 0;
        // A negative count passes vector_count's limit, but the item cannot be completed and the
        // write fails with status "okay".
        expect_throw<std::ios_base::failure>([&] { out.write_array(TMIO::VECTOR, &value, -1); },
                                             write_failed(file, "okay"));
        out.close();
    }
    // The tag and a count record holding -1 reach the file; no element record follows them.
    EXPECT_EQ(file_bytes(file), concat({protocol_image("P"), header_bytes(-3), header_bytes(4), header_bytes(-1)}));
}

// Each body runs in a child whose file-size limit is 1000 bytes. The file's size afterwards shows
// how many bytes reached it, and the messages show where the failure is reported.
TEST(TmioFile, CloseReportsBytesThatDidNotReachTheFile) {
    constexpr rlim_t limit = 1000;
    TempDir dir;
    Bytes block(1500, 7);
    // 40000 × 8 = 320000 bytes, so the write goes to the file at once, not through the buffer.
    std::vector<double> many(40000, 1.0);  // a record larger than the stream's buffer
    struct Case {
        const char* name;
        std::function<void(ChildCheck&, const fs::path&)> body;
        size_t file_size;
    };
    // A 1500-byte struct stays buffered until close, whose flush then fails at the limit. A second
    // close is silent, and the next write repeats the flush error. Without close, the destructor
    // reports nothing.
    std::vector<Case> cases = {
        {"buffered item, the final flush fails",
         [&](ChildCheck& check, const fs::path& file) {
             TMIO out(file, std::ios::out, "P");
             out.write_raw(TMIO::STRUCT, block.data(), 1500);
             check.equal(thrown([&] { out.close(); }), write_failed(file, "flush error"), "close");
             // The failure is reported once; a second close throws nothing.
             check.equal(thrown([&] { out.close(); }), std::string(), "second close");
             check.equal(thrown([&] { out.write_raw(TMIO::STRUCT, block.data(), 8); }), write_failed(file, "flush error"),
                         "write after the failed close");
         },
         limit},
        {"buffered item, no close: the destructor stays silent",
         [&](ChildCheck&, const fs::path& file) {
             // No close is called; the destructor still writes up to the limit, as the file size
             // of 1000 shows.
             TMIO out(file, std::ios::out, "P");
             out.write_raw(TMIO::STRUCT, block.data(), 1500);
         },
         limit},
        {"record larger than the buffer",
         [&](ChildCheck& check, const fs::path& file) {
             TMIO out(file, std::ios::out, "P");
             // A record larger than the buffer fails at the write itself. The later close reports
             // the same write error.
             check.equal(thrown([&] { out.write_array(TMIO::VECTOR, many.data(), 40000); }),
                         write_failed(file, "write error"), "write");
             check.equal(thrown([&] { out.close(); }), write_failed(file, "write error"), "close");
         },
         limit},
        {"items that fit",
         [&](ChildCheck& check, const fs::path& file) {
             TMIO out(file, std::ios::out, "P");
             // The 976 bytes checked afterwards are 68 for the protocol image, 8 for the two
             // headers and 900 of record, which stays below 1000.
             out.write_raw(TMIO::STRUCT, block.data(), 900);
             check.equal(thrown([&] { out.close(); }), std::string(), "close");
         },
         68 + 8 + 900},
        {"protocol tag",
         [&](ChildCheck& check, const fs::path& file) {
             // Lowering the limit to 50 inside the child leaves too little room for the 68-byte
             // protocol image, so opening fails with "handshake error" after writing 50 bytes.
             background::testing::set_file_size_limit(50);
             check.equal(thrown([&] { TMIO(file, std::ios::out, "P"); }),
                         io_failure("Failed to open file " + file.generic_string() +
                                    "!\nImplementation reports: handshake error"),
                         "open");
         },
         50},
    };
    for (const Case& c : cases) {
        fs::path file = dir.path() / c.name;
        // The limit applies only inside the child, so the test process can still write freely.
        std::string failures = run_with_file_size_limit(limit, [&] {
            ChildCheck check;
            c.body(check, file);
            return check.failures;
        });
        EXPECT_EQ(failures, "") << c.name;
        // The size checked afterwards is what the file-size limit allowed to reach the file.
        EXPECT_EQ(fs::file_size(file), c.file_size) << c.name;
    }
}

// With tmio_init returning null, both a reader and a writer throw std::bad_alloc with that
// exception's own text.
TEST(TmioFile, AContextThatCannotBeAllocatedIsBadAlloc) {
    TempDir dir;
    fs::path file = dir.path() / "out.tmio";
    // From here on, every context request through the wrapped tmio_init returns null.
    refuse_contexts = true;
    for (auto mode : {std::ios::in, std::ios::out})
        expect_throw<std::bad_alloc>([&] { TMIO(file, mode, "P"); }, std::bad_alloc().what());
    // Restored so the tests that follow can allocate contexts again.
    refuse_contexts = false;
    // Even the writer created no file, so the context is requested before anything is opened.
    EXPECT_FALSE(fs::exists(file));
}

}  // namespace
