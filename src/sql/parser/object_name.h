#pragma once
// A name with an optional database qualifier, written name or database.name.

#include <optional>
#include <string>

namespace korvel::sql::parser {

struct ObjectName {
    std::optional<std::string> database;
    std::string name;
    friend bool operator==(const ObjectName&, const ObjectName&) = default;
};

}  // namespace korvel::sql::parser
