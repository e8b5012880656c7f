/*
 * Passes the name on unchanged to the storage layer's parser and adds no test of its own.
 */
#include "sql/execution/ddl/partition_name.h"

#include "storage/segment_manager/seq.h"

namespace korvel::sql::execution::ddl::partition {

std::optional<std::string> partition_key_from_file_name(std::string_view name) {
    return storage::segment_manager::partition_key_from_file_name(name);
}

}  // namespace korvel::sql::execution::ddl::partition
