#pragma once
// An engine for a benchmark: its storage settings over a scratch data directory with the default database
// `default_db`, and the root session the statements run as.

#include <filesystem>
#include <memory>
#include <string>

#include "common/config/engine_settings.h"
#include "common/config/server_config.h"
#include "common/config/settings.h"
#include "protocol/push_message.h"
#include "sql/execution/engine/engine.h"
#include "sql/execution/services/session.h"

namespace korvel::bench {

inline common::config::EngineStorageSettings engine_settings_for(const std::filesystem::path& data,
                                                                 const std::string& default_db = "main") {
    common::config::EngineStorageSettings s = common::config::engine_storage_settings(common::config::ServerConfig{});
    s.data_dir = data.string();
    s.default_database = default_db;
    return s;
}

inline std::shared_ptr<sql::execution::engine::Engine> open_bench_engine(const std::filesystem::path& data) {
    return sql::execution::engine::Engine::open(engine_settings_for(data), common::config::PubSubSettings{},
                                                {.push_encoder = protocol::push_message::push_encoder()});
}

inline sql::execution::engine::Session root_session() {
    sql::execution::engine::Session s;
    s.user = "root";
    s.database = "main";
    return s;
}

}  // namespace korvel::bench
