/*
 * Turns the partition, TTL and index descriptors into JSON and back. Each record has a field
 * table, a writer that emits the keys in that table's order, and a reader that gets a field index
 * from json::read_struct and fills the matching member of a default-built record. The two enums
 * travel as variant names, and their name tables are indexed by enumerator value in both
 * directions. Table, writer and reader switch therefore have to change together.
 */
#include "storage/catalog/schema/descriptors.h"

namespace korvel::storage::catalog::schema {

namespace {

// In the order of PartitionType's enumerators: variant_name indexes this table by enum value and
// read_partition_type casts the matched position back, so Hash has to be 5 in both. A new
// enumerator needs its entry at the same position, and the text below needs its name.
constexpr json::VariantSpec kPartitionTypes[] = {{"None"},  {"Value"}, {"Day"}, {"Year"},
                                                 {"Month"}, {"Hash"},  {"Mod"}};
constexpr json::EnumSpec kPartitionTypeSpec{kPartitionTypes,
                                            "one of `None`, `Value`, `Day`, `Year`, `Month`, `Hash`, `Mod`"};

// Same order as SecondaryIndexType, for the same two-way use: Bloom 0, MinMax 1, Set 2.
constexpr json::VariantSpec kIndexTypes[] = {{"Bloom"}, {"MinMax"}, {"Set"}};
constexpr json::EnumSpec kIndexTypeSpec{kIndexTypes, "one of `Bloom`, `MinMax`, `Set`"};

// The positions are the case numbers in read_partition_info; a field moved here alone would be
// read into another member.
constexpr json::FieldSpec kPartitionFields[] = {
    {"key"}, {"row_count"}, {"segment_count"}, {"created_at"}, {"modified_at"}};
constexpr json::StructSpec kPartitionSpec{"struct PartitionInfo", "struct PartitionInfo with 5 elements",
                                          kPartitionFields};

// A rule without column_idx keeps TtlInfo's initial -1, the same value column_position gives for a
// column that is not found.
constexpr json::FieldSpec kTtlFields[] = {
    {"column"}, {"duration_secs"}, {"column_idx", json::Presence::Defaulted}};
constexpr json::StructSpec kTtlSpec{"struct TtlInfo", "struct TtlInfo with 3 elements", kTtlFields};

constexpr json::FieldSpec kUniqueFields[] = {{"name"}, {"columns"}};
constexpr json::StructSpec kUniqueSpec{"struct UniqueIndexMeta", "struct UniqueIndexMeta with 2 elements",
                                       kUniqueFields};

// Without index_type the record stays Bloom, the member's initial value.
constexpr json::FieldSpec kSecondaryFields[] = {
    {"name"}, {"columns"}, {"index_type", json::Presence::Defaulted}};
constexpr json::StructSpec kSecondarySpec{"struct SecondaryIndexMeta",
                                          "struct SecondaryIndexMeta with 3 elements", kSecondaryFields};

// Keeps the order of the items. An empty list still gives an empty array, so the key written
// before it always has a value.
void write_strings(json::Writer& w, const std::vector<std::string>& items) {
    w.begin_array();
    for (const std::string& s : items) w.string_value(s);
    w.end_array();
}

}  // namespace

// The value must be a declared enumerator, as it indexes the table without a range check. The name
// comes from a static table, so the view may be kept after the call.
std::string_view variant_name(PartitionType t) {
    return kPartitionTypes[static_cast<std::size_t>(t)].name;
}
std::string_view variant_name(SecondaryIndexType t) {
    return kIndexTypes[static_cast<std::size_t>(t)].name;
}

void write_partition_type(json::Writer& w, PartitionType t) {
    w.string_value(variant_name(t));
}

// The position of the matched name in the spec is the enumerator's value, so "Year" at position 3
// becomes PartitionType::Year.
PartitionType read_partition_type(json::Reader& r) {
    return static_cast<PartitionType>(json::read_unit_enum(r, kPartitionTypeSpec));
}

void write_secondary_index_type(json::Writer& w, SecondaryIndexType t) {
    w.string_value(variant_name(t));
}

SecondaryIndexType read_secondary_index_type(json::Reader& r) {
    return static_cast<SecondaryIndexType>(json::read_unit_enum(r, kIndexTypeSpec));
}

void write_partition_info(json::Writer& w, const PartitionInfo& p) {
    w.begin_object();
    w.key("key");
    w.string_value(p.key);
    w.key("row_count");
    w.int_value(p.row_count);
    w.key("segment_count");
    w.int_value(p.segment_count);
    w.key("created_at");
    w.int_value(p.created_at);
    w.key("modified_at");
    w.int_value(p.modified_at);
    w.end_object();
}

// The index given to the callback picks the member, and each case has to consume exactly its own
// value from the shared reader.
PartitionInfo read_partition_info(json::Reader& r) {
    PartitionInfo p;
    json::read_struct(r, kPartitionSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                p.key = r.read_string();
                break;
            case 1:
                p.row_count = r.read_int<std::int64_t>("i64");
                break;
            case 2:
                // Read as 32 bits to match the member, unlike the 64-bit values around it.
                p.segment_count = r.read_int<std::int32_t>("i32");
                break;
            case 3:
                p.created_at = r.read_int<std::int64_t>("i64");
                break;
            case 4:
                p.modified_at = r.read_int<std::int64_t>("i64");
                break;
        }
    });
    return p;
}

void write_ttl_info(json::Writer& w, const TtlInfo& t) {
    w.begin_object();
    w.key("column");
    w.string_value(t.column);
    w.key("duration_secs");
    w.int_value(t.duration_secs);
    // The position is derived from the column name, yet it is stored too;
    // TableMeta::refresh_ttl_column_idx recomputes it when the columns have changed.
    w.key("column_idx");
    w.int_value(t.column_idx);
    w.end_object();
}

TtlInfo read_ttl_info(json::Reader& r) {
    TtlInfo t;
    json::read_struct(r, kTtlSpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                t.column = r.read_string();
                break;
            case 1:
                t.duration_secs = r.read_int<std::int64_t>("i64");
                break;
            case 2:
                t.column_idx = r.read_int<std::int32_t>("i32");
                break;
        }
    });
    return t;
}

void write_unique_index(json::Writer& w, const UniqueIndexMeta& u) {
    w.begin_object();
    w.key("name");
    w.string_value(u.name);
    w.key("columns");
    write_strings(w, u.columns);
    w.end_object();
}

UniqueIndexMeta read_unique_index(json::Reader& r) {
    UniqueIndexMeta u;
    json::read_struct(r, kUniqueSpec, [&](std::size_t i) {
        // The spec has two fields, so every index other than 0 is columns; a third field would
        // need a switch.
        if (i == 0) {
            u.name = r.read_string();
        } else {
            u.columns = json::read_strings(r);
        }
    });
    return u;
}

void write_secondary_index(json::Writer& w, const SecondaryIndexMeta& s) {
    w.begin_object();
    w.key("name");
    w.string_value(s.name);
    w.key("columns");
    write_strings(w, s.columns);
    w.key("index_type");
    write_secondary_index_type(w, s.index_type);
    w.end_object();
}

SecondaryIndexMeta read_secondary_index(json::Reader& r) {
    SecondaryIndexMeta s;
    json::read_struct(r, kSecondarySpec, [&](std::size_t i) {
        switch (i) {
            case 0:
                s.name = r.read_string();
                break;
            case 1:
                s.columns = json::read_strings(r);
                break;
            case 2:
                s.index_type = read_secondary_index_type(r);
                break;
        }
    });
    return s;
}

}  // namespace korvel::storage::catalog::schema
