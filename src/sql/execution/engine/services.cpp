#include "sql/execution/engine/services.h"

#include <mutex>
#include <shared_mutex>

namespace korvel::sql::execution::engine {

bool permission_covers(const Permission& stored, ObjectType asked_type, std::string_view asked_name) {
    const std::string_view s = stored.object_name;
    switch (stored.object_type) {
        case ObjectType::Global:
            return true;
        case ObjectType::Database:
            switch (asked_type) {
                case ObjectType::Global: return false;
                case ObjectType::Database: return s == asked_name || s == "*";
                case ObjectType::Table:
                    return s == "*" || (asked_name.size() > s.size() && asked_name.starts_with(s) &&
                                        asked_name[s.size()] == '.');
            }
            return false;
        case ObjectType::Table:
            switch (asked_type) {
                case ObjectType::Global: return false;
                case ObjectType::Database:
                    return s.size() == asked_name.size() + 2 && s.starts_with(asked_name) && s.ends_with(".*");
                case ObjectType::Table: {
                    if (s == asked_name) return true;
                    if (s.size() <= 1) return s == "*";
                    if (!s.ends_with(".*")) return false;
                    const std::string_view prefix = s.substr(0, s.size() - 1);  // "db." of "db.*"
                    return asked_name.starts_with(prefix);
                }
            }
            return false;
    }
    return false;
}

bool AuthManager::check_privilege(std::string_view user, PermissionType permission, ObjectType object_type,
                                  std::string_view object_name) const {
    if (user == "root") return true;
    std::shared_lock read(lock_);
    auto it = grants_.find(std::string(user));
    if (it == grants_.end()) return false;
    for (const Permission& p : it->second) {
        const bool kind = p.permission_type == PermissionType::All || p.permission_type == permission;
        if (kind && permission_covers(p, object_type, object_name)) return true;
    }
    return false;
}

void AuthManager::grant(std::string user, Permission permission) {
    std::unique_lock write(lock_);
    grants_[std::move(user)].push_back(std::move(permission));
}

std::shared_ptr<AuthManager> auth::load_from_data_dir(const fs::path&) { return std::make_shared<AuthManager>(); }

std::shared_ptr<ReliablePubSubStore> ReliablePubSubStore::disabled() { return std::make_shared<ReliablePubSubStore>(); }

const storage::pubsub::ReliablePubSub* PubSubHub::reliable() const {
    const std::shared_ptr<ReliablePubSubStore>* store = reliable_.get();
    return store ? store->get() : nullptr;
}

std::shared_ptr<PerformanceBaselineStore> PerformanceBaselineStore::open(const fs::path&) {
    return std::make_shared<PerformanceBaselineStore>();
}

void ddl::recover_database_drops(const fs::path&) {}
void ddl::recover_drop_tombstones(const fs::path&, CatalogMap&) {}
void ddl::recover_table_tombstones(const fs::path&, CatalogMap&) {}
void ddl::recover_rename_tombstones(const fs::path&, CatalogMap&) {}

}  // namespace korvel::sql::execution::engine
