#pragma once
// The partition key carried in a partition segment's file name, "p<key>_<sequence>.dat". The rule itself
// lives with the other segment file names in the storage layer, which needs it below this one.

#include <optional>
#include <string>
#include <string_view>

namespace korvel::sql::execution::ddl::partition {

// "p", the key (possibly empty), "_", four or more ASCII digits, ".dat"; the key is what lies between the
// "p" and the last "_". None for any other name.
std::optional<std::string> partition_key_from_file_name(std::string_view name);

}  // namespace korvel::sql::execution::ddl::partition
