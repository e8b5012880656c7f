/*
 * Builds the inputs of the index file tests and turns their failures into comparable text. Byte
 * images come from hex text or joined parts, and keys come either from the key codec or as plain
 * ordered bytes. The scratch fixture gives each test its own directory, into which a small base
 * file can be written from a list of entries.
 */
#pragma once
// Helpers of the unique-index file tests: hex images, error capture, scratch directories and small bases.

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "storage/index/codec.h"
#include "storage/index/types.h"

namespace korvel::storage::index::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// "03 00 4B" -> {0x03, 0x00, 0x4B}; spaces and '|' separate nothing.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int half = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        // `half` holds the first digit of a pair, or -1 between pairs. For "4B" it becomes 4, then
        // 4 * 16 + 11 = 75 is pushed. An odd last digit is dropped without an error.
        if (half < 0) {
            half = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(half * 16 + v));
            half = -1;
        }
    }
    return out;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The error `f` throws, as "Kind: message"; "no error" when it returns.
inline std::string error_of(const std::function<void()>& f) {
    try {
        // Just `DbError` is turned into text; an exception of another type leaves this function
        // and fails the test.
        f();
    } catch (const DbError& e) {
        return std::string(error_kind_name(e.kind())) + ": " + e.message();
    }
    return "no error";
}

// Has the form `error_of` returns, so a test can compare the two directly.
inline constexpr std::string_view kTruncated = "Io: failed to fill whole buffer";

inline EncodedKey int64_key(std::int64_t v) {
    const types::ScalarValue values[] = {types::ScalarValue::int64(v)};
    return index_codec::encode_key(values);
}

// Four big-endian bytes: keys that sort in the order of their numbers.
inline EncodedKey ordered_key(std::uint32_t i) {
    // These are raw bytes and not a tuple from the key codec, unlike `int64_key`. For 258 the
    // shifts 24, 16, 8 and 0 give 00 00 01 02.
    EncodedKey k(4, '\0');
    for (int b = 0; b < 4; ++b) k[static_cast<std::size_t>(b)] = static_cast<char>(i >> (24 - 8 * b));
    return k;
}

class ScratchDir : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // The process id keeps concurrent runs apart, and the suite and test names keep the tests
        // of one run apart.
        dir_ = fs::temp_directory_path() / ("korvel-index-" + std::to_string(::getpid()) + "-" +
                                            info->test_suite_name() + "-" + info->name());
        // Process ids get reused, so a run that ended before its teardown may have left files
        // under this very name.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        // The error code keeps a failed removal from throwing out of the teardown.
        fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

// Entries (key, location) in key order.
using Entries = std::vector<std::pair<EncodedKey, RowLocation>>;

inline void write_base(const platform::FileLayer& files, const fs::path& path, const Entries& entries,
                       const IndexWatermark& watermark = {},
                       const BaseFileHeader& header = {"db", "t", "u", {"id"}}) {
    write_base_file(files, path, header, [&](BaseFileWriter& w) {
        // Entries go in as listed, so the caller has to pass them in key order. The returned
        // watermark is handed over after the last entry.
        for (const auto& [key, loc] : entries) w.add_entry(key, loc);
        return watermark;
    });
}

}  // namespace korvel::storage::index::testing
