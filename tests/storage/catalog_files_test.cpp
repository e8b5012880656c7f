// Catalog files: loading or creating one, what a failed read or parse reports, atomic saves through the
// fixed temporary, and the copy-on-write lookup of a table for change.

#include "storage/catalog/schema/catalog_files.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "base/error.h"
#include "platform/fault.h"

namespace korvel::storage::catalog::schema {
namespace {

namespace fs = std::filesystem;

// Gives each test a directory of its own, named from the process id and the test's name, so test
// processes running side by side do not meet. The catalogs lie one level below `meta_`, and
// `root_` leaves room for files outside it.
class CatalogFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::temp_directory_path() / ("korvel-catalog-" + std::to_string(::getpid()) + "-" + info->name());
        // A run that was killed skips its TearDown, and process ids are reused, so an old tree may
        // still be here. Only `meta` is made afterwards: `catalogs` is left out, so a load or save
        // has to cope without it.
        fs::remove_all(root_);
        meta_ = root_ / "meta";
        fs::create_directories(meta_);
    }
    void TearDown() override {
        std::error_code ec;
        // With the error code overload a failed clean-up does not throw and so does not fail a
        // test that passed.
        fs::remove_all(root_, ec);
    }
    // Plants the bytes as given, past the serializer and the save path, so a test can store text
    // that a save would not produce. An existing file is truncated.
    void write(const std::string& name, const std::string& text) {
        fs::create_directories(meta_ / "catalogs");
        std::ofstream(meta_ / "catalogs" / name, std::ios::binary) << text;
    }
    std::string read(const std::string& name) {
        std::ifstream in(meta_ / "catalogs" / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // Turns a load into one string to compare: "ok", or the error as displayed. display() puts
    // "storage error: " before the reason, while message(), used further down, gives the reason
    // alone.
    std::string load_error(std::string_view database) {
        try {
            load_or_create_catalog(files_, meta_, database);
            return "ok";
        } catch (const DbError& e) {
            return e.display();
        }
    }

    fs::path root_;
    fs::path meta_;
    platform::FileLayer files_;
};

// The pointer is to a non-const record so a test can still change it before it goes into a
// catalog. The column keeps id 0, which a load treats as not yet assigned.
std::shared_ptr<TableMeta> one_table(std::string name, std::string database) {
    auto t = std::make_shared<TableMeta>();
    t->name = std::move(name);
    t->database = std::move(database);
    t->columns = {types::ColumnDef::make("id", types::DataType::Int64)};
    return t;
}

TEST_F(CatalogFiles, AnAbsentCatalogIsCreatedAndSaved) {
    DatabaseCatalog c = load_or_create_catalog(files_, meta_, "sales");
    EXPECT_EQ(c.name, "sales");
    EXPECT_TRUE(c.tables.empty());
    // The first load must itself write the file, holding exactly the text of serialize().
    EXPECT_EQ(read("sales.json"), c.serialize());
    // Loaded again, the saved file is what comes back.
    EXPECT_EQ(load_or_create_catalog(files_, meta_, "sales").serialize(), c.serialize());
}

TEST_F(CatalogFiles, TheFileNameNamesTheDatabaseAndItsTables) {
    DatabaseCatalog c = DatabaseCatalog::make("old");
    c.tables["t"] = one_table("t", "old");
    // The record says "old" in two places, the catalog's name and its table's database. Both must
    // give way to the file's name, so a copied or renamed file does not keep pointing at its
    // former database.
    write("renamed.json", c.serialize());
    DatabaseCatalog back = load_or_create_catalog(files_, meta_, "renamed");
    EXPECT_EQ(back.name, "renamed");
    ASSERT_NE(back.get_table("t"), nullptr);
    EXPECT_EQ(back.get_table("t")->database, "renamed");
}

TEST_F(CatalogFiles, UnreadableOrCorruptFilesFailWithTheirReason) {
    // The text stops after 27 bytes, inside the object just opened, which is the column the parse
    // error reports.
    write("bad.json", "{\"name\": \"bad\", \"tables\": {");
    // The byte 0xE9 opens a three-byte UTF-8 sequence, but a quote follows. The text is refused as
    // unreadable before it is parsed, hence "failed to read" and not "failed to parse".
    write("latin.json", "{\"name\": \"caf\xe9\", \"tables\": {}, \"created_at\": 1}");
    fs::create_directories(meta_ / "catalogs" / "dir.json");
    EXPECT_EQ(load_error("bad"), "storage error: failed to parse catalog: EOF while parsing an object at line 1 column 27");
    EXPECT_EQ(load_error("latin"), "storage error: failed to read catalog: stream did not contain valid UTF-8");
    // Only the prefix is compared, because the rest is the system's own wording for reading a
    // directory.
    EXPECT_TRUE(load_error("dir").starts_with("storage error: failed to read catalog: ")) << load_error("dir");
    // Nothing is repaired or replaced.
    EXPECT_EQ(read("bad.json"), "{\"name\": \"bad\", \"tables\": {");
}

TEST_F(CatalogFiles, SavesReplaceTheFileWholeThroughTheFixedTemporary) {
    auto faults = std::make_shared<platform::FaultInjector>();
    platform::FileLayer files(faults);
    DatabaseCatalog c = load_or_create_catalog(files, meta_, "main");
    const std::string before = read("main.json");
    c.tables["t"] = one_table("t", "main");

    // The fault hits the last step that could change main.json. The save must throw, leave the old
    // bytes in place and remove its temporary. The next save succeeds without the fault being
    // cleared, so it counts for one call.
    faults->add({platform::FileOp::Rename, EIO, "main.json"});
    EXPECT_THROW(save_catalog(files, c, meta_), DbError);
    EXPECT_EQ(read("main.json"), before);
    EXPECT_FALSE(fs::exists(meta_ / "catalogs" / "main.json.tmp"));

    // A temporary left by a crash is written over, not appended to.
    write("main.json.tmp", "leftover");
    save_catalog(files, c, meta_);
    EXPECT_EQ(read("main.json"), c.serialize());
    EXPECT_FALSE(fs::exists(meta_ / "catalogs" / "main.json.tmp"));

    std::vector<std::string> steps;
    // Hooked up only now, so the steps of the earlier saves are not recorded. The names must
    // arrive in this order: before anything is written, after the temporary is written, and after
    // the save.
    faults->on_crash_point([&](std::string_view step) { steps.emplace_back(step); });
    save_catalog(files, c, meta_);
    EXPECT_EQ(steps, (std::vector<std::string>{std::string(kCatalogBeforeSave), std::string(kCatalogTempWritten),
                                               std::string(kCatalogSaved)}));
}

TEST_F(CatalogFiles, ASavedCatalogIsFollowedByASyncOfItsDirectory) {
    auto faults = std::make_shared<platform::FaultInjector>();
    platform::FileLayer files(faults);
    DatabaseCatalog c = load_or_create_catalog(files, meta_, "main");
    c.tables["t"] = one_table("t", "main");
    std::vector<std::pair<platform::FileOp, fs::path>> calls;
    // Set after the load, whose own first save would otherwise add calls. Other operations are
    // dropped, so the check holds just the order that matters: rename first, then the sync that
    // makes the new directory entry durable.
    faults->on_call([&](platform::FileOp op, const fs::path& path) {
        if (op == platform::FileOp::Rename || op == platform::FileOp::SyncDir) calls.emplace_back(op, path);
    });
    save_catalog(files, c, meta_);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, platform::FileOp::Rename);
    EXPECT_EQ(calls[1].first, platform::FileOp::SyncDir);
    EXPECT_EQ(calls[1].second.lexically_normal(), (meta_ / "catalogs").lexically_normal());
    // Without the directory's sync a save is not reported done.
    faults->on_call({});
    // The rename has gone through by the time this sync fails, so a throw here does not mean that
    // the old file is still in place.
    faults->add({platform::FileOp::SyncDir, EIO});
    EXPECT_THROW(save_catalog(files, c, meta_), DbError);
}

TEST_F(CatalogFiles, LoadingRepairsDerivedFieldsAndColumnIds) {
    auto t = one_table("t", "elsewhere");
    // Three columns with ids 0, 0 and 7. The highest id in use is 7, so the two unassigned ones
    // become 8 and 9 and the next free id is 10.
    t->columns = {types::ColumnDef::make("Day_Col", types::DataType::Timestamp),
                  types::ColumnDef::make("id", types::DataType::Int64), types::ColumnDef::make("c", types::DataType::Int64)};
    t->columns[1].auto_increment = true;
    t->columns[2].column_id = 7;
    t->next_column_id = 0;
    // The partition key and the TTL column differ in case from the columns they name, and their
    // stored indexes are wrong. The lookup ignores case and gives 0 for "day_col" and 1 for "ID".
    t->partition_key = "day_col";
    t->partition_key_idx = 5;
    t->ttl = TtlInfo{"ID", 60, -1};
    // Zero is no usable next value, so it is derived from the row count: 41 + 1 = 42.
    t->auto_increment_next_value = 0;
    t->row_count = 41;
    auto u = one_table("u", "main");
    // Here the stored counter is ahead of the ids in use, so it is kept as the start: the column
    // gets 10 and the counter moves to 11. Starting again from the highest id could reuse the id
    // of a dropped column.
    u->next_column_id = 10;
    u->partition_key_idx = 3;  // no partition key: -1
    DatabaseCatalog c = DatabaseCatalog::make("other");
    c.tables["t"] = t;
    c.tables["u"] = u;
    write("main.json", c.serialize());
    const DatabaseCatalog loaded = load_or_create_catalog(files_, meta_, "main");
    const TableMeta& lt = *loaded.tables.at("t");
    EXPECT_EQ(lt.database, "main");
    EXPECT_EQ(lt.partition_key_idx, 0);
    EXPECT_EQ(lt.ttl->column_idx, 1);
    EXPECT_EQ(lt.auto_increment_next_value, 42u);
    EXPECT_EQ(lt.columns[0].column_id, 8u);
    EXPECT_EQ(lt.columns[1].column_id, 9u);
    EXPECT_EQ(lt.next_column_id, 10u);
    const TableMeta& lu = *loaded.tables.at("u");
    EXPECT_EQ(lu.partition_key_idx, -1);
    EXPECT_EQ(lu.columns[0].column_id, 10u);
    EXPECT_EQ(lu.next_column_id, 11u);
    // Repairs stay in memory until the next save.
    EXPECT_EQ(read("main.json"), c.serialize());
}

TEST_F(CatalogFiles, ACatalogDirectoryThatCannotBeMadeIsNamed) {
    std::ofstream(root_ / "file") << "x";
    try {
        // The metadata path is a plain file, so no directory can be made below it. The error must
        // name that step and not a later failure to write.
        save_catalog(files_, DatabaseCatalog::make("main"), root_ / "file");
        FAIL() << "saved below a file";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_TRUE(e.message().starts_with("failed to create catalog dir: ")) << e.message();
    }
}

TEST(CatalogTableMut, ChangesInPlaceUnlessAReaderHoldsTheRecord) {
    DatabaseCatalog c = DatabaseCatalog::make("main");
    c.tables["t"] = one_table("t", "main");
    EXPECT_EQ(c.table_mut("missing"), nullptr);

    // A raw pointer does not count as a holder, so remembering the address does not itself force a
    // copy.
    const TableMeta* before = c.get_table("t");
    TableMeta* in_place = c.table_mut("t");
#if defined(__SANITIZE_THREAD__)
    (void)before;  // the thread sanitizer cannot see the fence the in-place change needs, so it copies
#else
    EXPECT_EQ(in_place, before);
#endif
    in_place->row_count = 5;

    // This second shared pointer makes the record shared. table_mut must now put a copy into the
    // catalog and return that, so the write of 9 leaves the reader at 5.
    std::shared_ptr<const TableMeta> reader = c.get_table_entry("t");
    TableMeta* copy = c.table_mut("t");
    ASSERT_NE(copy, reader.get());
    copy->row_count = 9;
    EXPECT_EQ(reader->row_count, 5);  // the reader's snapshot stands
    EXPECT_EQ(c.get_table("t")->row_count, 9);
}

}  // namespace
}  // namespace korvel::storage::catalog::schema
