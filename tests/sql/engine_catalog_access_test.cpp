// The engine's catalog accessors: exact-name look-ups, a standby's reload and removal of one database's
// catalog (refused names, missing and corrupt files), and the look for a partition's segment files.

#include <cerrno>
#include <fstream>
#include <string>

#include "engine_test_util.h"
#include "sql/execution/services/maintenance_callbacks.h"

namespace korvel::sql::execution::engine::testing {
namespace {

// Every test here starts from an engine whose database main holds exactly one table, t, so an
// assertion that t is still found shows that main's catalog survived the call under test.
class CatalogAccess : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        open();
        ASSERT_EQ(error_of("CREATE TABLE t (a INT64)"), "ok");
    }
};

// "T" and "Main" differ from existing names only in case, so a look-up that folded case would turn
// those rows true. An unknown database must give null just as an unknown table does, not an
// exception.
TEST_F(CatalogAccess, LooksUpExactNamesOnly) {
    struct Case {
        const char* database;
        const char* table;
        bool found;
    };
    const Case cases[] = {
        {"main", "t", true}, {"main", "T", false}, {"Main", "t", false}, {"main", "u", false}, {"nope", "t", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.database) + "." + c.table);
        EXPECT_EQ(engine_->table_meta(c.database, c.table) != nullptr, c.found);
    }
    // The catalog's own record, not a copy of it.
    std::shared_ptr<const schema::TableMeta> meta = engine_->table_meta("main", "t");
    {
        // Walking the map directly needs the catalogs' lock; the inner scope releases it before
        // the engine is called again below.
        std::shared_lock read(engine_->catalogs()->lock);
        EXPECT_EQ(meta.get(), catalog::find_database(engine_->catalogs()->map, "main")->get_table("t"));
    }
    EXPECT_TRUE(engine_->database_exists("main"));
    EXPECT_FALSE(engine_->database_exists("MAIN"));
    EXPECT_FALSE(engine_->database_exists("nope"));
}

// "unknown" is a well-formed name, so forgetting it is a silent no-op, unlike the malformed names
// further down, which throw.
TEST_F(CatalogAccess, ForgottenDatabaseIsGoneAndAnUnknownOneChangesNothing) {
    ASSERT_EQ(error_of("CREATE DATABASE other"), "ok");
    engine_->forget_database("unknown");
    EXPECT_TRUE(engine_->database_exists("other"));
    EXPECT_TRUE(engine_->database_exists("main"));
    engine_->forget_database("other");
    EXPECT_FALSE(engine_->database_exists("other"));
    EXPECT_TRUE(engine_->database_exists("main"));
}

// The two reloads cover both states of the file: absent, where the engine has to create it, and
// replaced from outside, where the new content must win over what is in memory.
TEST_F(CatalogAccess, ReloadTakesTheFileAsItIsNow) {
    // No file yet: an empty catalog, saved.
    engine_->reload_database_catalog("fresh");
    EXPECT_TRUE(engine_->database_exists("fresh"));
    ASSERT_TRUE(fs::exists(catalog_file("fresh")));
    EXPECT_TRUE(read_catalog("fresh").tables.empty());

    // The primary's file replaced ours.
    schema::DatabaseCatalog sent = schema::DatabaseCatalog::make("fresh");
    // The engine has never seen u, so finding it after the reload proves that the file was read
    // again.
    sent.add_table("u", {types::ColumnDef::make("x", types::DataType::Int64)});
    write_catalog(sent);
    engine_->reload_database_catalog("fresh");
    std::shared_ptr<const schema::TableMeta> u = engine_->table_meta("fresh", "u");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->database, "fresh");
}

// Parsing has to succeed before the catalog in memory is replaced; t would be gone if the old one
// were dropped first.
TEST_F(CatalogAccess, CorruptFileKeepsThePreviousCatalog) {
    // The temporary stream closes at the end of this statement, so the broken text is in the file
    // before the reload opens it.
    std::ofstream(catalog_file("main"), std::ios::binary | std::ios::trunc) << "{ not json";
    try {
        engine_->reload_database_catalog("main");
        FAIL() << "reloaded a corrupt catalog";
    } catch (const DbError& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Storage);
        EXPECT_TRUE(e.message().starts_with("failed to parse catalog: ")) << e.message();
    }
    EXPECT_TRUE(engine_->table_meta("main", "t"));
}

// The list covers a parent path, a separator, the empty name, a leading dot and "meta", which is
// refused although its characters are ordinary.
TEST_F(CatalogAccess, RefusesNamesThatAreNoDatabaseBeforeTouchingAFile) {
    const std::string names[] = {"../x", "a/b", "", ".hidden", "meta"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // Both entry points must refuse a name with the same kind and message.
        for (bool reload : {true, false}) {
            try {
                if (reload) {
                    engine_->reload_database_catalog(name);
                } else {
                    engine_->forget_database(name);
                }
                // Unlike FAIL, this does not leave the test, so the remaining names are still
                // tried.
                ADD_FAILURE() << "accepted";
            } catch (const DbError& e) {
                EXPECT_EQ(e.kind(), ErrorKind::Sql);
                EXPECT_EQ(e.message(), "invalid database name '" + name + "'");
            }
        }
    }
    // This is where "../x" would land if it were joined to a directory directly below meta.
    EXPECT_FALSE(fs::exists(data_ / "meta" / "x.json"));
    EXPECT_TRUE(engine_->database_exists("main"));
}

// This needs no engine, only a directory of its own; the process id in the name keeps concurrent
// runs apart.
TEST(PartitionFiles, CountOnlySegmentFilesOfTheExactKey) {
    const fs::path dir = fs::temp_directory_path() / ("korvel-partition-files-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const platform::FileLayer files;
    // A directory that does not exist holds no files under either policy; HoldsFiles matters only
    // when a listing fails.
    EXPECT_FALSE(purged_partition_has_files(files, dir, ""));
    EXPECT_FALSE(partition_has_files(files, dir, "", UnlistedDirectory::HoldsFiles));

    fs::create_directories(dir);
    for (const char* name : {"seg_00001.dat", "p20240101_0001.dat", "p20240102_0001.meta", "p20240103_01.dat"}) {
        std::ofstream(dir / name) << "x";
    }
    struct Case {
        const char* key;
        bool found;
    };
    // Only p20240101_0001.dat answers a key. "2024010" is a mere prefix of that key and must not
    // match, and seg_00001.dat answers neither the empty key nor "seg".
    const Case cases[] = {
        {"20240101", true},   {"", false},          {"seg", false},
        {"20240102", false},  // a sidecar is no segment file
        {"20240103", false},  // nor a name whose sequence is too short
        {"2024010", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(purged_partition_has_files(files, dir, c.key), c.found);
    }

    // A directory that cannot be listed: the purge finds nothing, the resident store assumes files.
    auto faults = std::make_shared<platform::FaultInjector>();
    // The directory still holds the file for 20240101, so the false expected from the purge below
    // comes from the failed listing, not from a missing file.
    faults->add({platform::FileOp::List, EACCES, dir.string(), 0, 0});
    const platform::FileLayer failing(faults);
    EXPECT_FALSE(purged_partition_has_files(failing, dir, "20240101"));
    EXPECT_TRUE(partition_has_files(failing, dir, "20240101", UnlistedDirectory::HoldsFiles));
    fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::sql::execution::engine::testing
